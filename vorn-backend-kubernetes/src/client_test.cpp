// The plugin PATH, the explanation of a failed connection, the cluster's
// clock and how the lists' answers are read.
#include "vorn-backend-kubernetes/src/client.hpp"

#include <unistd.h>

#include <fstream>
#include <functional>

#include <gtest/gtest.h>

#include "platform/async/asio.hpp"
#include "platform/async/block_on.hpp"
#include "platform/encoding/base64.hpp"
#include "platform/nostr/keys.hpp"
#include "platform/testing/env.hpp"
#include "platform/testing/http_server.hpp"
#include "platform/text/ascii.hpp"
#include "tarvel/vorn-connector-kit/redact.hpp"
#include "vorn-backend-kubernetes/src/cluster.hpp"

namespace vorn::backend_kubernetes {
namespace {

namespace fs = std::filesystem;

TEST(PluginPath, PutsPluginHomesFirstAndDropsUnsafeEntries) {
  struct Case {
    const char* path;
    const char* home;
    std::optional<std::string> result;
  };
  const std::vector<Case> cases = {
      {"/bin:/usr/bin", "/home/u", "/opt/homebrew/bin:/usr/local/bin:/home/u/.local/bin:/bin:/usr/bin"},
      {"/usr/local/bin:/bin", nullptr, "/opt/homebrew/bin:/usr/local/bin:/usr/local/bin:/bin"},
      // Empty and relative entries would name the working directory.
      {"", "/home/u", "/opt/homebrew/bin:/usr/local/bin:/home/u/.local/bin"},
      {nullptr, nullptr, "/opt/homebrew/bin:/usr/local/bin"},
      {"/bin::.:bin:/sbin:", "rel", "/opt/homebrew/bin:/usr/local/bin:/bin:/sbin"},
      {"/bin", "/a:b", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path == nullptr ? "(unset)" : c.path);
    EXPECT_EQ(client::plugin_path(c.path, c.home), c.result);
  }
}

class ExplainTest : public ::testing::Test {
 protected:
  fs::path dir;
  void SetUp() override {
    char tmpl[] = "/tmp/vorn-k8s-explain-XXXXXX";
    dir = ::mkdtemp(tmpl);
    std::ofstream(dir / "tool") << "#!/bin/sh\n";
    std::ofstream(dir / "config") << R"(
current-context: plug
clusters: [{name: c, cluster: {server: "https://127.0.0.1:1"}}]
users:
- {name: bare, user: {exec: {apiVersion: client.authentication.k8s.io/v1beta1, command: vorn-missing-plugin}}}
- {name: path, user: {exec: {apiVersion: client.authentication.k8s.io/v1beta1, command: ./tool}}}
- {name: gone, user: {exec: {apiVersion: client.authentication.k8s.io/v1beta1, command: ./nothing}}}
- {name: tok, user: {token: t}}
contexts:
- {name: plug, context: {cluster: c, user: bare}}
- {name: path, context: {cluster: c, user: path}}
- {name: gone, context: {cluster: c, user: gone}}
- {name: tok, context: {cluster: c, user: tok}}
)";
  }
  void TearDown() override { fs::remove_all(dir); }
};

TEST_F(ExplainTest, NamesAMissingPlugin) {
  platform::testing::EnvVar kubeconfig("KUBECONFIG", (dir / "config").string());
  platform::testing::EnvVar path("PATH", "/usr/bin:/bin");
  const platform::kube::KubeError error{platform::kube::KubeError::Kind::Plugin, "boom"};
  const std::string plugin_msg =
      " authenticates with the credential plugin \"vorn-missing-plugin\", which is not on PATH. Install it or add its "
      "directory to PATH, then try again.";
  EXPECT_EQ(client::explain(std::nullopt, error), "kubeconfig context (current)" + plugin_msg);
  EXPECT_EQ(client::explain(std::string("plug"), error), "kubeconfig context plug" + plugin_msg);
  EXPECT_EQ(client::explain(std::string("path"), error),
            "could not connect to the cluster using kubeconfig context path: boom");
  EXPECT_EQ(client::explain(std::string("tok"), error),
            "could not connect to the cluster using kubeconfig context tok: boom");
  EXPECT_EQ(client::explain(std::string("gone"), error),
            "kubeconfig context gone authenticates with the credential plugin \"./nothing\", which is not on PATH. "
            "Install it or add its directory to PATH, then try again.");
  // connect() reports the same, after the plugin could not be started.
  auto connected = client::connect(std::nullopt);
  ASSERT_FALSE(connected);
  EXPECT_EQ(connected.error(), "kubeconfig context (current)" + plugin_msg);
  auto unknown = client::connect(std::string("nope"));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(), "could not load kubeconfig for context nope: context \"nope\" is not in the kubeconfig");
}

