#include "tarvel/vorn-connector-kit/redact.hpp"

#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "platform/nostr/keys.hpp"
#include "platform/text/ascii.hpp"
#include "platform/text/text.hpp"

namespace vorn::sandbox_connector {

namespace text = vorn::platform::text;

namespace {

std::mutex& held_mutex() {
  static std::mutex m;
  return m;
}

Redactor& held() {
  static Redactor r;
  return r;
}

// ---- Base64 forms -----------------------------------------------------------

constexpr std::string_view kStandard = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kUrlSafe = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string base64(std::string_view bytes, std::string_view alphabet, bool pad) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t v = (std::uint32_t(std::uint8_t(bytes[i])) << 16) |
                            (std::uint32_t(std::uint8_t(bytes[i + 1])) << 8) | std::uint8_t(bytes[i + 2]);
    for (int shift = 18; shift >= 0; shift -= 6) out += alphabet[(v >> shift) & 63];
  }
  const std::size_t rest = bytes.size() - i;
  if (rest > 0) {
    std::uint32_t v = std::uint32_t(std::uint8_t(bytes[i])) << 16;
    if (rest == 2) v |= std::uint32_t(std::uint8_t(bytes[i + 1])) << 8;
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    if (rest == 2) out += alphabet[(v >> 6) & 63];
    if (pad) out.append(3 - rest, '=');
  }
  return out;
}

// The characters of the Base64 of `secret` that it alone decides when it
// starts `offset` bytes (0, 1 or 2) into a group: those whose six bits all
// come from its bytes. Inside a longer Base64 text the secret shows as these.
std::string base64_core(std::string_view secret, std::size_t offset, std::string_view alphabet) {
  std::string padded(offset, '\0');
  padded.append(secret);
  padded.append(2, '\0');
  const std::string all = base64(padded, alphabet, false);
  const std::size_t first = (8 * offset + 5) / 6;
  const std::size_t end = (8 * (offset + secret.size())) / 6;
  return all.substr(first, end - first);
}

// ---- Views of a text with its escapes decoded ---------------------------------

// A run of a decoded view: `length` bytes of the text it was decoded from,
// starting at `from`, show at `at` either one for one (raw) or as the bytes
// of one escape.
struct Run {
  std::size_t at;
  std::size_t from;
  std::size_t length;
  bool raw;
};

struct View {
  std::string bytes;
  std::vector<Run> runs;
};

int hex_at(std::string_view s, std::size_t at, std::size_t digits) {
  if (s.size() < at + digits) return -1;
  int v = 0;
  for (std::size_t i = 0; i < digits; ++i) {
    const int d = text::ascii::hex_value(s[at + i]);
    if (d < 0) return -1;
    v = v * 16 + d;
  }
  return v;
}

void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xc0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xe0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  } else {
    out += static_cast<char>(0xf0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3f));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  }
}

// The escape at s[at] ("\" or "%"), decoded onto `out`: the number of bytes
// it takes, or 0 when none starts there.
std::size_t decode_escape(std::string_view s, std::size_t at, std::string& out) {
  if (s[at] == '%') {
    const int b = hex_at(s, at + 1, 2);
    if (b < 0) return 0;
    out += static_cast<char>(b);
    return 3;
  }
  if (at + 1 >= s.size()) return 0;
  switch (s[at + 1]) {
    case '"':
    case '\\':
    case '/':
      out += s[at + 1];
      return 2;
    case 'b':
      out += '\b';
      return 2;
    case 'f':
      out += '\f';
      return 2;
    case 'n':
      out += '\n';
      return 2;
    case 'r':
      out += '\r';
      return 2;
    case 't':
      out += '\t';
      return 2;
    case 'u':
      break;
    default:
      return 0;
  }
  const int unit = hex_at(s, at + 2, 4);
  if (unit < 0) return 0;
  if (unit >= 0xd800 && unit <= 0xdbff && s.substr(at + 6, 2) == "\\u") {
    const int low = hex_at(s, at + 8, 4);
    if (low >= 0xdc00 && low <= 0xdfff) {
      append_utf8(out, 0x10000 + ((std::uint32_t(unit) - 0xd800) << 10) + (std::uint32_t(low) - 0xdc00));
      return 12;
    }
  }
  append_utf8(out, unit >= 0xd800 && unit <= 0xdfff ? 0xfffd : std::uint32_t(unit));
  return 6;
}

