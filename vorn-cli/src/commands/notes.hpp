#pragma once
// The `notes` group: a team's long-form Markdown notes (addressable kind
// 30023, one current version per author and slug). `set` and `rm` write the
// caller's own notes; `get` and `ls` read anyone's, by address, by slug
// across authors, by author or by topic.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/async/awaitable_fwd.hpp"
#include "platform/encoding/nip19.hpp"
#include "platform/json/json_fwd.hpp"
#include "platform/nostr/event.hpp"
#include "vorn-cli/src/lib/command.hpp"

namespace vorn::cli::commands::notes {

inline constexpr std::uint32_t kNoteKind = 30023;
inline constexpr std::size_t kMaxSlugBytes = 80;
inline constexpr std::size_t kMaxStdinBodyBytes = 1048576;
inline constexpr std::uint32_t kDefaultListLimit = 50;
inline constexpr std::uint32_t kMaxListLimit = 200;

struct Set {
  std::string name;
  std::optional<std::string> title;
  std::optional<std::string> summary;
  std::vector<std::string> tags;
  bool clear_tags = false;
  std::string content;
  bool allow_empty = false;
};
struct Get {
  std::optional<std::string> naddr;
  std::optional<std::string> name;
  std::optional<std::string> author;
  bool latest = false;
  bool content_only = false;
};
struct Ls {
  std::string author = "me";
  std::optional<std::string> tag;
  std::optional<std::uint32_t> limit;
};
struct Rm {
  std::string name;
};

using NotesCmd = std::variant<Set, Get, Ls, Rm>;

[[gnu::cold]] platform::args::Command command();
[[nodiscard]] MatchResult<NotesCmd> from_matches(const platform::args::Matches& matches);
[[nodiscard]] CommandTask dispatch(NotesCmd cmd, VornClient& client);

[[nodiscard]] CommandTask cmd_set(const VornClient& client, Set args);
[[nodiscard]] CommandTask cmd_get(const VornClient& client, Get args);
[[nodiscard]] CommandTask cmd_ls(const VornClient& client, Ls args);
[[nodiscard]] CommandTask cmd_rm(const VornClient& client, Rm args);

template <class T>
using Task = platform::async::awaitable<T>;

// ---- the note model -----------------------------------------------------------

using Coordinate = platform::encoding::AddressPointer;

// 1 to 80 bytes of [a-z0-9._-], unchanged.
[[nodiscard]] Result<std::string> parse_slug(std::string_view text);
// A kind-30023 coordinate with an identifier: the coordinate text, an naddr
// or "nostr:" and an naddr (relay hints dropped).
[[nodiscard]] Result<Coordinate> parse_naddr(std::string_view text);
Coordinate coord_for(std::string_view author_hex, std::string_view slug);
// "30023:<author hex>:<slug>".
std::string coordinate_text(const Coordinate& coordinate);

struct NoteSnapshot {
  std::string slug;
  std::string title;
  std::optional<std::string> summary;
  std::vector<std::string> tags;
  std::optional<std::uint64_t> published_at;
  std::string id;
  std::string pubkey;
  std::int64_t created_at = 0;
  std::string content;

  // Kind 30023 with a "d" tag; later tags of one name replace earlier ones.
  [[nodiscard]] static Result<NoteSnapshot> from_event(const platform::nostr::Event& event);
};

// The events of a relay answer ("failed to parse relay response: {}").
[[nodiscard]] Result<std::vector<platform::nostr::Event>> parse_events(std::string_view answer);
// Every event as a snapshot. Events that are no note (no "d" tag, another
// kind) are skipped, so one bad event never hides the others.
std::vector<NoteSnapshot> snapshots_from_events(const std::vector<platform::nostr::Event>& events);
// Newest first, stable.
void sort_snapshots_newest_first(std::vector<NoteSnapshot>& snapshots);

// {"id","pubkey","naddr","coordinate","slug","title","summary","tags",
// "published_at","updated_at","content"} in that order.
[[nodiscard]] Result<platform::json::OrderedJson> note_output(const NoteSnapshot& snapshot);
// Indented by two spaces, with a line feed.
[[nodiscard]] Result<std::string> snapshot_json(const NoteSnapshot& snapshot);
[[nodiscard]] Result<std::string> snapshot_list_json(const std::vector<NoteSnapshot>& snapshots);

// The next version: omitted title, summary and topics are carried from the
// previous version; published_at is kept from it.
[[nodiscard]] Result<platform::nostr::UnsignedEvent> build_set_event(
    const std::optional<NoteSnapshot>& previous, std::string_view slug, const std::optional<std::string>& title,
    const std::optional<std::string>& summary, const std::optional<std::vector<std::string>>& topics,
    std::string content, std::int64_t timestamp);
// Kind 5 with the one tag ["a", coordinate text].
[[nodiscard]] Result<platform::nostr::UnsignedEvent> build_rm_event(const Coordinate& coordinate);
std::int64_t now_secs();

// ---- lookups ------------------------------------------------------------------

// The newest kind-30023 event of the author with that "d" value.
[[nodiscard]] Task<Result<std::optional<platform::nostr::Event>>> fetch_own_note(const VornClient& client,
                                                                                 std::string author, std::string slug);
// The newest event at the coordinate.
[[nodiscard]] Task<Result<std::optional<platform::nostr::Event>>> fetch_by_coord(const VornClient& client,
                                                                                 Coordinate coordinate);
// The events whose id and signature check out, in order; each other one is
// dropped with a debug record. Every note that get and ls show passes here.
std::vector<platform::nostr::Event> signed_notes(std::vector<platform::nostr::Event> events);

[[nodiscard]] Result<void> validate_get_args(bool naddr, bool name, bool author, bool latest);
// "me", a 64-hex key, or the one profile whose display name (else name)
// equals the text ignoring ASCII case. Only profiles whose id, signature
// and author check out are counted.
[[nodiscard]] Task<Result<std::string>> resolve_author(const VornClient& client, std::string own_key,
                                                       std::string author);
// The display-name match among profile events, as resolve_author counts it.
[[nodiscard]] Result<std::string> author_from_profiles(const std::vector<platform::nostr::Event>& profiles,
                                                       std::string_view text);
// "  <author> <created_at> <title or (untitled)>\n" per note, newest first.
std::string format_note_candidates(std::vector<NoteSnapshot> snapshots);

}  // namespace vorn::cli::commands::notes
