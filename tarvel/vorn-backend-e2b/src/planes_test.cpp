// The two HTTP planes against a scripted TLS server: the requests they send
// and how they read every kind of answer.
#include <gtest/gtest.h>

#include "platform/json/json.hpp"
#include "platform/testing/connect_proxy.hpp"
#include "platform/testing/env.hpp"
#include "platform/testing/http_server.hpp"
#include "platform/testing/tls.hpp"
#include "platform/time/time.hpp"
#include "tarvel/vorn-backend-e2b/src/envd.hpp"
#include "tarvel/vorn-backend-e2b/src/rest.hpp"
#include "tarvel/vorn-connector-kit/deploy_watch.hpp"
#include "tarvel/vorn-connector-kit/redact.hpp"

namespace vorn::backend_e2b {
namespace {

namespace pt = vorn::platform::testing;
namespace http = vorn::platform::http;
using platform::json::Json;

// Fixture that runs both planes against a local TLS server. A case calls serve() first, then
// builds a plane with control() or data(), since both read the port of the current server. Each
// serve() replaces the server, so a plane built earlier still points at the old port, and the
// recorded requests start again from none.
class Planes : public ::testing::Test {
 protected:
  // The tokens an earlier case's answers gave are held by the run; each
  // case starts without them.
  void SetUp() override { sandbox_connector::forget_held_secrets(); }
  // The planes reach the server in two ways, so the certificate covers both: the wildcard matches
  // envd's host 49983-sb-1.e2b.test, and the address entry matches the control plane's 127.0.0.1.
  static void SetUpTestSuite() {
    cert_ = new pt::TestCert;
    pt::make_self_signed(*cert_, {"*.e2b.test"}, {"127.0.0.1"});
    ctx_ = pt::make_server_ctx(*cert_);
  }
  // Runs after the last case, when each fixture and the server it owned are gone, so no server
  // still uses the context.
  static void TearDownTestSuite() {
    SSL_CTX_free(ctx_);
    delete cert_;
  }

  // Answers every request with `answer`.
  void serve(pt::ScriptedAnswer answer) {
    // The handler keeps its own copy of the answer, because it runs long after the caller's object
    // may have gone.
    server_ = std::make_unique<pt::ScriptedHttpServer>([answer](const pt::ReceivedRequest&) { return answer; }, ctx_);
  }
  void serve(int status, std::string body, std::vector<pt::HttpHeader> headers = {}) {
    pt::ScriptedAnswer a;
    a.raw = pt::http_response(status, headers, body);
    serve(a);
  }
  // Trusts the test certificate's file. The resolve entry has the form host:port:address and sends
  // one host name, that of sandbox sb-1 at the current port, to loopback. A data plane case that
  // expects an answer must therefore use the id sb-1. The server must exist already, as its port
  // is read here.
  http::Client client(std::uint64_t timeout_ms = 5000) {
    http::ClientOptions o;
    o.ca_file = cert_->cert_file;
    o.timeout = std::chrono::milliseconds(timeout_ms);
    const std::string port = std::to_string(server_->port());
    o.resolve = {"49983-sb-1.e2b.test:" + port + ":127.0.0.1"};
    return http::Client(o);
  }
  // Addressed by IP, so this plane needs no resolve entry.
  HttpControlPlane control(std::string key = "e2b_key") {
    return HttpControlPlane("127.0.0.1:" + std::to_string(server_->port()), std::move(key), client());
  }
  // The domain carries the port. The plane puts the envd port and the sandbox id in front, which
  // gives 49983-sb-1.e2b.test:<port>, the very name client() resolves. Time-out cases pass a short
  // limit such as 300 ms.
  HttpDataPlane data(std::uint64_t timeout_ms = 5000) {
    return HttpDataPlane("e2b.test:" + std::to_string(server_->port()), client(timeout_ms));
  }
  // Needs at least one request received since the last serve(), as back() on an empty list is
  // undefined.
  pt::ReceivedRequest last() { return server_->requests().back(); }

