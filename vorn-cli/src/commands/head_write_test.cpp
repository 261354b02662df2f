/*
 * Checks the rules that judge a head write from signed events alone: how long to let it settle,
 * whether it still stands, which events may count as a head, whether to send it again and how a
 * failed read-back is reported. No relay or clock takes part, since each function is handed its
 * events, spans and errors as arguments. The events are really signed, so id and signature checks
 * meet genuine values, and the tests steer the outcome through author, created_at and content.
 */
#include "vorn-cli/src/commands/head_write.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/nostr/keys.hpp"

namespace vorn::cli::commands {
namespace {

namespace nostr = platform::nostr;
using std::chrono::milliseconds;

const nostr::SecretKey kWriter =
    *nostr::SecretKey::from_hex("7f7214f54b9d3cf6fc3f0d55392826736fa01f5109ea820a83ec9812bfbac0a9");
const nostr::SecretKey kOther =
    *nostr::SecretKey::from_hex("c159cd83b98bfc53e4459be2ee9407d3371f21212fa276052c2376b30b699466");

// The time is a parameter, not the clock, so a test can put two events in one second or a second
// apart. Kinds 30000 to 39999 are replaced per author, kind and d value, so with the default tag
// the events of one key compete for one head.
nostr::Event signed_by(const nostr::SecretKey& key, std::int64_t created_at, std::string content,
                       std::vector<nostr::Tag> tags = {{"d", "web"}}) {
  nostr::UnsignedEvent event;
  event.kind = 30621;
  event.tags = std::move(tags);
  event.content = std::move(content);
  return *nostr::sign(event, key, created_at);
}

TEST(HeadWriteTest, SettleSpanIsTheBasePlusTwiceTheWritesOwnSpanWithinTheCap) {
  struct Row {
    SteadyClock::duration read_to_accept;
    milliseconds settle;
  };
  // The span is rounded up to whole milliseconds, doubled, added to 150 and cut off at 2000: 924
  // ms gives 150 + 1848 = 1998, and 925 ms gives exactly 2000. A negative span counts as zero, so
  // -5 ms still waits the base.
  const Row rows[] = {
      {SteadyClock::duration::zero(), milliseconds(150)},
      {std::chrono::microseconds(1), milliseconds(152)},  // a started millisecond counts whole
      {milliseconds(20), milliseconds(190)},
      {milliseconds(924), milliseconds(1998)},
      {milliseconds(925), milliseconds(2000)},
      {milliseconds(5000), milliseconds(2000)},
      {std::chrono::hours(1000000), milliseconds(2000)},
      {-milliseconds(5), milliseconds(150)},
  };
  for (const Row& row : rows) {
    // Traced in microseconds, because the row of one microsecond would show as 0 in milliseconds.
    SCOPED_TRACE(std::chrono::duration_cast<std::chrono::microseconds>(row.read_to_accept).count());
    EXPECT_EQ(settle_span(row.read_to_accept), row.settle);
  }
}

TEST(HeadWriteTest, AWriteStandsWhenTheHeadIsItsOwnOrALaterOneHoldingItsChange) {
  const nostr::Event ours = signed_by(kWriter, 100, "ours");
  const nostr::Event rival_same_second = signed_by(kWriter, 100, "rival");
  const nostr::Event later_with = signed_by(kWriter, 101, "ours");
  const nostr::Event later_without = signed_by(kWriter, 101, "rival");
  const nostr::Event older = signed_by(kWriter, 99, "ours");
  const HoldsChange same_content = [&](const nostr::Event& head) { return head.content == ours.content; };
  // Accepts whatever head it is given, so a row that uses it and still expects false shows that
  // the rule alone cannot save a write: not in a tie within one second, nor with an older or
  // missing head, nor for a deletion.
  const HoldsChange always = [](const nostr::Event&) { return true; };
  struct Row {
    const char* name;
    std::optional<nostr::Event> head;
    WriteKind kind;
    HoldsChange holds;
    bool stands;
  };
  const Row rows[] = {
      {"our own event", ours, WriteKind::Replace, same_content, true},
      {"our own event, no rule for later heads", ours, WriteKind::Replace, {}, true},
      {"a rival of our second won the tie", rival_same_second, WriteKind::Replace, always, false},
      {"a later head that holds our change", later_with, WriteKind::Replace, same_content, true},
      {"a later head without our change", later_without, WriteKind::Replace, same_content, false},
      {"a later head where only our own event counts", later_with, WriteKind::Replace, {}, false},
      {"an older head: ours is gone", older, WriteKind::Replace, always, false},
      {"no head: ours is gone", std::nullopt, WriteKind::Replace, always, false},
      {"a deletion with no version left", std::nullopt, WriteKind::Delete, {}, true},
      {"a deletion a later version outlived", later_with, WriteKind::Delete, always, false},
      {"a deletion an older version outlived", older, WriteKind::Delete, {}, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(write_stands(ours, row.head, row.kind, row.holds), row.stands);
  }
}

TEST(HeadWriteTest, OnlyTheWritersOwnEventsWhoseIdAndSignatureCheckAreHeads) {
  const std::string writer = kWriter.public_key().to_hex();
  const nostr::Event old_head = signed_by(kWriter, 100, "old");
  const nostr::Event head = signed_by(kWriter, 200, "head");

  // The bad events are dated 300, after the good head at 200, so they would win on time if they
  // were not dropped before the newest is picked.
  nostr::Event forged_id = signed_by(kWriter, 300, "forged");
  forged_id.content = "changed after signing";
  nostr::Event forged_sig = signed_by(kWriter, 300, "forged");
  // Swapping in a different digit changes the signature whatever it began with. Content and id
  // still match, so only the signature check can refuse this event.
  forged_sig.sig[0] = forged_sig.sig[0] == '0' ? '1' : '0';
  const nostr::Event theirs = signed_by(kOther, 300, "another author's");
  nostr::Event claimed = theirs;  // another author's event claiming the writer
  // The id is a hash that covers the pubkey, so the id copied from the other author no longer fits
  // either.
  claimed.pubkey = writer;

  for (const nostr::Event& bad : {forged_id, forged_sig, theirs, claimed}) {
    SCOPED_TRACE(bad.content + " / " + bad.pubkey);
    EXPECT_FALSE(is_verified_by(bad, writer));
    // The good head comes last, behind an older one, so taking the first verified event would fail
    // here.
    const auto picked = verified_head({bad, old_head, head}, writer);
    ASSERT_TRUE(picked);
    EXPECT_EQ(picked->id, head.id);
    EXPECT_FALSE(verified_head({bad}, writer));
  }
  EXPECT_TRUE(is_verified_by(head, writer));
  EXPECT_FALSE(is_verified_by(head, kOther.public_key().to_hex()));
  EXPECT_FALSE(verified_head({}, writer));

  // Of equal created_at the first in the relay's order.
  const nostr::Event twin = signed_by(kWriter, 200, "twin");
  EXPECT_EQ(verified_head({twin, head}, writer)->id, twin.id);
  EXPECT_EQ(verified_head({head, twin}, writer)->id, head.id);
}

TEST(HeadWriteTest, AWriteIsSentAgainOnlyWhileNothingStandsAtOrAfterIt) {
  const nostr::Event ours = signed_by(kWriter, 100, "ours");
  const nostr::Event rival_same_second = signed_by(kWriter, 100, "rival");
  const nostr::Event later_with = signed_by(kWriter, 101, "ours");
  const nostr::Event later_without = signed_by(kWriter, 101, "rival");
  const nostr::Event older = signed_by(kWriter, 99, "older");
  // Without a rule only our own id proves that the write was stored: the same later event at 101
  // gives Stored with this rule and Conflict with an empty one.
  const HoldsChange same_content = [&](const nostr::Event& head) { return head.content == ours.content; };
  enum class Verdict { Send, Stored, Conflict };
  struct Row {
    const char* name;
    std::optional<nostr::Event> head;
    WriteKind kind;
    HoldsChange holds;
    Verdict verdict;
  };
  const Row rows[] = {
      {"no head yet", std::nullopt, WriteKind::Replace, same_content, Verdict::Send},
      {"the head we built on, still there", older, WriteKind::Replace, same_content, Verdict::Send},
      {"our own event: an earlier attempt stored it", ours, WriteKind::Replace, {}, Verdict::Stored},
      // The relay would keep the lower id of one second: ours could replace it.
      {"a rival of our second stands", rival_same_second, WriteKind::Replace, same_content, Verdict::Conflict},
      {"a later rival without our change", later_without, WriteKind::Replace, same_content, Verdict::Conflict},
      {"a later version built on ours", later_with, WriteKind::Replace, same_content, Verdict::Stored},
      {"a later version, where only our own event counts", later_with, WriteKind::Replace, {}, Verdict::Conflict},
      {"a deletion, nothing left to delete", std::nullopt, WriteKind::Delete, {}, Verdict::Send},
      {"a deletion, the version it deletes", older, WriteKind::Delete, {}, Verdict::Send},
      {"a deletion, a version of its own second", rival_same_second, WriteKind::Delete, {}, Verdict::Conflict},
      {"a deletion, a later version", later_with, WriteKind::Delete, {}, Verdict::Conflict},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const auto verdict = resend_verdict(ours, row.head, row.kind, row.holds, "record changed; retry");
    if (row.verdict == Verdict::Conflict) {
      // Asserted rather than expected, since error() may only be read when the result holds no
      // value.
      ASSERT_FALSE(verdict.has_value());
      EXPECT_EQ(verdict.error().category(), CliError::Category::Conflict);
      EXPECT_EQ(verdict.error().message(), "conflict: record changed; retry");
    } else {
      ASSERT_TRUE(verdict.has_value());
      EXPECT_EQ(*verdict, row.verdict == Verdict::Send ? client::Resend::Send : client::Resend::Stored);
    }
  }
}

TEST(HeadWriteTest, AReadBackThatFailsLeavesTheOutcomeOpen) {
  const nostr::Event ours = signed_by(kWriter, 100, "ours");
  // The relay's own error survives only as text at the end of the message. The category turns into
  // DeliveryUnknown because the write was accepted before the read failed, so it cannot be
  // reported as a plain relay failure.
  const CliError error = read_back_failed(ours, CliError::relay(503, "busy"));
  EXPECT_EQ(error.category(), CliError::Category::DeliveryUnknown);
  EXPECT_EQ(error.exit_status(), 2);
  EXPECT_EQ(error.message(),
            "delivery unknown: stored event (kind 30621) outcome unknown: the relay accepted it and reading its head "
            "back failed: "
            "relay error 503: busy");
}

}  // namespace
}  // namespace vorn::cli::commands
