/*
 * Checks the bech32 entity encoders and decoders in both directions: known texts must come out
 * exactly and decode back to the same value. Most tests walk a table of cases, so a new case is
 * usually one more row. Damaged input is built so that it passes the earlier checks and fails at
 * the one under test, and the error is then compared by kind or by its whole message. For TLV
 * faults, tlv() and entry() assemble raw payloads that bech32_encode wraps with a valid checksum
 * before a pointer decoder reads them.
 */
#include "platform/encoding/nip19.hpp"

#include <gtest/gtest.h>

#include "platform/encoding/bech32.hpp"
#include "platform/encoding/hex.hpp"
#include "platform/result/result.hpp"
#include "platform/text/ascii.hpp"

namespace vorn::platform::encoding {
namespace {

// The constants come in pairs: 64 hex digits and the bech32 text of the same 32 bytes. Change both
// halves together. kPubHex and kIdHex also go into the pointer tests, whose expected texts contain
// them.
constexpr std::string_view kPubHex = "7e7e9c42a91bfef19fa929e5fda1b72e0ebc1a4c1141673e2794234d86addf4e";
constexpr std::string_view kNpub = "npub10elfcs4fr0l0r8af98jlmgdh9c8tcxjvz9qkw038js35mp4dma8qzvjptg";
constexpr std::string_view kSecHex = "67dea2ed018072d675f5415ecfaed7d2597555e202d85b3d65ea4e58d2d92ffa";
constexpr std::string_view kNsec = "nsec1vl029mgpspedva04g90vltkh6fvh240zqtv9k0t9af8935ke9laqsnlfe5";
constexpr std::string_view kIdHex = "3bf0c63fcb93463407af97a5e5ee64fa883d107ef9e558472c4eb9aaaefa459d";
constexpr std::string_view kNote = "note180cvv07tjdrrgpa0j7j7tmnyl2yr6yr7l8j4s3evf6u64th6gkws4c58hj";

// The result is dereferenced unchecked, so pass only well-formed 64-digit constants.
Bytes32 bytes(std::string_view hex) { return *hex_decode_fixed<32>(hex); }

TEST(Nip19, BareEntitiesMatchKnownStrings) {
  struct Case {
    std::string_view hex, text;
    // Function pointers let one loop cover all three entities; the encoder and decoder of a row
    // must share a prefix.
    std::string (*encode)(const Bytes32&);
    vorn::Result<Bytes32, EncodingError> (*decode)(std::string_view);
  };
  const Case cases[] = {
      {kPubHex, kNpub, encode_npub, decode_npub},
      {kSecHex, kNsec, encode_nsec, decode_nsec},
      {kIdHex, kNote, encode_note, decode_note},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.encode(bytes(c.hex)), c.text);
    auto back = c.decode(c.text);
    ASSERT_TRUE(back.has_value()) << c.text << ": " << back.error().message();
    EXPECT_EQ(hex_encode(*back), c.hex);
    // The prefix is raised along with the rest, so the text stays in a single case, which bech32
    // allows. Mixing cases is refused in the next test.
    const std::string upper = vorn::platform::text::ascii::to_upper(c.text);
    EXPECT_TRUE(c.decode(upper).has_value()) << upper;
  }
}

TEST(Nip19, BareEntityErrors) {
  std::string bad_checksum(kNpub);
  // The replacement must differ from the original character, hence the choice between two letters:
  // the final 'g' of kNpub becomes 'q'. Both letters belong to the bech32 alphabet, so the
  // checksum is what fails and not the character check.
  bad_checksum.back() = bad_checksum.back() == 'q' ? 'p' : 'q';
  std::string mixed(kNpub);
  // Index 10 is the letter 's'. A position holding a digit would not change when raised, and the
  // text would stay valid.
  mixed[10] = vorn::platform::text::ascii::to_upper(mixed[10]);
  // The checksum is computed over the 31 bytes, so this text passes the bech32 layer and fails
  // only on its length.
  const auto short_npub = *bech32_encode("npub", std::vector<std::uint8_t>(31, 7));

  struct Case {
    std::string text;
    EncodingErrorKind kind;
    std::string_view message;
  };
  const Case cases[] = {
      {bad_checksum, EncodingErrorKind::bad_checksum, "bech32: bad checksum"},
      {std::string(kNsec), EncodingErrorKind::wrong_prefix, "bech32: wrong prefix: expected \"npub\", got \"nsec\""},
      {mixed, EncodingErrorKind::mixed_case, "bech32: mixed upper and lower case"},
      {short_npub, EncodingErrorKind::invalid_length, "npub: expected 32 bytes, got 31"},
      {"npub1", EncodingErrorKind::invalid_length, "bech32: too short for a checksum"},
      {"", EncodingErrorKind::invalid_value, "bech32: missing separator '1'"},
      {"7e7e9c42a9bfef9fa929e5fda", EncodingErrorKind::invalid_value, "bech32: missing separator '1'"},
      // Hex digits may hold a '1': the text then reads as a bech32 with a wrong checksum.
      {std::string(kPubHex), EncodingErrorKind::bad_checksum, "bech32: bad checksum"},
  };
  for (const auto& c : cases) {
    // Every row goes through the npub decoder, which is why an intact nsec counts as a wrong
    // prefix.
    auto r = decode_npub(c.text);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error().kind, c.kind) << c.text;
    EXPECT_EQ(r.error().message(), c.message) << c.text;
  }
}

