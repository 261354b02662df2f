/*
 * Holds the relay task's connection and moves it from one socket to the next: attach puts a socket
 * and its reader in place, detach takes both away. The request functions send through the current
 * socket, so attach has to come first, and they record a request in the link state after its send
 * has succeeded.
 */
#include "vorn-acp/src/relay/link.hpp"

#include "platform/async/asio.hpp"
#include "vorn-acp/src/relay/inbound.hpp"
#include "vorn-acp/src/relay/subscribe.hpp"

namespace vorn::acp::relay {

Link::Link(std::string url, platform::nostr::SecretKey key_pair, std::optional<platform::nostr::Tag> attestation,
           std::string pubkey, LinkRuntime rt, CommandReceiver command_rx, EventSender event_tx,
           ControlSender control_tx)
    : relay_url(std::move(url)),
      keys(std::move(key_pair)),
      auth_tag(std::move(attestation)),
      own_pubkey(std::move(pubkey)),
      runtime(rt),
      commands(std::move(command_rx)),
      events(std::move(event_tx)),
      control(std::move(control_tx)) {}

// Defined here because destroying the unique_ptr member needs the complete InboundReader, which
// the header merely forward-declares.
Link::~Link() { detach(); }

void Link::attach(const boost::asio::any_io_executor& ex, SocketPtr next) {
  detach();
  state.forget_open_requests();
  socket = std::move(next);
  reader = std::make_unique<InboundReader>(ex, socket_source(socket), *runtime.pool);
}

void Link::detach() {
  // The reader goes first, as its source was built over this socket; with nothing attached the
  // call does nothing.
  reader.reset();
  if (socket) socket->abort();
  socket.reset();
}

boost::asio::awaitable<bool> request_channel(Link& link, Uuid channel, ChannelFilter filter,
                                             std::optional<UnixTime> start) {
  const bool sent = co_await send_subscribe(*link.socket, channel, filter, start, link.own_pubkey, link.wall_now());
  if (sent) link.state.note_channel_request(channel);
  co_return sent;
}

boost::asio::awaitable<bool> rerequest_channel(Link& link, Uuid channel, ChannelFilter filter) {
  // channel_since is read before the REQ goes out, so the start is the one that stood at the call.
  const bool sent = co_await request_channel(link, channel, std::move(filter), link.state.channel_since(channel));
  if (sent) link.state.note_replay_requested(channel);
  co_return sent;
}

boost::asio::awaitable<bool> request_membership(Link& link, std::optional<UnixTime> start) {
  const bool sent = co_await send_membership_subscribe(*link.socket, start, link.own_pubkey, link.wall_now());
  if (sent) link.state.note_membership_request();
  co_return sent;
}

double Link::jitter() const { return jitter_factor(runtime.wall->now()); }

}  // namespace vorn::acp::relay
