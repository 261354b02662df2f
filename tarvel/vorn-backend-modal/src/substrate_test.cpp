#include "tarvel/vorn-backend-modal/src/substrate.hpp"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "platform/json/json.hpp"
#include "platform/nostr/keys.hpp"
#include "platform/testing/env.hpp"
#include "platform/testing/process.hpp"
#include "platform/time/time.hpp"
#include "tarvel/vorn-connector-kit/deploy_watch.hpp"
#include "tarvel/vorn-connector-kit/redact.hpp"

namespace vorn::backend_modal {
namespace {

namespace fs = std::filesystem;
namespace pt = vorn::platform::testing;

TEST(SidecarRequests, KeysInProtocolOrder) {
  using platform::json::dump;
  EXPECT_EQ(dump(find_request("k", "vorn-agents", std::nullopt)),
            R"({"op":"find","pubkey":"k","app":"vorn-agents","environment":null})");
  EXPECT_EQ(dump(id_request("status", "sb-1", "dev")), R"({"op":"status","id":"sb-1","environment":"dev"})");
  CreateRequest c{"vorn-agent-abc",
                  "img",
                  "app",
                  std::nullopt,
                  "ap",
                  1000,
                  2048,
                  60,
                  {{"B", "2"}, {"A", "1"}},
                  {{"vorn.managed-by", "vorn-backend-modal"}, {"vorn.agent-pubkey", "k"}}};
  EXPECT_EQ(dump(create_request(c)),
            R"({"op":"create","spec":{"name":"vorn-agent-abc","image":"img","app":"app","environment":null,)"
            R"("region":"ap","cpu_milli":1000,"memory_mib":2048,"timeout_secs":60,"env":{"A":"1","B":"2"},)"
            R"("tags":{"vorn.agent-pubkey":"k","vorn.managed-by":"vorn-backend-modal"}}})");
}

TEST(SidecarFailureText, RedactsEverySecretAtOnceLongestFirst) {
  struct Case {
    std::string name;
    std::string err;
    std::vector<std::string> secrets;
    bool whole;
    std::string detail;
  };
  const std::string v4096(4096, 's');
  const std::string long_err = std::string(5000, 'e');
  const std::vector<Case> cases = {
      {"each occurrence", "key=nsec1abc again nsec1abc\n", {"nsec1abc"}, false, "key=[redacted] again [redacted]"},
      // One by one in key order, "abc" would go first and leave "xyz" of
      // "abcxyz" behind.
      {"longer secret holding a shorter one",
       "token abcxyz and abc",
       {"abc", "abcxyz"},
       false,
       "token [redacted] and [redacted]"},
      {"a replacement is not searched again", "redacted", {"redacted", "acted]"}, false, "[redacted]"},
      {"empty values are skipped", "plain", {"", "zzz"}, false, "plain"},
      {"a value of exactly 4096 bytes is replaced", "x" + v4096 + "x", {v4096}, false, "x[redacted]x"},
      {"a value of 4097 bytes drops the detail", "anything", {v4096 + "s"}, false, ""},
      {"only white space", " \n\t ", {}, false, ""},
      {"cut to 4096 bytes", long_err, {}, false, std::string(4096, 'e')},
      {"the cut falls on a character boundary", std::string(4095, 'a') + "\xc3\xa9", {}, false, std::string(4095, 'a')},
      {"whole on request", long_err, {}, true, long_err},
      {"Latin-1 is quoted as its UTF-8", "bad \xff byte", {}, false, "bad \u00ff byte"},
      {"what is not text is described", "bad \x01 byte", {}, false, "a standard error of 10 bytes that is not text"},
      {"a secret split over two lines withholds it all",
       "panic: tok-\nen-of-the-run\n",
       {"tok-en-of-the-run"},
       false,
       "the sidecar's standard error held one of this deploy's secrets and is not shown; 26 bytes"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(stderr_detail(c.err, c.secrets, c.whole), c.detail) << c.name;
  }
}

// Only values that are secrets are replaced: a short or plain value (a
// count, a command name) would garble every text it occurs in.
TEST(SidecarFailureText, SecretsAreTheValuesOfSecretNames) {
  const Env env = {{"ANTHROPIC_API_KEY", "sk-ant-1"},
                   {"VORN_PRIVATE_KEY", "nsec1abc"},
                   {"NOSTR_PRIVATE_KEY", "nsec1abc"},
                   {"GITHUB_TOKEN", "ghp_x"},
                   {"db_password", "hunter2"},
                   {"AWS_SECRET_ACCESS_KEY", "aws"},
                   {"GOOGLE_CREDENTIALS", "{...}"},
                   {"VORN_AUTH_TAG", "[\"auth\"]"},
                   {"MYSQL_PWD", "pw"},
                   {"apiKey", "k1"},
                   {"EMPTY_TOKEN", ""},
                   {"VORN_ACP_EXIT_AFTER_INACTIVITY", "1"},
                   {"VORN_ACP_MCP_COMMAND", "vorn-dev-mcp"},
                   {"VORN_RELAY_URL", "wss://relay.example"},
                   {"FERLIN_MODEL", "m"},
                   {"VORN_ACP_AGENT_ARGS", "acp"}};
  auto got = secret_values(env);
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"[\"auth\"]", "aws", "ghp_x", "hunter2", "k1", "nsec1abc", "nsec1abc", "pw",
                                           "sk-ant-1", "{...}"}));
  EXPECT_EQ(redact("HTTP 401 for vorn-dev-mcp with nsec1abc", secret_values(env)),
            "HTTP 401 for vorn-dev-mcp with [redacted]");
}

