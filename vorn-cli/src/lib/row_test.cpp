/*
 * Checks that a row built from a definer, a reader and a handler works out its needs from the
 * handler's parameter list. Each table case goes the whole way: define, parse, read, then run
 * under block_on. The handlers fail on purpose, because the error text is what carries the
 * received arguments back to the assertions. Two further tests cover a reader that refuses and a
 * command that holds no handler.
 */
#include "vorn-cli/src/lib/row.hpp"

#include <gtest/gtest.h>

#include "platform/async/asio.hpp"
#include "platform/async/block_on.hpp"
#include "vorn-cli/src/client/client.hpp"

namespace vorn::cli {
namespace {

namespace args = platform::args;

// A record and one handler of each shape a group may declare; each handler
// reports what it was given through its error text.
struct Rec {
  std::string word;
};

// Used with definitions that declare just one of the two arguments, so each lookup has to cope
// with a name the definition does not know.
MatchResult<Rec> read_rec(const args::Matches& m) {
  if (m.get("missing_ok") && *m.get("missing_ok") == "no") return std::unexpected("what is missing");
  return Rec{std::string(m.get_or("word", "-"))};
}

args::Command define_rec() { return args::Command("x").arg(args::Arg("word").long_name("word")); }

// The record comes by value so that the coroutine frame owns it; a reference could dangle once the
// caller's record is gone.
CommandTask alone(Rec r) { co_return std::unexpected(CliError::other("alone " + r.word)); }
// An ordinary function, not a coroutine: its result is complete on return, and the row has to
// accept this shape beside the tasks.
CommandResult at_once(Rec r) { return std::unexpected(CliError::other("at once " + r.word)); }
CommandTask with_url(Rec r, std::string url) {
  co_return std::unexpected(CliError::other("url " + r.word + " " + url));
}
// The frame keeps only a reference to the client, so the client must outlive the task.
CommandTask with_client(Rec r, VornClient& c) {
  co_return std::unexpected(CliError::other("client " + r.word + " " + c.base_url()));
}
CommandTask with_format(Rec r, VornClient& c, OutputFormat f) {
  co_return std::unexpected(CliError::other("format " + r.word + " " + c.base_url() + " " + std::string(to_string(f))));
}

TEST(CommandRow, TheHandlerDecidesWhatRunPreparesAndReceivesIt) {
  struct Case {
    TopCommand row;
    Needs needs;
    std::string said;
  };
  const Case cases[] = {
      {built<define_rec, read_rec, alone>("x", "", kLeaf), Needs::nothing, "alone w"},
      {built<define_rec, read_rec, at_once>("x", "", kLeaf), Needs::nothing, "at once w"},
      {built<define_rec, read_rec, with_url>("x", "", kLeaf), Needs::relay_url, "url w https://r"},
      {built<define_rec, read_rec, with_client>("x", "", kGroup), Needs::client, "client w https://r"},
      {built<define_rec, read_rec, with_format>("x", "", kGroup), Needs::client, "format w https://r compact"},
  };
  auto key = platform::nostr::SecretKey::from_hex("0000000000000000000000000000000000000000000000000000000000000003");
  ASSERT_TRUE(key.has_value());
  // One client serves all cases; the handlers only read its base URL, so nothing is sent.
  auto client = client::VornClient::create("https://r", *key);
  ASSERT_TRUE(client.has_value());
  for (const Case& c : cases) {
    EXPECT_EQ(c.row.needs, c.needs) << c.said;
    const args::Command def = c.row.define(c.row);
    EXPECT_EQ(def.get_name(), "x");
    const std::string argv[] = {"x", "--word", "w"};
    auto matches = args::parse(def, argv, [](const std::string&) { return std::nullopt; });
    ASSERT_TRUE(matches.has_value());
    auto cmd = c.row.read(c.row, *matches);
    ASSERT_TRUE(cmd.has_value());
    EXPECT_EQ(cmd->word(), "x");
    EXPECT_EQ(cmd->needs(), c.needs);
    ASSERT_NE(cmd->get<Rec>(), nullptr);
    EXPECT_EQ(cmd->get<Rec>()->word, "w");
    // The record is looked up by its exact type, and another type gives null.
    EXPECT_EQ(cmd->get<std::string>(), nullptr);
    RunContext context(c.needs == Needs::relay_url ? "https://r" : "", c.needs == Needs::client ? &*client : nullptr,
                       OutputFormat::Compact);
    asio::io_context runtime(1);
    const CommandResult result = platform::async::block_on(runtime, cmd->run(context));
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message(), c.said);
  }
}

TEST(CommandRow, ARecordThatCannotBeReadIsTheReadersMessage) {
  const TopCommand row = built<define_rec, read_rec, alone>("x", "", kLeaf);
  // Not the row's own definition: this one declares the argument that drives read_rec into its
  // refusal.
  const args::Command def = args::Command("x").arg(args::Arg("missing_ok").long_name("missing-ok"));
  const std::string argv[] = {"x", "--missing-ok", "no"};
  auto matches = args::parse(def, argv, [](const std::string&) { return std::nullopt; });
  ASSERT_TRUE(matches.has_value());
  auto cmd = row.read(row, *matches);
  ASSERT_FALSE(cmd.has_value());
  EXPECT_EQ(cmd.error(), "what is missing");
}

TEST(CommandRow, AnEmptyCommandReportsTheMissingHandler) {
  // With no handler to call, run has to give an ordinary error of category Other.
  Cmd empty;
  EXPECT_EQ(empty.word(), "");
  RunContext context("", nullptr, OutputFormat::Json);
  asio::io_context runtime(1);
  const CommandResult result = platform::async::block_on(runtime, empty.run(context));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().category(), CliError::Category::Other);
}

}  // namespace
}  // namespace vorn::cli
