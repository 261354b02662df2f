// Inbound throughput of the harness's relay link: EVENT frames through the
// link's own reader (parsed once, id and signature checked on the blocking
// pool in batches, and by the reader itself while the pool is behind),
// deduplicated and handed to the event queue, next to the verify-bound rate
// (the same checks on already parsed events, one thread, no link). Prints
// the ratios; pinned to one core (taskset), the one-thread row is the whole
// link on that core (goal: at least 1.0). Run with --benchmark_repetitions=N
// --benchmark_enable_random_interleaving=true so both rates are medians
// taken under the same load.

#include <sched.h>

#include <cstdio>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/ratio_reporter.hpp"
#include "platform/async/asio.hpp"
#include "platform/async/block_on.hpp"
#include "platform/async/oneshot.hpp"
#include "platform/async/queue.hpp"
#include "platform/nostr/event.hpp"
#include "platform/nostr/keys.hpp"
#include "platform/result/result.hpp"
#include "vorn-acp/src/relay/inbound.hpp"
#include "vorn-acp/src/relay/link.hpp"
#include "vorn-core/verification.hpp"

namespace async = vorn::platform::async;
namespace nostr = vorn::platform::nostr;
namespace relay = vorn::acp::relay;
namespace asio = vorn::asio;

namespace {

constexpr int kEvents = 4096;
constexpr int kAuthors = 16;
const char* const kChannel = "5f0c1a9e-2b7d-4c3a-9e1f-0a6b2c4d8e10";

struct Corpus {
  std::vector<nostr::Event> events;
  std::vector<std::string> frames;
};

// Channel messages of a handful of authors, as a relay sends them.
const Corpus& corpus() {
  static const Corpus c = [] {
    Corpus out;
    std::vector<nostr::SecretKey> authors;
    for (int i = 0; i < kAuthors; ++i) authors.push_back(*nostr::SecretKey::generate());
    for (int i = 0; i < kEvents; ++i) {
      nostr::UnsignedEvent draft{
          .kind = 9,
          .tags = {{"h", kChannel}, {"p", authors[0].public_key().to_hex()}},
          .content = "Build " + std::to_string(i) + " finished: all checks passed. See the log."};
      auto event = *nostr::sign(draft, authors[static_cast<std::size_t>(i % kAuthors)], 1700000000 + i);
      out.frames.push_back(std::string("[\"EVENT\",\"ch-") + kChannel + "\"," + nostr::to_json(event) + "]");
      out.events.push_back(std::move(event));
    }
    return out;
  }();
  return c;
}

void BM_VerifyBound(benchmark::State& state) {
  const auto& events = corpus().events;
  std::size_t i = 0;
  for (auto _ : state) {
    auto ok = vorn::core::verify_event(events[i++ % events.size()]);
    if (!ok) state.SkipWithError("verify failed");
    benchmark::DoNotOptimize(ok);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_VerifyBound);

// The frame parse alone: the JSON reader and the event reader.
void BM_ParseFrame(benchmark::State& state) {
  const auto& frames = corpus().frames;
  std::size_t i = 0;
  for (auto _ : state) {
    auto message = relay::parse_relay_message(frames[i++ % frames.size()]);
    if (!message) state.SkipWithError("parse failed");
    benchmark::DoNotOptimize(message);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_ParseFrame);

// The frames as the socket would hand them over: all there at once, as
// they are when a busy relay is ahead of the link.
class ListSource final : public relay::FrameSource {
 public:
  explicit ListSource(const std::vector<std::string>& frames) : frames_(frames) {}
  asio::awaitable<vorn::Result<vorn::platform::ws::Message, vorn::platform::ws::WsError>> next() override {
    co_return take();
  }
  std::optional<vorn::Result<vorn::platform::ws::Message, vorn::platform::ws::WsError>> try_next() override {
    if (i_ >= frames_.size()) return std::nullopt;
    return take();
  }

 private:
  vorn::Result<vorn::platform::ws::Message, vorn::platform::ws::WsError> take() {
    if (i_ >= frames_.size()) return std::unexpected(vorn::platform::ws::WsError{});
    return vorn::platform::ws::Text{frames_[i_++]};
  }
  const std::vector<std::string>& frames_;
  std::size_t i_ = 0;
};

// The main loop's side: takes every event off the queue.
asio::awaitable<void> drain(relay::EventReceiver events, std::size_t want, async::OneShotSender<std::size_t> done) {
  std::size_t got = 0;
  while (got < want) {
    auto e = co_await events.recv();
    if (!e) break;
    ++got;
  }
  (void)done.send(got);
}

asio::awaitable<std::size_t> run_batch(asio::thread_pool& pool) {
  const auto ex = co_await asio::this_coro::executor;
  auto [command_tx, command_rx] = async::bounded<relay::RelayCommand>(64);
  auto [event_tx, event_rx] = async::bounded<std::optional<relay::VornEvent>>(256);
  auto [control_tx, control_rx] = async::bounded<relay::EventPtr>(256);
  relay::LinkRuntime runtime;
  runtime.pool = &pool;
  relay::Link link("ws://127.0.0.1:1", *nostr::SecretKey::generate(), std::nullopt, std::string(64, 'a'), runtime,
                   std::move(command_rx), std::move(event_tx), std::move(control_tx));
  link.socket = std::make_shared<vorn::platform::ws::WebSocket>();
  const auto& frames = corpus().frames;
  relay::InboundReader reader(ex, std::make_shared<ListSource>(frames), pool);
  auto [done_tx, done_rx] = async::oneshot<std::size_t>();
  asio::co_spawn(ex, drain(std::move(event_rx), frames.size(), std::move(done_tx)), asio::detached);
  for (std::size_t i = 0; i < frames.size(); ++i) {
    auto frame = co_await reader.frames().recv();
    if (!frame) std::abort();
    const bool kept = co_await relay::handle_ws_message(link, std::move(*frame));
    if (!kept) std::abort();
  }
  auto got = co_await done_rx.recv();
  co_return got ? *got : 0;
}

// One batch of every frame per iteration through a fresh link state, so no
// event is a duplicate; the check runs on a pool of state.range(0) threads.
void BM_InboundPath(benchmark::State& state) {
  asio::thread_pool pool(static_cast<std::size_t>(state.range(0)));
  asio::io_context io;
  (void)corpus();
  for (auto _ : state) {
    const std::size_t got = async::block_on(io, run_batch(pool));
    if (got != corpus().frames.size()) state.SkipWithError("events lost");
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * kEvents);
}
BENCHMARK(BM_InboundPath)->Arg(1)->Arg(2)->Arg(4)->UseRealTime()->Unit(benchmark::kMillisecond);

// The cores this process may run on: pinned to one, the I/O thread and the
// pool threads share it, so the inbound rate is what one core's worth of
// the link does, not the reader and its pool on two.
int usable_cores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return 0;
  return CPU_COUNT(&set);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  vorn::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const double verify_ns = reporter.ns("BM_VerifyBound");
  const bool one_core = usable_cores() == 1;
  if (verify_ns > 0) {
    const double bound = 1e9 / verify_ns;
    if (reporter.table()) std::printf("\n");
    std::printf("verify-bound rate (one thread%s): %.0f events/s (the base of the ratios)\n",
                one_core ? ", on the same one core" : "", bound);
    const double one_ns = reporter.ns("BM_InboundPath/1/real_time") / kEvents;
    const double two_ns = reporter.ns("BM_InboundPath/2/real_time") / kEvents;
    if (one_ns > 0) {
      if (one_core) {
        std::printf(
            "inbound path on one core, 1 pool thread (the I/O thread reading and parsing the frames and the pool "
            "thread checking them, both on that core): %.0f events/s, %.2f of the verify-bound rate (goal: at least "
            "1.00)\n",
            1e9 / one_ns, verify_ns / one_ns);
      } else {
        std::printf(
            "inbound path, checks on 1 pool thread (and the I/O thread, which reads, parses and checks too while the "
            "pool is behind; %d cores): %.0f events/s, %.2f of the verify-bound rate\n",
            usable_cores(), 1e9 / one_ns, verify_ns / one_ns);
      }
    }
    // More pool threads must add to the rate: half a thread's worth for the
    // second, whatever the machine's load leaves for the ones after it.
    if (two_ns > 0) {
      std::printf(
          "inbound path, checks on 2 pool threads (and the I/O thread): %.0f events/s, %.2f of the verify-bound rate "
          "(goal: at least 1.50)\n",
          1e9 / two_ns, verify_ns / two_ns);
    }
    if (const double four_ns = reporter.ns("BM_InboundPath/4/real_time") / kEvents; four_ns > 0 && two_ns > 0) {
      std::printf(
          "inbound path, checks on 4 pool threads (and the I/O thread): %.0f events/s, %.2f of the verify-bound rate "
          "(goal: at least the 2 threads' %.2f)\n",
          1e9 / four_ns, verify_ns / four_ns, verify_ns / two_ns);
    }
  }
  benchmark::Shutdown();
  return 0;
}
