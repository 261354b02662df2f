/*
 * Checks and converts what the user passes in: ids, repo names, content, files, standard input and
 * diffs. Bad arguments come back as User errors, while a failed read of standard input is Other. A
 * hex or note id that passes its check is also reported to the held registry, so later messages on
 * stderr may quote it; one that fails stays withheld. The stdin readers share one byte loop and
 * differ in how they treat the size limit and UTF-8.
 */
#include "vorn-cli/src/validate.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/encoding/hex.hpp"
#include "platform/encoding/nip19.hpp"
#include "platform/fs/fs.hpp"
#include "platform/held/registry.hpp"
#include "platform/result/result.hpp"
#include "platform/text/ascii.hpp"
#include "platform/text/text.hpp"
#include "vorn-cli/src/output.hpp"
#include "vorn-sdk/builders/common.hpp"

namespace vorn::cli::validate {

namespace {

namespace text = platform::text;
namespace encoding = platform::encoding;

constexpr std::string_view kNotUtf8 = "stream did not contain valid UTF-8";

struct LanguageEntry {
  std::string_view key;
  std::string_view language;
};

// Matched exactly and case for case, so keys are lower case. "dockerfile" is a whole name, not an
// extension.
constexpr LanguageEntry kLanguages[] = {
    {"c", "c"},
    {"h", "c"},
    {"cc", "cpp"},
    {"cpp", "cpp"},
    {"cxx", "cpp"},
    {"hpp", "cpp"},
    {"cs", "csharp"},
    {"css", "css"},
    {"scss", "css"},
    {"sass", "css"},
    {"dockerfile", "dockerfile"},
    {"go", "go"},
    {"htm", "html"},
    {"html", "html"},
    {"java", "java"},
    {"js", "javascript"},
    {"jsx", "javascript"},
    {"json", "json"},
    {"kt", "kotlin"},
    {"kts", "kotlin"},
    {"md", "markdown"},
    {"markdown", "markdown"},
    {"py", "python"},
    {"rb", "ruby"},
    {"rs", "rust"},
    {"scala", "scala"},
    {"sh", "bash"},
    {"bash", "bash"},
    {"zsh", "bash"},
    {"sql", "sql"},
    {"swift", "swift"},
    {"toml", "toml"},
    {"ts", "typescript"},
    {"tsx", "typescript"},
    {"xml", "xml"},
    {"yml", "yaml"},
    {"yaml", "yaml"},
};

}  // namespace

Result<platform::uuid::Uuid> parse_uuid(std::string_view text) {
  auto uuid = platform::uuid::Uuid::parse(text);
  if (!uuid) return std::unexpected(CliError::user("invalid UUID: " + uuid.error().message()));
  return *uuid;
}

Result<void> validate_uuid(std::string_view text) {
  if (!platform::uuid::Uuid::is_valid(text))
    return std::unexpected(CliError::user("invalid UUID: " + std::string(text)));
  return {};
}

Result<std::array<std::uint8_t, 32>> parse_event_id(std::string_view text) {
  auto fail = [](std::string_view reason) {
    return std::unexpected(CliError::user("invalid event ID: " + std::string(reason)));
  };
  // A bare note identifier has 63 characters, so the length alone tells hex from bech32 here.
  if (text.size() == 64) {
    auto bytes = encoding::hex_decode_fixed<32>(text);
    if (!bytes) return fail(bytes.error().message());
    // Only after decoding succeeded: a mistyped key must not be released by the message that
    // refuses it.
    platform::held::accept_public_id(text);
    return *bytes;
  }
  std::string_view bech32 = text;
  if (bech32.starts_with("nostr:")) bech32.remove_prefix(6);
  if (bech32.starts_with("note1")) {
    auto bytes = encoding::decode_note(bech32);
    if (!bytes) return fail(bytes.error().message());
    // The registry gets the hex form, not the note text that was typed.
    platform::held::accept_public_id(encoding::hex_encode(*bytes));
    return *bytes;
  }
  return fail("expected 64 hex characters or a note identifier");
}

Result<void> validate_hex64(std::string_view text) {
  if (!encoding::is_hex(text, 64))
    return std::unexpected(CliError::user("must be a 64-character hex string: " + std::string(text)));
  // Comes after the check, so a refused text is still withheld when the message above reaches
  // stderr.
  platform::held::accept_public_id(text);
  return {};
}

Result<void> validate_repo_id(std::string_view id) {
  // Must come first: front() below is undefined on an empty view.
  if (id.empty() || id.size() > 64)
    return std::unexpected(CliError::user("repo ID must be 1-64 characters (got " + std::to_string(id.size()) + ")"));
  if (id.front() == '.') return std::unexpected(CliError::user("repo ID must not start with '.'"));
  // "a.b" passes and "a..b" does not, although each character on its own is allowed.
  if (id.find("..") != std::string_view::npos) return std::unexpected(CliError::user("repo ID must not contain '..'"));
  for (const char c : id) {
    const bool ok = platform::text::ascii::is_alnum(c) || c == '.' || c == '_' || c == '-';
    if (!ok)
      return std::unexpected(
          CliError::user("repo ID contains invalid characters (allowed: a-z A-Z 0-9 . _ -): " + std::string(id)));
  }
  return {};
}

Result<void> validate_content_size(std::string_view content) {
  if (content.size() > kMaxContentSize)
    return std::unexpected(CliError::user("content exceeds maximum size (" + std::to_string(content.size()) + " > " +
                                          std::to_string(kMaxContentSize) + " bytes)"));
  return {};
}

namespace {

vorn::Result<std::string, std::string> read_stdin_bytes(std::optional<std::size_t> max_bytes) {
  std::string out;
  char buf[65536];
  // One read may return less than asked for, as from a pipe, so the loop goes on until the end of
  // input or the cap. A read stopped by a signal (EINTR) is tried again; other errors drop what
  // was read so far.
  while (!max_bytes || out.size() < *max_bytes) {
    std::size_t want = sizeof buf;
    if (max_bytes) want = std::min(want, *max_bytes - out.size());
    const ssize_t n = ::read(STDIN_FILENO, buf, want);
    if (n > 0) {
      out.append(buf, static_cast<std::size_t>(n));
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      return std::unexpected(platform::fs::os_error_reason(errno));
    }
  }
  return out;
}

}  // namespace

vorn::Result<std::string, std::string> read_stdin_text(std::optional<std::size_t> max_bytes) {
  auto out = read_stdin_bytes(max_bytes);
  if (out && !text::is_valid_utf8(*out)) return std::unexpected(std::string(kNotUtf8));
  return out;
}

vorn::Result<CappedInput, std::string> read_stdin_capped(std::size_t limit) {
  // One byte more than allowed tells "exactly full" from "too long": with a limit of 10, 11 bytes
  // are asked for, and getting 11 means too long.
  auto out = read_stdin_bytes(limit + 1);
  if (!out) return std::unexpected(std::move(out.error()));
  // Returned before the UTF-8 check, because the cut may fall inside a character and would make
  // good input look invalid.
  if (out->size() > limit) return CappedInput{std::move(*out), true};
  if (!text::is_valid_utf8(*out)) return std::unexpected(std::string(kNotUtf8));
  return CappedInput{std::move(*out), false};
}

Result<std::string> read_or_stdin(std::string_view arg) {
  if (arg != "-") return std::string(arg);
  auto input = read_stdin_text();
  if (!input) return std::unexpected(CliError::other("failed to read stdin: " + input.error()));
  return std::move(*input);
}

Result<std::string> read_file_or_stdin(std::string_view path) {
  // Hands "-" on, so both functions read standard input and word its failure the same way.
  if (path == "-") return read_or_stdin(path);
  auto content = platform::fs::read_text_file(std::string(path));
  if (!content) return std::unexpected(CliError::user("failed to read " + text::quoted(path) + ": " + content.error()));
  return std::move(*content);
}

std::optional<std::string_view> infer_language(std::string_view name) {
  // Only the last dot counts: "main.test.ts" gives "ts", and a name without a dot is looked up
  // whole.
  const auto dot = name.rfind('.');
  const std::string_view key = dot == std::string_view::npos ? name : name.substr(dot + 1);
  for (const auto& entry : kLanguages)
    if (entry.key == key) return entry.language;
  return std::nullopt;
}

TruncatedDiff truncate_diff(std::string_view diff, std::size_t limit) {
  if (diff.size() <= limit) return {std::string(diff), false};
  // Room for the notice is taken off first, so text and notice together stay within the limit. A
  // limit shorter than the notice leaves no room for text, and the notice stands alone.
  const std::size_t budget = limit >= kDiffTruncationNotice.size() ? limit - kDiffTruncationNotice.size() : 0;
  const std::string_view prefix = text::truncate_bytes(diff, budget);

  std::size_t cut = prefix.size();
  // Cuts before the last hunk header, since that hunk is probably incomplete. "h\n@@1\na\n@@2\nb"
  // is cut at 7 and leaves "h\n@@1\na". A header at position 0 would leave nothing, so the last
  // newline is used then; with no newline either, the whole prefix stays.
  const auto hunk = prefix.rfind("\n@@");
  if (hunk != std::string_view::npos && hunk > 0) {
    cut = hunk;
  } else if (const auto newline = prefix.rfind('\n'); newline != std::string_view::npos) {
    cut = newline;
  }
  std::string out(diff.substr(0, cut));
  out += kDiffTruncationNotice;
  return {std::move(out), true};
}

CliError sdk_err(const sdk::builders::SdkError& error) {
  // Bad input is the caller's to correct, so it becomes a User error with the bare text; other
  // kinds keep the full message.
  if (error.kind == sdk::builders::SdkError::Kind::InvalidInput) return CliError::user(error.text);
  return CliError::other(error.message());
}

}  // namespace vorn::cli::validate
