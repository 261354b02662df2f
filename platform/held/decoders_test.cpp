#include "platform/held/decoders.hpp"

#include <zlib.h>

#include <algorithm>
#include <random>

#include <gtest/gtest.h>

#include "platform/held/views.hpp"
#include "platform/testing/encoding_stacks.hpp"

namespace vorn::platform::held {
namespace {

namespace pt = vorn::platform::testing;

// The bytes as they are, or (escapes of characters) as the characters of
// those numbers, which the next layer reads back as bytes.
bool has(const std::vector<std::string>& views, std::string_view want) {
  const std::string as_characters = latin1_as_utf8(want);
  return std::ranges::any_of(views, [&](const std::string& v) {
    return v.find(want) != std::string::npos || v.find(as_characters) != std::string::npos;
  });
}

// Each decoder gives back the bytes that its encoder wrote, however the
// writer laid them out.
TEST(Decoders, EachReadsWhatItsEncoderWrote) {
  const std::string secret = "tok-\x01\xfe-9Zq2Lw7Rk";
  std::mt19937 rng(11);
  for (int k = 0; k < pt::kLayerKinds; ++k) {
    const auto layer = static_cast<pt::Layer>(k);
    for (int round = 0; round < 8; ++round) {
      const std::string text = pt::apply_layer(layer, secret, rng);
      std::vector<std::string> views;
      decode_one_layer(text, views);
      EXPECT_TRUE(has(views, secret)) << pt::layer_name(layer) << ": " << text;
      // A glued prefix leaves the run at another alignment.
      std::vector<std::string> glued;
      decode_one_layer("repos/x" + text + ".git", glued);
      if (layer != pt::Layer::gzip && layer != pt::Layer::zlib && layer != pt::Layer::deflate &&
          layer != pt::Layer::utf16le && layer != pt::Layer::utf16be) {
        EXPECT_TRUE(has(glued, secret)) << pt::layer_name(layer) << " glued: " << text;
      }
    }
  }
}

// A raw deflate stream whose first block has codes of its own (a longer
// text, as a real writer compresses it) is read after bytes that are not
// text, and stray bytes whose header no inflate takes give nothing.
TEST(Decoders, ARawStreamWithItsOwnCodesIsRead) {
  std::string manifest;
  for (int i = 0; manifest.size() < 2000; ++i) {
    manifest += "- name: worker-" + std::to_string(i * 7919 % 1000) + " token: tok-9Zq2Lw7Rk\n";
  }
  z_stream z{};
  ASSERT_EQ(deflateInit2(&z, 9, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY), Z_OK);
  std::string stream(deflateBound(&z, manifest.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(manifest.data());
  z.avail_in = static_cast<uInt>(manifest.size());
  z.next_out = reinterpret_cast<Bytef*>(stream.data());
  z.avail_out = static_cast<uInt>(stream.size());
  ASSERT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  stream.resize(z.total_out);
  deflateEnd(&z);
  ASSERT_EQ((static_cast<unsigned char>(stream[0]) >> 1) & 3, 2) << "a block with codes of its own";
  EXPECT_TRUE(has(inflated("\x01\x02" + stream), manifest));
  // Dynamic block headers that promise too many codes, or lengths that
  // make no prefix code.
  for (const std::string& stray : {std::string("\xfd\xff\xff\xff\xff\xff\xff\xff\xff\xff", 10),
                                   std::string("\x05\x00\x00\x00\x00\x00\x00\x00\x00\x00", 10)}) {
    EXPECT_TRUE(inflated("\x01" + stray).empty());
  }
}

TEST(Decoders, HexDumpsLoseTheirOffsetsAndTextColumns) {
  const std::string xxd =
      "00000000: 6e73 6563 3171 7a38 6b6c 6d33 7870 7730  nsec1qz8klm3xpw0\n"
      "00000010: 6162 6364 6566                           abcdef\n";
  ASSERT_FALSE(hex_dump(xxd).empty());
  EXPECT_EQ(hex_dump(xxd).front(), "nsec1qz8klm3xpw0abcdef");
  const std::string hexdump_c = "00000000  6e 73 65 63 31 71 7a 38  6b 6c 6d 33 78 70 77 30  |nsec1qz8klm3xpw0|\n";
  ASSERT_FALSE(hex_dump(hexdump_c).empty());
  EXPECT_EQ(hex_dump(hexdump_c).front(), "nsec1qz8klm3xpw0");
  // od -x writes little-endian words.
  EXPECT_TRUE(has(hex_dump("0000000 736e 6365 7131 387a\n"), "nsec1qz8"));
  EXPECT_TRUE(hex_dump("no dump here: just words\n").empty());
  // A dump quoted inside a longer line starts where its offset does.
  const auto quoted = hex_dump(R"({"error":"bad value "00000000: 6e73 6563 3171 7a38  nsec1qz8)"
                               "\n");
  ASSERT_FALSE(quoted.empty());
  EXPECT_EQ(quoted.front(), "nsec1qz8");
}

// Each line's groups are read back from its text column, as many bytes
// as it shows: an offset, a word glued before the first group, and
// blanks that pad a short line are no part of them.
TEST(Decoders, ADumpReadBackFromItsTextColumns) {
  struct Case {
    const char* name;
    std::string text;
    std::string bytes;  // empty: none read
  };
  const Case cases[] = {
      {"od -An -tx1z", " 6e 73 65 63 31 71 7a 38  >nsec1qz8<\n 6b 6c 6d 33 78 70     >klm3xp<\n", "nsec1qz8klm3xp"},
      {"od -An -tx1z glued to a word", "Q6e 73 65 63 31 71  >nsec1q<", "nsec1q"},
      {"od -An -tx1z on one line", " 6e 73 65 63 31 71  >nsec1q< 7a 38 6b 6c 6d 33  >z8klm3<", "nsec1qz8klm3"},
      {"od -Ax -tx1z", "000000 6e 73 65 63 31 71  >nsec1q<\n000006\n", "nsec1q"},
      {"od -Ax -tx2z, a last word filled out", "000000 736e 6365 7131 007a  >nsec1qz<\n000007\n", "nsec1qz"},
      {"hexdump -C", "00000000  6e 73 65 63 31 71 7a 38  6b 6c  |nsec1qz8kl|\n0000000a\n", "nsec1qz8kl"},
      {"a column of other characters than the bytes", " 6e 73 65 63 31 71  >nsec1qz8<", ""},
      {"bars in prose", "a || b  | c 1234 5678  | d", ""},
  };
  for (const Case& c : cases) {
    const auto read = column_dump(c.text);
    if (c.bytes.empty()) {
      EXPECT_TRUE(read.empty()) << c.name;
      continue;
    }
    ASSERT_FALSE(read.empty()) << c.name;
    EXPECT_TRUE(has(read, c.bytes)) << c.name << ": " << read.front();
  }
}

TEST(Decoders, TextsAndCodes) {
  EXPECT_EQ(without_sgr("\x1b[31mError:\x1b[0m at \x1b[1;33mmain\x1b[m"), "Error: at main");
  EXPECT_EQ(without_sgr("\x1b[2J kept"), "\x1b[2J kept") << "only colour codes go";
  // Escaped as a JSON, C or JavaScript writer escapes them, in a JSON text
  // inside a string too; other escapes stay as written.
  EXPECT_EQ(without_sgr(R"({"message":"\u001b[1m\u001b[31mTraceback\u001b[0m (most recent call last):\n"})"),
            R"({"message":"Traceback (most recent call last):\n"})");
  EXPECT_EQ(without_sgr(R"(\x1B[33mwarn\033[0m \\u001B[2mdim\\u001b[22m \u001b[2J \u0041)"),
            R"(warn dim \u001b[2J \u0041)");
  // The 8-bit CSI introduces them too, as written and escaped; alone, or
  // before what is no colour code, it stays.
  const std::string csi = "\xc2\x9b";
  EXPECT_EQ(without_sgr(csi + "31mred" + csi + "0m " + R"(\u009b1;33mbold\\u009B0m \x9b38;5;196mx\233m)"),
            "red bold x");
  const std::string no_code = "a " + csi + "2J b " + csi + R"( \u009b c \x9b)";
  EXPECT_EQ(without_sgr(no_code), no_code);
  EXPECT_EQ(latin1_bytes("caf\u00e9 \u00ff"), "caf\xe9 \xff");
  EXPECT_FALSE(latin1_bytes("ascii")) << "nothing to read";
  EXPECT_FALSE(latin1_bytes("\u20ac")) << "past U+00FF";
  // Bytes of a broken character stay, and a character after them is read.
  EXPECT_EQ(latin1_bytes("\xe2\xc3\xa9\xc3"), "\xe2\xe9\xc3");
  EXPECT_EQ(latin1_bytes("\xe2\x82\xc2\xa0\xc2\x7f"), "\xe2\x82\xa0\xc2\x7f");
  // Quoted-printable read alone: a backslash in it is a byte, and its
  // UTF-8 characters are also read as the bytes they stand for.
  std::vector<std::string> qp;
  decode_one_layer("=1F=C2=8B\\/=C3=A9 tail=\n more", qp);
  EXPECT_NE(std::ranges::find(qp, std::string("\x1f\x8b\\/\xe9 tail more")), qp.end());
  // A message's dash beside the bytes does not stop them being read.
  EXPECT_EQ(latin1_bytes("got \"\x1f\xc2\x8b\x08\" \u2014 falling back"), "got \"\x1f\x8b\x08\" \u2014 falling back");
  EXPECT_TRUE(has(utf16_texts(std::string("n\0s\0e\0c\0-\0k\0e\0y\0", 16)), "nsec-key"));
  EXPECT_TRUE(utf16_texts("plain text with no NUL").empty());
}

// The tests that let a clean text through without decoding: short runs,
// no escapes, no NUL, no compression header.
TEST(Decoders, ACleanTextGivesNothing) {
  std::vector<std::string> views;
  decode_one_layer("the sandbox is not ready: retry in 5 s (code 503)", views);
  EXPECT_TRUE(views.empty());
  // A compression bomb is read only to the bound.
  const std::string zeros(8u << 20, '\0');
  std::mt19937 rng(1);
  const std::string bomb = pt::apply_layer(pt::Layer::gzip, zeros, rng);
  const std::size_t cut_before = streams_cut_at_bound();
  const auto out = inflated(bomb);
  ASSERT_FALSE(out.empty());
  EXPECT_EQ(out.front().size(), kMostInflated);
  EXPECT_GT(streams_cut_at_bound(), cut_before) << "the cut is told";
}

}  // namespace
}  // namespace vorn::platform::held