// Strings written by nostr-tools 2.17 (naddrEncode / neventEncode).
TEST(Nip19, NaddrMatchesNostrTools) {
  const AddressPointer full{"my-article", std::string(kPubHex), 30023, {"wss://relay.example.com", "wss://r2.example"}};
  const std::string full_text =
      "naddr1qvzqqqr4gupzqln7n3p2jxl77x06j209lksmwtswhsdycy2pvulz09prfkr2mh6wqythwumn8ghj7un9d3shjtn9"
      "0psk6urvv5hxxmmdqyg8wumn8ghj7u3j9ejhsctdwpkx2qq2d4uj6ctjw35kxmr9fhk6fz";
  // A missing identifier entry is an error (see MalformedTlv), so an empty identifier has to be
  // written as an entry of length zero for this text to decode.
  const AddressPointer empty_id{"", std::string(kPubHex), 30000, {}};
  const std::string empty_text = "naddr1qvzqqqr4xqpzqln7n3p2jxl77x06j209lksmwtswhsdycy2pvulz09prfkr2mh6wqqqqg88940";

  for (const auto& [pointer, text] : {std::pair{full, full_text}, std::pair{empty_id, empty_text}}) {
    auto encoded = encode_naddr(pointer);
    ASSERT_TRUE(encoded.has_value()) << encoded.error().message();
    // Comparing the whole text also fixes the order in which TLV entries are written. Another
    // order could still decode to an equal pointer, yet it would fail here.
    EXPECT_EQ(*encoded, text);
    auto decoded = decode_naddr(text);
    ASSERT_TRUE(decoded.has_value()) << decoded.error().message();
    EXPECT_EQ(*decoded, pointer);
  }
}

TEST(Nip19, NeventMatchesNostrTools) {
  const EventPointer full{std::string(kIdHex), {"wss://relay.example.com"}, std::string(kPubHex), 1};
  const std::string full_text =
      "nevent1qvzqqqqqqypzqln7n3p2jxl77x06j209lksmwtswhsdycy2pvulz09prfkr2mh6wqythwumn8ghj7un9d3shjtn9"
      "0psk6urvv5hxxmmdqqsrhuxx8l9ex335q7he0f09aej04zpazpl0ne2cgukyawd24mayt8gg6vuw9";
  // Absent optional fields must come back as nullopt, not as kind 0 or an empty author.
  const EventPointer bare{std::string(kIdHex), {}, std::nullopt, std::nullopt};
  const std::string bare_text = "nevent1qqsrhuxx8l9ex335q7he0f09aej04zpazpl0ne2cgukyawd24mayt8gf9fkma";

  for (const auto& [pointer, text] : {std::pair{full, full_text}, std::pair{bare, bare_text}}) {
    auto encoded = encode_nevent(pointer);
    ASSERT_TRUE(encoded.has_value()) << encoded.error().message();
    EXPECT_EQ(*encoded, text);
    auto decoded = decode_nevent(text);
    ASSERT_TRUE(decoded.has_value()) << decoded.error().message();
    EXPECT_EQ(*decoded, pointer);
  }
}

