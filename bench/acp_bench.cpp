// Reading and dispatching agent output: 100,000 small "session/update" lines
// through the ACP client's read loop (pipe, line framing, parse, dispatch),
// next to a validating parse of the same lines that builds nothing (the
// floor) and the full JSON parse the client gives every line that is not a
// chunk of the agent's stream.
#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "platform/async/block_on.hpp"
#include "platform/json/json.hpp"
#include "vorn-acp/src/acp/client.hpp"

namespace {

namespace acp = vorn::acp;
namespace process = vorn::platform::process;
using vorn::asio::io_context;

constexpr int kLines = 100'000;

const std::vector<std::string>& lines() {
  static const std::vector<std::string> all = [] {
    std::vector<std::string> v;
    v.reserve(kLines);
    for (int i = 0; i < kLines; ++i) {
      v.push_back(
          R"({"jsonrpc":"2.0","method":"session/update","params":{"sessionId":"session-1","update":{"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"chunk )" +
          std::to_string(i) + R"("}}}})");
    }
    return v;
  }();
  return all;
}

const std::string& stream() {
  static const std::string all = [] {
    std::string s;
    for (const auto& l : lines()) s += l + "\n";
    s += R"({"jsonrpc":"2.0","id":0,"result":null})"
         "\n";
    return s;
  }();
  return all;
}

// Every line checked to be JSON, with no value built: what reading the
// lines must cost at least.
void BM_ValidatingParse(benchmark::State& state) {
  for (auto _ : state) {
    for (const auto& l : lines()) {
      const bool ok = nlohmann::json::accept(l);
      if (!ok) state.SkipWithError("not JSON");
      benchmark::DoNotOptimize(ok);
    }
  }
  state.SetItemsProcessed(state.iterations() * kLines);
}

void BM_BareJsonParse(benchmark::State& state) {
  for (auto _ : state) {
    for (const auto& l : lines()) {
      auto v = vorn::platform::json::parse_ordered(l);
      benchmark::DoNotOptimize(v);
    }
  }
  state.SetItemsProcessed(state.iterations() * kLines);
}

void BM_ClientReadAndDispatch(benchmark::State& state) {
  for (auto _ : state) {
    io_context ctx;
    int out[2], in[2];
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(in, O_CLOEXEC) != 0) state.SkipWithError("pipe");
    fcntl(out[0], F_SETFL, O_NONBLOCK);
    fcntl(in[1], F_SETFL, O_NONBLOCK);
    auto client = acp::AcpClient::from_pipes(process::PipeWriter(ctx.get_executor(), in[1]),
                                             process::PipeReader(ctx.get_executor(), out[0]));
    std::thread writer([fd = out[1]] {
      const std::string& s = stream();
      std::size_t off = 0;
      while (off < s.size()) {
        const ssize_t n = ::write(fd, s.data() + off, s.size() - off);
        if (n <= 0) break;
        off += static_cast<std::size_t>(n);
      }
      ::close(fd);
    });
    auto r = vorn::platform::async::block_on(ctx, client.read_until_response(0));
    writer.join();
    ::close(in[0]);
    if (!r) state.SkipWithError(r.error().message().c_str());
  }
  state.SetItemsProcessed(state.iterations() * kLines);
}

BENCHMARK(BM_ValidatingParse)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareJsonParse)->Unit(benchmark::kMillisecond);
// The wall time counts the writer's thread too: run pinned to one core, it
// is the CPU of both, the agent's side of the pipe included.
BENCHMARK(BM_ClientReadAndDispatch)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
