/*
 * Checks how a rules file becomes subscription rules, and how those rules or the command-line
 * options become one filter per channel. The RulesFile tests build TOML text with rule() and
 * many_rules(), pass it through parse() and look at the rules, the refusal text or the logged
 * warning; one of them goes through a real file instead. The ChannelFilters tests give parsed
 * rules and a config from config_with() to the resolve functions, both for the start-up set of
 * channels and for a channel joined later.
 */
#include "vorn-acp/src/config/rules.hpp"

#include <filesystem>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/log/log.hpp"
#include "platform/result/result.hpp"

namespace vorn::acp::config {
namespace {

namespace log = platform::log;
using filter::SubscriptionRule;
using platform::uuid::Uuid;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using Kinds = std::vector<std::uint32_t>;

const std::string kRulesKey = "7f7ff03d123792d6ac594bfa67bf6d0c0ab55b6b1fdb6249303fe861f1ccba9a";
const Uuid kA = *Uuid::parse("123e4567-e89b-12d3-a456-426614174000");
const Uuid kB = *Uuid::parse("aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee");
const Uuid kC = *Uuid::parse("00000000-0000-4000-8000-000000000001");

vorn::Result<std::vector<SubscriptionRule>, ConfigError> parse(const std::string& toml) {
  return parse_rules(toml, "rules.toml");
}

// The body follows the name as raw TOML, so a case can supply any keys, and the closing newline
// lets calls be joined with + into one file. The name is not escaped, so it must be valid inside a
// quoted TOML string.
std::string rule(const std::string& name, const std::string& body = "channels = \"all\"") {
  return "[[rules]]\nname = \"" + name + "\"\n" + body + "\n";
}

// Names run from r0 to r(n-1), all distinct, so a large count cannot trip the duplicate-name
// refusal instead of the limit on the number of rules.
std::string many_rules(int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += rule("r" + std::to_string(i));
  return s;
}

Config config_with(SubscribeMode mode) {
  CliArgs a;
  a.private_key = kRulesKey;
  a.subscribe = mode;
  return *Config::from_args(std::move(a));
}

TEST(RulesFile, LoadsRulesInFileOrderWithTheirKeys) {
  auto rules = parse(
      "title = \"ignored\"\n"
      "[[rules]]\nname = \"deploys\"\nchannels = [\"123E4567-E89B-12D3-A456-426614174000\", \"general\"]\n"
      "kinds = [9, 40002]\nrequire_mention = true\nfilter = 'kind == 9 && str_contains(content, \"deploy\")'\n"
      "prompt_tag = \"deploy\"\nunknown_key = 1\n"
      "[[rules]]\nname = \"everything\"\nchannels = \"all\"\n");
  ASSERT_TRUE(rules) << rules.error().message();
  ASSERT_EQ(rules->size(), 2u);
  const SubscriptionRule& r = (*rules)[0];
  EXPECT_EQ(r.name, "deploys");
  EXPECT_TRUE(r.channels.is_list);
  // A UUID entry is kept in canonical form; other entries as written.
  EXPECT_EQ(r.channels.channels, (std::vector<std::string>{"123e4567-e89b-12d3-a456-426614174000", "general"}));
  EXPECT_EQ(r.kinds, (Kinds{9, 40002}));
  EXPECT_TRUE(r.require_mention);
  EXPECT_TRUE(r.compiled);
  EXPECT_EQ(r.prompt_tag, "deploy");
  EXPECT_EQ(r.timeouts->load(), 0u);
  EXPECT_EQ((*rules)[1].name, "everything");
  EXPECT_FALSE((*rules)[1].channels.is_list);
  EXPECT_TRUE((*rules)[1].kinds.empty());
  EXPECT_FALSE((*rules)[1].require_mention);
  EXPECT_FALSE((*rules)[1].compiled);
  // Each rule needs a counter of its own: with a shared one, time-outs in one rule's filter would
  // count towards switching off the other's.
  EXPECT_NE(r.timeouts, (*rules)[1].timeouts);
}

TEST(RulesFile, RefusalsCarryTheirExactText) {
  // The expression itself is 9 bytes, so 4097 - 9 = 4088 spaces of padding make it exactly one
  // byte longer than the limit of 4096.
  const std::string filter_4097 = "kind == 9" + std::string(4097 - 9, ' ');
  struct Case {
    const char* what;
    std::string toml;
    std::string message;  // exact, or the start of it when `prefix`
    bool prefix = false;
  };
  // The second case shows the order of checks: one blank-named rule plus 100 good ones is 101
  // rules, and the count is refused before the name is looked at. The duplicate case has another
  // rule between the equal names, so comparing neighbours would not be enough. In "kind = 9" the
  // '=' is at byte 5, counted from 0. The kinds value 4294967296 is 2^32, the first that 32 bits
  // cannot hold.
  const Case cases[] = {
      {"101 rules", many_rules(101), "config file error: too many rules (101, max 100)"},
      {"101 rules, the first one bad", rule("  ") + many_rules(100),
       "config file error: too many rules (101, max 100)"},
      {"blank name", rule("  "), "config file error: rule name must not be empty"},
      {"duplicate name", rule("a") + rule("b") + rule("a"), "config file error: duplicate rule name: a"},
      {"filter too long", rule("long", "channels = \"all\"\nfilter = \"" + filter_4097 + "\""),
       "config file error: rule 'long': filter too long (4097 bytes, max 4096)"},
      {"filter does not compile", rule("bad", "channels = \"all\"\nfilter = \"kind = 9\""),
       "config file error: rule 'bad': invalid filter expression: '=' at byte 5: assignment is not supported, use "
       "'=='"},
      {"channels in capitals", rule("caps", "channels = \"ALL\""),
       "config file error: rule 'caps': channels must be \"all\" or a list, got \"ALL\""},
      {"channels blank", rule("blank", "channels = \" all\""),
       "config file error: rule 'blank': channels must be \"all\" or a list, got \" all\""},
      {"channels quoted with escapes", rule("esc", "channels = 'a\"b'"),
       "config file error: rule 'esc': channels must be \"all\" or a list, got \"a\\\"b\""},
      {"channels a number", rule("n", "channels = 5"),
       "config file error: data did not match any variant of untagged enum ChannelScope", true},
      {"channels a mixed list", rule("n", "channels = [\"a\", 1]"),
       "config file error: data did not match any variant of untagged enum ChannelScope", true},
      {"missing name", "[[rules]]\nchannels = \"all\"\n", "config file error: missing field `name`", true},
      {"missing channels", "[[rules]]\nname = \"x\"\n", "config file error: missing field `channels`", true},
      {"kinds out of range", rule("k", "channels = \"all\"\nkinds = [9, 4294967296]"),
       "config file error: invalid value for `kinds` entry: 4294967296 is not an unsigned 32-bit integer", true},
      {"kinds negative", rule("k", "channels = \"all\"\nkinds = [-1]"),
       "config file error: invalid value for `kinds` entry: -1 is not an unsigned 32-bit integer", true},
      {"require_mention a string", rule("m", "channels = \"all\"\nrequire_mention = \"yes\""),
       "config file error: invalid type for `require_mention`: expected a boolean", true},
      {"rules not tables", "rules = 5\n", "config file error: invalid type for `rules`: expected an array of tables",
       true},
      {"not TOML", "[[rules]\nname = 1", "config file error: ", true},
      {"repeated key", "[[rules]]\nname = \"a\"\nname = \"b\"\nchannels = \"all\"\n", "config file error: ", true},
  };
  for (const Case& c : cases) {
    auto r = parse(c.toml);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().kind(), ConfigError::Kind::ConfigFile) << c.what;
    // These messages go on after the tested part, with a position in the file that is checked only
    // by the words " at line "; the others must match to the last character.
    if (c.prefix) {
      EXPECT_THAT(r.error().message(), StartsWith(c.message)) << c.what;
      EXPECT_THAT(r.error().message(), HasSubstr(" at line ")) << c.what;
    } else {
      EXPECT_EQ(r.error().message(), c.message) << c.what;
    }
  }
}

TEST(RulesFile, BoundariesThatLoad) {
  EXPECT_EQ(parse(many_rules(100))->size(), 100u);
  // Names compare as written: "a" and "a " differ.
  EXPECT_TRUE(parse(rule("a") + rule("a ")));
  // Here the padding is one space shorter, 4096 bytes in all, so the limit itself is still allowed
  // and trailing spaces do not stop the compile.
  const std::string filter_4096 = "kind == 9" + std::string(4096 - 9, ' ');
  auto exact = parse(rule("f", "channels = \"all\"\nfilter = \"" + filter_4096 + "\""));
  ASSERT_TRUE(exact) << exact.error().message();
  EXPECT_TRUE((*exact)[0].compiled);
  // A long run of || is no nesting: 201 terms load.
  std::string ors = "kind == 9";
  // The loop starts at 1 because the first term is already in place. The text reaches 9 + 200 * 13
  // = 2609 bytes, well below the length limit, so only the number of terms is put to the test.
  for (int i = 1; i < 201; ++i) ors += " || kind == 9";
  auto run = parse(rule("run", "channels = \"all\"\nfilter = \"" + ors + "\""));
  ASSERT_TRUE(run) << run.error().message();
  EXPECT_TRUE((*run)[0].compiled);
  auto empty_list = parse(rule("none", "channels = []"));
  ASSERT_TRUE(empty_list);
  // An empty channel list is valid and matches no channel, the opposite of an empty kinds list,
  // which admits every kind.
  EXPECT_FALSE((*empty_list)[0].channels.matches(kA));
  // A filter that yields no boolean compiles; it fails when evaluated.
  EXPECT_TRUE(parse(rule("len", "channels = \"all\"\nfilter = \"str_len(content)\"")));
  // Inline tables are an array of tables too.
  EXPECT_EQ(parse("rules = [{ name = \"x\", channels = \"all\" }]\n")->size(), 1u);
}

TEST(RulesFile, ZeroRulesLoadWithAWarning) {
  for (const std::string toml : {"", "# nothing\n", "rules = []\n"}) {
    // The capture starts before the parse and is new for each text, so the count of one warning
    // below holds for each text by itself.
    log::Capture cap;
    auto r = parse(toml);
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->empty());
    const auto w = cap.find("config file contains zero rules — agent will receive no events in Config mode");
    ASSERT_EQ(w.size(), 1u);
    EXPECT_EQ(w[0].level, log::Level::warn);
    EXPECT_EQ(w[0].field("path"), "rules.toml");
  }
}

