/*
 * Checks how a parsed command line becomes a Config: which settings are refused, which are
 * corrected with a warning, and what the accepted fields and the summary line then hold. Nearly
 * every test starts from base(), changes a few CliArgs fields, moves the result into
 * Config::from_args and inspects the value or the error. The large tables pair a change with its
 * exact outcome, so rewording a message or warning in the code breaks a row here. Log output is
 * read through a log::Capture that must be alive before from_args runs. Prompt files come from a
 * per-process scratch directory, and the legacy-variable test changes the real process environment
 * and clears it again.
 */
#include "vorn-acp/src/config/config.hpp"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/encoding/hex.hpp"
#include "platform/log/log.hpp"
#include "platform/nostr/crypto.hpp"
#include "platform/nostr/keys.hpp"
#include "platform/nostr/schnorr.hpp"
#include "platform/text/ascii.hpp"
#include "vorn-sdk/nip_oa.hpp"

namespace vorn::acp::config {
namespace {

namespace log = platform::log;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::Not;

// The private key that base() puts on every command line. The secrecy checks search the log and
// the summary for exactly this text, so base() and those checks must go on sharing one constant.
const std::string kConfigKey = "7f7ff03d123792d6ac594bfa67bf6d0c0ab55b6b1fdb6249303fe861f1ccba9a";
// The allowlist cases build their bad keys from this one: substr(1) gives 63 digits, an added "a"
// gives 65, and a leading "g" keeps the length but is not hex. It contains letters, so
// upper-casing really changes it.
const std::string kPub = "a1a6d52d2ec2a0ad1e07b6e6e6b0aa6b1dbd9b4e1c7e0a0c58a9b02c0e3a9d41";  // any 64 hex

// A real key: the configured owner must parse as one.
std::string owner_hex() { return platform::nostr::SecretKey::from_hex(std::string(64, '3'))->public_key().to_hex(); }

// The private key is the one field set here; everything else keeps the defaults of CliArgs. The
// summary test shows that this alone is accepted, so a refusal in a table row comes from that
// row's change.
CliArgs base() {
  CliArgs a;
  a.private_key = kConfigKey;
  return a;
}

// A scratch directory with the files the prompt options read.
class Files {
 public:
  // The process id keeps test processes running side by side out of each other's files. Two Files
  // objects in one process would share the directory, and the first one destroyed would delete the
  // other's files.
  Files() : dir_(std::filesystem::temp_directory_path() / ("vorn-acp-config-" + std::to_string(::getpid()))) {
    // Does not fail when the directory is already there, for example left behind by a run that
    // ended early.
    std::filesystem::create_directories(dir_);
  }
  // Deletes the directory with everything in it, so the object has to live until from_args has
  // read the paths it handed out.
  ~Files() { std::filesystem::remove_all(dir_); }
  // Returns the full path, ready for a prompt file option. Binary mode writes the content
  // unchanged, which matters because the base prompt limit is tested to the exact byte.
  std::string write(const std::string& name, const std::string& content) const {
    const std::string p = (dir_ / name).string();
    std::FILE* f = std::fopen(p.c_str(), "wb");
    std::fwrite(content.data(), 1, content.size(), f);
    std::fclose(f);
    return p;
  }
  // A path inside the existing directory that no test writes, so opening it fails with "No such
  // file or directory", the error the refusal rows expect.
  std::string missing() const { return (dir_ / "missing").string(); }

