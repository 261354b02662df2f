// `mem patch`: a guarded read-modify-write of one value by a unified diff.
// Every check runs before anything is written; a refused patch leaves the
// stored value as it was.
#include <algorithm>
#include <cstdio>
#include <limits>
#include <utility>

#include "platform/async/asio.hpp"
#include "platform/diff/diff.hpp"
#include "platform/fs/fs.hpp"
#include "platform/held/registry.hpp"
#include "platform/result/result.hpp"
#include "platform/text/ascii.hpp"
#include "platform/text/text.hpp"
#include "vorn-cli/src/client/client.hpp"
#include "vorn-cli/src/commands/commands.hpp"
#include "vorn-cli/src/commands/mem.hpp"
#include "vorn-cli/src/output.hpp"
#include "vorn-cli/src/validate.hpp"

namespace vorn::cli::commands::mem {

namespace {

namespace diff = platform::diff;
namespace riviru = core::riviru;
namespace ascii = platform::text::ascii;

// The number is one-based; verify_hunks_at_declared_position passes its index plus one, so index 0
// reads "hunk #1".
std::string hunk_name(std::size_t number) { return "hunk #" + std::to_string(number); }

// Exactly one of --base-hash and --no-base-hash must be given. cmd_patch calls this before it
// reads standard input or asks the relay, so a wrong combination costs nothing.
Result<void> check_base_hash_options(const Patch& args) {
  if (args.base_hash && args.no_base_hash)
    return std::unexpected(CliError::user("--base-hash and --no-base-hash are mutually exclusive"));
  if (args.base_hash) {
    const std::string& h = *args.base_hash;
    // Only length and alphabet are tested here. The digest keeps the case it was typed in;
    // cmd_patch lowercases it when it compares.
    if (h.size() != 64 || !std::all_of(h.begin(), h.end(), ascii::is_hex_digit))
      return std::unexpected(CliError::user("--base-hash must be a 64-character hex sha256 digest"));
    // A digest, quoted whole when the slug has moved on.
    platform::held::accept_public_id(h);
  } else if (!args.no_base_hash) {
    // Leaving out both options is an error, so that going without the check is a choice the caller
    // has to spell out.
    return std::unexpected(CliError::user(
        "missing --base-hash <hex> (run `vorn mem hash <slug>` to get it). Pass --no-base-hash to skip this check at "
        "your own risk."));
  }
  return {};
}

// The patch text: the file, read whole, or standard input up to its limit.
// Input cut at the limit would apply in part, so it is refused.
Result<std::string> read_patch(const Patch& args) {
  // kMaxStdinPatchBytes does not apply to a file, which is why the message for oversized input
  // points to --patch-file.
  if (args.patch_file) {
    auto content = platform::fs::read_text_file(*args.patch_file);
    if (!content) {
      return std::unexpected(
          CliError::user("failed to read --patch-file " + *args.patch_file + ": " + content.error()));
    }
    return std::move(*content);
  }
  auto input = validate::read_stdin_capped(kMaxStdinPatchBytes);
  if (!input) return std::unexpected(CliError::other("stdin read failed: " + input.error()));
  if (input->over) {
    return std::unexpected(CliError::user("stdin patch exceeds " + std::to_string(kMaxStdinPatchBytes) +
                                          "-byte limit; pass a longer patch with --patch-file"));
  }
  if (input->text.empty()) {
    return std::unexpected(
        CliError::user("refusing to apply empty patch from stdin (an upstream pipeline step likely failed)"));
  }
  return std::move(input->text);
}

// at_declared_lines is true for a failure of verify_hunks_at_declared_position, whose text already
// names the line, and false for a failure of apply_patch, where only the hunk is known.
CliError not_clean(std::string_view slug, std::string_view why, bool at_declared_lines) {
  return CliError::user("patch did not apply cleanly to slug `" + std::string(slug) + "`: " + std::string(why) +
                        (at_declared_lines ? ". Context must match the current value verbatim at the declared line "
                                             "numbers \xE2\x80\x94 no fuzz, no offset."
                                           : ". Context must match the current value verbatim \xE2\x80\x94 no fuzz, "
                                             "no offset."));
}

// Used for the echo of the patch alone; the text that is parsed and applied keeps its newlines.
std::string without_trailing_newlines(std::string_view s) {
  while (!s.empty() && s.back() == '\n') s.remove_suffix(1);
  return std::string(s);
}

}  // namespace

std::size_t count_patch_headers(std::string_view patch) {
  std::size_t count = 0;
  std::size_t at = 0;
  // The bound is inclusive so that text after the last newline is still looked at. With no newline
  // left, end becomes the size and at becomes size + 1, which ends the loop; an empty patch is one
  // empty line and counts 0.
  while (at <= patch.size()) {
    std::size_t end = patch.find('\n', at);
    if (end == std::string_view::npos) end = patch.size();
    std::string_view line = patch.substr(at, end - at);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.size() >= 4 && line.starts_with("--- ")) ++count;
    at = end + 1;
  }
  return count;
}

