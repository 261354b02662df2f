/*
 * Computes SHA-256 and HMAC-SHA-256, draws random bytes from the kernel and compares byte strings
 * without an early exit. One-shot hashing goes through sha256_with and hashing in parts through
 * Sha256Stream; both keep eight state words and pass whole 64-byte blocks to sha256_blocks, which
 * picks the CPU's SHA instructions or the portable rounds. HMAC runs two streams, the digest of
 * the inner one feeding the outer. A stream takes its updates first and then a single finish,
 * because the padding goes into the same state.
 */
#include "platform/nostr/crypto.hpp"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>

#include <openssl/crypto.h>
#include <sys/random.h>

#if defined(__x86_64__)
#include <cpuid.h>
#include <immintrin.h>
#endif

#include "platform/encoding/hex.hpp"

namespace vorn::platform::nostr {

namespace {

// SHA-256 of our own: event ids, NIP-98 payload hashes and signing are then
// done without loading libcrypto and setting up its providers, which costs
// a relay command more than all of its own work. (On event-sized inputs the
// one-shot OpenSSL call spends more on finding the algorithm than on the
// hash.)
constexpr std::array<std::uint32_t, 64> kRoundConstants = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

// Folds one 64-byte block into the state. The caller supplies the padding, so block must point at
// 64 readable bytes.
void sha256_block(std::array<std::uint32_t, 8>& state, const std::uint8_t* block) {
  std::array<std::uint32_t, 64> w;
  for (std::size_t i = 0; i < 16; ++i) {
    // Words are big-endian whatever the host's order: bytes 61 62 63 80 become 0x61626380.
    w[i] = (std::uint32_t{block[4 * i]} << 24) | (std::uint32_t{block[(4 * i) + 1]} << 16) |
           (std::uint32_t{block[(4 * i) + 2]} << 8) | std::uint32_t{block[(4 * i) + 3]};
  }
  // Each later word mixes those 2, 7, 15 and 16 places back, so the expansion has to run upwards.
  // Sums wrap modulo 2^32, as the algorithm requires.
  for (std::size_t i = 16; i < 64; ++i) {
    const std::uint32_t s0 = std::rotr(w[i - 15], 7) ^ std::rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
    const std::uint32_t s1 = std::rotr(w[i - 2], 17) ^ std::rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
    w[i] = w[i - 16] + s0 + w[i - 7] + s1;
  }
  // The binding is to a copy, which leaves state untouched until the rounds are added to it at the
  // end.
  auto [a, b, c, d, e, f, g, h] = state;
  for (std::size_t i = 0; i < 64; ++i) {
    const std::uint32_t t1 =
        h + (std::rotr(e, 6) ^ std::rotr(e, 11) ^ std::rotr(e, 25)) + ((e & f) ^ (~e & g)) + kRoundConstants[i] + w[i];
    const std::uint32_t t2 = (std::rotr(a, 2) ^ std::rotr(a, 13) ^ std::rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
    // Shifting from h upwards reads each variable before it is overwritten; e must take the old d
    // before d takes c.
    h = g;
    g = f;
    f = e;
    e = d + t1;
    d = c;
    c = b;
    b = a;
    a = t1 + t2;
  }
  const std::array<std::uint32_t, 8> add = {a, b, c, d, e, f, g, h};
  for (std::size_t i = 0; i < 8; ++i) state[i] += add[i];
}

#if defined(__x86_64__)
// The same rounds on the CPU's SHA instructions, four at a time: several
// times faster, as fast as OpenSSL's, where the CPU has them.
__attribute__((target("sha,sse4.1,ssse3"))) void sha256_blocks_sha_ni(std::array<std::uint32_t, 8>& state,
                                                                      const std::uint8_t* data, std::size_t blocks) {
  // Reverses the bytes inside each 32-bit lane, turning big-endian message words into native ones.
  const __m128i byte_swap = _mm_set_epi64x(0x0c0d0e0f08090a0bULL, 0x0405060700010203ULL);
  __m128i tmp = _mm_loadu_si128(reinterpret_cast<const __m128i*>(&state[0]));
  __m128i state1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(&state[4]));
  // The round instructions want the state split as ABEF and CDGH, not in memory order, so it is
  // rearranged once before the blocks and put back once after them.
  tmp = _mm_shuffle_epi32(tmp, 0xB1);                // CDAB
  state1 = _mm_shuffle_epi32(state1, 0x1B);          // EFGH
  __m128i state0 = _mm_alignr_epi8(tmp, state1, 8);  // ABEF
  state1 = _mm_blend_epi16(state1, tmp, 0xF0);       // CDGH
  for (std::size_t block = 0; block < blocks; ++block, data += 64) {
    const __m128i abef = state0;
    const __m128i cdgh = state1;
    std::array<__m128i, 4> w;
    // Each pass does four rounds, 16 * 4 = 64 in all. w is a ring of the last 16 schedule words,
    // with w[g % 4] holding the four this pass uses.
    for (std::size_t g = 0; g < 16; ++g) {
      if (g < 4) {
        w[g] = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(data + (16 * g))), byte_swap);
      }
      __m128i msg = _mm_add_epi32(w[g % 4], _mm_loadu_si128(reinterpret_cast<const __m128i*>(&kRoundConstants[4 * g])));
      // One instruction does two rounds, using the low two words of msg. Its result becomes the
      // new ABEF while the old ABEF serves as CDGH, which is why the two variables swap places in
      // the second call.
      state1 = _mm_sha256rnds2_epu32(state1, state0, msg);
      // The first four groups come straight from the block, so expansion starts at g = 3 by making
      // group 4, and stops after g = 14 has made group 15.
      if (g >= 3 && g < 15) {
        __m128i& next = w[(g + 1) % 4];
        // Shifting the two newest groups by one word lines up the words 7 places back. For g = 3
        // that is w[9] to w[12], as needed for w[16] to w[19].
        next = _mm_add_epi32(next, _mm_alignr_epi8(w[g % 4], w[(g + 3) % 4], 4));
        next = _mm_sha256msg2_epu32(next, w[g % 4]);
      }
      // Moves the upper two words down for the second pair of rounds.
      msg = _mm_shuffle_epi32(msg, 0x0E);
      state0 = _mm_sha256rnds2_epu32(state0, state1, msg);
      // Begins the expansion of a group two passes before it is finished. It has to follow the
      // step above, which still reads this slot as plain schedule words; the last one, at g = 12,
      // prepares group 15.
      if (g >= 1 && g < 13) w[(g + 3) % 4] = _mm_sha256msg1_epu32(w[(g + 3) % 4], w[g % 4]);
    }
    state0 = _mm_add_epi32(state0, abef);
    state1 = _mm_add_epi32(state1, cdgh);
  }
  tmp = _mm_shuffle_epi32(state0, 0x1B);        // FEBA
  state1 = _mm_shuffle_epi32(state1, 0xB1);     // DCHG
  state0 = _mm_blend_epi16(tmp, state1, 0xF0);  // DCBA
  state1 = _mm_alignr_epi8(state1, tmp, 8);     // ABEF
  _mm_storeu_si128(reinterpret_cast<__m128i*>(&state[0]), state0);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(&state[4]), state1);
}

