/*
 * Runs the client side of the WebSocket upgrade and copies the HTTP answer out for the caller.
 */
#include "platform/ws/stream_impl.hpp"

namespace vorn::platform::ws::detail {

asio::awaitable<error_code> handshake(WsStream& s, const std::string& host, const std::string& target,
                                      UpgradeAnswer& answer) {
  constexpr std::size_t max_kept_body = 64 * 1024;
  boost::beast::websocket::response_type res;
  auto [ec] = co_await s.ws.async_handshake(res, host, target, async::use_nothrow);
  // Filled in before ec is judged, so a declined upgrade still yields its status, headers and up
  // to 64 KiB of body.
  answer.status = static_cast<int>(res.result_int());
  for (const auto& f : res) answer.headers.push_back(Header{std::string(f.name_string()), std::string(f.value())});
  answer.body = res.body().substr(0, max_kept_body);
  co_return ec;
}

}  // namespace vorn::platform::ws::detail
