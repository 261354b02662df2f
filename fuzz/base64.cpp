// Base64 and base64url decoders: decoded bytes encode back to a text that
// decodes to the same bytes.

#include "platform/encoding/base64.hpp"

#include "fuzz/fuzz.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace enc = vorn::platform::encoding;
  const auto text = vorn::fuzz::as_text(data, size);

  if (auto bytes = enc::base64_decode(text)) {
    const auto written = enc::base64_encode(*bytes);
    auto again = enc::base64_decode(written);
    vorn::fuzz::check(again.has_value() && *again == *bytes, "base64 round trip", written);
    auto as_string = enc::base64_decode_to_string(text);
    vorn::fuzz::check(as_string.has_value() && as_string->size() == bytes->size(), "base64 string form disagrees",
                      text);
  } else {
    (void)bytes.error().message();
  }
  if (auto bytes = enc::base64url_decode(text)) {
    const auto written = enc::base64url_encode(*bytes);
    auto again = enc::base64url_decode(written);
    vorn::fuzz::check(again.has_value() && *again == *bytes, "base64url round trip", written);
  }
  // Raw bytes always encode to a text that decodes to them.
  const auto written = enc::base64_encode(text);
  auto back = enc::base64_decode_to_string(written);
  vorn::fuzz::check(back.has_value() && *back == text, "encode then decode", written);
  return 0;
}