TEST(RulesFile, ReadsFromDisk) {
  const auto dir = std::filesystem::temp_directory_path() / ("vorn-acp-rules-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string path = (dir / "vorn-acp.toml").string();
  {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    const std::string body = rule("disk");
    std::fwrite(body.data(), 1, body.size(), f);
    std::fclose(f);
  }
  auto ok = load_rules(path);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->at(0).name, "disk");
  auto missing = load_rules((dir / "missing.toml").string());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), ConfigError::Kind::Io);
  EXPECT_EQ(missing.error().message(), "failed to read file: No such file or directory (os error 2)");
  std::filesystem::remove_all(dir);
}

// For kA, rule "any" sets no kinds and no mention, so the merge drops both limits that "nine"
// sets. For kB, both rules require a mention, so it stays required, and the kinds [9, 7] and [7,
// 40002] join as 9, 7, 40002: first appearance decides the place and the repeated 7 counts once.
TEST(ChannelFilters, ConfigModeMergesTheMatchingRules) {
  auto rules =
      parse(rule("nine", "channels = [\"" + kA.to_string() + "\"]\nkinds = [9]\nrequire_mention = true") +
            rule("any", "channels = [\"" + kA.to_string() + "\"]") +
            rule("pair1", "channels = [\"" + kB.to_string() + "\"]\nkinds = [9, 7]\nrequire_mention = true") +
            rule("pair2", "channels = [\"" + kB.to_string() + "\"]\nkinds = [7, 40002]\nrequire_mention = true") +
            // Listed in capitals: subscribed and admitted alike.
            rule("caps",
                 "channels = [\"00000000-0000-4000-8000-000000000001\", "
                 "\"00000000-0000-4000-8000-00000000000F\"]\nkinds = [1]"));
  ASSERT_TRUE(rules) << rules.error().message();
  const Config cfg = config_with(SubscribeMode::Config);
  const Uuid upper = *Uuid::parse("00000000-0000-4000-8000-00000000000f");
  const Uuid unlisted = *Uuid::parse("99999999-0000-4000-8000-000000000000");
  const std::vector<Uuid> channels{kA, kB, kC, upper, unlisted, kA};
  const ChannelFilters filters = resolve_channel_filters(cfg, channels, *rules);
  ASSERT_EQ(filters.size(), 4u);  // the unlisted channel is not subscribed; kA once
  EXPECT_EQ(*find_filter(filters, kA), (ChannelFilter{std::nullopt, false}));
  EXPECT_EQ(*find_filter(filters, kB), (ChannelFilter{Kinds{9, 7, 40002}, true}));
  EXPECT_EQ(*find_filter(filters, kC), (ChannelFilter{Kinds{1}, false}));
  EXPECT_EQ(*find_filter(filters, upper), (ChannelFilter{Kinds{1}, false}));
  EXPECT_EQ(find_filter(filters, unlisted), nullptr);
  // Rule 4 is "caps", whose second entry ends in a capital F. Both the filter above and this
  // per-event match find it because loading rewrote the entry in lowercase.
  EXPECT_TRUE((*rules)[4].channels.matches(upper));

  EXPECT_TRUE(resolve_channel_filters(cfg, {}, *rules).empty());
  EXPECT_TRUE(resolve_channel_filters(cfg, channels, {}).empty());
  EXPECT_EQ(resolve_dynamic_channel_filter(cfg, kB, *rules), (ChannelFilter{Kinds{9, 7, 40002}, true}));
  // No value means the channel is not subscribed at all, whereas a ChannelFilter without kinds, as
  // for kA above, subscribes it for every kind.
  EXPECT_EQ(resolve_dynamic_channel_filter(cfg, unlisted, *rules), std::nullopt);
  EXPECT_EQ(resolve_dynamic_channel_filter(cfg, kA, {}), std::nullopt);
}

