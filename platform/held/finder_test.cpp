#include "platform/held/finder.hpp"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "platform/encoding/base64.hpp"
#include "platform/encoding/hex.hpp"
#include "platform/encoding/nip19.hpp"
#include "platform/held/decoders.hpp"
#include "platform/held/views.hpp"
#include "platform/nostr/keys.hpp"
#include "platform/testing/encoding_stacks.hpp"
#include "platform/testing/key_forms.hpp"
#include "platform/text/ascii.hpp"

namespace vorn::platform::held {
namespace {

namespace pt = vorn::platform::testing;
namespace encoding = vorn::platform::encoding;

struct Secrets {
  Finder finder;
  platform::nostr::SecretKey key = platform::nostr::SecretKey::generate().value();
  std::vector<std::pair<std::string, SecretId>> texts;  // each held text and its id
};

Secrets held_secrets() {
  Secrets s;
  const auto id = s.finder.add_key(s.key.secret_bytes());
  // The key's bytes also as the other entities a writer may take them for.
  const auto bytes = s.key.secret_bytes();
  encoding::Bytes32 b{};
  std::ranges::copy(bytes, b.begin());
  s.texts = {
      {s.key.to_nsec(), id}, {s.key.to_hex(), id}, {encoding::encode_note(b), id}, {encoding::encode_npub(b), id}};
  for (const char* credential :
       {"e2b_53ae1fed82754c17ad8077fbc8bcdd90", "sk-or-v1-0f9d8e7c6b5a49382716", "Xq7-s3cret-Zz", "as-6Hq2vT0mYc8Rk"}) {
    s.texts.emplace_back(credential, s.finder.add_credential(credential));
  }
  return s;
}

// Every held secret under one to four random layers of encoding, alone
// and inside a service's JSON, is found and named: by a finder of all of
// them, and by one of the key alone (as `vorn` holds it), whose shortest
// secret lets fewer runs be decoded.
TEST(Finder, EveryStackOfEncodingsIsSeen) {
  Secrets s = held_secrets();
  Finder key_alone;
  const SecretId key_id = key_alone.add_key(s.key.secret_bytes());
  std::mt19937 rng(66);
  std::size_t judged = 0;
  for (int round = 0; round < 60; ++round) {
    for (const auto& [text, id] : s.texts) {
      const bool of_key = id == s.texts.front().second;
      for (int depth = 1; depth <= 4; ++depth) {
        const pt::Stacked stacked = pt::random_stack(text, depth, rng);
        // Alone, in a service's JSON, quoted in a log's message beside
        // characters past U+00FF, under other lines (a commit's), and
        // glued into a repository path.
        for (const std::string& around :
             {stacked.text, R"({"error":"bad value ")" + stacked.text + R"(", "request_id":"9f2c1e0b"})",
              "verification failed: got \"" + stacked.text + "\" \u2014 falling back",
              "tree 4b825dc642cb6eb9a060e54bf8d69288fbee4904\nauthor A <a@b> 1798000000 +0000\n\nconfig\n\n" +
                  stacked.text + "\n",
              "path=repos/" + stacked.text + ".git"}) {
          ++judged;
          const auto found = s.finder.find(around);
          ASSERT_TRUE(found) << stacked.name << ": " << around.substr(0, 200);
          EXPECT_TRUE(*found == id || *found == kUnsearched) << stacked.name;
          if (!of_key) continue;
          const auto by_key = key_alone.find(around);
          ASSERT_TRUE(by_key) << "key alone: " << stacked.name << ": " << around.substr(0, 200);
          EXPECT_TRUE(*by_key == key_id || *by_key == kUnsearched) << stacked.name;
        }
      }
    }
  }
  std::printf("stacks judged: %zu\n", judged);
}

TEST(Finder, TheNamedFormsOfAKey) {
  Secrets s = held_secrets();
  const auto bytes = s.key.secret_bytes();
  for (const pt::KeyForm& form : pt::key_forms(bytes)) EXPECT_TRUE(s.finder.found_in(form.text)) << form.name;
  const std::string nsec = s.key.to_nsec();
  std::mt19937 rng(1359);
  const std::string b64_nsec = encoding::base64_encode(nsec);
  const std::vector<std::pair<const char*, std::string>> composed = {
      {"kubectl's Secret", "data:\n  VORN_PRIVATE_KEY: " + b64_nsec + "\n"},
      {"the nsec's text as hex", encoding::hex_encode(nsec)},
      {"percent-encoded hex", "%" + encoding::hex_encode(s.key.to_hex()).insert(0, "")},
      {"a repository path", "path=repos/" + b64_nsec + ".git"},
      {"Base64 of upper-case hex", encoding::base64_encode(platform::text::ascii::to_upper(s.key.to_hex()))},
      {"Base64 of Base64", encoding::base64_encode(encoding::base64_encode(nsec))},
      {"an naddr whose identifier is the key's hex",
       encoding::encode_naddr(
           {.identifier = s.key.to_hex(), .pubkey = s.key.public_key().to_hex(), .kind = 30023, .relays = {}})
           .value()},
      // A log's message quoting a value that holds JSON escapes of the
      // gzip of the nsec, with the log's own escaping on top and a dash
      // past U+00FF beside it.
      {"a log's escaping of escapes of gzip",
       "got \"" +
           [&] {
             std::string escaped;
             for (const char c :
                  pt::apply_layer(pt::Layer::json_escapes, pt::apply_layer(pt::Layer::gzip, nsec, rng), rng))
               escaped += c == '\\' ? std::string("\\\\") : std::string(1, c);
             return escaped;
           }() +
           "\" \u2014 falling back"},
      // xxd's own output, its text column and all, whose lines alone are
      // too short to be judged runs of hex.
      {"Base64 of an xxd dump of the nsec", encoding::base64_encode(pt::apply_layer(pt::Layer::xxd, nsec, rng))},
  };
  Finder key_alone;
  (void)key_alone.add_key(bytes);
  for (const auto& [name, text] : composed) {
    EXPECT_TRUE(s.finder.found_in(text)) << name;
    EXPECT_TRUE(key_alone.found_in(text)) << "key alone: " << name;
  }
}

// A key whose dump's text column breaks every line's run of digits: the
// dump is read as one, whatever its lines hold.
TEST(Finder, ADumpIsReadWhateverItsTextColumnHolds) {
  const std::string nsec = "nsec14t5vt3tjw04503mneqnwgjgxe4t6jaljd5ndr7kelupwz2dj8qwqzkjvs4";
  Finder key_alone;
  (void)key_alone.add_key(encoding::decode_nsec(nsec).value());
  std::mt19937 rng(1);
  for (const pt::Layer dump : {pt::Layer::xxd, pt::Layer::hexdump, pt::Layer::od_words}) {
    const std::string text = pt::apply_layer(dump, nsec, rng);
    EXPECT_TRUE(key_alone.found_in(text)) << text;
    EXPECT_TRUE(key_alone.found_in(encoding::base64_encode(text))) << text;
  }
}

// Forms a writer makes of a wrapped text, and transports that quote a
// text in a string in a string: a stream's pieces on lines of any lengths,
// a commit's author line holding Base64 whose line breaks became blanks,
// and a service's JSON answer that quotes its own JSON error, itself
// quoting an encoded value.
TEST(Finder, LinesOfAnyLengthsBlanksForBreaksAndQuotingInQuoting) {
  Secrets s = held_secrets();
  const std::string nsec = s.key.to_nsec();
  const auto wrapped_with_blanks = [](const std::string& text, std::size_t width) {
    std::string out;
    for (std::size_t at = 0; at < text.size(); at += width) out += (at == 0 ? "" : " ") + text.substr(at, width);
    return out;
  };
  const auto json_string = [](const std::string& text) {
    std::string out = "\"";
    for (const char c : text) {
      if (c == '"' || c == '\\') out += '\\';
      out += c == '\n' ? std::string("\\n") : std::string(1, c);
    }
    return out + "\"";
  };
  std::mt19937 rng(2121);
  const std::string upper_nsec = platform::text::ascii::to_upper(nsec);
  const std::string escaped_hex =
      pt::apply_layer(pt::Layer::json_escapes, encoding::hex_encode(s.key.secret_bytes()), rng);
  std::string naddr_of_deflate =
      encoding::encode_naddr({.identifier = encoding::hex_encode(pt::apply_layer(pt::Layer::deflate, nsec, rng)),
                              .pubkey = s.key.public_key().to_hex(),
                              .kind = 30023,
                              .relays = {}})
          .value();
  std::string lines_of_hex;
  for (const char c : platform::text::ascii::to_upper(encoding::hex_encode(naddr_of_deflate))) {
    lines_of_hex += c;
    if (lines_of_hex.size() % 3 == 2) lines_of_hex += '\n';
  }
  // A stream's writes, cut where they ended: lines of any lengths, an
  // empty one among them, and a "0x" apart from its digits.
  const std::string gzip_b64 = encoding::base64_encode(pt::apply_layer(pt::Layer::gzip, "key=" + nsec, rng));
  std::string chunked_b64;
  for (std::size_t at = 0, piece = 0; at < gzip_b64.size(); at += piece % 7 + 2, ++piece) {
    chunked_b64 += gzip_b64.substr(at, piece % 7 + 2) + (piece % 5 == 3 ? "\n\n" : "\r\n");
  }
  std::string c_bytes;
  for (const char c : pt::apply_layer(pt::Layer::percent, s.key.to_hex(), rng)) {
    c_bytes += (c_bytes.size() % 23 == 5 ? ", 0x\r\n" : ", 0x") + encoding::hex_encode(std::string(1, c));
  }
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"Base64 of gzip cut into lines of any lengths", "release " + chunked_b64},
      {"0x bytes of percent-encoding, a line broken after 0x", c_bytes.substr(2)},
      {"Base64 of the upper-case nsec, wrapped with blanks, in an author line",
       "author " + wrapped_with_blanks(encoding::base64_encode("^m" + upper_nsec).substr(3), 60) +
           " <a@b> 1798000000 +0000"},
      {"Base64 of JSON escapes of the hex, wrapped at 19 with blanks",
       "author " + wrapped_with_blanks(encoding::base64_encode(escaped_hex), 19) + " <a@b>"},
      {"hex lines of an naddr of deflate, in JSON in JSON in JSON",
       R"({"ok":false,"error":)" +
           json_string("could not check: " + json_string(R"({"auth":)" + json_string(lines_of_hex) + "}")) + "}"},
  };
  Finder key_alone;
  (void)key_alone.add_key(s.key.secret_bytes());
  for (const auto& [name, text] : cases) {
    EXPECT_TRUE(s.finder.found_in(text)) << name << ": " << text.substr(0, 200);
    EXPECT_TRUE(key_alone.found_in(text)) << "key alone: " << name;
  }
}

