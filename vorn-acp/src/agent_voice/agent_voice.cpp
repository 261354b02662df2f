/*
 * Speaks the agent's own posts into a channel's huddle, one coroutine task per post. A post passes
 * the kind and blank check, then the admission check in `Speakers`, and its task then looks up the
 * huddle, synthesises the text, joins the audio socket and streams. That work races against a stop
 * value shared by the tasks, and the socket is left outside the race, so a stop does not cut the
 * leaving short. Errors travel up as text and are logged once, at the top of the task. After
 * `abandon` a `Speakers` takes no more posts.
 */
#include "vorn-acp/src/agent_voice/agent_voice.hpp"

#include <algorithm>
#include <set>
#include <utility>
#include <vector>

#include "platform/async/asio.hpp"
#include "platform/json/json.hpp"
#include "platform/json/lenient.hpp"
#include "platform/log/log.hpp"
#include "platform/result/result.hpp"
#include "platform/text/text.hpp"
#include "tarvel/vorn-agent-voice/voice.hpp"

namespace vorn::acp::agent_voice {

namespace async = platform::async;
namespace json = platform::json;
namespace log = platform::log;
namespace text = platform::text;
namespace voice = vorn::agent_voice;
using json::Json;
using platform::uuid::Uuid;

namespace {

constexpr std::uint32_t kChannelMessage = 9;
constexpr std::uint32_t kSpokenKind = 40002;

// The event's content is itself JSON text, so it is parsed a second time here. Content that is not
// an object, or an id that is missing, not a string or not a UUID, gives nothing, and the caller
// then skips the event.
std::optional<Uuid> ephemeral_channel_of(const Json& event) {
  auto content = event.find("content");
  if (content == event.end() || !content->is_string()) return std::nullopt;
  std::vector<std::string> repeated;
  json::ParseOptions options;
  options.duplicate_keys = &repeated;
  auto parsed = json::parse(content->get_ref<const std::string&>(), options);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  auto id = parsed->find("ephemeral_channel_id");
  if (id == parsed->end() || !id->is_string()) return std::nullopt;
  auto uuid = Uuid::parse(id->get_ref<const std::string&>());
  if (!uuid) return std::nullopt;
  return *uuid;
}

}  // namespace

std::optional<std::string> spoken_text(std::uint32_t kind, std::string_view content, const Uuid& channel) {
  if (kind != kChannelMessage && kind != kSpokenKind) return std::nullopt;
  const std::string_view trimmed = text::trim(content);
  if (trimmed.empty()) return std::nullopt;
  // The limit counts characters, not bytes: 2001 two-byte letters (4002 bytes) are cut to 4000
  // bytes. Trimming comes first, so surrounding white space uses up none of the limit.
  const std::string_view cut = text::truncate_chars(trimmed, kTextLimit);
  if (cut.size() < trimmed.size()) {
    log::debug(kTarget, "agent-voice: truncating spoken text to " + std::to_string(kTextLimit) + " chars",
               {{"channel_id", channel.to_string()}});
  }
  return std::string(cut);
}

Json huddle_filters(const Uuid& channel) {
  const std::string h = channel.to_string();
  // Starts and ends are asked for in separate filters because a limit applies per filter: many
  // ends cannot crowd the starts out of the answer.
  return Json::array({
      Json{{"kinds", {kHuddleStarted}}, {"#h", {h}}, {"limit", 16}},
      Json{{"kinds", {kHuddleEnded}}, {"#h", {h}}, {"limit", 64}},
  });
}

// Collects starts and ends in one pass and matches them only afterwards, since an end may be
// listed before its start. With A started at 100, B at 200 and an end for B, the result is A.
std::optional<Uuid> resolve_active_ephemeral(const Json& events) {
  struct Start {
    std::uint64_t created_at;
    Uuid huddle;
  };
  std::vector<Start> starts;
  std::set<Uuid> ended;
  if (!events.is_array()) return std::nullopt;
  for (const Json& event : events) {
    if (!event.is_object()) continue;
    // A kind that is negative or given as text yields no value here, so such an event counts
    // neither as a start nor as an end.
    const auto kind = json::unsigned_member(event, "kind");
    if (!kind) continue;
    const auto huddle = ephemeral_channel_of(event);
    if (!huddle) continue;
    // A start without a usable time is kept with time 0, so it sorts behind those with a later
    // one.
    if (*kind == kHuddleStarted) starts.push_back({json::unsigned_member(event, "created_at").value_or(0), *huddle});
    // The end's time is not looked at: one end naming a huddle rules out all its starts, even
    // later ones.
    if (*kind == kHuddleEnded) ended.insert(*huddle);
  }
  // Newest first; the relay's order among equal times.
  std::stable_sort(starts.begin(), starts.end(),
                   [](const Start& a, const Start& b) { return a.created_at > b.created_at; });
  for (const Start& s : starts) {
    if (!ended.contains(s.huddle)) return s.huddle;
  }
  return std::nullopt;
}

async::awaitable<vorn::Result<std::optional<Uuid>, std::string>> active_huddle_channel(relay::QueryFn query,
                                                                                       async::Clock& clock,
                                                                                       Uuid channel) {
  auto answer = co_await relay::query_within(std::move(query), clock, kHuddleQueryLimit, huddle_filters(channel));
  if (!answer) {
    if (answer.error().kind == relay::RelayError::Kind::Timeout) {
      co_return std::unexpected(std::string("huddle-state query timed out"));
    }
    co_return std::unexpected("huddle-state query failed: " + answer.error().message());
  }
  // Checked here because `resolve_active_ephemeral` returns nothing for a non-array, which would
  // pass for a channel without a huddle.
  if (!answer->is_array()) co_return std::unexpected(std::string("huddle-state query returned a non-array response"));
  co_return resolve_active_ephemeral(*answer);
}

namespace {

// Everything up to the end of the stream. The session, once joined, is kept
// in `joined` (the caller's) for the caller to leave. Both references stay
// valid: the caller waits for this to end, also when it stops it.
async::awaitable<vorn::Result<void, std::string>> speak_until_streamed(
    SpeakWork& work, std::optional<voice::audio_ws::AudioSession>& joined) {
  const std::string channel = work.channel.to_string();
  relay::QueryFn query = [rest = work.rest](const Json& f) { return rest.query(f); };
  // The lookup is timed by the REST client's runtime clock, while the frames below follow
  // `work.clock`; the two may differ.
  auto huddle = co_await active_huddle_channel(std::move(query), *work.rest.runtime().clock, work.channel);
  if (!huddle) co_return std::unexpected(std::move(huddle.error()));
  // No huddle is a success with nothing spoken, so the caller logs no warning for it.
  if (!*huddle) {
    log::debug(kTarget, "agent-voice: no active huddle in channel — not speaking", {{"channel_id", channel}});
    co_return vorn::Result<void, std::string>{};
  }
  log::info(kTarget, "agent-voice: speaking own post into active huddle",
            {{"channel_id", channel}, {"huddle_channel_id", (*huddle)->to_string()}});

  // Synthesis comes before the join, so no socket is open while the speech is awaited and a failed
  // synthesis leaves nothing to close. The text is moved out and cannot be used after this.
  auto speech = co_await voice::synthesize(work.speech, std::move(work.text));
  if (!speech) co_return std::unexpected("KX TTS failed: " + speech.error().message());

  auto session = co_await voice::audio_ws::join(work.relay_url, work.keys, **huddle, work.channel);
  if (!session) co_return std::unexpected("huddle audio join failed: " + session.error().message());
  // Handed to the caller before the first frame, so that the session can still be left if
  // streaming fails or is cancelled.
  joined.emplace(std::move(*session));

  if (auto streamed = co_await voice::stream::speak_pcm(*joined, *speech, *work.clock); !streamed) {
    co_return std::unexpected("streaming audio failed: " + streamed.error().message());
  }
  co_return vorn::Result<void, std::string>{};
}

}  // namespace

async::awaitable<vorn::Result<void, std::string>> speak_own_post(SpeakWork work) {
  // The one wait for the stop. The stop is a value that stays set, not a
  // signal that only a wait under way at that moment sees: wherever the
  // speaking is when it comes (a request, the join, a frame's slot, a send,
  // or between two of them), the speaking is cancelled, and it ends at its
  // next wait at the latest.
  std::optional<voice::audio_ws::AudioSession> joined;
  // Index 0 means the stop came first, index 1 that the speaking ended by itself, whether well or
  // with an error.
  auto raced = co_await async::select(async::changed(work.stop), speak_until_streamed(work, joined));
  vorn::Result<void, std::string> spoken = std::unexpected(std::string("stopped"));
  if (raced.index() == 1) spoken = std::move(std::get<1>(raced));
  // Reached after success, failed streaming and a stop alike; empty when the post never got as far
  // as a completed join. A failed close is only logged and does not change the result.
  if (joined) {
    if (auto left = co_await joined->leave(); !left) {
      log::debug(kTarget, "agent-voice: audio socket close was not clean (ignored): " + left.error().message(),
                 {{"channel_id", work.channel.to_string()}});
    }
  }
  co_return spoken;
}

namespace {

async::awaitable<void> speak_and_report(SpeakWork work) {
  const std::string channel = work.channel.to_string();
  // Copied before `work` is moved away below, as the stop is read again once the speaking has
  // ended.
  const async::WatchReceiver<bool> stop = work.stop;
  auto spoken = co_await speak_own_post(std::move(work));
  // What a stop cut short is not a failure to report.
  if (!spoken && !stop.get()) {
    log::warn(kTarget, "agent-voice: could not speak own post (ignored): " + spoken.error(), {{"channel_id", channel}});
  }
}

}  // namespace

// Only the sending half of the watch is kept; `speak` subscribes a receiver for each post. The
// clock is held by pointer, so it must outlive this object and its tasks.
Speakers::Speakers(boost::asio::any_io_executor executor, voice::SpeechThreads speech, std::size_t max,
                   async::Clock& clock)
    : tasks_(std::move(executor)),
      speech_(std::move(speech)),
      stop_(async::watch(false).first),
      clock_(&clock),
      max_(max) {}

// Joins the finished tasks before counting; otherwise they would still take up places under the
// limit in `speak`.
std::size_t Speakers::speaking() {
  while (tasks_.try_join_next()) {
  }
  return tasks_.size();
}

void Speakers::speak(std::string relay_url, platform::nostr::SecretKey keys, relay::RestClient rest, Uuid channel,
                     std::string text) {
  if (abandoned_) return;
  // With a limit of 3, a fourth post is dropped while three are running, and a later one is
  // admitted once one of them has ended.
  if (speaking() >= max_) {
    log::warn(kTarget,
              "agent-voice: could not speak own post (ignored): " + std::to_string(max_) +
                  " posts are being spoken already — not speaking this one",
              {{"channel_id", channel.to_string()}});
    return;
  }
  tasks_.spawn(speak_and_report(SpeakWork{std::move(relay_url), std::move(keys), std::move(rest), channel,
                                          std::move(text), speech_, stop_.subscribe(), clock_}));
}

async::awaitable<void> Speakers::abandon() {
  // Set before the first wait, so a post arriving while this coroutine is suspended is refused and
  // cannot prolong the loop below.
  abandoned_ = true;
  speech_.abandon();
  stop_.send(true);
  // One deadline for all the tasks together, fixed before the loop: a task that ends does not
  // extend the time left for the others.
  const auto until = clock_->now() + kStopLimit;
  while (!tasks_.empty()) {
    auto ended = co_await async::select(async::join_next(tasks_), async::deadline(*clock_, until));
    if (ended.index() == 0) continue;
    log::warn(kTarget, "agent-voice: " + std::to_string(tasks_.size()) + " posts were still being spoken " +
                           std::to_string(kStopLimit.count()) + "s after the stop — leaving them");
    // Past the deadline the remaining tasks are aborted but not waited for, which keeps the stop
    // bounded.
    tasks_.abort_all();
    break;
  }
}

// Filters first, so the key, the client and the URL are copied only for a post with something to
// say. The copies are needed because the task runs on after this call returns.
void maybe_speak_own_post(Speakers& speakers, std::string_view relay_url, const platform::nostr::SecretKey& keys,
                          const relay::RestClient& rest, const Uuid& channel, std::uint32_t kind,
                          std::string_view content) {
  auto spoken = spoken_text(kind, content, channel);
  if (!spoken) return;
  speakers.speak(std::string(relay_url), keys, rest, channel, std::move(*spoken));
}

}  // namespace vorn::acp::agent_voice
