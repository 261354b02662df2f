/*
 * Finds the first subscription rule that admits an event, running rule filters under limits on
 * size, number at once and time. match_event() turns the event into a FilterContext once, goes
 * through the rules in order, and calls evaluate_filter() only for a rule whose channel, kind and
 * mention checks pass. evaluate_filter() builds the expression's context, waits for a permit, and
 * hands the work to the pool, so the coroutine waits without blocking its thread. Time-outs come
 * back to match_event(), which counts them in the rule's shared counter and stops using the filter
 * once there are too many.
 */
#include "vorn-acp/src/filter/filter.hpp"

#include <algorithm>

#include "platform/async/asio.hpp"
#include "platform/async/blocking.hpp"
#include "platform/async/clock.hpp"
#include "platform/async/semaphore.hpp"
#include "platform/async/timeout.hpp"
#include "platform/log/log.hpp"
#include "platform/result/result.hpp"

namespace vorn::acp::filter {

namespace expr = platform::expr;

bool ChannelScope::matches(const platform::uuid::Uuid& channel) const {
  if (!is_list) return text == "all";
  const std::string id = channel.to_string();
  return std::ranges::find(channels, id) != channels.end();
}

FilterContext FilterContext::from_event(const platform::nostr::Event& event, const platform::uuid::Uuid& channel) {
  FilterContext c;
  c.content = event.content;
  c.author = event.pubkey;
  c.kind = static_cast<std::int64_t>(event.kind);
  c.channel_id = channel.to_string();
  c.timestamp = event.created_at;
  return c;
}

namespace {

using FnResult = vorn::Result<expr::Value, std::string>;

// The two strings of a pair argument, or the reason the call is refused.
vorn::Result<std::pair<const std::string*, const std::string*>, std::string> string_pair(const expr::Value& arg) {
  if (!arg.is_tuple() || arg.as_tuple().size() != 2) {
    return std::unexpected(std::string("expected a tuple of two strings"));
  }
  const auto& items = arg.as_tuple();
  if (!items[0].is_string() || !items[1].is_string()) {
    return std::unexpected("expected two strings, got " + std::string(expr::type_name(items[0].type())) + " and " +
                           std::string(expr::type_name(items[1].type())));
  }
  return std::pair{&items[0].as_string(), &items[1].as_string()};
}

// Wraps a two-string test as an expression function. The test gets the strings in the order of the
// call, so str_starts_with(content, "ab") asks whether content starts with "ab".
template <class Test>
expr::Function pair_predicate(Test test) {
  return [test](const expr::Value& arg) -> FnResult {
    auto p = string_pair(arg);
    if (!p) return std::unexpected(std::move(p.error()));
    return expr::Value::boolean(test(*p->first, *p->second));
  };
}

}  // namespace

vorn::Result<expr::Context, std::string> build_eval_context(const FilterContext& context) {
  expr::Context c;
  c.set_function("str_contains", pair_predicate([](const std::string& s, const std::string& part) {
                   return s.find(part) != std::string::npos;
                 }));
  c.set_function("str_starts_with",
                 pair_predicate([](const std::string& s, const std::string& prefix) { return s.starts_with(prefix); }));
  c.set_function("str_ends_with",
                 pair_predicate([](const std::string& s, const std::string& suffix) { return s.ends_with(suffix); }));
  c.set_function("str_len", [](const expr::Value& arg) -> FnResult {
    if (!arg.is_string()) {
      return std::unexpected("expected a string, got " + std::string(expr::type_name(arg.type())));
    }
    // A letter such as é takes two bytes in UTF-8 and so adds 2.
    return expr::Value::integer(static_cast<std::int64_t>(arg.as_string().size()));
  });
  c.set_variable("content", expr::Value::string(context.content));
  c.set_variable("author", expr::Value::string(context.author));
  c.set_variable("kind", expr::Value::integer(context.kind));
  c.set_variable("channel_id", expr::Value::string(context.channel_id));
  c.set_variable("timestamp", expr::Value::integer(context.timestamp));
  return c;
}

std::string FilterError::message() const {
  switch (kind) {
    case Kind::TooLong:
      return "expression too long (" + std::to_string(length) + " bytes, max " + std::to_string(limit) + ")";
    case Kind::Timeout:
      return "evaluation timed out";
    case Kind::Eval:
      return "evaluation error: " + text;
  }
  return text;
}

namespace {

namespace async = platform::async;
namespace log = platform::log;
using namespace std::chrono_literals;

constexpr std::string_view kFilterLogTarget = "vorn_acp::filter";
constexpr auto kPermitWait = 100ms;
constexpr auto kRunLimit = 100ms;

// Built on the first call and then shared, so that every evaluation without a semaphore of its own
// draws on the same permits.
async::Semaphore& process_permits() {
  static async::Semaphore permits(kMaxConcurrentEvals);
  return permits;
}

// The size check keeps tag[1] in range for a bare "p" tag. The key is compared as exact text.
bool mentions(const platform::nostr::Event& event, std::string_view own_pubkey) {
  return std::ranges::any_of(event.tags, [&](const platform::nostr::Tag& tag) {
    return tag.size() >= 2 && tag[0] == "p" && tag[1] == own_pubkey;
  });
}

FilterError eval_error(std::string text) { return FilterError{FilterError::Kind::Eval, 0, 0, std::move(text)}; }

}  // namespace

// text, context and runtime are references that must stay valid while this coroutine waits for its
// permit; the job then holds its own copy of the text. runtime.pool has no fallback and must be
// set.
async::awaitable<vorn::Result<bool, FilterError>> evaluate_filter(const std::string& text,
                                                                  std::shared_ptr<const expr::Expression> compiled,
                                                                  const FilterContext& context,
                                                                  const EvalRuntime& runtime) {
  if (text.size() > kMaxFilterBytes) {
    co_return std::unexpected(FilterError{FilterError::Kind::TooLong, text.size(), kMaxFilterBytes, {}});
  }
  auto eval_context = build_eval_context(context);
  if (!eval_context) co_return std::unexpected(eval_error(std::move(eval_context.error())));

  async::Clock& clock = runtime.clock ? *runtime.clock : async::steady_clock();
  async::Semaphore& permits = runtime.permits ? *runtime.permits : process_permits();
  // The wait for a permit has its own 100 ms, so one filter can hold up the event for about 200 ms
  // in all. Running out here gives the same Timeout as a slow expression, so a busy process also
  // adds to the rule's count.
  auto permit = co_await permits.acquire_for(clock, kPermitWait);
  if (!permit) {
    if (permit.error().kind == async::AcquireError::Timeout) {
      co_return std::unexpected(FilterError{FilterError::Kind::Timeout, 0, 0, {}});
    }
    co_return std::unexpected(eval_error("semaphore closed: " + permit.error().message()));
  }

  // The job owns everything it reads, so it may outlive this wait; the
  // permit travels with it and comes back when the job ends.
  auto stop = std::make_shared<std::atomic<bool>>(false);
  auto job = [text, compiled = std::move(compiled), eval_context = std::move(*eval_context), stop,
              permit = std::move(*permit)]() -> vorn::Result<bool, std::string> {
    expr::EvalLimits limits;
    // A plain pointer is enough because the job also holds stop as a shared_ptr, which keeps the
    // flag alive after the waiting coroutine has returned.
    limits.stop = stop.get();
    vorn::Result<bool, expr::ExprError> verdict;
    if (compiled) {
      verdict = compiled->evaluate_boolean(eval_context, limits);
    } else {
      auto fresh = expr::Expression::compile(text);
      if (!fresh) return std::unexpected(fresh.error().message());
      verdict = fresh->evaluate_boolean(eval_context, limits);
    }
    if (!verdict) return std::unexpected(verdict.error().message());
    return *verdict;
  };
  auto result = async::spawn_blocking(*runtime.pool, std::move(job));
  // The limit starts once the job is handed over, so time spent queued for a pool thread counts as
  // well. The result has three layers, unwrapped in turn below: whether it came in time, whether
  // the job delivered one, and the verdict itself.
  auto waited = co_await async::with_timeout(clock, result.recv(), kRunLimit);
  if (!waited) {
    stop->store(true);
    co_return std::unexpected(FilterError{FilterError::Kind::Timeout, 0, 0, {}});
  }
  if (!*waited) co_return std::unexpected(eval_error("eval task panicked: " + waited->error().message()));
  auto& verdict = **waited;
  if (!verdict) co_return std::unexpected(eval_error(std::move(verdict.error())));
  co_return *verdict;
}

async::awaitable<std::optional<RuleMatch>> match_event(const platform::nostr::Event& event,
                                                       std::span<const SubscriptionRule> rules,
                                                       std::string_view own_pubkey, const platform::uuid::Uuid& channel,
                                                       const EvalRuntime& runtime) {
  const FilterContext context = FilterContext::from_event(event, channel);
  for (std::size_t index = 0; index < rules.size(); ++index) {
    const SubscriptionRule& rule = rules[index];
    // The cheap checks come first: a rule they exclude costs no permit, and its filter, even one
    // that is switched off, cannot reject the event.
    if (!rule.channels.matches(channel)) continue;
    if (!rule.kinds.empty() && std::ranges::find(rule.kinds, event.kind) == rule.kinds.end()) continue;
    if (rule.require_mention && !mentions(event, own_pubkey)) continue;
    if (rule.filter) {
      const std::uint32_t timeouts = rule.timeouts->load();
      // The limit is 4, so after four time-outs in a row the filter is still tried; a fifth brings
      // the count to 5, and from then on an event that gets this far is rejected, for later rules
      // too. This path evaluates nothing, so it cannot reset the counter itself.
      if (timeouts > kMaxConsecutiveTimeouts) {
        log::error(kFilterLogTarget,
                   "filter rule disabled after too many consecutive timeouts; failing closed (no match for any rule)",
                   {{"rule", rule.name}, {"rule_index", index}, {"timeouts", timeouts}});
        co_return std::nullopt;
      }
      auto verdict = co_await evaluate_filter(*rule.filter, rule.compiled, context, runtime);
      if (!verdict) {
        if (verdict.error().kind == FilterError::Kind::Timeout) {
          const std::uint32_t count = rule.timeouts->fetch_add(1) + 1;
          log::warn(kFilterLogTarget, "filter expression timed out; failing closed (no match for any rule)",
                    {{"rule", rule.name}, {"rule_index", index}, {"consecutive_timeouts", count}});
        } else {
          log::warn(kFilterLogTarget, "filter expression error; failing closed (no match for any rule)",
                    {{"rule", rule.name}, {"rule_index", index}, {"error", verdict.error().message()}});
        }
        co_return std::nullopt;
      }
      // Any verdict, true or false, ends a run of time-outs; an evaluation error neither adds to
      // the count nor clears it.
      rule.timeouts->store(0);
      if (!*verdict) continue;
    }
    // The index is the place in the full list, skipped rules included.
    co_return RuleMatch{rule.prompt_tag.value_or(rule.name), index};
  }
  co_return std::nullopt;
}

}  // namespace vorn::acp::filter
