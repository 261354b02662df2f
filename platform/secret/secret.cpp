#include "platform/secret/secret.hpp"

#include <string.h>

namespace vorn::platform::secret {

namespace {

// The C library's wipe, which the compiler may not drop: OpenSSL's cleanse
// does the same, but a run that wiped only its argument words then opened
// libcrypto for nothing (the command-line client opens it on first use).
// An empty buffer may have no storage at all, and the C library's wipe takes
// no null pointer, so there is nothing to call it for.
void wipe(void* data, std::size_t size) noexcept {
  if (size != 0) explicit_bzero(data, size);
}

}  // namespace

void secure_wipe(std::span<std::uint8_t> buffer) noexcept { wipe(buffer.data(), buffer.size()); }

void secure_wipe(std::span<char> buffer) noexcept { wipe(buffer.data(), buffer.size()); }

void secure_wipe(std::string& text) noexcept {
  // Growing to the capacity never reallocates, and makes every byte of the
  // buffer part of the string, so the whole of it may be written.
  text.resize(text.capacity());
  wipe(text.data(), text.size());
  text.clear();
}

void secure_wipe(std::vector<std::string>& texts) noexcept {
  for (std::string& text : texts) secure_wipe(text);
  texts.clear();
}

void secure_wipe(std::vector<std::uint8_t>& bytes) noexcept {
  bytes.resize(bytes.capacity());
  wipe(bytes.data(), bytes.size());
  bytes.clear();
}

}  // namespace vorn::platform::secret
