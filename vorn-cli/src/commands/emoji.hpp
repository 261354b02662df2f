#pragma once
// The `emoji` group: the caller's own custom-emoji set (list, change, export,
// import) and the workspace palette. The palette reading itself is in
// emoji_palette.hpp.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/json/json_fwd.hpp"
#include "platform/nostr/event.hpp"
#include "vorn-cli/src/lib/command.hpp"
#include "vorn-sdk/builders/reactions.hpp"

namespace vorn::cli::commands::emoji {

using sdk::builders::CustomEmoji;

enum class ExportScope { own, workspace };

struct List {};
struct Set {
  std::string shortcode;
  std::string url;
};
struct Rm {
  std::string shortcode;
};
struct Export {
  std::optional<std::string> file;
  ExportScope scope = ExportScope::own;
};
struct Import {
  std::optional<std::string> file;
  bool replace = false;
  bool dry_run = false;
};

using EmojiCmd = std::variant<List, Set, Rm, Export, Import>;

[[gnu::cold]] platform::args::Command command();
[[nodiscard]] MatchResult<EmojiCmd> from_matches(const platform::args::Matches& matches);
[[nodiscard]] CommandTask dispatch(EmojiCmd cmd, VornClient& client);

[[nodiscard]] CommandTask cmd_list(const VornClient& client);
[[nodiscard]] CommandTask cmd_set(const VornClient& client, Set args);
[[nodiscard]] CommandTask cmd_rm(const VornClient& client, Rm args);
[[nodiscard]] CommandTask cmd_export(const VornClient& client, Export args);
[[nodiscard]] CommandTask cmd_import(const VornClient& client, Import args);

// {"#d": ["vorn:custom-emoji"], "authors": [key], "kinds": [30030], "limit": 1}.
platform::json::Json own_set_filter(std::string_view own_pubkey);

// ---- the pure steps of the subcommands ---------------------------------

// The own set as read: the emoji tags of the head, the newest event of the
// answer that `own_pubkey` signed (id and signature checked; any other
// event is no head), as written (an entry whose URL publishing would refuse
// is kept, so the refusal names it instead of dropping it silently), and
// the head's created_at (nullopt without a head). An answer that is not a
// JSON array is Other "failed to parse own emoji set: {}".
struct OwnSet {
  std::vector<CustomEmoji> emojis;
  std::optional<std::int64_t> head_created_at;
};
[[nodiscard]] Result<OwnSet> parse_own_set(std::string_view answer, std::string_view own_pubkey);

// What a write of the own set changes, for its confirmation: the entries it
// put in and the shortcodes it took out. A later set holds the change when
// each entry is there with its URL alone and no removed shortcode is.
struct SetChange {
  std::vector<CustomEmoji> put;
  std::vector<std::string> removed;
};
bool holds_set_change(const SetChange& change, const platform::nostr::Event& later);

// {"emojis":[{"shortcode","url"},...]} in the given order, compact.
std::string emojis_document(const std::vector<CustomEmoji>& emojis);

// The entries of an import document in document order, shortcodes
// normalised, later repeats dropped; the first bad element is a user error
// naming its position.
[[nodiscard]] Result<std::vector<CustomEmoji>> parse_import_document(std::string_view text);

// The own set followed by the imported entries whose shortcode it lacks.
std::vector<CustomEmoji> merge_import(std::vector<CustomEmoji> own, const std::vector<CustomEmoji>& imported);

// ---- input and output --------------------------------------------------

inline constexpr std::string_view kEmojiConflict = "emoji set changed concurrently; retry";
inline constexpr std::size_t kMaxStdinBytes = 10'000'000;

// The file's text, or standard input (at most kMaxStdinBytes; nothing read
// is a user error asking for input).
[[nodiscard]] Result<std::string> read_source(const std::optional<std::string>& path);
// The text into the file (no line feed, nothing printed), or the text and a
// line feed on stdout.
[[nodiscard]] Result<void> write_output(std::string_view text, const std::optional<std::string>& path);

}  // namespace vorn::cli::commands::emoji
