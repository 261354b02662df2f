/*
 * Checks the argument reader's messages, its number limits and the waking of cancellation waiters.
 * One table of JSON texts goes through two helpers, one calling the Result-returning readers in
 * turn and one using `read` and `finish`, and both must give the same first problem. Other tests
 * cover kept values, unknown fields and the u32 boundary, and the last drives an io_context by
 * hand to see when waiters resume.
 */
#include "vorn-dev-mcp/src/lib/tool.hpp"

#include <gtest/gtest.h>

#include "platform/json/json.hpp"
#include "platform/result/result.hpp"

namespace vorn::dev_mcp {
namespace {

using platform::json::Json;

// The name `other` is left out on purpose of the cases below: a member not listed here is ignored,
// even when it is repeated.
constexpr std::string_view kFields[] = {"command", "workdir", "timeout_ms", "flag"};

// Reads the record {command: string, workdir: string?, timeout_ms: u64?,
// flag: bool = false} and reports the first problem, or "ok".
std::string read(const std::string& text) {
  std::vector<std::string> dups;
  platform::json::ParseOptions options;
  options.duplicate_keys = &dups;
  // The parse result is dereferenced unchecked, so each text handed in must be valid JSON. Parsing
  // also fills `dups`, which therefore has to come before the reader is built.
  const Json args = *platform::json::parse(text, options);
  ArgReader r(args, dups, kFields);
  if (auto s = r.status(); !s) return s.error().text;
  // These readers return their own problem without storing it, so the chain has to stop at the
  // first failure itself.
  if (auto v = r.required_string("command"); !v) return v.error().text;
  if (auto v = r.optional_string("workdir"); !v) return v.error().text;
  if (auto v = r.optional_u64("timeout_ms"); !v) return v.error().text;
  if (auto v = r.bool_or("flag", false); !v) return v.error().text;
  return "ok";
}

struct Record {
  std::string command;
  std::optional<std::string> workdir;
  std::optional<std::uint64_t> timeout_ms;
  bool flag = false;
};

// The same record read field by field.
vorn::Result<Record, ParamError> read_record(const std::string& text) {
  std::vector<std::string> dups;
  platform::json::ParseOptions options;
  options.duplicate_keys = &dups;
  const Json args = *platform::json::parse(text, options);
  ArgReader r(args, dups, kFields);
  Record record;
  r.read("command", record.command);
  r.read("workdir", record.workdir);
  r.read("timeout_ms", record.timeout_ms);
  r.read("flag", record.flag, false);
  // The reads return nothing; `finish` is the one place where a failure of any of them shows.
  return r.finish(std::move(record));
}

TEST(ArgReader, ReaderMessages) {
  struct Case {
    const char* args;
    const char* expected;
  };
  // The two bad numbers differ in wording: -1 is an integer out of range and gives "invalid
  // value", while 1.5 is not an integer and gives "invalid type".
  const Case cases[] = {
      {R"({"command":"ls"})", "ok"},
      {R"({"command":"ls","workdir":null,"timeout_ms":null,"other":[1]})", "ok"},
      {R"(null)", "missing field `command`"},
      {R"({})", "missing field `command`"},
      {R"({"command":5})", "invalid type: integer `5`, expected a string"},
      {R"({"command":null})", "invalid type: null, expected a string"},
      {R"({"command":["ls"]})", "invalid type: sequence, expected a string"},
      {R"({"command":"ls","workdir":{}})", "invalid type: map, expected a string"},
      {R"({"command":"ls","timeout_ms":-1})", "invalid value: integer `-1`, expected u64"},
      {R"({"command":"ls","timeout_ms":1.5})", "invalid type: floating point `1.5`, expected u64"},
      {R"({"command":"ls","timeout_ms":"5"})", "invalid type: string \"5\", expected u64"},
      {R"({"command":"ls","flag":"yes"})", "invalid type: string \"yes\", expected a boolean"},
      {R"({"command":"ls","command":"rm"})", "duplicate field `command`"},
      {R"({"command":"ls","other":1,"other":2})", "ok"},  // ignored keys may repeat
      {R"("ls")", "invalid type: string \"ls\", expected a map"},
  };
  // Both helpers must agree on each case, so a change to one way of reading that misses the other
  // fails here.
  for (const Case& c : cases) {
    EXPECT_EQ(read(c.args), c.expected) << c.args;
    const auto record = read_record(c.args);
    EXPECT_EQ(record ? "ok" : record.error().text, c.expected) << c.args;
  }
}

TEST(ArgReader, FieldByFieldKeepsTheValuesAndTheFirstProblem) {
  const auto full = read_record(R"({"command":"ls","workdir":"/w","timeout_ms":9,"flag":true})");
  ASSERT_TRUE(full.has_value()) << full.error().text;
  EXPECT_EQ(full->command, "ls");
  EXPECT_EQ(full->workdir, "/w");
  EXPECT_EQ(full->timeout_ms, 9u);
  EXPECT_TRUE(full->flag);
  // Two fields wrong: the earlier one is named.
  const auto bad = read_record(R"({"command":"ls","workdir":1,"flag":"yes"})");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().text, "invalid type: integer `1`, expected a string");
}

TEST(ArgReader, UnknownFieldsWhenDenied) {
  const std::vector<std::string> none;
  struct Case {
    std::vector<std::string_view> fields;
    const char* expected;
  };
  const Case cases[] = {
      {{}, "unknown field `x`, there are no fields"},
      {{"todos"}, "unknown field `x`, expected `todos`"},
      {{"text", "done"}, "unknown field `x`, expected `text` or `done`"},
      {{"a", "b", "c"}, "unknown field `x`, expected one of `a`, `b`, `c`"},
  };
  // A braced list of a string and a value becomes an object, here with the one member `x`.
  const Json args = Json{{"x", 1}};
  for (const Case& c : cases) {
    ArgReader r(args, none, c.fields);
    auto s = r.deny_unknown();
    // Stops the test before `error()` is asked of a result that holds no error.
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error().text, c.expected);
  }
  const Json empty = Json::object();
  // With no members there is nothing unknown, so even an empty field list passes.
  ArgReader ok(empty, none, {});
  EXPECT_TRUE(ok.deny_unknown().has_value());
}

