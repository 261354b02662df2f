// Relay frames ("EVENT", "OK", "EOSE", "CLOSED", "NOTICE", "AUTH", "COUNT").

#include "platform/nostr/relay_message.hpp"

#include "fuzz/fuzz.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto message = vorn::platform::nostr::parse_relay_message(vorn::fuzz::as_text(data, size));
  if (!message) (void)message.error().message();
  return 0;
}
