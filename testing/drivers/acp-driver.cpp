// Drives the harness's ACP client through one fixed exchange with the agent
// given after "--", for the interop checks against the official SDK:
// initialize, session/new with one MCP server, a prompt turn (the agent may
// ask for permissions), a second turn that runs into its idle limit and is
// cancelled, then shutdown. Prints one JSON line per step on stdout.
//
//   acp-driver CWD -- node agent/main.mjs --script-json ... --record ...
#include <cstdio>
#include <string>
#include <vector>

#include "platform/async/block_on.hpp"
#include "platform/json/json.hpp"
#include "vorn-acp/src/acp/client.hpp"

namespace acp = vorn::acp;
namespace json = vorn::platform::json;
using namespace std::chrono_literals;

namespace {

void print(std::string_view step, const std::string& outcome) {
  acp::Json line{{"step", step}, {"outcome", outcome}};
  std::printf("%s\n", json::dump(line).c_str());
  std::fflush(stdout);
}

vorn::platform::async::awaitable<int> run(acp::AcpClient& client, std::string cwd) {
  auto init = co_await client.initialize();
  print("initialize", init ? json::dump(*init) : init.error().message());
  if (!init) co_return 1;
  acp::McpServer server{"vorn-dev-mcp", "vorn-dev-mcp", {}, {{"VORN_RELAY_URL", "ws://127.0.0.1:1"}}};
  std::vector<acp::McpServer> servers{server};
  auto session =
      co_await client.session_new_full(cwd, servers, std::nullopt, acp::SystemPromptPlacement::None, std::nullopt);
  print("session/new", session ? session->session_id : session.error().message());
  if (!session) co_return 1;
  std::vector<acp::Json> blocks{acp::Json{{"type", "text"}, {"text", "first"}}};
  auto first = co_await client.session_prompt_blocks_with_idle_timeout(session->session_id, blocks, 30s, 60s);
  print("prompt", first ? std::string(acp::to_string(*first)) : first.error().message());
  std::vector<acp::Json> second_blocks{acp::Json{{"type", "text"}, {"text", "second"}}};
  auto second = co_await client.session_prompt_blocks_with_idle_timeout(session->session_id, second_blocks, 500ms, 60s);
  print("prompt", second ? std::string(acp::to_string(*second)) : second.error().message());
  auto cancelled = co_await client.cancel_with_cleanup(session->session_id);
  print("cancel", cancelled ? std::string(acp::to_string(*cancelled)) : cancelled.error().message());
  co_await client.shutdown();
  co_return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4 || std::string(argv[2]) != "--") {
    std::fprintf(stderr, "usage: acp-driver CWD -- AGENT [ARGS...]\n");
    return 2;
  }
  std::vector<std::string> args(argv + 4, argv + argc);
  vorn::asio::io_context ctx;
  auto client =
      vorn::platform::async::block_on(ctx, acp::AcpClient::spawn(ctx.get_executor(), argv[3], args, {}, false));
  if (!client) {
    std::fprintf(stderr, "%s\n", client.error().message().c_str());
    return 1;
  }
  return vorn::platform::async::block_on(ctx, run(*client, argv[1]));
}