bool cpu_has_sha_ni() {
  // CPUID is queried once and the answer kept, since a static local is initialised on first use
  // only.
  static const bool has = [] {
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    if (__get_cpuid(1, &eax, &ebx, &ecx, &edx) == 0) return false;
    const bool ssse3 = (ecx & (1U << 9)) != 0;
    const bool sse41 = (ecx & (1U << 19)) != 0;
    if (__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx) == 0) return false;
    // The SHA bit alone isn't enough: the code also uses SSSE3 byte shuffles and SSE4.1 blends, so
    // it needs all three bits.
    return ssse3 && sse41 && (ebx & (1U << 29)) != 0;
  }();
  return has;
}
#endif

void sha256_blocks(std::array<std::uint32_t, 8>& state, const std::uint8_t* data, std::size_t blocks,
                   bool allow_cpu_extensions) {
#if defined(__x86_64__)
  // Both paths advance the state identically, so the flag changes speed and not the result.
  if (allow_cpu_extensions && cpu_has_sha_ni()) {
    sha256_blocks_sha_ni(state, data, blocks);
    return;
  }
#endif
  for (std::size_t i = 0; i < blocks; ++i) sha256_block(state, data + (64 * i));
}

Digest sha256_with(std::span<const std::uint8_t> data, bool allow_cpu_extensions) {
  std::array<std::uint32_t, 8> state = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                        0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
  // Full blocks are hashed where they lie; only the remainder, at most 63 bytes, is copied.
  const std::size_t whole = data.size() / 64 * 64;
  sha256_blocks(state, data.data(), whole / 64, allow_cpu_extensions);
  // The rest, the 0x80 marker and the bit length fill one or two blocks.
  std::array<std::uint8_t, 128> tail{};
  const std::size_t rest = data.size() - whole;
  if (rest != 0) std::memcpy(tail.data(), data.data() + whole, rest);
  tail[rest] = 0x80;
  // The marker takes one byte and the length eight. With 55 bytes left, 55 + 1 + 8 fills one block
  // exactly; with 56 a second block is needed.
  const std::size_t tail_size = rest < 56 ? 64 : 128;
  const std::uint64_t bits = static_cast<std::uint64_t>(data.size()) * 8;
  // Written big-endian at the very end of the padding: three bytes of input are 24 bits, so the
  // last byte is 24 and the seven before it are 0.
  for (std::size_t i = 0; i < 8; ++i) tail[tail_size - 1 - i] = static_cast<std::uint8_t>(bits >> (8 * i));
  sha256_blocks(state, tail.data(), tail_size / 64, allow_cpu_extensions);
  Digest out;
  for (std::size_t i = 0; i < 8; ++i) {
    for (std::size_t j = 0; j < 4; ++j) out[(4 * i) + j] = static_cast<std::uint8_t>(state[i] >> (24 - (8 * j)));
  }
  return out;
}