  // Static because the suite's set-up and tear-down are static: one certificate and one context
  // serve all cases, while server_ belongs to a single case.
  static pt::TestCert* cert_;
  static SSL_CTX* ctx_;
  std::unique_ptr<pt::ScriptedHttpServer> server_;
};
pt::TestCert* Planes::cert_ = nullptr;
SSL_CTX* Planes::ctx_ = nullptr;

// A made-up agent key of 64 letters. None of them needs percent-encoding, so it appears unchanged
// in the query expected below.
const std::string kKey(64, 'a');

// The agent a listed sandbox's own metadata names; one that names none,
// however its metadata is written, reads as "" (not the agent's).
TEST_F(Planes, ListReadsWhichAgentEachSandboxIsMarkedWith) {
  const std::string mine = R"({"vorn.agent-pubkey":")" + kKey + R"(","vorn.managed-by":"vorn-backend-e2b"})";
  // After the two sandboxes that name an agent come the ways of naming none: empty metadata, no
  // metadata, null, a number as the agent, and metadata that is a string. None of them may fail
  // the list.
  serve(200, R"([{"sandboxID":"sb-1","metadata":)" + mine + R"(},
                 {"sandboxID":"sb-2","metadata":{"vorn.agent-pubkey":"bbbb"}},
                 {"sandboxID":"sb-3","metadata":{}},{"sandboxID":"sb-4"},{"sandboxID":"sb-5","metadata":null},
                 {"sandboxID":"sb-6","metadata":{"vorn.agent-pubkey":7}},{"sandboxID":"sb-7","metadata":"x"}])");
  auto found = control().find(kKey);
  ASSERT_TRUE(found.has_value()) << found.error().message();
  std::vector<std::string> agents;
  for (const auto& s : *found) agents.push_back(s.agent.value_or("<none>"));
  EXPECT_EQ(agents, (std::vector<std::string>{kKey, "bbbb", "", "", "", "", ""}));
}

// The order is that of the answer, not sorted by id or start time: sb-b stays ahead of sb-a.
TEST_F(Planes, ListReadsRunningSandboxesInOrder) {
  serve(200, R"([{"sandboxID":"sb-b","startedAt":"2024-01-02T00:00:00Z","templateID":"t"},
                 {"sandboxID":"sb-a","startedAt":null},{"sandboxID":"sb-c"}])");
  auto found = control().find(kKey);
  ASSERT_TRUE(found.has_value()) << found.error().message();
  ASSERT_EQ(found->size(), 3u);
  EXPECT_EQ((*found)[0].id, "sb-b");
  EXPECT_EQ((*found)[0].started_at, "2024-01-02T00:00:00Z");
  // A null start time and a missing one both read as no value.
  EXPECT_EQ((*found)[1].started_at, std::nullopt);
  EXPECT_EQ((*found)[2].envd_access_token, std::nullopt);
  const auto r = last();
  EXPECT_EQ(r.method, "GET");
  // The "=" between metadata key and value is sent as %3D, so the pair stays one query value and
  // is not taken for another parameter.
  EXPECT_EQ(r.target, "/v2/sandboxes?metadata=vorn.agent-pubkey%3D" + kKey + "&state=running");
  EXPECT_EQ(r.header("X-API-Key"), "e2b_key");

  struct Case {
    int status;
    const char* body;
    const char* error;
  };
  // An empty error means the call succeeds with an empty list. One bad element fails the whole
  // list, and the message gives its place: "[1].sandboxID" is the second element. A repeated key
  // is refused rather than settled by picking one of the two ids.
  const Case cases[] = {
      {200, "[]", ""},
      {200, R"({"sandboxID":"x"})",
       "substrate error: list response was not valid JSON: expected an array of sandboxes"},
      {200, R"([{"sandboxID":"x"},{"startedAt":"t"}])",
       "substrate error: list response was not valid JSON: missing field `[1].sandboxID`"},
      {200, R"([{"sandboxID":"x","sandboxID":"y"}])",
       "substrate error: list response was not valid JSON: duplicate key"},
      {200, "<html>", "substrate error: list response was not valid JSON: syntax error"},
      {401, " {\"message\":\"Invalid API key\"}\n",
       "substrate error: E2B list returned 401 Unauthorized: {\"message\":\"Invalid API key\"}"},
  };
  for (const auto& c : cases) {
    serve(c.status, c.body);
    auto r2 = control().find(kKey);
    if (*c.error == '\0') {
      ASSERT_TRUE(r2.has_value()) << r2.error().message();
      EXPECT_TRUE(r2->empty());
    } else {
      ASSERT_FALSE(r2.has_value()) << c.body;
      // rfind(text, 0) can match only at position 0, so this is a prefix test. It leaves room for
      // details that follow, such as the JSON parser's own words.
      EXPECT_EQ(r2.error().message().rfind(c.error, 0), 0u) << r2.error().message();
    }
  }
}

