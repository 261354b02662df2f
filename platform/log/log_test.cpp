/*
 * Checks the logger through its public calls: how directives choose records, how a line is laid
 * out, escaped and cut, when a record is withheld, how captures nest, and what reaches standard
 * output. The record tests open a Capture, log through the same calls as a program would, and
 * compare the captured line or fields, so they need no installed logger. The held-secret registry,
 * the process filter and the environment belong to the whole process, so the tests that change
 * them also reset them before they end.
 */
#include "platform/log/log.hpp"

#include <cstdlib>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/held/registry.hpp"

namespace vorn::platform::log {
namespace {

using ::testing::HasSubstr;

// Each row is a directive list, a record's level and target, and the expected answer. With
// "vorn_acp=info,vorn_acp::relay=debug", a debug record of vorn_acp::relay passes through the
// longer target, while one of vorn_acp::config falls back to vorn_acp and its info limit. The
// swapped list shows that the order of targets of different length does not matter; for equal
// targets it does.
TEST(LogFilter, DirectivesDecideByLongestCoveringTarget) {
  struct Case {
    const char* directives;
    Level level;
    const char* target;
    bool enabled;
  };
  const Case cases[] = {
      {"vorn_acp=info", Level::info, "vorn_acp", true},
      {"vorn_acp=info", Level::warn, "vorn_acp::relay", true},
      {"vorn_acp=info", Level::debug, "vorn_acp::relay", false},
      {"vorn_acp=info", Level::error, "vorn_acpx", false},  // segment boundary
      {"vorn_acp=info", Level::error, "acp::wire", false},  // nothing covers it
      {"vorn_acp=info,vorn_acp::relay=debug", Level::debug, "vorn_acp::relay", true},
      {"vorn_acp=info,vorn_acp::relay=debug", Level::debug, "vorn_acp::config", false},
      {"vorn_acp::relay=debug,vorn_acp=info", Level::debug, "vorn_acp::relay::recovery", true},
      {"warn", Level::warn, "anything", true},
      {"warn", Level::info, "anything", false},
      {"warn,acp::wire=trace", Level::trace, "acp::wire", true},
      {"info,pool=off", Level::error, "pool::session", false},
      {"info,pool=off", Level::info, "poolx", true},
      {"acp", Level::trace, "acp::wire", true},          // a bare target takes every level
      {"VORN_ACP=INFO", Level::info, "VORN_ACP", true},  // level words in any case
      {" vorn_acp = debug , ", Level::debug, "vorn_acp", true},
      {"vorn_acp=info,vorn_acp=error", Level::warn, "vorn_acp", false},  // later wins
      {"", Level::error, "vorn_acp", false},
  };
  for (const Case& c : cases) {
    auto f = Filter::parse(c.directives);
    // Stops the test here on a refused list, since the next line dereferences the result. The
    // empty list has to parse as well: it gives a filter that drops even errors.
    ASSERT_TRUE(f) << c.directives;
    EXPECT_EQ(f->enabled(c.level, c.target), c.enabled)
        << c.directives << " " << level_name(c.level) << " " << c.target;
  }
}

TEST(LogFilter, RefusesWhatItCannotRead) {
  // In turn: an unknown level word, a level with no target before the equals sign, brackets in a
  // target, and a space inside a target with and without a level.
  for (const char* bad : {"vorn_acp=loud", "=info", "vorn_acp[span]=info", "a b=info", "a b"}) {
    EXPECT_FALSE(Filter::parse(bad)) << bad;
  }
}

TEST(LogRecord, LineHoldsLevelTargetMessageAndFields) {
  Capture cap;
  // One field of each kind. The empty text and the one with a space are quoted, "abc-1" stays bare
  // like the numbers and the flag, and the non-ASCII dash of the message passes through unescaped.
  warn("vorn_acp::config", "heartbeat interval exceeds 24h — capping at 86400s",
       {{"interval", std::uint64_t{90000}},
        {"path", "./a b.toml"},
        {"ok", true},
        {"empty", ""},
        {"plain", "abc-1"},
        {"ratio", 0.5},
        {"delta", -3}});
  const auto records = cap.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].line,
            " WARN vorn_acp::config: heartbeat interval exceeds 24h — capping at 86400s "
            "interval=90000 path=\"./a b.toml\" ok=true empty=\"\" plain=abc-1 ratio=0.5 delta=-3");
  EXPECT_EQ(records[0].field("path"), "./a b.toml");
  EXPECT_EQ(records[0].field("missing"), std::nullopt);
}