// The forms of a key that dump tools and shell pipes make of it, as they
// print them: words of its bytes little-endian, dumps whose line breaks
// became blanks, Base64 cut into short pieces joined by blanks, a stream
// whose Base64 is glued to a word before it. Each is found by a finder of
// the key alone.
TEST(Finder, WhatDumpToolsAndPipesMakeOfAKey) {
  const std::string hex = "d54beadd157254a4af1c9285eaf8b8dda50d6eac568c949eb69814054cd4bb00";
  Finder key_alone;
  (void)key_alone.add_key(encoding::hex_decode_fixed<32>(hex).value());
  struct Case {
    const char* name;
    std::string text;
  };
  const Case cases[] = {
      {"od -tx4 of the key's bytes",
       "0000000 ddea4bd5 a4547215 85921caf ddb8f8ea\n0000020 ac6e0da5 9e948c56 051498b6 00bbd44c\n0000040\n"},
      {"od -tx2 of the key's bytes",
       "0000000 4bd5 ddea 7215 a454 1caf 8592 f8ea ddb8\n0000020 0da5 ac6e 8c56 9e94 98b6 0514 d44c 00bb\n0000040\n"},
      {"od -tx8 of the key's bytes",
       "0000000 a4547215ddea4bd5 ddb8f8ea85921caf\n0000020 9e948c56ac6e0da5 00bbd44c051498b6\n0000040\n"},
      {"xxd -e of the key's bytes",
       "00000000: ddea4bd5 a4547215 85921caf ddb8f8ea  .K...rT.........\n00000010: ac6e0da5 9e948c56 051498b6 00bbd44c "
       " ..n.V.......L...\n"},
      {"xxd -e of the nsec",
       "00000000: 6365736e 39343631 67683437 32667734  nsec164974hg4wf2\n00000010: 63746632 7a326a75 39373437 6a6b6d63 "
       " 2ftcuj2z7479cmkj\n00000020: 346d3673 78363276 34386666 32716e6b  s6m4v26xff84knq2\n00000030: 786e3271 "
       "71766835 70323771   6a716c  q2nx5hvqq72plqj\n"},
      {"od -tx4 of the nsec",
       "0000000 6365736e 39343631 67683437 32667734\n0000020 63746632 7a326a75 39373437 6a6b6d63\n0000040 346d3673 "
       "78363276 34386666 32716e6b\n0000060 786e3271 71766835 70323771 006a716c\n0000077\n"},
      {"xxd -u -g4 -c8 of the nsec",
       "00000000: 6E736563 31363439  nsec1649\n00000008: 37346867 34776632  74hg4wf2\n00000010: 32667463 756A327A  "
       "2ftcuj2z\n00000018: 37343739 636D6B6A  7479cmkj\n00000020: 73366D34 76323678  s6m4v26x\n00000028: 66663834 "
       "6B6E7132  ff84knq2\n00000030: 71326E78 35687671  q2nx5hvq\n00000038: 71373270 6C716A    q72plqj\n"},
      {"xxd -u -g4 -c8 of the hex",
       "00000000: 64353462 65616464  d54beadd\n00000008: 31353732 35346134  157254a4\n00000010: 61663163 39323835  "
       "af1c9285\n00000018: 65616638 62386464  eaf8b8dd\n00000020: 61353064 36656163  a50d6eac\n00000028: 35363863 "
       "39343965  568c949e\n00000030: 62363938 31343035  b6981405\n00000038: 34636434 62623030  4cd4bb00\n"},
      {"hexdump -C of the nsec on one line",
       "00000000  6e 73 65 63 31 36 34 39  37 34 68 67 34 77 66 32  |nsec164974hg4wf2| 00000010  32 66 74 63 75 6a 32 "
       "7a  37 34 37 39 63 6d 6b 6a  |2ftcuj2z7479cmkj| 00000020  73 36 6d 34 76 32 36 78  66 66 38 34 6b 6e 71 32  "
       "|s6m4v26xff84knq2| 00000030  71 32 6e 78 35 68 76 71  71 37 32 70 6c 71 6a     |q2nx5hvqq72plqj| 0000003f "},
      {"hexdump -C of the key's bytes on one line",
       "00000000  d5 4b ea dd 15 72 54 a4  af 1c 92 85 ea f8 b8 dd  |.K...rT.........| 00000010  a5 0d 6e ac 56 8c 94 "
       "9e  b6 98 14 05 4c d4 bb 00  |..n.V.......L...| 00000020 "},
      {"xxd of the nsec on one line",
       "00000000: 6e73 6563 3136 3439 3734 6867 3477 6632  nsec164974hg4wf2 00000010: 3266 7463 756a 327a 3734 3739 "
       "636d 6b6a  2ftcuj2z7479cmkj 00000020: 7336 6d34 7632 3678 6666 3834 6b6e 7132  s6m4v26xff84knq2 00000030: 7132 "
       "6e78 3568 7671 7137 3270 6c71 6a    q2nx5hvqq72plqj "},
      {"od -tx4 of the key's bytes on one line",
       "0000000 ddea4bd5 a4547215 85921caf ddb8f8ea 0000020 ac6e0da5 9e948c56 051498b6 00bbd44c 0000040 "},
      {"od -An -tx2 of the key's bytes",
       " 4bd5 ddea 7215 a454 1caf 8592 f8ea ddb8\n 0da5 ac6e 8c56 9e94 98b6 0514 d44c 00bb\n"},
      {"od -An -tx4 of the key's bytes",
       " ddea4bd5 a4547215 85921caf ddb8f8ea\n ac6e0da5 9e948c56 051498b6 00bbd44c\n"},
      {"od -An -tx8 of the key's bytes", " a4547215ddea4bd5 ddb8f8ea85921caf\n 9e948c56ac6e0da5 00bbd44c051498b6\n"},
      {"od -An -x -w4 of the key's bytes",
       " 4bd5 ddea\n 7215 a454\n 1caf 8592\n f8ea ddb8\n 0da5 ac6e\n 8c56 9e94\n 98b6 0514\n d44c 00bb\n"},
      {"od -An -tx4 -w8 of the key's bytes",
       " ddea4bd5 a4547215\n 85921caf ddb8f8ea\n ac6e0da5 9e948c56\n 051498b6 00bbd44c\n"},
      {"od -An -tx8 -w32 of the key's bytes", " a4547215ddea4bd5 ddb8f8ea85921caf 9e948c56ac6e0da5 00bbd44c051498b6\n"},
      {"od -An -tx4 of the key's bytes after a label",
       "VORN_PRIVATE_KEY: ddea4bd5 a4547215 85921caf ddb8f8ea\n ac6e0da5 9e948c56 051498b6 00bbd44c\n"},
      {"hexdump -x of the key's bytes",
       "0000000    4bd5    ddea    7215    a454    1caf    8592    f8ea    ddb8\n0000010    0da5    ac6e    8c56    "
       "9e94    "
       "98b6    0514    d44c    00bb\n0000020\n"},
      {"hexdump -e '4/4 \"%08x \"' of the key's bytes",
       "ddea4bd5 a4547215 85921caf ddb8f8eaac6e0da5 9e948c56 051498b6 00bbd44c"},
      {"od -An -tx4 of the key's bytes, lines joined by blanks",
       " ddea4bd5 a4547215 85921caf ddb8f8ea  ac6e0da5 9e948c56 051498b6 00bbd44c "},
      {"Base64 of gzip of the nsec in pieces of 8",
       "H4sIAAAA AAACAwXB AQ6AIAgF 0DP1R5Dn YZHTZDHL XKfvPe+7 LkxJKB/0 GmC3PgWf kCRttXRu NMDTbKPq gYDPNY8I wXVG+QEt "
       "EeGPPwAA AA=="},
      {"Base64 of gzip of the nsec in pieces of 12",
       "H4sIAAAAAAAC AwXBAQ6AIAgF 0DP1R5DnYZHT ZDHLXKfvPe+7 LkxJKB/0GmC3 PgWfkCRttXRu NMDTbKPqgYDP NY8IwXVG+QEt "
       "EeGPPwAAAA=="},
      {"Base64 of gzip of the nsec in pieces of 20",
       "H4sIAAAAAAACAwXBAQ6A IAgF0DP1R5DnYZHTZDHL XKfvPe+7LkxJKB/0GmC3 PgWfkCRttXRuNMDTbKPq gYDPNY8IwXVG+QEtEeGP "
       "PwAAAA=="},
      {"Base64 of gzip of the nsec in pieces of 5",
       "H4sIA AAAAA ACAwX BAQ6A IAgF0 DP1R5 DnYZH TZDHL XKfvP e+7Lk xJKB/ 0GmC3 PgWfk CRttX RuNMD TbKPq gYDPN Y8IwX "
       "VG+QE tEeGP PwAAA A=="},
      {"Base64 of deflate of the JavaScript escapes of the nsec in pieces of 8",
       "RU5JEsAw CPpSl1ST v+SSLn/I 8wtipwcG BxHs054+ fe/TDgC8 r4ABBWiA a7YK5Oxg o2cTOHvR vTNnSPfx 3wc3eewG TvnYzT5q "
       "kf3lMrMq O7pq/sE7 /rxmR3Jo 9Bz6lTnc xd7Tu2B3 SbPxAg=="},
      {"Base64 of deflate of the hex after 'see repos/abc'",
       "see repos/abcBcEBEQAxCAMwS7Br9yAHKPMv4RMRvSU5v0MU6vnkCW696JCKprs1vDGJ3L4ZDiNG6Db7AQ=="},
      {"Base64 of deflate of the hex after 'abc'",
       "abcBcEBEQAxCAMwS7Br9yAHKPMv4RMRvSU5v0MU6vnkCW696JCKprs1vDGJ3L4ZDiNG6Db7AQ=="},
      {"Base64 of deflate of the hex after 'x/'",
       "x/BcEBEQAxCAMwS7Br9yAHKPMv4RMRvSU5v0MU6vnkCW696JCKprs1vDGJ3L4ZDiNG6Db7AQ=="},
      {"Base64 of deflate of the hex after 'https://git.example/'",
       "https://git.example/BcEBEQAxCAMwS7Br9yAHKPMv4RMRvSU5v0MU6vnkCW696JCKprs1vDGJ3L4ZDiNG6Db7AQ=="},
  };
  for (const Case& c : cases) EXPECT_TRUE(key_alone.found_in(c.text)) << c.name << ": " << c.text;
  // A stream's Base64 cut into pieces: whatever the pieces are joined by, a
  // run of blanks or blanks before a line break is one separator.
  const std::string gzip_b64 =
      "H4sIAAAAAAACAwXBAQ6AIAgF0DP1R5DnYZHTZDHLXKfvPe+7LkxJKB/0GmC3PgWfkCRttXRuNMDTbKPqgYDPNY8IwXVG+QEtEeGPPwAAAA==";
  const std::string zlib_b64 =
      "eJwFwQEOgCAIBdAz9UeQ52GR02Qxy1yn7z3vuy5MSSgf9Bpgtz4Fn5AkbbV0bjTA02yj6oGAzzWPCMF1RvkBl34VZw==";
  const auto cut = [](const std::string& text, std::size_t every, const std::string& joint) {
    std::string out;
    for (std::size_t at = 0; at < text.size(); at += every) out += (at == 0 ? "" : joint) + text.substr(at, every);
    return out;
  };
  for (const std::string joint :
       {" ", "  ", "   ", "\t", "\t ", " \n", "  \n", " \r\n", "\n", "\r\n", "\n\n", "\n  "}) {
    for (const std::size_t every : {8, 12, 24, 76}) {
      for (const auto& [kind, text] : {std::pair{"gzip", gzip_b64}, std::pair{"zlib", zlib_b64}}) {
        const std::string pieces = cut(text, every, joint);
        EXPECT_TRUE(key_alone.found_in(pieces)) << kind << " every " << every << " joined by \"" << joint << "\"";
        EXPECT_TRUE(key_alone.found_in("the value was " + pieces + " and more"))
            << kind << " in prose, every " << every << " joined by \"" << joint << "\"";
      }
    }
  }
  // Word dumps of other bytes hold no key, however they are cut.
  const Case clean[] = {
      {"od -An -tx4 of text",
       " 6c6c6568 6f77206f 2c646c72 69687420\n 73692073 70206120 6e69616c 78657420\n 00000074\n"},
      {"od -An -tx2 of the key's bytes but one",
       " 4bd5 ddea 7215 a454 1caf 8592 f8ea ddb8\n 0da5 ac6e 8c56 9e94 98b6 0514 d44c 00bc\n"},
      {"the key's words in another order",
       " a4547215 ddea4bd5 85921caf ddb8f8ea\n ac6e0da5 9e948c56 051498b6 00bbd44c\n"},
  };
  for (const Case& c : clean) EXPECT_FALSE(key_alone.found_in(c.text)) << c.name << ": " << c.text;
  // Credentials in such forms inside a service's message: a dump whose
  // text column a redaction cut out, short pieces after words of prose.
  Finder credentials;
  (void)credentials.add_credential("Xq7-s3cret-Zz");
  (void)credentials.add_credential("rpw23f2eff0f06fc28821");
  const Case quoted[] = {
      {"xxd -e", "invalid value 00000000: 2d377158 72633373 5a2d7465       7a  Xq7-s3cret-Zz\n in the request"},
      {"xxd -e without its text column",
       "invalid value 00000000: 2d377158 72633373 5a2d7465       7a  \n in the request"},
      {"Base64 of gzip in pieces of 8 after prose",
       "could not create the sandbox: invalid env value H4sIAAAA AAACAysq KDcyTjNK TUszSDMw S0s2srAw MgQAMRM+ "
       "hBUAAAA="},
  };
  for (const Case& c : quoted) EXPECT_TRUE(credentials.found_in(c.text)) << c.name << ": " << c.text;
}