 private:
  std::filesystem::path dir_;
};

// Keeps warn records alone, in the order they were logged. Records of other levels therefore
// cannot upset a comparison, while a missing, extra or reordered warning does.
std::vector<std::string> warnings(const log::Capture& cap) {
  std::vector<std::string> out;
  for (const auto& r : cap.records()) {
    if (r.level == log::Level::warn) out.push_back(r.message);
  }
  return out;
}

TEST(Config, RefusalsCarryTheirExactText) {
  const Files files;
  // One byte over the limit: 1048576 + 1 = 1048577, the size quoted in the expected message. The
  // accepting side, exactly 1048576 bytes, is covered by the test that reads the files.
  const std::string big = files.write("big", std::string(kBasePromptLimit + 1, 'b'));
  struct Case {
    const char* what;
    // A std::function rather than a plain function pointer, because some rows capture the scratch
    // paths by reference.
    std::function<void(CliArgs&)> change;
    std::string message;
  };
  // Some rows depend on the order of steps. A max turn of 0 is first raised to 60 and only then
  // compared, so the message sets 60s against the default idle timeout of 1500s. "OWNER-ONLY"
  // passes as the name of a mode, but the permission check is case-sensitive, so the default mode
  // owner-only is still refused.
  const Case cases[] = {
      {"heartbeat 9", [](CliArgs& a) { a.heartbeat_interval = 9; },
       "config file error: heartbeat interval must be 0 (disabled) or ≥10 seconds"},
      {"heartbeat 1", [](CliArgs& a) { a.heartbeat_interval = 1; },
       "config file error: heartbeat interval must be 0 (disabled) or ≥10 seconds"},
      {"liveness 4", [](CliArgs& a) { a.turn_liveness_secs = 4; },
       "config file error: turn liveness interval must be 0 (disabled) or ≥5 seconds"},
      {"base prompt over 1 MB", [&](CliArgs& a) { a.base_prompt_file = big; },
       "config file error: base prompt file " + big + " exceeds 1 MB limit (1048577 bytes)"},
      {"blank agent command", [](CliArgs& a) { a.agent_command = " \t"; },
       "config file error: agent_command must not be empty"},
      {"max turn over a week", [](CliArgs& a) { a.max_turn_duration = 604801; },
       "config file error: max_turn_duration (604801s) exceeds ceiling (604800s / 7 days)"},
      {"max turn 0 against the default idle timeout", [](CliArgs& a) { a.max_turn_duration = 0; },
       "config file error: idle_timeout (1500s) must be less than max_turn_duration (60s)"},
      {"max turn equal to idle",
       [](CliArgs& a) {
         // Equal values are refused: the idle timeout must be strictly below the maximum turn, and
         // 100 is not less than 100.
         a.idle_timeout = 100;
         a.max_turn_duration = 100;
       },
       "config file error: idle_timeout (100s) must be less than max_turn_duration (100s)"},
      {"allowlist mode without keys", [](CliArgs& a) { a.respond_to = RespondTo::Allowlist; },
       "config file error: --respond-to=allowlist requires --respond-to-allowlist with at least one pubkey"},
      {"allowlist mode with an empty list",
       [](CliArgs& a) {
         // A list that is present but empty gets the same refusal as no list at all, so allowlist
         // mode cannot start with nobody on it.
         a.respond_to = RespondTo::Allowlist;
         a.respond_to_allowlist = std::vector<std::string>{};
       },
       "config file error: --respond-to=allowlist requires --respond-to-allowlist with at least one pubkey"},
      {"allowlist key of 63",
       [](CliArgs& a) {
         // The first entry is good and the second has 63 digits, which shows that the message
         // names the offending entry and not simply the first one.
         a.respond_to = RespondTo::Allowlist;
         a.respond_to_allowlist = std::vector<std::string>{kPub, kPub.substr(1)};
       },
       "config file error: invalid pubkey in --respond-to-allowlist: '" + kPub.substr(1) +
           "' (must be exactly 64 hex characters)"},
      {"allowlist key of 65",
       [](CliArgs& a) {
         a.respond_to = RespondTo::Allowlist;
         a.respond_to_allowlist = std::vector<std::string>{kPub + "a"};
       },
       "config file error: invalid pubkey in --respond-to-allowlist: '" + kPub +
           "a' (must be exactly 64 hex characters)"},
      {"allowlist key with g",
       [](CliArgs& a) {
         // The right length of 64 but not hex, so a check on length alone would let it through.
         a.respond_to = RespondTo::Allowlist;
         a.respond_to_allowlist = std::vector<std::string>{"g" + kPub.substr(1)};
       },
       "config file error: invalid pubkey in --respond-to-allowlist: 'g" + kPub.substr(1) +
           "' (must be exactly 64 hex characters)"},
      {"allowlist blank entry",
       [](CliArgs& a) {
         // A blank entry is an error here, not something to skip. The message quotes the entry as
         // given, with both spaces, although the check works on the trimmed text.
         a.respond_to = RespondTo::Allowlist;
         a.respond_to_allowlist = std::vector<std::string>{"  "};
       },
       "config file error: invalid pubkey in --respond-to-allowlist: '  ' (must be exactly 64 hex characters)"},
      {"unknown allowed mode",
       [](CliArgs& a) { a.allowed_respond_to = std::vector<std::string>{"owner-only", " all "}; },
       "config file error: invalid value in VORN_ACP_ALLOWED_RESPOND_TO: ' all ' (valid values: owner-only, "
       "allowlist, anyone, nobody)"},
      {"mode not permitted",
       [](CliArgs& a) {
         // Both entries are valid once trimmed, so the refusal is about "anyone" not being among
         // them. The message joins the entries untrimmed, which is why spaces stand after the
         // equals sign and before the closing bracket.
         a.respond_to = RespondTo::Anyone;
         a.allowed_respond_to = std::vector<std::string>{" owner-only", "allowlist "};
       },
       "config file error: respond_to 'anyone' is not permitted on this deployment "
       "(VORN_ACP_ALLOWED_RESPOND_TO= owner-only,allowlist )"},
      {"capitals name a mode but permit none",
       [](CliArgs& a) { a.allowed_respond_to = std::vector<std::string>{"OWNER-ONLY"}; },
       "config file error: respond_to 'owner-only' is not permitted on this deployment "
       "(VORN_ACP_ALLOWED_RESPOND_TO=OWNER-ONLY)"},
      {"steer with drop", [](CliArgs& a) { a.dedup = DedupMode::Drop; },
       "config file error: --multiple-event-handling=steer (or interrupt/owner-interrupt) requires --dedup=queue. "
       "DedupMode::Drop discards events during the cancel drain window, producing incomplete merged prompts."},
      {"interrupt with drop",
       [](CliArgs& a) {
         // The steer row sets dedup alone because steer is the default handling; here the handling
         // has to be chosen as well. The three modes share one message.
         a.dedup = DedupMode::Drop;
         a.multiple_event_handling = MultipleEventHandling::Interrupt;
       },
       "config file error: --multiple-event-handling=steer (or interrupt/owner-interrupt) requires --dedup=queue. "
       "DedupMode::Drop discards events during the cancel drain window, producing incomplete merged prompts."},
      {"owner-interrupt with drop",
       [](CliArgs& a) {
         a.dedup = DedupMode::Drop;
         a.multiple_event_handling = MultipleEventHandling::OwnerInterrupt;
       },
       "config file error: --multiple-event-handling=steer (or interrupt/owner-interrupt) requires --dedup=queue. "
       "DedupMode::Drop discards events during the cancel drain window, producing incomplete merged prompts."},
      {"unreadable system prompt", [&](CliArgs& a) { a.system_prompt_file = files.missing(); },
       "failed to read file: No such file or directory (os error 2)"},
      {"unreadable heartbeat prompt", [&](CliArgs& a) { a.heartbeat_prompt_file = files.missing(); },
       "failed to read file: No such file or directory (os error 2)"},
      {"unreadable base prompt", [&](CliArgs& a) { a.base_prompt_file = files.missing(); },
       "failed to read file: No such file or directory (os error 2)"},
  };
  for (const Case& c : cases) {
    // Fresh arguments for each row, so one row's change cannot leak into the next.
    CliArgs a = base();
    c.change(a);
    auto cfg = Config::from_args(std::move(a));
    // Has to stop the test on failure, since the next line reads error(), which exists only when
    // from_args refused.
    ASSERT_FALSE(cfg) << c.what;
    EXPECT_EQ(cfg.error().message(), c.message) << c.what;
  }
}

// Both the key and the prompt path are bad, so the kind of error reveals the order: KeyParse means
// the key was checked first, while reading the file first would have given Io.
TEST(Config, AnInvalidKeyFailsBeforeAnyFileIsRead) {
  CliArgs a = base();
  a.private_key = "nsec1notakey";
  a.system_prompt_file = "/nonexistent/prompt";
  auto cfg = Config::from_args(std::move(a));
  ASSERT_FALSE(cfg);
  EXPECT_EQ(cfg.error().kind(), ConfigError::Kind::KeyParse);
  EXPECT_THAT(cfg.error().message(), ::testing::StartsWith("failed to parse nostr keys: "));
  EXPECT_THAT(cfg.error().debug(), ::testing::StartsWith("KeyParse(\""));
  // The other two variants are built directly through their factories, as this command line can
  // produce just the one error.
  EXPECT_EQ(ConfigError::config_file("x").debug(), "ConfigFile(\"x\")");
  EXPECT_EQ(ConfigError::io("y").debug(), "Io(\"y\")");
}

// The counterpart of the refusal table: every row must be accepted. Together they fix both sides
// of a limit, for example heartbeat 9 refused, 10 kept and 90000 lowered to 86400.
TEST(Config, CorrectionsWarnOnceEachAndGoOn) {
  struct Case {
    const char* what;
    std::function<void(CliArgs&)> change;
    // The complete list of warnings in order; an empty list asserts that nothing was warned about.
    std::vector<std::string> warned;
    std::function<bool(const Config&)> check;
  };
  // In the row "turn timeout 0 alone" the deprecated option supplies the idle timeout, and the
  // resulting 0 is then raised to 1. That gives two warnings, the deprecation first.
  const Case cases[] = {
      {"heartbeat 10",
       [](CliArgs& a) { a.heartbeat_interval = 10; },
       {},
       [](const Config& c) { return c.heartbeat_interval == 10; }},
      {"heartbeat 0",
       [](CliArgs& a) { a.heartbeat_interval = 0; },
       {},
       [](const Config& c) { return c.heartbeat_interval == 0; }},
      {"heartbeat capped",
       [](CliArgs& a) { a.heartbeat_interval = 90000; },
       {"heartbeat interval exceeds 24h — capping at 86400s"},
       [](const Config& c) { return c.heartbeat_interval == 86400; }},
      {"liveness 5 and 0",
       [](CliArgs& a) { a.turn_liveness_secs = 5; },
       {},
       [](const Config& c) { return c.turn_liveness_secs == 5; }},
      {"liveness off",
       [](CliArgs& a) { a.turn_liveness_secs = 0; },
       {},
       [](const Config& c) { return c.turn_liveness_secs == 0; }},
      {"liveness capped",
       [](CliArgs& a) { a.turn_liveness_secs = 86401; },
       {"turn liveness interval exceeds 24h — capping at 86400s"},
       [](const Config& c) { return c.turn_liveness_secs == 86400; }},
      {"idle default", [](CliArgs&) {}, {}, [](const Config& c) { return c.idle_timeout == 1500; }},
      {"idle timeout given",
       [](CliArgs& a) { a.idle_timeout = 30; },
       {},
       [](const Config& c) { return c.idle_timeout == 30; }},
      {"both idle options",
       [](CliArgs& a) {
         // With both options given, 30 from the idle option wins and the 40 is dropped with a
         // single warning.
         a.idle_timeout = 30;
         a.turn_timeout = 40;
       },
       {"--turn-timeout / VORN_ACP_TURN_TIMEOUT is deprecated and ignored when --idle-timeout / VORN_ACP_IDLE_TIMEOUT "
        "is also set"},
       [](const Config& c) { return c.idle_timeout == 30; }},
      {"turn timeout 0 alone",
       [](CliArgs& a) { a.turn_timeout = 0; },
       {"--turn-timeout / VORN_ACP_TURN_TIMEOUT is deprecated; use --idle-timeout / VORN_ACP_IDLE_TIMEOUT instead",
        "idle timeout of 0 is invalid — using 1s minimum"},
       [](const Config& c) { return c.idle_timeout == 1; }},
      {"idle 0 with a short max",
       [](CliArgs& a) {
         // Both zeros are corrected before they are compared: idle becomes 1, the maximum becomes
         // 60, and 1 < 60 passes. The same maximum of 0 is refused when idle stays at 1500.
         a.idle_timeout = 0;
         a.max_turn_duration = 0;
       },
       {"idle timeout of 0 is invalid — using 1s minimum", "max turn duration of 0 is invalid — using 60s minimum"},
       [](const Config& c) { return c.idle_timeout == 1 && c.max_turn_duration == 60; }},
      {"a week is the ceiling",
       [](CliArgs& a) { a.max_turn_duration = 604800; },
       {},
       [](const Config& c) { return c.max_turn_duration == 604800; }},
      {"config mode ignores three options",
       [](CliArgs& a) {
         // "Ignored" means warned about, not cleared: the check finds all three values still in
         // the Config. The empty channel list also counts as given and earns its warning.
         a.subscribe = SubscribeMode::Config;
         a.kinds = std::vector<std::uint32_t>{9};
         a.channels = std::vector<std::string>{};
         a.no_mention_filter = true;
       },
       {"--kinds is ignored in config mode", "--channels is ignored in config mode",
        "--no-mention-filter is ignored in config mode"},
       [](const Config& c) { return c.kinds && c.channels && c.no_mention_filter; }},
      {"bad channel entries stay",
       [](CliArgs& a) { a.channels = std::vector<std::string>{"123e4567-e89b-12d3-a456-426614174000", "general"}; },
       {"--channels entry is not a valid UUID and will be ignored"},
       [](const Config& c) { return c.channels->size() == 2; }},
      {"allowlist ignored elsewhere",
       [](CliArgs& a) { a.respond_to_allowlist = std::vector<std::string>{"x"}; },
       {"--respond-to-allowlist is ignored when --respond-to is not 'allowlist'"},
       [](const Config& c) { return c.respond_to_allowlist.empty(); }},
      {"allowlist keys normalised",
       [](CliArgs& a) {
         // The same key twice, once in capitals with spaces around it and once plain. After
         // trimming and lower-casing the two are equal, so the set holds one entry.
         a.respond_to = RespondTo::Allowlist;
         std::string upper = kPub;
         // The cast to unsigned char is needed because toupper is undefined for negative values,
         // which a plain char may hold.
         for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
         a.respond_to_allowlist = std::vector<std::string>{"  " + upper + " ", kPub};
       },
       {},
       [](const Config& c) { return c.respond_to_allowlist == std::set<std::string>{kPub}; }},
      {"allowed modes trimmed",
       [](CliArgs& a) {
         // The chosen mode must itself be on the permitted list, and "allowlist " matches only
         // after trimming. The stored list is trimmed too and keeps the given order.
         a.respond_to = RespondTo::Allowlist;
         a.respond_to_allowlist = std::vector<std::string>{kPub};
         a.allowed_respond_to = std::vector<std::string>{" owner-only ", "allowlist "};
       },
       {},
       [](const Config& c) { return c.allowed_respond_to == std::vector<std::string>{"owner-only", "allowlist"}; }},
      {"queue with drop",
       [](CliArgs& a) {
         // Plain queue handling is the one mode that may go with drop; steer, interrupt and
         // owner-interrupt are refused with it.
         a.dedup = DedupMode::Drop;
         a.multiple_event_handling = MultipleEventHandling::Queue;
       },
       {},
       [](const Config& c) { return c.dedup == DedupMode::Drop; }},
  };
  for (const Case& c : cases) {
    // A new capture for each row, opened before from_args, so the list compared below holds that
    // row's warnings and none from earlier rows.
    log::Capture cap;
    CliArgs a = base();
    c.change(a);
    auto cfg = Config::from_args(std::move(a));
    // The streamed text is evaluated only when the assertion fails, so error() is not touched on a
    // successful result.
    ASSERT_TRUE(cfg) << c.what << ": " << cfg.error().message();
    EXPECT_THAT(warnings(cap), ElementsAreArray(c.warned)) << c.what;
    EXPECT_TRUE(c.check(*cfg)) << c.what;
  }
}

TEST(Config, WarningsCarryTheirFields) {
  log::Capture cap;
  CliArgs a = base();
  a.heartbeat_interval = 90000;
  a.channels = std::vector<std::string>{"general"};
  ASSERT_TRUE(Config::from_args(std::move(a)));
  // The field carries the value as given, 90000, while the message names the cap. An operator can
  // thus see what was replaced.
  EXPECT_EQ(cap.find("heartbeat interval exceeds 24h — capping at 86400s").at(0).field("interval"), "90000");
  EXPECT_EQ(cap.find("--channels entry is not a valid UUID and will be ignored").at(0).field("channel"), "general");
}

TEST(Config, FieldsAreNormalisedAndFilesRead) {
  const Files files;
  CliArgs a = base();
  // Spaces and capitals are both put on the owner; the expectation below is the plain lowercase
  // hex.
  a.agent_owner = "  " + platform::text::ascii::to_upper(owner_hex()) + "  ";
  // The agent is recognised although the command is a full path. For codex the "acp" argument is
  // removed and a CODEX_CONFIG pair is added to the agent's environment, as checked below.
  a.agent_command = "/usr/bin/codex";
  a.agent_args = {"acp"};
  a.relay_url = "wss://relay.example.com";
  // The trailing newline is there on purpose: file content must arrive unchanged, not trimmed.
  a.system_prompt_file = files.write("system", "You are helpful.\n");
  a.heartbeat_prompt = "beat";
  a.heartbeat_prompt_file = std::nullopt;
  // Exactly at the limit of 1048576 bytes and accepted; the limit is inclusive.
  a.base_prompt_file = files.write("base", std::string(kBasePromptLimit, 'x'));
  // Text of spaces alone becomes an absent value, not an empty string.
  a.team_instructions = "   ";
  // The tab and the newline each turn into a space and the ends are trimmed, giving "Fix the bug".
  a.session_title = "  Fix\tthe\nbug  ";
  // The command line options are negative while the Config fields are positive, so each true here
  // must come out as false. Typing is left alone and stays true.
  a.no_presence = true;
  a.no_memory = true;
  a.no_ignore_self = true;
  auto cfg = Config::from_args(std::move(a));
  ASSERT_TRUE(cfg) << cfg.error().message();
  EXPECT_EQ(cfg->agent_owner, owner_hex());
  EXPECT_TRUE(cfg->agent_args.empty());
  // Asserted before the element is read, so an empty list ends the test instead of being indexed.
  ASSERT_EQ(cfg->agent_env.size(), 1u);
  EXPECT_EQ(cfg->agent_env[0].first, "CODEX_CONFIG");
  EXPECT_TRUE(cfg->codex_network_access);
  EXPECT_EQ(cfg->system_prompt, "You are helpful.\n");
  EXPECT_EQ(cfg->heartbeat_prompt, "beat");
  EXPECT_EQ(cfg->base_prompt->size(), kBasePromptLimit);
  EXPECT_EQ(cfg->team_instructions, std::nullopt);
  EXPECT_EQ(cfg->session_title, "Fix the bug");
  EXPECT_FALSE(cfg->presence);
  EXPECT_TRUE(cfg->typing);
  EXPECT_FALSE(cfg->memory);
  EXPECT_FALSE(cfg->ignore_self);
  EXPECT_EQ(cfg->keys.public_key().to_hex().size(), 64u);

  CliArgs off = base();
  off.no_base_prompt = true;
  off.base_prompt_file = files.missing();  // not read when switched off
  auto no_base = Config::from_args(std::move(off));
  ASSERT_TRUE(no_base);
  EXPECT_EQ(no_base->base_prompt, std::nullopt);
  EXPECT_TRUE(no_base->no_base_prompt);
}

TEST(Config, SummaryLine) {
  // Compares the whole line for the defaults, so a new, renamed or reordered field in the summary
  // has to be changed here as well.
  auto cfg = Config::from_args(base());
  ASSERT_TRUE(cfg);
  // The public key is derived from the configured secret key rather than written out, so the two
  // cannot drift apart.
  const std::string pub = cfg->keys.public_key().to_hex();
  EXPECT_EQ(cfg->summary(),
            "relay=ws://localhost:3000 pubkey=" + pub +
                " agent_cmd=ferlin acp mcp_cmd= idle_timeout=1500s max_turn=7200s agents=1 heartbeat=0s "
                "subscribe=Mentions dedup=Queue meh=Steer ignore_self=true context_limit=12 max_turns_per_session=0 "
                "presence=true typing=true memory=true model=(agent default) permission_mode=bypassPermissions "
                "respond_to=owner-only");

  CliArgs a = base();
  a.respond_to = RespondTo::Allowlist;
  a.respond_to_allowlist = std::vector<std::string>{kPub};
  // Given in one order but printed alphabetically as allowlist,anyone,owner-only. The part appears
  // only when a list is set; the default line above ends at respond_to.
  a.allowed_respond_to = std::vector<std::string>{"owner-only", "allowlist", "anyone"};
  a.model = "m-2";
  a.permission_mode = PermissionMode::AcceptEdits;
  a.subscribe = SubscribeMode::Config;
  a.dedup = DedupMode::Queue;
  a.multiple_event_handling = MultipleEventHandling::OwnerInterrupt;
  a.agent_command = "claude-agent-acp";
  auto other = Config::from_args(std::move(a));
  ASSERT_TRUE(other);
  const std::string s = other->summary();
  EXPECT_THAT(s, HasSubstr(" agent_cmd=claude-agent-acp  mcp_cmd= "));  // no arguments left
  EXPECT_THAT(s, HasSubstr(" subscribe=Config dedup=Queue meh=OwnerInterrupt "));
  EXPECT_THAT(s, HasSubstr(" model=m-2 permission_mode=acceptEdits "));
  EXPECT_THAT(s, ::testing::EndsWith(" respond_to=allowlist(1) allowed_respond_to=[allowlist,anyone,owner-only]"));
  EXPECT_THAT(s, Not(HasSubstr(kConfigKey)));
}

// Searches the full captured log text, not just the warnings, and the summary line as well, so a
// record of another level that contained the key would also fail.
TEST(Config, TheKeyTextDoesNotOutliveParsing) {
  log::Capture cap;
  CliArgs a = base();
  a.heartbeat_interval = 90000;  // something to log
  auto cfg = Config::from_args(std::move(a));
  ASSERT_TRUE(cfg);
  EXPECT_THAT(cap.text(), Not(HasSubstr(kConfigKey)));
  EXPECT_THAT(cfg->summary(), Not(HasSubstr(kConfigKey)));
}

// One name of each pair starts in the opposite state: the private key is unset and must be filled
// in, the API token is set and must survive its legacy value.
TEST(Config, LegacyNamesAreCopiedOnlyWhenTheNewOnesAreUnset) {
  ::unsetenv("VORN_PRIVATE_KEY");
  ::setenv("VORN_ACP_PRIVATE_KEY", "legacy-key", 1);
  ::setenv("VORN_API_TOKEN", "new-token", 1);
  ::setenv("VORN_ACP_API_TOKEN", "old-token", 1);
  propagate_legacy_env_vars();
  EXPECT_STREQ(std::getenv("VORN_PRIVATE_KEY"), "legacy-key");
  EXPECT_STREQ(std::getenv("VORN_API_TOKEN"), "new-token");
  ::setenv("VORN_PRIVATE_KEY", "\xff", 1);  // not valid text: the legacy name stands in
  // The second call also shows that a repeat is allowed: the invalid bytes are overwritten with
  // the legacy value.
  propagate_legacy_env_vars();
  EXPECT_STREQ(std::getenv("VORN_PRIVATE_KEY"), "legacy-key");
  // The environment belongs to the whole process, so the four names are removed to keep them from
  // reaching tests that run later.
  for (const char* n : {"VORN_PRIVATE_KEY", "VORN_ACP_PRIVATE_KEY", "VORN_API_TOKEN", "VORN_ACP_API_TOKEN"}) {
    ::unsetenv(n);
  }
}

}  // namespace
}  // namespace vorn::acp::config