TEST_F(Planes, CreateSendsTheSortedBodyAndKillReportsStatuses) {
  serve(201, R"({"sandboxID":"sb-1","envdAccessToken":"tok","clientID":"c"})");
  // The variables are given with B first, while the body expected below has A first.
  CreateRequest request{
      "tpl", 3600, {{"B", "2"}, {"A", "1"}}, {{"vorn.agent-pubkey", kKey}, {"vorn.managed-by", "vorn-backend-e2b"}}};
  auto created = control("").create(request);
  ASSERT_TRUE(created.has_value()) << created.error().error.message();
  EXPECT_EQ(created->id, "sb-1");
  EXPECT_EQ(created->envd_access_token, "tok");
  auto r = last();
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.target, "/sandboxes");
  EXPECT_EQ(r.header("Content-Type"), "application/json");
  EXPECT_TRUE(r.has_header("X-API-Key")) << "an empty key is still sent";
  EXPECT_EQ(r.header("X-API-Key"), "");
  // Compared byte for byte, so the key order at each level is part of the check. "secure":true
  // comes from the plane, as the request above does not mention it.
  EXPECT_EQ(r.body, R"({"envVars":{"A":"1","B":"2"},"metadata":{"vorn.agent-pubkey":")" + kKey +
                        R"(","vorn.managed-by":"vorn-backend-e2b"},"secure":true,"templateID":"tpl","timeout":3600})");

  // A null token is still a successful create. The sandbox simply has no token.
  serve(201, R"({"sandboxID":"sb-2","envdAccessToken":null})");
  EXPECT_EQ(control().create(request)->envd_access_token, std::nullopt);

  // A failed create names the sandbox only when the answer said which one
  // it made, whatever else is wrong with the answer: that one exists and
  // must be killed.
  struct Failed {
    int status;
    const char* body;
    const char* error;
    std::optional<std::string> created;
  };
  // The id is recovered even from an answer that does not parse: sb-5 is followed by stray text,
  // and sb-6 comes before a key that is cut off, with blanks around its colon. It is not taken
  // when it is a number, when it holds an escaped quote, or when it is an array element and not
  // the value of a key.
  const Failed failed[] = {
      {201, R"({"envdAccessToken":"t"})",
       "substrate error: create response was not valid JSON: missing field `sandboxID`", std::nullopt},
      {201, R"({"sandboxID":"sb-3","envdAccessToken":7})",
       "substrate error: create response was not valid JSON: ", "sb-3"},
      {201, R"({"sandboxID":5})", "substrate error: create response was not valid JSON: ", std::nullopt},
      {201, R"({"sandboxID":"sb-5","envdAccessToken":"t"} x)",
       "substrate error: create response was not valid JSON: ", "sb-5"},
      {201, R"({"envdAccessToken":"t", "sandboxID" : "sb-6", "templ)",
       "substrate error: create response was not valid JSON: ", "sb-6"},
      {201, R"({"sandboxID":"sb-\"7", "x)", "substrate error: create response was not valid JSON: ", std::nullopt},
      {201, R"(["sandboxID","sb-8"] x)", "substrate error: create response was not valid JSON: ", std::nullopt},
      {201, "<html>", "substrate error: create response was not valid JSON: ", std::nullopt},
      {400, "  template not found  ", "substrate error: E2B create returned 400 Bad Request: template not found",
       std::nullopt},
  };
  // The error has two parts, the message and the id of the sandbox that was made, if known. Both
  // are checked, since a caller needs the second one to clean up.
  for (const auto& f : failed) {
    serve(f.status, f.body);
    auto r = control().create(request);
    ASSERT_FALSE(r.has_value()) << f.body;
    EXPECT_EQ(r.error().error.message().rfind(f.error, 0), 0u) << r.error().error.message();
    EXPECT_EQ(r.error().created, f.created) << f.body;
  }
  // An answer of the wrong shape says what it should have been.
  serve(201, R"([{"sandboxID":"sb-9","envdAccessToken":"t"}])");
  EXPECT_EQ(control().create(request).error().error.message(),
            "substrate error: create response was not valid JSON: expected an object");
  // The first element is good, yet the string at index 1 fails the whole call: no partial list is
  // returned.
  serve(200, R"([{"sandboxID":"sb-1"},"sb-2"])");
  EXPECT_EQ(control().find(kKey).error().message(),
            "substrate error: list response was not valid JSON: field `[1]` must be an object");

  // A kill has two good outcomes. 204 means this call killed the sandbox, 404 that it was already
  // gone, and another status such as 409 is an error with the trimmed body.
  serve(204, "");
  EXPECT_EQ(control().kill("sb-1").value(), KillOutcome::Killed);
  EXPECT_EQ(last().method, "DELETE");
  EXPECT_EQ(last().target, "/sandboxes/sb-1");
  serve(404, "{\"code\":404,\"message\":\"sandbox not found\"}\n");
  EXPECT_EQ(control().kill("sb-9").value(), KillOutcome::Gone) << "another run killed it first";
  serve(409, "busy");
  EXPECT_EQ(control().kill("sb-9").error().message(), "substrate error: E2B kill returned 409 Conflict: busy");

  // get() gives an optional inside the result: a sandbox, or no value for a 404. Callers must
  // check both layers, because a missing sandbox is not an error.
  serve(200, R"({"sandboxID":"sb-1","envdAccessToken":"tok2","state":"running","startedAt":"2024-01-01T00:00:00Z"})");
  auto got = control().get("sb-1");
  EXPECT_EQ(got.value()->envd_access_token, "tok2");
  EXPECT_EQ(got.value()->started_at, "2024-01-01T00:00:00Z") << "ranked by it when a list does not show it yet";
  EXPECT_EQ(last().target, "/sandboxes/sb-1");
  // More lenient than create, where a token that is not text (the 7 above) fails the call.
  serve(200, R"({"sandboxID":"sb-1","envdAccessToken":{"x":1}})");
  EXPECT_EQ(control().get("sb-1").value()->envd_access_token, std::nullopt) << "no token in text form: none";
  serve(404, "{}");
  EXPECT_EQ(control().get("sb-1").value(), std::nullopt);
  serve(500, "down");
  EXPECT_EQ(control().get("sb-1").error().message(),
            "substrate error: E2B get returned 500 Internal Server Error: down");

  // The connection closes with no HTTP answer, so there is no status to report. The messages name
  // the action that failed instead, and only their prefix is compared because the rest describes
  // the transport failure.
  pt::ScriptedAnswer cut;
  cut.close_without_answer = true;
  serve(cut);
  EXPECT_EQ(control().kill("sb-1").error().message().rfind("substrate error: could not kill sandbox sb-1: ", 0), 0u);
  EXPECT_EQ(control().find(kKey).error().message().rfind("substrate error: could not list sandboxes: ", 0), 0u);
  const std::string create_cut = control().create(request).error().error.message();
  EXPECT_EQ(create_cut.rfind("substrate error: could not create the sandbox: ", 0), 0u) << create_cut;
}

