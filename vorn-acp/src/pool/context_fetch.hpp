#pragma once
// The relay reads that enrich a turn's prompt: channel details (behind a
// shared cache), huddle instructions and the canvas section for a new
// session, the thread or direct-message context, and author profiles. Every
// read is optional and bounded (3 s an attempt; the retried reads try twice,
// 500 ms apart): a read that fails, times out or finds nothing logs a record
// and the turn goes on without that piece.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "platform/async/awaitable_fwd.hpp"
#include "platform/nostr/keys.hpp"
#include "platform/uuid/uuid.hpp"
#include "vorn-acp/src/pool/context_parse.hpp"
#include "vorn-acp/src/prompt_framing/records.hpp"
#include "vorn-acp/src/queue/queue.hpp"
#include "vorn-acp/src/relay/relay_http.hpp"

namespace vorn::acp {

inline constexpr std::chrono::seconds kContextQueryLimit{3};
inline constexpr std::chrono::milliseconds kContextRetryPause{500};
inline constexpr std::chrono::milliseconds kThreadCountLimit{500};

// Channel details by channel, seeded with the channels found at start-up and
// grown by every successful read; failures are not remembered, so the next
// resolve asks the relay again. Copies share one cache; the lock is never
// held across a network wait.
class ChannelInfoResolver {
 public:
  ChannelInfoResolver(std::map<Uuid, PromptChannelInfo> seed, RelayHttp relay);

  platform::async::awaitable<std::optional<PromptChannelInfo>> resolve(Uuid channel) const;
  // The cached details alone, without asking the relay.
  std::optional<PromptChannelInfo> cached(const Uuid& channel) const;

 private:
  struct Cache;
  std::shared_ptr<Cache> cache_;
  std::shared_ptr<const RelayHttp> relay_;
};

// ---- one read each ----
platform::async::awaitable<std::optional<PromptChannelInfo>> fetch_channel_info(const RelayHttp& relay,
                                                                                platform::json::Json filter,
                                                                                std::string channel);
platform::async::awaitable<std::optional<std::string>> fetch_huddle_instructions(const RelayHttp& relay, Uuid channel,
                                                                                 std::string owner_hex);
platform::async::awaitable<std::optional<std::string>> fetch_canvas_section(const RelayHttp& relay, Uuid channel);
platform::async::awaitable<std::optional<ConversationContext>> fetch_dm_context(const RelayHttp& relay,
                                                                                platform::json::Json filter,
                                                                                std::uint32_t limit,
                                                                                std::string channel);
platform::async::awaitable<std::optional<ConversationContext>> fetch_thread_context_with(
    const RelayHttp& relay, platform::json::Json filters, std::string root, std::uint32_t limit,
    std::string own_pubkey_hex, Uuid channel);
// The relay's count of a thread's replies ("/count", 500 ms, one attempt).
platform::async::awaitable<std::optional<std::uint64_t>> fetch_thread_total(const RelayHttp& relay,
                                                                            platform::json::Json filter,
                                                                            std::string channel);
platform::async::awaitable<std::optional<ProfileMap>> fetch_prompt_profile_lookup(const RelayHttp& relay,
                                                                                  platform::json::Json filter);

// ---- what a turn asks for ----

// What session creation needs of the channel.
struct NewSessionChannelContext {
  std::optional<PromptChannelInfo> channel_info;
  bool is_dm = true;                        // details absent or of type "dm"
  std::optional<std::string> channel_name;  // not for a DM, absent details or the name "unknown"
  std::optional<std::string> channel_type;  // absent with absent details
  std::optional<std::string> huddle_instructions;
  std::optional<std::string> canvas_section;  // fetched only when none is held
};

// Channel details, then the owner's huddle instructions (owner known), then
// the canvas section (not a DM and `canvas_held` false).
platform::async::awaitable<NewSessionChannelContext> resolve_new_session_channel_context(
    const ChannelInfoResolver& resolver, const RelayHttp& relay, Uuid channel,
    std::optional<platform::nostr::PublicKey> owner, bool canvas_held);

// The thread of the batch's last event, or the conversation of a channel
// whose details say "dm"; nothing with a limit of 0 or an empty batch.
platform::async::awaitable<std::optional<ConversationContext>> fetch_conversation_context(
    const RelayHttp& relay, const FlushBatch& batch, std::optional<PromptChannelInfo> channel_info,
    std::uint32_t limit);

// The profiles of the batch's authors and mentions and of the authors of
// the context the turn delivers; no lookup when no key is left.
platform::async::awaitable<std::optional<ProfileMap>> fetch_prompt_profiles(
    const RelayHttp& relay, const FlushBatch& batch, std::optional<ConversationContext> delivered);

}  // namespace vorn::acp
