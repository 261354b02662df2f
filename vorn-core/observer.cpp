/*
 * Encrypts JSON text from one key to another with NIP-44 and reverses this for a received event.
 * Both payload overloads serialise their value and pass it to encrypt_observer_json, so the size
 * limit and the wiping sit in one place. Decryption goes through length, keys, decryption, UTF-8,
 * size and JSON in that order, and the first failure decides the error. Once a plaintext string is
 * held, every return path wipes it first.
 */
#include "vorn-core/observer.hpp"

#include "platform/json/json.hpp"
#include "platform/nostr/crypto.hpp"
#include "platform/nostr/nip44.hpp"
#include "platform/result/result.hpp"
#include "platform/text/text.hpp"

namespace vorn::core {

namespace nostr = platform::nostr;

// The braces fill kind, text and size by position, so the factories depend on the field order of
// the struct. Kinds that carry text leave size at 0, and the two length kinds leave text empty.
ObserverPayloadError ObserverPayloadError::nip44(std::string text) { return {Kind::Nip44, std::move(text), 0}; }
ObserverPayloadError ObserverPayloadError::json(std::string text) { return {Kind::Json, std::move(text), 0}; }
ObserverPayloadError ObserverPayloadError::bad_ciphertext_length(std::size_t len) {
  return {Kind::BadCiphertextLength, {}, len};
}
ObserverPayloadError ObserverPayloadError::plaintext_too_large(std::size_t len) {
  return {Kind::PlaintextTooLarge, {}, len};
}
ObserverPayloadError ObserverPayloadError::invalid_payload_field(std::string text) {
  return {Kind::InvalidPayloadField, std::move(text), 0};
}

std::string ObserverPayloadError::message() const {
  switch (kind) {
    case Kind::Nip44:
      return "NIP-44 error: " + text;
    case Kind::Json:
      return "JSON error: " + text;
    case Kind::BadCiphertextLength:
      return "invalid NIP-44 ciphertext length: " + std::to_string(size);
    case Kind::PlaintextTooLarge:
      return "observer plaintext exceeds " + std::to_string(kMaxObserverPlaintextBytes) + " bytes (got " +
             std::to_string(size) + ")";
    case Kind::InvalidPayloadField:
      return "invalid payload field: " + text;
  }
  return text;
}

namespace {

// The bytes must be overwritten before clear(), which sets the size to 0 and would leave the span
// with nothing to cover.
void wipe(std::string& s) {
  nostr::secure_wipe(std::span(reinterpret_cast<std::uint8_t*>(s.data()), s.size()));
  s.clear();
}

}  // namespace

vorn::Result<std::string, ObserverPayloadError> encrypt_observer_json(const nostr::SecretKey& sender,
                                                                      const nostr::PublicKey& recipient,
                                                                      std::string&& json_text) {
  std::string plaintext = std::move(json_text);
  // 65535 bytes still pass; 65536 are refused.
  if (plaintext.size() > kMaxObserverPlaintextBytes) {
    // Saved before the wipe, which empties the string; otherwise the error would report 0 bytes.
    std::size_t len = plaintext.size();
    wipe(plaintext);
    return std::unexpected(ObserverPayloadError::plaintext_too_large(len));
  }
  auto key = nostr::nip44::conversation_key(sender, recipient);
  if (!key) {
    wipe(plaintext);
    return std::unexpected(ObserverPayloadError::nip44(key.error().text));
  }
  auto ciphertext = nostr::nip44::encrypt(*key, plaintext);
  // Comes before the result is checked, so one call covers both success and failure.
  wipe(plaintext);
  if (!ciphertext) return std::unexpected(ObserverPayloadError::nip44(ciphertext.error().text));
  return std::move(*ciphertext);
}

vorn::Result<std::string, ObserverPayloadError> encrypt_observer_payload(const nostr::SecretKey& sender,
                                                                         const nostr::PublicKey& recipient,
                                                                         const platform::json::Json& payload) {
  // The serialised text is a temporary that the callee takes over and wipes. The payload itself is
  // const and stays as it is.
  return encrypt_observer_json(sender, recipient, platform::json::dump(payload));
}

vorn::Result<std::string, ObserverPayloadError> encrypt_observer_payload(const nostr::SecretKey& sender,
                                                                         const nostr::PublicKey& recipient,
                                                                         const platform::json::OrderedJson& payload) {
  return encrypt_observer_json(sender, recipient, platform::json::dump(payload));
}

// Looks at the length alone, so 132 characters of any text pass; the real test is the decryption.
bool content_looks_like_nip44(std::string_view content) {
  return content.size() >= kMinNip44PayloadLen && content.size() <= kMaxNip44PayloadLen;
}

vorn::Result<platform::json::Json, ObserverPayloadError> decrypt_observer_payload(const nostr::SecretKey& recipient,
                                                                                  const nostr::Event& event) {
  // Refuses impossible lengths before any key work: a content of 131 bytes gives
  // BadCiphertextLength with size 131.
  if (!content_looks_like_nip44(event.content)) {
    return std::unexpected(ObserverPayloadError::bad_ciphertext_length(event.content.size()));
  }
  auto author = nostr::PublicKey::from_hex(event.pubkey);
  // A malformed author key is reported under the same kind as a failed key derivation or
  // decryption; only the text tells them apart.
  if (!author) return std::unexpected(ObserverPayloadError::nip44(author.error().text));
  // NIP-44 gives both sides the same conversation key, so the recipient's secret with the author's
  // public key matches what the sender derived.
  auto key = nostr::nip44::conversation_key(recipient, *author);
  if (!key) return std::unexpected(ObserverPayloadError::nip44(key.error().text));
  auto plaintext = nostr::nip44::decrypt(*key, event.content);
  if (!plaintext) return std::unexpected(ObserverPayloadError::nip44(plaintext.error().text));

  // Tested before parsing, so bad bytes are reported as a Nip44 error and not as a Json one.
  if (!platform::text::is_valid_utf8(*plaintext)) {
    wipe(*plaintext);
    return std::unexpected(ObserverPayloadError::nip44("plaintext is not valid UTF-8"));
  }
  if (plaintext->size() > kMaxObserverPlaintextBytes) {
    std::size_t len = plaintext->size();
    wipe(*plaintext);
    return std::unexpected(ObserverPayloadError::plaintext_too_large(len));
  }
  auto value = platform::json::parse(*plaintext);
  // Placed between parsing and the check of its result, so a parse error also leaves the text
  // wiped. The parsed value goes to the caller as it is.
  wipe(*plaintext);
  if (!value) return std::unexpected(ObserverPayloadError::json(value.error().text));
  return std::move(*value);
}

}  // namespace vorn::core