// While an answer is on its way, each plane tells the deploy's watch what
// it waits for: the deploy's progress line goes on during a call that is
// slow to answer, at the deploy's pace.
TEST_F(Planes, ACallInFlightKeepsTheProgressLineGoing) {
  // This clock moves only when the test calls sleep(), so the seconds in the progress lines are
  // exact however long the real calls take.
  platform::time::ManualClock clock;
  std::vector<std::string> lines;
  sandbox_connector::DeployWatch watch(clock, 600, [&](const std::string& line) { lines.push_back(line); });
  clock.sleep(std::chrono::seconds(40));  // the deploy has run for a while
  pt::ScriptedAnswer slow;
  slow.raw = pt::http_response(200, {}, "[]");
  // A real delay, unlike the clock's time: it keeps the call in flight long enough for the watch
  // to be told about the wait.
  slow.delay = std::chrono::milliseconds(300);
  serve(slow);
  auto control_plane = control();
  control_plane.report_to(watch);
  ASSERT_TRUE(control_plane.find(kKey).has_value());
  clock.sleep(std::chrono::seconds(30));
  slow.raw = pt::http_response(200, {}, R"({"processes":[]})");
  serve(slow);
  auto data_plane = data();
  // Must come before the call it should cover. The plane keeps a pointer to the watch, so the
  // watch has to outlive the plane's calls.
  data_plane.report_to(watch);
  ASSERT_TRUE(data_plane.harness_running("sb-1", "t", "vorn-acp").has_value());
  // The clock stands still during each call, so each gives one line: the first at 40s, the second
  // at 40 + 30 = 70s. Both count from the start of the deploy, not of the call.
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "waiting for E2B to list the agent's sandboxes: 40s so far, at most 600s",
                       "waiting for envd in sandbox sb-1 to list its processes: 70s so far, at most 600s"}));
}

