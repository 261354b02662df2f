/*
 * Turns a secret key and a peer's public key into a shared conversation key, and uses that key to
 * seal and open text payloads. conversation_key does ECDH and the extract step of HKDF;
 * message_keys expands the result with a per-message nonce into a cipher key, a cipher nonce and a
 * MAC key. encrypt pads, enciphers and then authenticates; decrypt checks sizes, version and MAC
 * before it deciphers, and the padding afterwards. Both rely on the same byte layout: version,
 * 32-byte nonce, ciphertext, 32-byte MAC.
 */
#include "platform/nostr/nip44.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdio>
#include <cstdlib>
#include <ostream>
#include <vector>

#include <secp256k1.h>
#include <secp256k1_ecdh.h>

#include "platform/encoding/base64.hpp"
#include "platform/invariant/invariant.hpp"
#include "platform/nostr/crypto.hpp"
#include "platform/nostr/secp.hpp"
#include "platform/result/result.hpp"

namespace vorn::platform::nostr::nip44 {
namespace enc = vorn::platform::encoding;

namespace {

constexpr std::uint8_t kVersion = 2;
// The smallest payload has 1 version byte, 32 of nonce, 2 of length, 32 of padded text and 32 of
// MAC, 99 in all; the largest has 65536 of padded text, so 65603. Base64 writes 4 characters for
// every 3 bytes begun: 33 groups give 132 characters and 21868 give 87472.
constexpr std::size_t kMinPayloadChars = 132;
constexpr std::size_t kMaxPayloadChars = 87472;
constexpr std::size_t kMinDecoded = 99;
constexpr std::size_t kMaxDecoded = 65603;
constexpr std::string_view kSalt = "nip44-v2";

std::unexpected<Nip44Error> fail(std::string text) { return std::unexpected(Nip44Error{std::move(text)}); }

// HKDF-SHA256 (RFC 5869), ChaCha20 and HMAC on our own SHA-256: OpenSSL's
// would set up its providers on the first use, which maps about 2 MB of
// libcrypto into a harness that decrypts one memory record.
Digest hkdf_extract(std::span<const std::uint8_t> salt, std::span<const std::uint8_t> key) {
  return hmac_sha256(salt, {key});
}

// Each block is the HMAC of the previous block, info and a counter byte that starts at 1. The 76
// bytes that message_keys asks for take three blocks, with 12 bytes used from the last. The
// one-byte counter limits out to 255 blocks of 32 bytes.
void hkdf_expand(std::span<const std::uint8_t> prk, std::span<const std::uint8_t> info, std::span<std::uint8_t> out) {
  Digest block{};
  std::size_t filled = 0;
  for (std::uint8_t counter = 1; filled < out.size(); ++counter) {
    const std::span<const std::uint8_t> previous = counter == 1 ? std::span<const std::uint8_t>() : block;
    block = hmac_sha256(prk, {previous, info, std::span(&counter, 1)});
    const std::size_t take = std::min(block.size(), out.size() - filled);
    std::copy_n(block.begin(), take, out.begin() + static_cast<std::ptrdiff_t>(filled));
    filled += take;
  }
  secure_wipe(block);
}

// HMAC-SHA256(key, aad || message).
void hmac_aad(std::span<const std::uint8_t> key, std::span<const std::uint8_t> aad,
              std::span<const std::uint8_t> message, std::span<std::uint8_t, 32> out) {
  Digest mac = hmac_sha256(key, {aad, message});
  std::copy(mac.begin(), mac.end(), out.begin());
  secure_wipe(mac);
}

std::uint32_t load_le32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[3]} << 24;
}

void quarter_round(std::array<std::uint32_t, 16>& x, std::size_t a, std::size_t b, std::size_t c, std::size_t d) {
  x[a] += x[b];
  x[d] = std::rotl(x[d] ^ x[a], 16);
  x[c] += x[d];
  x[b] = std::rotl(x[b] ^ x[c], 12);
  x[a] += x[b];
  x[d] = std::rotl(x[d] ^ x[a], 8);
  x[c] += x[d];
  x[b] = std::rotl(x[b] ^ x[c], 7);
}