bool has_escapes(std::string_view s) { return s.find_first_of("\\%") != std::string_view::npos; }

// `s` with every JSON escape and percent-encoded byte decoded. Empty runs
// when nothing was decoded.
View decode(std::string_view s) {
  View v;
  v.bytes.reserve(s.size());
  bool decoded = false;
  const auto raw = [&](std::size_t from, std::size_t length) {
    if (length == 0) return;
    if (!v.runs.empty() && v.runs.back().raw && v.runs.back().from + v.runs.back().length == from) {
      v.runs.back().length += length;
    } else {
      v.runs.push_back({v.bytes.size(), from, length, true});
    }
    v.bytes.append(s.substr(from, length));
  };
  std::size_t i = 0;
  while (i < s.size()) {
    const std::size_t next = s.find_first_of("\\%", i);
    if (next == std::string_view::npos) {
      raw(i, s.size() - i);
      break;
    }
    raw(i, next - i);
    const std::size_t at = v.bytes.size();
    if (const std::size_t taken = decode_escape(s, next, v.bytes); taken > 0) {
      v.runs.push_back({at, next, taken, false});
      decoded = true;
      i = next + taken;
    } else {
      raw(next, 1);
      i = next + 1;
    }
  }
  if (!decoded) v.runs.clear();
  return v;
}

// The span of the text below `v` that the view's bytes [begin, end) come from.
std::pair<std::size_t, std::size_t> span_below(const View& v, std::size_t begin, std::size_t end) {
  const auto run_of = [&](std::size_t p) { return std::prev(std::ranges::upper_bound(v.runs, p, {}, &Run::at)); };
  const auto first = run_of(begin);
  const auto last = run_of(end - 1);
  const std::size_t from = first->raw ? first->from + (begin - first->at) : first->from;
  const std::size_t to = last->raw ? last->from + (end - 1 - last->at) + 1 : last->from + last->length;
  return {from, to};
}

// ---- Keys of the index --------------------------------------------------------

std::uint64_t load(const char* p, std::size_t n) {
  std::uint64_t k = 0;
  std::memcpy(&k, p, n);
  return k;
}

// ASCII letters to lower case, eight bytes at once.
std::uint64_t fold(std::uint64_t k) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ull;
  const std::uint64_t low7 = k & (kOnes * 0x7f);
  const std::uint64_t from_a = low7 + kOnes * (0x80 - 'A');
  const std::uint64_t past_z = low7 + kOnes * (0x80 - 'Z' - 1);
  const std::uint64_t upper = from_a & ~past_z & ~k & (kOnes * 0x80);
  return k | (upper >> 2);
}

constexpr std::size_t kFilterBits = 1u << 16;

std::size_t filter_slot(std::uint64_t key) { return (key * 0x9E3779B97F4A7C15ull) >> (64 - 16); }

bool equal_folded(std::string_view text, std::string_view lower) {
  for (std::size_t i = 0; i < lower.size(); ++i) {
    if (text::ascii::to_lower(text[i]) != lower[i]) return false;
  }
  return true;
}

}  // namespace

void Redactor::add_pattern(std::string bytes, bool any_case, bool credential) {
  if (bytes.empty()) return;
  std::string key = (any_case ? "i" : "e") + bytes;
  if (auto at = pattern_at_.find(key); at != pattern_at_.end()) {
    patterns_[at->second].credential = patterns_[at->second].credential || credential;
    return;
  }
  const auto id = static_cast<std::uint32_t>(patterns_.size());
  pattern_at_.emplace(std::move(key), id);
  const std::size_t width = bytes.size() >= 8 ? 8 : bytes.size() >= 4 ? 4 : 0;
  if (width == 0) {
    short_.push_back(id);
  } else {
    Index& index = width == 8 ? (any_case ? long_folded_ : long_exact_) : (any_case ? mid_folded_ : mid_exact_);
    if (index.filter.empty()) index.filter.assign(kFilterBits / 64, 0);
    const std::uint64_t k = load(bytes.data(), width);
    const std::size_t slot = filter_slot(k);
    index.filter[slot / 64] |= std::uint64_t{1} << (slot % 64);
    index.by_key[k].push_back(id);
  }
  patterns_.push_back({std::move(bytes), any_case, credential});
}