// The cluster client's waits are written as the deploy's own: after 5 s,
// then every 30 s, each wait timed from its start.
TEST(WaitLines, EachWaitIsToldFromItsStart) {
  std::vector<std::string> lines;
  const auto report = client::wait_lines([&](const std::string& line) { lines.push_back(line); });
  const std::string api = "the API server to answer GET /api/v1/namespaces/agents";
  for (long s : {0, 1, 4, 5, 6, 29}) report(api, std::chrono::seconds(s), std::chrono::seconds(30));
  // A new wait starts the count again.
  for (long s : {0, 4, 5}) report(api, std::chrono::seconds(s), std::chrono::seconds(30));
  const std::string plugin = "the credential plugin \"p\" to answer";
  for (long s : {0, 5, 34, 35, 36}) report(plugin, std::chrono::seconds(s), std::chrono::seconds(60));
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "waiting for " + api + ": 5s so far, at most 30s",
                       "waiting for " + api + ": 5s so far, at most 30s",
                       "waiting for " + plugin + ": 5s so far, at most 60s",
                       "waiting for " + plugin + ": 35s so far, at most 60s",
                   }));
}

// A credential plugin's standard error reaches ours as kubectl passes it
// on, but with no form of a secret the run holds (the agent's key, a launch
// value, the kubeconfig's password) nor of the token the plugin has just
// given; a line is cut after it was redacted, never inside a secret.
TEST(PluginStderr, ShowsThePluginsLinesWithoutASecret) {
  char tmpl[] = "/tmp/vorn-k8s-plugin-XXXXXX";
  const fs::path dir = ::mkdtemp(tmpl);
  sandbox_connector::forget_held_secrets();
  const auto key = platform::nostr::SecretKey::generate().value();
  const std::string nsec = key.to_nsec();
  const std::string hex = key.to_hex();
  const std::string launch = "launch-value-0123";
  sandbox_connector::hold_key(nsec);
  sandbox_connector::hold_value(launch);
  const std::string password = "pa55&w<rd>/kube";
  const std::string token = "tok-the-plugin-gives";
  namespace encoding = platform::encoding;
  const std::vector<std::string> forms = {
      nsec,
      platform::text::ascii::to_upper(nsec),
      hex,
      platform::text::ascii::to_upper(hex),
      launch,
      encoding::base64_encode(launch),
      password,
      R"(pa55\u0026w\u003crd\u003e\/kube)",  // as Go's JSON writes it
      "pa55%26w%3Crd%3E%2Fkube",
      encoding::base64_encode(password),
      encoding::base64url_encode(nsec),
      token,
      encoding::base64_encode(token),
  };
  // Lines as written, a stack trace's indent kept.
  std::string written = "logging in as admin\n  at login()\n\tat main()\n";
  std::string expected = written;
  for (const std::string& f : forms) {
    written += "value " + f + "\n";
    expected += "value [redacted]\n";
  }
  // Redacted first, the line is 4100 bytes; the cut falls inside the
  // replacement, which goes whole.
  written += std::string(4090, 'x') + password + "\ndone";
  expected += std::string(4090, 'x') + "\u2026 (4100 bytes in all)\ndone\n";
  std::ofstream(dir / "stderr.txt") << written;
  std::ofstream(dir / "plugin") << "#!/bin/sh\ncat \"$(dirname \"$0\")/stderr.txt\" >&2\n"
                                   "echo '{\"apiVersion\":\"client.authentication.k8s.io/v1beta1\","
                                   "\"kind\":\"ExecCredential\",\"status\":{\"token\":\""
                                << token << "\"}}'\n";
  fs::permissions(dir / "plugin", fs::perms::owner_all);
  std::ofstream(dir / "config") << "current-context: c\n"
                                   "clusters: [{name: c, cluster: {server: \"https://127.0.0.1:1\"}}]\n"
                                   "users: [{name: u, user: {password: \""
                                << password
                                << "\", exec: {apiVersion: client.authentication.k8s.io/v1beta1, command: ./plugin, "
                                   "interactiveMode: Never}}}]\n"
                                   "contexts: [{name: c, context: {cluster: c, user: u}}]\n";
  platform::testing::EnvVar kubeconfig("KUBECONFIG", (dir / "config").string());
  platform::testing::EnvVar path("PATH", "/usr/bin:/bin");
  ::testing::internal::CaptureStderr();
  auto connected = client::connect(std::nullopt);
  const std::string shown = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(connected) << connected.error();
  EXPECT_EQ(shown, expected);
  sandbox_connector::forget_held_secrets();
  fs::remove_all(dir);
}

