#include "tarvel/vorn-connector-kit/listing.hpp"

#include <gtest/gtest.h>

namespace vorn::sandbox_connector {
namespace {

const std::string kMine(64, 'a');
const std::string kOther(64, 'b');

// "id@made#entry", one per sandbox kept, in the answer's order.
std::string shown(const std::vector<OwnEntry>& own) {
  std::string out;
  for (const auto& o : own) {
    if (!out.empty()) out += ' ';
    out += o.listed.id + "@" + o.listed.made.value_or("-") + "#" + std::to_string(o.entry);
  }
  return out;
}

TEST(AgentsOwn, OneSandboxPerIdAndOnlyTheAgents) {
  const std::optional<std::string> none;
  struct Case {
    const char* name;
    std::vector<ListEntry> entries;
    const char* want;
  };
  const Case cases[] = {
      {"an entry shown twice is one sandbox",
       {{"s1", "2024-01-01T00:00:01Z", kMine}, {"s1", "2024-01-01T00:00:01Z", kMine}},
       "s1@2024-01-01T00:00:01Z#0"},
      {"overlapping pages keep the first order",
       {{"s2", "t2", kMine}, {"s1", "t1", kMine}, {"s2", "t2", kMine}, {"s3", "t3", kMine}, {"s1", "t1", kMine}},
       "s2@t2#0 s1@t1#1 s3@t3#3"},
      {"the earliest time of one id ranks it, whatever comes first",
       {{"s1", "2024-01-01T00:00:09Z", kMine}, {"s1", "2024-01-01T00:00:01.5+00:00", kMine}},
       "s1@2024-01-01T00:00:01.5+00:00#0"},
      {"a time one entry leaves out is taken from the other", {{"s1", none, kMine}, {"s1", "t1", kMine}}, "s1@t1#0"},
      {"another agent's sandbox is skipped", {{"s9", "t0", kOther}, {"s1", "t1", kMine}}, "s1@t1#1"},
      {"one whose marks name no agent is skipped", {{"s9", "t0", ""}, {"s1", "t1", kMine}}, "s1@t1#1"},
      {"a foreign entry of an id of ours does not change it", {{"s1", "t1", kMine}, {"s1", "t0", kOther}}, "s1@t1#0"},
      {"an answer without marks is taken as filtered", {{"s1", "t1", none}, {"s1", "t1", none}}, "s1@t1#0"},
      {"nothing of the agent's", {{"s9", "t0", kOther}}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(shown(agents_own(c.entries, kMine)), c.want) << c.name;
}

TEST(AgentsOwn, TheMostFinalEntryOfAnIdHolds) {
  // Modal's order: running (1) below exited (2); equal ones keep the first.
  const std::vector<ListEntry> entries = {{"s1", "t1", std::nullopt, 1},
                                          {"s2", "t2", std::nullopt, 2},
                                          {"s1", "t1", std::nullopt, 2},
                                          {"s2", "t2", std::nullopt, 1},
                                          {"s1", "t1", std::nullopt, 2}};
  EXPECT_EQ(shown(agents_own(entries, kMine)), "s1@t1#2 s2@t2#1");
}

}  // namespace
}  // namespace vorn::sandbox_connector