// Once the deploy's budget is spent no call starts: each plane refuses it
// without sending anything, saying why.
TEST_F(Planes, NoCallStartsOnceTheBudgetIsSpent) {
  platform::time::ManualClock clock;
  sandbox_connector::DeployWatch watch(clock, 40, [](const std::string&) {});
  // Exactly the whole budget has passed, 40 of 40 seconds. Zero seconds left already counts as
  // spent.
  clock.sleep(std::chrono::seconds(40));
  // The server would answer, so a call that did go out would show up in its requests and fail the
  // last check.
  serve(200, "[]");
  auto control_plane = control();
  control_plane.report_to(watch);
  auto data_plane = data();
  data_plane.report_to(watch);
  const std::string url = "https://127.0.0.1:" + std::to_string(server_->port());
  // The full text is fixed here: the action, the URL that would have been called, and the budget
  // as the reason.
  EXPECT_EQ(control_plane.get("sb-1").error().message(),
            "substrate error: could not read sandbox sb-1: request to " + url +
                "/sandboxes/sb-1 timed out: no time was left in the 40s budget");
  EXPECT_FALSE(control_plane.find(kKey).has_value());
  EXPECT_FALSE(control_plane.kill("sb-1").has_value());
  EXPECT_EQ(data_plane.harness_running("sb-1", "t", "vorn-acp")
                    .error()
                    .message()
                    .find("no time was left in the 40s budget") != std::string::npos,
            true);
  EXPECT_FALSE(data_plane.start_harness("sb-1", "t", "vorn-acp", {}, {}).has_value());
  // Covers all five calls above: get, find, kill, harness_running and start_harness.
  EXPECT_TRUE(server_->requests().empty());
}

// An id from an answer becomes a host name and a path: one that is not a
// plain identifier would send the token and the environment elsewhere, so
// it is refused and nothing is sent for it (a created one is not killed at
// whatever it names).
TEST_F(Planes, SandboxIdsThatAreNotPlainAreRefused) {
  const char* hostile[] = {"x@evil.example/#", "x/../../v2", "sb.evil.example", "sb?x", "sb 1", "sb\\x", "sb%2F"};
  CreateRequest request{"tpl", 60, {}, {}};
  for (const char* id : hostile) {
    std::string shown;  // the quoted form
    // Only the backslash needs escaping here, as none of these ids holds a quote: sb\x is shown as
    // sb\\x.
    for (const char ch : std::string_view(id)) shown += ch == '\\' ? std::string("\\\\") : std::string(1, ch);
    const std::string named =
        "the sandbox id \"" + shown + "\"" + ", which is not a plain identifier (letters, digits, \"-\" and \"_\")";
    serve(201, Json{{"sandboxID", id}, {"envdAccessToken", "tok"}}.dump());
    auto created = control().create(request);
    ASSERT_FALSE(created.has_value()) << id;
    EXPECT_EQ(created.error().error.message(), "substrate error: create response names " + named);
    EXPECT_EQ(created.error().created, std::nullopt) << "nothing is killed at " << id;

    // A good id stands first, to show that one refused id fails the whole list and is not just
    // skipped.
    serve(200, Json::array({{{"sandboxID", "sb-ok"}}, {{"sandboxID", id}}}).dump());
    auto found = control().find(kKey);
    ASSERT_FALSE(found.has_value()) << id;
    EXPECT_EQ(found.error().message(), "substrate error: list response names " + named);

    // The four calls below share one server, with no serve() between them, so an unchanged count
    // proves that each was refused before sending.
    const std::size_t before = server_->requests().size();
    EXPECT_EQ(control().kill(id).error().message(), "substrate error: refusing to kill " + named);
    EXPECT_EQ(control().get(id).error().message(), "substrate error: refusing to read " + named);
    EXPECT_EQ(data().start_harness(id, "tok", "vorn-acp", {}, {}).error().message(),
              "substrate error: refusing to reach envd of " + named);
    EXPECT_EQ(data().harness_running(id, "tok", "vorn-acp").error().message(),
              "substrate error: refusing to reach envd of " + named);
    EXPECT_EQ(server_->requests().size(), before) << "nothing was sent for " << id;
  }
  // The "@" at the end makes the id refused, and the 5000 letters before it would make the message
  // far longer than 400 bytes if it were quoted whole.
  const std::string huge(5000, 'x');
  serve(201, Json{{"sandboxID", huge + "@"}, {"envdAccessToken", "tok"}}.dump());
  EXPECT_LT(control().create(request).error().error.message().size(), 400u) << "a peer's id is quoted bounded";
  EXPECT_TRUE(is_plain_sandbox_id("sb-1_AZ09"));
  EXPECT_FALSE(is_plain_sandbox_id(""));
}