// Dumps as a message quotes them: other text glued to the first word or
// after the last one (an argument parser's "invalid value '…' for '…'"),
// and dumps whose line breaks became blanks. Dumps of other bytes so
// quoted hold no key.
TEST(Finder, DumpsQuotedInTextAndMadeOneLine) {
  const std::string nsec = "nsec164974hg4wf22ftcuj2z7479cmkjs6m4v26xff84knq2q2nx5hvqq72plqj";
  Finder key_alone;
  (void)key_alone.add_key(encoding::decode_nsec(nsec).value());
  struct Case {
    const char* name;
    std::string text;
  };
  const Case cases[] = {
      {"hexdump -e '4/4 \"%08x \" \"\\n\"' of the key's bytes after an x",
       "xddea4bd5 a4547215 85921caf ddb8f8ea\nac6e0da5 9e948c56 051498b6 00bbd44c"},
      {"hexdump -e '4/4 \"%08x \" \"\\n\"' of the nsec in JSON",
       "{\"data\":\"6365736e 39343631 67683437 32667734\n63746632 7a326a75 39373437 6a6b6d63\n346d3673 78363276 "
       "34386666 32716e6b\n786e3271 71766835 70323771 006a716c"},
      {"od -An -tx4 of the key's bytes in an argument error",
       "invalid value ' ddea4bd5 a4547215 85921caf ddb8f8ea\n ac6e0da5 9e948c56 051498b6 00bbd44c' for "
       "'--idle-timeout <IDLE_TIMEOUT>'"},
      {"od -An -x of the key's bytes before text",
       " 4bd5 ddea 7215 a454 1caf 8592 f8ea ddb8\n 0da5 ac6e 8c56 9e94 98b6 0514 d44c 00bb (retry)"},
      {"od -An -tx4 of the nsec as a tag's message, after the tagger's zone",
       "object 4b825dc642cb6eb9a060e54bf8d69288fbee4904\ntype commit\ntag v1\ntagger A <a@b> 1 +0000\n\n 6365736e "
       "39343631 67683437 32667734\n 63746632 7a326a75 39373437 6a6b6d63\n 346d3673 78363276 34386666 32716e6b\n "
       "786e3271 71766835 70323771 006a716c (retry)\n"},
      {"od -An -x of the key's bytes after a commit id",
       "pushed d54beadd\n 4bd5 ddea 7215 a454 1caf 8592 f8ea ddb8\n 0da5 ac6e 8c56 9e94 98b6 0514 d44c 00bb"},
      {"od -An -tx4 of the key's bytes after two numbers",
       "Release 0100 2026\n ddea4bd5 a4547215 85921caf ddb8f8ea\n ac6e0da5 9e948c56 051498b6 00bbd44c"},
      {"od -An -x of the key's bytes after two commit ids",
       "pushed d54beadd 5c83da77\n 4bd5 ddea 7215 a454 1caf 8592 f8ea ddb8\n 0da5 ac6e 8c56 9e94 98b6 0514 d44c 00bb"},
      {"od -An -tx8 of the key's bytes between words",
       "value  a4547215ddea4bd5 ddb8f8ea85921caf\n 9e948c56ac6e0da5 00bbd44c051498b6 for x"},
      {"xxd -e of the nsec before text",
       "00000000: 6365736e 39343631 67683437 32667734  nsec164974hg4wf2\n00000010: 63746632 7a326a75 39373437 6a6b6d63 "
       " "
       "2ftcuj2z7479cmkj\n00000020: 346d3673 78363276 34386666 32716e6b  s6m4v26xff84knq2\n00000030: 786e3271 71766835 "
       "70323771   6a716c  q2nx5hvqq72plqj for x"},
      {"hexdump -x of the key's bytes on one line",
       "0000000    4bd5    ddea    7215    a454    1caf    8592    f8ea    ddb8 0000010    0da5    ac6e    8c56    "
       "9e94    98b6    0514    d44c    00bb 0000020 "},
      {"od -Ax -tx1 of the key's bytes on one line",
       "000000 d5 4b ea dd 15 72 54 a4 af 1c 92 85 ea f8 b8 dd 000010 a5 0d 6e ac 56 8c 94 9e b6 98 14 05 4c d4 bb 00 "
       "000020 "},
      {"od -tx1 of the key's bytes on one line, its lines padded with two blanks",
       "0000000 d5 4b ea dd 15 72 54 a4 af 1c 92 85 ea f8 b8 dd  0000020 a5 0d 6e ac 56 8c 94 9e b6 98 14 05 4c d4 bb "
       "00  0000040  "},
      {"od -Ad -w4 -tx1 of the key's bytes on one line, its lines padded with three blanks",
       "0000000 d5 4b ea dd   0000004 15 72 54 a4   0000008 af 1c 92 85   0000012 ea f8 b8 dd   0000016 a5 0d 6e ac   "
       "0000020 56 8c 94 9e   0000024 b6 98 14 05   0000028 4c d4 bb 00   0000032   "},
      {"od -w8 -tx1 of the key's bytes on one line, its lines joined by \" ; \"",
       "0000000 d5 4b ea dd 15 72 54 a4 ; 0000010 af 1c 92 85 ea f8 b8 dd ; 0000020 a5 0d 6e ac 56 8c 94 9e ; 0000030 "
       "b6 98 14 05 4c d4 bb 00 ; 0000040 ; "},
      {"od -tx1z of the key's bytes on one line",
       "0000000 d5 4b ea dd 15 72 54 a4 af 1c 92 85 ea f8 b8 dd  >.K...rT.........< 0000020 a5 0d 6e ac 56 8c 94 9e b6 "
       "98 14 05 4c d4 bb 00  >..n.V.......L...< 0000040 "},
      {"od -Ax -tx1 of the nsec on one line after a word",
       "see 000000 6e 73 65 63 31 36 34 39 37 34 68 67 34 77 66 32 000010 32 66 74 63 75 6a 32 7a 37 34 37 39 63 6d "
       "6b 6a 000020 73 36 6d 34 76 32 36 78 66 66 38 34 6b 6e 71 32 000030 71 32 6e 78 35 68 76 71 71 37 32 70 6c 71 "
       "6a 00003f "},
  };
  for (const Case& c : cases) EXPECT_TRUE(key_alone.found_in(c.text)) << c.name << ": " << c.text;
  const Case clean[] = {
      {"od -An -tx4 of text before text",
       " 6c6c6568 6f77206f 2c646c72 69687420\n 73692073 70206120 6e69616c 78657420\n 00002174 for x"},
      {"od -An -tx4 of text as a tag's message, after the tagger's zone",
       "tag v1\ntagger A <a@b> 1 +0000\n\n 6c6c6568 6f77206f 2c646c72 69687420\n 73692073 70206120 6e69616c 78657420\n "
       "00002174 (retry)\n"},
      {"hexdump -e '4/4 \"%08x \" \"\\n\"' of text after an x",
       "x6c6c6568 6f77206f 2c646c72 69687420\n73692073 70206120 6e69616c 78657420\n00002174"},
      {"hexdump -x of text on one line",
       "0000000    6568    6c6c    206f    6f77    6c72    2c64    7420    6968 0000010    2073    7369    6120    "
       "7020    616c    6e69    7420    7865 0000020    2174 0000022 "},
      {"od -tx1 of text on one line, its lines padded with two blanks",
       "0000000 68 65 6c 6c 6f 20 77 6f 72 6c 64 2c 20 74 68 69  0000020 73 20 69 73 20 61 20 70 6c 61 69 6e 20 74 65 "
       "78  0000040 74 21  0000042  "},
      {"od -tx1z of text on one line",
       "0000000 68 65 6c 6c 6f 20 77 6f 72 6c 64 2c 20 74 68 69  >hello world, thi< 0000020 73 20 69 73 20 61 20 70 "
       "6c 61 69 6e 20 74 65 78  >s is a plain tex< 0000040 74 21 >t!< 0000042 "},
      {"commit ids among words", "merged 5c83da77 af1dec6d 72898349 98ad7aaf into main, then d54beadd for x"},
  };
  for (const Case& c : clean) EXPECT_FALSE(key_alone.found_in(c.text)) << c.name << ": " << c.text;
}

enum class DumpStyle { xxd, canonical, words, hexdump, od, od_decimal };

// The lines of an xxd (groups of `group` bytes, `columns` to a line, each
// group little-endian with `little`), hexdump -C, hexdump -x, hexdump or
// od dump of `bytes`.
std::vector<std::string> dump_lines_of(std::string_view bytes, std::size_t group, std::size_t columns, bool little,
                                       DumpStyle style) {
  const bool canonical = style == DumpStyle::canonical;
  std::vector<std::string> lines;
  for (std::size_t at = 0; at < bytes.size(); at += columns) {
    const std::string_view row = bytes.substr(at, columns);
    std::array<char, 16> offset{};
    const bool od = style == DumpStyle::od || style == DumpStyle::od_decimal;
    const bool words = style == DumpStyle::words || style == DumpStyle::hexdump;
    const char* format = words                            ? "%07zx"
                         : style == DumpStyle::od         ? "%07zo"
                         : style == DumpStyle::od_decimal ? "%07zu"
                         : canonical                      ? "%08zx "
                                                          : "%08zx:";
    (void)std::snprintf(offset.data(), offset.size(), format, at);
    std::string line = offset.data();
    for (std::size_t g = 0; g < row.size(); g += group) {
      std::string word(row.substr(g, group));
      // hexdump pads a last short word with zeros.
      if (words) word.resize(group, '\0');
      std::string digits;
      for (std::size_t k = 0; k < word.size(); ++k) {
        const char b = little ? word[word.size() - 1 - k] : word[k];
        digits += encoding::hex_encode(std::string_view(&b, 1));
      }
      if (canonical && g == 8) line += ' ';
      line += (style == DumpStyle::words ? "    " : " ") + digits;
    }
    if (words || od) {
      lines.push_back(std::move(line));
      continue;
    }
    std::string column;
    for (const char c : row) column += c >= 0x20 && c < 0x7f ? c : '.';
    line += canonical ? "  |" + column + "|" : "  " + column;
    lines.push_back(std::move(line));
  }
  return lines;
}

// A dump made one line with any short run of blanks and punctuation where
// its line breaks were is read as the dump it is; a dump of ordinary text
// joined the same way, and prose with those marks, are left alone.
TEST(Finder, ADumpsLinesJoinedByAShortMark) {
  Secrets s = held_secrets();
  const std::string bytes(reinterpret_cast<const char*>(s.key.secret_bytes().data()), s.key.secret_bytes().size());
  const std::string nsec = s.key.to_nsec();
  struct Tool {
    const char* name;
    std::size_t group, columns;
    bool little;
    DumpStyle style;
  };
  const Tool tools[] = {
      {"xxd", 2, 16, false, DumpStyle::xxd},        {"xxd -g1", 1, 16, false, DumpStyle::xxd},
      {"xxd -g4", 4, 16, false, DumpStyle::xxd},    {"xxd -c8", 2, 8, false, DumpStyle::xxd},
      {"xxd -e", 4, 16, true, DumpStyle::xxd},      {"hexdump -C", 1, 16, false, DumpStyle::canonical},
      {"hexdump -x", 2, 16, true, DumpStyle::words}};
  const char* const marks[] = {" ; ", ";", "; ", " ;", " , ", "\r", " | ", "\t;\t"};
  const std::string prose = "hello world, this is a plain text of no secret at all; it is read as written";
  const auto spaced = [](std::string_view part) {
    std::string out;
    for (const char b : part) out += (out.empty() ? "" : " ") + encoding::hex_encode(std::string_view(&b, 1));
    return out;
  };
  const auto joined = [](const std::vector<std::string>& lines, std::string_view mark) {
    std::string text;
    for (const std::string& line : lines) text += (text.empty() ? "" : std::string(mark)) + line;
    return text;
  };
  for (const Tool& t : tools) {
    for (const char* mark : marks) {
      for (const std::string_view what : {std::string_view(bytes), std::string_view(nsec)}) {
        const std::string text = joined(dump_lines_of(what, t.group, t.columns, t.little, t.style), mark);
        EXPECT_TRUE(s.finder.found_in(text)) << t.name << " joined by \"" << mark << "\": " << text;
        EXPECT_TRUE(s.finder.found_in("{\"error\":\"bad value " + text + "\"}")) << t.name << " quoted";
        // A word glued before the first offset.
        for (const char* glued : {"x", "Q9", "dump:", "k="}) {
          EXPECT_TRUE(s.finder.found_in(glued + text)) << t.name << " after " << glued << ": " << glued << text;
        }
      }
      const std::string text = joined(dump_lines_of(prose, t.group, t.columns, t.little, t.style), mark);
      EXPECT_FALSE(s.finder.found_in(text)) << t.name << " of prose joined by \"" << mark << "\": " << text;
      EXPECT_FALSE(s.finder.found_in("x" + text)) << t.name << " of prose after x, joined by \"" << mark << "\"";
    }
  }
  // od's octal or decimal offsets, past the lines where they stop reading
  // as growing hex ("0000760" then "0001000"), with the key's text after
  // some prose.
  std::string long_text;
  for (int n = 1; long_text.size() < 600; ++n) long_text += std::to_string(n) + ' ';
  for (const DumpStyle style : {DumpStyle::od, DumpStyle::od_decimal}) {
    for (const char* mark : {";", " , ", "\r"}) {
      const std::string text = joined(dump_lines_of(long_text + nsec, 1, 16, false, style), mark);
      EXPECT_TRUE(s.finder.found_in(text)) << "od joined by \"" << mark << "\": " << text;
      const std::string clean = joined(dump_lines_of(long_text + prose, 1, 16, false, style), mark);
      EXPECT_FALSE(s.finder.found_in(clean)) << "od of prose joined by \"" << mark << "\": " << clean;
    }
  }
  // An xxd dump made one line of such a one-line dump: the outer text
  // column holds the inner dump's characters, which end the outer lines.
  for (const Tool& t : {tools[0], tools[5]}) {
    for (const char* mark : {" ; ", ";", "\r", " , "}) {
      for (const std::string_view what : {std::string_view(bytes), std::string_view(nsec), std::string_view(prose)}) {
        const std::string inner = joined(dump_lines_of(what, t.group, t.columns, t.little, t.style), mark);
        const std::string outer = joined(dump_lines_of(inner, 2, 16, false, DumpStyle::xxd), " ; ");
        EXPECT_EQ(s.finder.found_in(outer), what != prose)
            << "xxd on one line of " << t.name << " joined by \"" << mark << "\": " << outer;
      }
    }
  }
  // od's offsets and the size it ends at, glued to the groups by ";".
  const std::string od = "0000000 " + spaced(bytes.substr(0, 16)) + ";0000020 " + spaced(bytes.substr(16)) + ";0000040";
  EXPECT_TRUE(s.finder.found_in(od)) << od;
  for (const char* clean : {"build 0001: 42ce 8ab0 ; 0002: ok ; 0003: done", "steps 1; 2; 3 , 4 ; 5\r6"}) {
    EXPECT_FALSE(s.finder.found_in(clean)) << clean;
  }
}

// Dumps as the tools print them, from `start` (xxd -o), with od's hex
// offsets (-Ax) or none (-An), and od's or hexdump -C's text column.
std::string printable_column(std::string_view row) {
  std::string column;
  for (const char c : row) column += c >= 0x20 && c < 0x7f ? c : '.';
  return column;
}
std::string byte_digits(char b) { return encoding::hex_encode(std::string_view(&b, 1)); }

