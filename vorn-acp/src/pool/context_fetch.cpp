/*
 * Asks the relay for the optional pieces of a prompt's context and turns each answer into a value
 * or nothing. Except for the canvas, which handles its own failures, a read runs through one
 * helper that applies the time limit and logs what went wrong; the answer is then parsed. Channel
 * details, conversation context and profiles get a second attempt after a pause, while huddle,
 * canvas and count reads do not. The functions that combine reads choose them from the channel's
 * details, the last event's thread tags and what the caller already holds. The resolver's cache is
 * shared between its copies and locked only around map access.
 */
#include "vorn-acp/src/pool/context_fetch.hpp"

#include <algorithm>
#include <functional>
#include <shared_mutex>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "platform/async/async.hpp"
#include "platform/encoding/hex.hpp"
#include "platform/json/json.hpp"
#include "platform/log/log.hpp"
#include "vorn-acp/src/prompt_framing/framing.hpp"

namespace vorn::acp {

namespace async = platform::async;
namespace log = platform::log;
using platform::json::Json;

namespace {

constexpr std::string_view kContextFetchLogTarget = "vorn_acp::context";

// One read under the 3-second limit: the answer, or nothing after the
// read's own record of a time-out or relay error.
struct ReadRecords {
  // Debug for channel details, the reply count and profiles; warn for huddle instructions, direct
  // messages and threads.
  log::Level level;
  std::string timed_out;
  std::string failed_prefix;  // the relay error's text follows
  std::string failed_suffix;
};

// (The records and the writer are the caller's locals: temporaries of
// class type handed to a coroutine are destroyed twice by this compiler.)
template <class Log>
async::awaitable<std::optional<Json>> read_once(const RelayHttp& relay, const RelayHttp::Filters& how, Json filters,
                                                async::Clock::duration limit, const ReadRecords& records,
                                                const Log& write) {
  // Two layers come back: the outer one is empty on a time-out, the inner one holds either the
  // relay's error or the JSON. The relay, records and writer are held by reference across this
  // wait, so callers keep them in their own frame and await the read at once.
  auto answer = co_await async::with_timeout(*relay.clock, how(filters), limit);
  if (!answer) {
    write(records.level, records.timed_out);
    co_return std::nullopt;
  }
  if (!*answer) {
    // With the channel details' records and the error "HTTP error: down" this reads "channel info
    // fetch failed: HTTP error: down — will retry".
    write(records.level, records.failed_prefix + answer->error().message() + records.failed_suffix);
    co_return std::nullopt;
  }
  co_return std::move(**answer);
}

// The first present result of at most two attempts, 500 ms apart.
template <class T>
async::awaitable<std::optional<T>> fetch_with_retry(async::Clock& clock,
                                                    std::function<async::awaitable<std::optional<T>>()> attempt) {
  // An empty result counts as a failure whatever its cause, so a relay that answers promptly but
  // without usable data is asked again too. With the 3-second limit, two time-outs cost 3 + 0.5 +
  // 3 = 6.5 seconds.
  if (auto first = co_await attempt()) co_return first;
  co_await async::sleep_for(clock, kContextRetryPause);
  // An awaitable can be awaited only once, which is why the caller passes a function that builds a
  // new one for each attempt.
  co_return co_await attempt();
}

// The returned writer owns the channel text, so it does not depend on the string it was made from.
auto with_channel_id(std::string channel) {
  return [channel = std::move(channel)](log::Level level, std::string_view message) {
    log::emit(level, kContextFetchLogTarget, message, {{"channel_id", channel}});
  };
}
// Same as with_channel_id but for the field name, "channel", which the canvas records use as well.
auto with_channel(std::string channel) {
  return [channel = std::move(channel)](log::Level level, std::string_view message) {
    log::emit(level, kContextFetchLogTarget, message, {{"channel", channel}});
  };
}

// The answer must be an array, which both callers check before they get here. The pointer refers
// into the answer and is valid only as long as that lives.
const Json* first_of(const Json& answer) { return answer.empty() ? nullptr : &answer[0]; }

// The relay takes a list of filters even for one: {"kinds":[0]} goes out as [{"kinds":[0]}].
Json filter_list(Json filter) {
  Json list = Json::array();
  list.push_back(std::move(filter));
  return list;
}

}  // namespace

// ---- channel details ----

struct ChannelInfoResolver::Cache {
  // Lookups share the lock and can run side by side; storing a fresh result takes it alone.
  mutable std::shared_mutex lock;
  std::map<Uuid, PromptChannelInfo> entries;
};

ChannelInfoResolver::ChannelInfoResolver(std::map<Uuid, PromptChannelInfo> seed, RelayHttp relay)
    : cache_(std::make_shared<Cache>()), relay_(std::make_shared<const RelayHttp>(std::move(relay))) {
  cache_->entries = std::move(seed);
}

// Returns a copy, since a reference into the map would be used after the lock is released.
std::optional<PromptChannelInfo> ChannelInfoResolver::cached(const Uuid& channel) const {
  std::shared_lock read(cache_->lock);
  const auto it = cache_->entries.find(channel);
  if (it == cache_->entries.end()) return std::nullopt;
  return it->second;
}

async::awaitable<std::optional<PromptChannelInfo>> ChannelInfoResolver::resolve(Uuid channel) const {
  if (auto hit = cached(channel)) co_return hit;
  // Local copies of both pointers keep the relay and the cache alive across the waits, so the
  // resolver itself may go away once the first wait has begun.
  auto relay = relay_;
  auto cache = cache_;
  const auto channel_text = channel.to_string();
  auto info = co_await fetch_with_retry<PromptChannelInfo>(
      *relay->clock, [&]() { return fetch_channel_info(*relay, channel_info_filter(channel), channel_text); });
  if (info) {
    // Taken only after the network wait has ended. Two resolves of the same uncached channel can
    // therefore both ask the relay, and the later one to finish overwrites the entry.
    std::unique_lock write(cache->lock);
    cache->entries[channel] = *info;
  }
  co_return info;
}

async::awaitable<std::optional<PromptChannelInfo>> fetch_channel_info(const RelayHttp& relay, Json filter,
                                                                      std::string channel) {
  const ReadRecords records{log::Level::debug, "channel info fetch timed out — will retry",
                            "channel info fetch failed: ", " — will retry"};
  const auto write = with_channel_id(channel);
  auto answer =
      co_await read_once(relay, relay.query, filter_list(std::move(filter)), kContextQueryLimit, records, write);
  if (!answer) co_return std::nullopt;
  co_return channel_info_from_query_response(*answer);
}

// ---- new-session reads ----

async::awaitable<std::optional<std::string>> fetch_huddle_instructions(const RelayHttp& relay, Uuid channel,
                                                                       std::string owner_hex) {
  const auto channel_text = channel.to_string();
  const ReadRecords records{log::Level::warn, "huddle instructions query timed out",
                            "huddle instructions query failed: ", ""};
  const auto write = with_channel(channel_text);
  auto answer = co_await read_once(relay, relay.query, filter_list(huddle_instructions_filter(channel, owner_hex)),
                                   kContextQueryLimit, records, write);
  // An answer that is not an array is dropped without a record; an empty array goes on to the
  // parser as a null event.
  if (!answer || !answer->is_array()) co_return std::nullopt;
  co_return huddle_instructions_from_query_response(first_of(*answer), channel_text, owner_hex);
}

async::awaitable<std::optional<std::string>> fetch_canvas_section(const RelayHttp& relay, Uuid channel) {
  const auto channel_text = channel.to_string();
  // Not sent through read_once, because its time-out record carries an extra field and an answer
  // of the wrong shape gets a record of its own.
  auto answer =
      co_await async::with_timeout(*relay.clock, relay.query(filter_list(canvas_filter(channel))), kContextQueryLimit);
  if (!answer) {
    // The 3000 restates kContextQueryLimit in milliseconds, so the two have to change together.
    log::warn(kContextFetchLogTarget, "canvas fetch timed out — emitting no section",
              {{"channel", channel_text}, {"timeout_ms", std::int64_t{3000}}});
    co_return std::nullopt;
  }
  if (!*answer) {
    log::warn(kContextFetchLogTarget, "canvas query failed: " + answer->error().message() + " — emitting no section",
              {{"channel", channel_text}});
    co_return std::nullopt;
  }
  const Json& events = **answer;
  if (!events.is_array()) {
    log::warn(kContextFetchLogTarget, "canvas query response is not a JSON array — emitting no section",
              {{"channel", channel_text}});
    co_return std::nullopt;
  }
  co_return canvas_section_from_query_response(first_of(events), channel_text);
}

async::awaitable<NewSessionChannelContext> resolve_new_session_channel_context(
    const ChannelInfoResolver& resolver, const RelayHttp& relay, Uuid channel,
    std::optional<platform::nostr::PublicKey> owner, bool canvas_held) {
  NewSessionChannelContext out;
  // Details come first because the canvas decision below depends on them.
  out.channel_info = co_await resolver.resolve(channel);
  const auto& info = out.channel_info;
  // A channel without details is treated as a DM, which also keeps the canvas from being read for
  // it.
  out.is_dm = !info || info->is_dm();
  if (info) {
    out.channel_type = info->channel_type;
    // The name "unknown" stands for a missing one and is not passed on as a real name.
    if (!info->is_dm() && info->name != "unknown") out.channel_name = info->name;
  }
  const bool huddle = owner.has_value();
  const bool canvas = !canvas_held && !out.is_dm;
  if (huddle && canvas) {
    // Neither read needs the other: both go out at once, so the first
    // prompt of a session waits for one round trip, not two.
    using namespace asio::experimental::awaitable_operators;
    // A failed read comes back as an empty optional rather than an exception, so it does not
    // cancel the other one. Results arrive in the order of the operands.
    auto [instructions, section] =
        co_await (fetch_huddle_instructions(relay, channel, owner->to_hex()) && fetch_canvas_section(relay, channel));
    out.huddle_instructions = std::move(instructions);
    out.canvas_section = std::move(section);
  } else if (huddle) {
    out.huddle_instructions = co_await fetch_huddle_instructions(relay, channel, owner->to_hex());
  } else if (canvas) {
    out.canvas_section = co_await fetch_canvas_section(relay, channel);
  }
  co_return out;
}

// ---- conversation context ----

async::awaitable<std::optional<ConversationContext>> fetch_dm_context(const RelayHttp& relay, Json filter,
                                                                      std::uint32_t limit, std::string channel) {
  const ReadRecords records{log::Level::warn, "DM context fetch timed out — will retry",
                            "DM context fetch failed: ", " — will retry"};
  const auto write = with_channel_id(channel);
  auto answer =
      co_await read_once(relay, relay.query, filter_list(std::move(filter)), kContextQueryLimit, records, write);
  if (!answer) co_return std::nullopt;
  co_return parse_nostr_dm_response(*answer, limit);
}

// Unlike the other reads, this one receives a finished list of filters, so it is sent without
// wrapping. Its records name the root as well as the channel.
async::awaitable<std::optional<ConversationContext>> fetch_thread_context_with(const RelayHttp& relay, Json filters,
                                                                               std::string root, std::uint32_t limit,
                                                                               std::string own_pubkey_hex,
                                                                               Uuid channel) {
  const auto channel_text = channel.to_string();
  const ReadRecords records{log::Level::warn, "thread context fetch timed out — will retry",
                            "thread context fetch failed: ", " — will retry"};
  const auto write = [&](log::Level level, std::string_view message) {
    log::emit(level, kContextFetchLogTarget, message, {{"channel_id", channel_text}, {"root", root}});
  };
  auto answer = co_await read_once(relay, relay.query, std::move(filters), kContextQueryLimit, records, write);
  if (!answer) co_return std::nullopt;
  co_return parse_nostr_thread_response_with_meta(*answer, root, limit, own_pubkey_hex, channel_text);
}

// Nothing is returned for a time-out, a relay error or an unusable answer, and the caller then
// keeps the total it already has.
async::awaitable<std::optional<std::uint64_t>> fetch_thread_total(const RelayHttp& relay, Json filter,
                                                                  std::string channel) {
  const ReadRecords records{log::Level::debug, "thread context count timed out; using sentinel minimum",
                            "thread context count failed; using sentinel minimum: ", ""};
  const auto write = with_channel_id(channel);
  auto answer =
      co_await read_once(relay, relay.count, filter_list(std::move(filter)), kThreadCountLimit, records, write);
  if (!answer || !answer->is_object()) co_return std::nullopt;
  const auto count = answer->find("count");
  if (count == answer->end()) co_return std::nullopt;
  if (count->is_number_unsigned()) co_return count->get<std::uint64_t>();
  // A count can also be stored as a signed integer, for instance when the JSON was built from an
  // int. Negative numbers, fractions and text give no count.
  if (count->is_number_integer() && count->get<std::int64_t>() >= 0) {
    co_return static_cast<std::uint64_t>(count->get<std::int64_t>());
  }
  co_return std::nullopt;
}

async::awaitable<std::optional<ConversationContext>> fetch_conversation_context(
    const RelayHttp& relay, const FlushBatch& batch, std::optional<PromptChannelInfo> channel_info,
    std::uint32_t limit) {
  if (limit == 0 || batch.events.empty()) co_return std::nullopt;
  // Only the last event decides which conversation is fetched; earlier events of the batch have no
  // say.
  const auto tags = parse_thread_tags(batch.events.back().event);
  const auto channel_text = batch.channel_id.to_string();
  if (tags.root) {
    const std::string root = *tags.root;
    // A malformed root ends the fetch here, even in a DM channel: the batch does not fall back to
    // the direct-message read.
    if (!platform::encoding::is_hex(root, 64)) {
      log::warn(kContextFetchLogTarget, "invalid root_event_id (expected 64 hex chars) — skipping thread context fetch",
                {{"channel_id", channel_text}});
      co_return std::nullopt;
    }
    const auto own = relay.keys.public_key().to_hex();
    const auto channel = batch.channel_id;
    // The lambda refers to locals of this coroutine, which stay in its frame until both attempts
    // are over. Filters are rebuilt for each attempt because the read consumes them.
    auto context = co_await fetch_with_retry<ConversationContext>(*relay.clock, [&]() {
      return fetch_thread_context_with(relay, thread_context_filters(channel, root, limit, own), root, limit, own,
                                       channel);
    });
    // A context that was not cut short already has its full total, so the extra request is saved.
    if (context && context->truncated) {
      if (auto count = co_await fetch_thread_total(relay, thread_count_filter(channel, root), channel_text)) {
        // The count covers replies only, so the root adds one when the context includes it. A
        // total of 3 and a count of 40 give 41 with the root and 40 without; a count of 1 leaves
        // the 3 in place.
        context->total = std::max(context->total, *count + (context->root_included ? 1 : 0));
      }
    }
    co_return context;
  }
  // Without a thread tag, only a channel known to be a DM has a conversation to fetch; absent
  // details give nothing here, although a new session treats them as a DM.
  if (!channel_info || !channel_info->is_dm()) co_return std::nullopt;
  const auto channel = batch.channel_id;
  co_return co_await fetch_with_retry<ConversationContext>(
      *relay.clock, [&]() { return fetch_dm_context(relay, dm_context_filter(channel, limit), limit, channel_text); });
}

// ---- profiles ----

async::awaitable<std::optional<ProfileMap>> fetch_prompt_profile_lookup(const RelayHttp& relay, Json filter) {
  const ReadRecords records{log::Level::debug, "prompt profile lookup timed out — will retry",
                            "prompt profile lookup failed: ", " — will retry"};
  // No channel field here, since the lookup is by author and is not given a channel.
  const auto write = [](log::Level level, std::string_view message) {
    log::emit(level, kContextFetchLogTarget, message);
  };
  auto answer =
      co_await read_once(relay, relay.query, filter_list(std::move(filter)), kContextQueryLimit, records, write);
  if (!answer) co_return std::nullopt;
  co_return parse_kind0_profile_lookup(*answer);
}

async::awaitable<std::optional<ProfileMap>> fetch_prompt_profiles(const RelayHttp& relay, const FlushBatch& batch,
                                                                  std::optional<ConversationContext> delivered) {
  std::vector<std::string> keys;
  for (auto& key : collect_prompt_pubkeys(batch, delivered)) {
    // Text that does not parse as a public key is left out, so that one bad mention does not spoil
    // the request for the others.
    if (platform::nostr::PublicKey::from_hex(key)) keys.push_back(std::move(key));
  }
  if (keys.empty()) co_return std::nullopt;
  co_return co_await fetch_with_retry<ProfileMap>(
      *relay.clock, [&]() { return fetch_prompt_profile_lookup(relay, profiles_filter(keys)); });
}

}  // namespace vorn::acp