TEST_F(Planes, ApiKeyOnlyFromTheEnvironment) {
  {
    // The inner block ends this variable's unset state before the empty value is set below, so the
    // two never overlap.
    pt::EnvVar unset("E2B_API_KEY", nullptr);
    auto plane = HttpControlPlane::make("api.example", 600);
    ASSERT_FALSE(plane.has_value());
    EXPECT_EQ(plane.error().message(),
              "substrate error: E2B_API_KEY is not set \u2014 E2B credentials are ambient-only (invariant I2)");
  }
  pt::EnvVar empty("E2B_API_KEY", "");
  // Set but empty is accepted, unlike unset. It fits the create case above, where an empty key is
  // still sent as a header.
  EXPECT_TRUE(HttpControlPlane::make("api.example", 600).has_value());
}

// Frames bytes as one HTTP/1.1 chunk: the size in hex, a line break, the bytes, a line break. A
// 35-byte envelope starts with "23". The buffer holds the longest 64-bit size, 16 digits, with
// room to spare.
std::string chunk(const std::string& bytes) {
  char size[32];
  std::snprintf(size, sizeof size, "%zx\r\n", bytes.size());
  return size + bytes + "\r\n";
}

// No Content-Length and no closing zero-size chunk, so the client cannot tell from the head when
// the body ends.
const char* kChunkedHead =
    "HTTP/1.1 200 OK\r\nContent-Type: application/connect+json\r\nTransfer-Encoding: chunked\r\n\r\n";

