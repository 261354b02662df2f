#pragma once
// The common coroutine vocabulary: awaitable, co_spawn, use_awaitable,
// timers, the io_context and the thread pool. Include this rather than
// <boost/asio.hpp>, which pulls in every protocol. Link vorn_platform_async
// from any target that includes Asio or Beast: it holds their compiled parts
// and the configuration macros every user must share.
//
// GCC 12 miscompiles two coroutine forms; both crash at run time:
//  - an aggregate temporary inside a co_await expression, such as
//    `co_await f(Options{})` or a defaulted `Options o = {}` parameter: it is
//    copied into the frame bit by bit and its memory freed twice. Name the
//    value first, or give the type a constructor (`Options() = default;`).
//  - `c ? co_await a() : co_await b()`: the wrong branch runs. Use if/else.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/async/awaitable_fwd.hpp"

namespace vorn {
namespace asio = boost::asio;
}  // namespace vorn

namespace vorn::platform::async {

// Completion token that reports errors as a leading error_code instead of
// throwing: `auto [ec, n] = co_await op(..., use_nothrow);`.
inline constexpr auto use_nothrow = asio::as_tuple(asio::use_awaitable);

}  // namespace vorn::platform::async
