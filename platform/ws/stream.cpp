/*
 * Creates, configures and destroys the WebSocket stream behind the opaque handle, and reads back
 * the peer's close reason. configure must run before the handshake, because the headers and user
 * agent it stores go into the upgrade request; set_close_timeout later replaces the timeouts it
 * set.
 */
#include <algorithm>

#include "platform/text/ascii.hpp"
#include "platform/ws/stream_impl.hpp"

namespace vorn::platform::ws::detail {
namespace ascii = vorn::platform::text::ascii;
namespace {

namespace websocket = boost::beast::websocket;
namespace http = boost::beast::http;

}  // namespace

// Deleting needs the full type, so it happens here and holders of a StreamPtr get by with the
// forward declaration.
void StreamDeleter::operator()(WsStream* s) const { delete s; }

StreamPtr make_stream(const asio::any_io_executor& ex, std::unique_ptr<Transport> transport) {
  return StreamPtr(new WsStream(ex, std::move(transport)));
}

Transport& transport_of(WsStream& s) { return s.ws.next_layer().transport(); }

void configure(WsStream& s, const StreamSettings& settings) {
  // Our own deadlines cover the upgrade; Beast's timer only bounds closing
  // handshakes (set_close_timeout).
  websocket::stream_base::timeout limits{};
  limits.handshake_timeout = websocket::stream_base::none();
  limits.idle_timeout = websocket::stream_base::none();
  limits.keep_alive_pings = false;
  s.ws.set_option(limits);
  // The lambda keeps copies, so settings may go away before the handshake. A User-Agent among the
  // headers, in any letter case, replaces settings.user_agent; other names are inserted, so
  // repeated ones are all kept.
  s.ws.set_option(websocket::stream_base::decorator(
      [headers = settings.headers, agent = settings.user_agent](websocket::request_type& req) {
        if (!agent.empty()) req.set(http::field::user_agent, agent);
        for (const auto& h : headers) {
          if (ascii::iequals(h.name, "User-Agent")) {
            req.set(http::field::user_agent, h.value);
          } else {
            req.insert(h.name, h.value);
          }
        }
      }));
  s.ws.read_message_max(settings.max_message_bytes);
  // One frame per message.
  s.ws.auto_fragment(false);
}

void set_close_timeout(WsStream& s, std::chrono::milliseconds limit) {
  websocket::stream_base::timeout limits{};
  // Zero or less means no bound. The option replaces all three values at once, so the other two
  // are repeated here.
  limits.handshake_timeout =
      limit.count() > 0 ? std::chrono::steady_clock::duration(limit) : websocket::stream_base::none();
  limits.idle_timeout = websocket::stream_base::none();
  limits.keep_alive_pings = false;
  s.ws.set_option(limits);
}

void set_control_callback(WsStream& s, std::function<void(ControlKind, std::string_view)> callback) {
  // callback must not be empty, as it is called without a check; it gets a view of the payload,
  // not a copy.
  s.ws.control_callback([cb = std::move(callback)](websocket::frame_type kind, boost::beast::string_view payload) {
    const std::string_view p(payload.data(), payload.size());
    switch (kind) {
      case websocket::frame_type::ping:
        cb(ControlKind::Ping, p);
        break;
      case websocket::frame_type::pong:
        cb(ControlKind::Pong, p);
        break;
      case websocket::frame_type::close:
        cb(ControlKind::Close, p);
        break;
    }
  });
}

CloseInfo peer_close(WsStream& s) {
  const auto& cr = s.ws.reason();
  return CloseInfo{static_cast<std::uint16_t>(cr.code), std::string(cr.reason.data(), cr.reason.size())};
}

}  // namespace vorn::platform::ws::detail
