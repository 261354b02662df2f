/*
 * Converts 32-byte keys and ids, and the address and event pointers, to and from their bech32
 * texts. The plain forms wrap the bytes directly through encode32 and decode32. Pointers are first
 * written as a sequence of type, length and value records; decoding checks the bech32 layer,
 * splits the records and then picks fields by type. parse_address also takes the colon-separated
 * form and yields the same AddressPointer.
 */
#include "platform/encoding/nip19.hpp"

#include <algorithm>

#include "platform/encoding/bech32.hpp"
#include "platform/encoding/hex.hpp"
#include "platform/result/result.hpp"
#include "platform/secret/secret.hpp"
#include "platform/text/ascii.hpp"

namespace vorn::platform::encoding {
namespace {

// These values are the type byte of each record. kSpecial depends on the prefix: the identifier
// text in an naddr, the 32-byte event id in an nevent.
enum Tlv : std::uint8_t { kSpecial = 0, kRelay = 1, kAuthor = 2, kKind = 3 };

std::string encode32(std::string_view hrp, const Bytes32& bytes) {
  // Cannot fail: the prefixes are fixed and valid.
  return *bech32_encode(hrp, bytes);
}

vorn::Result<Bytes32, EncodingError> decode32(std::string_view text, std::string_view hrp) {
  auto data = bech32_decode_expect(text, hrp);
  if (!data) return std::unexpected(std::move(data.error()));
  // The bytes may be a secret key.
  struct Wipe {
    std::vector<std::uint8_t>& bytes;
    // `wipe` is declared after `data` and so destroyed before it, while the vector still exists.
    // This covers the wrong-length return as well as success; the returned Bytes32 is a copy that
    // the caller has to wipe.
    ~Wipe() { secret::secure_wipe(bytes); }
  } wipe{*data};
  if (data->size() != 32)
    return std::unexpected(
        encoding_error(EncodingErrorKind::invalid_length,
                       std::string(hrp) + ": expected 32 bytes, got " + std::to_string(data->size())));
  Bytes32 out;
  std::copy(data->begin(), data->end(), out.begin());
  return out;
}

// Decodes before appending, so bad hex leaves `out` unchanged. The error keeps the hex decoder's
// kind and gains `what` in front, telling the caller which field was wrong.
vorn::Result<void, EncodingError> put_hex32(std::vector<std::uint8_t>& out, std::uint8_t type, std::string_view hex,
                                            std::string_view what) {
  Bytes32 bytes;
  if (auto r = hex_decode_into(hex, bytes); !r)
    return std::unexpected(encoding_error(r.error().kind, std::string(what) + ": " + r.error().text));
  out.push_back(type);
  out.push_back(32);
  out.insert(out.end(), bytes.begin(), bytes.end());
  return {};
}

vorn::Result<void, EncodingError> put_text(std::vector<std::uint8_t>& out, std::uint8_t type, std::string_view text,
                                           std::string_view what) {
  // The length is stored in a single byte, so 256 would be written as 0 and the text read as
  // further records. Empty text is allowed and gives a record of just type and 0.
  if (text.size() > 255)
    return std::unexpected(
        encoding_error(EncodingErrorKind::invalid_length, std::string(what) + " is longer than 255 bytes"));
  out.push_back(type);
  out.push_back(static_cast<std::uint8_t>(text.size()));
  out.insert(out.end(), text.begin(), text.end());
  return {};
}

// Big-endian, as kind_value reads it: kind 30023 is 0x7547 and goes out as 3, 4, 0x00, 0x00, 0x75,
// 0x47.
void put_kind(std::vector<std::uint8_t>& out, std::uint32_t kind) {
  out.insert(out.end(), {kKind, 4, static_cast<std::uint8_t>(kind >> 24), static_cast<std::uint8_t>(kind >> 16),
                         static_cast<std::uint8_t>(kind >> 8), static_cast<std::uint8_t>(kind)});
}

// `value` points into the decoded bytes and owns nothing, so those bytes must outlive the entries;
// the decoders keep `data` alive until they return.
struct Entry {
  std::uint8_t type;
  std::span<const std::uint8_t> value;
};

// Splits without judging types or value sizes, which is left to the decoders. Empty data gives no
// entries and no error; the decoders then report the first required field as missing.
vorn::Result<std::vector<Entry>, EncodingError> split_tlv(std::span<const std::uint8_t> data, std::string_view hrp) {
  std::vector<Entry> entries;
  std::size_t i = 0;
  while (i < data.size()) {
    if (data.size() - i < 2)
      return std::unexpected(
          encoding_error(EncodingErrorKind::malformed_tlv, std::string(hrp) + ": truncated TLV entry"));
    const std::uint8_t type = data[i];
    const std::size_t len = data[i + 1];
    // Compares with what remains after the two header bytes; the check above keeps the subtraction
    // from wrapping. For the bytes 0, 3, 'a' one byte remains but three are announced, so the
    // entry is refused.
    if (data.size() - i - 2 < len)
      return std::unexpected(
          encoding_error(EncodingErrorKind::malformed_tlv,
                         std::string(hrp) + ": TLV entry of type " + std::to_string(type) + " runs past the end"));
    entries.push_back({type, data.subspan(i + 2, len)});
    i += 2 + len;
  }
  return entries;
}

// Pointers hold keys and ids as hex text, so a decoded one is always lowercase, whatever case was
// used when encoding.
vorn::Result<std::string, EncodingError> hex32_value(const Entry& e, std::string_view hrp, std::string_view what) {
  if (e.value.size() != 32)
    return std::unexpected(encoding_error(
        EncodingErrorKind::malformed_tlv,
        std::string(hrp) + ": " + std::string(what) + " must be 32 bytes, got " + std::to_string(e.value.size())));
  return hex_encode(e.value);
}

vorn::Result<std::uint32_t, EncodingError> kind_value(const Entry& e, std::string_view hrp) {
  if (e.value.size() != 4)
    return std::unexpected(
        encoding_error(EncodingErrorKind::malformed_tlv,
                       std::string(hrp) + ": kind must be 4 bytes, got " + std::to_string(e.value.size())));
  // Each shifted byte is widened first; otherwise it would be promoted to signed int, and a first
  // byte of 0x80 or more would reach the sign bit.
  return std::uint32_t{e.value[0]} << 24 | std::uint32_t{e.value[1]} << 16 | std::uint32_t{e.value[2]} << 8 |
         e.value[3];
}

}  // namespace

std::string encode_nsec(const Bytes32& secret_key) { return encode32("nsec", secret_key); }
std::string encode_npub(const Bytes32& public_key) { return encode32("npub", public_key); }
std::string encode_note(const Bytes32& event_id) { return encode32("note", event_id); }

// Judges shape only and verifies no checksum, so a mistyped nsec counts too. A public key or event
// id in hex has the same 64-digit shape and also gives true.
bool looks_like_secret_key(std::string_view word) {
  return text::ascii::istarts_with(word, "nsec1") || (word.size() == 64 && is_hex_digits(word));
}

vorn::Result<Bytes32, EncodingError> decode_nsec(std::string_view text) { return decode32(text, "nsec"); }
vorn::Result<Bytes32, EncodingError> decode_npub(std::string_view text) { return decode32(text, "npub"); }
vorn::Result<Bytes32, EncodingError> decode_note(std::string_view text) { return decode32(text, "note"); }

// Entries go out by descending type (kind, author, relays, special), the
// order nostr-tools writes, so both produce the same strings.
vorn::Result<std::string, EncodingError> encode_naddr(const AddressPointer& p) {
  std::vector<std::uint8_t> tlv;
  put_kind(tlv, p.kind);
  if (auto r = put_hex32(tlv, kAuthor, p.pubkey, "naddr pubkey"); !r) return std::unexpected(r.error());
  for (const auto& relay : p.relays)
    if (auto r = put_text(tlv, kRelay, relay, "naddr relay"); !r) return std::unexpected(r.error());
  // Written even when the identifier is empty, because decode_naddr requires the entry to be
  // present.
  if (auto r = put_text(tlv, kSpecial, p.identifier, "naddr identifier"); !r) return std::unexpected(r.error());
  return bech32_encode("naddr", tlv);
}

// Uses the same descending type order as encode_naddr. Kind and author are left out when unset;
// the id is required and must be 64 hex digits.
vorn::Result<std::string, EncodingError> encode_nevent(const EventPointer& p) {
  std::vector<std::uint8_t> tlv;
  if (p.kind) put_kind(tlv, *p.kind);
  if (p.author)
    if (auto r = put_hex32(tlv, kAuthor, *p.author, "nevent author"); !r) return std::unexpected(r.error());
  for (const auto& relay : p.relays)
    if (auto r = put_text(tlv, kRelay, relay, "nevent relay"); !r) return std::unexpected(r.error());
  if (auto r = put_hex32(tlv, kSpecial, p.id, "nevent id"); !r) return std::unexpected(r.error());
  return bech32_encode("nevent", tlv);
}

vorn::Result<AddressPointer, EncodingError> decode_naddr(std::string_view text) {
  auto data = bech32_decode_expect(text, "naddr");
  if (!data) return std::unexpected(std::move(data.error()));
  auto entries = split_tlv(*data, "naddr");
  if (!entries) return std::unexpected(std::move(entries.error()));
  AddressPointer p;
  // Presence is tracked apart from the values, since an empty identifier and kind 0 are both valid
  // and could not be told from unset fields.
  bool have_identifier = false, have_author = false, have_kind = false;
  for (const Entry& e : *entries) {
    switch (e.type) {
      case kSpecial:
        // The first entry of a type wins, as in the reference implementations.
        if (!have_identifier) p.identifier.assign(e.value.begin(), e.value.end());
        have_identifier = true;
        break;
      case kRelay:
        // Relays may repeat, so each entry is kept, in the order of the text.
        p.relays.emplace_back(e.value.begin(), e.value.end());
        break;
      case kAuthor: {
        // Skips a later author before checking its size, so a malformed duplicate does not fail
        // the decode.
        if (have_author) break;
        auto hex = hex32_value(e, "naddr", "author");
        if (!hex) return std::unexpected(std::move(hex.error()));
        p.pubkey = std::move(*hex);
        have_author = true;
        break;
      }
      case kKind: {
        if (have_kind) break;
        auto kind = kind_value(e, "naddr");
        if (!kind) return std::unexpected(std::move(kind.error()));
        p.kind = *kind;
        have_kind = true;
        break;
      }
      default:
        // Unknown types are ignored, so a text carrying additional records still decodes.
        break;
    }
  }
  if (!have_identifier)
    return std::unexpected(encoding_error(EncodingErrorKind::malformed_tlv, "naddr: missing identifier"));
  if (!have_author) return std::unexpected(encoding_error(EncodingErrorKind::malformed_tlv, "naddr: missing author"));
  if (!have_kind) return std::unexpected(encoding_error(EncodingErrorKind::malformed_tlv, "naddr: missing kind"));
  return p;
}

// Follows decode_naddr, but only the id is required. Author and kind are optional fields that show
// by themselves whether an earlier entry set them, so only the id needs a flag.
vorn::Result<EventPointer, EncodingError> decode_nevent(std::string_view text) {
  auto data = bech32_decode_expect(text, "nevent");
  if (!data) return std::unexpected(std::move(data.error()));
  auto entries = split_tlv(*data, "nevent");
  if (!entries) return std::unexpected(std::move(entries.error()));
  EventPointer p;
  bool have_id = false;
  for (const Entry& e : *entries) {
    switch (e.type) {
      case kSpecial: {
        if (have_id) break;
        auto hex = hex32_value(e, "nevent", "id");
        if (!hex) return std::unexpected(std::move(hex.error()));
        p.id = std::move(*hex);
        have_id = true;
        break;
      }
      case kRelay:
        p.relays.emplace_back(e.value.begin(), e.value.end());
        break;
      case kAuthor: {
        if (p.author) break;
        auto hex = hex32_value(e, "nevent", "author");
        if (!hex) return std::unexpected(std::move(hex.error()));
        p.author = std::move(*hex);
        break;
      }
      case kKind: {
        if (p.kind) break;
        auto kind = kind_value(e, "nevent");
        if (!kind) return std::unexpected(std::move(kind.error()));
        p.kind = *kind;
        break;
      }
      default:
        break;
    }
  }
  if (!have_id) return std::unexpected(encoding_error(EncodingErrorKind::malformed_tlv, "nevent: missing id"));
  return p;
}

// The "nostr:" prefix is dropped before the form is chosen, so it may also precede the
// colon-separated form. Both prefixes are matched in lower case only.
vorn::Result<AddressPointer, EncodingError> parse_address(std::string_view text) {
  if (text.starts_with("nostr:")) text.remove_prefix(6);
  if (text.starts_with("naddr1")) return decode_naddr(text);
  const std::size_t first = text.find(':');
  // Without a first colon this passes npos on, so the single test below covers both a missing
  // first and a missing second colon.
  const std::size_t second = first == std::string_view::npos ? first : text.find(':', first + 1);
  if (second == std::string_view::npos) {
    return std::unexpected(EncodingError{EncodingErrorKind::invalid_value,
                                         "expected <kind>:<pubkey>:<identifier>, naddr1... or nostr:naddr1..."});
  }
  const std::string_view kind_text = text.substr(0, first);
  const std::string_view author = text.substr(first + 1, second - first - 1);
  std::uint64_t kind = 0;
  // Ten digits are enough for the largest 32-bit value, 4294967295, and keep the 64-bit sum below
  // from overflowing. Leading zeros count towards the limit.
  if (kind_text.empty() || kind_text.size() > 10) {
    return std::unexpected(EncodingError{EncodingErrorKind::invalid_value, "invalid kind: " + std::string(kind_text)});
  }
  for (char c : kind_text) {
    if (c < '0' || c > '9') {
      return std::unexpected(
          EncodingError{EncodingErrorKind::invalid_value, "invalid kind: " + std::string(kind_text)});
    }
    kind = kind * 10 + static_cast<std::uint64_t>(c - '0');
  }
  // Ten digits can still exceed 32 bits: 4294967296 passes the length check and is refused here,
  // before the cast below would turn it into 0.
  if (kind > 0xFFFFFFFFu) {
    return std::unexpected(EncodingError{EncodingErrorKind::invalid_value, "invalid kind: " + std::string(kind_text)});
  }
  auto pubkey = hex_decode_fixed<32>(author);
  if (!pubkey) {
    return std::unexpected(
        EncodingError{EncodingErrorKind::invalid_value, "invalid pubkey: " + pubkey.error().message()});
  }
  AddressPointer p;
  p.kind = static_cast<std::uint32_t>(kind);
  // Encoding the decoded bytes again gives lowercase, so an address typed in upper case compares
  // equal to the one decode_naddr yields.
  p.pubkey = hex_encode(*pubkey);
  // Takes everything after the second colon, so the identifier may be empty or contain colons
  // itself: "1:<pubkey>:a:b" gives "a:b".
  p.identifier = std::string(text.substr(second + 1));
  return p;
}

}  // namespace vorn::platform::encoding
