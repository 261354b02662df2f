#pragma once
// Commands to the relay task, the shutdown cause they may carry, and what a
// command means for the link state when it cannot be carried out now.

#include <optional>
#include <string_view>
#include <variant>

#include "vorn-acp/src/relay/state.hpp"
#include "vorn-acp/src/relay/subscribe.hpp"

namespace vorn::acp::relay {

// Why the harness stops; sent to the relay in the close frame.
enum class ShutdownCause { Terminated, Retired, TtlExpired, Unknown };

// "Terminated", "Retired", "TtlExpired", "Unknown".
std::string_view cause_name(ShutdownCause cause);
// 4902 "agent_terminated", 4900 "agent_retired", 4901 "agent_ttl_expired";
// a close frame without code or reason for Unknown.
OutClose shutdown_close(ShutdownCause cause);

namespace command {
struct Subscribe {
  Uuid channel_id;
  ChannelFilter filter;
  std::optional<UnixTime> since;
};
struct Unsubscribe {
  Uuid channel_id;
};
struct Reconnect {};
struct Shutdown {
  ShutdownCause cause = ShutdownCause::Unknown;
};
struct SubscribeMembership {};
struct SubscribeObserverControl {};
struct PublishEvent {
  EventPtr event;
};
struct SetStartupWatermark {
  UnixTime time = 0;
};
}  // namespace command

using RelayCommand = std::variant<command::Subscribe, command::Unsubscribe, command::Reconnect, command::Shutdown,
                                  command::SubscribeMembership, command::SubscribeObserverControl,
                                  command::PublishEvent, command::SetStartupWatermark>;

// Records the command's intent in the state without sending anything: a
// subscription is kept for the next resubscription, an observer frame is
// parked, any other event to publish is dropped. `now` is the wall clock's
// Unix seconds.
void apply_command_to_state(BgState& state, const RelayCommand& command, UnixTime now);
// The same, for a command whose send has just failed.
void retain_failed_command_intent(BgState& state, const RelayCommand& command, UnixTime now);

}  // namespace vorn::acp::relay
