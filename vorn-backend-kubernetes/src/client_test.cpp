// The plugin PATH, the explanation of a failed connection and the cluster's
// clock.
#include "vorn-backend-kubernetes/src/client.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>

#include "platform/testing/env.hpp"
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

}  // namespace
}  // namespace vorn::backend_kubernetes