void Redactor::add(std::string_view secret, bool any_case, bool credential) {
  if (secret.empty()) return;
  if (!seen_.insert((any_case ? "i" : credential ? "c" : "v") + std::string(secret)).second) return;
  ++secrets_;
  const bool encoded = secret.size() >= kShortestRedactedValue;
  // A short credential would garble the program's own words.
  const bool everywhere = credential && encoded;
  const std::string base = any_case ? text::ascii::to_lower(secret) : std::string(secret);
  add_pattern(base, any_case, everywhere);
  // A query string written as a form writes a blank as "+".
  if (base.find(' ') != std::string::npos) {
    std::string form = base;
    std::ranges::replace(form, ' ', '+');
    add_pattern(std::move(form), any_case, everywhere);
  }
  if (!encoded) return;
  for (const std::string_view alphabet : {kStandard, kUrlSafe}) {
    add_pattern(base64(base, alphabet, true), false, everywhere);
    add_pattern(base64(base, alphabet, false), false, everywhere);
    for (std::size_t offset = 0; offset < 3; ++offset)
      add_pattern(base64_core(base, offset, alphabet), false, everywhere);
  }
}

void Redactor::add_secret(std::string_view secret) { add(secret, false, true); }

void Redactor::add_value(std::string_view value) {
  if (value.size() < kShortestRedactedValue) return;
  add(value, false, false);
  if (platform::nostr::SecretKey::from_nsec(text::trim(value))) add_key(value);
}

void Redactor::add_key(std::string_view nsec) {
  const std::string_view trimmed = text::trim(nsec);
  add(nsec, false, true);
  add(trimmed, true, true);
  if (auto key = platform::nostr::SecretKey::from_nsec(trimmed)) add(key->to_hex(), true, true);
}

void Redactor::find_all(std::string_view view, bool credentials_only,
                        std::vector<std::pair<std::size_t, std::size_t>>& spans) const {
  const std::size_t n = view.size();
  const auto take = [&](std::uint32_t id, std::size_t at) {
    const Pattern& p = patterns_[id];
    if (credentials_only && !p.credential) return;
    if (n - at < p.bytes.size()) return;
    const std::string_view there = view.substr(at, p.bytes.size());
    if (p.any_case ? equal_folded(there, p.bytes) : there == p.bytes) spans.emplace_back(at, at + p.bytes.size());
  };
  const auto probe = [&](const Index& index, std::uint64_t key, std::size_t at) {
    const std::size_t slot = filter_slot(key);
    if ((index.filter[slot / 64] & (std::uint64_t{1} << (slot % 64))) == 0) return;
    const auto found = index.by_key.find(key);
    if (found == index.by_key.end()) return;
    for (const std::uint32_t id : found->second) take(id, at);
  };
  const bool long_exact = !long_exact_.filter.empty(), long_folded = !long_folded_.filter.empty();
  const bool mid_exact = !mid_exact_.filter.empty(), mid_folded = !mid_folded_.filter.empty();
  for (std::size_t i = 0; i + 4 <= n; ++i) {
    if (i + 8 <= n && (long_exact || long_folded)) {
      const std::uint64_t k = load(view.data() + i, 8);
      if (long_exact) probe(long_exact_, k, i);
      if (long_folded) probe(long_folded_, fold(k), i);
    }
    if (mid_exact || mid_folded) {
      const std::uint64_t k = load(view.data() + i, 4);
      if (mid_exact) probe(mid_exact_, k, i);
      if (mid_folded) probe(mid_folded_, fold(k), i);
    }
  }
  for (const std::uint32_t id : short_) {
    const Pattern& p = patterns_[id];
    if (credentials_only && !p.credential) continue;
    for (std::size_t i = 0; i + p.bytes.size() <= n; ++i) take(id, i);
  }
}

