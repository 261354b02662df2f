#include "platform/nostr/nip44.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ostream>
#include <vector>

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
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
constexpr std::size_t kMinPayloadChars = 132;
constexpr std::size_t kMaxPayloadChars = 87472;
constexpr std::size_t kMinDecoded = 99;
constexpr std::size_t kMaxDecoded = 65603;
constexpr std::string_view kSalt = "nip44-v2";

std::unexpected<Nip44Error> fail(std::string text) { return std::unexpected(Nip44Error{std::move(text)}); }

// OpenSSL algorithm objects are fetched once; the fetched objects are
// immutable and shared by all threads.
EVP_KDF* hkdf_algorithm() {
  static EVP_KDF* const kdf = [] {
    EVP_KDF* k = EVP_KDF_fetch(nullptr, OSSL_KDF_NAME_HKDF, nullptr);
    if (k == nullptr) invariant::fail("OpenSSL has no HKDF");
    return k;
  }();
  return kdf;
}

EVP_MAC* hmac_algorithm() {
  static EVP_MAC* const mac = [] {
    EVP_MAC* m = EVP_MAC_fetch(nullptr, OSSL_MAC_NAME_HMAC, nullptr);
    if (m == nullptr) invariant::fail("OpenSSL has no HMAC");
    return m;
  }();
  return mac;
}

const EVP_CIPHER* chacha_algorithm() {
  static const EVP_CIPHER* const cipher = [] {
    EVP_CIPHER* c = EVP_CIPHER_fetch(nullptr, "ChaCha20", nullptr);
    if (c == nullptr) invariant::fail("OpenSSL has no ChaCha20");
    return c;
  }();
  return cipher;
}

bool hkdf(int mode, std::span<const std::uint8_t> key, std::span<const std::uint8_t> salt_or_info,
          std::span<std::uint8_t> out) {
  EVP_KDF_CTX* ctx = EVP_KDF_CTX_new(hkdf_algorithm());
  if (ctx == nullptr) return false;
  char digest[] = "SHA256";
  OSSL_PARAM params[5];
  std::size_t n = 0;
  params[n++] = OSSL_PARAM_construct_int(OSSL_KDF_PARAM_MODE, &mode);
  params[n++] = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0);
  params[n++] =
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<std::uint8_t*>(key.data()), key.size());
  params[n++] = OSSL_PARAM_construct_octet_string(
      mode == EVP_KDF_HKDF_MODE_EXTRACT_ONLY ? OSSL_KDF_PARAM_SALT : OSSL_KDF_PARAM_INFO,
      const_cast<std::uint8_t*>(salt_or_info.data()), salt_or_info.size());
  params[n++] = OSSL_PARAM_construct_end();
  const bool ok = EVP_KDF_derive(ctx, out.data(), out.size(), params) == 1;
  EVP_KDF_CTX_free(ctx);
  return ok;
}

// HMAC-SHA256(key, aad || message).
bool hmac_aad(std::span<const std::uint8_t> key, std::span<const std::uint8_t> aad,
              std::span<const std::uint8_t> message, std::span<std::uint8_t, 32> out) {
  EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(hmac_algorithm());
  if (ctx == nullptr) return false;
  char digest[] = "SHA256";
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                         OSSL_PARAM_construct_end()};
  std::size_t len = 0;
  const bool ok = EVP_MAC_init(ctx, key.data(), key.size(), params) == 1 &&
                  EVP_MAC_update(ctx, aad.data(), aad.size()) == 1 &&
                  EVP_MAC_update(ctx, message.data(), message.size()) == 1 &&
                  EVP_MAC_final(ctx, out.data(), &len, out.size()) == 1 && len == 32;
  EVP_MAC_CTX_free(ctx);
  return ok;
}

