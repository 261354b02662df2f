#pragma once
// What the relay task owns: the socket, its reader, the link state and the
// ends of its queues. Everything here is used by that one task only.

#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "platform/async/oneshot.hpp"
#include "platform/async/queue.hpp"
#include "platform/nostr/keys.hpp"
#include "platform/result/result.hpp"
#include "vorn-acp/src/relay/command.hpp"
#include "vorn-acp/src/relay/connect.hpp"
#include "vorn-acp/src/relay/runtime.hpp"
#include "vorn-acp/src/relay/state.hpp"
#include "vorn-core/error.hpp"

namespace vorn::acp::relay {

using EventSender = platform::async::Sender<std::optional<VornEvent>>;
using EventReceiver = platform::async::Receiver<std::optional<VornEvent>>;
using ControlSender = platform::async::Sender<EventPtr>;
using ControlReceiver = platform::async::Receiver<EventPtr>;
using CommandSender = platform::async::Sender<RelayCommand>;
using CommandReceiver = platform::async::Receiver<RelayCommand>;

// The outcome of an event's id and signature check, done on the pool.
using Verdict = vorn::Result<void, core::VerificationError>;

// One frame off the socket, parsed; an event's check already under way.
struct InboundFrame {
  enum class Kind { Message, Unparsable, Ping, Pong, Binary, Close, Ended, Failed };
  Kind kind = Kind::Ended;
  std::optional<RelayMessage> message;  // Message
  std::string raw;                      // Unparsable: the frame's text
  std::optional<RelayError> error;      // Unparsable: why; Failed: the transport error
  std::optional<Verdict> verdict;       // an event's check, when done already
};

class InboundReader;

struct Link {
  Link(std::string relay_url, platform::nostr::SecretKey keys, std::optional<platform::nostr::Tag> auth_tag,
       std::string own_pubkey, LinkRuntime runtime, CommandReceiver commands, EventSender events,
       ControlSender control);
  ~Link();
  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;

  // Puts a new authenticated socket in place (the old one is dropped without
  // a close frame) and starts reading it.
  void attach(const boost::asio::any_io_executor& ex, SocketPtr socket);
  // Stops the reader and drops the socket without a close frame.
  void detach();

  Instant now() const { return runtime.clock->now(); }
  UnixTime wall_now() const { return runtime.wall->now_unix(); }
  double jitter() const;

  std::string relay_url;
  platform::nostr::SecretKey keys;
  std::optional<platform::nostr::Tag> auth_tag;
  std::string own_pubkey;
  LinkRuntime runtime;
  SocketPtr socket;
  std::unique_ptr<InboundReader> reader;
  BgState state;
  CommandReceiver commands;
  EventSender events;
  ControlSender control;
};

// Send a subscription's REQ and, when it went out, note that its answer is
// under way (see BgState::note_channel_request).
boost::asio::awaitable<bool> request_channel(Link& link, Uuid channel, ChannelFilter filter,
                                             std::optional<UnixTime> start);
boost::asio::awaitable<bool> request_membership(Link& link, std::optional<UnixTime> start);
// Asks for the channel again from where it stands (BgState::channel_since):
// the answer covers every event dropped for a replay, so when the REQ went
// out the replay mark is held by that answer.
boost::asio::awaitable<bool> rerequest_channel(Link& link, Uuid channel, ChannelFilter filter);

}  // namespace vorn::acp::relay