TEST(LogRecord, OutsideTextStaysOnOneLine) {
  Capture cap;
  info("t", "subscribed to channel a\nb\x01", {{"channel", "x\ny\"z"}});
  EXPECT_EQ(cap.records().at(0).line, " INFO t: subscribed to channel a\\nb\\u{1} channel=\"x\\ny\\\"z\"");
}

TEST(LogRecord, LongTextsAreCutAndMarked) {
  // The bound counts bytes, not characters. In the third case 4095 letters are followed by a
  // two-byte character, so a cut at 4096 would split it; the text is cut at 4095 instead, and the
  // mark still gives the full 4097.
  const std::string at_bound(4096, 'a');
  const struct {
    const char* name;
    std::string text;
    std::string logged;
  } cases[] = {
      {"at the bound", at_bound, at_bound},
      {"a byte past it", at_bound + "b", at_bound + "\xE2\x80\xA6 [cut: 4097 bytes in all]"},
      {"a character across the bound", std::string(4095, 'a') + "\xC3\xA9",
       std::string(4095, 'a') + "\xE2\x80\xA6 [cut: 4097 bytes in all]"},
      {"a megabyte", std::string(1048576, 'n'), std::string(4096, 'n') + "\xE2\x80\xA6 [cut: 1048576 bytes in all]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Capture cap;
    warn("t", c.text, {{"reason", c.text}});
    const Record r = cap.records().at(0);
    // Compared as flags: a failure would otherwise print megabytes.
    EXPECT_TRUE(r.message == c.logged);
    EXPECT_TRUE(r.field("reason") == c.logged);
    // The cut mark itself contains spaces, so a cut value is quoted in the line although the uncut
    // run of letters is not.
    const bool quoted = c.logged.find(' ') != std::string::npos;
    EXPECT_TRUE(r.line == " WARN t: " + c.logged + " reason=" + (quoted ? "\"" + c.logged + "\"" : c.logged));
  }
}

TEST(LogRecord, RedactedFieldWithholdsItsValue) {
  Capture cap;
  const std::string secret = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
  info("t", "keys loaded", {Field::redacted("private_key")});
  EXPECT_EQ(cap.records().at(0).line, " INFO t: keys loaded private_key=[redacted]");
  EXPECT_THAT(cap.text(), ::testing::Not(HasSubstr(secret)));
}

// A record that holds a held secret in any form, in its message or a
// field, is withheld whole with its size; others are written as they are.
TEST(LogRecord, ARecordHoldingAHeldSecretIsWithheldWhole) {
  // The registry is process-wide, so it is emptied first, lest a secret held by another test
  // withhold these records, and again at the end.
  held::forget_held();
  const std::string token = "tok-7Qx2Lw9ZpR-relay";
  (void)held::hold_credential(token);
  Capture cap;
  // The secret is found inside a longer value, behind an "x". The 66 bytes are the whole line that
  // would have been written, without time stamp: 9 for " WARN t: ", 27 for the message, 9 for "
  // channel=" and 21 for the value.
  warn("t", "channel is not a valid UUID", {{"channel", "x" + token}});
  // The Base64 form of the same token, in the message this time: 9 + 13 + 28 = 50 bytes.
  info("t", "agent owner: dG9rLTdReDJMdzlacFItcmVsYXk=");
  info("t", "region eu-west-1 is full", {{"team", "platform"}});
  const auto records = cap.records();
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0].line, " WARN t: [withheld: 66 bytes that held a secret]");
  EXPECT_TRUE(records[0].fields.empty());
  EXPECT_EQ(records[1].line, " INFO t: [withheld: 50 bytes that held a secret]") << "its Base64";
  EXPECT_EQ(records[2].line, " INFO t: region eu-west-1 is full team=platform");
  held::forget_held();
}

