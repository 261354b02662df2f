#include "platform/secret/secret.hpp"

#include <openssl/crypto.h>

namespace vorn::platform::secret {

void secure_wipe(std::span<std::uint8_t> buffer) noexcept { OPENSSL_cleanse(buffer.data(), buffer.size()); }

void secure_wipe(std::span<char> buffer) noexcept { OPENSSL_cleanse(buffer.data(), buffer.size()); }

void secure_wipe(std::string& text) noexcept {
  // Growing to the capacity never reallocates, and makes every byte of the
  // buffer part of the string, so the whole of it may be written.
  text.resize(text.capacity());
  OPENSSL_cleanse(text.data(), text.size());
  text.clear();
}

void secure_wipe(std::vector<std::string>& texts) noexcept {
  for (std::string& text : texts) secure_wipe(text);
  texts.clear();
}

void secure_wipe(std::vector<std::uint8_t>& bytes) noexcept {
  bytes.resize(bytes.capacity());
  OPENSSL_cleanse(bytes.data(), bytes.size());
  bytes.clear();
}

}  // namespace vorn::platform::secret
