/*
 * Names each shutdown cause, builds its close frame, and folds relay commands into BgState without
 * sending anything, so that a command which cannot go out now still shapes what the next link asks
 * for. Reconnect and Shutdown match no branch and leave the state as it was.
 */
#include "vorn-acp/src/relay/command.hpp"

namespace vorn::acp::relay {

std::string_view cause_name(ShutdownCause cause) {
  switch (cause) {
    case ShutdownCause::Terminated:
      return "Terminated";
    case ShutdownCause::Retired:
      return "Retired";
    case ShutdownCause::TtlExpired:
      return "TtlExpired";
    case ShutdownCause::Unknown:
      return "Unknown";
  }
  return "Unknown";
}

OutClose shutdown_close(ShutdownCause cause) {
  switch (cause) {
    case ShutdownCause::Terminated:
      return {4902, "agent_terminated"};
    case ShutdownCause::Retired:
      return {4900, "agent_retired"};
    case ShutdownCause::TtlExpired:
      return {4901, "agent_ttl_expired"};
    case ShutdownCause::Unknown:
      break;
  }
  return {};
}

void apply_command_to_state(BgState& state, const RelayCommand& command, UnixTime now) {
  if (const auto* sub = std::get_if<command::Subscribe>(&command)) {
    state.subscriptions[sub->channel_id] = channel_sub_id(sub->channel_id);
    state.channel_filters[sub->channel_id] = sub->filter;
    // Only the first Subscribe sets the start: one from 700 followed by one from 800 stays at 700,
    // though the filter is replaced. Without a start the watermark counts, then the clock, with a
    // negative clock taken as 0.
    if (!state.channel_first_since.contains(sub->channel_id)) {
      state.channel_first_since[sub->channel_id] =
          sub->since.value_or(state.startup_watermark.value_or(now < 0 ? 0 : now));
    }
  } else if (const auto* unsub = std::get_if<command::Unsubscribe>(&command)) {
    state.subscriptions.erase(unsub->channel_id);
    state.clear_channel_state(unsub->channel_id);
  } else if (std::holds_alternative<command::SubscribeMembership>(command)) {
    state.membership_wanted = true;
  } else if (std::holds_alternative<command::SubscribeObserverControl>(command)) {
    state.observer_control_wanted = true;
  } else if (const auto* publish = std::get_if<command::PublishEvent>(&command)) {
    if (publish->event && publish->event->kind == kObserverFrameKind) state.park_gated_observer_frame(publish->event);
  } else if (const auto* mark = std::get_if<command::SetStartupWatermark>(&command)) {
    state.startup_watermark = mark->time;
    // Seeded once: watermarks of 100 and then 200 leave startup_watermark at 200 but
    // membership_newest at 100.
    if (!state.membership_newest) state.membership_newest = mark->time;
  }
}

void retain_failed_command_intent(BgState& state, const RelayCommand& command, UnixTime now) {
  apply_command_to_state(state, command, now);
}

}  // namespace vorn::acp::relay