vorn::Result<void, std::string> verify_hunks_at_declared_position(std::string_view value, const diff::Patch& patch) {
  // The hunks are compared with the value as it was before any of them applied, so old_start is
  // used as it stands, with no shift for lines that earlier hunks add or remove.
  const auto lines = diff::split_lines_inclusive(value);
  for (std::size_t k = 0; k < patch.hunks.size(); ++k) {
    const diff::Hunk& hunk = patch.hunks[k];
    const std::string name = hunk_name(k + 1);
    const auto pre = hunk.preimage();
    // A hunk without preimage has nothing to compare. It passes only with old_start 0, the form a
    // unified diff uses to insert into an empty file, such as "@@ -0,0 +1,2 @@".
    if (pre.empty()) {
      if (hunk.old_start != 0) {
        return std::unexpected(name + " has empty preimage at line " + std::to_string(hunk.old_start) +
                               "; pure no-context insertions into non-empty values are not supported (regenerate "
                               "the patch with `diff -u` to include surrounding context)");
      }
      continue;
    }
    // Declared lines count from 1. A 0 would wrap around in the unsigned old_start - 1 below and
    // index far outside the lines.
    if (hunk.old_start == 0) return std::unexpected(name + " has invalid line number 0");
    // Written as a subtraction so that the test itself cannot overflow; pre.size() is at least 1
    // here. A wrapped sum would come out small, pass the bounds test below and let the loop read
    // past the end.
    if (hunk.old_start > std::numeric_limits<std::uint64_t>::max() - (pre.size() - 1))
      return std::unexpected(name + " line range overflows");
    // The last line the hunk covers, inclusive: old_start 3 with 4 preimage lines gives 6, so a
    // value of 5 lines is refused.
    const std::uint64_t last = hunk.old_start + (pre.size() - 1);
    if (last > lines.size()) {
      return std::unexpected(name + " expects " + std::to_string(pre.size()) + " preimage line(s) starting at line " +
                             std::to_string(hunk.old_start) + ", but the value only has " +
                             std::to_string(lines.size()) + " line(s)");
    }
    for (std::size_t j = 0; j < pre.size(); ++j) {
      const std::string_view have = lines[hunk.old_start - 1 + j];
      if (have != pre[j]) {
        return std::unexpected(name + " preimage mismatch at line " + std::to_string(hunk.old_start + j) +
                               ": patch expects " + platform::text::quoted(pre[j]) + " but value has " +
                               platform::text::quoted(have));
      }
    }
  }
  return {};
}