// ChaCha20 (RFC 8439) from block counter 0; `out` may be `in`.
void chacha20(std::span<const std::uint8_t, 32> key, std::span<const std::uint8_t, 12> nonce,
              std::span<const std::uint8_t> in, std::uint8_t* out) {
  std::array<std::uint32_t, 16> state = {0x61707865, 0x3320646e, 0x79622d32, 0x6b206574};
  for (std::size_t i = 0; i < 8; ++i) state[4 + i] = load_le32(key.data() + (4 * i));
  state[12] = 0;
  for (std::size_t i = 0; i < 3; ++i) state[13 + i] = load_le32(nonce.data() + (4 * i));
  std::array<std::uint32_t, 16> x{};
  std::array<std::uint8_t, 64> stream{};
  for (std::size_t at = 0; at < in.size(); at += stream.size()) {
    x = state;
    for (int round = 0; round < 10; ++round) {
      quarter_round(x, 0, 4, 8, 12);
      quarter_round(x, 1, 5, 9, 13);
      quarter_round(x, 2, 6, 10, 14);
      quarter_round(x, 3, 7, 11, 15);
      quarter_round(x, 0, 5, 10, 15);
      quarter_round(x, 1, 6, 11, 12);
      quarter_round(x, 2, 7, 8, 13);
      quarter_round(x, 3, 4, 9, 14);
    }
    for (std::size_t i = 0; i < 16; ++i) {
      const std::uint32_t word = x[i] + state[i];
      for (std::size_t j = 0; j < 4; ++j) stream[(4 * i) + j] = static_cast<std::uint8_t>(word >> (8 * j));
    }
    const std::size_t n = std::min(stream.size(), in.size() - at);
    // The last block may be short, so n cuts the keystream to the bytes that are left. Each output
    // byte depends only on the input byte at the same place, which is what lets the callers work
    // in place.
    for (std::size_t i = 0; i < n; ++i) out[at + i] = in[at + i] ^ stream[i];
    ++state[12];
  }
  const auto words = [](std::array<std::uint32_t, 16>& w) {
    return std::span(reinterpret_cast<std::uint8_t*>(w.data()), sizeof w);
  };
  secure_wipe(words(state));
  secure_wipe(words(x));
  secure_wipe(stream);
}

// Hash callback for secp256k1_ecdh: it hands back the raw x coordinate instead of the library's
// default SHA-256 hash, because the HKDF extract step takes x itself as its input. Returning 1
// reports success.
int copy_x(unsigned char* output, const unsigned char* x32, const unsigned char*, void*) {
  std::copy(x32, x32 + 32, output);
  return 1;
}

}  // namespace

// ---- ConversationKey ----

ConversationKey ConversationKey::from_bytes(std::span<const std::uint8_t, 32> bytes) {
  ConversationKey key;
  std::copy(bytes.begin(), bytes.end(), key.bytes_.begin());
  return key;
}

// Each copy owns its bytes and wipes them in its own destructor. No move operations are declared,
// so moving a key copies it and the source keeps its bytes until it is destroyed.
ConversationKey::ConversationKey(const ConversationKey& other) : bytes_(other.bytes_) {}

ConversationKey& ConversationKey::operator=(const ConversationKey& other) {
  bytes_ = other.bytes_;
  return *this;
}

ConversationKey::~ConversationKey() { secure_wipe(bytes_); }

void PrintTo(const ConversationKey&, std::ostream* os) { *os << "ConversationKey(redacted)"; }

MessageKeys::~MessageKeys() {
  secure_wipe(chacha_key);
  secure_wipe(chacha_nonce);
  secure_wipe(hmac_key);
}

vorn::Result<ConversationKey, Nip44Error> conversation_key(const SecretKey& secret, const PublicKey& peer) {
  const secp256k1_context* ctx = detail::secp_context();
  // The x-only key stands for the point with even y (BIP-340).
  std::uint8_t compressed[33];
  compressed[0] = 0x02;
  std::copy(peer.bytes().begin(), peer.bytes().end(), compressed + 1);
  secp256k1_pubkey point;
  if (secp256k1_ec_pubkey_parse(ctx, &point, compressed, sizeof compressed) != 1)
    return fail("invalid public key: not a point on the curve");

  // Both parties reach the same point up to the sign of y, and taking x alone drops that sign, so
  // the 32 bytes agree on both sides.
  std::array<std::uint8_t, 32> shared_x;
  if (secp256k1_ecdh(ctx, shared_x.data(), &point, secret.secret_bytes().data(), copy_x, nullptr) != 1) {
    secure_wipe(shared_x);
    return fail("ECDH failed");
  }
  const auto salt = std::span(reinterpret_cast<const std::uint8_t*>(kSalt.data()), kSalt.size());
  Digest prk = hkdf_extract(salt, shared_x);
  secure_wipe(shared_x);
  ConversationKey key = ConversationKey::from_bytes(prk);
  secure_wipe(prk);
  return key;
}

MessageKeys message_keys(const ConversationKey& key, std::span<const std::uint8_t, 32> nonce) {
  // The 76 bytes are cut in a fixed order: 0 to 31 are the cipher key, 32 to 43 the cipher nonce,
  // 44 to 75 the MAC key. Sender and receiver must cut alike, or the MAC will not match.
  std::array<std::uint8_t, 76> okm;
  hkdf_expand(key.bytes(), nonce, okm);
  MessageKeys keys;
  std::copy(okm.begin(), okm.begin() + 32, keys.chacha_key.begin());
  std::copy(okm.begin() + 32, okm.begin() + 44, keys.chacha_nonce.begin());
  std::copy(okm.begin() + 44, okm.end(), keys.hmac_key.begin());
  secure_wipe(okm);
  return keys;
}

// Rounds up to a multiple of a chunk that grows with the length. For 33 bytes the chunk is 32 and
// the result 64; for 257 bytes next_power is 512 and the chunk 64, so the result is 64 * (256 / 64
// + 1) = 320.
std::size_t calc_padded_len(std::size_t unpadded_len) {
  if (unpadded_len <= 32) return 32;
  std::size_t next_power = 1;
  while (next_power < unpadded_len) next_power <<= 1;  // 1 << (floor(log2(len - 1)) + 1)
  const std::size_t chunk = next_power <= 256 ? 32 : next_power / 8;
  return chunk * ((unpadded_len - 1) / chunk + 1);
}