TEST(SidecarFailureText, ExitStatuses) {
  EXPECT_EQ(exit_status_text(3, std::nullopt, false), "exit status: 3");
  EXPECT_EQ(exit_status_text(std::nullopt, 9, false), "signal: 9 (SIGKILL)");
  EXPECT_EQ(exit_status_text(std::nullopt, 11, true), "signal: 11 (SIGSEGV) (core dumped)");
}

class Located : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("vorn-sidecar-test-" + std::to_string(::getpid()));
    fs::create_directories(dir_ / "bin");
    fs::create_directories(dir_ / "plain");
    fs::create_directories(dir_ / "rel");
  }
  void TearDown() override { fs::remove_all(dir_); }
  // The test program sits beside the real sidecar: look beside nothing.
  const std::string none_;
  std::string make(const fs::path& path, bool executable) {
    std::ofstream(path) << "#!/bin/sh\n";
    ::chmod(path.c_str(), executable ? 0755 : 0644);
    return path.string();
  }
  fs::path dir_;
};

TEST_F(Located, ThroughTheVariableOrAbsoluteExecutablePathEntries) {
  const std::string on_path = make(dir_ / "bin" / kSidecarName, true);
  make(dir_ / "plain" / kSidecarName, false);
  make(dir_ / "rel" / kSidecarName, true);
  const auto cwd = fs::current_path();
  fs::current_path(dir_ / "rel");
  {
    // Empty and relative entries would find the working directory's copy;
    // a non-executable file is passed over.
    pt::EnvVar unset("VORN_MODAL_SIDECAR", nullptr);
    pt::EnvVar path("PATH", ":.:rel:" + (dir_ / "plain").string() + ":" + (dir_ / "bin").string());
    EXPECT_EQ(locate_sidecar(none_).value_or("none"), on_path);
    pt::EnvVar only_relative("PATH", "::.");
    EXPECT_EQ(locate_sidecar(none_).error().message(),
              "substrate error: vorn-modal-sidecar not found (set VORN_MODAL_SIDECAR, or install it next to "
              "vorn-backend-modal or on PATH)");
  }
  {
    pt::EnvVar missing("VORN_MODAL_SIDECAR", (dir_ / "nope").string());
    pt::EnvVar path("PATH", (dir_ / "bin").string());
    EXPECT_EQ(locate_sidecar(none_).error().message(),
              "substrate error: VORN_MODAL_SIDECAR points at " + (dir_ / "nope").string() + " which does not exist");
    pt::EnvVar directory("VORN_MODAL_SIDECAR", dir_.string());
    EXPECT_FALSE(locate_sidecar(none_).has_value());
    // Named explicitly, a non-executable file is taken and fails at start.
    const std::string plain = (dir_ / "plain" / kSidecarName).string();
    pt::EnvVar named("VORN_MODAL_SIDECAR", plain);
    EXPECT_EQ(locate_sidecar(none_).value_or(""), plain);
    pt::EnvVar unset("VORN_MODAL_SIDECAR", nullptr);
    EXPECT_EQ(locate_sidecar((dir_ / "plain").string()).value_or(""), (dir_ / "bin" / kSidecarName).string())
        << "beside the connector only an executable counts";
    EXPECT_EQ(locate_sidecar((dir_ / "rel").string()).value_or(""), (dir_ / "rel" / kSidecarName).string());
    Sidecar s(plain, "app", std::nullopt, 600);
    EXPECT_EQ(s.find("k").error().message(),
              "substrate error: could not start vorn-modal-sidecar at " + plain + ": Permission denied");
  }
  fs::current_path(cwd);
}