// A record repeated many times, as a flood of one warning is, is judged
// again once a secret is held or forgotten: one found clean before the
// secret was held is withheld after, and shown again once it is forgotten.
TEST(LogRecord, ARepeatedRecordIsJudgedByTheSecretsHeldNow) {
  held::forget_held();
  const std::string token = "tok-4Hd8Vn2KqW-queue";
  Capture cap;
  // The three identical calls make sure that a verdict remembered from an earlier record does not
  // outlive a change in the registry.
  const auto repeat = [&] {
    for (int i = 0; i < 3; ++i) warn("t", "queue full", {{"channel", token}});
  };
  repeat();
  (void)held::hold_credential(token);
  repeat();
  held::forget_held();
  repeat();
  const auto records = cap.records();
  ASSERT_EQ(records.size(), 9u);
  const std::string shown = " WARN t: queue full channel=" + token;
  const std::string withheld = " WARN t: [withheld: " + held::size_text(shown.size()) + " that held a secret]";
  // Records 0 to 2 come before the secret is held, 3 to 5 while it is held and 6 to 8 after it is
  // forgotten, so i / 3 is 1 just for the withheld ones.
  for (std::size_t i = 0; i < records.size(); ++i) {
    EXPECT_EQ(records[i].line, i / 3 == 1 ? withheld : shown) << "record " << i;
  }
}

TEST(LogCapture, HonoursItsMinimumAndEndsWithItsScope) {
  Capture outer;
  {
    Capture warnings(Level::warn);
    debug("t", "detail");
    warn("t", "problem");
    EXPECT_EQ(warnings.records().size(), 1u);
    EXPECT_EQ(warnings.find("problem").size(), 1u);
  }
  info("t", "after");
  // The outer capture has "detail", "problem" and "after"; the inner one took "problem" alone and
  // was gone before "after".
  EXPECT_EQ(outer.records().size(), 3u);
  outer.clear();
  EXPECT_TRUE(outer.records().empty());
}

TEST(LogInit, WritesFilteredLinesToStandardOutput) {
  ::setenv("VORN_LOG_TEST_FILTER", "app=debug", 1);
  // Redirection starts before init, so it covers everything the logger writes from its
  // installation on.
  testing::internal::CaptureStdout();
  init({"VORN_LOG_TEST_FILTER", "app=info", Output::standard_output});
  debug("app::part", "shown", {{"n", 1}});
  trace("app::part", "hidden");
  info("other", "hidden too");
  ::setenv("VORN_LOG_TEST_FILTER", "app=nonsense", 1);
  // The second init replaces the first filter: the same app=debug that let "shown" through is
  // gone, and the default app=info now hides a debug record.
  init({"VORN_LOG_TEST_FILTER", "app=info", Output::standard_output});  // unreadable: default
  debug("app", "hidden by the default");
  info("app", "shown by the default");
  const std::string out = testing::internal::GetCapturedStdout();
  ::unsetenv("VORN_LOG_TEST_FILTER");

  // INFO has two spaces before it because level names are padded to the width of DEBUG. The
  // anchored match also proves that none of the hidden records was written.
  EXPECT_THAT(out,
              ::testing::MatchesRegex("[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9:]{8}\\.[0-9]{6}Z DEBUG app::part: shown n=1\n"
                                      "[0-9T:.-]+Z  INFO app: shown by the default\n"));
  // Leaves the installed logger silent, so that later tests in this process do not write to
  // standard output.
  set_filter(*Filter::parse("off"));
}

}  // namespace
}  // namespace vorn::platform::log