std::vector<std::string> xxd_lines_from(std::string_view bytes, std::size_t start) {
  std::vector<std::string> lines;
  for (std::size_t at = 0; at < bytes.size(); at += 16) {
    const std::string_view row = bytes.substr(at, 16);
    std::array<char, 16> offset{};
    (void)std::snprintf(offset.data(), offset.size(), "%08zx:", start + at);
    std::string line = offset.data();
    for (std::size_t k = 0; k < 16; ++k)
      line += (k % 2 == 0 ? " " : "") + (k < row.size() ? byte_digits(row[k]) : "  ");
    lines.push_back(line + "  " + printable_column(row));
  }
  return lines;
}

std::vector<std::string> od_hex_lines(std::string_view bytes, bool offsets, bool column, std::size_t width = 16) {
  std::vector<std::string> lines;
  const auto offset = [](std::size_t at) {
    std::array<char, 16> text{};
    (void)std::snprintf(text.data(), text.size(), "%06zx", at);
    return std::string(text.data());
  };
  for (std::size_t at = 0; at < bytes.size(); at += width) {
    const std::string_view row = bytes.substr(at, width);
    std::string line = offsets ? offset(at) : "";
    for (const char b : row) line += " " + byte_digits(b);
    if (column) line += std::string(3 * (width - row.size()), ' ') + "  >" + printable_column(row) + "<";
    lines.push_back(std::move(line));
  }
  if (offsets) lines.push_back(offset(bytes.size()));
  return lines;
}

std::vector<std::string> canonical_lines(std::string_view bytes) {
  std::vector<std::string> lines;
  std::array<char, 16> offset{};
  for (std::size_t at = 0; at < bytes.size(); at += 16) {
    const std::string_view row = bytes.substr(at, 16);
    (void)std::snprintf(offset.data(), offset.size(), "%08zx ", at);
    std::string line = offset.data();
    for (std::size_t k = 0; k < 16; ++k) line += (k == 8 ? "  " : " ") + (k < row.size() ? byte_digits(row[k]) : "  ");
    lines.push_back(line + "  |" + printable_column(row) + "|");
  }
  (void)std::snprintf(offset.data(), offset.size(), "%08zx", bytes.size());
  lines.emplace_back(offset.data());
  return lines;
}

std::string lines_joined(const std::vector<std::string>& lines, std::string_view mark) {
  std::string text;
  for (const std::string& line : lines) text += (text.empty() ? "" : std::string(mark)) + line;
  return text;
}

// Dumps whose lines carry no offset but a text column (od -An -tx1z),
// od's six-digit offsets under a word glued to the first, and dumps of
// dumps whose inner offsets stand in the outer text column: an inner
// dump from another offset than 0 (xxd -o, a file's middle), or one
// whose columns hold offsets and words of their own, made one line. Each
// is read as the dump it is; the same dumps of prose hold no key.
TEST(Finder, DumpsWithoutOffsetsGluedOrFromAnotherOffset) {
  Secrets s = held_secrets();
  const std::string bytes(reinterpret_cast<const char*>(s.key.secret_bytes().data()), s.key.secret_bytes().size());
  const std::string nsec = s.key.to_nsec();
  const std::string prose = "hello world, this is a plain text of no secret at all; it is read as written";
  struct Form {
    const char* name;
    std::function<std::string(std::string_view)> dump;
  };
  const auto lines = [](const std::vector<std::string>& l) { return lines_joined(l, "\n") + "\n"; };
  const Form forms[] = {
      {"od -An -tx1z", [&](std::string_view b) { return lines(od_hex_lines(b, false, true)); }},
      {"od -An -tx1z after Q", [&](std::string_view b) { return "Q" + lines(od_hex_lines(b, false, true)); }},
      {"od -An -tx1z after ab", [&](std::string_view b) { return "ab" + lines(od_hex_lines(b, false, true)); }},
      {"od -An -tx1z -w8 glued to Q",
       [&](std::string_view b) { return "Q" + lines(od_hex_lines(b, false, true, 8)).substr(1); }},
      {"od -An -tx1z joined by blanks",
       [&](std::string_view b) { return lines_joined(od_hex_lines(b, false, true), " "); }},
      {"od -An -tx1z joined by \";\"",
       [&](std::string_view b) { return lines_joined(od_hex_lines(b, false, true), ";"); }},
      {"od -Ax -tx1 after Q", [&](std::string_view b) { return "Q" + lines(od_hex_lines(b, true, false)); }},
      {"od -Ax -tx1 after key", [&](std::string_view b) { return "key" + lines(od_hex_lines(b, true, false)); }},
      {"od -Ax -tx1z after xx", [&](std::string_view b) { return "xx" + lines(od_hex_lines(b, true, true)); }},
      {"od -Ax -tx1z -w8 after Q", [&](std::string_view b) { return "Q" + lines(od_hex_lines(b, true, true, 8)); }},
      {"hexdump -C of xxd -o 256",
       [&](std::string_view b) { return lines(canonical_lines(lines(xxd_lines_from(b, 256)))); }},
      {"xxd of xxd -o 0x1000",
       [&](std::string_view b) { return lines(xxd_lines_from(lines(xxd_lines_from(b, 0x1000)), 0)); }},
      {"xxd of xxd -o 16", [&](std::string_view b) { return lines(xxd_lines_from(lines(xxd_lines_from(b, 16)), 0)); }},
      {"xxd -o 256 of xxd -o 256 on one line",
       [&](std::string_view b) { return lines_joined(xxd_lines_from(lines(xxd_lines_from(b, 256)), 256), " "); }},
      {"xxd -o 256 on one line in a log line, after a number",
       [&](std::string_view b) {
         return "tool call failed code=-32602 error=\"path not accessible: /nonexistent/" +
                lines_joined(xxd_lines_from(b, 256), " ") + "\"";
       }},
      {"xxd on one line of od -Ax -tx1",
       [&](std::string_view b) { return lines_joined(xxd_lines_from(lines(od_hex_lines(b, true, false)), 0), " "); }},
      {"xxd on one line, by two blanks, of od -tx1",
       [&](std::string_view b) {
         return lines_joined(xxd_lines_from(lines(dump_lines_of(b, 1, 16, false, DumpStyle::od)), 0), "  ");
       }},
      {"xxd -o 256 of od -tx1",
       [&](std::string_view b) {
         return lines(xxd_lines_from(lines(dump_lines_of(b, 1, 16, false, DumpStyle::od)), 256));
       }},
      {"xxd -o 256 of od -tx1 on one line",
       [&](std::string_view b) {
         return lines_joined(xxd_lines_from(lines(dump_lines_of(b, 1, 16, false, DumpStyle::od)), 256), " ");
       }},
      {"xxd -o 4096 of xxd",
       [&](std::string_view b) { return lines(xxd_lines_from(lines(xxd_lines_from(b, 0)), 4096)); }},
      {"xxd on one line of hexdump -x",
       [&](std::string_view b) {
         return lines_joined(xxd_lines_from(lines(dump_lines_of(b, 2, 16, true, DumpStyle::words)), 0), " ");
       }},
  };
  for (const Form& f : forms) {
    for (const std::string_view what : {std::string_view(bytes), std::string_view(nsec)}) {
      const std::string text = f.dump(what);
      EXPECT_TRUE(s.finder.found_in(text)) << f.name << ": " << text;
    }
    const std::string clean = f.dump(prose);
    EXPECT_FALSE(s.finder.found_in(clean)) << f.name << " of prose: " << clean;
  }
  // A word before an ordinary dump, whose last digits end a word of
  // prose, is no part of it.
  const std::string dump = lines(xxd_lines_from(nsec, 0));
  EXPECT_TRUE(s.finder.found_in("build2024 " + dump)) << dump;
  EXPECT_FALSE(s.finder.found_in("build2024 " + lines(xxd_lines_from(prose, 0))));
}

// A dump's lines as od and hexdump print them by default: a line that
// repeats the one above is squeezed into "*", and the dump ends with its
// size.
std::vector<std::string> squeezed(const std::vector<std::string>& lines, std::size_t size, DumpStyle style) {
  const bool short_offset = style != DumpStyle::xxd && style != DumpStyle::canonical;
  const std::size_t width = short_offset ? 7 : 9;
  std::vector<std::string> out;
  std::string_view last;
  for (const std::string& line : lines) {
    const std::string_view data = std::string_view(line).substr(width);
    if (data == last) {
      if (out.back() != "*") out.emplace_back("*");
      continue;
    }
    last = data;
    out.push_back(line);
  }
  std::array<char, 16> end{};
  const char* format = style == DumpStyle::od ? "%07zo" : style == DumpStyle::od_decimal ? "%07zu" : "%08zx";
  if (style == DumpStyle::words || style == DumpStyle::hexdump) format = "%07zx";
  (void)std::snprintf(end.data(), end.size(), format, size);
  out.emplace_back(end.data());
  return out;
}

// Whether one layer of decoding `text` gives `want` exactly.
bool decodes_to(std::string_view text, std::string_view want) {
  std::vector<std::string> views;
  (void)decode_one_layer(text, views);
  return std::ranges::find(views, want) != views.end();
}

// A squeezed dump gives back every line it stands for, in the base of its
// own offsets; the same dump of other data, and prose with "*" lines, hold
// no secret.
TEST(Finder, SqueezedDumpLinesAreReadAsTheLinesTheyStandFor) {
  Finder finder;
  // Each character of it fills one dump line below, so its doubled ones
  // are squeezed.
  const std::string token = "ghp_aa7Kbbb2Qzz9LxxxxW4";
  (void)finder.add_credential(token);
  std::string utf16;
  for (const char c : token) utf16 += std::string{c, '\0'};
  std::string escaped;
  for (const char b : utf16) escaped += "\\u00" + encoding::hex_encode(std::string_view(&b, 1));
  const std::string stacked = encoding::base64url_encode(escaped);
  const std::string zeros(64, '\0');
  const std::string other = zeros + "plain text after zeros, no secret." + zeros;
  struct Tool {
    const char* name;
    std::size_t group;
    bool little;
    DumpStyle style;
  };
  const Tool tools[] = {{"hexdump -C", 1, false, DumpStyle::canonical},
                        {"od -tx1", 1, false, DumpStyle::od},
                        {"od -Ad -tx1", 1, false, DumpStyle::od_decimal},
                        {"hexdump", 2, true, DumpStyle::words}};
  const auto text_of = [](const std::vector<std::string>& lines) {
    std::string text;
    for (const std::string& line : lines) text += line + "\n";
    return text;
  };
  for (const Tool& t : tools) {
    const auto lines = dump_lines_of(stacked, t.group, 16, t.little, t.style);
    const std::string text = text_of(squeezed(lines, stacked.size(), t.style));
    ASSERT_NE(text.find("\n*\n"), std::string::npos) << t.name << ": nothing squeezed in\n" << text;
    EXPECT_TRUE(finder.found_in(text)) << t.name << " squeezed:\n" << text;
    EXPECT_TRUE(finder.found_in(text_of(lines))) << t.name << " in full";
    // Below a commit's header, whose times read as offsets of no dump.
    const std::string commit =
        "tree 4b825dc642cb6eb9a060e54bf8d69288fbee4904\nauthor A <a@e> 1700000000 +0000\n"
        "committer A <a@e> 1700000000 +0000\n\nmsg\n\n" +
        text;
    EXPECT_TRUE(finder.found_in(commit)) << t.name << " in a commit:\n" << commit;
    // The squeezed lines of other data come back as they were.
    const std::string clean =
        text_of(squeezed(dump_lines_of(other, t.group, 16, t.little, t.style), other.size(), t.style));
    EXPECT_TRUE(decodes_to(clean, other)) << t.name << " of other data:\n" << clean;
    EXPECT_FALSE(finder.found_in(clean)) << t.name << " of other data:\n" << clean;
  }
  // A squeeze at the dump's end reaches the size it ends at.
  const std::string tail =
      "00000000  41 41 41 41 41 41 41 41  41 41 41 41 41 41 41 41  |AAAAAAAAAAAAAAAA|\n*\n00000040\n";
  EXPECT_TRUE(decodes_to(tail, std::string(64, 'A'))) << tail;
  for (const char* prose : {"* one\n*\n* two\n", "0000000 steps\n*\n0000020 done\n",
                            "0000000 41 42 43 44 45 46\n*\n*\nffffffffffffffff\n"}) {
    EXPECT_FALSE(finder.found_in(prose)) << prose;
  }
}

