#pragma once
// Subscription rules: which inbound channel events the agent works on. The
// first rule, in order, that admits an event names its prompt tag. A rule's
// filter expression runs on the blocking-work pool, at most 4 at a time in
// the process, bounded in time; every failure to reach a verdict rejects
// the event for all rules (fail closed).

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/async/awaitable_fwd.hpp"
#include "platform/expr/expr.hpp"
#include "platform/nostr/event.hpp"
#include "platform/result/result.hpp"
#include "platform/uuid/uuid.hpp"

namespace boost::asio {
class thread_pool;
}
namespace vorn::platform::async {
class Clock;
class Semaphore;
}  // namespace vorn::platform::async

namespace vorn::acp::filter {

inline constexpr std::size_t kMaxFilterBytes = 4096;
// Filter evaluations running at once in the whole process.
inline constexpr std::size_t kMaxConcurrentEvals = 4;
// A rule whose consecutive time-outs exceed this is never evaluated again.
inline constexpr std::uint32_t kMaxConsecutiveTimeouts = 4;

// A rule's channels: the text "all" (every channel; any other text matches
// nothing) or a list of channel UUIDs written as texts.
struct ChannelScope {
  bool is_list = false;
  std::string text;                   // when !is_list
  std::vector<std::string> channels;  // when is_list

  static ChannelScope all() { return ChannelScope{false, "all", {}}; }
  static ChannelScope list(std::vector<std::string> entries) { return ChannelScope{true, {}, std::move(entries)}; }

  // A list entry matches when it equals the channel's canonical (lowercase,
  // hyphenated) form; the rules loader writes every entry that is a UUID in
  // that form.
  bool matches(const platform::uuid::Uuid& channel) const;
};

struct SubscriptionRule {
  std::string name;
  ChannelScope channels = ChannelScope::all();
  std::vector<std::uint32_t> kinds;  // empty: every kind
  bool require_mention = false;
  std::optional<std::string> filter;
  std::optional<std::string> prompt_tag;
  // The compiled filter, shared by every copy of the rule and every
  // evaluation; absent without a filter (the text is then compiled at each
  // evaluation, if there is one).
  std::shared_ptr<const platform::expr::Expression> compiled;
  // Consecutive filter time-outs, shared by every copy of the rule.
  std::shared_ptr<std::atomic<std::uint32_t>> timeouts = std::make_shared<std::atomic<std::uint32_t>>(0);
};

// A rule admitting an event: its prompt tag (the name when it has none) and
// its place in the list.
struct RuleMatch {
  std::string prompt_tag;
  std::size_t index = 0;
  bool operator==(const RuleMatch&) const = default;
};

// The values filter expressions see.
struct FilterContext {
  std::string content;
  std::string author;  // 64 lowercase hex
  std::int64_t kind = 0;
  std::string channel_id;  // lowercase hyphenated UUID
  std::int64_t timestamp = 0;

  static FilterContext from_event(const platform::nostr::Event& event, const platform::uuid::Uuid& channel);
};

// The five variables and the four string functions (str_contains,
// str_starts_with, str_ends_with take a pair of strings; str_len one string,
// its length in bytes).
[[nodiscard]] vorn::Result<platform::expr::Context, std::string> build_eval_context(const FilterContext& context);

// Why an evaluation gave no verdict.
struct FilterError {
  enum class Kind { TooLong, Timeout, Eval };
  Kind kind = Kind::Eval;
  std::size_t length = 0;  // TooLong
  std::size_t limit = 0;   // TooLong
  std::string text;        // Eval
  // "expression too long (… bytes, max …)", "evaluation timed out",
  // "evaluation error: …".
  std::string message() const;
};

// Where filter evaluations run: the blocking-work pool, the clock of the
// two 100 ms limits (to get a permit, to run) and the permits themselves.
struct EvalRuntime {
  boost::asio::thread_pool* pool = nullptr;
  platform::async::Clock* clock = nullptr;        // null: the steady clock
  platform::async::Semaphore* permits = nullptr;  // null: the process-wide four
};

// The verdict of one filter on an event. `compiled` may be null: the text
// is then compiled for this evaluation. An evaluation that runs out of time
// is told to stop and gives its permit back when it has.
[[nodiscard]] platform::async::awaitable<vorn::Result<bool, FilterError>> evaluate_filter(
    const std::string& text, std::shared_ptr<const platform::expr::Expression> compiled, const FilterContext& context,
    const EvalRuntime& runtime);

// The first rule, in order, that admits the event in `channel`; nothing when
// none does or when a filter gives no verdict (which rejects the event for
// every rule, with an error log).
platform::async::awaitable<std::optional<RuleMatch>> match_event(const platform::nostr::Event& event,
                                                                 std::span<const SubscriptionRule> rules,
                                                                 std::string_view own_pubkey,
                                                                 const platform::uuid::Uuid& channel,
                                                                 const EvalRuntime& runtime);

}  // namespace vorn::acp::filter