std::string Redactor::run(std::string_view input, bool credentials_only) const {
  if (patterns_.empty() || input.empty()) return std::string(input);
  std::vector<std::pair<std::size_t, std::size_t>> spans;
  find_all(input, credentials_only, spans);
  // The same text with its escapes decoded, and once more for a JSON text
  // quoted inside a JSON string.
  if (has_escapes(input)) {
    const View once = decode(input);
    if (!once.runs.empty()) {
      std::vector<std::pair<std::size_t, std::size_t>> found;
      find_all(once.bytes, credentials_only, found);
      if (has_escapes(once.bytes)) {
        const View twice = decode(once.bytes);
        if (!twice.runs.empty()) {
          std::vector<std::pair<std::size_t, std::size_t>> deeper;
          find_all(twice.bytes, credentials_only, deeper);
          for (const auto& [b, e] : deeper) found.push_back(span_below(twice, b, e));
        }
      }
      for (const auto& [b, e] : found) spans.push_back(span_below(once, b, e));
    }
  }
  if (spans.empty()) return std::string(input);
  std::ranges::sort(spans);
  std::string out;
  out.reserve(input.size());
  std::size_t done = 0;
  for (const auto& [begin, end] : spans) {
    if (end <= done) continue;
    if (begin >= done) {
      out.append(input.substr(done, begin - done));
      out += kRedacted;
    }
    // An overlapping find widens the one before.
    done = end;
  }
  out.append(input.substr(done));
  return out;
}

std::string Redactor::apply(std::string_view input) const { return run(input, false); }

std::string Redactor::apply_credentials(std::string_view input) const { return run(input, true); }

void hold_secret(std::string_view secret) {
  std::lock_guard lock(held_mutex());
  held().add_secret(secret);
}

void hold_value(std::string_view value) {
  std::lock_guard lock(held_mutex());
  held().add_value(value);
}

void hold_key(std::string_view nsec) {
  std::lock_guard lock(held_mutex());
  held().add_key(nsec);
}

std::string redact(std::string_view t) {
  std::lock_guard lock(held_mutex());
  return held().apply(t);
}

std::string redact_credentials(std::string_view t) {
  std::lock_guard lock(held_mutex());
  return held().apply_credentials(t);
}

Redactor held_secrets() {
  std::lock_guard lock(held_mutex());
  return held();
}

void forget_held_secrets() {
  std::lock_guard lock(held_mutex());
  held() = Redactor();
}

namespace {

std::string cut_quote(const std::string& redacted) {
  const std::string_view trimmed = text::trim(redacted);
  if (trimmed.size() <= kMostQuotedBytes) return std::string(trimmed);
  std::string_view kept = text::truncate_bytes(trimmed, kMostQuotedBytes);
  // A cut through a replacement would leave a word that reads as neither.
  const std::size_t marker = trimmed.rfind(kRedacted, kept.size() - 1);
  if (marker != std::string_view::npos && marker + kRedacted.size() > kept.size()) kept = kept.substr(0, marker);
  return std::string(kept) + "\u2026 (" + std::to_string(trimmed.size()) + " bytes in all)";
}

}  // namespace

// Redacted before the cut, which could otherwise leave the start of a
// secret standing.
std::string quoted_body(std::string_view body, const Redactor& secrets) {
  return cut_quote(secrets.apply(text::to_valid_utf8(body)));
}

std::string quoted_body(std::string_view body) { return cut_quote(redact(text::to_valid_utf8(body))); }

void warn_line(std::string_view line) {
  std::string out = redact_credentials(line);
  out += '\n';
  std::string_view rest = out;
  while (!rest.empty()) {
    const ssize_t n = ::write(STDERR_FILENO, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace vorn::sandbox_connector