// A dump whose line breaks were deleted: each line's offset is glued to
// the last word of the line above (its text column's or its last
// group's), and the dump's own offsets, each the last plus a line's
// width, say where its lines begin; the size od and hexdump end with is
// read as an offset whatever is glued after it, with nothing or ";"
// between the lines. The same dumps of prose decode to that prose alone;
// numbers, hashes and times run together are no dump.
TEST(Finder, ADumpsLinesJoinedByNothing) {
  Secrets s = held_secrets();
  const std::string bytes(reinterpret_cast<const char*>(s.key.secret_bytes().data()), s.key.secret_bytes().size());
  const std::string nsec = s.key.to_nsec();
  std::mt19937 rng(66);
  const std::string gzipped = pt::apply_layer(pt::Layer::gzip, nsec, rng);
  struct Tool {
    const char* name;
    std::size_t group, columns;
    bool little;
    DumpStyle style;
  };
  const Tool tools[] = {
      {"xxd", 2, 16, false, DumpStyle::xxd},        {"xxd -g1", 1, 16, false, DumpStyle::xxd},
      {"xxd -c8", 2, 8, false, DumpStyle::xxd},     {"xxd -c12 -g4", 4, 12, false, DumpStyle::xxd},
      {"od -tx1", 1, 16, false, DumpStyle::od},     {"od -x", 2, 16, true, DumpStyle::od},
      {"od -w8 -tx1", 1, 8, false, DumpStyle::od},  {"od -Ad -tx1", 1, 16, false, DumpStyle::od_decimal},
      {"hexdump", 2, 16, true, DumpStyle::hexdump}, {"hexdump -x", 2, 16, true, DumpStyle::words}};
  const auto one_line = [](const std::vector<std::string>& lines, std::string_view mark) {
    std::string text;
    for (const std::string& line : lines) text += (text.empty() ? "" : std::string(mark)) + line;
    return text;
  };
  const auto dump_of = [&](const Tool& t, std::string_view what, std::string_view mark) {
    auto lines = dump_lines_of(what, t.group, t.columns, t.little, t.style);
    // od and hexdump end with the size; xxd does not.
    if (t.style != DumpStyle::xxd) lines = squeezed(lines, what.size(), t.style);
    return one_line(lines, mark);
  };
  // Even, and no whole number of lines: a short last line, no padding.
  const std::string prose = "hello world, this is a plain text of no secret; 42 of 7 read as written.";
  for (const Tool& t : tools) {
    for (const char* mark : {"", ";"}) {
      for (const std::string_view what : {std::string_view(bytes), std::string_view(nsec), std::string_view(gzipped)}) {
        for (const char* after : {"", "Z", "a", ".", " end", "\""}) {
          const std::string text = dump_of(t, what, mark) + after;
          EXPECT_TRUE(s.finder.found_in(text)) << t.name << " joined by \"" << mark << "\": " << text;
          EXPECT_TRUE(s.finder.found_in("path=repos/" + text)) << t.name << " in a path: " << text;
          // After a number that reads as an offset, in a log's line.
          const std::string logged = "WARN tool call failed code=-32602 error=\"path not accessible: /nonexistent/" +
                                     text + " (No such file or directory)\"";
          EXPECT_TRUE(s.finder.found_in(logged)) << t.name << " logged: " << logged;
        }
      }
      const std::string text = dump_of(t, prose, mark) + "Z";
      std::vector<std::string> views;
      (void)decode_one_layer(text, views);
      EXPECT_TRUE(std::ranges::find(views, prose) != views.end()) << t.name << " of prose: " << text;
      EXPECT_TRUE(std::ranges::none_of(
          views, [&](const std::string& v) { return v.size() > prose.size() && v.find(prose) != std::string::npos; }))
          << t.name << " of prose read past its end: " << text;
      EXPECT_FALSE(s.finder.found_in(text)) << t.name << " of prose: " << text;
    }
  }
  for (const char* clean :
       {"build 0001: 42ce 8ab0 then0002: ok0003: done, 1024 of 2048 bytes at 0x0400 in 16 lines",
        "tree 4b825dc642cb6eb9a060e54bf8d69288fbee4904 parents 5c83da77af1dec6d72898349d54beadd"
        "98ad7aaf0c2e61b5a9f13d7e88c04f2b6a1d9e37",
        "at 1700000000 17000000101700000020 1700000030Z and 2026-12-26T07:19:00Z2026-12-26T07:20:00Z"}) {
    EXPECT_FALSE(s.finder.found_in(clean)) << clean;
  }
  // An offset, then groups that each read as the next one, and no line's
  // end for far more than a line's width: each reading of a glued offset
  // looks back that width at most, so the text's decodings, below which
  // the key stands, cost a pass, not one per group.
  std::string groups = "00000000: ";
  while (groups.size() < (256U << 10)) groups += "00000010 ";
  groups += encoding::base64_encode(gzipped);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(s.finder.find(groups), s.texts.front().second);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_LT(took, std::chrono::seconds(10))
      << "groups after an offset took " << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
}

// `bytes` as openssl prints them ("priv:" then lines of fifteen bytes
// joined by ":", each indented), with or without the ":" that ends each
// line, and with its line breaks left or put as `join`.
std::string openssl_hex(std::string_view bytes, bool trailing, std::string_view join = "\n") {
  std::string text = "priv:";
  for (std::size_t at = 0; at < bytes.size(); at += 15) {
    text += std::string(join) + "    ";
    for (std::size_t k = at; k < std::min(at + 15, bytes.size()); ++k) {
      text += encoding::hex_encode(bytes.substr(k, 1));
      if (k + 1 < bytes.size() && (k + 1 < at + 15 || trailing)) text += ':';
    }
  }
  return text;
}

// Hex bytes whose lines end with ":" and go on indented, as openssl prints
// a key, or made one line, are read as one run whatever they encode; times,
// addresses and such bytes of other texts hold no key.
TEST(Finder, HexInIndentedLinesIsOneRun) {
  Secrets s = held_secrets();
  const std::string nsec = s.key.to_nsec();
  std::mt19937 rng(66);
  const std::pair<const char*, std::string> inner[] = {
      {"Base64 of the nsec", encoding::base64_encode(nsec)},
      {"gzip of the nsec", pt::apply_layer(pt::Layer::gzip, nsec, rng)},
      {"zlib of the key's hex", pt::apply_layer(pt::Layer::zlib, s.key.to_hex(), rng)},
  };
  const std::pair<bool, const char*> layouts[] = {{true, "\n"},  {false, "\n"},  {true, " "},
                                                  {true, " ; "}, {false, " ; "}, {true, "\r\n"}};
  const std::string prose = "hello world, this is a plain text of no secret at all; it is read as written";
  for (const auto& [name, bytes] : inner) {
    for (const auto& [trailing, join] : layouts) {
      const std::string text = openssl_hex(bytes, trailing, join);
      EXPECT_TRUE(s.finder.found_in(text)) << name << " joined by \"" << join << "\": " << text;
      EXPECT_FALSE(s.finder.found_in(openssl_hex(prose, trailing, join))) << "prose joined by \"" << join << "\"";
    }
  }
  for (const char* clean :
       {"at 12:30:45, 12:31:02 and 23:59:59: retried", "ether 02:42:ac:11:00:02  brd ff:ff:ff:ff:ff:ff",
        "inet6 fe80::42:acff:fe11:2/64 scope link, 2001:db8:85a3::8a2e:370:7334", "note:\n    see ab:\n    cd: done",
        "ratio 16:9 ;   4:3 at 10:00"}) {
    EXPECT_FALSE(s.finder.found_in(clean)) << clean;
  }
}

// Base64 of the key's text in padded chunks, Base64 again and cut into
// pieces joined by blanks, with a word glued before the first piece by
// "=": the word is no part of the pieces. The same of prose is left alone.
TEST(Finder, AWordGluedBeforeBase64InPieces) {
  Secrets s = held_secrets();
  const auto chunked = [](std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); i += 4) out += encoding::base64_encode(text.substr(i, 4));
    return out;
  };
  const auto pieces = [](std::string_view text, std::size_t width) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); i += width)
      out += (out.empty() ? "" : " ") + std::string(text.substr(i, width));
    return out;
  };
  const std::string prose = "the quick brown fox jumps over the lazy dog while the cat sleeps on";
  for (const std::size_t width : {std::size_t{8}, std::size_t{12}, std::size_t{14}}) {
    for (const char* word : {"k=", "token=", "X="}) {
      const std::string held = word + pieces(encoding::base64_encode(chunked(s.key.to_nsec())), width);
      EXPECT_TRUE(s.finder.found_in(held)) << held;
      EXPECT_TRUE(s.finder.found_in("{\"auth\":\"" + held + "\"}")) << held;
      const std::string clean = word + pieces(encoding::base64_encode(chunked(prose)), width);
      EXPECT_FALSE(s.finder.found_in(clean)) << clean;
    }
  }
}

// Base64 cut in pieces of one width beside other words: a word glued
// before the first piece (wider than the rest, padded or not), a shorter
// last piece with more words after it, and the stacks such pieces stand
// in (UTF-16 of percent or of padded chunks, HTML references of each
// byte, quoted-printable of hex), and Base64 glued after a UUID (whose
// own Base64 reading is left out). The same stacks of other text, and
// ordinary texts with tabs, references and padded Base64 of other data,
// are left alone.
TEST(Finder, PiecesBesideOtherWords) {
  Secrets s = held_secrets();
  const std::string password = "eEq6c70aNpkUqpYQVhKC";
  const SecretId password_id = s.finder.add_credential(password);
  const std::string key_bytes(reinterpret_cast<const char*>(s.key.secret_bytes().data()), s.key.secret_bytes().size());
  const auto pieces = [](std::string_view text, std::size_t width, std::string_view joint) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); i += width)
      out += (out.empty() ? "" : std::string(joint)) + std::string(text.substr(i, width));
    return out;
  };
  const auto padded_chunks = [](std::string_view bytes, std::size_t width, std::string_view joint) {
    std::string out;
    for (std::size_t i = 0; i < bytes.size(); i += width)
      out += (out.empty() ? "" : std::string(joint)) + encoding::base64_encode(bytes.substr(i, width));
    return out;
  };
  const auto each = [](std::string_view text, const char* format) {
    std::string out;
    std::array<char, 16> buffer{};
    for (const char c : text) {
      (void)std::snprintf(buffer.data(), buffer.size(), format, static_cast<unsigned char>(c));
      out += buffer.data();
    }
    return out;
  };
  const auto utf16 = [](std::string_view text, bool big_endian) {
    std::string out;
    for (const char c : text) out += big_endian ? std::string{'\0', c} : std::string{c, '\0'};
    return out;
  };
  const auto named_references = [](std::string_view text) {
    std::string out;
    for (const char c : text) out += c == '=' ? std::string("&equals;") : std::string(1, c);
    return out;
  };
  const auto b64 = [](std::string_view bytes) { return encoding::base64_encode(bytes); };
  const std::string hex = s.key.to_hex();
  const std::string commit =
      "tree 4b825dc642cb6eb9a060e54bf8d69288fbee4904\nauthor A <a@example.com> 1700000000 +0000\n\nfix: build\n\n";
  // Each stack of the secret and of prose of its size.
  const auto stacks = [&](std::string_view secret,
                          std::string_view bytes) -> std::vector<std::pair<const char*, std::string>> {
    return {
        {"after a word, a shorter last piece before another",
         "value: " + pieces(b64(utf16(each(secret, "%%%02x"), false)), 15, "\t") + " 12345"},
        {"named references of pieces of four of UTF-16 of padded chunks",
         "token=" + named_references(pieces(b64(utf16(padded_chunks(bytes, 11, "\n"), true)), 4, "\t")) + " end"},
        {"a word glued to the first of padded chunks of references",
         "abc" + padded_chunks(each(each(secret, "&#%d;"), "&#%d"), 8, " ")},
        {"named references of padded chunks of quoted-printable, after a word",
         "author " + named_references(padded_chunks(each(secret, "=%02X"), 8, " ")) +
             " <a@example.com> 1700000000 +0000"},
        {"a glued word wider than the pieces", "authorization" + pieces(b64(secret), 8, " ") + " done"},
        {"Base64 glued after a UUID", R"({"h":"9f2c1e0b-77aa-4c1d-8e3f-0a1b2c3d4e5f-)" + b64(secret) + "\"}"},
    };
  };
  for (const auto& [name, text] : stacks(password, password)) {
    for (const std::string& around : {text, commit + text + "\n", R"([["d","x"],["t",")" + text + R"("]])"}) {
      const auto found = s.finder.find(around);
      EXPECT_TRUE(found && *found == password_id) << name << ": " << around;
    }
  }
  for (const auto& [name, text] : stacks(hex, key_bytes)) {
    for (const std::string& around : {text, commit + text + "\n", R"([["d","x"],["t",")" + text + R"("]])"}) {
      EXPECT_TRUE(s.finder.found_in(around)) << name << ": " << around;
    }
  }
  const std::string prose = "a plain line of an ordinary log with nothing in it";
  std::vector<std::string> clean;
  for (auto& [name, text] : stacks(prose.substr(0, 20), prose)) clean.push_back(std::move(text));
  for (auto& [name, text] : stacks(prose, prose.substr(0, 32))) clean.push_back(std::move(text));
  clean.insert(clean.end(), {
                                "name\tregion\tteam\nweb-1\teu-west-1\tplatform\nweb-2\tus-east-2\tplatform\n",
                                "a &equals; b &amp; c &lt; d; x&equals;1&amp;y&equals;2",
                                "abc" + padded_chunks("the release notes for version two", 9, " "),
                                "sum " + padded_chunks(std::string(36, '\x7f'), 6, " ") + " ok",
                            });
  for (const std::string& text : clean) EXPECT_FALSE(s.finder.found_in(text)) << text;
}

