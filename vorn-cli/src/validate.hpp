#pragma once
// The input checks and readers the command groups share, so the same input
// is accepted or refused with the same words everywhere. Refusals are
// `User` errors unless said otherwise.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/result/result.hpp"
#include "platform/uuid/uuid.hpp"
#include "vorn-cli/src/error.hpp"

namespace vorn::sdk::builders {
struct SdkError;
}

namespace vorn::cli::validate {

inline constexpr std::size_t kMaxContentSize = 65536;
// 42 bytes: the dash is three bytes long.
inline constexpr std::string_view kDiffTruncationNotice = "\n\n[diff truncated \xE2\x80\x94 exceeded size limit]";

// Hyphenated, 32 plain digits, braced or URN form; either case.
[[nodiscard]] Result<platform::uuid::Uuid> parse_uuid(std::string_view text);
// The same forms; the caller keeps the text as typed.
[[nodiscard]] Result<void> validate_uuid(std::string_view text);
// 64 hex digits (either case), "note1..." or "nostr:note1...". The id
// accepted is public: stderr quotes it again (platform::held::accept_public_id).
[[nodiscard]] Result<std::array<std::uint8_t, 32>> parse_event_id(std::string_view text);
// Exactly 64 bytes of 0-9 a-f A-F: an event id, a pubkey or a digest, which
// stderr quotes again once accepted (platform::held::accept_public_id). Where a
// stricter check follows (a point on the curve), test with is_hex instead.
[[nodiscard]] Result<void> validate_hex64(std::string_view text);
[[nodiscard]] Result<void> validate_repo_id(std::string_view id);
// At most kMaxContentSize bytes.
[[nodiscard]] Result<void> validate_content_size(std::string_view content);

// Standard input as UTF-8 text, at most `max_bytes` of it when given (the
// rest is not read), or the system's reason ("stream did not contain valid
// UTF-8" for other bytes).
[[nodiscard]] vorn::Result<std::string, std::string> read_stdin_text(
    std::optional<std::size_t> max_bytes = std::nullopt);

// Standard input read for a text of at most `limit` bytes: one byte more is
// read, so that input cut at the limit is told apart from input that fits.
// `over` is true when there was more; the text is then not checked, since
// the cut may fall inside a character. Otherwise a read failure or bytes
// that are not UTF-8 give the system's reason, as read_stdin_text does.
struct CappedInput {
  std::string text;
  bool over = false;
};
[[nodiscard]] vorn::Result<CappedInput, std::string> read_stdin_capped(std::size_t limit);
// The argument itself, or all of standard input when it is exactly "-".
// A read failure (also input that is not UTF-8) is category Other.
[[nodiscard]] Result<std::string> read_or_stdin(std::string_view arg);
// The whole file as UTF-8 text, or standard input for "-".
[[nodiscard]] Result<std::string> read_file_or_stdin(std::string_view path);

// By the text after the last "." (the whole name without one), matched
// exactly: "main.rs" gives "rust", "Dockerfile" gives nothing.
std::optional<std::string_view> infer_language(std::string_view name);

struct TruncatedDiff {
  std::string text;
  bool truncated = false;

  bool operator==(const TruncatedDiff&) const = default;
};
// Cuts an over-long diff at a hunk or line boundary and appends the notice;
// the result is at most `limit` bytes whenever `limit` is at least 42.
TruncatedDiff truncate_diff(std::string_view diff, std::size_t limit);

// Invalid input of an event builder is the user's fault; everything else
// is category Other.
CliError sdk_err(const sdk::builders::SdkError& error);

}  // namespace vorn::cli::validate
