// Secret arguments and secret-shaped words: what the parser keeps, what it
// overwrites in the caller's argument block, and what its texts never show.

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/args/args.hpp"
#include "platform/result/result.hpp"

namespace vorn::platform::args {
namespace {

const std::string kHexKey = "7f7ff03d123792d6ac594bfa67bf6d0c0ab55b6b1fdb6249303fe861f1ccba9a";
const std::string kNsec = "nsec1vl029mgpspedva04g90vltkh6fvh240zqtv9k0t9af8935ke9laqsnlfe5";

EnvLookup secrets_env_of(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](const std::string& name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

// A client-like tree: a global secret key with its variable, a relay URL
// shown with its variable's value, and two subcommands.
Command tree() {
  Command root("tool");
  root.arg(Arg("key").long_name().short_name('k').env("TOOL_KEY").secret().global());
  root.arg(Arg("relay").long_name().env("TOOL_RELAY").default_value("http://localhost:3000").global());
  root.arg(Arg("pin").long_name().secret().validator([](std::string_view v) -> vorn::Result<void, std::string> {
    if (v.size() != 4) return std::unexpected(std::string("must be four digits"));
    return {};
  }));
  root.subcommand(Command("list").about("List things"));
  root.subcommand(Command("send")
                      .about("Send a thing")
                      .arg(Arg("mode").long_name().possible_values({PossibleValue("fast"), PossibleValue("slow")}))
                      .arg(Arg("target")));
  return root;
}

std::vector<std::string> line(std::vector<std::string> words) {
  words.insert(words.begin(), "tool");
  return words;
}

TEST(SecretArgs, ValuesReachTheCallerFromEverySpelling) {
  const Command root = tree();
  const struct {
    std::vector<std::string> argv;
    std::map<std::string, std::string> env;
    ValueSource source;
  } cases[] = {
      {{"--key", kHexKey, "list"}, {}, ValueSource::command_line},
      {{"--key=" + kHexKey, "list"}, {}, ValueSource::command_line},
      {{"-k" + kHexKey, "list"}, {}, ValueSource::command_line},
      {{"list", "--key", kHexKey}, {}, ValueSource::command_line},
      {{"list"}, {{"TOOL_KEY", kHexKey}}, ValueSource::env},
      {{"list", "-k", kHexKey}, {{"TOOL_KEY", "other"}}, ValueSource::command_line},
  };
  for (const auto& c : cases) {
    auto m = parse(root, line(c.argv), secrets_env_of(c.env));
    ASSERT_TRUE(m.has_value()) << m.error().text();
    for (const Matches* level : {static_cast<const Matches*>(&*m), m->subcommand()}) {
      ASSERT_NE(level, nullptr);
      const MatchedArg* key = level->find("key");
      ASSERT_NE(key, nullptr);
      EXPECT_TRUE(key->secret);
      EXPECT_EQ(key->source, c.source);
      EXPECT_EQ(level->get("key"), kHexKey);
    }
    // A copy of the result is a full copy, and wipes its own values.
    {
      Matches copy = *m;
      EXPECT_EQ(copy.subcommand()->get("key"), kHexKey);
    }
    EXPECT_EQ(m->get("key"), kHexKey);
  }
}

TEST(SecretArgs, ScrubOverwritesTheArgumentBlock) {
  const Command root = tree();
  const std::string zeros(kHexKey.size(), '0');
  const struct {
    std::vector<std::string> argv;
    std::map<std::string, std::string> env;
    std::vector<std::string> after;
  } cases[] = {
      {{"--key", kHexKey, "list"}, {}, {"--key", zeros, "list"}},
      {{"--key=" + kHexKey, "list"}, {}, {"--key=" + zeros, "list"}},
      {{"-k" + kHexKey, "list"}, {}, {"-k" + zeros, "list"}},
      {{"send", "--key", kHexKey, "x"}, {}, {"send", "--key", zeros, "x"}},
      {{"--pin", "1234", "list"}, {}, {"--pin", "0000", "list"}},
      // A value from the environment is not on the command line; nothing
      // else in the block changes.
      {{"send", kHexKey}, {{"TOOL_KEY", kHexKey}}, {"send", kHexKey}},
      {{"--relay", "http://a/", "list"}, {}, {"--relay", "http://a/", "list"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> storage = line(c.argv);
    std::vector<char*> block;
    for (std::string& word : storage) block.push_back(word.data());
    auto m = parse(root, storage, secrets_env_of(c.env));
    ASSERT_TRUE(m.has_value()) << m.error().text();
    scrub_secrets(*m, block);
    std::vector<std::string> after(block.begin() + 1, block.end());
    EXPECT_EQ(after, c.after) << c.argv.front();
    // The parsed value is the caller's own copy, untouched by the scrub.
    if (c.env.empty() && c.argv.front() != "--relay" && c.argv.front() != "--pin") {
      EXPECT_EQ(m->get("key"), kHexKey);
    }
  }
}

TEST(SecretArgs, ParseErrorsNeverShowSecretsOrSecretShapedWords) {
  const Command root = tree();
  const struct {
    std::vector<std::string> argv;
    ErrorKind kind;
    std::string first_line;
  } cases[] = {
      // A key typed where a command belongs.
      {{kHexKey}, ErrorKind::invalid_subcommand, "error: unrecognized subcommand '[redacted]'"},
      {{kNsec, "list"}, ErrorKind::invalid_subcommand, "error: unrecognized subcommand '[redacted]'"},
      {{"help", kNsec}, ErrorKind::invalid_subcommand, "error: unrecognized subcommand '[redacted]'"},
      {{"send", "x", kHexKey}, ErrorKind::unknown_argument, "error: unexpected argument '[redacted]' found"},
      {{"--" + kNsec}, ErrorKind::unknown_argument, "error: unexpected argument '--[redacted]' found"},
      {{"send", "--mode", kHexKey}, ErrorKind::invalid_value, "error: invalid value '[redacted]' for '--mode <MODE>'"},
      // A secret option's refused value, whatever its shape.
      {{"--pin", "12345", "list"},
       ErrorKind::invalid_value,
       "error: invalid value '[redacted]' for '--pin <PIN>': must be four digits"},
      // Words of another shape are shown as typed.
      {{"lsit"}, ErrorKind::invalid_subcommand, "error: unrecognized subcommand 'lsit'"},
      {{"send", "--mode", "quick"}, ErrorKind::invalid_value, "error: invalid value 'quick' for '--mode <MODE>'"},
      {{std::string(63, 'a')},
       ErrorKind::invalid_subcommand,
       "error: unrecognized subcommand '" + std::string(63, 'a') + "'"},
  };
  for (const auto& c : cases) {
    auto m = parse(root, line(c.argv), secrets_env_of({}));
    ASSERT_FALSE(m.has_value()) << c.first_line;
    EXPECT_EQ(m.error().kind(), c.kind) << m.error().text();
    const std::string& text = m.error().text();
    EXPECT_EQ(text.substr(0, text.find('\n')), c.first_line);
    EXPECT_EQ(text.find(kHexKey), std::string::npos) << text;
    EXPECT_EQ(text.find(kNsec.substr(5)), std::string::npos) << text;
    EXPECT_EQ(text.find("12345"), std::string::npos) << text;
  }
}

TEST(SecretArgs, HelpNeverReadsTheSecretVariable) {
  const Command root = tree();
  std::vector<std::string> asked;
  const EnvLookup env = [&](const std::string& name) -> std::optional<std::string> {
    asked.push_back(name);
    return name == "TOOL_KEY" ? std::optional<std::string>(kHexKey) : std::nullopt;
  };
  const std::string page = render_help(root, {}, true, env);
  EXPECT_NE(page.find("[env: TOOL_KEY]"), std::string::npos) << page;
  EXPECT_EQ(page.find(kHexKey), std::string::npos) << page;
  EXPECT_EQ(std::count(asked.begin(), asked.end(), "TOOL_KEY"), 0);
  EXPECT_GE(std::count(asked.begin(), asked.end(), "TOOL_RELAY"), 1);
}

TEST(HelpEnvValues, UserInformationQueryAndFragmentWithheldAndControlsEscaped) {
  const Command root = tree();
  const struct {
    std::string value;
    std::string shown;
  } cases[] = {
      {"http://user:pass@host/", "http://host/"},
      {"https://token@relay.example:8443/path?q=1", "https://relay.example:8443/path?\xE2\x80\xA6"},
      {"http://a@b@host", "http://host"},
      {"ws://host/path@not-user-info", "ws://host/path@not-user-info"},
      {"http://host/?token=s3cret&x=1", "http://host/?\xE2\x80\xA6"},
      {"http://host?token=s3cret", "http://host?\xE2\x80\xA6"},
      {"http://host/p#access_token=s3cret", "http://host/p#\xE2\x80\xA6"},
      {"http://host/?a=1#frag?x", "http://host/?\xE2\x80\xA6#\xE2\x80\xA6"},
      {"http://host/#f?not-a-query", "http://host/#\xE2\x80\xA6"},
      {"http://u:p@host:1/?t=a@b", "http://host:1/?\xE2\x80\xA6"},
      {"http://host/", "http://host/"},
      {"wss://relay.example/p/Tq7xL2mR9vK4nB8c?token=x", "wss://relay.example/p/[redacted]?\xE2\x80\xA6"},
      {"wss://relay.example/api/channels-2024", "wss://relay.example/api/channels-2024"},
      {"http://127.0.0.1:1/;token=a8F3kQ9zL2xW7mN5pR1t", "http://127.0.0.1:1/;token=[redacted]"},
      {"http://h/r/x;jsessionid=a8F3kQ9zL2xW7mN5pR1t", "http://h/r/x;jsessionid=[redacted]"},
      {"http://h/r/a8F3kQ9zL2xW7mN5pR1t%2Fx", "http://h/r/[redacted]"},
      {"http://h/docs;v=2;lang=en/src%2Fmain", "http://h/docs;v=2;lang=en/src%2Fmain"},
      {"plain text", "plain text"},
      {"red\x1b[31mtext\x07", "red\\x1b[31mtext\\x07"},
      {"line\nbreak\ttab\x7f", "line\\x0abreak\\x09tab\\x7f"},
      {"csi\xc2\x9b"
       "2J",
       "csi\\u{9b}2J"},
      {"caf\xc3\xa9", "caf\xc3\xa9"},
  };
  for (const auto& c : cases) {
    const std::string page = render_help(root, {}, false, secrets_env_of({{"TOOL_RELAY", c.value}}));
    EXPECT_NE(page.find("[env: TOOL_RELAY=" + c.shown + "]"), std::string::npos) << page;
  }
}

TEST(DidYouMean, LongWordsAreNotCompared) {
  const Command root = tree();
  // A word ten times longer than every candidate cannot score high enough,
  // however long it is; the search is skipped rather than run.
  for (const std::string& word : {std::string(131'000, 'l'), std::string(40, 'l') + "ist"}) {
    auto m = parse(root, line({word}), secrets_env_of({}));
    ASSERT_FALSE(m.has_value());
    EXPECT_EQ(m.error().kind(), ErrorKind::invalid_subcommand);
    EXPECT_EQ(m.error().text().find("tip:"), std::string::npos);
  }
  // Near words still get their suggestion.
  auto m = parse(root, line({"lsit"}), secrets_env_of({}));
  ASSERT_FALSE(m.has_value());
  EXPECT_NE(m.error().text().find("tip: a similar subcommand exists: 'list'"), std::string::npos) << m.error().text();
}

}  // namespace
}  // namespace vorn::platform::args

namespace vorn::platform::args {
namespace {

TEST(SecretArgs, AFailedParseScrubsSecretShapedWords) {
  const std::string zeros(64, '0');
  std::vector<std::string> storage = {"tool", "--key", kHexKey, "--key=" + kHexKey, kNsec, "list", "--relay=http://a/"};
  std::vector<char*> block;
  for (std::string& word : storage) block.push_back(word.data());
  scrub_secret_shaped_words(block);
  const std::vector<std::string> after(block.begin(), block.end());
  const std::vector<std::string> want = {
      "tool", "--key", zeros, "--key=" + zeros, std::string(kNsec.size(), '0'), "list", "--relay=http://a/"};
  EXPECT_EQ(after, want);
}

}  // namespace
}  // namespace vorn::platform::args
