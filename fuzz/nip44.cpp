// NIP-44 payload reader: a payload under a fixed conversation key. Random
// payloads stop at the MAC; the seeds carry real ones, so the fuzzer also
// reaches padding and length checks through payloads it cuts and extends.

#include "platform/nostr/nip44.hpp"

#include <array>

#include "fuzz/fuzz.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace nip44 = vorn::platform::nostr::nip44;
  static const auto key = [] {
    std::array<std::uint8_t, 32> bytes{};
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i + 1);
    return nip44::ConversationKey::from_bytes(bytes);
  }();
  const auto text = vorn::fuzz::as_text(data, size);

  auto plain = nip44::decrypt(key, text);
  if (!plain) {
    (void)plain.error().message();
  }
  // Any input as plaintext: what encrypts decrypts to itself.
  if (auto payload = nip44::encrypt(key, text)) {
    auto back = nip44::decrypt(key, *payload);
    vorn::fuzz::check(back.has_value() && *back == text, "encrypt then decrypt", *payload);
  }
  return 0;
}
