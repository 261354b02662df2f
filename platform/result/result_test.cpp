/*
 * Tests that a Result keeps the behaviour of the std::expected it derives from: construction,
 * assignment, conversion, comparison, storage in containers and return from coroutines. Small
 * helpers supply the outcomes: parse gives the length of its text or an error for empty text, and
 * check gives success or a refusal. Their coroutine versions feed sum_later, which hands on the
 * first error it meets.
 */
#include "platform/result/result.hpp"

#include <expected>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "platform/async/asio.hpp"

namespace vorn {
namespace {

namespace async = platform::async;

// An aggregate with no constructor of its own; std::unexpect followed by a string still builds
// one, because C++20 initialises aggregates from parentheses. Comparing two results compares their
// errors, which needs the defaulted ==.
struct Error {
  std::string text;
  bool operator==(const Error&) const = default;
};

Result<int, Error> parse(std::string_view s) {
  if (s.empty()) return std::unexpected(Error{"empty"});
  return static_cast<int>(s.size());
}

Result<void, Error> check(bool ok) {
  if (!ok) return std::unexpected(Error{"refused"});
  return {};
}

// Written against std::expected, as generic helpers are: a Result binds to
// the base and T, E are deduced through it.
template <class T, class E>
std::string describe(const std::expected<T, E>& r) {
  // Reads only the error and never the value, so it also compiles for a void T. E must have a text
  // member.
  return r ? "value" : "error " + r.error().text;
}

template <class T, class E>
Result<T, E> passed_through(Result<T, E> r) {
  return r;
}

TEST(Result, HoldsAValueOrAnError) {
  const auto good = parse("abc");
  ASSERT_TRUE(good);
  EXPECT_EQ(*good, 3);
  EXPECT_EQ(good.value_or(0), 3);
  const auto bad = parse("");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text, "empty");
  EXPECT_EQ(bad.value_or(-1), -1);

  // Default construction gives a value, not an error: here a value-initialised int, 0.
  Result<int, Error> defaulted;
  EXPECT_TRUE(defaulted.has_value());
  EXPECT_EQ(*defaulted, 0);
  // The arguments after the tag go to the string's own constructor: 3 and 'x' make "xxx".
  Result<std::string, Error> in_place(std::in_place, 3, 'x');
  EXPECT_EQ(*in_place, "xxx");
  Result<std::string, Error> unexpect(std::unexpect, "why");
  EXPECT_EQ(unexpect.error().text, "why");
}

TEST(Result, VoidValue) {
  EXPECT_TRUE(check(true));
  const auto refused = check(false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), Error{"refused"});
  Result<void, Error> r;
  EXPECT_TRUE(r);
  r = std::unexpected(Error{"later"});
  EXPECT_FALSE(r);
  r = check(true);
  EXPECT_TRUE(r);
}

TEST(Result, AssignsValuesErrorsAndOtherResults) {
  Result<std::string, Error> r = std::string("a");
  r = "b";
  EXPECT_EQ(*r, "b");
  r = std::unexpected(Error{"gone"});
  EXPECT_EQ(r.error().text, "gone");
  Result<std::string, Error> other = std::unexpected(Error{"other"});
  r = other;
  EXPECT_EQ(r.error().text, "other");
}

TEST(Result, ConvertsToAndFromStdExpected) {
  std::expected<int, Error> plain = 7;
  Result<int, Error> from_copy = plain;
  EXPECT_EQ(*from_copy, 7);
  // Copies only the base part of the Result, which loses nothing, as Result adds no data of its
  // own.
  std::expected<int, Error> back = from_copy;
  EXPECT_EQ(*back, 7);
  Result<int, Error> assigned;
  assigned = std::expected<int, Error>(std::unexpect, "e");
  EXPECT_EQ(assigned.error().text, "e");

  // Move-only values move through both conversions.
  std::expected<std::unique_ptr<int>, Error> owned = std::make_unique<int>(4);
  Result<std::unique_ptr<int>, Error> moved = std::move(owned);
  // Checks both that the Result holds a value and that the pointer in it is not null, before the
  // double dereference goes through one and then the other.
  ASSERT_TRUE(moved && *moved);
  EXPECT_EQ(**moved, 4);
  std::expected<std::unique_ptr<int>, Error> moved_back = std::move(moved);
  EXPECT_EQ(**moved_back, 4);

  Result<void, Error> void_from = std::expected<void, Error>(std::unexpect, "v");
  EXPECT_EQ(void_from.error().text, "v");

  // A Result of another value type converts as std::expected's do.
  Result<long, Error> widened = parse("ab");
  EXPECT_EQ(*widened, 2L);
}

