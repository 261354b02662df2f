/*
 * Pins the exact JSON written to the agent, the reading of its answers, the error texts, and the
 * preparation of Codex and Pi launches. Builders are compared as whole compact dumps, so a changed
 * key, order or type fails the test. Readers and merges run through tables or small hand-made
 * answers whose entries each exercise one rule. The launcher tests create real files in the
 * temporary directory and check their modes, contents and removal, so they need a writable
 * temporary directory and POSIX permissions.
 */
#include "vorn-acp/src/acp/wire.hpp"

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "platform/json/json.hpp"
#include "vorn-acp/src/acp/launch_env.hpp"
#include "vorn-acp/src/pi_launcher/pi_launcher.hpp"

namespace vorn::acp {
namespace {

namespace json = platform::json;
using namespace std::chrono_literals;

// The text must be valid JSON, as the parse result is dereferenced without a check.
OrderedJson wire_ordered(std::string_view text) { return *json::parse_ordered(text); }

// The expected text also fixes the key order: ascending bytes put "_meta" before "auth", because
// '_' is 0x5F and 'a' is 0x61.
TEST(Wire, InitializeRequestIsWrittenByteForByte) {
  EXPECT_EQ(json::dump(build_request(0, "initialize", build_initialize_params())),
            R"({"id":0,"jsonrpc":"2.0","method":"initialize","params":{"clientCapabilities":{"_meta":)"
            R"({"ferlin":{"customNotifications":true},"terminal-auth":true},"auth":{"terminal":true}},)"
            R"("clientInfo":{"name":"vorn-acp","version":"0.1.0"},"protocolVersion":2}})");
}

TEST(Wire, AnswersToTheAgent) {
  // A string id here and the number 7 below show that the id comes back with the type it arrived
  // in.
  const Json id = "p-1";
  EXPECT_EQ(json::dump(permission_response_selected(id, "ok")),
            R"({"id":"p-1","jsonrpc":"2.0","result":{"outcome":{"optionId":"ok","outcome":"selected"}}})");
  EXPECT_EQ(json::dump(permission_response_cancelled(7)),
            R"({"id":7,"jsonrpc":"2.0","result":{"outcome":{"outcome":"cancelled"}}})");
  EXPECT_EQ(json::dump(method_not_found_response(7, "fs/read_text_file")),
            R"({"error":{"code":-32601,"message":"Method not found: fs/read_text_file"},"id":7,"jsonrpc":"2.0"})");
  EXPECT_EQ(json::dump(build_notification("session/cancel", Json{{"sessionId", "s"}})),
            R"({"jsonrpc":"2.0","method":"session/cancel","params":{"sessionId":"s"}})");
}

// Each row gives the agent's error object, the code and the text expected from it. 1.5 is no
// integer and 18446744073709551615 exceeds the signed range, so both fall back to -32000 while
// their message is kept. A message that is itself an object makes the text the whole error, but
// its code 3 still counts.
TEST(Wire, AgentErrorObjects) {
  struct Case {
    const char* error;
    std::int64_t code;
    const char* message;
  } cases[] = {
      {R"({"code":-32602})", -32602, R"({"code":-32602})"},
      {R"({"message":"nope"})", -32000, "nope"},
      {R"(null)", -32000, "null"},
      {R"({"code":1.5,"message":"m"})", -32000, "m"},
      {R"({"code":18446744073709551615,"message":"m"})", -32000, "m"},
      {R"({"code":3,"message":{"x":1}})", 3, R"({"code":3,"message":{"x":1}})"},
  };
  for (const auto& c : cases) {
    auto e = agent_error_from_json(wire_ordered(c.error));
    EXPECT_EQ(e.kind, AcpError::Kind::Agent) << c.error;
    EXPECT_EQ(e.code, c.code) << c.error;
    EXPECT_EQ(e.text, c.message) << c.error;
  }
  // `text` holds only the agent's part; message() puts the sentence with the code in front of it.
  EXPECT_EQ(agent_error_from_json(wire_ordered(R"({"code":-32602})")).message(),
            R"(Agent reported error (code -32602): {"code":-32602})");
}

// The kind selects the sentence and the duration is printed in the unit that suits it: 30s stays
// "30s", 1500ms becomes "1.5s" and 250ms stays "250ms".
TEST(Wire, ErrorTexts) {
  struct Case {
    AcpError e;
    const char* text;
  } cases[] = {
      {AcpError::io("Broken pipe"), "IO error: Broken pipe"},
      {AcpError::agent_exited(), "Agent process exited unexpectedly"},
      {AcpError::timeout(AcpError::Kind::IdleTimeout, 30s), "Idle timeout — no agent activity for 30s"},
      {AcpError::timeout(AcpError::Kind::HardTimeout, 1500ms), "Hard turn timeout exceeded (silence 1.5s)"},
      {AcpError::timeout(AcpError::Kind::CancelTimeout, 30s), "Agent did not stop within 30s after cancellation"},
      {AcpError::timeout(AcpError::Kind::RequestTimeout, 60s), "Request timeout — agent did not respond within 60s"},
      {AcpError::timeout(AcpError::Kind::WriteTimeout, 250ms),
       "Write timeout — agent stopped reading stdin (blocked for 250ms)"},
      {AcpError::protocol("x"), "Protocol error: x"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.e.message(), c.text);
}

// Matching ignores case, as "END_TURN" and "Refusal" show, but not spelling: "canceled" with one l
// is unknown and gives no reason.
TEST(Wire, StopReasons) {
  struct Case {
    const char* text;
    std::optional<StopReason> reason;
  } cases[] = {
      {"end_turn", StopReason::EndTurn},
      {"END_TURN", StopReason::EndTurn},
      {"cancelled", StopReason::Cancelled},
      {"max_tokens", StopReason::MaxTokens},
      {"max_turn_requests", StopReason::MaxTurnRequests},
      {"Refusal", StopReason::Refusal},
      {"", std::nullopt},
      {"canceled", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(stop_reason_from_str(c.text), c.reason) << c.text;
  // to_string gives the enumerator's name, not the wire text "max_turn_requests", so its result is
  // not meant to be sent.
  EXPECT_EQ(to_string(StopReason::MaxTurnRequests), "MaxTurnRequests");
}

TEST(Wire, SessionNewParamsAndRedaction) {
  McpServer server{"vorn-dev-mcp", "/usr/bin/vorn-dev-mcp", {}, {{"VORN_PRIVATE_KEY", "nsec1secret"}}};
  // The smallest request: no servers still gives an empty array, and without an appended prompt or
  // title there is no "_meta".
  EXPECT_EQ(json::dump(build_session_new_params("/w", {}, std::nullopt, SystemPromptPlacement::None, std::nullopt)),
            R"({"cwd":"/w","mcpServers":[]})");
  // Prompt and title together, to show that the second write into "_meta" keeps the first.
  auto with_meta = build_session_new_params("/w", {server}, "be brief", SystemPromptPlacement::Append, "Title");
  EXPECT_EQ(json::dump(with_meta["_meta"]), R"({"sessionTitle":"Title","systemPrompt":{"append":"be brief"}})");
  auto direct = build_session_new_params("/w", {}, "be brief", SystemPromptPlacement::Direct, std::nullopt);
  EXPECT_EQ(direct["systemPrompt"], "be brief");
  // A direct prompt goes to the top level, so it alone must not create "_meta".
  EXPECT_FALSE(direct.contains("_meta"));

  auto request = build_request(3, "session/new", with_meta);
  // Redaction is applied to the complete request, because it looks at "method" before touching the
  // parameters.
  const auto logged = json::dump(redact_for_log(request));
  EXPECT_EQ(logged.find("nsec1secret"), std::string::npos);
  // The variable's name must survive, so that a log still shows which variables were passed.
  EXPECT_NE(logged.find(R"({"name":"VORN_PRIVATE_KEY","value":"[redacted]"})"), std::string::npos);
  EXPECT_NE(json::dump(request).find("nsec1secret"), std::string::npos);  // the agent gets the real value
  // to_json itself masks nothing; only redact_for_log does.
  EXPECT_EQ(
      json::dump(server.to_json()),
      R"({"args":[],"command":"/usr/bin/vorn-dev-mcp","env":[{"name":"VORN_PRIVATE_KEY","value":"nsec1secret"}],"name":"vorn-dev-mcp"})");
}

TEST(Wire, PromptAndSteerParams) {
  // Kept as a named vector because it is used twice: each call receives a copy, which the builder
  // then moves from.
  std::vector<Json> blocks{Json{{"type", "text"}, {"text", "hi"}}};
  EXPECT_EQ(json::dump(build_prompt_params("s", blocks, std::nullopt)),
            R"({"prompt":[{"text":"hi","type":"text"}],"sessionId":"s"})");
  // Compared with the call above, a set value adds the key; unset leaves no trace of it.
  EXPECT_EQ(json::dump(build_prompt_params("s", blocks, true)),
            R"({"prompt":[{"text":"hi","type":"text"}],"requireReply":true,"sessionId":"s"})");
  EXPECT_EQ(json::dump(build_acp_steer_params("s", {"a", "b"})),
            R"({"prompt":[{"text":"a","type":"text"},{"text":"b","type":"text"}],"sessionId":"s"})");
  // The only difference from the ACP form is the leading "expectedRunId".
  EXPECT_EQ(json::dump(build_ferlin_steer_params("s", "run-1", {"a"})),
            R"({"expectedRunId":"run-1","prompt":[{"text":"a","type":"text"}],"sessionId":"s"})");
}

// The three options differ on purpose. The first has the category "Model", which does not match in
// case. The second has the number 7 as "configId", which rules it out even though "id" is text.
// Only the third is usable, so its id "model" is the one expected for m1.
TEST(Wire, ModelCatalog) {
  const auto both = wire_ordered(R"({"configOptions":[
      {"category":"Model","configId":"x","options":[{"value":"m1"}]},
      {"category":"model","configId":7,"id":"by-id","options":[{"value":"m1"}]},
      {"category":"model","configId":"model","options":[{"value":"m1"},{"value":"m2"}]}],
    "models":{"currentModelId":"m1","availableModels":[{"modelId":"m1"},{"modelId":"m3"}]}})");
  EXPECT_EQ(resolve_model_switch_method(both, "m1"),
            (ModelSwitchMethod{ModelSwitchMethod::Kind::ConfigOption, "model", "m1"}));
  // m3 is listed under "models" alone, so the switch falls back to SetModel with an empty config
  // id.
  EXPECT_EQ(resolve_model_switch_method(both, "m3"), (ModelSwitchMethod{ModelSwitchMethod::Kind::SetModel, "", "m3"}));
  EXPECT_FALSE(resolve_model_switch_method(both, "m9").has_value());
  EXPECT_EQ(resolve_model_switch_method(both, "m1")->display(), "configOption (configId=model)");
  // Two and not one: extraction looks at the category only, so the option with the numeric id
  // counts too.
  EXPECT_EQ(extract_model_config_options(both).size(), 2u);

  // Here "configId" is absent altogether, which is the one case where "id" takes its place.
  const auto by_id = wire_ordered(R"({"configOptions":[{"category":"model","id":"mid","options":[{"value":"m1"}]}]})");
  EXPECT_EQ(resolve_model_switch_method(by_id, "m1")->config_id, "mid");

  // The first thought-level option has no id and ends the search, so the "t" of the second is not
  // used.
  EXPECT_EQ(extract_thought_level_config_id(wire_ordered(
                R"({"configOptions":[{"category":"thought_level"},{"category":"thought_level","configId":"t"}]})")),
            std::nullopt);
  EXPECT_EQ(extract_thought_level_config_id(
                wire_ordered(R"({"configOptions":[{"category":"thought_level","id":"effort"}]})")),
            "effort");
  EXPECT_FALSE(model_in_catalog({}, std::nullopt, "m1"));
  // m2 appears only in the third option and m3 only in the model state, so these two checks cover
  // one source each.
  EXPECT_TRUE(model_in_catalog(extract_model_config_options(both), std::nullopt, "m2"));
  EXPECT_TRUE(model_in_catalog({}, extract_model_state(both), "m3"));
}

// In the first merge "y" changes from 2-level input to 3 while its neighbour "w" stays and "z" is
// added. In the second, "x" is an object on one side only, so 1 replaces it whole.
TEST(CodexConfig, DeepMergeMergesObjectsAndReplacesTheRest) {
  Json target = *json::parse(R"({"x":{"y":1,"w":2}})");
  deep_merge(target, *json::parse(R"({"x":{"y":3},"z":4})"));
  EXPECT_EQ(json::dump(target), R"({"x":{"w":2,"y":3},"z":4})");
  deep_merge(target, *json::parse(R"({"x":1})"));
  EXPECT_EQ(json::dump(target), R"({"x":1,"z":4})");
}

// Each row holds the variables to pass on, the parent's CODEX_CONFIG, the flag, and the merged
// text or the start of the error. No merged value is expected with the flag off, nor when no pair
// is named CODEX_CONFIG.
TEST(CodexConfig, MergeAndRefusals) {
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  // Stands for the generated setting. In the row with a parent value it turns network_access from
  // false to true, while "model" and "keep" come through from the parent.
  const Pairs generated{{"CODEX_CONFIG", R"({"sandbox_workspace_write":{"network_access":true}})"}};
  struct Case {
    Pairs pairs;
    std::optional<std::string> parent;
    bool flag;
    std::optional<std::string> merged;
    std::string error;
  } cases[] = {
      {generated, std::nullopt, false, std::nullopt, ""},
      {{{"OTHER", "1"}}, std::nullopt, true, std::nullopt, ""},
      {generated, R"({"model":"m","sandbox_workspace_write":{"network_access":false,"keep":1}})", true,
       R"({"model":"m","sandbox_workspace_write":{"keep":1,"network_access":true}})", ""},
      {{{"CODEX_CONFIG", R"({"a":{"b":1}})"}, {"CODEX_CONFIG", R"({"a":{"c":2}})"}},
       std::nullopt,
       true,
       R"({"a":{"b":1,"c":2},"sandbox_workspace_write":{"network_access":true}})",
       ""},
      {{{"CODEX_CONFIG", "{"}},
       std::nullopt,
       true,
       std::nullopt,
       "Protocol error: CODEX_CONFIG persona value is not valid JSON: "},
      {{{"CODEX_CONFIG", "{}"}, {"CODEX_CONFIG", "[1]"}},
       std::nullopt,
       true,
       std::nullopt,
       "Protocol error: CODEX_CONFIG generated value is valid JSON but not an object"},
      {generated, "nope", true, std::nullopt, "Protocol error: CODEX_CONFIG in parent environment is not valid JSON: "},
      {generated, "[]", true, std::nullopt,
       "Protocol error: CODEX_CONFIG in parent environment is valid JSON but not an object"},
      {generated, R"({"sandbox_workspace_write":"off"})", true, std::nullopt,
       "Protocol error: CODEX_CONFIG sandbox_workspace_write is not an object (got \"off\"); cannot set "
       "network_access=true"},
  };
  // An empty `error` marks a row that must succeed. In the row with two CODEX_CONFIG pairs, "b"
  // and "c" both survive under "a", and network access is added although neither pair mentions it.
  // The failing rows show that the message tells the sources apart: the first pair is called the
  // persona value, the second the generated value, and the parent environment has wording of its
  // own.
  for (const auto& c : cases) {
    auto r = build_codex_config_env(c.pairs, c.parent, c.flag);
    if (c.error.empty()) {
      ASSERT_TRUE(r.has_value()) << r.error().message();
      EXPECT_EQ(*r, c.merged);
    } else {
      ASSERT_FALSE(r.has_value());
      // Only the beginning is compared, because some messages end in a colon followed by detail
      // that the table leaves open.
      EXPECT_EQ(r.error().message().substr(0, c.error.size()), c.error);
    }
  }
}

// Returns the whole file with its line ends. A file that cannot be opened reads as an empty
// string, so absence is tested with exists() instead.
std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The mask drops the file type and keeps the permission, set-id and sticky bits, so comparing with
// 0700 also requires the special bits to be clear. If stat fails, the zeroed struct gives mode 0,
// which matches none of the expected modes.
mode_t mode_of(const std::filesystem::path& p) {
  struct stat st{};
  ::stat(p.c_str(), &st);
  return st.st_mode & 07777;
}

TEST(PiLaunchOverride, WritesPrivateFilesAndRemovesThemAfterwards) {
  // Declared outside the block so that the path is still known once the object owning the
  // directory is gone.
  std::filesystem::path dir;
  {
    // The agent is given with a directory, mixed case and ".exe", and still has to be recognised
    // as pi-acp. The skills path contains an apostrophe to exercise the quoting in the script.
    auto prepared = PiLaunchOverride::prepare("/opt/agents/Pi-ACP.exe", "be brief", "/work/it's/skills", false);
    ASSERT_TRUE(prepared.has_value()) << prepared.error().message();
    ASSERT_TRUE(prepared->launch_override.has_value());
    // The prompt now travels in SYSTEM.md, so it is not handed back for sending another way.
    EXPECT_FALSE(prepared->system_prompt.has_value());
    const auto& o = *prepared->launch_override;
    dir = o.directory();
    EXPECT_EQ(dir.parent_path(), std::filesystem::temp_directory_path());
    // rfind with position 0 tests for a prefix: the result is 0 only if the name starts with it.
    // The part after the process id is left open.
    EXPECT_EQ(dir.filename().string().rfind("vorn-acp-pi-launcher-" + std::to_string(::getpid()) + "-", 0), 0u);
    EXPECT_EQ(mode_of(dir), 0700u);
    EXPECT_EQ(mode_of(dir / "SYSTEM.md"), 0600u);
    EXPECT_EQ(read_file(dir / "SYSTEM.md"), "be brief");
    EXPECT_EQ(o.launcher(), dir / "pi-with-vorn-context");
    EXPECT_EQ(mode_of(o.launcher()), 0700u);
    // Inside single quotes the shell has no escape, so the apostrophe in "it's" is written as a
    // closing quote, a double-quoted apostrophe and a new opening quote. The trailing "$@" passes
    // on the arguments the script was started with.
    EXPECT_EQ(read_file(o.launcher()), "#!/bin/sh\nexec 'pi' --system-prompt '" + (dir / "SYSTEM.md").string() +
                                           "' --skill '/work/it'\"'\"'s/skills' \"$@\"\n");
    // A second preparation never collides with the first.
    auto again = PiLaunchOverride::prepare("pi-acp", std::nullopt, "/s", false);
    ASSERT_TRUE(again.has_value());
    EXPECT_NE(again->launch_override->directory(), dir);
    // Without a prompt there is neither the file nor the --system-prompt option in the script
    // below.
    EXPECT_FALSE(std::filesystem::exists(again->launch_override->directory() / "SYSTEM.md"));
    EXPECT_EQ(read_file(again->launch_override->launcher()), "#!/bin/sh\nexec 'pi' --skill '/s' \"$@\"\n");
  }
  // Leaving the block destroyed `prepared`, and the directory must have gone with it, files
  // included.
  EXPECT_FALSE(std::filesystem::exists(dir));
}

// Plain "pi" is not the adapter "pi-acp": no launcher is made and the prompt comes back to the
// caller unchanged. For pi-acp, passing true as the last argument must refuse the launch with a
// message naming the variable to unset.
TEST(PiLaunchOverride, OtherAgentsAndAManagedVariable) {
  auto plain = PiLaunchOverride::prepare("pi", "prompt", "/s", false);
  ASSERT_TRUE(plain.has_value());
  EXPECT_FALSE(plain->launch_override.has_value());
  EXPECT_EQ(plain->system_prompt, "prompt");
  auto managed = PiLaunchOverride::prepare("pi-acp", "prompt", "/s", true);
  ASSERT_FALSE(managed.has_value());
  EXPECT_EQ(managed.error().message(),
            "PI_ACP_PI_COMMAND is managed by Vorn; unset it before starting a managed Pi agent");
}

TEST(PiLaunchOverride, QuotingAndExclusiveFiles) {
  // Traced: 'a' closes before the apostrophe, "'" supplies it, and 'b' opens again, which the
  // shell joins back into a'b.
  EXPECT_EQ(*shell_quote("a'b"), "'a'\"'\"'b'");
  // The byte 0xFF occurs nowhere in valid UTF-8, so this path must be refused rather than quoted.
  auto bad = shell_quote(std::string("/tmp/\xff"));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), "Pi launcher paths must be valid UTF-8");
  auto path = std::filesystem::temp_directory_path() / ("vorn-private-" + std::to_string(::getpid()));
  // Clears a file left under the same name by an earlier run; otherwise the first write, which
  // must create the file, would fail.
  std::filesystem::remove(path);
  ASSERT_TRUE(write_private_file(path, "x", false).has_value());
  EXPECT_FALSE(write_private_file(path, "y", false).has_value());  // never overwrites
  // The refused second write must also leave the first content untouched.
  EXPECT_EQ(read_file(path), "x");
  std::filesystem::remove(path);
}

}  // namespace
}  // namespace vorn::acp