namespace vorn::acp::config {
namespace {

// The owner is compared with lowercase-hex author keys, so every accepted
// form ends up as that; a value that is no key refuses start-up.
TEST(Config, AgentOwnerIsSettledAsLowercaseHex) {
  const std::string hex = owner_hex();
  // The same key in its npub form, made from the hex, so both forms must settle on one expected
  // value.
  const std::string npub = platform::nostr::PublicKey::from_hex(hex)->to_npub();
  struct Case {
    std::string given;
    std::optional<std::string> owner;  // nullopt with ok: not configured
    bool ok;
  };
  // Blank text counts as no owner and is accepted. The refused rows fail in different ways:
  // "abcdef" is hex but too short, 64 times "g" has the length but not the digits, and the last
  // has the npub prefix without a valid key behind it.
  const Case cases[] = {
      {hex, hex, true},
      {platform::text::ascii::to_upper(hex), hex, true},
      {"  " + npub + " ", hex, true},
      {"   ", std::nullopt, true},
      {"abcdef", std::nullopt, false},
      {std::string(64, 'g'), std::nullopt, false},
      {"npub1qqqq", std::nullopt, false},
  };
  for (const auto& c : cases) {
    CliArgs a = base();
    a.agent_owner = c.given;
    auto cfg = Config::from_args(std::move(a));
    ASSERT_EQ(cfg.has_value(), c.ok) << c.given;
    if (cfg) {
      // Compares the optional as a whole, so the blank row also proves that the owner is absent
      // rather than empty.
      EXPECT_EQ(cfg->agent_owner, c.owner) << c.given;
    } else {
      EXPECT_THAT(cfg.error().message(), HasSubstr("invalid --agent-owner")) << c.given;
    }
  }
}

TEST(Config, TheOwnerAttestationIsParsedOnceWithoutALogRecord) {
  const auto owner = *platform::nostr::SecretKey::from_hex(std::string(64, '3'));
  // Derived from the key that base() configures, so the attestation below is made out to the very
  // agent that from_args sets up.
  const auto agent = *platform::nostr::SecretKey::from_hex(kConfigKey);
  const std::string conditions;
  // The owner signs the SHA-256 digest of a message that covers the agent's public key.
  const auto sig = platform::nostr::sign_digest(
      owner, platform::nostr::sha256(sdk::nip_oa::signed_message(agent.public_key(), conditions)));
  // A JSON array in the shape of a Nostr tag: the name "auth", the owner's public key in hex, the
  // conditions and the signature in hex.
  const std::string good =
      R"(["auth",")" + owner.public_key().to_hex() + R"(","",")" + platform::encoding::hex_encode(*sig) + R"("])";
  struct Case {
    std::optional<std::string> text;
    bool attested;
  };
  // Only the first text yields an attestation. Unreadable text does not refuse start-up: the
  // result is accepted with auth_attestation absent, just as when the variable is unset.
  for (const Case& c : {Case{good, true}, Case{"not an attestation", false}, Case{std::nullopt, false}}) {
    CliArgs a = base();
    a.environment.auth_tag = c.text;
    log::Capture cap;
    auto cfg = Config::from_args(std::move(a));
    ASSERT_TRUE(cfg);
    // The original text is kept in the environment whether or not it could be read, so later code
    // can still look at it.
    EXPECT_EQ(cfg->environment.auth_tag, c.text);
    EXPECT_EQ(cfg->auth_attestation.has_value(), c.attested) << c.text.value_or("(unset)");
    if (c.attested) EXPECT_EQ(cfg->auth_attestation->at(0), "auth");
    // The one warning about a bad attestation is owner resolution's.
    EXPECT_TRUE(warnings(cap).empty());
  }
}

}  // namespace
}  // namespace vorn::acp::config