// SHA-256 over data given in parts, for HMAC.
class Sha256Stream {
 public:
  Sha256Stream() = default;
  Sha256Stream(const Sha256Stream&) = delete;
  Sha256Stream& operator=(const Sha256Stream&) = delete;
  ~Sha256Stream() {
    // The state after a key's block stands for the key.
    secure_wipe(buffer_);
    secure_wipe(std::span(reinterpret_cast<std::uint8_t*>(state_.data()), sizeof state_));
  }

  void update(std::span<const std::uint8_t> data) {
    total_ += data.size();
    // Completes a partly filled block before anything else. With 60 bytes held and 10 arriving, 4
    // finish the block and 6 are kept for later.
    if (used_ != 0) {
      const std::size_t take = std::min(buffer_.size() - used_, data.size());
      std::memcpy(buffer_.data() + used_, data.data(), take);
      used_ += take;
      data = data.subspan(take);
      // Still short of a block, so all the input is in the buffer and there is nothing to hash
      // yet.
      if (used_ < buffer_.size()) return;
      sha256_blocks(state_, buffer_.data(), 1, true);
      used_ = 0;
    }
    const std::size_t whole = data.size() / 64;
    if (whole != 0) sha256_blocks(state_, data.data(), whole, true);
    data = data.subspan(whole * 64);
    if (!data.empty()) std::memcpy(buffer_.data(), data.data(), data.size());
    // Below 64 here, so the buffer is never left full between calls; finish() counts on that.
    used_ = data.size();
  }

