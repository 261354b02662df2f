// Event serialisation, signing and verification, and NIP-44, next to the
// raw libsecp256k1 / OpenSSL calls they are built on. Prints each figure
// beside its goal: our verify to raw verify + SHA-256 of the serialisation
// at most 1.06, and so on.
// Run with --benchmark_repetitions=N --benchmark_enable_random_interleaving=true
// (as scripts/bench does) so that the ratio compares medians taken under the
// same machine load. With VORN_BENCH_EVENT_OUT=<path> it also writes the signed sample event
// there, so another implementation can be timed on the same event.

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <string>

#include <benchmark/benchmark.h>
#include <openssl/sha.h>
#include <secp256k1.h>
#include <secp256k1_extrakeys.h>
#include <secp256k1_schnorrsig.h>

#include "bench/ratio_reporter.hpp"
#include "platform/encoding/hex.hpp"
#include "platform/nostr/event.hpp"
#include "platform/nostr/keys.hpp"
#include "platform/nostr/nip44.hpp"

namespace nostr = vorn::platform::nostr;
namespace nip44 = vorn::platform::nostr::nip44;
namespace enc = vorn::platform::encoding;

namespace {

// A typical small channel message.
nostr::UnsignedEvent small_draft() {
  // The draft has no author or timestamp; both are supplied when it is signed. The content ends in
  // a four-byte UTF-8 character, so the serialisation also has to carry non-ASCII text.
  return {.kind = 9,
          .tags = {{"h", "5f0c1a9e-2b7d-4c3a-9e1f-0a6b2c4d8e10"},
                   {"p", "7e7e9c42a91bfef19fa929e5fda1b72e0ebc1a4c1141673e2794234d86addf4e"}},
          .content = "Deploy finished: all 42 checks passed. See the log for details \xf0\x9f\x9a\x80"};
}

// A fixed key, built on the first call, keeps the author the same from run to run. The literal
// must stay a valid secret key, since the parse result is dereferenced unchecked.
const nostr::SecretKey& bench_key() {
  static const nostr::SecretKey key =
      *nostr::SecretKey::from_hex("6b973e7ec6eda20c41ac26d75d4245117c89a10650b9f20f18b09fced3c50637");
  return key;
}

// Signed once with a fixed time, so the id is the same in every run. BM_Verify, the inputs in
// raw() and the event main() writes out all use this one event, which keeps their figures
// comparable.
const nostr::Event& small_event() {
  static const nostr::Event event = *nostr::sign(small_draft(), bench_key(), 1700000000);
  return event;
}

// The raw inputs: what verification needs once everything is parsed.
struct Raw {
  secp256k1_context* ctx;
  secp256k1_keypair keypair;
  secp256k1_xonly_pubkey pubkey;
  // Binary forms of the event's hex fields: 64 hex digits become 32 bytes here, and 128 become the
  // 64 of the signature.
  std::array<unsigned char, 32> id;
  std::array<unsigned char, 64> sig;
  std::string serialized;
};

// Derives every raw input from small_event() and bench_key(), so the library calls work on the
// same bytes as our own functions. The work is done on the first call, and the context then lives
// as long as the process.
const Raw& raw() {
  static const Raw r = [] {
    Raw r{};
    r.ctx = secp256k1_context_create(SECP256K1_CONTEXT_NONE);
    const auto& e = small_event();
    // The keypair has to exist before its x-only public key can be taken from it. The null
    // argument declines the parity output, which nothing here needs.
    if (secp256k1_keypair_create(r.ctx, &r.keypair, bench_key().secret_bytes().data()) != 1 ||
        secp256k1_keypair_xonly_pub(r.ctx, &r.pubkey, nullptr, &r.keypair) != 1)
      std::abort();
    (void)enc::hex_decode_into(e.id, r.id);
    (void)enc::hex_decode_into(e.sig, r.sig);
    r.serialized = nostr::canonical_serialization(e.pubkey, e.created_at, e.kind, e.tags, e.content);
    return r;
  }();
  return r;
}

void BM_CanonicalSerializationAndId(benchmark::State& state) {
  const auto& e = small_event();
  for (auto _ : state) benchmark::DoNotOptimize(nostr::compute_id(e));
}
BENCHMARK(BM_CanonicalSerializationAndId);

// Covers the id as well as the signature, which is why main() compares it with the raw signing
// time plus the raw SHA-256 time. The draft is built ahead of the loop and stays out of the
// figure.
void BM_Sign(benchmark::State& state) {
  const auto draft = small_draft();
  for (auto _ : state) benchmark::DoNotOptimize(nostr::sign(draft, bench_key(), 1700000000));
}
BENCHMARK(BM_Sign);

void BM_Verify(benchmark::State& state) {
  const auto& e = small_event();
  for (auto _ : state) {
    auto ok = nostr::verify(e);
    if (!ok) state.SkipWithError("verify failed");
    benchmark::DoNotOptimize(ok);
  }
}
BENCHMARK(BM_Verify);

// Every event from another author, more authors than the parsed-key cache
// holds: each verification parses its public key.
void BM_VerifyManyAuthors(benchmark::State& state) {
  // Static because Google Benchmark may call this function several times while it settles the
  // iteration count or repeats the run; the 256 keys and signatures are then made only once.
  static const std::vector<nostr::Event> events = [] {
    std::vector<nostr::Event> out;
    for (int i = 0; i < 256; ++i) out.push_back(*nostr::sign(small_draft(), *nostr::SecretKey::generate(), 1700000000));
    return out;
  }();
  std::size_t i = 0;
  for (auto _ : state) {
    // The index wraps round: iteration 256 comes back to event 0, after 255 other authors have
    // been verified in between.
    auto ok = nostr::verify(events[i++ % events.size()]);
    if (!ok) state.SkipWithError("verify failed");
    benchmark::DoNotOptimize(ok);
  }
}
BENCHMARK(BM_VerifyManyAuthors);

void BM_RawSha256(benchmark::State& state) {
  const auto& r = raw();
  unsigned char out[32];
  for (auto _ : state) {
    SHA256(reinterpret_cast<const unsigned char*>(r.serialized.data()), r.serialized.size(), out);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_RawSha256);

// Signs an id that is already computed, so no hashing is included.
void BM_RawSchnorrSign(benchmark::State& state) {
  const auto& r = raw();
  unsigned char sig[64];
  // Fixed auxiliary bytes, the first 1 and the other 31 zero, keep the cost of drawing randomness
  // out of the floor.
  const unsigned char aux[32] = {1};
  for (auto _ : state) {
    benchmark::DoNotOptimize(secp256k1_schnorrsig_sign32(r.ctx, sig, r.id.data(), &r.keypair, aux));
  }
}
BENCHMARK(BM_RawSchnorrSign);

// Signature check alone, over the stored id and an already parsed key. It appears in the benchmark
// table, but main() takes no ratio from it.
void BM_RawSchnorrVerify(benchmark::State& state) {
  const auto& r = raw();
  for (auto _ : state) {
    benchmark::DoNotOptimize(secp256k1_schnorrsig_verify(r.ctx, r.sig.data(), r.id.data(), 32, &r.pubkey));
  }
}
BENCHMARK(BM_RawSchnorrVerify);

// The floor for verification: hash the serialisation, check the signature.
void BM_RawVerifyPlusSha256(benchmark::State& state) {
  const auto& r = raw();
  unsigned char digest[32];
  for (auto _ : state) {
    SHA256(reinterpret_cast<const unsigned char*>(r.serialized.data()), r.serialized.size(), digest);
    benchmark::DoNotOptimize(secp256k1_schnorrsig_verify(r.ctx, r.sig.data(), digest, 32, &r.pubkey));
  }
}
BENCHMARK(BM_RawVerifyPlusSha256);

// The key agreement runs on the first call only; later messages reuse the result, so the NIP-44
// rows measure the cost per message.
const nip44::ConversationKey& conversation() {
  static const nip44::ConversationKey key = *nip44::conversation_key(
      bench_key(),
      nostr::PublicKey::from_hex("7e7e9c42a91bfef19fa929e5fda1b72e0ebc1a4c1141673e2794234d86addf4e").value());
  return key;
}

// 64 KiB stands for the largest plaintext NIP-44 allows (65535 bytes).
std::size_t plaintext_size(std::int64_t kib) { return kib == 64 ? 65535 : static_cast<std::size_t>(kib) * 1024; }

void BM_Nip44Encrypt(benchmark::State& state) {
  const std::string text(plaintext_size(state.range(0)), 'x');
  for (auto _ : state) benchmark::DoNotOptimize(nip44::encrypt(conversation(), text));
  // Throughput counts plaintext bytes, not the longer payload.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
// The arguments become part of the benchmark names, as in "BM_Nip44Encrypt/64", and main() looks
// the results up by those names.
BENCHMARK(BM_Nip44Encrypt)->Arg(1)->Arg(64);

void BM_Nip44Decrypt(benchmark::State& state) {
  const std::string text(plaintext_size(state.range(0)), 'x');
  // Encrypted once before the loop, so only decryption is timed.
  const std::string payload = *nip44::encrypt(conversation(), text);
  for (auto _ : state) {
    auto plain = nip44::decrypt(conversation(), payload);
    if (!plain) state.SkipWithError("decrypt failed");
    benchmark::DoNotOptimize(plain);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_Nip44Decrypt)->Arg(1)->Arg(64);

}  // namespace

int main(int argc, char** argv) {
  // Runs before the flags are parsed, so the event is written whichever benchmarks are selected.
  if (const char* path = std::getenv("VORN_BENCH_EVENT_OUT")) {
    std::ofstream(path) << nostr::to_json(small_event()) << '\n';
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  vorn::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  // ns() gives 0 for a benchmark that was filtered out or ended in an error, hence the checks for
  // values above zero before each division.
  const double ours = reporter.ns("BM_Verify");
  const double many = reporter.ns("BM_VerifyManyAuthors");
  const double floor = reporter.ns("BM_RawVerifyPlusSha256");
  const double serialize = reporter.ns("BM_CanonicalSerializationAndId");
  const double sha = reporter.ns("BM_RawSha256");
  const double sign = reporter.ns("BM_Sign");
  const double raw_sign = reporter.ns("BM_RawSchnorrSign");
  // Both verify figures are needed for any of the summary: a filter that drops one of them also
  // silences the signing and NIP-44 lines.
  if (ours > 0 && floor > 0) {
    if (reporter.table()) std::printf("\n");
    if (serialize > 0 && sha > 0) {
      std::printf(
          "serialisation and id: ours %.0f ns, raw SHA-256 of the same bytes %.0f ns, ratio %.3f (goal: at most "
          "1.50)\n",
          serialize, sha, serialize / sha);
    }
    // With a raw sign of 20000 ns, a hash of 300 ns and ours at 21000 ns, the ratio is 21000 /
    // 20300, about 1.034.
    if (sign > 0 && raw_sign > 0 && sha > 0) {
      std::printf("sign: ours %.0f ns, raw secp256k1 sign + SHA-256 %.0f ns, ratio %.3f (goal: at most 1.10)\n", sign,
                  raw_sign + sha, sign / (raw_sign + sha));
    }
    std::printf("verify: ours %.0f ns, raw secp256k1 verify + SHA-256 %.0f ns, ratio %.3f (goal: at most 1.06)\n", ours,
                floor, ours / floor);
    // Divided by the same floor, whose key is already parsed, so the cost of parsing shows up in
    // the ratio.
    if (many > 0) {
      std::printf(
          "verify, a new author each time (key parse included): %.0f ns, ratio %.3f (goal: at most 1.25, the parse "
          "of the key about a fifth of a verify)\n",
          many, many / floor);
    }
    // NIP-44 by the time one message takes: the largest plaintext within a
    // millisecond, a short one within a few tens of microseconds.
    struct Nip44Row {
      const char* name;
      const char* label;
      double goal_us;
    };
    // Each name must match a registered benchmark and its argument exactly; otherwise the lookup
    // gives 0 and the row is silently left out.
    for (const Nip44Row& row : {Nip44Row{"BM_Nip44Encrypt/1", "NIP-44 encrypt, 1 KiB", 25},
                                Nip44Row{"BM_Nip44Decrypt/1", "NIP-44 decrypt, 1 KiB", 25},
                                Nip44Row{"BM_Nip44Encrypt/64", "NIP-44 encrypt, 64 KiB", 1000},
                                Nip44Row{"BM_Nip44Decrypt/64", "NIP-44 decrypt, 64 KiB", 1000}}) {
      if (const double ns = reporter.ns(row.name); ns > 0) {
        std::printf("%s: %.1f us a message (goal: at most %.0f us)\n", row.label, ns / 1000, row.goal_us);
      }
    }
  }
  benchmark::Shutdown();
  return 0;
}