// What is shown is bounded after redaction, in whole lines; the rest is
// counted.
TEST(PluginStderr, ShowsAtMostSixteenKibibytes) {
  std::vector<std::string> lines;
  const auto sink = client::plugin_stderr_lines([&](const std::string& line) { lines.push_back(line); });
  platform::kube::PluginStderr written;
  // Each line is 1010 bytes once redacted: 16 of them fit.
  written.lines.assign(40, std::string(1000, 'y') + "secret-of-the-run");
  written.left_out = 100;
  written.secrets = {"secret-of-the-run"};
  sink(written);
  std::vector<std::string> expected(16, std::string(1000, 'y') + "[redacted]");
  expected.push_back("\u2026 " + std::to_string(24 * 1018 + 100) +
                     " more bytes of the credential plugin's standard error not shown");
  EXPECT_EQ(lines, expected);
}

// The stream is judged as one text: a client key echoed over its lines and
// a token split in two are found across them, and then nothing of the
// stream is shown; one the plugin gave exactly is cut out.
TEST(PluginStderr, TheStreamIsJudgedWhole) {
  std::string key = "-----BEGIN EC PRIVATE KEY-----";
  for (int i = 0; i < 24; ++i) key += "\n" + std::string(64, static_cast<char>('A' + i));
  key += "\n-----END EC PRIVATE KEY-----";
  struct Case {
    const char* name;
    std::vector<std::string> lines;
    std::vector<std::string> shown;
  };
  const std::string withheld =
      "the credential plugin's standard error held one of this deploy's secrets and is not shown; ";
  std::vector<std::string> echoed = {"issuing a certificate"};
  for (std::size_t at = 0; at <= key.size();) {
    const std::size_t end = std::min(key.find('\n', at), key.size());
    echoed.push_back("  " + key.substr(at, end - at));  // indented as a log shows it
    at = end + 1;
  }
  const Case cases[] = {
      {"a client key over its lines, indented", echoed, {withheld + "1,693 bytes"}},
      {"a token split over two lines", {"token: tok-the-plu", "gin-gives", "done"}, {withheld + "33 bytes"}},
      {"a token as it was given", {"token: tok-the-plugin-gives", "done"}, {"token: [redacted]", "done"}},
      {"colour codes are no part of the text", {"\x1b[31mred\x1b[0m"}, {"red"}},
      {"a stream that is not text", {"\x1b[2Jred"}, {"a standard error of 7 bytes that is not text"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> lines;
    const auto sink = client::plugin_stderr_lines([&](const std::string& line) { lines.push_back(line); });
    platform::kube::PluginStderr written;
    written.lines = c.lines;
    written.secrets = {"tok-the-plugin-gives", key};
    sink(written);
    EXPECT_EQ(lines, c.shown) << c.name;
  }
}

TEST(ClusterClock, ReadsOnlyAUsableDateHeader) {
  struct Case {
    std::optional<std::string> date;
    std::optional<std::int64_t> time;
  };
  const std::vector<Case> cases = {
      {"Wed, 16 Dec 2026 14:22:33 GMT", 1797430953},
      {std::nullopt, std::nullopt},
      {"Wed, 16 Dec 2026 14:22:33 GMT\x7f", std::nullopt},
      {"yesterday", std::nullopt},
  };
  for (const auto& c : cases) {
    platform::http::Response r;
    if (c.date) r.headers.push_back({"Date", *c.date});
    EXPECT_EQ(cluster_time_of(r), c.time);
  }
}

// Every way a list's answer can go, read through the connector's own
// buffer and projected parse: the items with only what is read of them, or
// the text the deploy reports, as the whole body read at once would give.
TEST(ClusterLists, ReadEachAnswerAsTheWholeBodyWould) {
  using platform::testing::http_response;
  using platform::testing::ScriptedAnswer;
  const std::string pod = R"({"metadata":{"name":"p1","uid":"u","managedFields":[{"manager":"kubelet"}]},)"
                          R"("status":{"phase":"Running","conditions":[]}})";
  // Far past what goes back in one step, with a fault near its end.
  std::string big = R"({"kind":"PodList","items":[)";
  std::size_t big_items = 1;
  for (; big.size() < (std::size_t{9} << 17); ++big_items) big += pod + ",\n";
  const std::string big_fault = big + R"({"metadata":{"name":"p2","name":"p3"}}]})";
  big += pod + "]}";
  const auto decode_error = [](const std::string& body) {
    return "could not decode the pods list: " + platform::json::parse(body).error().message();
  };
  struct Case {
    std::string name;
    ScriptedAnswer answer;
    std::size_t items = 0;
    std::string error;  // empty: the list is read
  };
  const auto json_answer = [](int status, const std::string& body) {
    ScriptedAnswer a;
    a.raw =
        http_response(status, {{"Content-Type", "application/json"}, {"Date", "Wed, 16 Dec 2026 14:22:33 GMT"}}, body);
    return a;
  };
  ScriptedAnswer cut;
  cut.raw = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 100\r\n\r\n{\"items\":[";
  cut.keep_alive = false;
  const std::vector<Case> cases = {
      {"a list", json_answer(200, R"({"kind":"PodList","items":[)" + pod + "," + pod + "]}"), 2},
      {"a long list", json_answer(200, big), big_items},
      {"no items", json_answer(200, R"({"kind":"PodList","items":null})"), 0},
      {"not JSON", json_answer(200, "<html>bad gateway</html>"), 0, decode_error("<html>bad gateway</html>")},
      {"a fault deep in a long list", json_answer(200, big_fault), 0, decode_error(big_fault)},
      {"items that are no list", json_answer(200, R"({"items":5})"), 0,
       "could not decode the pods list: the answer is not a list"},
      {"no object", json_answer(200, "[]"), 0, "could not decode the pods list: the answer is not a list"},
      {"an error status", json_answer(500, R"({"kind":"Status","reason":"InternalError","message":"etcd down"})"), 0,
       "could not list pods: etcd down (HTTP 500, reason InternalError)"},
      {"a body cut off", cut, 0, "could not read the pods list body: error reading response from "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    platform::testing::ScriptedHttpServer server([&](const auto&) { return c.answer; });
    platform::kube::ClientConfig config;
    config.server = server.url("");
    auto client = platform::kube::Client::create(config);
    ASSERT_TRUE(client) << client.error().message();
    Cluster cluster(std::move(*client), "ns");
    asio::io_context ctx;
    auto list = platform::async::block_on(ctx, cluster.list_pods("a=b"));
    if (!c.error.empty()) {
      ASSERT_FALSE(list);
      if (c.name == "a body cut off") {
        EXPECT_TRUE(list.error().starts_with(c.error + server.url("/api/v1/namespaces/ns/pods: "))) << list.error();
      } else {
        EXPECT_EQ(list.error(), c.error);
      }
      continue;
    }
    ASSERT_TRUE(list) << list.error();
    EXPECT_EQ(list->cluster_time, 1797430953);
    ASSERT_EQ(list->items.size(), c.items);
    for (const Json& item : list->items) {
      EXPECT_EQ(platform::json::dump(item), R"({"metadata":{"name":"p1","uid":"u"},"status":{"phase":"Running"}})");
    }
  }

  platform::testing::ScriptedHttpServer server([&](const auto&) {
    return json_answer(200, R"({"items":[{"metadata":{"name":"s","creationTimestamp":"t","uid":"u"},)"
                            R"("data":{"NOSTR_PRIVATE_KEY":"bnNlYw=="},"type":"Opaque"}]})");
  });
  platform::kube::ClientConfig config;
  config.server = server.url("");
  auto client = platform::kube::Client::create(config);
  ASSERT_TRUE(client);
  Cluster cluster(std::move(*client), "ns");
  asio::io_context ctx;
  auto secrets = platform::async::block_on(ctx, cluster.list_secrets("a=b"));
  ASSERT_TRUE(secrets) << secrets.error();
  ASSERT_EQ(secrets->size(), 1u);
  EXPECT_EQ(platform::json::dump(secrets->front()), R"({"metadata":{"creationTimestamp":"t","name":"s"}})")
      << "a listed Secret keeps none of its values";
}

// An answer that is no Status object (a proxy's 404 page) is a failure of
// the read, never an absent object: nothing is created or taken as gone.
TEST(ClusterReads, AnAnswerWithoutAStatusIsAFailure) {
  using platform::testing::http_response;
  using platform::testing::ScriptedAnswer;
  const auto answer = [](int status, const std::string& type, const std::string& body) {
    ScriptedAnswer a;
    a.raw = http_response(status, {{"Content-Type", type}}, body);
    return a;
  };
  const ScriptedAnswer html = answer(404, "text/html", "<html><body>404 Not Found</body></html>");
  const ScriptedAnswer not_found =
      answer(404, "application/json", R"({"kind":"Status","reason":"NotFound","message":"pods \"p\" not found"})");
  using Run = std::function<std::string(Cluster&, asio::io_context&)>;
  const auto show = [](const auto& r) -> std::string {
    if (!r) return r.error();
    return "ok";
  };
  struct Case {
    std::string name;
    ScriptedAnswer answer;
    Run run;
    std::string outcome;
  };
  const std::vector<Case> cases = {
      {"a pod read answered with a page", html,
       [&](Cluster& c, asio::io_context& ctx) { return show(platform::async::block_on(ctx, c.get_pod("p"))); },
       "could not read pod p: the API answered HTTP 404"},
      {"a pod read answered NotFound", not_found,
       [&](Cluster& c, asio::io_context& ctx) {
         auto r = platform::async::block_on(ctx, c.get_pod("p"));
         return r ? std::string(*r ? "a pod" : "none") : r.error();
       },
       "none"},
      {"a Secret read answered with a page", html,
       [&](Cluster& c, asio::io_context& ctx) { return show(platform::async::block_on(ctx, c.secret_exists("s"))); },
       "could not check whether secret s exists: the API answered HTTP 404"},
      {"a pod deletion answered with a page", html,
       [&](Cluster& c, asio::io_context& ctx) {
         return show(platform::async::block_on(ctx, c.delete_pod("p", "u", "1")));
       },
       "could not delete pod p: the API answered HTTP 404"},
      {"a namespace read answered with a page", html,
       [&](Cluster& c, asio::io_context& ctx) { return show(platform::async::block_on(ctx, c.ensure_namespace())); },
       "could not check whether namespace ns exists: the API answered HTTP 404"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> methods;
    platform::testing::ScriptedHttpServer server([&](const auto& request) {
      methods.push_back(request.method);
      return c.answer;
    });
    platform::kube::ClientConfig config;
    config.server = server.url("");
    auto client = platform::kube::Client::create(config);
    ASSERT_TRUE(client) << client.error().message();
    Cluster cluster(std::move(*client), "ns");
    asio::io_context ctx;
    EXPECT_EQ(c.run(cluster, ctx), c.outcome);
    EXPECT_EQ(methods.size(), 1u) << "nothing is created after the read";
  }
}

}  // namespace
}  // namespace vorn::backend_kubernetes