TEST(ArgReader, U32Range) {
  const std::vector<std::string> none;
  constexpr std::string_view fields[] = {"n"};
  // 4294967295 is the largest 32-bit value, so this is the first one that must be refused.
  const Json too_big = Json{{"n", 4294967296ULL}};
  const Json largest = Json{{"n", 4294967295ULL}};
  ArgReader big(too_big, none, fields);
  ASSERT_FALSE(big.optional_u32("n").has_value());
  // Asking again gives the same message, since the failed call above stored nothing in the reader.
  EXPECT_EQ(big.optional_u32("n").error().text, "invalid value: integer `4294967296`, expected u32");
  ArgReader max(largest, none, fields);
  EXPECT_EQ(max.optional_u32("n").value(), 4294967295u);
}

TEST(CancelSignal, WaitersWakeWhenFired) {
  asio::io_context ctx(1);
  CancelSignal signal;
  int woke = 0;
  auto waiter = [&]() -> platform::async::awaitable<void> {
    co_await signal.wait();
    // A wait can also end by being cancelled, so the count goes up only when the signal has really
    // fired.
    if (signal.fired()) ++woke;
  };
  asio::co_spawn(ctx, waiter(), asio::detached);
  asio::co_spawn(ctx, waiter(), asio::detached);
  // Runs both waiters up to their suspension without blocking; they must be subscribed before the
  // signal fires.
  ctx.poll();
  EXPECT_EQ(woke, 0);
  signal.fire();
  // A context that ran out of work is stopped, and `run` would return at once without the restart.
  ctx.restart();
  ctx.run();
  EXPECT_EQ(woke, 2);
  // Already fired: a new wait completes at once.
  asio::co_spawn(ctx, waiter(), asio::detached);
  ctx.restart();
  ctx.run();
  EXPECT_EQ(woke, 3);
}

}  // namespace
}  // namespace vorn::dev_mcp
