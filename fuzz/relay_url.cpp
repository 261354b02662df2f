// Relay URLs: the normal form and the host-and-port authority.

#include "platform/nostr/relay_url.hpp"

#include "fuzz/fuzz.hpp"
#include "vorn-core/tenant.hpp"

// Checks that normalizing an accepted relay URL once more succeeds and changes nothing; the
// authority and host functions get the same raw text, and their results are dropped, so there only
// a crash counts.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto text = vorn::fuzz::as_text(data, size);

  if (auto normal = vorn::platform::nostr::normalize_relay_url(text)) {
    auto again = vorn::platform::nostr::normalize_relay_url(*normal);
    vorn::fuzz::check(again.has_value() && *again == *normal, "normal form is not stable", *normal);
  } else {
    (void)normal.error().message();
  }
  (void)vorn::core::relay_url_authority(text);
  (void)vorn::core::normalize_host(text);
  return 0;
}