// Local checks come first, then the patch text, then the one read of the stored value. The steps
// after that work on this single copy, and the only write is write_version at the end.
CommandTask cmd_patch(const VornClient& client, Patch args) {
  auto slug = riviru::normalize_slug(args.slug);
  if (!slug) co_return std::unexpected(CliError::user(slug.error().message()));
  if (auto ok = check_base_hash_options(args); !ok) co_return std::unexpected(std::move(ok.error()));
  auto patch_text = read_patch(args);
  if (!patch_text) co_return std::unexpected(std::move(patch_text.error()));
  auto owner = resolve_owner(client, args.owner);
  if (!owner) co_return std::unexpected(std::move(owner.error()));
  // Taken before the fetch, not after it, because write_version measures its wait for rival
  // writers from the moment this read began.
  const auto read_started = std::chrono::steady_clock::now();
  // A missing or tombstoned slug comes back as NotFound and ends the command, so a patch can
  // change a live value but not create one.
  auto current = co_await fetch_value(client, client.public_key(), *owner, *slug);
  if (!current) co_return std::unexpected(std::move(current.error()));

  if (args.base_hash) {
    const std::string have = sha256_hex(current->value);
    // sha256_hex gives lowercase, hence the lowering of the option. A difference is a Conflict,
    // not a user error: the value moved on after the patch was made.
    if (have != ascii::to_lower(*args.base_hash)) {
      co_return std::unexpected(CliError::conflict("slug `" + *slug +
                                                   "` has changed since patch was generated "
                                                   "(expected sha256 " +
                                                   *args.base_hash + ", got " + have +
                                                   "). Re-fetch and regenerate the patch."));
    }
  }
  // Counted before parsing so that a diff over several files gets its own message. A count of 0
  // goes on to parse_patch.
  if (const std::size_t headers = count_patch_headers(*patch_text); headers > 1) {
    co_return std::unexpected(CliError::user("multi-file patch not supported (found " + std::to_string(headers) +
                                             " `--- ` headers); a memory slug is a single virtual file"));
  }
  auto patch = diff::parse_patch(*patch_text);
  if (!patch) co_return std::unexpected(CliError::user("malformed unified diff: " + patch.error().message()));
  // Placement is verified before apply_patch because its error can name the line and the differing
  // text, while an apply_patch error carries just the hunk number.
  if (auto placed = verify_hunks_at_declared_position(current->value, *patch); !placed)
    co_return std::unexpected(not_clean(*slug, placed.error(), true));
  auto patched = diff::apply_patch(current->value, *patch);
  if (!patched) co_return std::unexpected(not_clean(*slug, "error applying " + hunk_name(patched.error()), false));

  // The limit is in bytes and applies to the patched result, so a small patch can still fail on a
  // value that is already near it.
  if (patched->size() > riviru::kMaxPlaintextBytes) {
    co_return std::unexpected(
        CliError::user("patched value would exceed " + std::to_string(riviru::kMaxPlaintextBytes) +
                       "-byte NIP-44 plaintext limit (got " + std::to_string(patched->size()) + " bytes)"));
  }
  if (patched->empty() && !args.allow_empty) {
    co_return std::unexpected(CliError::user(
        "refusing to write empty value (patch result is empty). Pass --allow-empty to confirm, or use `vorn mem rm "
        "<slug>` to tombstone."));
  }
  // Computed now because the patched text is moved into the body below; the dry run and the final
  // report both print this digest.
  const std::string digest = sha256_hex(*patched);
  print_notice(without_trailing_newlines(*patch_text) + "\n");
  // The dry run stops only here, so it has passed the same hash, placement, size and emptiness
  // checks as a real run. It does not show whether the write would win its race.
  if (args.dry_run) {
    print_notice("(dry run \xE2\x80\x94 slug `" + *slug + "` not modified; would write sha256 " + digest + ")");
    co_return CommandResult{};
  }
  // The core slug has its own kind of body. fetch_value returned its profile as the value, so the
  // patched text has to go back as a profile.
  riviru::Body body = *slug == riviru::kCoreSlug ? riviru::Body::core(std::move(*patched))
                                                 : riviru::Body::memory(*slug, std::move(*patched));
  // The time of the head that was patched goes along, so the new version is placed after it.
  auto written = co_await write_version(client, *owner, std::move(body),
                                        static_cast<std::uint64_t>(current->event.created_at), read_started);
  if (!written) co_return std::unexpected(std::move(written.error()));
  print_notice("wrote " + *slug + " (event " + written->event_id + ", created_at " +
               std::to_string(written->created_at) + ", sha256 " + digest + ")");
  co_return CommandResult{};
}

}  // namespace vorn::cli::commands::mem