TEST(Result, DeducedAsStdExpectedAndAsItself) {
  EXPECT_EQ(describe(parse("a")), "value");
  EXPECT_EQ(describe(parse("")), "error empty");
  EXPECT_EQ(describe(check(false)), "error refused");
  EXPECT_EQ(*passed_through(parse("abcd")), 4);
  // The deduced type stays Result and does not fall back to its base, so [[nodiscard]] is kept.
  static_assert(std::is_same_v<decltype(passed_through(parse(""))), Result<int, Error>>);
  static_assert(std::is_base_of_v<std::expected<int, Error>, Result<int, Error>>);
}

TEST(Result, Compares) {
  EXPECT_EQ(parse("ab"), parse("xy"));
  EXPECT_NE(parse("ab"), parse("xyz"));
  EXPECT_EQ(parse("ab"), 2);
  EXPECT_EQ(parse(""), std::unexpected(Error{"empty"}));
  EXPECT_NE(parse(""), parse("a"));
  // The extra parentheses keep the comma between the template arguments from splitting the macro's
  // arguments.
  EXPECT_EQ(parse("a"), (std::expected<int, Error>(1)));
  EXPECT_EQ(check(true), check(true));
  EXPECT_NE(check(true), check(false));
  EXPECT_EQ(check(false), std::unexpected(Error{"refused"}));
  EXPECT_EQ(check(false), (std::expected<void, Error>(std::unexpect, "refused")));
  // The operators are declared with the Result on the left; C++20 also tries them with the
  // operands swapped, which these lines rely on.
  EXPECT_TRUE(2 == parse("ab"));
  EXPECT_TRUE(std::unexpected(Error{"empty"}) == parse(""));
  EXPECT_TRUE((std::expected<int, Error>(1)) == parse("a"));
  EXPECT_TRUE((Result<long, Error>(3L)) == parse("abc"));
  // An error equals no value, not even 0: has_value() is tested before the value is read.
  EXPECT_FALSE(parse("") == 0);
}

TEST(Result, InVariantsAndContainers) {
  using Number = Result<int, Error>;
  using Done = Result<void, Error>;
  // Number and Done share their error type, so the value type alone decides which alternative is
  // chosen.
  std::variant<std::monostate, Number, Done> a = parse("abc");
  ASSERT_TRUE(std::holds_alternative<Number>(a));
  EXPECT_EQ(*std::get<Number>(a), 3);
  a = check(false);
  ASSERT_TRUE(std::holds_alternative<Done>(a));
  EXPECT_FALSE(std::get<Done>(a));

  std::vector<Result<int, Error>> all;
  all.push_back(parse("a"));
  all.push_back(parse(""));
  all.emplace_back(std::unexpect, "third");
  EXPECT_EQ(all.size(), 3U);
  EXPECT_TRUE(all[0]);
  EXPECT_FALSE(all[1]);
  EXPECT_EQ(all[2].error().text, "third");
}

async::awaitable<Result<int, Error>> parse_later(std::string s) {
  if (s.empty()) co_return std::unexpected(Error{"empty"});
  co_return parse(s);
}

async::awaitable<Result<void, Error>> check_later(bool ok) {
  if (!ok) co_return std::unexpected(Error{"refused"});
  co_return Result<void, Error>{};
}

async::awaitable<Result<int, Error>> sum_later(std::string a, std::string b) {
  auto x = co_await parse_later(std::move(a));
  // The error is wrapped anew rather than returning the failed result, which for check_later below
  // has another value type (void). If a fails, b is never parsed.
  if (!x) co_return std::unexpected(std::move(x.error()));
  auto y = co_await parse_later(std::move(b));
  if (!y) co_return std::unexpected(std::move(y.error()));
  if (auto ok = co_await check_later(*x + *y < 10); !ok) co_return std::unexpected(std::move(ok.error()));
  co_return *x + *y;
}

TEST(Result, ReturnedFromCoroutines) {
  asio::io_context io;
  std::vector<Result<int, Error>> got;
  // The coroutine reaches got through the lambda object, so both must outlive io.run().
  auto run = [&](std::string a, std::string b) -> async::awaitable<void> {
    got.push_back(co_await sum_later(std::move(a), std::move(b)));
  };
  asio::co_spawn(io, run("ab", "cde"), asio::detached);
  asio::co_spawn(io, run("ab", ""), asio::detached);
  asio::co_spawn(io, run("abcdef", "ghij"), asio::detached);
  io.run();
  ASSERT_EQ(got.size(), 3U);
  // The lengths add up: 2 + 3 = 5 passes, the empty text fails in parse_later, and 6 + 4 = 10 is
  // not below 10, so it is refused.
  EXPECT_EQ(got[0], 5);
  EXPECT_EQ(got[1], std::unexpected(Error{"empty"}));
  EXPECT_EQ(got[2], std::unexpected(Error{"refused"}));
}

}  // namespace
}  // namespace vorn
