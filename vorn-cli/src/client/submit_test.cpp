/*
 * Checks the parts of event submission that need no connection: how failures are classed, how the
 * relay's answer texts are read, and which filter finds an event again. Most tests are tables or
 * short lists of input and exact result, with the edge cases next to the plain ones.
 * `submit_event` itself is not run here, but its retry and read-back decisions rest on these
 * functions, so a changed expectation also changes when a write is resent or reported as unknown.
 */
#include "vorn-cli/src/client/submit.hpp"

#include <gtest/gtest.h>

#include "platform/json/json.hpp"

namespace vorn::cli::client {
namespace {

namespace http = platform::http;
using platform::json::Json;

// The defaults describe a failure after connecting with no status received. A nonzero status
// stands for an answer whose head arrived before the failure.
CliError network_failure(http::ErrorKind kind, bool while_connecting = false, int status = 0) {
  http::HttpError e;
  e.kind = kind;
  e.while_connecting = while_connecting;
  e.status = status;
  return CliError::network(e);
}

TEST(SubmitTest, WhichFailuresLeaveAWriteOpen) {
  struct Case {
    const char* name;
    CliError error;
    bool ambiguous;
  };
  // The two time-outs differ only in `while_connecting`, which alone turns the result to false. An
  // oversized answer is ambiguous because of its status 200, while an invalid URL has neither a
  // status nor a sent request. Among the statuses, 502 to 504 are open and their neighbour 500 is
  // not.
  const std::vector<Case> cases = {
      {"time-out", network_failure(http::ErrorKind::Timeout), true},
      {"connect time-out", network_failure(http::ErrorKind::Timeout, true), false},
      {"connect", network_failure(http::ErrorKind::Connect), false},
      {"send", network_failure(http::ErrorKind::Send), true},
      {"receive", network_failure(http::ErrorKind::Receive), true},
      {"decode", CliError::network(NetworkError::decode_failure("u", "bad")), true},
      {"invalid url", network_failure(http::ErrorKind::InvalidUrl), false},
      // The relay answered; its answer was too large to read.
      {"answer too large", network_failure(http::ErrorKind::TooLarge, false, 200), true},
      {"502", CliError::relay(502, ""), true},
      {"503", CliError::relay(503, ""), true},
      {"504", CliError::relay(504, ""), true},
      {"500", CliError::relay(500, ""), false},
      {"429", CliError::relay(429, ""), false},
      {"other", CliError::other("x"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_stored_event_exhaustion_ambiguous(c.error), c.ambiguous);
  }
}

TEST(SubmitTest, ModerationKinds) {
  // 9039 and 9045 lie just outside the range, so a shifted bound fails here.
  EXPECT_FALSE(is_moderation_kind(9039));
  for (std::uint32_t k = 9040; k <= 9044; ++k) EXPECT_TRUE(is_moderation_kind(k));
  EXPECT_FALSE(is_moderation_kind(9045));
  EXPECT_FALSE(is_moderation_kind(9));
}

TEST(WriteAnswerTest, Normalisation) {
  struct Case {
    const char* in;
    const char* out;
  };
  // The first three inputs have "accepted" or "event_id" and are rebuilt with all three members:
  // the string "true" becomes false, the number 5 an empty message, and "extra" is dropped. The
  // last three come back untouched, the array because only a top-level object counts.
  const std::vector<Case> cases = {
      {R"({"event_id":"e","accepted":true})", R"({"accepted":true,"event_id":"e","message":""})"},
      {R"({"message":5,"accepted":"true","event_id":"e","extra":1})",
       R"({"accepted":false,"event_id":"e","message":""})"},
      {R"({"accepted":false,"message":"blocked: no"})", R"({"accepted":false,"event_id":"","message":"blocked: no"})"},
      {R"({"message":"no id, no accepted"})", R"({"message":"no id, no accepted"})"},
      {"<html>502</html>", "<html>502</html>"},
      {R"([{"accepted":true}])", R"([{"accepted":true}])"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(normalize_write_response(c.in), c.out);
  }
}

TEST(WriteAnswerTest, CreateResponseAddsTheMemberOnlyWhenAccepted) {
  // The old "link" is replaced, not kept beside the new one, and the members come out in name
  // order.
  EXPECT_EQ(create_response_line(R"({"accepted":true,"event_id":"e","message":"","link":"old"})", "link", "vorn://x"),
            R"({"accepted":true,"event_id":"e","link":"vorn://x","message":""})");
  EXPECT_EQ(create_response_line(R"({"accepted":false,"message":"no"})", "link", "vorn://x"),
            R"({"accepted":false,"message":"no"})");
  EXPECT_EQ(create_response_line(R"({"accepted":"true"})", "k", "v"), R"({"accepted":"true"})");
  // Unreadable text turns into an empty object here, whereas `normalize_write_response` would
  // return it unchanged.
  EXPECT_EQ(create_response_line("not json", "k", "v"), "{}");
}

TEST(WriteAnswerTest, RelayMessageField) {
  EXPECT_EQ(extract_relay_message_field(R"({"error":"rate-limited: retry in 5s","message":"m"})"),
            "rate-limited: retry in 5s");
  // An "error" of the wrong type hides the usable "message" beside it.
  EXPECT_EQ(extract_relay_message_field(R"({"error":{"x":1},"message":"m"})"), std::nullopt);
  EXPECT_EQ(extract_relay_message_field(R"({"message":"m"})"), "m");
  EXPECT_EQ(extract_relay_message_field(R"({"message":1})"), std::nullopt);
  // Plain text gives nothing, so a caller that wants it must fall back to the body itself, as
  // `moderation_answer` does.
  EXPECT_EQ(extract_relay_message_field("rate-limited: plain"), std::nullopt);
}

TEST(WriteAnswerTest, StructuredReplyField) {
  EXPECT_EQ(extract_relay_response_field(R"({"message":"response:{\"workflow_id\":\"wf-1\"}"})", "workflow_id"),
            "wf-1");
  // The prefix is matched exactly: a capital letter here, or a space before the colon below, makes
  // the message an ordinary one.
  EXPECT_EQ(extract_relay_response_field(R"({"message":"Response:{\"workflow_id\":\"wf-1\"}"})", "workflow_id"),
            std::nullopt);
  EXPECT_EQ(extract_relay_response_field(R"({"message":"response :{\"workflow_id\":\"wf-1\"}"})", "workflow_id"),
            std::nullopt);
  // A number is not converted to text, so 7 gives nothing. The next inputs fail in the second
  // parse, once on text that is not JSON and once on nothing at all after the prefix.
  EXPECT_EQ(extract_relay_response_field(R"({"message":"response:{\"workflow_id\":7}"})", "workflow_id"), std::nullopt);
  EXPECT_EQ(extract_relay_response_field(R"({"message":"response:not json"})", "workflow_id"), std::nullopt);
  EXPECT_EQ(extract_relay_response_field(R"({"message":"response:"})", "workflow_id"), std::nullopt);
  EXPECT_EQ(extract_relay_response_field("nope", "workflow_id"), std::nullopt);
}

TEST(WriteAnswerTest, DuplicateAnswers) {
  EXPECT_TRUE(is_duplicate_answer(R"({"accepted":true,"message":"duplicate"})"));
  EXPECT_TRUE(is_duplicate_answer(R"({"accepted":true,"message":"duplicate: already have this event"})"));
  EXPECT_FALSE(is_duplicate_answer(R"({"accepted":true,"message":"duplicated"})"));
  EXPECT_FALSE(is_duplicate_answer(R"({"accepted":true,"message":""})"));
  // The bare word is not a JSON object, so there is no message to compare.
  EXPECT_FALSE(is_duplicate_answer("duplicate"));
}

TEST(WriteAnswerTest, HeadFilterByKindClass) {
  // 'p' is not a hex digit, which does not matter here: `head_filter` copies the key and id
  // without checking them.
  const std::string pk(64, 'p');
  const std::string id(64, 'e');
  EXPECT_EQ(head_filter(9, pk, id, ""), (Json{{"ids", {id}}, {"limit", 1}}));
  EXPECT_EQ(head_filter(0, pk, id, ""), (Json{{"kinds", {0}}, {"authors", {pk}}, {"limit", 1}}));
  EXPECT_EQ(head_filter(10002, pk, id, ""), (Json{{"kinds", {10002}}, {"authors", {pk}}, {"limit", 1}}));
  EXPECT_EQ(head_filter(30617, pk, id, "repo"),
            (Json{{"kinds", {30617}}, {"authors", {pk}}, {"#d", {"repo"}}, {"limit", 1}}));
  // 20001 lies past the replaceable range, which ends at 19999, and below the addressable one,
  // which starts at 30000, so the lookup goes by id as for kind 9.
  EXPECT_EQ(head_filter(20001, pk, id, ""), (Json{{"ids", {id}}, {"limit", 1}}));
}

}  // namespace
}  // namespace vorn::cli::client