  Digest finish() {
    // Taken before the padding goes through update(), which adds to total_ as well.
    const std::uint64_t bits = total_ * 8;
    // The longest padding occurs at used_ = 56: 64 bytes of marker and zeros plus 8 of length make
    // 72.
    std::array<std::uint8_t, 72> tail{};
    tail[0] = 0x80;
    // The marker and zeros up to 56 bytes past a block's start, then the length.
    const std::size_t zeros = (used_ < 56 ? 56 - used_ : 120 - used_);
    for (std::size_t i = 0; i < 8; ++i) tail[zeros + 7 - i] = static_cast<std::uint8_t>(bits >> (8 * i));
    // The padding ends exactly on a block boundary, so this call hashes everything held and state_
    // is final when it is read below.
    update(std::span(tail).first(zeros + 8));
    Digest out;
    for (std::size_t i = 0; i < 8; ++i) {
      for (std::size_t j = 0; j < 4; ++j) out[(4 * i) + j] = static_cast<std::uint8_t>(state_[i] >> (24 - (8 * j)));
    }
    return out;
  }

 private:
  std::array<std::uint32_t, 8> state_ = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                         0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
  std::array<std::uint8_t, 64> buffer_{};
  // Bytes waiting in buffer_.
  std::size_t used_ = 0;
  // Message length in bytes, converted to bits only in finish().
  std::uint64_t total_ = 0;
};

}  // namespace

Digest sha256(std::span<const std::uint8_t> data) { return sha256_with(data, true); }

namespace detail {
// Lets the portable rounds be run even on a CPU that has the SHA instructions.
Digest sha256_portable(std::span<const std::uint8_t> data) { return sha256_with(data, false); }
}  // namespace detail

Digest sha256(std::string_view data) {
  return sha256(std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()));
}

std::string sha256_hex(std::string_view data) { return encoding::hex_encode(sha256(data)); }

Digest hmac_sha256(std::span<const std::uint8_t> key, std::span<const std::uint8_t> data) {
  return hmac_sha256(key, {data});
}

Digest hmac_sha256(std::span<const std::uint8_t> key, std::initializer_list<std::span<const std::uint8_t>> parts) {
  // Over our own SHA-256 as well: OpenSSL's HMAC would set up its providers,
  // which maps about 2 MB of libcrypto into a process that only needed this.
  std::array<std::uint8_t, 64> pad{};
  // HMAC wants a key of exactly one block. Longer keys are replaced by their 32-byte digest and
  // shorter ones keep the zeros already in pad; a 64-byte key is used as it is.
  if (key.size() > pad.size()) {
    Digest hashed = sha256(key);
    std::memcpy(pad.data(), hashed.data(), hashed.size());
    secure_wipe(hashed);
  } else if (!key.empty()) {
    std::memcpy(pad.data(), key.data(), key.size());
  }
  for (auto& b : pad) b ^= 0x36;
  Sha256Stream inner;
  inner.update(pad);
  for (const auto part : parts) inner.update(part);
  Digest inner_digest = inner.finish();
  // Removes the inner pad and applies the outer one in a single XOR, as k ^ 0x36 ^ 0x36 ^ 0x5c is
  // k ^ 0x5c, so no second copy of the key is needed.
  for (auto& b : pad) b ^= 0x36 ^ 0x5c;
  Sha256Stream outer;
  outer.update(pad);
  outer.update(inner_digest);
  // The outer stream has absorbed both values by now, so they can be wiped before it finishes.
  secure_wipe(pad);
  secure_wipe(inner_digest);
  return outer.finish();
}

bool random_bytes(std::span<std::uint8_t> out) {
  // The kernel's generator, as OpenSSL's is seeded from: no library to load.
  std::size_t filled = 0;
  while (filled < out.size()) {
    // The kernel may return fewer bytes than asked for, hence the loop and the moving offset.
    const ssize_t n = ::getrandom(out.data() + filled, out.size() - filled, 0);
    // A signal interrupted the call before it gave any bytes, so the same request is repeated.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // Clears the part already filled, so a failed call doesn't leave a partly random buffer
      // behind.
      secure_wipe(out);
      return false;
    }
    filled += static_cast<std::size_t>(n);
  }
  return true;
}

bool constant_time_equal(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  // The lengths must match first, because CRYPTO_memcmp reads a.size() bytes from both sides. Its
  // running time doesn't depend on where the contents differ, though a length mismatch returns at
  // once.
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace vorn::platform::nostr
