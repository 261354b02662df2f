// The membership ledger: duplicates by id for 1000 to 1999 later ids,
// stale notifications by time per channel.
#include "vorn-acp/src/harness/membership.hpp"

#include <gtest/gtest.h>

namespace vorn::acp::harness {
namespace {

using platform::uuid::Uuid;
using V = MembershipLedger::Verdict;

const Uuid kA = *Uuid::parse("11111111-1111-4111-8111-111111111111");
const Uuid kB = *Uuid::parse("22222222-2222-4222-8222-222222222222");

TEST(MembershipLedger, DuplicatesAndStaleTimes) {
  MembershipLedger l;
  EXPECT_EQ(l.admit("a", kA, 100), V::Fresh);
  EXPECT_EQ(l.admit("a", kA, 100), V::Duplicate);
  EXPECT_EQ(l.admit("b", kA, 99), V::Stale);
  EXPECT_EQ(l.admit("c", kA, 100), V::Fresh) << "an equal time is not stale";
  EXPECT_EQ(l.admit("d", kB, 50), V::Fresh) << "times are per channel";
  EXPECT_EQ(l.newest(kA), 100);
  EXPECT_TRUE(l.seen("b")) << "a stale notification is still remembered";
}

TEST(MembershipLedger, IdsAreRememberedForAtLeast999Others) {
  // The first id of a generation lives longest (1998 more), its last one
  // shortest (999 more).
  MembershipLedger l;
  EXPECT_EQ(l.admit("first", kA, 1), V::Fresh);
  for (int i = 0; i < 998; ++i) l.admit("x" + std::to_string(i), kA, 1);
  EXPECT_EQ(l.admit("last", kA, 1), V::Fresh);  // the 1000th: the generation turns
  for (int i = 0; i < 999; ++i) l.admit("y" + std::to_string(i), kA, 1);
  EXPECT_TRUE(l.seen("first")) << "1998 ids later";
  EXPECT_TRUE(l.seen("last")) << "999 ids later";
  l.admit("z", kA, 1);  // the 1000th of the next generation turns it again
  EXPECT_FALSE(l.seen("first"));
  EXPECT_FALSE(l.seen("last"));
}

}  // namespace
}  // namespace vorn::acp::harness
