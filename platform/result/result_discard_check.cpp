// Compiled by CTest with the tree's warning flags, once per VORN_CASE: case
// 0 uses every result and must compile; every other case drops one and must
// be refused with -Wunused-result.
#include <functional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "platform/result/result.hpp"

namespace {

vorn::Result<int, std::string> parse() { return 1; }
vorn::Result<void, std::string> check() { return {}; }
boost::asio::awaitable<vorn::Result<void, std::string>> check_later() { co_return vorn::Result<void, std::string>{}; }

struct Store {
  vorn::Result<void, std::string> put(int) { return {}; }
};

}  // namespace

boost::asio::awaitable<void> user() {
  [[maybe_unused]] Store store;
  [[maybe_unused]] std::function<vorn::Result<int, std::string>()> later = parse;
  [[maybe_unused]] auto lambda = [] { return check(); };
#if VORN_CASE == 0
  if (!parse() || !check()) co_return;
  if (auto r = co_await check_later(); !r) co_return;
  (void)store.put(1);
  (void)later();
  (void)lambda();
#elif VORN_CASE == 1
  parse();
#elif VORN_CASE == 2
  check();
#elif VORN_CASE == 3
  co_await check_later();
#elif VORN_CASE == 4
  store.put(1);
#elif VORN_CASE == 5
  later();
#elif VORN_CASE == 6
  lambda();
#endif
  co_return;
}
