#include "vorn-cli/src/output.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/encoding/hex.hpp"
#include "platform/encoding/nip19.hpp"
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

TEST(StderrWithholding, AnAcceptedIdIsShownAgainInEveryFormAndOnlyIt) {
  const std::vector<std::string> words = {"--event", ascii::to_upper(kTypedId), "--pubkey",
                                          kNearKey,  "/tmp/" + kHeld + ".sig",  nsec_of(kHeld)};
  const StderrWithholding withheld(words);
  const std::string text = "id " + kTypedId + " npub " + npub_of(kTypedId) + " near " + kNearKey;
  EXPECT_EQ(shown_on_stderr(text), "id [redacted] npub [redacted] near [redacted]");

  // Accepted as typed (either case): the run goes, in all its forms; the
  // near-key nobody accepted stays.
  StderrWithholding::release(kTypedId);
  EXPECT_EQ(shown_on_stderr(text), "id " + kTypedId + " npub " + npub_of(kTypedId) + " near [redacted]");
  EXPECT_EQ(shown_on_stderr(ascii::to_upper(kTypedId)), ascii::to_upper(kTypedId));

  // What was never withheld, or only part of a run, lets nothing out.
  StderrWithholding::release(kNearKey.substr(1));
  StderrWithholding::release("");
  EXPECT_EQ(shown_on_stderr(kNearKey), "[redacted]");

  // A key typed inside a path and as an nsec, once accepted as an id, is
  // shown; the key the run holds is the exception below.
  StderrWithholding::release(kHeld);
  EXPECT_EQ(shown_on_stderr(kHeld), kHeld);
}

TEST(StderrWithholding, TheHeldKeyIsNeverReleased) {
  // Typed on the command line too, then accepted as a pubkey or an id.
  const std::vector<std::string> words = {"--private-key", kHeld, "--owner", kHeld};
  StderrWithholding withheld(words);
  withheld.hold(nsec_of(kHeld));
  StderrWithholding::release(kHeld);
  StderrWithholding::release(ascii::to_upper(kHeld));
  StderrWithholding::release(npub_of(kHeld));
  for (const std::string& form : {kHeld, ascii::to_upper(kHeld), nsec_of(kHeld), npub_of(kHeld)})
    EXPECT_EQ(shown_on_stderr("for " + form), "for [redacted]") << form;
}

TEST(StderrWithholding, ReleaseWithNoneLivingDoesNothing) {
  StderrWithholding::release(kTypedId);
  EXPECT_EQ(shown_on_stderr(kTypedId), kTypedId);
}

}  // namespace
}  // namespace vorn::cli
