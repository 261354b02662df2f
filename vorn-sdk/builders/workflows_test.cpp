/*
 * Checks the event builders for workflow definitions, updates, approvals, triggers and deletions
 * against exact kinds, tags, contents and error texts. Most cases are rows of a table: a small
 * lambda turns the row's arguments into a deferred builder call, and run_cases receives that call
 * together with the expected outcome. Rows that expect a failure give an error text in place of
 * kind, tags and content. Several rows are wrong in two ways at once and so fix which check comes
 * first. The trigger and workflow-delete builders are called directly, outside the tables.
 */
#include "vorn-sdk/builders/workflows.hpp"

#include <gtest/gtest.h>

#include "vorn-sdk/builders/builder_test_support.hpp"

namespace vorn::sdk::builders {
namespace {

using namespace vorn::sdk::builders::testing;
using platform::uuid::Uuid;

// The input is in upper case while kChannelText is in lower case, so each expected "h" tag also
// checks that the UUID is written out in lower case.
const Uuid kChannel = *Uuid::parse("6BA7B810-9DAD-11D1-80B4-00C04FD430C8");
const Uuid kWorkflow = *Uuid::parse("123e4567-e89b-12d3-a456-426614174000");
const std::string kChannelText = "6ba7b810-9dad-11d1-80b4-00c04fd430c8";
const std::string kWorkflowText = "123e4567-e89b-12d3-a456-426614174000";

TEST(WorkflowTest, Table) {
  // The inner lambda must capture by value: text is a parameter of the outer lambda and is gone
  // once that returns, before the builder runs.
  auto def = [](std::string text) { return [=] { return build_workflow_def(kChannel, kWorkflow, text); }; };
  auto update = [](std::string text, std::string revision) {
    return [=] { return build_workflow_update(kChannel, kWorkflow, text, revision); };
  };
  // Approval and denial share one builder; the bool selects kind 46030 for true and 46031 for
  // false.
  auto approval = [](std::string hash, bool approve, std::string note) {
    return [=] { return build_workflow_approval(hash, approve, note); };
  };
  // 32 times "AB" gives the 64 characters a token hash needs. The expected tag repeats it
  // unchanged, so the hash is not lower-cased, unlike the owner key in the deletion table below.
  const std::string hash_upper = repeat("AB", 32);
  // The size limit is inclusive: 65536 bytes pass and 65537 fail, for definitions and updates
  // alike. The approval note has no such limit, as the row with 70000 bytes shows. The revision is
  // not checked for form either, so "Not Even Hex" reaches its tag as given.
  run_cases({
      {.name = "definition: d before h",
       .build = def("name: build\n"),
       .kind = 30620,
       .tags = {{"d", kWorkflowText}, {"h", kChannelText}},
       .content = "name: build\n"},
      {.name = "definition of 65536 bytes",
       .build = def(repeat("x", 65536)),
       .kind = 30620,
       .tags = {{"d", kWorkflowText}, {"h", kChannelText}},
       .content = repeat("x", 65536)},
      {.name = "definition of 65537 bytes",
       .build = def(repeat("x", 65537)),
       .error = "content exceeds maximum size of 65536 bytes (got 65537)",
       .error_kind = SdkError::Kind::ContentTooLarge},
      {.name = "update: revision passed through unchanged",
       .build = update("v2", "Not Even Hex"),
       .kind = 30620,
       .tags = {{"d", kWorkflowText}, {"h", kChannelText}, {"expected-revision", "Not Even Hex"}},
       .content = "v2"},
      {.name = "update too large",
       .build = update(repeat("x", 65537), kId1),
       .error = "content exceeds maximum size of 65536 bytes (got 65537)",
       .error_kind = SdkError::Kind::ContentTooLarge},
      {.name = "approve, hash in upper case kept",
       .build = approval(hash_upper, true, "ship it"),
       .kind = 46030,
       .tags = {{"d", hash_upper}},
       .content = "ship it"},
      {.name = "deny, note of any length",
       .build = approval(kId1, false, repeat("n", 70000)),
       .kind = 46031,
       .tags = {{"d", kId1}},
       .content = repeat("n", 70000)},
      {.name = "hash of 63",
       .build = approval(kId1.substr(1), true, ""),
       .error = "invalid input: token_hash must be a 64-character hex SHA-256 digest"},
      {.name = "hash with g",
       .build = approval("g" + kId1.substr(1), true, ""),
       .error = "invalid input: token_hash must be a 64-character hex SHA-256 digest"},
  });
}

// This builder's result is read without unwrapping, since a parsed UUID is its sole argument and
// it returns the event itself and no error.
TEST(WorkflowTest, TriggerHasOneTagAndNoContent) {
  auto got = build_workflow_trigger(kWorkflow);
  EXPECT_EQ(got.kind, 46020);
  EXPECT_EQ(got.tags, (std::vector<Tag>{{"d", kWorkflowText}}));
  EXPECT_EQ(got.content, "");
  EXPECT_FALSE(got.allow_self_tagging);
}

TEST(DeleteAddressableTest, Table) {
  // The kind is passed as 32 bits so that 70000 arrives whole; cut to 16 bits it would become 4464
  // and the error text would name the wrong number.
  auto del = [](std::uint32_t kind, std::string owner, std::string d) {
    return [=] { return build_delete_addressable(kind, owner, d); };
  };
  // Builds the single "a" tag expected of a deletion, whose text is "kind:owner:d".
  auto coord = [](std::string text) { return std::vector<Tag>{{"a", std::move(text)}}; };
  const std::string not_addressable = " is not an addressable kind (must be 10000–19999 or 30000–39999)";
  // The rows cover both edges of the two accepted ranges, 10000–19999 and 30000–39999. The order
  // of checks is kind, then owner, then d: kind 20000 with owner "bad" reports the kind, and kind
  // 30620 with owner "abc" and an empty d reports the owner. The d value may itself contain ":",
  // as in "My-Project:v2", and keeps its case.
  run_cases({
      {.name = "30000",
       .build = del(30000, kOwner, "x"),
       .kind = 5,
       .tags = coord("30000:" + kOwner + ":x"),
       .content = ""},
      {.name = "39999", .build = del(39999, kOwner, "x"), .kind = 5, .tags = coord("39999:" + kOwner + ":x")},
      {.name = "project, owner lower-cased, d unchanged",
       .build = del(30621, kOwnerUpper, "My-Project:v2"),
       .kind = 5,
       .tags = coord("30621:" + kOwner + ":My-Project:v2")},
      // A replaceable event has no "d": its coordinate ends in ":".
      {.name = "replaceable 10000", .build = del(10000, kOwner, ""), .kind = 5, .tags = coord("10000:" + kOwner + ":")},
      {.name = "replaceable 19999",
       .build = del(19999, kOwnerUpper, ""),
       .kind = 5,
       .tags = coord("19999:" + kOwner + ":")},
      {.name = "replaceable with a d",
       .build = del(10002, kOwner, "x"),
       .error = "invalid input: d must be empty for a replaceable kind (10000–19999)"},
      {.name = "kind 9", .build = del(9, kOwner, "x"), .error = "invalid input: kind 9" + not_addressable},
      {.name = "kind 20000", .build = del(20000, "bad", ""), .error = "invalid input: kind 20000" + not_addressable},
      {.name = "kind 29999", .build = del(29999, kOwner, "x"), .error = "invalid input: kind 29999" + not_addressable},
      {.name = "kind 40000", .build = del(40000, kOwner, "x"), .error = "invalid input: kind 40000" + not_addressable},
      {.name = "kind beyond 16 bits",
       .build = del(70000, kOwner, "x"),
       .error = "invalid input: kind 70000" + not_addressable},
      {.name = "owner before d",
       .build = del(30620, "abc", ""),
       .error = "invalid input: pubkey must be a 64-character hex pubkey"},
      {.name = "owner before d, replaceable",
       .build = del(10000, "abc", "x"),
       .error = "invalid input: pubkey must be a 64-character hex pubkey"},
      {.name = "empty d", .build = del(30620, kOwner, ""), .error = "invalid input: d must not be empty"},
  });
}

// A workflow delete is an addressable delete with the kind fixed at 30620 and the workflow's UUID
// as d. The owner is lower-cased here too, and a malformed one gives the same error text as in the
// table.
TEST(DeleteAddressableTest, WorkflowDelete) {
  auto got = build_workflow_delete(kOwnerUpper, kWorkflow);
  // ASSERT ends the test on a failure, so the lines below never dereference a result that holds an
  // error.
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(got->kind, 5);
  EXPECT_EQ(got->tags, (std::vector<Tag>{{"a", "30620:" + kOwner + ":" + kWorkflowText}}));
  EXPECT_EQ(got->content, "");
  EXPECT_EQ(build_workflow_delete("bad", kWorkflow).error().message(),
            "invalid input: pubkey must be a 64-character hex pubkey");
}

}  // namespace
}  // namespace vorn::sdk::builders
