#pragma once
// The coroutine type alone, for headers that only declare coroutines: it
// names the type without pulling in Asio. Whoever defines or awaits one
// includes "platform/async/asio.hpp".

namespace boost::asio {
class any_io_executor;
template <typename T, typename Executor>
class awaitable;
}  // namespace boost::asio

namespace vorn::platform::async {

template <class T = void>
using awaitable = boost::asio::awaitable<T, boost::asio::any_io_executor>;

}  // namespace vorn::platform::async
