#include "vorn-cli/src/output.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/encoding/hex.hpp"
#include "platform/encoding/nip19.hpp"
#include "platform/held/registry.hpp"
#include "platform/text/ascii.hpp"

namespace vorn::cli {
namespace {

namespace encoding = platform::encoding;
namespace ascii = platform::text::ascii;

const std::string kTypedId(64, 'a');
const std::string kNearKey = std::string(63, 'b');
const std::string kHeld = "7f7ff03d123792d6ac594bfa67bf6d0c0ab55b6b1fdb6249303fe861f1ccba9a";

std::string npub_of(const std::string& hex) {
  return encoding::encode_npub(encoding::hex_decode_fixed<32>(hex).value());
}
std::string nsec_of(const std::string& hex) {
  return encoding::encode_nsec(encoding::hex_decode_fixed<32>(hex).value());
}

// What a test holds or accepts is the process's: each starts from nothing.
class TypedWordsShown : public ::testing::Test {
 protected:
  void SetUp() override { platform::held::forget_held(); }
  void TearDown() override { platform::held::forget_held(); }
};

TEST_F(TypedWordsShown, AnAcceptedIdIsShownAgainInEveryFormAndOnlyIt) {
  const std::vector<std::string> words = {"--event", ascii::to_upper(kTypedId), "--pubkey",
                                          kNearKey,  "/tmp/" + kHeld + ".sig",  nsec_of(kHeld)};
  const TypedWords withheld(words);
  const std::string text = "id " + kTypedId + " npub " + npub_of(kTypedId) + " near " + kNearKey;
  EXPECT_EQ(shown_on_stderr(text), "id [redacted] npub [redacted] near [redacted]");

  // Accepted as typed (either case): the run goes, in all its forms; the
  // near-key nobody accepted stays.
  platform::held::accept_public_id(kTypedId);
  EXPECT_EQ(shown_on_stderr(text), "id " + kTypedId + " npub " + npub_of(kTypedId) + " near [redacted]");
  EXPECT_EQ(shown_on_stderr(ascii::to_upper(kTypedId)), ascii::to_upper(kTypedId));

  // What was never withheld, or only part of a run, lets nothing out.
  platform::held::accept_public_id(kNearKey.substr(1));
  platform::held::accept_public_id("");
  EXPECT_EQ(shown_on_stderr(kNearKey), "[redacted]");

  // A key typed inside a path and as an nsec, once accepted as an id, is
  // shown; the key the run holds is the exception below.
  platform::held::accept_public_id(kHeld);
  EXPECT_EQ(shown_on_stderr(kHeld), kHeld);
}

TEST_F(TypedWordsShown, TheHeldKeyIsNeverReleased) {
  // Typed on the command line too, then accepted as a pubkey or an id.
  const std::vector<std::string> words = {"--private-key", kHeld, "--owner", kHeld};
  TypedWords withheld(words);
  withheld.hold(nsec_of(kHeld));
  platform::held::accept_public_id(kHeld);
  platform::held::accept_public_id(ascii::to_upper(kHeld));
  platform::held::accept_public_id(npub_of(kHeld));
  for (const std::string& form : {kHeld, ascii::to_upper(kHeld), nsec_of(kHeld), npub_of(kHeld)})
    EXPECT_EQ(shown_on_stderr("for " + form), "for [redacted]") << form;
}

TEST_F(TypedWordsShown, AcceptingWithNoneTypedDoesNothing) {
  platform::held::accept_public_id(kTypedId);
  EXPECT_EQ(shown_on_stderr(kTypedId), kTypedId);
}

TEST_F(TypedWordsShown, TheKeySpreadOverLinesIsWithheldWhole) {
  // A dump's lines each hold a piece of the key; together they spell it.
  const std::vector<std::string> none;
  TypedWords withheld(none);
  withheld.hold(kHeld);
  // xxd's lines: each holds half of the key's digits.
  std::string dump;
  for (std::size_t at = 0; at < kHeld.size(); at += 32) {
    dump += at == 0 ? "00000000: " : "00000010: ";
    for (std::size_t i = at; i < at + 32; i += 4) dump += kHeld.substr(i, 4) + (i + 4 < at + 32 ? " " : "");
    dump += "  ................\n";
  }
  const std::string line = "must be a 64-character hex string: " + encoding::hex_encode(kHeld) + "\n" + "next\n";
  for (const std::string& text : {line, dump}) {
    const std::string shown = shown_on_stderr(text);
    EXPECT_EQ(shown.find(kHeld), std::string::npos) << shown;
    EXPECT_NE(shown.find("[withheld: "), std::string::npos) << shown;
  }
}

}  // namespace
}  // namespace vorn::cli