TEST(ChannelFilters, MentionsAndAllModesFollowTheOptions) {
  const std::vector<Uuid> channels{kA, kB};
  Config mentions = config_with(SubscribeMode::Mentions);
  auto f = resolve_channel_filters(mentions, channels, {});
  ASSERT_EQ(f.size(), 2u);
  EXPECT_EQ(*find_filter(f, kA), (ChannelFilter{Kinds{9, 46010, 40007}, true}));
  // Each option replaces its own default: the flag drops the mention requirement, and the given
  // kinds take the place of the three default ones and are not added to them.
  mentions.no_mention_filter = true;
  mentions.kinds = Kinds{1111};
  EXPECT_EQ(*find_filter(resolve_channel_filters(mentions, channels, {}), kB), (ChannelFilter{Kinds{1111}, false}));

  Config all = config_with(SubscribeMode::All);
  EXPECT_EQ(*find_filter(resolve_channel_filters(all, channels, {}), kA), (ChannelFilter{std::nullopt, false}));
  all.kinds = Kinds{9};
  EXPECT_EQ(*find_filter(resolve_channel_filters(all, channels, {}), kA), (ChannelFilter{Kinds{9}, false}));

  // --channels narrows the start-up set to member channels, in its order;
  // a later membership is subscribed only when listed.
  Config listed = config_with(SubscribeMode::Mentions);
  // kC is valid but not a member, the second entry is no UUID and kB comes twice, so one filter
  // for kB is left.
  listed.channels = std::vector<std::string>{kC.to_string(), "not-a-uuid", kB.to_string(), kB.to_string()};
  const auto narrowed = resolve_channel_filters(listed, channels, {});
  ASSERT_EQ(narrowed.size(), 1u);
  EXPECT_EQ(narrowed[0].first, kB);
  // kC got no filter at start-up for want of membership; once joined it gets one because it is
  // listed, while kA is refused as unlisted.
  EXPECT_TRUE(resolve_dynamic_channel_filter(listed, kC, {}));
  EXPECT_FALSE(resolve_dynamic_channel_filter(listed, kA, {}));
  Config open = config_with(SubscribeMode::Mentions);
  EXPECT_TRUE(resolve_dynamic_channel_filter(open, kA, {}));

  // Config mode ignores --channels.
  auto rules = parse(rule("all"));
  Config config_mode = config_with(SubscribeMode::Config);
  // The option names only kC, yet both member channels get a filter, because here the rule with
  // channels "all" decides alone.
  config_mode.channels = std::vector<std::string>{kC.to_string()};
  EXPECT_EQ(resolve_channel_filters(config_mode, channels, *rules).size(), 2u);
  EXPECT_TRUE(resolve_dynamic_channel_filter(config_mode, kA, *rules));
}

}  // namespace
}  // namespace vorn::acp::config