TEST_F(Planes, StartSendsOneEnvelopeAndReadsOnlyTheFirstMessage) {
  // The stream stays open while the process runs: the first message is enough.
  pt::ScriptedAnswer open;
  open.raw = kChunkedHead + chunk(envelope(R"({"event":{"start":{"pid":42}}})"));
  // More chunks follow the first message, up to 1 MiB. A start that waited for the end of the body
  // would have to read through them first.
  open.repeat = pt::endless_chunk(64);
  open.repeat_limit = 1 << 20;
  serve(open);
  auto started = data().start_harness("sb-1", "tok", "vorn-acp", {}, {{"VORN_RELAY_URL", "wss://r"}});
  ASSERT_TRUE(started.has_value()) << started.error().message();
  auto r = last();
  EXPECT_EQ(r.target, "/process.Process/Start");
  // The Host header shows how the address is built: envd port, sandbox id, domain, then the
  // server's port.
  EXPECT_EQ(r.header("Host"), "49983-sb-1.e2b.test:" + std::to_string(server_->port()));
  EXPECT_EQ(r.header("Connect-Protocol-Version"), "1");
  EXPECT_EQ(r.header("Content-Type"), "application/connect+json");
  EXPECT_EQ(r.header("X-Access-Token"), "tok");
  const std::string message =
      R"({"process":{"args":[],"cmd":"vorn-acp","cwd":"/home/user","envs":{"VORN_RELAY_URL":"wss://r"}}})";
  EXPECT_EQ(r.body, envelope(message));
  // Checks the five header bytes apart from envelope(), which also built the expected body above.
  // The message has 95 bytes, so the flags byte and the upper three length bytes are zero and the
  // last is 95. This holds only while the message stays under 256 bytes. The explicit length 4 is
  // needed because a plain literal would end at its first zero byte.
  EXPECT_EQ(r.body.substr(0, 5), std::string("\0\0\0\0", 4) + static_cast<char>(message.size()));

  struct Case {
    std::string name;
    std::string body;
    std::string error;  // empty: started
  };
  // Takes the place of the flags byte that substr(1) drops below. In the Connect protocol this bit
  // marks the end of a stream, yet a start inside such a message still counts.
  const std::string end_flag = std::string(1, '\x02');
  // The JSON around the padding takes 38 bytes, 36 before it and 2 after, so the message is
  // exactly kMaxFirstMessage bytes long.
  const std::string big_ok =
      R"({"event":{"start":{"pid":1}},"pad":")" + std::string(kMaxFirstMessage - 38, 'x') + "\"}";
  ASSERT_EQ(big_ok.size(), kMaxFirstMessage);
  // A trailing blank keeps the JSON valid, so the claimed length of 1048577 is the only ground for
  // refusing it.
  std::string too_big = envelope(big_ok + " ");
  // What counts is that "start" is present, not its pid, and "end" wins when both are there. A
  // status that is not text reads as not reported. Three bytes are fewer than the five of the
  // header, so no message began. Twelve bytes are the header plus 7 of the 29 it claims, which is
  // reported as a short message instead.
  const std::vector<Case> cases = {
      {"pid null", envelope(R"({"event":{"start":{"pid":null}}})"), ""},
      {"end flag read like any message", end_flag + envelope(R"({"event":{"start":{"pid":1}}})").substr(1), ""},
      {"exactly 1 MiB", envelope(big_ok), ""},
      {"one byte more", too_big,
       "substrate error: envd /process.Process/Start: first message claims 1048577 bytes, refusing to read it"},
      {"end with status", envelope(R"({"event":{"end":{"exitCode":1,"status":"exit status 1"}}})"),
       "substrate error: harness exited immediately: exit status 1"},
      {"end without status", envelope(R"({"event":{"end":{}}})"),
       "substrate error: harness exited immediately: no status reported"},
      {"end with a number", envelope(R"({"event":{"end":{"status":3}}})"),
       "substrate error: harness exited immediately: no status reported"},
      {"end and start", envelope(R"({"event":{"start":{"pid":1},"end":{"status":"killed"}}})"),
       "substrate error: harness exited immediately: killed"},
      {"neither", envelope(R"({"event":{"data":{"stdout":"aGk="}}})"),
       "substrate error: envd did not report a started process; first message was "
       "{\"event\":{\"data\":{\"stdout\":\"aGk=\"}}}"},
      {"not JSON", envelope("{oops"), "substrate error: envd /process.Process/Start first message was not JSON: "},
      {"three bytes", std::string("\0\0\0", 3),
       "substrate error: envd /process.Process/Start: stream ended before a message: "},
      {"short message", envelope(R"({"event":{"start":{"pid":1}}})").substr(0, 12),
       "substrate error: envd /process.Process/Start: short first message: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    serve(200, c.body, {{"Content-Type", "application/connect+json"}});
    auto s = data().start_harness("sb-1", "tok", "vorn-acp", {"a"}, {});
    if (c.error.empty()) {
      EXPECT_TRUE(s.has_value()) << s.error().message();
    } else {
      ASSERT_FALSE(s.has_value());
      EXPECT_EQ(s.error().message().rfind(c.error, 0), 0u) << s.error().message();
    }
  }

  serve(401, " bad token \n");
  EXPECT_EQ(data().start_harness("sb-1", "", "vorn-acp", {}, {}).error().message(),
            "substrate error: envd /process.Process/Start returned 401 Unauthorized: bad token");
  // Unlike the control plane's API key, which is sent even when empty.
  EXPECT_FALSE(last().has_header("X-Access-Token")) << "an empty token sends no header";

  // Past the time-out while waiting for the first message.
  pt::ScriptedAnswer silent;
  silent.raw = kChunkedHead;
  silent.repeat = "";
  silent.delay = std::chrono::milliseconds(0);
  serve(silent);
  // The status line and headers have arrived, so the failure is told as a stream that ended, not
  // as a failed request. The 300 ms limit also bounds the wait for the body.
  auto late = data(300).start_harness("sb-1", "t", "vorn-acp", {}, {});
  ASSERT_FALSE(late.has_value());
  EXPECT_EQ(
      late.error().message().rfind("substrate error: envd /process.Process/Start: stream ended before a message: ", 0),
      0u)
      << late.error().message();

  pt::ScriptedAnswer hang;
  hang.raw = pt::http_response(200, {}, envelope(R"({"event":{"start":{"pid":1}}})"));
  // Longer than the client's 300 ms, so not even the head arrives in time. That gives the other
  // message, a failed request.
  hang.delay = std::chrono::milliseconds(1500);
  serve(hang);
  auto never = data(300).start_harness("sb-1", "t", "vorn-acp", {}, {});
  ASSERT_FALSE(never.has_value());
  EXPECT_EQ(never.error().message().rfind("substrate error: envd request to /process.Process/Start failed: ", 0), 0u)
      << never.error().message();
}