// A stand-in sidecar: a shell script with a fixed behaviour.
class ScriptSidecar : public Located {
 protected:
  Sidecar with(const std::string& body) {
    const fs::path script = dir_ / "bin" / "script-sidecar";
    std::ofstream(script) << "#!/bin/sh\n" << body << "\n";
    ::chmod(script.c_str(), 0755);
    return Sidecar(script.string(), "vorn-agents", std::nullopt, 600);
  }
};

TEST_F(ScriptSidecar, RepliesAndTheirFailures) {
  struct Case {
    std::string name;
    std::string script;
    std::string error;  // empty: succeeds
  };
  const std::vector<Case> cases = {
      {"reply", R"(cat >/dev/null; echo '{"ok":true,"instances":[{"id":"sb-1","state":"running"}]}')", ""},
      {"unnamed failure", R"(cat >/dev/null; echo '{"ok":false}')",
       "substrate error: sidecar reported an unnamed failure"},
      {"named failure", R"(cat >/dev/null; echo '{"ok":false,"error":"could not list sandboxes: denied"}')",
       "substrate error: could not list sandboxes: denied"},
      {"a second object", R"(cat >/dev/null; echo '{"ok":true}'; echo '{"ok":true}')",
       "substrate error: sidecar response is not valid JSON: "},
      {"text after the reply", R"(cat >/dev/null; echo '{"ok":true} done')",
       "substrate error: sidecar response is not valid JSON: "},
      {"no ok", R"(cat >/dev/null; echo '{"id":"x"}')",
       "substrate error: sidecar response is not valid JSON: missing field `ok`"},
      {"exit status", R"(cat >/dev/null; echo 'boom' >&2; exit 3)",
       "substrate error: sidecar exited with exit status: 3: boom"},
      {"signal", R"(cat >/dev/null; kill -KILL $$)", "substrate error: sidecar exited with signal: 9 (SIGKILL)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto found = with(c.script).find(std::string(64, 'a'));
    if (c.error.empty()) {
      ASSERT_TRUE(found.has_value()) << found.error().message();
      ASSERT_EQ(found->size(), 1u);
      EXPECT_EQ((*found)[0].id, "sb-1");
    } else {
      ASSERT_FALSE(found.has_value());
      EXPECT_EQ(found.error().message().rfind(c.error, 0), 0u) << found.error().message();
    }
  }
  // The request line and the one argument.
  auto echo = with(R"(printf '%s\n' "$*" >&2; cat >&2; exit 1)");
  EXPECT_EQ(echo.status("sb-9").error().message(),
            "substrate error: sidecar exited with exit status: 1: --deadline-secs=600\n"
            R"({"op":"status","id":"sb-9","environment":null})");

  auto no_id = with(R"(cat >/dev/null; echo '{"ok":true}')");
  EXPECT_EQ(no_id.create(CreateRequest{}).error().message(), "substrate error: sidecar create returned no id");
  struct State {
    const char* reply;
    SandboxState::Kind kind;
    std::optional<int> code;
  };
  const State states[] = {
      {R"({"ok":true,"state":"running"})", SandboxState::Kind::Running, std::nullopt},
      {R"({"ok":true,"state":"provisioning"})", SandboxState::Kind::Provisioning, std::nullopt},
      {R"({"ok":true,"state":"exited","exit_code":1})", SandboxState::Kind::Exited, 1},
      {R"({"ok":true,"state":"exited"})", SandboxState::Kind::Exited, std::nullopt},
      {R"({"ok":true,"state":"Running"})", SandboxState::Kind::Unknown, std::nullopt},
      {R"({"ok":true})", SandboxState::Kind::Unknown, std::nullopt},
  };
  for (const auto& s : states) {
    auto st = with(std::string("cat >/dev/null; echo '") + s.reply + "'").status("sb-1");
    ASSERT_TRUE(st.has_value()) << s.reply;
    EXPECT_EQ(st->kind, s.kind) << s.reply;
    EXPECT_EQ(st->exit_code, s.code) << s.reply;
  }
}

// Every text built from the sidecar's output keeps the secrets out: its
// standard error, its "error" (a service that echoed the request), and a
// reply that does not read; for every operation, not only create.
TEST_F(ScriptSidecar, NoFailureTextCarriesASecret) {
  pt::EnvVar id("MODAL_TOKEN_ID", "ak-tokenid");
  pt::EnvVar secret("MODAL_TOKEN_SECRET", "as-tokensecret");
  pt::EnvVar detail("VORN_MODAL_SIDECAR_STDERR_DETAIL", nullptr);
  CreateRequest c;
  c.env = {{"VORN_PRIVATE_KEY", "nsec1secretsecret"},
           {"MY_API_TOKEN", "nsec1secret"},
           {"VORN_ACP_EXIT_AFTER_INACTIVITY", "1"},
           {"VORN_ACP_MCP_COMMAND", "vorn-dev-mcp"}};
  const auto clean = [](const std::string& message) {
    for (const char* s : {"nsec1secret", "tokensecret", "ak-tokenid"}) {
      EXPECT_EQ(message.find(s), std::string::npos) << s << " in " << message;
    }
  };
  const std::string failed =
      with(R"(cat >&2; echo " id=$MODAL_TOKEN_ID secret=$MODAL_TOKEN_SECRET HTTP 401" >&2; exit 1)")
          .create(c)
          .error()
          .message();
  clean(failed);
  EXPECT_NE(failed.find(R"("MY_API_TOKEN":"[redacted]","VORN_ACP_EXIT_AFTER_INACTIVITY":"1",)"
                        R"("VORN_ACP_MCP_COMMAND":"vorn-dev-mcp","VORN_PRIVATE_KEY":"[redacted]")"),
            std::string::npos)
      << failed;
  EXPECT_NE(failed.find("id=[redacted] secret=[redacted] HTTP 401"), std::string::npos) << failed;

  // The service echoed the request into its error.
  Sidecar echoing = with(R"sh(input=$(cat); printf '{"ok":false,"error":"bad request: %s"}\n' )sh"
                         R"sh("$(printf %s "$input" | sed 's/"/\\"/g')")sh");
  const std::string echoed = echoing.create(c).error().message();
  clean(echoed);
  EXPECT_EQ(echoed.rfind("substrate error: bad request: {\"op\":\"create\"", 0), 0u) << echoed;
  EXPECT_NE(echoed.find(R"("VORN_PRIVATE_KEY":"[redacted]")"), std::string::npos) << echoed;

  const std::string garbled =
      with(R"(cat >/dev/null; printf '{"ok":true,"id":"nsec1secretsecret",,}\n')").create(c).error().message();
  clean(garbled);
  EXPECT_EQ(garbled.rfind("substrate error: sidecar response is not valid JSON: ", 0), 0u) << garbled;

  // The deploy's secrets, given to the sidecar, hold for a status too.
  const fs::path script = dir_ / "bin" / "echo-sidecar";
  std::ofstream(script) << R"(#!/bin/sh
cat >/dev/null; echo '{"ok":false,"error":"sandbox env nsec1secretsecret"}'
)";
  ::chmod(script.c_str(), 0755);
  Sidecar told(script.string(), "vorn-agents", std::nullopt, 600, secret_values(c.env));
  EXPECT_EQ(told.status("sb-1").error().message(), "substrate error: sandbox env [redacted]");
}

