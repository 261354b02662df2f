#pragma once
// Where a secret key typed in the wrong place may stand inside a text, so
// that a message quoting that text can leave it out.
//
// A key-shaped run is either
// - a run of at least kKeyHexRunMin hexadecimal digits, either case: a
//   64-digit key, and one with a few digits lost or added; a 40-digit git
//   object id, a UUID's groups or a short digest stay below it; or
// - "nsec1" in either case and every ASCII letter and digit after it: a
//   bech32 secret key, mistyped ones included,
// wherever it stands (inside a path, after "key:", between blanks).

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace vorn::platform::encoding {

inline constexpr std::size_t kKeyHexRunMin = 60;
inline constexpr std::string_view kRedactedText = "[redacted]";

struct KeyRun {
  std::size_t pos = 0;
  std::size_t size = 0;
  bool operator==(const KeyRun&) const = default;
};

// The key-shaped runs of `text`, in order, none overlapping.
std::vector<KeyRun> key_shaped_runs(std::string_view text);

// `text` with every key-shaped run replaced by "[redacted]".
std::string redact_key_shaped(std::string_view text);

// The texts a key-shaped run may be quoted as, lower case: the run itself,
// and for one that is 32 bytes (64 hex digits, or an nsec that decodes) its
// hex and its nsec, npub and note forms.
std::vector<std::string> key_run_forms(std::string_view run);

// `text` with every occurrence of a text of `withheld` (compared without
// regard to ASCII case; longer texts first) replaced by "[redacted]". An
// occurrence of a text of `kept` is copied whole instead, unless a withheld
// text at least as long starts at the same place: a public id stays
// readable when a withheld near-key is part of it.
std::string redact_texts(std::string_view text, const std::vector<std::string>& withheld,
                         const std::vector<std::string>& kept = {});

}  // namespace vorn::platform::encoding
