/*
 * Exercises the parts of the GIF commands that need no client: path checking, descriptor parsing,
 * locale and pseudonym derivation, asset choice, and turning an answer into printed rows. Most
 * tests are tables or literal JSON, and refusals are compared by message text, so rewording an
 * error means changing it here as well. SCOPED_TRACE names the table row when a check inside a
 * loop fails.
 */
#include "vorn-cli/src/commands/gifs.hpp"

#include <array>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/json/json.hpp"

namespace vorn::cli::commands::gifs {
namespace {

// Dereferences the result unchecked, so it is meant for literals known to be valid JSON.
Json parse(std::string_view text) { return *platform::json::parse(text); }

TEST(SafeRelayPathTest, OnlyPathsBelowTheRelaysOwnOrigin) {
  // The near misses matter here: "//" in the middle, a trailing slash, and segments that begin
  // with dots without being "." or "..".
  for (const char* path : {"/", "/gif/search", "/a//b", "/a/", "/a/..b", "/.well-known/gif", "/gif/search.json"}) {
    EXPECT_TRUE(safe_relay_path(path)) << path;
  }
  // Dot segments appear at the start, middle and end, because the last segment has no slash after
  // it and takes a different route through the loop.
  for (const char* path : {"", "gif", "gif/search", "//x", "//", "/gif/../admin", "/..", "/.", "/a/./b", "/a/..",
                           "/gif?x=1", "/gif%2e", "/gif#top", "/a\\b", "https://evil.test/gif"}) {
    EXPECT_FALSE(safe_relay_path(path)) << path;
  }
}

TEST(GifDescriptorTest, TheExtensionAndTheKlipyDescriptorWithSafePaths) {
  const std::string unsupported =
      R"(this relay does not support GIF search (missing "vorn-gif" in supported_extensions))";
  struct Case {
    const char* info;
    std::string error;  // empty: accepted
  };
  // The rows follow the order of the checks in the parser: extension, presence of "gif", provider,
  // search path, share path. Each refused row passes the checks before the one it is about, apart
  // from the missing-provider rows, which show absent text read as empty.
  const std::vector<Case> cases = {
      {R"({"supported_extensions":["x","vorn-gif"],"gif":{"provider":"klipy","search":"/s","share":"/a//b"}})", ""},
      {R"({"gif":{"provider":"klipy","search":"/s","share":"/h"}})", unsupported},
      {R"({"supported_extensions":"vorn-gif","gif":{"provider":"klipy","search":"/s","share":"/h"}})", unsupported},
      {R"({"supported_extensions":[["vorn-gif"],7],"gif":{"provider":"klipy","search":"/s","share":"/h"}})",
       unsupported},
      {R"({"supported_extensions":["VORN-GIF"],"gif":{"provider":"klipy","search":"/s","share":"/h"}})", unsupported},
      {"[]", unsupported},
      {R"({"supported_extensions":["vorn-gif"]})", R"(relay advertises vorn-gif but has no "gif" descriptor)"},
      {R"({"supported_extensions":["vorn-gif"],"gif":{"provider":"Klipy","search":"/s","share":"/h"}})",
       R"(unsupported GIF provider "Klipy" (only "klipy" is supported))"},
      {R"({"supported_extensions":["vorn-gif"],"gif":{"search":"/s","share":"/h"}})",
       R"(unsupported GIF provider "" (only "klipy" is supported))"},
      {R"({"supported_extensions":["vorn-gif"],"gif":null})",
       R"(unsupported GIF provider "" (only "klipy" is supported))"},
      // The search path is judged first; the path is shown quoted and escaped.
      {R"({"supported_extensions":["vorn-gif"],"gif":{"provider":"klipy","search":"/a/../\"x\"","share":"no"}})",
       R"(relay gif descriptor search path is not a safe relay-relative path: "/a/../\"x\"")"},
      {R"({"supported_extensions":["vorn-gif"],"gif":{"provider":"klipy","share":"/h"}})",
       R"(relay gif descriptor search path is not a safe relay-relative path: "")"},
      {R"({"supported_extensions":["vorn-gif"],"gif":{"provider":"klipy","search":"/s","share":"//evil.test/x"}})",
       R"(relay gif descriptor share path is not a safe relay-relative path: "//evil.test/x")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.info);
    auto descriptor = parse_gif_descriptor_info(parse(c.info));
    if (c.error.empty()) {
      ASSERT_TRUE(descriptor) << descriptor.error().message();
      // One fixed value suffices because a single row is accepted; another accepted row would need
      // these same paths or an expected value of its own.
      EXPECT_EQ(*descriptor, (GifDescriptor{"/s", "/a//b"}));
    } else {
      ASSERT_FALSE(descriptor);
      EXPECT_EQ(descriptor.error().category(), CliError::Category::Other);
      EXPECT_EQ(descriptor.error().message(), c.error);
    }
  }
}

TEST(DefaultLocaleTest, FromLang) {
  struct Case {
    const char* lang;
    const char* locale;
  };
  // "zh_Hant_TW" shows that the cut can fall inside a subtag, giving "zh_Ha", and "sr_RS@latin"
  // that a modifier goes by the five-character limit, not by looking for '@'.
  const Case cases[] = {
      {"de_DE.UTF-8", "de_DE"},
      {"zh_Hant_TW.UTF-8", "zh_Ha"},
      {"C", "en_US"},
      {"C.UTF-8", "en_US"},
      {nullptr, "en_US"},
      {"", "en_US"},
      {".UTF-8", "en_US"},
      {"pt", "pt"},
      {"fr_CA", "fr_CA"},
      {"sr_RS@latin", "sr_RS"},
      {"\xff\xfe", "en_US"},
      // Five characters, not five bytes.
      {"\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9", "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9"},
      // One character of two bytes is long enough.
      {"\xC3\xA9", "\xC3\xA9"},
  };
  for (const auto& c : cases) {
    // The null row gets a word of its own, since there is no string to show for it.
    SCOPED_TRACE(c.lang == nullptr ? "unset" : c.lang);
    EXPECT_EQ(default_locale_from(c.lang), c.locale);
  }
}

TEST(CustomerIdTest, PerIdentityAndRelay) {
  std::array<std::uint8_t, 32> key{};
  // A fixed, made-up key keeps the digests reproducible.
  key.fill(0x11);
  // SHA-256 of the key, a zero byte and the URL, worked out independently.
  EXPECT_EQ(customer_id(key, "http://127.0.0.1:3000"),
            "d06860d5bcbf9392a205dd117690d1d71b6a5eb540a677d9389b5cc90899d0e4");
  EXPECT_EQ(customer_id(key, "https://relay.example"),
            "5527aa96dc1daeae05f049048a539b19c67262220c42dbb36ee1f7d9d7148746");
  // The URL is hashed exactly as given, without normalizing, so a trailing slash is enough to
  // change the id.
  EXPECT_NE(customer_id(key, "http://127.0.0.1:3000"), customer_id(key, "http://127.0.0.1:3000/"));
  // One changed key byte must give another id for the same relay, the counterpart to changing the
  // URL above.
  key[0] = 0x12;
  EXPECT_NE(customer_id(key, "http://127.0.0.1:3000"),
            "d06860d5bcbf9392a205dd117690d1d71b6a5eb540a677d9389b5cc90899d0e4");
}

TEST(FirstCompleteAssetTest, TheFirstCandidateThatIsWhole) {
  // Each gif entry before the last breaks one rule: md has an empty url, hd a negative width, sm a
  // fractional width. That leaves xs, whose zero dimensions are valid.
  const Json file = parse(R"J({
      "md":{"gif":{"url":"","width":1,"height":1},"webp":{"url":"md.webp","width":4,"height":3}},
      "hd":{"gif":{"url":"hd.gif","width":-1,"height":1}},
      "sm":{"gif":{"url":"sm.gif","width":2.5,"height":1},"webp":"sm.webp"},
      "xs":{"gif":{"url":"xs.gif","width":0,"height":0}}})J");
  const std::array<std::pair<std::string_view, std::string_view>, 4> gifs{
      {{"md", "gif"}, {"hd", "gif"}, {"sm", "gif"}, {"xs", "gif"}}};
  EXPECT_EQ(first_complete_gif_asset(file, gifs), (GifAsset{"xs.gif", 0, 0}));
  // "sm" holds a bare string under "webp" instead of an object, so the search passes over it and
  // takes md.
  const std::array<std::pair<std::string_view, std::string_view>, 2> webps{{{"sm", "webp"}, {"md", "webp"}}};
  EXPECT_EQ(first_complete_gif_asset(file, webps), (GifAsset{"md.webp", 4, 3}));
  EXPECT_EQ(first_complete_gif_asset(parse("[]"), gifs), std::nullopt);
  // The asset itself is whole, but its size is not among the candidates, so it is not found.
  EXPECT_EQ(first_complete_gif_asset(parse(R"({"lg":{"gif":{"url":"x","width":1,"height":1}}})"), gifs), std::nullopt);
}