// Forms tools write bytes in: quoted-printable with lower-case escapes
// beside literal characters, and octal escapes. The same of other bytes,
// and texts with such values and octal-looking paths, are left alone.
TEST(Finder, BytesAsToolsWriteThem) {
  Secrets s = held_secrets();
  const std::string nsec = s.key.to_nsec();
  const std::string key_bytes(reinterpret_cast<const char*>(s.key.secret_bytes().data()), s.key.secret_bytes().size());
  std::mt19937 rng(4404);
  const auto quoted = [&](std::string_view bytes) {
    std::string out;
    std::array<char, 8> buffer{};
    for (const char c : bytes) {
      const auto u = static_cast<unsigned char>(c);
      if (u > 0x20 && u < 0x7f && u != '=' && rng() % 2 == 0) {
        out += c;
      } else {
        (void)std::snprintf(buffer.data(), buffer.size(), "=%02x", u);
        out += buffer.data();
      }
    }
    return out;
  };
  const auto forms = [&](std::string_view bytes) -> std::vector<std::pair<const char*, std::string>> {
    return {
        {"quoted-printable, lower case, some characters", quoted(bytes)},
        {"octal escapes",
         [&] {
           std::string out;
           std::array<char, 8> buffer{};
           for (const char c : bytes) {
             (void)std::snprintf(buffer.data(), buffer.size(), "\\%03o", static_cast<unsigned char>(c));
             out += buffer.data();
           }
           return out;
         }()},
    };
  };
  Finder key_alone;
  (void)key_alone.add_key(s.key.secret_bytes());
  for (const std::string& secret : {nsec, key_bytes}) {
    for (const auto& [name, text] : forms(secret)) {
      EXPECT_TRUE(key_alone.found_in(text)) << name << ": " << text;
      EXPECT_TRUE(s.finder.found_in("msg\n\n" + text + "\n")) << name;
    }
  }
  for (const auto& [name, text] : forms("a log of nothing secret at all, with words in it")) {
    EXPECT_FALSE(s.finder.found_in("msg\n\n" + text + "\n")) << name << ": " << text;
  }
  for (const std::string text : {"a=1b c=2d e=ff f=00; url?x=ab&y=cd", "C:\\100\\files\\200 \\033[0mdone\\0 \\400"}) {
    EXPECT_FALSE(s.finder.found_in(text)) << text;
  }
}

// Escapes of each character of the key's Base64 with a colour code put
// inside every third escape, just after its backslash: the code goes, and
// the escape around it is read. The same of prose is left alone.
TEST(Finder, AColourCodeInsideAnEscape) {
  Secrets s = held_secrets();
  const std::string key_bytes(reinterpret_cast<const char*>(s.key.secret_bytes().data()), s.key.secret_bytes().size());
  struct Escape {
    const char* name;
    const char* format;
  };
  const Escape escapes[] = {{"JSON", "u%04x"}, {"JavaScript hex", "x%02x"}, {"JavaScript code point", "u{%x}"}};
  const char* const codes[] = {"\\u001b[0m", "\\u001B[1;32m", "\\x1b[0m"};
  const auto escaped = [](std::string_view text, const char* format, const char* code) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
      std::array<char, 16> digits{};
      (void)std::snprintf(digits.data(), digits.size(), format, static_cast<unsigned char>(text[i]));
      out += '\\';
      if (i % 3 == 0) out += code;
      out += digits.data();
    }
    return out;
  };
  const std::string prose = encoding::base64_encode(std::string_view("a plain status line of no secret"));
  for (const Escape& e : escapes) {
    for (const char* code : codes) {
      const std::string held = escaped(encoding::base64_encode(key_bytes), e.format, code);
      EXPECT_TRUE(s.finder.found_in(held)) << e.name << ": " << held;
      EXPECT_FALSE(s.finder.found_in(escaped(prose, e.format, code))) << e.name;
    }
  }
}

// Colour codes of the 8-bit CSI (U+009B) inside the key's text, as
// written and JSON-escaped, once or at every few characters; the CSI in
// ordinary text, before what is no colour code, is no find.
TEST(Finder, EightBitColourCodesInsideAKey) {
  Secrets s = held_secrets();
  const std::string nsec = s.key.to_nsec();
  Finder key_alone;
  (void)key_alone.add_key(s.key.secret_bytes());
  const auto every = [&](std::size_t width, std::string_view code) {
    std::string out;
    for (std::size_t at = 0; at < nsec.size(); at += width)
      out += (at == 0 ? "" : std::string(code)) + nsec.substr(at, width);
    return out;
  };
  const std::string csi = "\xc2\x9b";
  const std::pair<const char*, std::string> cases[] = {
      {"one code", nsec.substr(0, 31) + csi + "31m" + nsec.substr(31)},
      {"a code every 8", every(8, csi + "1;31m")},
      {"a code at each character", every(1, csi + "0m")},
      {"256 colours", every(5, csi + "38;5;196m")},
      {"JSON-escaped", R"({"message":")" + every(8, "\\u009b31m") + R"("})"},
      {"JSON-escaped in JSON", R"({"body":"{\"message\":\")" + every(8, "\\\\u009B0m") + R"(\"}"})"},
  };
  for (const auto& [name, text] : cases) {
    EXPECT_TRUE(key_alone.found_in(text)) << name << ": " << text;
    EXPECT_TRUE(s.finder.found_in("got " + text + " back")) << name;
  }
  for (const std::string& text : {"status " + csi + " ok; " + csi + "2J cleared; price " + csi + "31 ms",
                                  std::string(R"({"message":"a \u009b b \u009b2K c"})")}) {
    EXPECT_FALSE(key_alone.found_in(text)) << text;
  }
}

// Form encoding ("+" for a blank, as HTML forms and Python's quote_plus
// write it) over dumps of the key and over Base64 in pieces wrapped in
// lines. Forms of ordinary text, and a "+" outside a percent-encoded text
// (a Base64 letter, a separator), hold nothing.
TEST(Finder, FormEncodedDumpsAndPieces) {
  Secrets s = held_secrets();
  const std::string nsec = s.key.to_nsec();
  Finder key_alone;
  (void)key_alone.add_key(s.key.secret_bytes());
  std::mt19937 rng(6612);
  const auto quote_plus = [](std::string_view text) {
    std::string out;
    std::array<char, 4> escape{};
    for (const char c : text) {
      if (platform::text::ascii::is_alnum(c) || c == '_' || c == '.' || c == '-' || c == '~') {
        out += c;
      } else if (c == ' ') {
        out += '+';
      } else {
        (void)std::snprintf(escape.data(), escape.size(), "%%%02X", static_cast<unsigned char>(c));
        out += escape.data();
      }
    }
    return out;
  };
  const std::string key_bytes(reinterpret_cast<const char*>(s.key.secret_bytes().data()), s.key.secret_bytes().size());
  for (const pt::Layer dump : {pt::Layer::xxd, pt::Layer::hexdump, pt::Layer::od_words}) {
    for (const std::string& secret : {nsec, s.key.to_hex(), key_bytes}) {
      const std::string text = quote_plus(pt::apply_layer(dump, secret, rng));
      EXPECT_TRUE(key_alone.found_in(text)) << pt::layer_name(dump) << ": " << text;
      EXPECT_TRUE(s.finder.found_in("data=" + text + "&x=1")) << pt::layer_name(dump);
    }
  }
  std::string lines;
  const std::string b64 = encoding::base64_encode(nsec);
  for (std::size_t at = 0; at < b64.size(); at += 16) lines += b64.substr(at, 16) + (at % 32 == 0 ? " " : "\r\n");
  EXPECT_TRUE(key_alone.found_in(quote_plus(lines))) << quote_plus(lines);
  // A form's text read back from a dump of words, whose last word is
  // padded with zeros when the text's length is not a multiple of it.
  for (const char* tail : {"", "&", "&a", "&ab"}) {
    const std::string form = quote_plus(pt::apply_layer(pt::Layer::xxd, nsec, rng)) + tail;
    const std::string text = lines_joined(dump_lines_of(form, 4, 16, true, DumpStyle::hexdump), "\n");
    EXPECT_TRUE(key_alone.found_in(text)) << "words of " << form;
  }
  const std::string clean[] = {
      quote_plus(pt::apply_layer(pt::Layer::xxd, "a log of nothing secret at all, with words in it", rng)),
      "q=a+b+c%20d&sig=" + encoding::base64_encode(std::string_view("an ordinary signature of no key")),
      "sum=1+2+3%3D6; 5a+1c+9e+0b",
  };
  for (const std::string& text : clean) EXPECT_FALSE(s.finder.found_in(text)) << text;
}

// Base64 of a form of the key cut into narrow pieces of one width joined
// by blanks, with a word glued after the last piece (which makes it longer
// than the others) or none, alone and in a sentence. Prose in words of one
// width before a longer one holds nothing.
TEST(Finder, NarrowPiecesWithAWordGluedAfterTheLast) {
  Secrets s = held_secrets();
  const std::string nsec = s.key.to_nsec();
  Finder key_alone;
  (void)key_alone.add_key(s.key.secret_bytes());
  std::mt19937 rng(6605);
  const auto pieces = [](const std::string& text, std::size_t width) {
    std::string out;
    for (std::size_t at = 0; at < text.size(); at += width) out += (at == 0 ? "" : " ") + text.substr(at, width);
    return out;
  };
  const std::pair<const char*, std::string> inner[] = {
      {"Base64 of the nsec", encoding::base64_encode(nsec)},
      {"Base64 of the hex", encoding::base64_encode(s.key.to_hex())},
      {"hex of the nsec", encoding::hex_encode(nsec)},
      {"raw deflate of the nsec", pt::apply_layer(pt::Layer::deflate, nsec, rng)},
  };
  for (const auto& [name, form] : inner) {
    const std::string outer = encoding::base64_encode(form);
    for (const std::size_t width : {4, 8, 12, 15}) {
      for (const char* glue : {"Z", "end", "x.", ".", ""}) {
        const std::string text = pieces(outer, width) + glue;
        EXPECT_TRUE(key_alone.found_in(text)) << name << " at " << width << " + " << glue << ": " << text;
        EXPECT_TRUE(s.finder.found_in("token " + text + " and more")) << name << " at " << width << " + " << glue;
      }
    }
  }
  const std::string clean[] = {
      pieces(encoding::base64_encode(encoding::base64_encode(std::string_view("a log of nothing secret at all"))), 4) +
          "Z",
      "this test will then pass once more with some luck: have they seen what were your plans yesterday",
      "abcd efgh ijkl mnop qrst uvwx yzab cdef ghij klmn opqr stuv wxyz abcd efgh ijklmnopqrstuvwxyz",
  };
  for (const std::string& text : clean) EXPECT_FALSE(s.finder.found_in(text)) << text;
}

// Forms of compressed and cut texts: Base64 in pieces of varying widths
// (each as long as a wrapped line, the last shorter) joined by blanks or
// a tab, a raw deflate stream glued to other bytes at any offset inside
// what its Base64 decodes to, and hex of a compressed stream between
// separators of any kind.
TEST(Finder, PiecesGluedStreamsAndSeparatedHexOfStreams) {
  Secrets s = held_secrets();
  const std::string nsec = s.key.to_nsec();
  Finder key_alone;
  (void)key_alone.add_key(s.key.secret_bytes());
  std::mt19937 rng(4040);
  const auto pieces = [](const std::string& text, std::span<const std::size_t> widths, const std::string& joint) {
    std::string out;
    for (std::size_t at = 0, k = 0; at < text.size(); at += widths[k % widths.size()], ++k)
      out += (at == 0 ? "" : joint) + text.substr(at, widths[k % widths.size()]);
    return out;
  };
  const std::string b64_hex = encoding::base64_encode(encoding::hex_encode(nsec));
  const std::string b64_gzip = encoding::base64_encode(pt::apply_layer(pt::Layer::gzip, nsec, rng));
  for (const std::string joint : {" ", "  ", "\t"}) {
    for (const auto& widths : {std::vector<std::size_t>{16, 24, 20, 36}, std::vector<std::size_t>{17, 23, 19, 30},
                               std::vector<std::size_t>{32, 16, 24, 16}, std::vector<std::size_t>{18, 33, 21, 17}}) {
      for (const std::string& text : {b64_hex, b64_gzip}) {
        const std::string cut = pieces(text, widths, joint);
        EXPECT_TRUE(key_alone.found_in(cut)) << cut;
        EXPECT_TRUE(key_alone.found_in("the value was " + cut + " and more")) << cut;
      }
    }
  }
  const std::string deflated = pt::apply_layer(pt::Layer::deflate, nsec, rng);
  const std::string glue = "abcdefghijklmnopqrstuvwxyz0123456789 {\"name\":\"release\"}";
  for (std::size_t offset = 0; offset <= 40; ++offset) {
    const std::string text = encoding::base64_encode(glue.substr(0, offset) + deflated);
    EXPECT_TRUE(key_alone.found_in(text)) << "deflate at " << offset << ": " << text;
  }
  for (const pt::Layer compression : {pt::Layer::gzip, pt::Layer::zlib, pt::Layer::deflate}) {
    const std::string stream = pt::apply_layer(compression, nsec, rng);
    for (const char* separator : {"_", "|", "/", ";", "+", ", ", " "}) {
      std::string hex;
      for (const char c : stream) hex += (hex.empty() ? "" : separator) + encoding::hex_encode(std::string(1, c));
      EXPECT_TRUE(key_alone.found_in(hex)) << pt::layer_name(compression) << ": " << hex;
      EXPECT_TRUE(s.finder.found_in("blob=" + hex + "; done")) << pt::layer_name(compression) << ": " << hex;
    }
  }
  // Near them, ordinary texts: identifiers of hex digits, paths, prose in
  // long words, Base64 of other text in such pieces.
  const std::string clean[] = {
      "feed_face_dead_beef_cafe_babe_0123_4567_89ab_cdef_fade_bead",
      "/usr/lib/x86_64-linux-gnu/libc.so.6; /a/b/c/d/e/f/0/1/2/3/4/5/6/7/8/9",
      "deadbeef|cafebabe|0badf00d|8badf00d|feedface|decafbad|abad1dea",
      "internationalization characterization telecommunications counterrevolutionary",
      pieces(encoding::base64_encode("a log of nothing secret at all, with words in it and more words"),
             std::array<std::size_t, 4>{16, 24, 20, 36}, " "),
  };
  for (const std::string& text : clean) EXPECT_FALSE(s.finder.found_in(text)) << text;
}

