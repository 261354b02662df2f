// The one finder of held secrets on the frames every exit judges: a clean
// 4 KiB relay frame, one whose content needs decoding (a gzip+Base64 blob,
// as a Helm release shows it) and a 64 KiB Base64 text of random bytes (a
// NIP-44 payload an observer frame carries), with a run's key and a
// connector's credentials held, next to one pass of the same bytes (the
// count of one byte in them) as the floor.

#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <random>
#include <string>

#include <benchmark/benchmark.h>

#include "bench/ratio_reporter.hpp"
#include "platform/encoding/base64.hpp"
#include "platform/held/finder.hpp"
#include "platform/nostr/keys.hpp"

namespace {

namespace held = vorn::platform::held;

const held::Finder& finder() {
  static const held::Finder f = [] {
    held::Finder out;
    const auto key = vorn::platform::nostr::SecretKey::generate().value();
    (void)out.add_key(key.secret_bytes());
    for (const char* credential : {"e2b_53ae1fed82754c17ad8077fbc8bcdd90", "sk-or-v1-0f9d8e7c6b5a49382716",
                                   "envd-token-7Qx2Lw9ZpR", "as-6Hq2vT0mYc8Rk"}) {
      (void)out.add_credential(credential);
    }
    return out;
  }();
  return f;
}

std::string event_frame(const std::string& content) {
  return R"(["EVENT",{"id":"5c83da77af1dec6d7289834998ad7aafbd9e2191396d75ec3cc27f5a77226f36",)"
         R"("pubkey":"f7234bd4c1394dda46d09f35bd384dd30cc552ad5541990f98844fb06676e9ca","created_at":1700000000,)"
         R"("kind":9,"tags":[["h","9f2c1e0b-77aa-4c1d-8e3f-0a1b2c3d4e5f"]],"content":")" +
         content +
         R"(","sig":"908a15e46fb4d8675bab026fc230a0e3542bfade63da02d542fb78b2a8513fcd0092619a2c8c1221e581946e0191f2af505dfdf8657a414dbca329186f009262"}])";
}

const std::string& clean_frame() {
  static const std::string frame = [] {
    std::string text;
    while (text.size() < 3600) text += "The build passed on main; the deploy to eu-west-1 waits for review. ";
    return event_frame(text);
  }();
  return frame;
}

std::string gzip(const std::string& bytes) {
  z_stream z{};
  deflateInit2(&z, 6, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&z, bytes.size()) + 32, '\0');
  z.next_in =
      reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));  // NOLINT(cppcoreguidelines-pro-type-const-cast)
  z.avail_in = static_cast<uInt>(bytes.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// A release's manifest, compressed and in Base64, beside some text: every
// view down to the manifest is searched.
const std::string& encoded_frame() {
  static const std::string frame = [] {
    std::string manifest;
    for (int i = 0; manifest.size() < 6000; ++i) {
      manifest += "- name: worker-" + std::to_string(i) + "\n  image: registry.example/worker:1." + std::to_string(i) +
                  "\n  replicas: 3\n";
    }
    const std::string blob = vorn::platform::encoding::base64_encode(gzip(manifest));
    return event_frame("release v3: " + blob.substr(0, 3000));
  }();
  return frame;
}

// Random bytes read as Base64 now and then look like the start of a
// compressed stream, and every alignment of the run decodes to noise.
const std::string& random_base64() {
  static const std::string text = [] {
    std::mt19937 draw(66);
    std::string bytes(48 * 1024, '\0');
    for (char& b : bytes) b = static_cast<char>(draw() & 0xff);
    return vorn::platform::encoding::base64_encode(bytes);
  }();
  return text;
}

void judge(benchmark::State& state, const std::string& frame) {
  for (auto _ : state) {
    const bool found = finder().found_in(frame);
    benchmark::DoNotOptimize(found);
    if (found) state.SkipWithError("a clean frame was found to hold a secret");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * frame.size()));
}

void BM_OnePass(benchmark::State& state) {
  const std::string& frame = clean_frame();
  for (auto _ : state) {
    const auto n = std::ranges::count(frame, '\\');
    benchmark::DoNotOptimize(n);
  }
}

void BM_CleanFrame(benchmark::State& state) { judge(state, clean_frame()); }
void BM_EncodedFrame(benchmark::State& state) { judge(state, encoded_frame()); }
void BM_RandomBase64(benchmark::State& state) { judge(state, random_base64()); }

BENCHMARK(BM_OnePass);
BENCHMARK(BM_CleanFrame);
BENCHMARK(BM_EncodedFrame);
BENCHMARK(BM_RandomBase64)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  vorn::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const double pass = reporter.ns("BM_OnePass");
  const double clean = reporter.ns("BM_CleanFrame");
  const double encoded = reporter.ns("BM_EncodedFrame");
  const double noise = reporter.ns("BM_RandomBase64");
  if (pass > 0 && clean > 0 && encoded > 0 && noise > 0) {
    if (reporter.table()) std::printf("\n");
    // A clean frame should cost a scan: a small multiple of one pass over
    // its bytes, whatever ids and signatures it carries.
    std::printf("a clean %zu-byte frame: %.1f us, %.0fx one pass of it (goal: at most 3x)\n", clean_frame().size(),
                clean / 1000, clean / pass);
    std::printf("a %zu-byte frame with gzip+Base64 to decode: %.1f us (goal: at most 1000 us)\n",
                encoded_frame().size(), encoded / 1000);
    std::printf("a %zu-byte Base64 text of random bytes: %.1f ms (goal: under 50 ms)\n", random_base64().size(),
                noise / 1e6);
  }
  benchmark::Shutdown();
  return 0;
}
