#pragma once
// Many fixed byte patterns found in one pass over a text: each place costs
// one probe of a bit filter keyed by the eight (or four) bytes that start
// there, and only a place that passes it is compared. Used by the redaction
// (the places to replace) and by the search of a text's views (whether a
// secret stands anywhere).

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/text/ascii.hpp"

namespace vorn::platform::held {

class PatternIndex {
 public:
  // An index of patterns of any length; with `six_or_more`, one that holds
  // only patterns of six bytes or more (shorter ones are left out), keyed by
  // six bytes so that each place costs one probe whatever their lengths.
  PatternIndex() = default;
  explicit PatternIndex(bool six_or_more) : six_or_more_(six_or_more) {}

  // Adds a pattern (in lower case when `any_case`: ASCII letters then match
  // in either case) and gives its id; an equal one added before gives that
  // one's; one the index does not hold gives kNone. Empty patterns are
  // never found.
  static constexpr std::uint32_t kNone = ~std::uint32_t{0};
  std::uint32_t add(std::string bytes, bool any_case);

  [[nodiscard]] bool empty() const { return patterns_.empty(); }
  [[nodiscard]] std::size_t size() const { return patterns_.size(); }
  [[nodiscard]] std::size_t length(std::uint32_t id) const { return patterns_[id].bytes.size(); }

  // Calls visit(id, at) for each place `at` of `text` where pattern `id`
  // stands, until visit gives false. True when every place was visited.
  template <typename Visit>
  bool each(std::string_view text, Visit&& visit) const;

 private:
  struct Pattern {
    std::string bytes;
    bool any_case = false;
  };
  struct Index {
    std::vector<std::uint64_t> filter;  // empty: nothing indexed
    std::unordered_map<std::uint64_t, std::vector<std::uint32_t>> by_key;
  };
  static constexpr std::size_t kFilterBits = std::size_t{1} << 16;
  static constexpr std::uint64_t kSixBytes = (std::uint64_t{1} << 48) - 1;

  static std::uint64_t load(const char* p, std::size_t n) {
    std::uint64_t k = 0;
    std::memcpy(&k, p, n);
    return k;
  }
  // ASCII letters to lower case, eight bytes at once.
  static std::uint64_t fold(std::uint64_t k) {
    constexpr std::uint64_t kOnes = 0x0101010101010101ull;
    const std::uint64_t low7 = k & (kOnes * 0x7f);
    const std::uint64_t from_a = low7 + kOnes * (0x80 - 'A');
    const std::uint64_t past_z = low7 + kOnes * (0x80 - 'Z' - 1);
    const std::uint64_t upper = from_a & ~past_z & ~k & (kOnes * 0x80);
    return k | (upper >> 2);
  }
  static std::size_t slot(std::uint64_t key) { return (key * 0x9E3779B97F4A7C15ull) >> (64 - 16); }
  bool stands(std::uint32_t id, std::string_view text, std::size_t at) const {
    const Pattern& p = patterns_[id];
    if (text.size() - at < p.bytes.size()) return false;
    if (!p.any_case) return std::memcmp(text.data() + at, p.bytes.data(), p.bytes.size()) == 0;
    for (std::size_t i = 0; i < p.bytes.size(); ++i) {
      if (platform::text::ascii::to_lower(text[at + i]) != p.bytes[i]) return false;
    }
    return true;
  }

  bool six_or_more_ = false;
  std::vector<Pattern> patterns_;
  std::unordered_map<std::string, std::uint32_t> id_of_;
  Index long_exact_, long_folded_, mid_exact_, mid_folded_;
  std::vector<std::uint32_t> short_;  // patterns under 4 bytes
};

template <typename Visit>
bool PatternIndex::each(std::string_view text, Visit&& visit) const {
  if (patterns_.empty()) return true;
  const std::size_t n = text.size();
  const char* data = text.data();
  // Most places pass no filter: the bit test is the whole cost of them.
  const std::uint64_t* const long_exact = long_exact_.filter.empty() ? nullptr : long_exact_.filter.data();
  const std::uint64_t* const long_folded = long_folded_.filter.empty() ? nullptr : long_folded_.filter.data();
  const std::uint64_t* const mid_exact = mid_exact_.filter.empty() ? nullptr : mid_exact_.filter.data();
  const std::uint64_t* const mid_folded = mid_folded_.filter.empty() ? nullptr : mid_folded_.filter.data();
  const auto passes = [](const std::uint64_t* filter, std::uint64_t key) {
    const std::size_t s = slot(key);
    return (filter[s / 64] >> (s % 64)) & 1u;
  };
  const auto probe = [&](const Index& index, std::uint64_t key, std::size_t at) {
    const auto found = index.by_key.find(key);
    if (found == index.by_key.end()) return true;
    for (const std::uint32_t id : found->second) {
      if (stands(id, text, at) && !visit(id, at)) return false;
    }
    return true;
  };
  if (six_or_more_) {
    for (std::size_t i = 0; i + 8 <= n; ++i) {
      const std::uint64_t k = load(data + i, 8) & kSixBytes;
      if (long_exact != nullptr && passes(long_exact, k) && !probe(long_exact_, k, i)) return false;
      if (long_folded != nullptr) {
        const std::uint64_t f = fold(k);
        if (passes(long_folded, f) && !probe(long_folded_, f, i)) return false;
      }
    }
    // The last places, where eight bytes are no longer there.
    for (std::size_t i = n >= 8 ? n - 7 : 0; i + 6 <= n; ++i) {
      const std::uint64_t k = load(data + i, 6);
      if (long_exact != nullptr && passes(long_exact, k) && !probe(long_exact_, k, i)) return false;
      if (long_folded != nullptr) {
        const std::uint64_t f = fold(k);
        if (passes(long_folded, f) && !probe(long_folded_, f, i)) return false;
      }
    }
    return true;
  }
  const bool any_long = long_exact != nullptr || long_folded != nullptr;
  const bool any_mid = mid_exact != nullptr || mid_folded != nullptr;
  for (std::size_t i = 0; i + 4 <= n; ++i) {
    if (any_long && i + 8 <= n) {
      const std::uint64_t k = load(data + i, 8);
      if (long_exact != nullptr && passes(long_exact, k) && !probe(long_exact_, k, i)) return false;
      if (long_folded != nullptr) {
        const std::uint64_t f = fold(k);
        if (passes(long_folded, f) && !probe(long_folded_, f, i)) return false;
      }
    }
    if (any_mid) {
      const std::uint64_t k = load(data + i, 4);
      if (mid_exact != nullptr && passes(mid_exact, k) && !probe(mid_exact_, k, i)) return false;
      if (mid_folded != nullptr) {
        const std::uint64_t f = fold(k);
        if (passes(mid_folded, f) && !probe(mid_folded_, f, i)) return false;
      }
    }
  }
  for (const std::uint32_t id : short_) {
    for (std::size_t i = 0; i + patterns_[id].bytes.size() <= n; ++i) {
      if (stands(id, text, i) && !visit(id, i)) return false;
    }
  }
  return true;
}

}  // namespace vorn::platform::held