TEST(NormalizeGifResponseTest, RowsInProviderOrder) {
  // The first five items and the last are dropped: wrong type, no slug, empty slug, no file, no
  // gif format, and not an object. The unknown "extra" key does no harm.
  auto rows = normalize_gif_response(R"J({"data":{"data":[
      {"type":"sticker","slug":"s","title":"t","file":{"md":{"gif":{"url":"u","width":1,"height":1}}}},
      {"type":"gif","title":"no slug","file":{"md":{"gif":{"url":"u","width":1,"height":1}}}},
      {"type":"gif","slug":"","title":"empty slug","file":{"md":{"gif":{"url":"u","width":1,"height":1}}}},
      {"type":"gif","slug":"nofile","title":"x"},
      {"type":"gif","slug":"webp-only","title":"w","file":{"md":{"webp":{"url":"w.webp","width":1,"height":1}}}},
      {"type":"gif","slug":"md-only","title":"  Hello  ","file":{"md":{"gif":{"url":"md.gif","width":480,"height":270}}}},
      {"type":"gif","slug":"full","title":"   ","extra":1,"file":{
          "md":{"gif":{"url":"md.gif","width":10,"height":20},"webp":{"url":"md.webp","width":10,"height":20}},
          "sm":{"gif":{"url":"sm.gif","width":5,"height":10},"webp":{"url":"sm.webp","width":5,"height":10}}}},
      {"type":"gif","slug":"preview-md-webp","title":7,"file":{
          "hd":{"gif":{"url":"hd.gif","width":1,"height":2}},"md":{"webp":{"url":"md.webp","width":1,"height":2}}}},
      "not an item"]}})J");
  ASSERT_TRUE(rows) << rows.error().message();
  // The surrounding blanks of "  Hello  " go, while a blank title and the number 7 both become
  // "GIF". The second row prefers sm.webp over the other previews; the third has no md gif, so hd
  // serves as main, and its preview comes from the last candidate, md webp.
  const std::vector<GifEntry> expected = {
      {"md.gif", "md-only", "Hello", 480, 270, std::nullopt},
      {"md.gif", "full", "GIF", 10, 20, "sm.webp"},
      {"hd.gif", "preview-md-webp", "GIF", 1, 2, "md.webp"},
  };
  EXPECT_EQ(*rows, expected);
  // The first row has no preview, so its preview_url key must be missing rather than null.
  EXPECT_EQ(
      entries_json(*rows),
      R"([{"cdn_url":"md.gif","slug":"md-only","title":"Hello","width":480,"height":270},)"
      R"({"cdn_url":"md.gif","slug":"full","title":"GIF","width":10,"height":20,"preview_url":"sm.webp"},)"
      R"({"cdn_url":"hd.gif","slug":"preview-md-webp","title":"GIF","width":1,"height":2,"preview_url":"md.webp"}])");
}

TEST(NormalizeGifResponseTest, TheEnvelopeMustHoldAnArray) {
  // An empty array is a valid answer with no hits, unlike the malformed envelopes below, which are
  // errors.
  auto empty = normalize_gif_response(R"({"data":{"data":[]}})");
  ASSERT_TRUE(empty);
  EXPECT_EQ(entries_json(*empty), "[]");
  // In turn: the outer "data" is an array, the inner one is an object, the top level is an array,
  // and "data" is missing altogether.
  for (const char* bad : {R"({"data":[]})", R"({"data":{"data":{}}})", "[]", R"({"results":[]})"}) {
    SCOPED_TRACE(bad);
    auto refused = normalize_gif_response(bad);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().category(), CliError::Category::Other);
    EXPECT_EQ(refused.error().message(), "GIF search response missing expected envelope data.data array");
  }
  auto not_json = normalize_gif_response("<html>");
  ASSERT_FALSE(not_json);
  // Just the prefix is compared, because the rest of the message comes from the JSON parser.
  EXPECT_TRUE(not_json.error().message().starts_with("invalid GIF search response: ")) << not_json.error().message();
}

}  // namespace
}  // namespace vorn::cli::commands::gifs
