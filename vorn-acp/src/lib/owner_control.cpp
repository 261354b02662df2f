/*
 * Admits control frames sent by the owner and carries out the command inside each admitted one. A
 * frame passes signature, sender, freshness and replay checks in that order, is then decrypted,
 * and its "type" text picks a handler. Cancel and model switch act on the pool at once and answer
 * through the observer before returning. Announcement requests are validated here but signed and
 * sent by a background task, which reports its own outcome later. Malformed requests end in a log
 * line without an answer, while failures inside the background task are answered with status
 * "error".
 */
#include "vorn-acp/src/lib/owner_control.hpp"

#include <cstdlib>
#include <limits>
#include <utility>

#include "platform/json/lenient.hpp"
#include "platform/log/log.hpp"
#include "platform/result/result.hpp"
#include "platform/text/text.hpp"
#include "platform/uuid/uuid.hpp"
#include "vorn-acp/src/lib/dispatch.hpp"
#include "vorn-core/observer.hpp"
#include "vorn-core/verification.hpp"

namespace vorn::acp {

namespace async = platform::async;
namespace json = platform::json;
namespace log = platform::log;
namespace nostr = platform::nostr;
using json::Json;
using json::member;
using json::text_member;

namespace {

constexpr std::string_view kOwnerControlLogTarget = "vorn_acp";

// |a - b| <= the window, for any two times (the difference taken unsigned,
// so it cannot overflow).
bool within_freshness(std::int64_t a, std::int64_t b) {
  // Both times become unsigned before subtracting, and the larger is the minuend, so even the
  // lowest and highest int64 values give the right gap, 2^64 - 1, where signed subtraction would
  // be undefined. With a window of 300, times 300 apart pass and times 301 apart fail.
  const auto ua = static_cast<std::uint64_t>(a);
  const auto ub = static_cast<std::uint64_t>(b);
  const std::uint64_t gap = a >= b ? ua - ub : ub - ua;
  return gap <= static_cast<std::uint64_t>(kControlFreshness);
}

// Gives nullopt alike for a channelId that is absent, is not text or does not parse as a UUID, so
// callers need a single check and log one message for all three.
std::optional<Uuid> channel_of(const Json& payload) {
  auto text = text_member(payload, "channelId");
  if (!text) return std::nullopt;
  auto uuid = Uuid::parse(*text);
  if (!uuid) return std::nullopt;
  return *uuid;
}

void emit_control_result(const std::optional<ObserverHandle>& observer, const Uuid& channel, OrderedJson payload) {
  // Without an observer the reply is dropped, but the command has already taken effect by the time
  // this is called.
  if (!observer) return;
  observer->emit("control_result", std::nullopt, context_for(channel.to_string(), std::nullopt, std::nullopt),
                 std::move(payload));
}

// Builds the answer for every outcome of a model switch. The keys are inserted in the order in
// which they appear in the output, and the tests compare that text exactly, so reordering these
// lines changes the result.
OrderedJson switch_reply(std::string_view status, const std::string& model_id,
                         const std::optional<std::string>& request_id) {
  OrderedJson payload = OrderedJson::object();
  payload["type"] = "switch_model";
  payload["status"] = status;
  payload["modelId"] = model_id;
  // A request without an id is answered with an explicit null, so the key is present either way.
  payload["requestId"] = request_id ? OrderedJson(*request_id) : OrderedJson();
  return payload;
}

// Reads one announcement strictly: a wrong type anywhere, even in a single tag part, rejects the
// whole template instead of skipping the bad piece. Whether the kind is supported and the tags are
// usable is left to build_project_owner_announcement_events.
std::optional<ProjectOwnerAnnouncementTemplate> template_from_json(const Json& value) {
  if (!value.is_object()) return std::nullopt;
  ProjectOwnerAnnouncementTemplate t;
  const Json* kind = member(value, "kind");
  // The range is checked on the 64-bit value before narrowing; otherwise 65536 would wrap to kind
  // 0 and 96153 to 30617, which is an accepted kind.
  if (kind == nullptr || !kind->is_number_unsigned() || kind->get<std::uint64_t>() > 65535) return std::nullopt;
  t.kind = static_cast<std::uint16_t>(kind->get<std::uint64_t>());
  auto content = text_member(value, "content");
  if (!content) return std::nullopt;
  t.content = std::move(*content);
  const Json* tags = member(value, "tags");
  if (tags == nullptr || !tags->is_array()) return std::nullopt;
  for (const auto& tag : *tags) {
    if (!tag.is_array()) return std::nullopt;
    std::vector<std::string> parts;
    for (const auto& part : tag) {
      if (!part.is_string()) return std::nullopt;
      parts.push_back(part.get<std::string>());
    }
    t.tags.push_back(std::move(parts));
  }
  // A null createdAt counts as absent, and the event then gets the start time as its creation
  // time. A negative or fractional number rejects the template.
  if (const Json* created = member(value, "createdAt"); created != nullptr && !created->is_null()) {
    if (!created->is_number_unsigned()) return std::nullopt;
    t.created_at = created->get<std::uint64_t>();
  }
  return t;
}

// Runs as a background task after the handler has returned, so keys, publisher, observer and
// request are taken by value and live in the coroutine frame. The clock is merely pointed at and
// has to outlive the task.
async::awaitable<void> publish_announcements(nostr::SecretKey keys, relay::RelayEventPublisher publisher,
                                             std::optional<ObserverHandle> observer,
                                             ProjectOwnerAnnouncementControl control,
                                             const platform::time::Clock* wall) {
  const std::int64_t start = wall->now_unix();
  // Every event is built and signed before the first is sent, so a bad second template means that
  // nothing is published and the error reply lists no events.
  auto built = build_project_owner_announcement_events(control.announcements, keys, start);
  if (!built) {
    emit_project_owner_control_result(observer, control.request_id, "error", {}, built.error());
    co_return;
  }
  std::vector<nostr::Event> published;
  for (auto& event : *built) {
    auto sent = co_await publisher.publish_event(event);
    if (!sent) {
      // Sending stops at the first failure. Events sent earlier are not taken back; the reply
      // lists them, so the owner can tell which part of the request went out.
      emit_project_owner_control_result(observer, control.request_id, "error", published,
                                        "publish project announcement: " + sent.error().message());
      co_return;
    }
    // The event is moved into the list after its publish has succeeded, which keeps the list equal
    // to what was sent, in request order.
    published.push_back(std::move(event));
  }
  emit_project_owner_control_result(observer, control.request_id, "ok", published, std::nullopt);
}

}  // namespace

std::optional<ProjectOwnerAnnouncementControl> ProjectOwnerAnnouncementControl::from_json(const Json& payload) {
  auto request_id = text_member(payload, "requestId");
  const Json* list = member(payload, "announcements");
  // An empty list is accepted here; the handler is what limits the number of announcements.
  if (!request_id || list == nullptr || !list->is_array()) return std::nullopt;
  ProjectOwnerAnnouncementControl control{std::move(*request_id), {}};
  for (const auto& entry : *list) {
    auto t = template_from_json(entry);
    // One unreadable entry rejects the whole request, so a partial set is never passed on.
    if (!t) return std::nullopt;
    control.announcements.push_back(std::move(*t));
  }
  return control;
}

// Keeps the address of the clock, not a copy, so the clock must outlive this object and the tasks
// it starts.
OwnerControl::OwnerControl(asio::any_io_executor executor, nostr::SecretKey keys, std::string owner_hex,
                           relay::RelayEventPublisher publisher, const platform::time::Clock& wall)
    : tasks_(std::move(executor)),
      keys_(std::move(keys)),
      owner_hex_(std::move(owner_hex)),
      publisher_(std::move(publisher)),
      wall_(&wall) {}

// Admits a frame and dispatches it. The order of the steps matters: the sender, time and id are
// read from the event after its signature has been verified, and the id is recorded after the
// sender and time checks, so frames refused by those take no room in processed_.
void OwnerControl::handle_relay_observer_control_event(const nostr::Event& event, AgentPool& pool,
                                                       const std::optional<ObserverHandle>& observer) {
  if (auto verified = core::verify_event(event); !verified) {
    log::warn(kOwnerControlLogTarget, "observer control frame failed signature verification",
              {{"error", verified.error().message()}});
    return;
  }
  if (event.pubkey != owner_hex_) {
    log::warn(kOwnerControlLogTarget, "observer control frame from non-owner — dropping",
              {{"sender", event.pubkey}, {"expected", owner_hex_}});
    return;
  }
  // The clock is read once, so the freshness check and the purge below use the same instant. An id
  // that the purge drops therefore has a time that the freshness check refuses at that instant.
  const std::int64_t now = wall_->now_unix();
  if (!within_freshness(event.created_at, now)) {
    log::warn(kOwnerControlLogTarget, "observer control frame outside freshness window — dropping",
              {{"event_ts", event.created_at}, {"now", now}});
    return;
  }
  // A frame acts once: a replay within the window finds its id here; ids
  // older than the window are forgotten, their frames fail the check above.
  std::erase_if(processed_, [&](const auto& entry) { return !within_freshness(entry.second, now); });
  // The id is recorded before decryption and dispatch, so a frame that fails to decrypt or has an
  // unknown type also counts as processed, and sending the same event again does not retry it.
  if (!processed_.emplace(event.id, event.created_at).second) {
    log::warn(kOwnerControlLogTarget, "observer control frame already processed — dropping", {{"event_id", event.id}});
    return;
  }
  auto payload = core::decrypt_observer_payload(keys_, event);
  if (!payload) {
    log::warn(kOwnerControlLogTarget, "failed to decrypt observer control frame: " + payload.error().message());
    return;
  }
  // A payload without a text "type" yields nullopt, which equals none of the names below and falls
  // through to the debug log.
  const auto type = text_member(*payload, "type");
  if (type == "switch_model") {
    handle_switch_model_control(*payload, pool, observer);
  } else if (type == "cancel_turn") {
    handle_cancel_turn_control(*payload, pool, observer);
  } else if (type == "publish_project_owner_announcements") {
    handle_publish_project_owner_announcements_control(tasks_, *payload, keys_, observer, publisher_, *wall_);
  } else {
    log::debug(kOwnerControlLogTarget, "ignoring unknown observer control frame", {{"payload", json::dump(*payload)}});
  }
}

void handle_cancel_turn_control(const Json& payload, AgentPool& pool, const std::optional<ObserverHandle>& observer) {
  const auto channel = channel_of(payload);
  if (!channel) {
    log::warn(kOwnerControlLogTarget, "observer cancel_turn control frame missing valid channelId");
    return;
  }
  // False covers two cases that get the same answer: the channel has no turn, or its turn has
  // already used up its one control signal.
  const bool sent = signal_in_flight_task(pool, *channel, ControlSignal{ControlSignal::Kind::Cancel});
  OrderedJson reply = OrderedJson::object();
  reply["type"] = "cancel_turn";
  reply["status"] = sent ? "sent" : "no_active_turn";
  emit_control_result(observer, *channel, std::move(reply));
}

// Takes one of two paths. With a turn in flight, the switch is signalled to that turn and
// remembered for the channel; without one, the pool tries to switch an idle agent directly. The
// status in the reply tells which path was taken and how it ended.
void handle_switch_model_control(const Json& payload, AgentPool& pool, const std::optional<ObserverHandle>& observer) {
  const auto channel = channel_of(payload);
  if (!channel) {
    log::warn(kOwnerControlLogTarget, "observer switch_model control frame missing valid channelId");
    return;
  }
  const auto model_id = text_member(payload, "modelId");
  if (!model_id) {
    log::warn(kOwnerControlLogTarget, "observer switch_model control frame missing modelId");
    return;
  }
  const auto request_id = text_member(payload, "requestId");
  std::string_view status;
  if (pool.in_flight_for(*channel) != nullptr) {
    const bool sent =
        signal_in_flight_task(pool, *channel, ControlSignal{ControlSignal::Kind::SwitchModel, *model_id, request_id});
    if (sent) {
      // The channel's next session applies the model on whichever agent
      // takes it, and reports the switch.
      pool.set_channel_model(*channel, ChannelModel{*model_id, request_id, true});
      status = "sent";
    } else {
      // The turn is still recorded but can no longer take a signal. The channel's model is left as
      // it was, so an earlier accepted switch is not overwritten by this refused one.
      status = "turn_ending";
    }
  } else {
    // The status starts out empty and there is no default case, so a new outcome needs its own
    // case here or the reply would carry an empty status.
    switch (pool.switch_idle_agent_model(*channel, *model_id, request_id)) {
      case SwitchIdleOutcome::Switched:
        status = "switched";
        break;
      case SwitchIdleOutcome::UnsupportedModel:
        status = "unsupported_model";
        break;
      case SwitchIdleOutcome::NoIdleSession:
        status = "no_active_turn";
        break;
    }
  }
  emit_control_result(observer, *channel, switch_reply(status, *model_id, request_id));
}

void handle_publish_project_owner_announcements_control(async::TaskSet<void>& tasks, const Json& payload,
                                                        const nostr::SecretKey& keys,
                                                        const std::optional<ObserverHandle>& observer,
                                                        relay::RelayEventPublisher publisher,
                                                        const platform::time::Clock& wall) {
  auto control = ProjectOwnerAnnouncementControl::from_json(payload);
  if (!control) {
    log::warn(kOwnerControlLogTarget, "project announcement control frame has an invalid payload");
    return;
  }
  // Accepts one or two announcements under a valid UUID. A refusal here is logged without a reply,
  // unlike the errors found later by the publishing task.
  if (!Uuid::is_valid(control->request_id) || control->announcements.empty() || control->announcements.size() > 2) {
    log::warn(kOwnerControlLogTarget, "project announcement control frame has invalid request metadata");
    return;
  }
  (void)tasks.spawn_background(publish_announcements(keys, std::move(publisher), observer, std::move(*control), &wall));
}

// Turns the templates into signed events, all or nothing: the first invalid template or failed
// signature returns an error and discards the events already built. The result keeps the order of
// the templates.
vorn::Result<std::vector<nostr::Event>, std::string> build_project_owner_announcement_events(
    const std::vector<ProjectOwnerAnnouncementTemplate>& templates, const nostr::SecretKey& keys,
    std::int64_t start_time) {
  std::vector<nostr::Event> events;
  // The sum is capped at the int64 maximum instead of overflowing. A start of 1000000 gives
  // 1000300, while a start within 300 of the maximum gives the maximum itself.
  const std::int64_t latest = start_time > std::numeric_limits<std::int64_t>::max() - kAnnouncementLead
                                  ? std::numeric_limits<std::int64_t>::max()
                                  : start_time + kAnnouncementLead;
  for (const auto& t : templates) {
    if (t.kind != 30617 && t.kind != 30621)
      return std::unexpected(std::string("unsupported project announcement kind"));
    bool addressed = false;
    for (const auto& tag : t.tags) {
      // A "d" tag counts as an address if its value has something other than whitespace; one such
      // tag is enough, wherever it stands in the list.
      if (tag.size() >= 2 && tag[0] == "d" && !platform::text::trim(tag[1]).empty()) addressed = true;
    }
    if (!addressed) return std::unexpected(std::string("project announcement is missing its address"));
    for (const auto& tag : t.tags) {
      if (tag.empty()) return std::unexpected(std::string("invalid project tag: empty tag"));
      for (const auto& part : tag) {
        if (!platform::text::is_valid_utf8(part))
          return std::unexpected(std::string("invalid project tag: invalid UTF-8"));
      }
    }
    std::int64_t created = start_time;
    if (t.created_at) {
      // Compared as unsigned, before any cast. As the limit is at most the int64 maximum, a larger
      // value is refused here and the cast below cannot turn it negative. Times in the past have
      // no lower bound.
      if (*t.created_at > static_cast<std::uint64_t>(latest)) {
        return std::unexpected(std::string("project announcement timestamp is too far in the future"));
      }
      created = static_cast<std::int64_t>(*t.created_at);
    }
    nostr::UnsignedEvent unsigned_event;
    unsigned_event.kind = t.kind;
    unsigned_event.tags = t.tags;
    unsigned_event.content = t.content;
    unsigned_event.allow_self_tagging = true;
    auto signed_event = nostr::sign(unsigned_event, keys, created);
    if (!signed_event) return std::unexpected("sign project announcement: " + signed_event.error().message());
    events.push_back(std::move(*signed_event));
  }
  return events;
}

void emit_project_owner_control_result(const std::optional<ObserverHandle>& observer, std::string_view request_id,
                                       std::string_view status, const std::vector<nostr::Event>& events,
                                       const std::optional<std::string>& error) {
  if (!observer) return;
  OrderedJson list = OrderedJson::array();
  for (const auto& e : events) {
    // The event goes through its JSON text and is parsed back as ordered JSON, so its keys keep
    // the order of that text inside the reply. An event that does not parse is left out of the
    // list.
    auto parsed = json::parse_ordered(nostr::to_json(e));
    if (parsed) list.push_back(std::move(*parsed));
  }
  OrderedJson payload = OrderedJson::object();
  payload["type"] = "publish_project_owner_announcements";
  payload["requestId"] = request_id;
  payload["status"] = status;
  payload["events"] = std::move(list);
  // The "error" key appears just when there is an error, so a successful reply does not have it at
  // all.
  if (error) payload["error"] = *error;
  // The context is left empty because the request concerns no channel, unlike the cancel and
  // switch replies.
  observer->emit("control_result", std::nullopt, ObserverContext{}, std::move(payload));
}

}  // namespace vorn::acp