// HTML references as HTML reads them: an outer "&" written "&amp"
// without its ";" or "&AMP;", blanks written "&nbsp" without it, and
// numeric references whose ";" another layer spells (a JSON escape of
// it, colour codes before it). Prose with such references holds no key.
TEST(Finder, ReferencesAsHtmlReadsThem) {
  Secrets s = held_secrets();
  const std::string nsec = s.key.to_nsec();
  Finder key_alone;
  (void)key_alone.add_key(s.key.secret_bytes());
  std::mt19937 rng(6613);
  const auto each = [&](const std::string& before, bool hex, const std::string& after) {
    std::string out;
    for (const char c : nsec) {
      out +=
          before + (hex ? "x" + encoding::hex_encode(std::string(1, c)) : std::to_string(static_cast<int>(c))) + after;
    }
    return out;
  };
  const auto joined = [](const std::string& text, std::size_t width, std::string_view joint) {
    std::string out;
    for (std::size_t at = 0; at < text.size(); at += width)
      out += (at == 0 ? "" : std::string(joint)) + text.substr(at, width);
    return out;
  };
  // Blanks and line breaks as HTML writes them, each without its ";".
  const auto as_html = [](std::string_view text) {
    std::string out;
    for (const char c : text) out += c == ' ' ? "&nbsp" : c == '\n' ? "&#10" : std::string(1, c);
    return out;
  };
  // Colour codes inside each reference's digits.
  const auto split = [&](const std::string& code) {
    std::string out;
    for (const char c : nsec) {
      const std::string digits = std::to_string(static_cast<int>(c));
      out += "&#" + digits.substr(0, 1) + code + digits.substr(1) + ";";
    }
    return out;
  };
  const std::pair<const char*, std::string> cases[] = {
      {"&amp#NNN;", each("&amp#", false, ";")},
      {"&amp#xHH;", each("&amp#", true, ";")},
      {"&AMP;#NNN;", each("&AMP;#", false, ";")},
      {"&#NNN\\u003b", each("&#", false, "\\u003b")},
      {"&#xHH\\u003B", each("&#", true, "\\u003B")},
      {"&#NNN\\u001b[31m;", each("&#", false, "\\u001b[31m;")},
      {"&#N\\u001b[0mNN;", split("\\u001b[0m")},
      {"&#N\\u001b[0mNN; in JSON", R"({"message":")" + split("\\u001b[0m") + R"("})"},
      {"&#N\\x1b[1;31mNN;", split("\\x1b[1;31m")},
      {"&#NNN in JSON", R"({"message":")" + each("&#", false, "\\u003b") + R"("})"},
      {"&#NNN\\u003b in JSON", R"({"message":")" + each("&#", false, "\\\\u003b") + R"("})"},
      {"hex bytes joined by &nbsp", joined(encoding::hex_encode(s.key.secret_bytes()), 2, "&nbsp")},
      {"Base64 pieces joined by &nbsp", joined(encoding::base64_encode(nsec), 16, "&nbsp")},
      {"xxd with &nbsp and &#10", as_html(pt::apply_layer(pt::Layer::xxd, nsec, rng))},
      {"od -tx1 with &nbsp and &#10", as_html("0000000 " + joined(encoding::hex_encode(nsec.substr(0, 16)), 2, " ") +
                                              "\n0000020 " + joined(encoding::hex_encode(nsec.substr(16)), 2, " "))},
  };
  for (const auto& [name, text] : cases) {
    EXPECT_TRUE(key_alone.found_in(text)) << name << ": " << text.substr(0, 120);
    EXPECT_TRUE(s.finder.found_in("got " + text + " back")) << name;
  }
  for (const std::string text : {"Tom &amp Jerry &AMP; friends &lt3 &#9731\\u003b &#65\\u001b[0m;",
                                 "\\u001b[1mbold\\u001b[0m &#1\\u001b[0m09; &#6\\u001b[31m5; &amp;#4\\x1b[0m2;",
                                 "R&ampD costs &gt 5%, see &quot;the plan&quot; &amp;c.",
                                 "caf&eacute &copy 2024 &nbsp&nbspTom&nbspand&nbspJerry &notit; &frac12 &REG"}) {
    EXPECT_FALSE(s.finder.found_in(text)) << text;
  }
}

// Escapes of one kind that quote those of another, each character or
// only some escaped: JSON escapes of quoted-printable whose soft breaks
// cut HTML references, JSON or percent escapes of some characters of HTML
// references of JSON escapes. Ordinary texts that mix such escapes hold
// nothing.
TEST(Finder, EscapesOfOneKindQuotingAnother) {
  Secrets s = held_secrets();
  const std::string nsec = s.key.to_nsec();
  Finder key_alone;
  (void)key_alone.add_key(s.key.secret_bytes());
  std::mt19937 rng(4175);
  const auto each = [](std::string_view text, const char* format) {
    std::string out;
    std::array<char, 16> buffer{};
    for (const char c : text) {
      std::snprintf(buffer.data(), buffer.size(), format, static_cast<unsigned char>(c));
      out += buffer.data();
    }
    return out;
  };
  const auto some = [&](std::string_view text, const char* format) {
    std::string out;
    for (const char c : text) out += rng() % 2 == 0 ? each(std::string(1, c), format) : std::string(1, c);
    return out;
  };
  const auto soft_breaks = [](std::string_view text, std::size_t width) {
    std::string out;
    std::size_t line = 0;
    for (const char c : text) {
      if (line + 1 > width - 1) {
        out += "=\n";
        line = 0;
      }
      out += c;
      ++line;
    }
    return out;
  };
  const auto json_string = [](std::string_view text) {
    std::string out;
    for (const char c : text) out += c == '\n' ? std::string("\\n") : std::string(1, c);
    return out;
  };
  const std::string references = each(nsec, "&#%d;");
  const std::string references_of_json = each(each(nsec, "\\u%04x"), "&#%d;");
  const std::pair<std::string, std::string> cases[] = {
      {"JSON of quoted-printable at 40 of references", json_string(soft_breaks(references, 40))},
      {"JSON of quoted-printable at 23 of references", json_string(soft_breaks(references, 23))},
      {"JSON escapes of some characters of references of JSON escapes", some(references_of_json, "\\u%04x")},
      {"percent escapes of some characters of references of JSON escapes", some(references_of_json, "%%%02X")},
      {"JSON escapes of some characters of references", some(references, "\\u%04x")},
  };
  for (const auto& [name, text] : cases) {
    EXPECT_TRUE(key_alone.found_in(text)) << name << ": " << text.substr(0, 160);
    EXPECT_TRUE(s.finder.found_in(R"({"message":")" + text + R"("})")) << name;
  }
  const std::string clean[] = {
      R"({"message":"R&amp;D \u0026 ops: see https://x.example/a?b=1&c=%20d \n&#8212; done=\nyes"})",
      "Tom &#38; Jerry\\u0026 friends: &#1\\u00320; %26#4%32; &#6=\n5; a=1&b=2",
      json_string(soft_breaks(each("a log of nothing secret at all, with words", "&#%d;"), 40)),
      some(each(each("a log of nothing secret at all", "\\u%04x"), "&#%d;"), "\\u%04x"),
  };
  for (const std::string& text : clean) EXPECT_FALSE(s.finder.found_in(text)) << text;
}

// Ordinary texts come back unfound: ids, hashes, UUIDs, Base64 of other
// bytes, colour codes, a stack trace, near forms of the key.
TEST(Finder, WhatHoldsNoSecretIsNotFound) {
  Secrets s = held_secrets();
  std::mt19937 rng(5);
  std::string random_bytes;
  for (int i = 0; i < 3000; ++i) random_bytes += static_cast<char>(rng() & 0xff);
  std::vector<std::string> texts = {
      R"(["EVENT",{"id":"5c83da77af1dec6d7289834998ad7aafbd9e2191396d75ec3cc27f5a77226f36","pubkey":"f7234bd4c1394dda46d09f35bd384dd30cc552ad5541990f98844fb06676e9ca","kind":1,"tags":[],"content":"hello","sig":"908a15e46fb4d8675bab026fc230a0e3542bfade63da02d542fb78b2a8513fcd0092619a2c8c1221e581946e0191f2af505dfdf8657a414dbca329186f009262"}])",
      "\x1b[31mError\x1b[0m: connect ECONNREFUSED 127.0.0.1:443\n    at \x1b[2mTCPConnectWrap.afterConnect\x1b[0m",
      "region eu-west-1 is full; team platform; request 9f2c1e0b-77aa-4c1d-8e3f-0a1b2c3d4e5f",
      "digest sha256:" + encoding::hex_encode(random_bytes.substr(0, 32)),
      encoding::base64_encode(random_bytes),
      pt::apply_layer(pt::Layer::gzip, "a log of nothing secret, " + std::string(400, 'x'), rng),
      // Dumps of other bytes, as the tools print them and on one line, and
      // prose whose words are as long as each other.
      "0000000 6c6c6568 6f77206f 0a646c72\n0000014\n",
      "00000000: 6c6c6568 6f77206f 0a646c72              hello world.\n",
      "00000000  68 65 6c 6c 6f 20 77 6f  72 6c 64 0a 68 65 6c 6c  |hello world.hell| 00000010  6f 0a  |o.| 00000012 ",
      "0000000 " + std::string("a4547215ddea4bd5 ddb8f8ea85921caf") + " 0000020 9e948c56ac6e0da5 0000030 ",
      "this test will then pass once more with some luck: have they seen what were your plan",
      "H4sIAAAA AAAAA8tI zcnJVyjP L8pJAQCF EUoNCwAA AA==",
  };
  for (const pt::KeyForm& near : pt::near_key_forms(s.key.secret_bytes())) {
    if (!near.text.empty() && near.name != "Base64 one bit away") texts.push_back(near.text);
  }
  for (const std::string& t : texts) EXPECT_FALSE(s.finder.found_in(t)) << t.substr(0, 200);
}

TEST(Finder, AnAllowedSecretIsPassedOverForThatSearchAlone) {
  Secrets s = held_secrets();
  const auto& [api_key, api_id] =
      *std::ranges::find_if(s.texts, [](const auto& held) { return held.first.starts_with("e2b_"); });
  const std::string header = "X-API-Key: " + api_key;
  EXPECT_EQ(s.finder.find(header), api_id);
  EXPECT_FALSE(s.finder.find(header, std::span(&api_id, 1)));
  // Another secret beside the allowed one is still found.
  EXPECT_EQ(s.finder.find(header + " " + s.key.to_nsec(), std::span(&api_id, 1)), s.texts[0].second);
}

// `text` compressed by zlib (window bits: 15 zlib, 31 gzip, -15 raw
// deflate), finished, or only flushed as a compressed WebSocket frame is,
// with or without the flush's empty block that such a frame leaves out.
enum class Ending : std::uint8_t { finished, flushed, flushed_tail_cut };
std::string compressed(std::string_view text, int window_bits, Ending ending, int level = 6) {
  z_stream z{};
  EXPECT_EQ(deflateInit2(&z, level, Z_DEFLATED, window_bits, 8, Z_DEFAULT_STRATEGY), Z_OK);
  std::string out(deflateBound(&z, text.size()) + 16, '\0');
  z.next_in =
      reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));  // NOLINT(cppcoreguidelines-pro-type-const-cast)
  z.avail_in = static_cast<uInt>(text.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_NE(deflate(&z, ending == Ending::finished ? Z_FINISH : Z_SYNC_FLUSH), Z_STREAM_ERROR);
  out.resize(out.size() - z.avail_out);
  deflateEnd(&z);
  if (ending == Ending::flushed_tail_cut) out.resize(out.size() - 4);
  return out;
}

// Streams as other writers leave them: flushed but not finished, and
// members one after another that hold a text between them.
TEST(Finder, FlushedStreamsAndStreamsInMembers) {
  Secrets s = held_secrets();
  const std::string nsec = s.key.to_nsec();
  Finder key_alone;
  (void)key_alone.add_key(s.key.secret_bytes());
  const std::string other = "a log of nothing secret at all, with words in it and more words";
  for (const int window_bits : {-15, 15, 31}) {
    for (const Ending ending : {Ending::flushed, Ending::flushed_tail_cut}) {
      const std::string name = std::to_string(window_bits) + (ending == Ending::flushed ? " flushed" : " tail cut");
      EXPECT_TRUE(key_alone.found_in(encoding::base64_encode(compressed("key=" + nsec, window_bits, ending)))) << name;
      EXPECT_FALSE(s.finder.found_in(encoding::base64_encode(compressed(other, window_bits, ending)))) << name;
    }
    if (window_bits < 0) continue;
    const std::size_t half = nsec.size() / 2;
    const std::string members = compressed(nsec.substr(0, half), window_bits, Ending::finished) +
                                compressed(nsec.substr(half), window_bits, Ending::finished);
    EXPECT_TRUE(key_alone.found_in(encoding::base64_encode(members))) << window_bits;
    EXPECT_FALSE(s.finder.found_in(encoding::base64_encode(compressed(other, window_bits, Ending::finished) +
                                                           compressed(other, window_bits, Ending::finished))))
        << window_bits;
  }
  // A raw stream flushed but not finished with other bytes after it: the
  // line break after a commit's message, the armour after a PEM body.
  const auto each = [](std::string_view bytes, const char* format) {
    std::string out;
    std::array<char, 16> buffer{};
    for (const char c : bytes) {
      (void)std::snprintf(buffer.data(), buffer.size(), format, static_cast<unsigned char>(c));
      out += buffer.data();
    }
    return out;
  };
  const auto forms = [&](std::string_view stream) -> std::vector<std::pair<const char*, std::string>> {
    return {
        {"quoted-printable", each(stream, "=%02X")},
        {"JSON escapes", each(stream, "\\u%04x")},
        {"percent of its bytes as characters", each(latin1_as_utf8(stream), "%%%02X")},
        {"a repr", "b\"" + each(stream, "\\x%02x") + "\""},
        {"PEM", "-----BEGIN DATA-----\n" + encoding::base64_encode(stream) + "\n-----END DATA-----"},
    };
  };
  const std::string commit =
      "tree 4b825dc642cb6eb9a060e54bf8d69288fbee4904\nauthor A <a@e> 1700000000 +0000\n\nmsg\n\n";
  for (const auto& [name, text] : forms(compressed(nsec, -15, Ending::flushed))) {
    EXPECT_TRUE(key_alone.found_in(commit + text + "\n")) << name << ": " << text;
    EXPECT_TRUE(s.finder.found_in("a line of prose first\n" + text + "\nand more")) << name;
  }
  for (const auto& [name, text] : forms(compressed(other, -15, Ending::flushed))) {
    EXPECT_FALSE(s.finder.found_in(commit + text + "\n")) << name << ": " << text;
  }
}

