/*
 * Prepares a turn up to the content of its prompt: finds or creates the session, reads
 * conversation and profiles from the relay, joins late follow-ups to the batch and builds the
 * texts. The steps share one Body, whose session id and batch they fill in, and the agent's
 * session records, which tell what a channel's session already holds. Follow-ups have to be taken
 * before the content is built, since the content is made from the batch alone.
 */
#include <algorithm>
#include <tuple>
#include <utility>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "platform/log/log.hpp"
#include "vorn-acp/src/pool/turn.hpp"
#include "vorn-acp/src/pool/turn_steps.hpp"
#include "vorn-acp/src/prompt_framing/framing.hpp"
#include "vorn-acp/src/riviru_fetch/core_section.hpp"

namespace vorn::acp {

namespace async = platform::async;
namespace log = platform::log;

namespace turn_steps {

namespace {

using Kind = AcpError::Kind;

// Profiles without a name are skipped, and a missing map gives an empty list, so slash-command
// detection runs even when no profiles were fetched.
std::vector<std::string> profile_names(const std::optional<ProfileMap>& profiles) {
  std::vector<std::string> names;
  if (!profiles) return names;
  for (const auto& [key, profile] : *profiles) {
    if (profile.name) names.push_back(*profile.name);
  }
  return names;
}

// The caller must have checked ctx.relay, which is dereferenced here. Without shared pending
// reactions the adds get a fresh, empty tracker; turn_reads then hands out the plain relay, so the
// two sides still agree.
void start_working_reactions(const asio::any_io_executor& executor, const PromptContext& ctx,
                             std::vector<std::string> ids) {
  spawn_reaction_adds(executor, *ctx.relay, std::move(ids), std::string(kWorkingReaction),
                      ctx.pending_reactions ? *ctx.pending_reactions : PendingReactionAdds());
}

// The events of the turn so far: its batch and the follow-ups offered.
FlushBatch batch_so_far(const Body& b) {
  // Works on a copy, so the turn's own batch stays as it is until take_follow_ups joins the
  // follow-ups for good. b.batch must be set.
  FlushBatch events = *b.batch;
  if (b.carried != nullptr) {
    for (auto& e : b.carried->follow_ups()) events.events.push_back(std::move(e));
  }
  return events;
}

// The relay side a turn's reads go through: counted as a turn's, so that
// reaction requests let them go first.
std::optional<RelayHttp> turn_reads(const PromptContext& ctx) {
  if (!ctx.relay || !ctx.pending_reactions) return ctx.relay;
  return ctx.pending_reactions->reads_first(*ctx.relay);
}

std::set<std::string> event_ids(const FlushBatch& batch) {
  std::set<std::string> ids;
  for (const auto& e : batch.events) ids.insert(e.event.id);
  return ids;
}

// The context messages already in the session.
std::set<std::string> already_delivered(const Body& b, const std::optional<ConversationContext>& conversation) {
  // Needs a channel turn, as the channel is dereferenced. No record, or one without delivery data,
  // counts as nothing delivered. With conversation ids a, b, c and delivered ids b, x the result
  // is just b.
  const ChannelSession* record = b.agent.sessions.find_channel(*b.source.channel);
  std::set<std::string> ids;
  if (record == nullptr || !record->delivered) return ids;
  for (const auto& id : conversation_context_event_ids(conversation)) {
    if (record->delivered->event_ids.contains(id)) ids.insert(id);
  }
  return ids;
}

}  // namespace

// The texts move into the blocks: a prompt's text is not copied on its way
// to the agent.
std::vector<Json> text_blocks(std::vector<std::string> texts) {
  std::vector<Json> blocks;
  blocks.reserve(texts.size());
  for (auto& t : texts) {
    Json block = Json::object();
    block["type"] = "text";
    block["text"] = std::move(t);
    blocks.push_back(std::move(block));
  }
  return blocks;
}

// Keeps the batch's order and any duplicates, unlike event_ids, which builds a set for lookups.
std::vector<std::string> batch_event_ids(const std::optional<FlushBatch>& batch) {
  std::vector<std::string> ids;
  if (!batch) return ids;
  for (const auto& e : batch->events) ids.push_back(e.event.id);
  return ids;
}

// The turn's session: the heartbeat's, the channel's, or a new one (with the
// channel's core memory for its first session); b.session_id names it.
async::awaitable<SessionStep> resolve_session(Body& b) {
  OwnedAgent& agent = b.agent;
  const PromptContext& ctx = b.ctx;
  const auto& channel = b.source.channel;
  SessionStep step;
  // Holds a canvas fetched by this call. It reaches the channel's record only after the session
  // was created, so a failed creation leaves the stored canvas unchanged.
  std::optional<std::string> fresh_canvas;

  // Core memory, for a channel's first session.
  const auto held = [&agent](const Uuid& c, std::optional<std::string> ChannelSession::* section) {
    // A record can exist without a session, for instance when core memory was stored but the
    // session's creation then failed. The member pointer lets one check serve both the core and
    // the canvas section.
    const ChannelSession* record = agent.sessions.find_channel(c);
    return record != nullptr && (record->*section).has_value();
  };
  // A channel's new session reads the owner's core memory (for its first
  // session) and the channel's context. Neither read needs the other, so
  // both go out at once and the first prompt waits for one round trip.
  const bool opening = channel && !agent.sessions.has_channel_session(*channel);
  const bool core_wanted =
      opening && ctx.memory_enabled && ctx.owner && ctx.relay && !held(*channel, &ChannelSession::core_section);
  const bool context_wanted = opening && ctx.relay && ctx.channel_info;
  // Set whenever core_wanted or context_wanted is true, since both require ctx.relay; the two
  // lambdas below dereference it on that ground. It is a local of this coroutine, so it outlives
  // both reads.
  const auto reads = turn_reads(ctx);
  const auto read_core = [&] { return core_section_for_turn(*reads, ctx.keys, *ctx.owner, channel->to_string()); };
  const auto read_context = [&] {
    return resolve_new_session_channel_context(*ctx.channel_info, *reads, *channel, ctx.owner,
                                               held(*channel, &ChannelSession::canvas_section));
  };
  std::optional<std::string> core;
  std::optional<NewSessionChannelContext> found_context;
  if (core_wanted && context_wanted) {
    using namespace asio::experimental::awaitable_operators;
    // This && is Asio's operator on awaitables: it runs both reads together and gives their
    // results as a tuple in operand order, which std::tie unpacks.
    std::tie(core, found_context) = co_await (read_core() && read_context());
  } else if (core_wanted) {
    core = co_await read_core();
  } else if (context_wanted) {
    found_context = co_await read_context();
  }
  // Stored before the session exists, so if creation fails while the agent keeps running, the next
  // attempt finds the section held and skips the read.
  if (core) agent.sessions.channels[*channel].core_section = std::move(*core);

  // The session.
  if (!channel) {
    if (agent.sessions.heartbeat_session) {
      b.session_id = *agent.sessions.heartbeat_session;
    } else {
      auto created = co_await create_session_and_apply_model(agent, ctx.session, NewSessionInputs{});
      if (!created) {
        // Sessions live in the agent's process, so its exit voids all of them and not only the one
        // being created. Any other error leaves the remaining sessions usable.
        if (created.error().kind == Kind::AgentExited) {
          agent.sessions.invalidate_all();
          co_return SessionStep{TurnEnd{TurnOutcome::exited(), std::nullopt, std::nullopt}};
        }
        co_return SessionStep{TurnEnd{TurnOutcome::failed(created.error()), std::nullopt, std::nullopt}};
      }
      b.session_id = *created;
      log::info(kTurnSession,
                "created heartbeat session " + b.session_id + " for agent " + std::to_string(agent.index));
      agent.sessions.heartbeat_session = b.session_id;
      agent.client.notify_session_spawned(b.session_id);
      step.new_session = true;
    }
  } else if (auto existing = agent.sessions.channel_session(*channel)) {
    b.session_id = *existing;
  } else {
    NewSessionInputs inputs;
    inputs.channel = *channel;
    // Takes the core section from the record, where a section read just now was stored above, so a
    // fresh and an earlier one arrive by the same path.
    if (const ChannelSession* record = agent.sessions.find_channel(*channel))
      inputs.core_section = record->core_section;
    if (found_context) {
      auto& found = *found_context;
      step.channel_info = found.channel_info;
      inputs.channel_name = found.channel_name;
      inputs.channel_type = found.channel_type;
      step.huddle = found.huddle_instructions;
      fresh_canvas = found.canvas_section;
    }
    inputs.huddle_instructions = step.huddle;
    // A canvas read just now wins over the stored one, which serves when the read was skipped or
    // brought none.
    if (fresh_canvas) {
      inputs.canvas_section = fresh_canvas;
    } else if (const ChannelSession* record = agent.sessions.find_channel(*channel)) {
      inputs.canvas_section = record->canvas_section;
    }
    auto created = co_await create_session_and_apply_model(agent, ctx.session, std::move(inputs));
    if (!created) {
      if (created.error().kind == Kind::AgentExited) {
        agent.sessions.invalidate_all();
        // Unlike a heartbeat, a channel turn has a batch, so the turn's end carries what per_dedup
        // makes of it.
        co_return SessionStep{TurnEnd{TurnOutcome::exited(), per_dedup(ctx, b.batch), std::nullopt}};
      }
      co_return SessionStep{TurnEnd{TurnOutcome::failed(created.error()), per_dedup(ctx, b.batch), std::nullopt}};
    }
    b.session_id = *created;
    log::info(kTurnSession, "created session " + b.session_id + " for channel " + channel->to_string());
    // Looked up only after the wait, and with operator[], because the channel may have no record
    // yet.
    ChannelSession& record = agent.sessions.channels[*channel];
    record.session_id = b.session_id;
    record.model = agent.desired_model();
    // A new session has seen no messages. Ids left from the previous session would make
    // already_delivered hold back context that this one lacks.
    record.delivered = ChannelDelivery{};
    agent.client.notify_session_spawned(b.session_id);
    if (fresh_canvas) record.canvas_section = *fresh_canvas;
    step.new_session = true;
  }
  co_return step;
}

async::awaitable<Gathered> gather_context(Body& b, std::optional<PromptChannelInfo> channel_info) {
  const PromptContext& ctx = b.ctx;
  // Includes follow-ups that are offered but not yet taken, so the reads below cover them too if
  // they join the prompt later.
  const FlushBatch events = batch_so_far(b);
  Gathered g;
  g.channel_info = std::move(channel_info);
  // The resolver's answer replaces the info passed in, which therefore counts only when there is
  // no resolver.
  if (ctx.channel_info) g.channel_info = co_await ctx.channel_info->resolve(*b.source.channel);
  const auto reads = turn_reads(ctx);
  if (reads && ctx.context_message_limit > 0 && !events.events.empty()) {
    g.conversation = co_await fetch_conversation_context(*reads, events, g.channel_info, ctx.context_message_limit);
  }
  if (reads) {
    std::optional<ConversationContext> delta;
    // Narrows the conversation to what the session lacks, so profiles are looked up for the
    // messages still to be shown. Without a conversation, the events alone decide which profiles
    // are fetched.
    if (g.conversation) {
      delta = conversation_context_delta(*g.conversation, already_delivered(b, g.conversation), event_ids(events));
    }
    g.profiles = co_await fetch_prompt_profiles(*reads, events, std::move(delta));
  }
  co_return g;
}

// The follow-ups that reached the turn before its prompt join its batch:
// taken, with no more after them, in the one step that writes the prompt.
void take_follow_ups(Body& b) {
  // Runs without suspending. When follow-ups did join, b.batch and the channel must both be set,
  // as they are dereferenced below.
  if (b.carried == nullptr) return;
  auto joined = b.carried->take_for_prompt();
  if (joined.empty()) return;
  log::info(kPrompt, "follow-ups that reached the turn before its prompt go out with it",
            {{"channel", b.source.channel->to_string()}, {"events", joined.size()}});
  auto& events = b.batch->events;
  for (auto& e : joined) {
    // Must come before the move on the next line, after which e no longer holds its id.
    b.reactions.add_event_id(e.event.id);
    events.push_back(std::move(e));
  }
  // Follow-ups were appended at the end but may have been published before events of the batch.
  // The stable sort keeps events that compare equal in their present order, batch first.
  std::stable_sort(events.begin(), events.end(), published_before<BatchEvent>);
}

// The content of a channel turn's prompt: its batch with the channel's
// details, the conversation context the session lacks and the profiles.
PromptContent batch_content(Body& b, const Gathered& g, const StandingContext& standing, bool standing_in_session) {
  const PromptContext& ctx = b.ctx;
  const bool support = b.agent.has_system_prompt_support();
  const FlushBatch& batch = *b.batch;
  PromptContent content;
  // A channel without known details is treated like a direct message: a reply is required.
  content.require_reply = !g.channel_info || g.channel_info->is_dm();
  const std::set<std::string> delivered_ids = already_delivered(b, g.conversation);
  // Computed anew from b.batch, which may have gained follow-ups since gather_context ran; a
  // follow-up that is now part of the batch must not also appear as context.
  const std::set<std::string> batch_ids = event_ids(batch);
  std::optional<ConversationContext> delta;
  // For a conversation a, b, c with a already delivered and c in the batch, b is left as context,
  // and content.delivery below holds b and c. The session's own delivery record is not changed
  // here.
  if (g.conversation) delta = conversation_context_delta(*g.conversation, delivered_ids, batch_ids);
  content.delivery = batch_ids;
  for (const auto& id : conversation_context_event_ids(delta)) content.delivery.insert(id);
  const auto slash = slash_command_for_batch(batch, profile_names(g.profiles));
  if (slash) {
    log::info(kPrompt, "slash-command pass-through", {{"channel", b.source.channel->to_string()}, {"command", *slash}});
  }
  PromptInputs inputs;
  inputs.standing = standing;
  inputs.channel_info = g.channel_info;
  inputs.context = delta;
  inputs.profiles = g.profiles;
  // True as soon as one message of this conversation is already in the session, even if others are
  // new.
  inputs.context_previously_delivered = !delivered_ids.empty();
  inputs.standing_via_system_prompt = support;
  inputs.standing_in_session = standing_in_session;
  // A slash command goes out as the only text, without the framing that format_prompt adds.
  if (slash) {
    content.texts.push_back(*slash);
  } else {
    content.texts = format_prompt(batch, inputs);
  }
  content.standing_included = !support && !standing_in_session && !standing.sections().empty();
  // The reactions are spawned and not awaited, so the prompt does not wait for them. The relay
  // check covers the dereference in start_working_reactions.
  if (!batch.events.empty() && ctx.relay) start_working_reactions(b.executor, ctx, batch_event_ids(b.batch));
  return content;
}

}  // namespace turn_steps
}  // namespace vorn::acp
