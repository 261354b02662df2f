// Turn dispatch: control signals through the turn records and the MCP
// server list of every session.
#include "vorn-acp/src/lib/dispatch.hpp"

#include <gtest/gtest.h>

#include "platform/log/log.hpp"
#include "vorn-acp/src/lib/test_state.hpp"

namespace vorn::acp {
namespace {

namespace async = platform::async;
namespace log = platform::log;
using testing::channel_uuid;

TEST(SignalTest, OneSignalPerTurnAndNoneWithoutATurn) {
  asio::io_context ctx;
  testing::TestHarness h{ctx, 1};
  const Uuid c1 = channel_uuid(1);
  // No turn is recorded yet, so the lookup finds nothing and the signal is dropped.
  EXPECT_FALSE(signal_in_flight_task(h.pool, c1, ControlSignal{ControlSignal::Kind::Cancel}));

  auto [tx, rx] = async::oneshot<ControlSignal>();
  TaskMeta meta;
  meta.channel = c1;
  meta.control_tx = std::move(tx);
  // The record is filed by hand under id 1 with no task behind it; the test holds the receiver in
  // the turn's place.
  h.pool.in_flight.emplace(1, std::move(meta));
  TaskMeta heartbeat;  // no channel, no sender
  // Stands beside the channel's record so that the lookup has one to pass over.
  h.pool.in_flight.emplace(2, std::move(heartbeat));

  log::Capture logs;
  EXPECT_TRUE(signal_in_flight_task(h.pool, c1, ControlSignal{ControlSignal::Kind::SwitchModel, "m", std::nullopt}));
  // The first signal used up the sender: the record is still there, but its control_tx is empty.
  EXPECT_FALSE(signal_in_flight_task(h.pool, c1, ControlSignal{ControlSignal::Kind::Cancel}));
  auto sent = logs.find("control signal sent to in-flight task");
  // A refused signal returns before the log line, so the two calls leave one record.
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].field("mode"), R"(SwitchModel { model_id: "m", request_id: None })");
  EXPECT_EQ(sent[0].field("channel"), c1.to_string());
  EXPECT_EQ(rx.try_recv()->model_id, "m");

  // A turn that ended before the signal arrived: still handed over.
  auto [tx2, rx2] = async::oneshot<ControlSignal>();
  // Dropping the receiver plays a turn that is gone; the result of the send is ignored, so the
  // call still returns true.
  rx2 = {};
  h.pool.in_flight.at(1).control_tx = std::move(tx2);
  EXPECT_TRUE(signal_in_flight_task(h.pool, c1, ControlSignal{ControlSignal::Kind::Rotate}));
}

TEST(McpServersTest, OneServerNamedByTheCommandsStemWithTheRelayEnvironment) {
  auto config = testing::test_config(1);
  EXPECT_TRUE(build_mcp_servers(config).empty());

  config.mcp_command = "/opt/tools/vorn-dev-mcp.sh";
  config.environment = config::read_harness_env([](const std::string& name) -> std::optional<std::string> {
    if (name == "VORN_AUTH_TAG") return std::string();  // empty: left out
    if (name == "VORN_ACP_DISPLAY_NAME") return std::string("Helper");
    return std::nullopt;
  });
  auto servers = build_mcp_servers(config);
  ASSERT_EQ(servers.size(), 1u);
  EXPECT_EQ(servers[0].name, "vorn-dev-mcp");
  EXPECT_EQ(servers[0].command, "/opt/tools/vorn-dev-mcp.sh");
  EXPECT_TRUE(servers[0].args.empty());
  // Relay URL, key and display name; the empty auth tag adds no entry.
  ASSERT_EQ(servers[0].env.size(), 3u);
  EXPECT_EQ(servers[0].env[0].name, "VORN_RELAY_URL");
  EXPECT_EQ(servers[0].env[0].value, "ws://relay.test");
  EXPECT_EQ(servers[0].env[1].name, "VORN_PRIVATE_KEY");
  EXPECT_TRUE(servers[0].env[1].value.starts_with("nsec1"));
  EXPECT_EQ(servers[0].env[2].name, "VORN_ACP_DISPLAY_NAME");
  EXPECT_EQ(servers[0].env[2].value, "Helper");

  config.mcp_command = "vorn-dev-mcp";
  // The display name stays from before, so the two fixed entries, the tag and the name make 4, and
  // the tag takes index 2 ahead of the name.
  config.environment.auth_tag = "[\"auth\"]";
  servers = build_mcp_servers(config);
  EXPECT_EQ(servers[0].name, "vorn-dev-mcp");
  ASSERT_EQ(servers[0].env.size(), 4u);
  EXPECT_EQ(servers[0].env[2].name, "VORN_AUTH_TAG");
  EXPECT_EQ(servers[0].env[2].value, "[\"auth\"]");
}

}  // namespace
}  // namespace vorn::acp