// Through HTTPS_PROXY, as the connector reaches envd behind a proxy, a
// Start that is reset or never answered reads as it does without one: the
// proxy's answer to CONNECT is not envd's.
TEST_F(Planes, StartFailuresReadTheSameThroughAProxy) {
  struct Case {
    const char* name;
    pt::ScriptedAnswer answer;
    const char* prefix;
  };
  pt::ScriptedAnswer reset;
  reset.close_without_answer = true;
  pt::ScriptedAnswer silent;
  silent.raw = pt::http_response(200, {}, envelope(R"({"event":{"start":{"pid":1}}})"));
  silent.delay = std::chrono::milliseconds(1500);
  pt::ScriptedAnswer head_only;
  head_only.raw = kChunkedHead;
  head_only.repeat = "";
  const Case cases[] = {
      {"reset", reset, "substrate error: envd request to /process.Process/Start failed: "},
      {"never answered", silent, "substrate error: envd request to /process.Process/Start failed: "},
      {"head but no message", head_only,
       "substrate error: envd /process.Process/Start: stream ended before a message: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    serve(c.answer);
    // Run before the proxy variables are set, so this call goes straight to the server and serves
    // as the reference.
    auto direct = data(300).start_harness("sb-1", "t", "vorn-acp", {}, {});
    ASSERT_FALSE(direct.has_value());
    // Declared before the variables that name it, so it is destroyed after them and they never
    // point at a proxy that has gone.
    pt::ConnectProxy proxy;
    pt::EnvVar upper("HTTPS_PROXY", proxy.url());
    pt::EnvVar lower("https_proxy", proxy.url());
    // Both exemption lists are cleared, so that a value set on the machine running the test cannot
    // send the call around the proxy.
    pt::EnvVar no_upper("NO_PROXY", nullptr);
    pt::EnvVar no_lower("no_proxy", nullptr);
    auto proxied = data(300).start_harness("sb-1", "t", "vorn-acp", {}, {});
    ASSERT_FALSE(proxied.has_value());
    // Proves that the call really went through the proxy, and with a single CONNECT: the failed
    // start was not tried again.
    EXPECT_EQ(proxy.targets(), std::vector<std::string>{"49983-sb-1.e2b.test:" + std::to_string(server_->port())});
    EXPECT_EQ(direct.error().message().rfind(c.prefix, 0), 0u) << direct.error().message();
    EXPECT_EQ(proxied.error().message().rfind(c.prefix, 0), 0u) << proxied.error().message();
  }
}

TEST_F(Planes, ListFindsTheCommandByItsExactName) {
  struct Case {
    const char* body;
    bool running;
  };
  // A missing status counts as running, and letter case does not matter. One running match is
  // enough, even after an exited one. The command must match in full, so a path ending in the same
  // name does not. A "processes" that is missing or not an array means nothing runs, not an error.
  const Case cases[] = {
      {R"({"processes":[{"config":{"cmd":"vorn-acp"},"status":"Running"}]})", true},
      {R"({"processes":[{"config":{"cmd":"vorn-acp"},"status":"RUNNING"}]})", true},
      {R"({"processes":[{"config":{"cmd":"vorn-acp"}}]})", true},
      {R"({"processes":[{"config":{"cmd":"vorn-acp"},"status":"exited"}]})", false},
      {R"({"processes":[{"config":{"cmd":"vorn-acp"},"status":"exited"},{"config":{"cmd":"vorn-acp"},"status":"running"}]})",
       true},
      {R"({"processes":[{"config":{"cmd":"/usr/bin/vorn-acp"}}]})", false},
      {R"({"processes":[{"config":{"cmd":"bash"}}]})", false},
      {R"({"processes":[]})", false},
      {R"({"processes":{}})", false},
      {R"({})", false},
  };
  for (const auto& c : cases) {
    serve(200, c.body);
    auto running = data().harness_running("sb-1", "tok", "vorn-acp");
    ASSERT_TRUE(running.has_value()) << running.error().message();
    EXPECT_EQ(*running, c.running) << c.body;
  }
  auto r = last();
  EXPECT_EQ(r.target, "/process.Process/List");
  // List is a single call and answer, so its body is plain JSON without the five-byte envelope
  // that Start uses.
  EXPECT_EQ(r.body, "{}");
  EXPECT_EQ(r.header("Content-Type"), "application/json");
  EXPECT_EQ(r.header("Connect-Protocol-Version"), "1");

  // Text that is not JSON is an error, while the valid but empty {} above reads as not running.
  serve(200, "not json");
  EXPECT_EQ(data()
                .harness_running("sb-1", "tok", "vorn-acp")
                .error()
                .message()
                .rfind("substrate error: envd /process.Process/List response was not valid JSON: ", 0),
            0u);
  // Also an error and not "false", so a caller can tell an envd that cannot answer yet from one
  // that answers without the process.
  serve(503, "sandbox is waking\n");
  EXPECT_EQ(data().harness_running("sb-1", "tok", "vorn-acp").error().message(),
            "substrate error: envd /process.Process/List returned 503 Service Unavailable: sandbox is waking");
}

}  // namespace
}  // namespace vorn::backend_e2b
