#pragma once
// The agent's own posts spoken into the channel's live huddle: when voice is
// on, each post gets a task of its own that finds the huddle, has the text
// synthesised, joins the huddle's audio socket and streams it. Best effort:
// every failure is one warn record, nothing is retried, and the main loop
// never waits for any of it.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>

#include "platform/async/awaitable_fwd.hpp"
#include "platform/async/clock.hpp"
#include "platform/json/json_fwd.hpp"
#include "platform/nostr/keys.hpp"
#include "platform/uuid/uuid.hpp"
#include "vorn-acp/src/relay/bounded_query.hpp"
#include "vorn-acp/src/relay/rest.hpp"

namespace vorn::acp::agent_voice {

inline constexpr std::string_view kTarget = "vorn_acp::agent_voice";
inline constexpr std::size_t kTextLimit = 2000;  // characters
inline constexpr std::chrono::seconds kHuddleQueryLimit{5};
inline constexpr std::uint32_t kHuddleStarted = 48100;
inline constexpr std::uint32_t kHuddleEnded = 48103;

// The text to speak for an own post of `kind`, cut to its first 2000
// characters; nothing for kinds that are not spoken and for blank posts.
std::optional<std::string> spoken_text(std::uint32_t kind, std::string_view content, const platform::uuid::Uuid& channel);

// The two filters of the huddle lookup: starts and ends tagged with the
// channel.
platform::json::Json huddle_filters(const platform::uuid::Uuid& channel);
// The newest start, in relay order among equal times, that no end names.
std::optional<platform::uuid::Uuid> resolve_active_ephemeral(const platform::json::Json& events);

// The channel's live huddle (its own channel's UUID), none, or why not.
[[nodiscard]] platform::async::awaitable<std::expected<std::optional<platform::uuid::Uuid>, std::string>>
active_huddle_channel(relay::QueryFn query, platform::async::Clock& clock, platform::uuid::Uuid channel);

// Everything one speaking task owns.
struct SpeakWork {
  std::string relay_url;
  platform::nostr::SecretKey keys;
  relay::RestClient rest;
  platform::uuid::Uuid channel;
  std::string text;
};

// Lookup, synthesis, join, stream, leave; the error text when it did not
// get spoken.
[[nodiscard]] platform::async::awaitable<std::expected<void, std::string>> speak_own_post(SpeakWork work);

// Called for every channel event the agent itself signed while voice is on
// (`HarnessEnv::agent_voice`); returns at once.
void maybe_speak_own_post(const boost::asio::any_io_executor& executor, std::string_view relay_url,
                          const platform::nostr::SecretKey& keys, const relay::RestClient& rest,
                          const platform::uuid::Uuid& channel, std::uint32_t kind, std::string_view content);

}  // namespace vorn::acp::agent_voice