// The sidecar's own words at the start of its failure texts stand, though
// a launch value ("sandbox") occurs in them; what it quotes of the service
// is redacted. An id that holds a secret is refused, not passed on.
TEST_F(ScriptSidecar, TheSidecarsOwnWordsStandAndIdsHoldNoSecret) {
  sandbox_connector::forget_held_secrets();
  sandbox_connector::hold_value("sandbox");
  sandbox_connector::hold_value("Pa55&w<rd>");
  CreateRequest c;
  c.app = "vorn-agents";
  const auto error_of = [&](const std::string& error) {
    return with("cat >/dev/null; printf '%s\\n' '{\"ok\":false,\"error\":\"" + error + "\"}'");
  };
  EXPECT_EQ(error_of(R"(could not create the sandbox: the sandbox env holds Pa55\\u0026w\\u003crd\\u003e)")
                .create(c)
                .error()
                .message(),
            "substrate error: could not create the sandbox: the [redacted] env holds [redacted]");
  EXPECT_EQ(error_of("could not list sandboxes: sandbox listing denied").find("k").error().message(),
            "substrate error: could not list sandboxes: [redacted] listing denied");
  EXPECT_EQ(error_of("could not load sandbox sb-1: no such sandbox").status("sb-1").error().message(),
            "substrate error: could not load sandbox sb-1: no such [redacted]");
  EXPECT_EQ(error_of("some other sandbox text").status("sb-1").error().message(),
            "substrate error: some other [redacted] text")
      << "a text the sidecar does not write is the service's throughout";

  const auto key = platform::nostr::SecretKey::generate().value();
  sandbox_connector::hold_key(key.to_nsec());
  const std::string hex = key.to_hex();
  EXPECT_EQ(with("cat >/dev/null; echo '{\"ok\":true,\"instances\":[{\"id\":\"" + hex + "\",\"state\":\"running\"}]}'")
                .find(std::string(64, 'a'))
                .error()
                .message(),
            "substrate error: sidecar listed a sandbox whose id holds one of this deploy's secrets: \"[redacted]\"");
  EXPECT_EQ(
      with("cat >/dev/null; echo '{\"ok\":true,\"id\":\"sb-" + hex + "\"}'").create(c).error().message(),
      "substrate error: sidecar created a sandbox whose id holds one of this deploy's secrets: \"sb-[redacted]\"");
  sandbox_connector::forget_held_secrets();
}