// However many threads search streams at once, the inflaters kept for the
// next streams are a few for the process, not some for each thread; and
// each search still reads its streams whole.
TEST(Finder, ThreadsSearchingStreamsAtOnceLeaveAFewInflaters) {
  Secrets s = held_secrets();
  const std::string nsec = s.key.to_nsec();
  std::vector<std::pair<std::string, bool>> texts;  // and whether it holds the key
  for (const int window_bits : {-15, 15, 31}) {
    for (const bool holds_key : {true, false}) {
      texts.emplace_back(
          encoding::base64_encode(compressed(holds_key ? "key=" + nsec : "nothing secret in this stream at all",
                                             window_bits, Ending::finished)),
          holds_key);
    }
  }
  constexpr int kThreads = 8;
  std::atomic<int> ready = 0;
  std::atomic<int> wrong = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      // All at once, so that each needs an inflater of its own.
      ready.fetch_add(1);
      while (ready.load() < kThreads) std::this_thread::yield();
      for (int round = 0; round < 20; ++round) {
        for (const auto& [text, holds_key] : texts) {
          if (s.finder.found_in(text) != holds_key) wrong.fetch_add(1);
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_GT(kept_inflaters(), 0U);
  EXPECT_LE(kept_inflaters(), most_kept_inflaters());
}

// A raw deflate stream after bytes that are not text: a zip entry's
// local header (its own fields say where the data begins), a file's magic
// alone, random bytes of any length up to a glued word's. The same
// prefixes before a stream of other text, and random bytes as ids and
// signatures decode to, hold nothing.
TEST(Finder, StreamsAfterBinaryBytes) {
  Secrets s = held_secrets();
  const std::string nsec = s.key.to_nsec();
  Finder key_alone;
  (void)key_alone.add_key(s.key.secret_bytes());
  const auto zip_header = [](std::string_view name, std::string_view extra) {
    std::string h = std::string("PK\x03\x04\x14\x00\x00\x00\x08\x00", 10) + std::string(16, '\x5a');
    for (const std::size_t n : {name.size(), extra.size()}) {
      h += static_cast<char>(n & 0xff);
      h += static_cast<char>(n >> 8);
    }
    return h + std::string(name) + std::string(extra);
  };
  std::mt19937 rng(3404);
  const auto random_bytes = [&](std::size_t n) {
    std::string out(n, '\0');
    for (char& c : out) c = static_cast<char>(rng() & 0xff);
    return out;
  };
  std::vector<std::pair<std::string, std::string>> prefixes = {
      {"a zip file's magic", std::string("PK\x03\x04", 4)},
      {"a zip entry's local header", zip_header("key.txt", "")},
      {"a zip entry with a long name and an extra field", zip_header(std::string(70, 'n') + ".txt", random_bytes(28))},
  };
  for (const std::size_t n : {1, 2, 5, 7, 13, 30, 47, 63}) {
    prefixes.emplace_back("random bytes: " + std::to_string(n), random_bytes(n));
  }
  const std::string other = "a log of nothing secret at all, with words in it and more words";
  for (const auto& [name, prefix] : prefixes) {
    for (const int level : {1, 6, 9}) {
      const std::string stream = compressed(nsec, -15, Ending::finished, level);
      const std::string text = encoding::base64_encode(prefix + stream);
      EXPECT_TRUE(key_alone.found_in(text)) << name << ": " << text;
      EXPECT_TRUE(s.finder.found_in("attachment " + text)) << name;
    }
    EXPECT_FALSE(s.finder.found_in(encoding::base64_encode(prefix + compressed(other, -15, Ending::finished)))) << name;
  }
  for (int round = 0; round < 200; ++round) {
    const std::string id = encoding::hex_encode(random_bytes(32));
    const std::string sig = encoding::hex_encode(random_bytes(64));
    const std::string text =
        R"({"id":")" + id + R"(","sig":")" + sig + R"(","blob":")" + encoding::base64_encode(random_bytes(48)) + "\"}";
    EXPECT_FALSE(s.finder.found_in(text)) << text;
  }
}

TEST(Finder, ShortCredentialsAndEmptyFinders) {
  Finder f;
  EXPECT_FALSE(f.found_in("anything at all"));
  f.add_credential("pw");
  EXPECT_TRUE(f.empty()) << "too short to search";
  EXPECT_FALSE(f.found_in("pw"));
}

// A view as long as a secret's shortest form alone holds it; one byte
// shorter holds none. The text a hex credential stands for is looked for
// without its blanks, shorter than any bytes the finder holds.
TEST(Finder, AViewJustAsLongAsAForm) {
  Finder f;
  std::array<std::uint8_t, 32> key{};
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(0x80 + 3 * i);
  const SecretId key_id = f.add_key(key);
  const SecretId hex_id = f.add_credential(encoding::hex_encode(std::string_view("abc def gh")));
  const std::string bytes(reinterpret_cast<const char*>(key.data()), key.size());
  const struct {
    const char* name;
    std::string text;
    std::optional<SecretId> found;
  } cases[] = {
      {"the key's bytes", bytes, key_id},
      {"the key's hex", encoding::hex_encode(bytes), key_id},
      {"the credential's text without its blanks", "abcdefgh", hex_id},
      {"its text with them", "abc def gh", hex_id},
      {"a byte short of the key's bytes", bytes.substr(1), std::nullopt},
      {"a byte short of the credential's text", "bcdefgh", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(f.find(c.text), c.found) << c.name;
}

// A Base64 run that spells no more than the shortest secret is searched as
// written, not decoded: each case of a credential that reads alike in
// either case is among the forms searched so, and so are chunks padded one
// by one and mixed alphabets, which the text as written does not show.
TEST(Finder, TheShortestSecretInAShortBase64Run) {
  Finder f;
  f.add_credential("a1b2c3");
  f.add_credential("ABC-xyz");
  const struct {
    const char* name;
    std::string text;
  } cases[] = {
      {"Base64 of the credential", "see " + encoding::base64_encode("a1b2c3") + "."},
      {"Base64 of its upper case", "see " + encoding::base64_encode("A1B2C3") + "."},
      {"Base64 of a glued word and its upper case", "see repos/" + encoding::base64_encode("xA1B2C3").substr(1)},
      {"URL-safe Base64 of the other", "id=" + encoding::base64url_encode("ABC-xyz") + "&x=1"},
      {"chunks padded one by one", "see " + encoding::base64_encode("a") + encoding::base64_encode("1b2c3") + "."},
  };
  for (const auto& c : cases) EXPECT_TRUE(f.found_in(c.text)) << c.name << ": " << c.text;
  EXPECT_FALSE(f.found_in("see " + encoding::base64_encode("a1b2c4") + "."));
  // A key made by hand whose Base64 is one character over and over but at
  // its end is not searched so: a run that spells it alone is decoded.
  Finder by_hand;
  std::array<std::uint8_t, 32> key{};
  key[31] = 3;
  by_hand.add_key(key);
  const std::string bytes(reinterpret_cast<const char*>(key.data()), key.size());
  EXPECT_TRUE(by_hand.found_in(encoding::base64_encode(bytes)));
  EXPECT_TRUE(by_hand.found_in(R"({"#p":[")" + encoding::base64_encode(bytes) + R"("]})"));
}

// Views upon views past their bound are not searched, and say so.
TEST(Finder, ABombIsUnsearched) {
  Secrets s = held_secrets();
  std::mt19937 rng(3);
  std::string layered = std::string(32u << 20, 'A');
  for (int i = 0; i < 2; ++i) layered = pt::apply_layer(pt::Layer::gzip, layered, rng);
  const std::string text = pt::apply_layer(pt::Layer::base64, layered, rng);
  const auto found = s.finder.find(text);
  EXPECT_FALSE(found && *found != kUnsearched);
}

// A stream that inflates past its bound hides what follows: the text is
// taken to hold a secret, whatever comes after the padding; one that ends
// inside the bound is read to its end.
TEST(Finder, WhatAnInflateCutsOffIsNotTakenForClean) {
  Secrets s = held_secrets();
  std::mt19937 rng(5);
  constexpr std::size_t kPast = kMostInflated + 1;
  constexpr std::size_t kInside = kMostInflated - 4096;
  struct Case {
    const char* name;
    pt::Layer compression;
    std::size_t padding;
    bool secret_after;
    bool flagged;
  };
  const Case cases[] = {
      {"gzip, the key past the bound", pt::Layer::gzip, kPast, true, true},
      {"zlib, the key past the bound", pt::Layer::zlib, kPast, true, true},
      {"raw deflate, the key past the bound", pt::Layer::deflate, kPast, true, true},
      {"gzip of padding alone past the bound", pt::Layer::gzip, kPast, false, true},
      {"gzip, the key inside the bound", pt::Layer::gzip, kInside, true, true},
      {"gzip of padding alone inside the bound", pt::Layer::gzip, kInside, false, false},
  };
  for (const Case& c : cases) {
    const std::string plain = std::string(c.padding, 'A') + (c.secret_after ? s.key.to_nsec() : std::string());
    const std::string text = pt::apply_layer(pt::Layer::base64, pt::apply_layer(c.compression, plain, rng), rng);
    const auto found = s.finder.find(text);
    EXPECT_EQ(found.has_value(), c.flagged) << c.name;
    if (c.secret_after && c.padding < kMostInflated) EXPECT_EQ(found, s.texts[0].second) << c.name;
  }
}

// Large clean texts of random bytes (a NIP-44 payload, an attachment) are
// searched to the end: their views, alike under every quoting, are each
// searched once and do not spend the bound a bomb is held to.
TEST(Finder, LargeRandomTextsAreSearchedWhole) {
  Secrets s = held_secrets();
  std::mt19937 rng(11);
  std::string bytes(64u << 10, '\0');
  for (char& c : bytes) c = static_cast<char>(rng());
  struct Case {
    const char* name;
    std::string text;
  };
  const std::string plain = pt::apply_layer(pt::Layer::base64, bytes, rng);
  const Case cases[] = {
      {"Base64", plain},
      {"Base64 in lines", pt::apply_layer(pt::Layer::base64_wrapped, bytes, rng)},
      {"Base64 of gzip", pt::apply_layer(pt::Layer::base64, pt::apply_layer(pt::Layer::gzip, bytes, rng), rng)},
  };
  for (const Case& c : cases) {
    const auto found = s.finder.find(c.text);
    EXPECT_FALSE(found) << c.name << (found && *found == kUnsearched ? ": given up" : ": found");
    EXPECT_EQ(s.finder.find(c.text + " " + s.key.to_nsec()), s.texts[0].second) << c.name;
  }
}

// One payload in some two thousand of random bytes reads, in a view, as
// the start of a stream that inflates to noise: this one, the 1,328th of
// its generator, took more than the bound once allowed.
TEST(Finder, ARandomPayloadThatInflatesToNoiseIsSearchedWhole) {
  Secrets s = held_secrets();
  std::mt19937 rng(1);
  std::string bytes(65603, '\0');
  for (int round = 0; round < 1328; ++round) {
    for (char& c : bytes) c = static_cast<char>(rng());
  }
  const std::string text = encoding::base64_encode(bytes);
  const auto found = s.finder.find(text);
  EXPECT_FALSE(found) << (found && *found == kUnsearched ? "given up" : "found");
}

// A clean frame costs a scan: a relay frame of 4 KiB is judged in
// microseconds, not milliseconds.
TEST(Finder, ACleanFrameIsCheap) {
  Secrets s = held_secrets();
  std::string frame = R"(["EVENT","sub",{"content":")";
  while (frame.size() < 4096) frame += "the build passed on main; see the log for details. ";
  frame += R"("}])";
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 100; ++i) EXPECT_FALSE(s.finder.found_in(frame));
  const auto each = (std::chrono::steady_clock::now() - start) / 100;
  std::printf("a clean 4 KiB frame: %lld us\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::microseconds>(each).count()));
}

}  // namespace
}  // namespace vorn::platform::held
