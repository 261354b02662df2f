// The long-form note model: slugs, addresses, the snapshot read from an
// event, the printed record and the two events the writes publish.
#include <algorithm>
#include <limits>

#include "platform/held/registry.hpp"
#include "platform/json/json.hpp"
#include "platform/text/text.hpp"
#include "platform/time/time.hpp"
#include "vorn-cli/src/commands/notes.hpp"
#include "vorn-cli/src/output.hpp"
#include "vorn-sdk/builders/common.hpp"

namespace vorn::cli::commands::notes {

namespace {

namespace json = platform::json;
namespace encoding = platform::encoding;
using platform::json::OrderedJson;

// Judges a single byte, so the caller must already know that the byte is a whole character.
// Capital letters fail, which is why "Hello" is refused at its H.
bool slug_char(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_'; }

// A character as a character literal: in single quotes, with backslash
// escapes for quotes, backslashes and what is not printable.
std::string char_literal(std::string_view ch) {
  // The two quote marks swap roles between a string literal and a character literal: here the
  // single quote needs the backslash and the double quote needs none. Both are therefore written
  // out before quoted(), which escapes for double quotes, is asked.
  if (ch == "'") return "'\\''";
  if (ch == "\"") return "'\"'";
  std::string quoted = platform::text::quoted(ch);
  // Trades the outer double quotes for single ones. A tab comes back as four characters, quote,
  // backslash, t, quote, and the middle two are kept.
  return "'" + quoted.substr(1, quoted.size() - 2) + "'";
}

// Reads an unsigned decimal number that must fill the whole text. One leading plus is allowed; an
// empty text, a lone plus, a minus, a space or a value above 64 bits gives nullopt instead of a
// partial number.
std::optional<std::uint64_t> decimal(std::string_view s) {
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // The test comes before the multiplication, because unsigned arithmetic would wrap silently.
    // For 18446744073709551616 the last step has n = 1844674407370955161 and digit 6, the limit is
    // 1844674407370955160, and the number is refused; with a last digit of 5 the limit equals n
    // and it passes.
    if (n > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
    n = n * 10 + digit;
  }
  return n;
}

// Recasts the builder's error as a CliError, so build_set_event and build_rm_event can hand it up
// unchanged.
Result<platform::nostr::Tag> make_tag(std::initializer_list<std::string_view> parts) {
  auto tag = sdk::builders::tag(parts);
  if (!tag) return std::unexpected(CliError::other("failed to build tag: " + tag.error().message()));
  return std::move(*tag);
}

}  // namespace

// Checks emptiness, then length in bytes, then characters, and reports the first rule broken. A
// text that is both too long and badly spelled is therefore refused for its length.
Result<std::string> parse_slug(std::string_view text) {
  if (text.empty()) return std::unexpected(CliError::user("slug cannot be empty"));
  if (text.size() > kMaxSlugBytes) {
    return std::unexpected(CliError::user("slug too long (" + std::to_string(text.size()) + " > " +
                                          std::to_string(kMaxSlugBytes) + " chars)"));
  }
  for (std::size_t i = 0; i < text.size();) {
    // Decodes a whole UTF-8 character before judging it, so that the message can show all of a
    // multi-byte character such as é and not its first byte. An accepted character has length one,
    // hence the plain step of i.
    const auto d = platform::text::decode_utf8(text.substr(i));
    if (d.length == 1 && slug_char(text[i])) {
      ++i;
      continue;
    }
    return std::unexpected(CliError::user("slug contains invalid character " + char_literal(text.substr(i, d.length)) +
                                          "; allowed: a-z 0-9 - _ ."));
  }
  return std::string(text);
}

// Accepts both the naddr form and the plain kind:pubkey:identifier text. The identifier has to be
// present but need not satisfy parse_slug, so notes whose identifier is no valid slug can still be
// addressed.
Result<Coordinate> parse_naddr(std::string_view text) {
  auto address = encoding::parse_address(text);
  if (!address) return std::unexpected(CliError::user("invalid naddr/coordinate: " + address.error().message()));
  if (address->kind != kNoteKind) {
    return std::unexpected(CliError::user("coordinate kind is " + std::to_string(address->kind) + ", expected " +
                                          std::to_string(kNoteKind)));
  }
  if (address->identifier.empty())
    return std::unexpected(CliError::user("kind:30023 coordinate is missing its d-tag/slug"));
  // Relay hints are dropped so that a parsed address has the same shape as one made by coord_for,
  // which leaves the relay list empty.
  address->relays.clear();
  platform::held::accept_public_id(address->pubkey);
  return std::move(*address);
}

// Takes the author first, while Coordinate holds the identifier first. Both are text, so swapped
// arguments would still compile.
Coordinate coord_for(std::string_view author_hex, std::string_view slug) {
  return Coordinate{std::string(slug), std::string(author_hex), kNoteKind, {}};
}

std::string coordinate_text(const Coordinate& c) {
  return std::to_string(c.kind) + ":" + c.pubkey + ":" + c.identifier;
}

// Collects the fields in one pass over the tags. For d, title, summary and published_at the last
// tag of that name wins; t tags add up in order, with duplicates kept and empty ones skipped.
Result<NoteSnapshot> NoteSnapshot::from_event(const platform::nostr::Event& event) {
  if (event.kind != kNoteKind) {
    return std::unexpected(
        CliError::other("expected kind:" + std::to_string(kNoteKind) + ", got " + std::to_string(event.kind)));
  }
  NoteSnapshot s;
  // Tracks the presence of a d tag apart from its value, because an empty slug is accepted here
  // while a missing tag is an error.
  bool have_d = false;
  for (const auto& tag : event.tags) {
    if (tag.empty()) continue;
    const std::string& name = tag[0];
    const std::string value = tag.size() > 1 ? tag[1] : std::string();
    if (name == "d") {
      s.slug = value;
      have_d = true;
    } else if (name == "title") {
      s.title = value;
    } else if (name == "summary") {
      s.summary = value;
    } else if (name == "published_at") {
      // Assigns even when the number cannot be read, so a later bad value clears an earlier good
      // one: "5" followed by "abc" ends as nullopt.
      s.published_at = decimal(value);
    } else if (name == "t" && !value.empty()) {
      s.tags.push_back(value);
    }
  }
  if (!have_d) return std::unexpected(CliError::other("kind:30023 event is missing the required `d` tag"));
  s.id = event.id;
  s.pubkey = event.pubkey;
  s.created_at = event.created_at;
  s.content = event.content;
  return s;
}

// Fails when the answer as a whole is no JSON array, but passes over single elements that do not
// convert to an event, so one odd element does not cost the rest.
Result<std::vector<platform::nostr::Event>> parse_events(std::string_view answer) {
  auto parsed = json::parse(answer);
  if (!parsed) return std::unexpected(CliError::other("failed to parse relay response: " + parsed.error().message()));
  if (!parsed->is_array()) return std::unexpected(CliError::other("failed to parse relay response: expected an array"));
  std::vector<platform::nostr::Event> events;
  for (const auto& element : *parsed) {
    if (auto event = platform::nostr::event_from_json(element)) events.push_back(std::move(*event));
  }
  return events;
}

std::vector<NoteSnapshot> snapshots_from_events(const std::vector<platform::nostr::Event>& events) {
  std::vector<NoteSnapshot> out;
  for (const auto& event : events) {
    if (auto snapshot = NoteSnapshot::from_event(event)) out.push_back(std::move(*snapshot));
  }
  return out;
}

void sort_snapshots_newest_first(std::vector<NoteSnapshot>& snapshots) {
  // Stable by the position in the answer (std::stable_sort's buffer is
  // deprecated in this library).
  std::vector<std::size_t> order(snapshots.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  // Sorts positions instead of snapshots. Equal times fall back to the position, which keeps their
  // incoming order: times 5, 9, 5 give the positions 1, 0, 2.
  std::ranges::sort(order, [&](std::size_t a, std::size_t b) {
    if (snapshots[a].created_at != snapshots[b].created_at) return snapshots[a].created_at > snapshots[b].created_at;
    return a < b;
  });
  std::vector<NoteSnapshot> sorted;
  sorted.reserve(snapshots.size());
  // Each position occurs once in order, so no snapshot is moved from twice.
  for (std::size_t i : order) sorted.push_back(std::move(snapshots[i]));
  snapshots = std::move(sorted);
}

// The keys are printed in the order they are set here, so moving a line changes the output that
// the tests compare as text.
Result<OrderedJson> note_output(const NoteSnapshot& s) {
  const Coordinate coordinate = coord_for(s.pubkey, s.slug);
  auto naddr = encoding::encode_naddr(coordinate);
  if (!naddr) return std::unexpected(CliError::other("failed to encode naddr: " + naddr.error().message()));
  OrderedJson out = OrderedJson::object();
  out["id"] = s.id;
  out["pubkey"] = s.pubkey;
  out["naddr"] = *naddr;
  out["coordinate"] = coordinate_text(coordinate);
  out["slug"] = s.slug;
  out["title"] = s.title;
  // An absent summary prints as null, which keeps it apart from an empty one.
  out["summary"] = s.summary ? OrderedJson(*s.summary) : OrderedJson(nullptr);
  out["tags"] = s.tags;
  out["published_at"] = s.published_at ? OrderedJson(*s.published_at) : OrderedJson(nullptr);
  out["updated_at"] = s.created_at;
  out["content"] = s.content;
  return out;
}

Result<std::string> snapshot_json(const NoteSnapshot& snapshot) {
  auto out = note_output(snapshot);
  if (!out) return std::unexpected(std::move(out.error()));
  return json::dump(*out, 2) + "\n";
}

Result<std::string> snapshot_list_json(const std::vector<NoteSnapshot>& snapshots) {
  OrderedJson list = OrderedJson::array();
  for (const auto& s : snapshots) {
    auto out = note_output(s);
    // One snapshot that cannot be encoded fails the whole list, so the caller does not get a list
    // that is silently short.
    if (!out) return std::unexpected(std::move(out.error()));
    list.push_back(std::move(*out));
  }
  return json::dump(list, 2) + "\n";
}

// Builds the next version of a note. A given value wins, otherwise the previous version's is
// carried over. Given but empty still counts as given: an empty title or summary is written as
// such, and an empty topic list removes all topics.
Result<platform::nostr::UnsignedEvent> build_set_event(const std::optional<NoteSnapshot>& previous,
                                                       std::string_view slug, const std::optional<std::string>& title,
                                                       const std::optional<std::string>& summary,
                                                       const std::optional<std::vector<std::string>>& topics,
                                                       std::string content, std::int64_t timestamp) {
  std::string title_value;
  if (title) {
    title_value = *title;
  } else if (previous) {
    title_value = previous->title;
  } else {
    return std::unexpected(CliError::user("--title is required on first publish (NIP-23)"));
  }
  std::optional<std::string> summary_value = summary;
  if (!summary_value && previous) summary_value = previous->summary;
  std::vector<std::string> topic_values;
  if (topics)
    topic_values = *topics;
  else if (previous)
    topic_values = previous->tags;
  // The first publication time survives later edits. Without a readable earlier one the timestamp
  // is used, raised to 0 if negative, since casting -1 to unsigned would give
  // 18446744073709551615.
  const std::uint64_t published = previous && previous->published_at
                                      ? *previous->published_at
                                      : static_cast<std::uint64_t>(std::max<std::int64_t>(timestamp, 0));

  platform::nostr::UnsignedEvent event;
  event.kind = static_cast<std::uint16_t>(kNoteKind);
  event.content = std::move(content);
  event.created_at = timestamp;
  std::vector<Result<platform::nostr::Tag>> tags;
  tags.push_back(make_tag({"d", slug}));
  tags.push_back(make_tag({"title", title_value}));
  if (summary_value) tags.push_back(make_tag({"summary", *summary_value}));
  for (const auto& topic : topic_values) tags.push_back(make_tag({"t", topic}));
  const std::string published_text = std::to_string(published);
  tags.push_back(make_tag({"published_at", published_text}));
  // Unwraps the tags in the order they were added, so the first one that failed decides the error.
  for (auto& tag : tags) {
    if (!tag) return std::unexpected(std::move(tag.error()));
    event.tags.push_back(std::move(*tag));
  }
  return event;
}

// Kind 5 is the Nostr deletion request. The a tag names the note by its address and not by the id
// of one version.
Result<platform::nostr::UnsignedEvent> build_rm_event(const Coordinate& coordinate) {
  platform::nostr::UnsignedEvent event;
  event.kind = 5;
  auto tag = make_tag({"a", coordinate_text(coordinate)});
  if (!tag) return std::unexpected(std::move(tag.error()));
  event.tags.push_back(std::move(*tag));
  return event;
}

std::int64_t now_secs() { return std::max<std::int64_t>(platform::time::now_unix(), 0); }

}  // namespace vorn::cli::commands::notes
