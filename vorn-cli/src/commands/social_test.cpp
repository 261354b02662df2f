/*
 * Pins down how the social commands read tags, contacts and list kinds from user text, down to the
 * wording of the errors.
 */
#include "vorn-cli/src/commands/social.hpp"

#include <gtest/gtest.h>

namespace vorn::cli::commands::social {
namespace {

using Tags = std::vector<platform::nostr::Tag>;

TEST(SocialTest, TagsJson) {
  // Tags of one, three and five parts come through whole, so the parser may neither pad nor cut
  // them.
  EXPECT_EQ(parse_tags_json(R"([["p","x","wss://r"],["d"],["t","a","b","c","d"]])").value(),
            (Tags{{"p", "x", "wss://r"}, {"d"}, {"t", "a", "b", "c", "d"}}));
  EXPECT_TRUE(parse_tags_json("[]").value().empty());
  // One empty tag refuses the whole list, although ["p"] before it is good, and this message lacks
  // the prefix of the JSON errors below.
  EXPECT_EQ(parse_tags_json(R"([["p"],[]])").error().message(), "invalid tag []: Empty tag");
  for (const char* bad : {"{", R"({"p":1})", R"([["p",1]])", R"(["p"])"}) {
    auto tags = parse_tags_json(bad);
    // ASSERT leaves the test here on an unexpected success, because the lines below read error().
    ASSERT_FALSE(tags) << bad;
    EXPECT_EQ(tags.error().category(), CliError::Category::User);
    EXPECT_TRUE(tags.error().message().starts_with("invalid tags JSON: ")) << tags.error().message();
  }
}

TEST(SocialTest, ListKindsAndDTags) {
  for (std::uint32_t kind : {10000u, 10001u, 10002u, 10003u, 30000u, 30003u})
    EXPECT_TRUE(validate_social_list_kind(kind));
  // 30001 lies between two supported kinds, so a plain range test would wrongly accept it.
  for (std::uint32_t kind : {9999u, 10004u, 30001u, 70000u}) {
    EXPECT_EQ(validate_social_list_kind(kind).error().message(),
              "unsupported social list kind " + std::to_string(kind) +
                  "; supported kinds: 10000, 10001, 10002, 10003, 30000, 30003");
  }
  // The tag's name alone decides: no value or an empty one will do, but "D" differs from "d".
  EXPECT_TRUE(has_d_tag({{"p", "x"}, {"d"}}));
  EXPECT_TRUE(has_d_tag({{"d", ""}}));
  EXPECT_FALSE(has_d_tag({{"D", "x"}, {"p"}}));
}

TEST(SocialTest, ContactsJson) {
  // Objects and arrays may mix in one list; null counts as absent and the unknown key "extra" is
  // ignored.
  auto contacts = parse_contacts_json(
      R"([{"pubkey":"a","relay_url":"wss://r","extra":1},{"pubkey":"b","petname":null},["c"],["d","wss://d","dee"],["e",null,"p"]])");
  ASSERT_TRUE(contacts) << contacts.error().message();
  ASSERT_EQ(contacts->size(), 5u);
  EXPECT_EQ((*contacts)[0].relay_url, "wss://r");
  EXPECT_EQ((*contacts)[1].petname, std::nullopt);
  EXPECT_EQ((*contacts)[2].pubkey, "c");
  EXPECT_EQ((*contacts)[3].petname, "dee");
  EXPECT_EQ((*contacts)[4].relay_url, std::nullopt);
  EXPECT_EQ((*contacts)[4].petname, "p");
  for (const char* bad :
       {"{}", "[[]]", R"([{"relay_url":"x"}])", R"([{"pubkey":5}])", R"([{"pubkey":"a","petname":3}])",
        R"([["a","b","c","d"]])", "[5]", R"([{"pubkey":"a","pubkey":"b"}])", "nope"}) {
    auto parsed = parse_contacts_json(bad);
    ASSERT_FALSE(parsed) << bad;
    EXPECT_EQ(parsed.error().category(), CliError::Category::User);
    EXPECT_TRUE(parsed.error().message().starts_with("invalid contacts JSON: ")) << parsed.error().message();
  }
}

}  // namespace
}  // namespace vorn::cli::commands::social
