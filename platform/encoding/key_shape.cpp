#include "platform/encoding/key_shape.hpp"

#include <algorithm>

#include "platform/encoding/hex.hpp"
#include "platform/encoding/nip19.hpp"
#include "platform/secret/secret.hpp"
#include "platform/text/ascii.hpp"

namespace vorn::platform::encoding {

namespace {

namespace ascii = text::ascii;

constexpr std::string_view kNsecPrefix = "nsec1";

bool nsec_at(std::string_view text, std::size_t at) {
  return text.size() - at >= kNsecPrefix.size() && ascii::iequals(text.substr(at, kNsecPrefix.size()), kNsecPrefix);
}

bool iequal_at(std::string_view text, std::size_t at, std::string_view what) {
  return text.size() - at >= what.size() && ascii::iequals(text.substr(at, what.size()), what);
}

// The texts that are not empty, longest first.
std::vector<std::string_view> longest_first(const std::vector<std::string>& texts) {
  std::vector<std::string_view> sorted;
  sorted.reserve(texts.size());
  for (const std::string& t : texts)
    if (!t.empty()) sorted.emplace_back(t);
  std::ranges::sort(sorted, [](std::string_view a, std::string_view b) { return a.size() > b.size(); });
  return sorted;
}

}  // namespace

std::vector<KeyRun> key_shaped_runs(std::string_view text) {
  std::vector<KeyRun> runs;
  std::size_t i = 0;
  while (i < text.size()) {
    if (nsec_at(text, i)) {
      std::size_t end = i + kNsecPrefix.size();
      while (end < text.size() && ascii::is_alnum(text[end])) ++end;
      runs.push_back({i, end - i});
      i = end;
    } else if (ascii::is_hex_digit(text[i])) {
      std::size_t end = i;
      while (end < text.size() && ascii::is_hex_digit(text[end])) ++end;
      if (end - i >= kKeyHexRunMin) runs.push_back({i, end - i});
      // "…abcnsec1…": the run ends where a letter that is no hex digit
      // stands, and "nsec1" can only begin at such a letter.
      i = end;
    } else {
      ++i;
    }
  }
  return runs;
}

std::string redact_key_shaped(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t from = 0;
  for (const KeyRun& run : key_shaped_runs(text)) {
    out.append(text.substr(from, run.pos - from));
    out.append(kRedactedText);
    from = run.pos + run.size;
  }
  out.append(text.substr(from));
  return out;
}

std::vector<std::string> key_run_forms(std::string_view run) {
  std::vector<std::string> forms;
  // Room for all at once: a vector that grows leaves the short texts it
  // moved in its old storage.
  forms.reserve(5);
  forms.push_back(ascii::to_lower(run));
  Bytes32 bytes{};
  bool whole_key = false;
  if (is_hex(run, 64)) {
    whole_key = static_cast<bool>(hex_decode_into(run, bytes));
  } else if (nsec_at(run, 0)) {
    if (auto decoded = decode_nsec(run)) {
      bytes = *decoded;
      secret::secure_wipe(std::span<std::uint8_t>(*decoded));
      whole_key = true;
    }
  }
  if (whole_key) {
    forms.push_back(hex_encode(bytes));
    forms.push_back(encode_nsec(bytes));
    forms.push_back(encode_npub(bytes));
    forms.push_back(encode_note(bytes));
  }
  secret::secure_wipe(std::span<std::uint8_t>(bytes));
  return forms;
}

std::string redact_texts(std::string_view text, const std::vector<std::string>& withheld,
                         const std::vector<std::string>& kept) {
  const std::vector<std::string_view> hidden = longest_first(withheld);
  const std::vector<std::string_view> shown = longest_first(kept);
  // The longest text of `among` that stands at `i`; empty when none does.
  auto longest_at = [&](const std::vector<std::string_view>& among, std::size_t i) {
    const auto hit = std::ranges::find_if(among, [&](std::string_view w) { return iequal_at(text, i, w); });
    return hit == among.end() ? std::string_view() : *hit;
  };
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const std::string_view hide = longest_at(hidden, i);
    const std::string_view show = longest_at(shown, i);
    // The same text withheld and kept (a key held for good that was also
    // let out) stays withheld.
    if (show.size() > hide.size()) {
      out.append(text.substr(i, show.size()));
      i += show.size();
    } else if (!hide.empty()) {
      out.append(kRedactedText);
      i += hide.size();
    } else {
      out.push_back(text[i]);
      ++i;
    }
  }
  return out;
}

}  // namespace vorn::platform::encoding