// Reporting to a deploy's watch, each run gets what is left of the deploy's
// deadline as its own (the clean-up's share held back, rounded up to whole
// seconds, at least a call's time; past the deadline what the budget has
// left), and while it runs the deploy's progress line goes on, its bound
// the deadline. Once the budget is spent no sidecar runs.
TEST_F(ScriptSidecar, ARunGetsWhatIsLeftOfTheDeadlineAndIsWatched) {
  platform::time::ManualClock clock;
  std::vector<std::string> lines;
  sandbox_connector::DeployWatch watch(clock, 600, [&](const std::string& line) { lines.push_back(line); });
  auto echo = with(R"(printf '%s\n' "$*" >&2; cat >/dev/null; exit 1)");
  echo.report_to(watch);
  struct Case {
    std::chrono::milliseconds after;
    const char* arg;
  };
  const Case cases[] = {{std::chrono::milliseconds(0), "--deadline-secs=570"},
                        {std::chrono::milliseconds(400500), "--deadline-secs=170"},
                        {std::chrono::milliseconds(179500), "--deadline-secs=20"}};
  for (const auto& c : cases) {
    clock.sleep(c.after);
    EXPECT_EQ(echo.status("sb-9").error().message(),
              std::string("substrate error: sidecar exited with exit status: 1: ") + c.arg);
  }
  lines.clear();
  auto slow = with(R"(cat >/dev/null; sleep 1.5; echo '{"ok":true,"state":"running"}')");
  slow.report_to(watch);
  ASSERT_TRUE(slow.status("sb-9").has_value());
  EXPECT_EQ(lines, std::vector<std::string>{
                       "waiting for vorn-modal-sidecar to read the state of sandbox sb-9: 580s so far, at most 600s"});
  clock.sleep(std::chrono::milliseconds(19500));
  // Its grace ends with the budget too.
  const auto started = std::chrono::steady_clock::now();
  EXPECT_FALSE(slow.status("sb-9").has_value()) << "half a second was left";
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(1400));
  clock.sleep(std::chrono::milliseconds(500));
  EXPECT_EQ(echo.status("sb-9").error().message(),
            "substrate error: vorn-modal-sidecar was not run: no time was left in the 600s budget");
}

// A sidecar bounded by its deadline that never ends: waited for that long
// plus the grace, then its whole group is killed.
TEST_F(ScriptSidecar, ASidecarThatNeverEndsIsKilledAfterItsDeadline) {
  const fs::path script = dir_ / "bin" / "stuck-sidecar";
  const fs::path pids = dir_ / "pids";
  std::ofstream(script) << "#!/bin/sh\ncat >/dev/null\nsleep 60 & echo $$ $! > " << pids.string() << "\nwait\n";
  ::chmod(script.c_str(), 0755);
  Sidecar stuck(script.string(), "vorn-agents", std::nullopt, 1, {}, std::chrono::milliseconds(200));
  const auto start = std::chrono::steady_clock::now();
  auto r = stuck.find(std::string(64, 'a'));
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(),
            "substrate error: sidecar did not finish: still running after 1200 ms, so its process group was killed");
  EXPECT_GE(took, std::chrono::milliseconds(1200));
  EXPECT_LT(took, std::chrono::seconds(10));
  std::ifstream in(pids);
  pid_t leader = 0, sleeper = 0;
  ASSERT_TRUE(in >> leader >> sleeper);
  // The kill was sent before the call returned; its end is the kernel's to
  // finish, so each process is given a bounded while to stop running.
  for (pid_t p : {leader, sleeper}) EXPECT_TRUE(pt::gone_within(p)) << p;
}

}  // namespace
}  // namespace vorn::backend_modal
