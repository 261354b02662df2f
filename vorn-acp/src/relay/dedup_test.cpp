/*
 * Holds the id table to a plain set as reference and runs two generation-based dedup sets through
 * hand-counted sequences. Small numbers stand for ids: id_of writes them as 64-character texts and
 * key_of turns those into the keys the table takes. The two template functions hold the generation
 * checks once, and the last two tests run them for whole ids and for fingerprints.
 */
#include "vorn-acp/src/relay/dedup.hpp"

#include <random>
#include <string>
#include <unordered_set>

#include <gtest/gtest.h>

namespace vorn::acp::relay::dedup_test {
namespace {

// Pads with zeros on the left, so 12 becomes 62 zeros and "12". Decimal digits are lowercase hex
// too, so id_key takes such a text as the id itself. n must not be negative, or the minus sign
// makes it ordinary text.
std::string id_of(int n) {
  std::string hex = std::to_string(n);
  return std::string(64 - hex.size(), '0') + hex;
}

IdKey key_of(int n) { return id_key(id_of(n)); }

TEST(IdKey, LowercaseHexIsTheIdItselfAnyOtherTextItsDigest) {
  const std::string id = "5c83da77af1dec6d7289834998ad7aafbd9e2191396d75ec3cc27f5a77226f36";
  IdKey expected{};
  // Two hex digits make one byte: i = 0 reads "5c", i = 1 reads "83".
  for (std::size_t i = 0; i < expected.size(); ++i) {
    expected[i] = static_cast<std::uint8_t>(std::stoi(id.substr(2 * i, 2), nullptr, 16));
  }
  EXPECT_EQ(id_key(id), expected);
  std::string upper = id;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_NE(id_key(upper), expected) << "another text, so another id";
  EXPECT_NE(id_key("a"), id_key("b"));
  EXPECT_EQ(id_key("a"), id_key("a"));
}

// Random inserts and removes over a small set of ids, so runs of probed
// slots form, wrap around the table and are cut by removals; the table must
// always agree with a plain set.
TEST(IdTable, AgreesWithASetUnderRandomInsertsAndRemoves) {
  struct Case {
    std::size_t room;
    int distinct;
  };
  // The rooms differ so that the table is run with nothing reserved, with as many ids as asked
  // for, and with more ids than asked for.
  for (const Case c : {Case{0, 40}, Case{0, 3000}, Case{8, 8}, Case{64, 200}}) {
    SCOPED_TRACE("room " + std::to_string(c.room) + ", ids " + std::to_string(c.distinct));
    IdTable table(c.room);
    std::unordered_set<int> model;
    // The fixed seed repeats the same steps on each run, so the step number in a failure message
    // can be reached again.
    std::mt19937 rng(7);
    std::uniform_int_distribution<int> pick(0, c.distinct - 1);
    for (int step = 0; step < 20000; ++step) {
      const int n = pick(rng);
      // One step in three removes, so about two thirds of the ids are present in the long run, and
      // repeated inserts and removes of absent ids both occur.
      if (rng() % 3 == 0) {
        ASSERT_EQ(table.remove(key_of(n)), model.erase(n) == 1) << "remove " << n << " at step " << step;
      } else {
        ASSERT_EQ(table.insert(key_of(n)), model.insert(n).second) << "insert " << n << " at step " << step;
      }
      ASSERT_EQ(table.size(), model.size());
    }
    for (int n = 0; n < c.distinct; ++n) ASSERT_EQ(table.contains(key_of(n)), model.contains(n)) << n;
    table.clear();
    EXPECT_EQ(table.size(), 0u);
    for (int n = 0; n < c.distinct; ++n) ASSERT_FALSE(table.contains(key_of(n)));
    ASSERT_TRUE(table.insert(key_of(1)));
    EXPECT_TRUE(table.contains(key_of(1)));
  }
}

// Both kinds of set, ids kept whole and as fingerprints, keep the same
// generations.
template <class Dedup>
void rotates_and_forgets() {
  for (const auto tables : {Dedup::Tables::Grown, Dedup::Tables::Reserved}) {
    SCOPED_TRACE(tables == Dedup::Tables::Reserved ? "reserved" : "grown");
    Dedup dedup(12000, tables);
    EXPECT_TRUE(dedup.insert(id_of(0)));
    EXPECT_FALSE(dedup.insert(id_of(0)));
    for (int i = 1; i < 6000; ++i) ASSERT_TRUE(dedup.insert(id_of(i)));
    // The 6000th id rotated the generations: the first id is still known.
    EXPECT_EQ(dedup.current_size(), 0u);
    EXPECT_EQ(dedup.previous_size(), 6000u);
    // The refused id must not be copied into the current generation. The next loop would then
    // rotate one id early, and id 0 would still be known at the insert after it.
    EXPECT_FALSE(dedup.insert(id_of(0)));
    for (int i = 6000; i < 12000; ++i) ASSERT_TRUE(dedup.insert(id_of(i)));
    // The second rotation dropped ids 0 to 5999, so id 0 counts as new again, while 11999 now sits
    // in the previous generation.
    EXPECT_TRUE(dedup.insert(id_of(0)));
    EXPECT_TRUE(dedup.contains(id_of(11999)));
    EXPECT_FALSE(dedup.contains(id_of(5999)));
    // Texts other than hex ids are told apart too.
    EXPECT_TRUE(dedup.insert("not an id"));
    EXPECT_FALSE(dedup.contains("not an id "));
  }
}

template <class Dedup>
void removes_from_either_generation() {
  // Capacity 4 rotates after two ids, which puts "c" in the other generation than "a" and "b".
  Dedup dedup(4);
  ASSERT_TRUE(dedup.insert("a"));
  ASSERT_TRUE(dedup.insert("b"));  // rotates: a, b in previous
  ASSERT_TRUE(dedup.insert("c"));
  dedup.remove("a");
  dedup.remove("c");
  dedup.remove("never inserted");
  // Taking out "a" must leave "b", its neighbour in the same generation, known.
  EXPECT_FALSE(dedup.insert("b"));
  EXPECT_TRUE(dedup.insert("a")) << "removed from the previous generation";
  EXPECT_TRUE(dedup.insert("c")) << "removed from the current generation";
}

TEST(TwoGenDedup, RotatesAtHalfCapacityAndForgetsAfterTwoGenerations) {
  {
    SCOPED_TRACE("whole ids");
    rotates_and_forgets<TwoGenDedup>();
  }
  {
    SCOPED_TRACE("fingerprints");
    rotates_and_forgets<FingerprintDedup>();
  }
}

TEST(TwoGenDedup, RemoveFromEitherGeneration) {
  {
    SCOPED_TRACE("whole ids");
    removes_from_either_generation<TwoGenDedup>();
  }
  {
    SCOPED_TRACE("fingerprints");
    removes_from_either_generation<FingerprintDedup>();
  }
}

}  // namespace
}  // namespace vorn::acp::relay::dedup_test
