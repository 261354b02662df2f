#include "platform/diff/diff.hpp"

#include <optional>
#include <utility>

#include "platform/text/text.hpp"

namespace vorn::platform::diff {

namespace {

using Seq = std::span<const std::uint32_t>;

// Divide and conquer on the middle snake. The two diagonal vectors are
// shared by every level of the recursion, so the whole run needs
// O(N + M) memory.
class Comparer {
 public:
  Comparer(Seq a, Seq b, Changes& out)
      : a_(a), b_(b), out_(out), forward_(2 * (a.size() + b.size()) + 3), backward_(forward_.size()) {}

  void run() { compare_range(0, a_.size(), 0, b_.size()); }

 private:
  // Where a shortest path through a[x0, x1) × b[y0, y1) crosses the middle.
  struct Split {
    std::size_t x, y;
  };

  void compare_range(std::size_t x0, std::size_t x1, std::size_t y0, std::size_t y1) {
    while (true) {
      while (x0 < x1 && y0 < y1 && a_[x0] == b_[y0]) ++x0, ++y0;
      while (x0 < x1 && y0 < y1 && a_[x1 - 1] == b_[y1 - 1]) --x1, --y1;
      if (x0 == x1) {
        for (std::size_t y = y0; y < y1; ++y) out_.added[y] = true;
        return;
      }
      if (y0 == y1) {
        for (std::size_t x = x0; x < x1; ++x) out_.removed[x] = true;
        return;
      }
      const std::optional<Split> split = middle(x0, x1, y0, y1);
      if (!split) {
        // Nothing in common: everything goes.
        for (std::size_t x = x0; x < x1; ++x) out_.removed[x] = true;
        for (std::size_t y = y0; y < y1; ++y) out_.added[y] = true;
        return;
      }
      const Split s = *split;
      // Recurse on the smaller half, loop on the other: the depth stays
      // logarithmic whatever the shape of the input.
      if ((s.x - x0) + (s.y - y0) < (x1 - s.x) + (y1 - s.y)) {
        compare_range(x0, s.x, y0, s.y);
        x0 = s.x, y0 = s.y;
      } else {
        compare_range(s.x, x1, s.y, y1);
        x1 = s.x, y1 = s.y;
      }
    }
  }

  // Both ends have been stripped of common elements, and neither range is
  // empty, so the edit distance is at least 2 and a split point lies
  // strictly inside the rectangle; none when the ranges share nothing.
  std::optional<Split> middle(std::size_t x0, std::size_t x1, std::size_t y0, std::size_t y1) {
    const auto n = static_cast<std::ptrdiff_t>(x1 - x0);
    const auto m = static_cast<std::ptrdiff_t>(y1 - y0);
    const std::ptrdiff_t delta = n - m;
    const bool odd = (delta & 1) != 0;
    const std::ptrdiff_t max_d = (n + m + 1) / 2;
    const std::ptrdiff_t offset = max_d + 1;
    const std::ptrdiff_t length = 2 * offset + 1;
    // fv(k): furthest x reached on diagonal k = x - y from the top left;
    // bv(k): furthest distance from the bottom right on diagonal
    // k = (n - x) - (m - y). -1 where no path has been.
    auto fv = [&](std::ptrdiff_t k) -> std::ptrdiff_t& { return forward_[static_cast<std::size_t>(k + offset)]; };
    auto bv = [&](std::ptrdiff_t k) -> std::ptrdiff_t& { return backward_[static_cast<std::size_t>(k + offset)]; };
    auto in_range = [&](std::ptrdiff_t k) { return k + offset >= 0 && k + offset < length; };
    for (std::ptrdiff_t i = 0; i < length; ++i)
      forward_[static_cast<std::size_t>(i)] = backward_[static_cast<std::size_t>(i)] = -1;
    fv(1) = 0;
    bv(1) = 0;
    auto at_a = [&](std::ptrdiff_t i) { return a_[x0 + static_cast<std::size_t>(i)]; };
    auto at_b = [&](std::ptrdiff_t j) { return b_[y0 + static_cast<std::size_t>(j)]; };
    auto split = [&](std::ptrdiff_t x, std::ptrdiff_t y) -> std::optional<Split> {
      return Split{x0 + static_cast<std::size_t>(x), y0 + static_cast<std::size_t>(y)};
    };

    // Diagonals whose paths ran off an edge are not extended again.
    std::ptrdiff_t f_start = 0, f_end = 0, b_start = 0, b_end = 0;
    for (std::ptrdiff_t d = 0; d < max_d; ++d) {
      for (std::ptrdiff_t k = -d + f_start; k <= d - f_end; k += 2) {
        std::ptrdiff_t x = (k == -d || (k != d && fv(k - 1) < fv(k + 1))) ? fv(k + 1) : fv(k - 1) + 1;
        std::ptrdiff_t y = x - k;
        while (x < n && y < m && at_a(x) == at_b(y)) ++x, ++y;
        fv(k) = x;
        if (x > n) {
          f_end += 2;
        } else if (y > m) {
          f_start += 2;
        } else if (odd) {
          const std::ptrdiff_t kb = delta - k;
          if (in_range(kb) && bv(kb) != -1 && x >= n - bv(kb)) return split(x, y);
        }
      }
      for (std::ptrdiff_t k = -d + b_start; k <= d - b_end; k += 2) {
        std::ptrdiff_t x = (k == -d || (k != d && bv(k - 1) < bv(k + 1))) ? bv(k + 1) : bv(k - 1) + 1;
        std::ptrdiff_t y = x - k;
        while (x < n && y < m && at_a(n - 1 - x) == at_b(m - 1 - y)) ++x, ++y;
        bv(k) = x;
        if (x > n) {
          b_end += 2;
        } else if (y > m) {
          b_start += 2;
        } else if (!odd) {
          const std::ptrdiff_t kf = delta - k;
          if (in_range(kf) && fv(kf) != -1 && fv(kf) >= n - x) return split(fv(kf), fv(kf) - kf);
        }
      }
    }
    // The searches meet within max_d steps unless the edit distance is
    // n + m, when the ranges share nothing.
    return std::nullopt;
  }

  Seq a_, b_;
  Changes& out_;
  std::vector<std::ptrdiff_t> forward_, backward_;
};

}  // namespace

Changes compare(Seq a, Seq b) {
  Changes out{std::vector<bool>(a.size()), std::vector<bool>(b.size())};
  Comparer(a, b, out).run();
  return out;
}

std::vector<std::string_view> split_lines_inclusive(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const auto nl = text.find('\n');
    const std::size_t len = nl == std::string_view::npos ? text.size() : nl + 1;
    lines.push_back(text.substr(0, len));
    text.remove_prefix(len);
  }
  return lines;
}

std::size_t common_chars(std::string_view a, std::string_view b) {
  auto decode = [](std::string_view s) {
    std::vector<std::uint32_t> out;
    out.reserve(s.size());
    while (!s.empty()) {
      const auto d = text::decode_utf8(s);
      // An invalid byte is its own element, distinct from every character.
      out.push_back(d.valid ? static_cast<std::uint32_t>(d.value) : 0x110000u + static_cast<unsigned char>(s[0]));
      s.remove_prefix(d.valid ? d.length : 1);
    }
    return out;
  };
  const auto ca = decode(a);
  const auto cb = decode(b);
  const Changes changes = compare(ca, cb);
  std::size_t kept = 0;
  for (bool r : changes.removed) kept += r ? 0 : 1;
  return kept;
}

}  // namespace vorn::platform::diff
