#pragma once
// The agent's own posts spoken into the channel's live huddle: when voice is
// on, each post gets a task of its own that finds the huddle, has the text
// synthesised, joins the huddle's audio socket and streams it. Best effort:
// every failure is one warn record, nothing is retried, and the main loop
// never waits for any of it.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>

#include "platform/async/awaitable_fwd.hpp"
#include "platform/async/clock.hpp"
#include "platform/async/task_set.hpp"
#include "platform/async/watch.hpp"
#include "platform/json/json_fwd.hpp"
#include "platform/nostr/keys.hpp"
#include "platform/result/result.hpp"
#include "platform/uuid/uuid.hpp"
#include "tarvel/vorn-agent-voice/voice.hpp"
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
std::optional<std::string> spoken_text(std::uint32_t kind, std::string_view content,
                                       const platform::uuid::Uuid& channel);

// The two filters of the huddle lookup: starts and ends tagged with the
// channel.
platform::json::Json huddle_filters(const platform::uuid::Uuid& channel);
// The newest start, in relay order among equal times, that no end names.
std::optional<platform::uuid::Uuid> resolve_active_ephemeral(const platform::json::Json& events);

// The channel's live huddle (its own channel's UUID), none, or why not.
[[nodiscard]] platform::async::awaitable<vorn::Result<std::optional<platform::uuid::Uuid>, std::string>>
active_huddle_channel(relay::QueryFn query, platform::async::Clock& clock, platform::uuid::Uuid channel);

// Everything one speaking task owns.
struct SpeakWork {
  std::string relay_url;
  platform::nostr::SecretKey keys;
  relay::RestClient rest;
  platform::uuid::Uuid channel;
  std::string text;
  // Where the speech request waits: threads of its own, not the harness's
  // pool.
  vorn::agent_voice::SpeechThreads speech;
  // Turns true once the harness stops: the post is then given up wherever
  // it is, and a joined socket is still left with its close frame.
  platform::async::WatchReceiver<bool> stop;
  // Paces the frames.
  platform::async::Clock* clock = &platform::async::steady_clock();
};

// Lookup, synthesis, join, stream, leave; the error text when it did not
// get spoken (or was stopped: work.stop says which).
[[nodiscard]] platform::async::awaitable<vorn::Result<void, std::string>> speak_own_post(SpeakWork work);

// Posts spoken at once, at most. Each may hold a long answer while it is
// spoken; sixteen voices in one huddle are more than anyone follows.
inline constexpr std::size_t kMaxSpeakers = 16;
// How long the harness's stop waits for the speaking to end. A stopped post
// ends where it is at once, then leaves its socket within the close limit
// (5 s); one still running a second after that is stuck where the stop
// cannot reach, and the stop goes on without it.
inline constexpr std::chrono::seconds kStopLimit{6};

// The speaking tasks of one harness, on its runtime beside the main loop,
// which neither waits for them nor is slowed by them. Posts are neither
// queued nor serialised: each speaks in a task of its own at once, or, with
// kMaxSpeakers speaking already, not at all.
class Speakers {
 public:
  // `clock` paces the frames and bounds the stop.
  Speakers(boost::asio::any_io_executor executor, vorn::agent_voice::SpeechThreads speech,
           std::size_t max = kMaxSpeakers, platform::async::Clock& clock = platform::async::steady_clock());

  // Starts the post's task; returns at once.
  void speak(std::string relay_url, platform::nostr::SecretKey keys, relay::RestClient rest,
             platform::uuid::Uuid channel, std::string text);
  // Posts being spoken.
  std::size_t speaking();
  // Ends every speaking task wherever it is (the speech is abandoned; a
  // joined socket is still left with its close frame, within its close
  // limit) and tells the speech requests to stop; takes no new post. Waits
  // at most kStopLimit for the tasks to end.
  [[nodiscard]] platform::async::awaitable<void> abandon();

 private:
  platform::async::TaskSet<void> tasks_;
  vorn::agent_voice::SpeechThreads speech_;
  platform::async::WatchSender<bool> stop_;
  platform::async::Clock* clock_;
  std::size_t max_;
  bool abandoned_ = false;
};

// Called for every channel event the agent itself signed, created since
// this process started, while voice is on (`HarnessEnv::agent_voice`);
// returns at once.
void maybe_speak_own_post(Speakers& speakers, std::string_view relay_url, const platform::nostr::SecretKey& keys,
                          const relay::RestClient& rest, const platform::uuid::Uuid& channel, std::uint32_t kind,
                          std::string_view content);

}  // namespace vorn::acp::agent_voice
