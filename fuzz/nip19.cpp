// Bech32 and the NIP-19 entities: what decodes encodes back to a text that
// decodes to the same value.

#include "platform/encoding/nip19.hpp"

#include "fuzz/fuzz.hpp"
#include "platform/encoding/bech32.hpp"

namespace {

namespace enc = vorn::platform::encoding;

template <class Decode, class Encode>
void round_trip(std::string_view text, Decode decode, Encode encode, const char* what) {
  auto value = decode(text);
  if (!value) {
    (void)value.error().message();
    return;
  }
  const auto written = encode(*value);
  auto again = decode(written);
  vorn::fuzz::check(again.has_value() && *again == *value, what, written);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto text = vorn::fuzz::as_text(data, size);

  if (auto decoded = enc::bech32_decode(text)) {
    auto written = enc::bech32_encode(decoded->hrp, decoded->data);
    // The decoder takes longer texts than the encoder writes (no 90-character
    // limit for NIP-19), so only what encodes is checked.
    if (written) {
      auto again = enc::bech32_decode(*written);
      vorn::fuzz::check(again.has_value() && again->hrp == decoded->hrp && again->data == decoded->data,
                        "bech32 round trip", *written);
    }
  }
  round_trip(text, enc::decode_nsec, enc::encode_nsec, "nsec round trip");
  round_trip(text, enc::decode_npub, enc::encode_npub, "npub round trip");
  round_trip(text, enc::decode_note, enc::encode_note, "note round trip");
  round_trip(
      text, enc::decode_naddr,
      [](const enc::AddressPointer& p) {
        auto written = enc::encode_naddr(p);
        vorn::fuzz::check(written.has_value(), "decoded naddr does not encode", p.identifier);
        return *written;
      },
      "naddr round trip");
  round_trip(
      text, enc::decode_nevent,
      [](const enc::EventPointer& p) {
        auto written = enc::encode_nevent(p);
        vorn::fuzz::check(written.has_value(), "decoded nevent does not encode", p.id);
        return *written;
      },
      "nevent round trip");
  // An address read from a coordinate reads the same from its coordinate.
  if (auto address = enc::parse_address(text); address && address->relays.empty()) {
    const std::string written = std::to_string(address->kind) + ":" + address->pubkey + ":" + address->identifier;
    auto again = enc::parse_address(written);
    vorn::fuzz::check(again.has_value() && *again == *address, "coordinate round trip", written);
  } else if (!address) {
    (void)address.error().message();
  }
  return 0;
}