TEST(Nip19, UppercaseHexIsLoweredOnTheWayThrough) {
  const std::string upper = vorn::platform::text::ascii::to_upper(kPubHex);
  // The author travels as 32 raw bytes, which carry no letter case, so decoding has to choose one.
  auto text = encode_naddr({"x", upper, 1, {}});
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(decode_naddr(*text)->pubkey, kPubHex);
}

TEST(Nip19, EncodeRefusesBadFields) {
  // A TLV length is one byte, so 256 is the first size that does not fit; the last check of this
  // test shows that 255 still does.
  const std::string long_text(256, 'r');
  EXPECT_EQ(encode_naddr({long_text, std::string(kPubHex), 1, {}}).error().kind, EncodingErrorKind::invalid_length);
  EXPECT_EQ(encode_naddr({"d", std::string(kPubHex), 1, {long_text}}).error().kind, EncodingErrorKind::invalid_length);
  EXPECT_EQ(encode_naddr({"d", "abc", 1, {}}).error().kind, EncodingErrorKind::invalid_length);
  // This id has the right length, 63 + 1 = 64, so the 'z' is what gets refused. The "zz" author
  // below is wrong in both ways and shows that length is reported first.
  EXPECT_EQ(encode_nevent({std::string(63, 'a') + "z", {}, std::nullopt, std::nullopt}).error().kind,
            EncodingErrorKind::invalid_character);
  EXPECT_EQ(encode_nevent({std::string(kIdHex), {}, "zz", std::nullopt}).error().kind,
            EncodingErrorKind::invalid_length);
  EXPECT_TRUE(encode_naddr({std::string(255, 'd'), std::string(kPubHex), 1, {}}).has_value());
}

// Joins the pieces without checking them, so a row can also pass a raw fragment such as {7}, a
// type with no length byte.
std::vector<std::uint8_t> tlv(std::initializer_list<std::vector<std::uint8_t>> entries) {
  std::vector<std::uint8_t> out;
  for (const auto& e : entries) out.insert(out.end(), e.begin(), e.end());
  return out;
}

// The length byte is taken from the value, which must therefore stay within 255 bytes. Rows that
// need a false length write the bytes by hand: {2, 32, 1, 2, 3} announces 32 bytes and supplies
// three.
std::vector<std::uint8_t> entry(std::uint8_t type, std::vector<std::uint8_t> value) {
  std::vector<std::uint8_t> out{type, static_cast<std::uint8_t>(value.size())};
  out.insert(out.end(), value.begin(), value.end());
  return out;
}

TEST(Nip19, MalformedTlv) {
  // The kind is big-endian: 0x7530 is 30000.
  const std::vector<std::uint8_t> key(32, 0x11), kind{0, 0, 0x75, 0x30};
  struct Case {
    std::string hrp;
    std::vector<std::uint8_t> data;
    std::string_view message;
  };
  const Case cases[] = {
      {"naddr", tlv({entry(2, key), entry(3, kind)}), "naddr: missing identifier"},
      {"naddr", tlv({entry(0, {'d'}), entry(3, kind)}), "naddr: missing author"},
      {"naddr", tlv({entry(0, {'d'}), entry(2, key)}), "naddr: missing kind"},
      {"naddr", tlv({entry(0, {'d'}), entry(2, std::vector<std::uint8_t>(31, 1)), entry(3, kind)}),
       "naddr: author must be 32 bytes, got 31"},
      {"naddr", tlv({entry(0, {'d'}), entry(2, key), entry(3, {0, 1})}), "naddr: kind must be 4 bytes, got 2"},
      {"naddr", tlv({entry(0, {'d'}), {2, 32, 1, 2, 3}}), "naddr: TLV entry of type 2 runs past the end"},
      {"naddr", tlv({entry(0, {'d'}), {7}}), "naddr: truncated TLV entry"},
      {"nevent", tlv({entry(1, {'w'})}), "nevent: missing id"},
      {"nevent", tlv({entry(0, std::vector<std::uint8_t>(33, 1))}), "nevent: id must be 32 bytes, got 33"},
      {"nevent", tlv({entry(0, key), entry(3, {1, 2, 3, 4, 5})}), "nevent: kind must be 4 bytes, got 5"},
      {"nevent", {}, "nevent: missing id"},
  };
  for (const auto& c : cases) {
    // Even the empty payload of the last row becomes valid bech32 here, so its error comes from
    // the missing id.
    const std::string text = *bech32_encode(c.hrp, c.data);
    const std::string message =
        c.hrp == "naddr" ? decode_naddr(text).error().message() : decode_nevent(text).error().message();
    EXPECT_EQ(message, c.message);
  }
}