vorn::Result<std::string, Nip44Error> encrypt(const ConversationKey& key, std::string_view plaintext,
                                              std::span<const std::uint8_t, 32> nonce) {
  if (plaintext.size() < kMinPlaintextSize || plaintext.size() > kMaxPlaintextSize)
    return fail("invalid plaintext length: must be between 1 and 65535 bytes, got " + std::to_string(plaintext.size()));
  const MessageKeys keys = message_keys(key, nonce);

  // version || nonce || ciphertext || mac; the padded plaintext is laid out
  // in the ciphertext slot and encrypted in place, so no plaintext copy stays.
  const std::size_t padded_len = 2 + calc_padded_len(plaintext.size());
  std::vector<std::uint8_t> payload(1 + 32 + padded_len + 32, 0);
  payload[0] = kVersion;
  std::copy(nonce.begin(), nonce.end(), payload.begin() + 1);
  std::uint8_t* body = payload.data() + 33;
  // The length goes first, high byte first: 1000 becomes 0x03 0xE8. Two bytes hold at most 65535,
  // the upper limit on the plaintext. The zeros the vector was created with serve as the padding
  // after the text.
  body[0] = static_cast<std::uint8_t>(plaintext.size() >> 8);
  body[1] = static_cast<std::uint8_t>(plaintext.size());
  std::copy(plaintext.begin(), plaintext.end(), body + 2);
  chacha20(keys.chacha_key, keys.chacha_nonce, std::span(body, padded_len), body);
  // The MAC is computed over the nonce and the finished ciphertext, so this must come after
  // chacha20; decrypt can then reject a changed message before it deciphers anything.
  hmac_aad(keys.hmac_key, nonce, std::span(body, padded_len), std::span<std::uint8_t, 32>(body + padded_len, 32));
  return enc::base64_encode(payload);
}

vorn::Result<std::string, Nip44Error> encrypt(const ConversationKey& key, std::string_view plaintext) {
  std::array<std::uint8_t, 32> nonce;
  if (!random_bytes(nonce)) return fail("the random source failed");
  return encrypt(key, plaintext, nonce);
}

vorn::Result<std::string, Nip44Error> decrypt(const ConversationKey& key, std::string_view payload) {
  if (payload.empty()) return fail("invalid payload length: 0");
  if (payload[0] == '#') return fail("unknown encryption version (non-base64 payload)");
  if (payload.size() < kMinPayloadChars || payload.size() > kMaxPayloadChars)
    return fail("invalid payload length: " + std::to_string(payload.size()) + " characters (expected " +
                std::to_string(kMinPayloadChars) + " to " + std::to_string(kMaxPayloadChars) + ")");
  auto data = enc::base64_decode(payload);
  if (!data) return fail(data.error().message());
  if (data->size() < kMinDecoded || data->size() > kMaxDecoded)
    return fail("invalid payload length: " + std::to_string(data->size()) + " decoded bytes (expected " +
                std::to_string(kMinDecoded) + " to " + std::to_string(kMaxDecoded) + ")");
  if ((*data)[0] != kVersion) return fail("unknown encryption version " + std::to_string((*data)[0]));

  std::vector<std::uint8_t>& bytes = *data;
  const auto nonce = std::span<const std::uint8_t, 32>(bytes.data() + 1, 32);
  // 65 is 1 version byte, 32 of nonce and 32 of MAC. The size check above leaves at least 34 bytes
  // here, so the subtraction cannot wrap and both length bytes exist.
  const std::span<std::uint8_t> body(bytes.data() + 33, bytes.size() - 65);
  const auto mac = std::span<const std::uint8_t>(bytes).last<32>();

  const MessageKeys keys = message_keys(key, nonce);
  std::array<std::uint8_t, 32> expected_mac;
  hmac_aad(keys.hmac_key, nonce, body, expected_mac);
  if (!constant_time_equal(expected_mac, mac)) return fail("invalid MAC");

  // Decrypted in place; the buffer is wiped on every way out.
  struct Wipe {
    std::vector<std::uint8_t>& v;
    ~Wipe() { secure_wipe(v); }
  } wipe{bytes};
  chacha20(keys.chacha_key, keys.chacha_nonce, body, body.data());
  const std::size_t len = std::size_t{body[0]} << 8 | body[1];
  // The body must have exactly the size that encrypt would have made for this len, which also
  // keeps the copy below inside the body. A len of 40, for example, needs 2 + 64 bytes.
  if (len < kMinPlaintextSize || body.size() != 2 + calc_padded_len(len)) return fail("invalid padding");
  // The returned string is built before the destructor of wipe runs, so the text is copied out
  // before the buffer is cleared.
  return std::string(body.begin() + 2, body.begin() + 2 + static_cast<std::ptrdiff_t>(len));
}

}  // namespace vorn::platform::nostr::nip44
