/*
 * Runs the reaction and emoji set builders through tables of expected events and refusals, then
 * tests the shortcode and URL checks directly. The builder tables show that normalised values
 * reach the tags and content and which refusal wins when an input has two faults. The last test
 * covers the limits and the accepted spellings one by one.
 */
#include "vorn-sdk/builders/reactions.hpp"

#include <gtest/gtest.h>

#include "vorn-sdk/builders/builder_test_support.hpp"

namespace vorn::sdk::builders {
namespace {

using namespace vorn::sdk::builders::testing;

const std::string kUrl = "https://media.example/party.png";
// One character in four bytes, which lets the tests tell a limit in characters from one in bytes.
const std::string kEyes = "\xf0\x9f\x91\x80";  // four bytes

std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

SdkError input(std::string text) { return SdkError::invalid_input(std::move(text)); }

TEST(ReactionBuilders, Reactions) {
  // 64 characters but 256 bytes: accepted as it stands, and one more "+" makes the 65th character.
  // The closures below hold it by reference, so it must outlive the run_cases call.
  const std::string sixty_four = repeat(kEyes, 64);
  // The row with "::" also has a bad URL, and expecting the shortcode refusal shows that the
  // shortcode is checked first.
  run_cases({
      ok(
          "eyes", [] { return build_reaction(id_of(0x33), kEyes); }, 7, {{"e", hex_of(0x33)}}, kEyes),
      ok(
          "empty reaction", [] { return build_reaction(id_of(0x33), ""); }, 7, {{"e", hex_of(0x33)}}, ""),
      ok(
          "64 four-byte characters", [&] { return build_reaction(id_of(0x33), sixty_four); }, 7, {{"e", hex_of(0x33)}},
          sixty_four),
      fails(
          "65 characters", [&] { return build_reaction(id_of(0x33), sixty_four + "+"); }, SdkError::emoji_too_long()),
      ok("remove reaction", [] { return build_remove_reaction(id_of(0x44)); }, 5, {{"e", hex_of(0x44)}}),
      ok(
          "custom emoji reaction", [] { return build_custom_emoji_reaction(id_of(0x33), " :Party: ", kUrl); }, 7,
          {{"e", hex_of(0x33)}, {"emoji", "party", kUrl}}, ":party:"),
      fails(
          "custom emoji with a bad shortcode", [] { return build_custom_emoji_reaction(id_of(0x33), "::", "ftp://x"); },
          input("emoji shortcode must not be empty")),
      fails(
          "custom emoji with a bad url", [] { return build_custom_emoji_reaction(id_of(0x33), "party", "ftp://x"); },
          input("emoji image URL must start with http:// or https://")),
  });
}

// Entries are handled one after another, and each is checked fully before it is compared with
// earlier ones. In {"party", ""} the code is a repeat and the URL is empty; the URL refusal is the
// one expected.
TEST(ReactionBuilders, EmojiSet) {
  run_cases({
      ok("empty set clears", [] { return build_custom_emoji_set({}); }, 30030, {{"d", "vorn:custom-emoji"}}),
      ok("entries in order", [] { return build_custom_emoji_set({{"Zed", kUrl}, {":a_b-1:", "http://x/a.gif"}}); },
         30030, {{"d", "vorn:custom-emoji"}, {"emoji", "zed", kUrl}, {"emoji", "a_b-1", "http://x/a.gif"}}),
      fails(
          "duplicate after normalising", [] { return build_custom_emoji_set({{"Party", kUrl}, {":party:", kUrl}}); },
          input("duplicate emoji shortcode: party")),
      fails(
          "entry checks run before the duplicate check",
          [] { return build_custom_emoji_set({{"party", kUrl}, {"party", ""}}); },
          input("emoji image URL must not be empty")),
      fails(
          "first bad entry stops", [] { return build_custom_emoji_set({{"ok", kUrl}, {"b!d", kUrl}}); },
          input("emoji shortcode may only contain ASCII letters, digits, hyphens, and underscores")),
  });
}

TEST(ReactionBuilders, ShortcodeAndUrlChecks) {
  struct Case {
    std::string name;
    std::string shortcode;
    // Empty means that the shortcode must be refused with the text in `error`.
    std::optional<std::string> normalised;  // else the error text
    std::string error;
  };
  // The 65-byte row ends in a forbidden "!" and still expects the length refusal, so length is
  // tested before characters. The accented letter fails because its two bytes are not ASCII.
  const std::vector<Case> shortcodes = {
      {"blanks colons case", "  :Party_Time:  ", "party_time", ""},
      {"double colons", "::x::", "x", ""},
      {"lone colon", ":", std::nullopt, "emoji shortcode must not be empty"},
      {"blanks", "   ", std::nullopt, "emoji shortcode must not be empty"},
      {"exclamation", "hi!", std::nullopt,
       "emoji shortcode may only contain ASCII letters, digits, hyphens, and underscores"},
      {"accented", "caf\xc3\xa9", std::nullopt,
       "emoji shortcode may only contain ASCII letters, digits, hyphens, and underscores"},
      {"64 bytes", std::string(64, 'A'), std::string(64, 'a'), ""},
      {"65 bytes with a bad char", std::string(64, 'a') + "!", std::nullopt,
       "emoji shortcode exceeds 64 bytes (got 65)"},
  };
  for (const auto& c : shortcodes) {
    SCOPED_TRACE(c.name);
    auto r = normalize_custom_emoji_shortcode(c.shortcode);
    if (c.normalised) {
      // Stops before the result is dereferenced, and prints the refusal that was not expected.
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(*r, *c.normalised);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), input(c.error));
    }
  }

  // The scheme takes 8 bytes and the filler 2040, which gives exactly the permitted 2048; the row
  // with one more "u" has 2049.
  const std::string long_url = "https://" + std::string(2040, 'u');
  struct UrlCase {
    std::string url;
    std::string error;  // empty: accepted
  };
  const std::vector<UrlCase> urls = {
      {"", "emoji image URL must not be empty"},
      {long_url, ""},
      {long_url + "u", "emoji image URL exceeds 2048 bytes (got 2049)"},
      {"https://", ""},
      {"HTTPS://x", "emoji image URL must start with http:// or https://"},
      {"data:image/png;base64,AA", "emoji image URL must start with http:// or https://"},
  };
  for (const auto& c : urls) {
    // Shortened so that the URLs of over 2000 bytes do not flood a failure message.
    SCOPED_TRACE(c.url.substr(0, 20));
    auto r = check_custom_emoji_url(c.url);
    if (c.error.empty())
      EXPECT_TRUE(r);
    else
      EXPECT_EQ(r.error(), input(c.error));
  }
}

}  // namespace
}  // namespace vorn::sdk::builders