TEST(Nip19, UnknownTlvTypesAreSkippedAndFirstEntryWins) {
  const std::vector<std::uint8_t> key(32, 0x11), other(32, 0x22);
  // Type 9 is unknown and stands first, so skipping it must land exactly on the next entry. The
  // second id is ignored, while repeated relay entries add up in order.
  const std::string text = *bech32_encode("nevent", tlv({entry(9, {1, 2, 3}), entry(0, key), entry(0, other),
                                                         entry(1, {'a'}), entry(1, {'b'}), entry(3, {0, 0, 0, 7})}));
  auto p = decode_nevent(text);
  ASSERT_TRUE(p.has_value()) << p.error().message();
  EXPECT_EQ(p->id, hex_encode(key));
  EXPECT_EQ(p->relays, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(p->kind, 7u);
  EXPECT_FALSE(p->author.has_value());
}

TEST(Nip19, PointerDecodersCheckThePrefix) {
  // Both texts have correct checksums, so the prefix is the only reason to refuse them.
  EXPECT_EQ(decode_naddr(kNpub).error().kind, EncodingErrorKind::wrong_prefix);
  EXPECT_EQ(decode_nevent(kNote).error().kind, EncodingErrorKind::wrong_prefix);
}

TEST(Nip19, SecretKeyShapes) {
  const std::string hex64(64, 'a');
  const struct {
    std::string word;
    // The shape alone decides: "nsec1" counts with nothing or nonsense after it, since a mistyped
    // key must not be echoed either. For hex the rows sit on the edge: 63 or 65 digits, or one 'g'
    // among 64, do not count.
    bool secret;
  } cases[] = {
      {hex64, true},
      {"ABCDEF0123456789abcdef0123456789ABCDEF0123456789abcdef0123456789", true},
      {"nsec1anything", true},
      {"NSEC1QQQQ", true},
      {"nsec1", true},
      {hex64.substr(1), false},
      {hex64 + "a", false},
      {hex64.substr(1) + "g", false},
      {"npub1qqqq", false},
      {"nsec", false},
      {"", false},
      {"channels", false},
  };
  for (const auto& c : cases) EXPECT_EQ(looks_like_secret_key(c.word), c.secret) << c.word;
}

TEST(Nip19, AddressesAsPeopleWriteThem) {
  const std::string author(64, 'a');
  const std::string upper(64, 'A');
  // Only the naddr form carries relays, so the coordinate rows expect an empty list.
  AddressPointer with_hint{"hello", author, 30023, {"wss://relay.example"}};
  const std::string naddr = *encode_naddr(with_hint);
  struct Case {
    std::string text;
    std::optional<AddressPointer> address;  // nullopt: refused
  };
  // The text after the second colon is the identifier, whole: ":a:b" gives "a:b". A closing colon
  // means an empty identifier, but leaving that colon out is refused. 4294967296 is 2^32, one more
  // than a 32-bit kind can hold.
  const Case cases[] = {
      {"30023:" + upper + ":hello", AddressPointer{"hello", author, 30023, {}}},
      {"30023:" + author + ":", AddressPointer{"", author, 30023, {}}},
      {"1:" + author + ":a:b", AddressPointer{"a:b", author, 1, {}}},
      {naddr, with_hint},
      {"nostr:" + naddr, with_hint},
      {"nostr:30023:" + author + ":x", AddressPointer{"x", author, 30023, {}}},
      {"30023:" + author, std::nullopt},
      {"x:" + author + ":a", std::nullopt},
      {"4294967296:" + author + ":a", std::nullopt},
      {"30023:abc:a", std::nullopt},
      {"", std::nullopt},
      {"naddr1qqqq", std::nullopt},
  };
  for (const auto& c : cases) {
    auto parsed = parse_address(c.text);
    if (!c.address) {
      EXPECT_FALSE(parsed) << c.text;
      continue;
    }
    ASSERT_TRUE(parsed) << c.text << ": " << parsed.error().message();
    EXPECT_EQ(*parsed, *c.address) << c.text;
  }
}

}  // namespace
}  // namespace vorn::platform::encoding