// ChaCha20 (RFC 8439) with counter 0; OpenSSL's IV is counter(LE32) || nonce.
bool chacha20(std::span<const std::uint8_t, 32> key, std::span<const std::uint8_t, 12> nonce,
              std::span<const std::uint8_t> in, std::uint8_t* out) {
  std::uint8_t iv[16] = {0, 0, 0, 0};
  std::copy(nonce.begin(), nonce.end(), iv + 4);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  if (ctx == nullptr) return false;
  int len = 0;
  const bool ok = EVP_EncryptInit_ex2(ctx, chacha_algorithm(), key.data(), iv, nullptr) == 1 &&
                  EVP_EncryptUpdate(ctx, out, &len, in.data(), static_cast<int>(in.size())) == 1 &&
                  static_cast<std::size_t>(len) == in.size();
  EVP_CIPHER_CTX_free(ctx);
  return ok;
}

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

  std::array<std::uint8_t, 32> shared_x;
  if (secp256k1_ecdh(ctx, shared_x.data(), &point, secret.secret_bytes().data(), copy_x, nullptr) != 1) {
    secure_wipe(shared_x);
    return fail("ECDH failed");
  }
  const auto salt = std::span(reinterpret_cast<const std::uint8_t*>(kSalt.data()), kSalt.size());
  std::array<std::uint8_t, 32> prk;
  const bool ok = hkdf(EVP_KDF_HKDF_MODE_EXTRACT_ONLY, shared_x, salt, prk);
  secure_wipe(shared_x);
  if (!ok) {
    secure_wipe(prk);
    return fail("HKDF-extract failed");
  }
  ConversationKey key = ConversationKey::from_bytes(prk);
  secure_wipe(prk);
  return key;
}

MessageKeys message_keys(const ConversationKey& key, std::span<const std::uint8_t, 32> nonce) {
  std::array<std::uint8_t, 76> okm;
  if (!hkdf(EVP_KDF_HKDF_MODE_EXPAND_ONLY, key.bytes(), nonce, okm)) invariant::fail("HKDF-expand failed");
  MessageKeys keys;
  std::copy(okm.begin(), okm.begin() + 32, keys.chacha_key.begin());
  std::copy(okm.begin() + 32, okm.begin() + 44, keys.chacha_nonce.begin());
  std::copy(okm.begin() + 44, okm.end(), keys.hmac_key.begin());
  secure_wipe(okm);
  return keys;
}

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
  body[0] = static_cast<std::uint8_t>(plaintext.size() >> 8);
  body[1] = static_cast<std::uint8_t>(plaintext.size());
  std::copy(plaintext.begin(), plaintext.end(), body + 2);
  if (!chacha20(keys.chacha_key, keys.chacha_nonce, std::span(body, padded_len), body)) {
    secure_wipe(payload);
    return fail("ChaCha20 failed");
  }
  if (!hmac_aad(keys.hmac_key, nonce, std::span(body, padded_len), std::span<std::uint8_t, 32>(body + padded_len, 32)))
    return fail("HMAC failed");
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
  if (!data) return fail("invalid base64: " + data.error().text);
  if (data->size() < kMinDecoded || data->size() > kMaxDecoded)
    return fail("invalid payload length: " + std::to_string(data->size()) + " decoded bytes (expected " +
                std::to_string(kMinDecoded) + " to " + std::to_string(kMaxDecoded) + ")");
  if ((*data)[0] != kVersion) return fail("unknown encryption version " + std::to_string((*data)[0]));

  std::vector<std::uint8_t>& bytes = *data;
  const auto nonce = std::span<const std::uint8_t, 32>(bytes.data() + 1, 32);
  const std::span<std::uint8_t> body(bytes.data() + 33, bytes.size() - 65);
  const auto mac = std::span<const std::uint8_t>(bytes).last<32>();

  const MessageKeys keys = message_keys(key, nonce);
  std::array<std::uint8_t, 32> expected_mac;
  if (!hmac_aad(keys.hmac_key, nonce, body, expected_mac)) return fail("HMAC failed");
  if (!constant_time_equal(expected_mac, mac)) return fail("invalid MAC");

  // Decrypted in place; the buffer is wiped on every way out.
  struct Wipe {
    std::vector<std::uint8_t>& v;
    ~Wipe() { secure_wipe(v); }
  } wipe{bytes};
  if (!chacha20(keys.chacha_key, keys.chacha_nonce, body, body.data())) return fail("ChaCha20 failed");
  const std::size_t len = std::size_t{body[0]} << 8 | body[1];
  if (len < kMinPlaintextSize || body.size() != 2 + calc_padded_len(len)) return fail("invalid padding");
  return std::string(body.begin() + 2, body.begin() + 2 + static_cast<std::ptrdiff_t>(len));
}

}  // namespace vorn::platform::nostr::nip44
