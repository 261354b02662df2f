/*
 * Gives each distinct pattern an id and files it by length and case mode, so that each() compares
 * keyed patterns only where their first bytes match.
 */
#include "platform/held/pattern_index.hpp"

#include <utility>

namespace vorn::platform::held {

std::uint32_t PatternIndex::add(std::string bytes, bool any_case) {
  if (six_or_more_ && bytes.size() < 6) return kNone;
  // The prefix gives the same bytes separate ids for exact and any-case matching.
  std::string key = (any_case ? "i" : "e") + bytes;
  if (auto at = id_of_.find(key); at != id_of_.end()) return at->second;
  const auto id = static_cast<std::uint32_t>(patterns_.size());
  id_of_.emplace(std::move(key), id);
  // Without six_or_more_, "token" (5 bytes) is keyed by "toke"; stands() later compares all five.
  const std::size_t width = six_or_more_ ? 6 : bytes.size() >= 8 ? 8 : bytes.size() >= 4 ? 4 : 0;
  if (width == 0) {
    if (!bytes.empty()) short_.push_back(id);
  } else {
    Index& index = width >= 6 ? (any_case ? long_folded_ : long_exact_) : (any_case ? mid_folded_ : mid_exact_);
    if (index.filter.empty()) index.filter.assign(kFilterBits / 64, 0);
    const std::uint64_t k = load(bytes.data(), width);
    const std::size_t s = slot(k);
    index.filter[s / 64] |= std::uint64_t{1} << (s % 64);
    index.by_key[k].push_back(id);
  }
  // Must land at position `id`, since lookups index patterns_ by it; the move comes after load()
  // has read the bytes.
  patterns_.push_back({std::move(bytes), any_case});
  return id;
}

}  // namespace vorn::platform::held
