/*
 * Lists, edits, exports and imports custom emoji sets held on the relay. The caller's own set is
 * published as a whole, so `set`, `rm` and a merging `import` read it, edit a copy in memory and
 * publish the complete result, with the write checked against the set that was read. `import
 * --replace` skips that read and publishes the imported list alone. `list` and a workspace export
 * read the shared palette instead. Parsing, merging and comparing sit in functions that take plain
 * values and never touch the relay.
 */
#include "vorn-cli/src/commands/emoji.hpp"

#include <algorithm>
#include <cstdio>
#include <utility>

#include "platform/async/asio.hpp"
#include "platform/fs/fs.hpp"
#include "platform/json/json.hpp"
#include "platform/time/time.hpp"
#include "vorn-cli/src/client/client.hpp"
#include "vorn-cli/src/client/submit.hpp"
#include "vorn-cli/src/commands/arg_helpers.hpp"
#include "vorn-cli/src/commands/commands.hpp"
#include "vorn-cli/src/commands/emoji_palette.hpp"
#include "vorn-cli/src/commands/head_write.hpp"
#include "vorn-cli/src/commands/replaceable.hpp"
#include "vorn-cli/src/commands/write_flow.hpp"
#include "vorn-cli/src/validate.hpp"
#include "vorn-sdk/builders/reactions.hpp"

namespace vorn::cli::commands::emoji {

namespace {

namespace args = platform::args;
namespace builders = sdk::builders;
namespace json = platform::json;

using arg_helpers::flag;
using arg_helpers::option;
using arg_helpers::required;
using arg_helpers::required_text;
using arg_helpers::text;

template <class T>
using Task = platform::async::awaitable<T>;

args::Arg shortcode_arg() { return required("shortcode", "SHORTCODE", "Emoji shortcode, without surrounding colons"); }

args::Arg file_arg(std::string help) { return option("file", "FILE", std::move(help)).value_path(); }

// Gives `list`, `export` and the dry run of `import` one outer shape, an object with an "emojis"
// array, which is also the outer shape that parse_import_document asks for.
Json entries_document(const std::vector<EmojiEntry>& entries) {
  Json list = Json::array();
  for (const auto& entry : entries) list.push_back(entry_json(entry));
  return Json{{"emojis", std::move(list)}};
}

std::vector<EmojiEntry> to_entries(const std::vector<CustomEmoji>& emojis) {
  std::vector<EmojiEntry> out;
  out.reserve(emojis.size());
  for (const auto& e : emojis) out.push_back({e.shortcode, e.url});
  return out;
}

// `set` and `rm` refuse a bad shortcode as a failure of the command itself
// (exit 4); `import` refuses it as the user's input.
Result<std::string> command_shortcode(std::string_view shortcode) {
  // Callers go on with the normalised form, since that is what gets compared with the shortcodes
  // in the set and published.
  auto normalized = builders::normalize_custom_emoji_shortcode(shortcode);
  if (!normalized) return std::unexpected(CliError::other("invalid shortcode: " + normalized.error().message()));
  return std::move(*normalized);
}

// Removes every entry of the shortcode; whether one was there.
bool remove_code(std::vector<CustomEmoji>& emojis, std::string_view shortcode) {
  const auto n = std::erase_if(emojis, [&](const CustomEmoji& e) { return e.shortcode == shortcode; });
  return n > 0;
}

// An error means a failed query or an answer that cannot be read. A caller without a set gets an
// OwnSet with no emojis, so a first `set` or `import` works like any later one.
Task<Result<OwnSet>> fetch_own_set(const VornClient& client) {
  const std::string own = client.public_key_hex();
  auto answer = co_await client.query(own_set_filter(own));
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  co_return parse_own_set(*answer, own);
}

// The set read at `read_started` and what a write of it changes.
struct ReadSet {
  OwnSet own;
  SteadyClock::time_point read_started;
};

// Publishes the whole set as the new head of the slot. Its created_at lies
// past the head it replaces, so a second change within the same second is
// not lost: the head read with the set (`read`), or, when the set was not
// read, the head read now. A change of the set read is confirmed to stand;
// a set that replaces the whole list (no `read`) is not.
CommandTask publish_own_set(const VornClient& client, const std::vector<CustomEmoji>& emojis, const ReadSet* read,
                            SetChange change = {}) {
  // `emojis` and `read` are borrowed across the awaits below, so the task has to be awaited while
  // both still live, as cmd_set, cmd_rm and cmd_import do with their locals.
  auto built = builders::build_custom_emoji_set(emojis);
  if (!built) co_return std::unexpected(build_failed("build_custom_emoji_set", built.error()));
  // Without a set read there is no earlier state to confirm against. The head is looked up just
  // for a time to follow, and its entries are not carried over.
  if (read == nullptr) {
    auto after_head = co_await created_at_after_head(client, kEmojiSetKind, kEmojiSetDTag);
    if (!after_head) co_return std::unexpected(std::move(after_head.error()));
    built->created_at = *after_head;
    co_return co_await publish_and_print(client, std::move(*built));
  }
  built->created_at = created_at_after(platform::time::now_unix(), read->own.head_created_at);
  // The check asks whether a later event contains this change, not whether it is the very event
  // written here. The predicate owns its copy of the change, because the check is moved into
  // write_successor and must not point back at a local.
  HeadCheck check{.kind = kEmojiSetKind,
                  .d_tag = std::string(kEmojiSetDTag),
                  .write = WriteKind::Replace,
                  .holds = [change = std::move(change)](
                               const platform::nostr::Event& later) { return holds_set_change(change, later); },
                  .conflict = std::string(kEmojiConflict)};
  auto written = co_await write_successor(client, std::move(*built), read->read_started, std::move(check));
  if (!written) co_return std::unexpected(std::move(written.error()));
  print_line(client::normalize_write_response(written->answer));
  co_return CommandResult{};
}

Task<Result<ReadSet>> read_own_set(const VornClient& client) {
  // Taken before the query goes out, so the time the read itself takes is part of the span that
  // write_successor measures from.
  const auto read_started = SteadyClock::now();
  auto own = co_await fetch_own_set(client);
  if (!own) co_return std::unexpected(std::move(own.error()));
  co_return ReadSet{std::move(*own), read_started};
}

}  // namespace

Json own_set_filter(std::string_view own_pubkey) {
  // Starts from the palette's filter so that both look for the same kind of event, then narrows it
  // to one author and one event.
  Json filter = palette_filter();
  filter["authors"] = Json::array({std::string(own_pubkey)});
  filter["limit"] = 1;
  return filter;
}

// ---- the command line ------------------------------------------------------

args::Command command() {
  return args::Command("emoji")
      .subcommand(args::Command("list").about("List the workspace custom emoji palette (union of every member's set)"))
      .subcommand(args::Command("set")
                      .about("Add or update a custom emoji in your own set")
                      .arg(shortcode_arg())
                      .arg(required("url", "URL", "Image URL for the emoji")))
      .subcommand(args::Command("rm").about("Remove a custom emoji from your own set").arg(shortcode_arg()))
      .subcommand(args::Command("export")
                      .about("Export custom emojis to stdout or a file")
                      .arg(file_arg("Write JSON to this file path instead of stdout"))
                      .arg(option("scope", "SCOPE", "Export your own set (default) or the full workspace palette")
                               .possible_values({args::PossibleValue("own"), args::PossibleValue("workspace")})
                               .default_value("own")))
      .subcommand(args::Command("import")
                      .about("Import custom emojis from stdin or a file into your own set")
                      .arg(file_arg("Read JSON from this file path instead of stdin"))
                      .arg(flag("replace", "Replace your entire set instead of merging"))
                      .arg(flag("dry_run", "Print what would be published without writing")));
}

MatchResult<EmojiCmd> from_matches(const args::Matches& matches) {
  const auto chosen = arg_helpers::subcommand(matches);
  if (!chosen) return std::unexpected(chosen.error());
  const auto& [name, m] = *chosen;
  if (name == "list") return List{};
  if (name == "set") return Set{required_text(m, "shortcode"), required_text(m, "url")};
  if (name == "rm") return Rm{required_text(m, "shortcode")};
  if (name == "export") {
    const auto scope = m.get("scope");
    // Only the exact word "workspace" selects the palette; a scope that is absent falls back to
    // the caller's own set.
    return Export{text(m, "file"), scope && *scope == "workspace" ? ExportScope::workspace : ExportScope::own};
  }
  if (name == "import") return Import{text(m, "file"), m.flag("replace"), m.flag("dry_run")};
  return arg_helpers::unknown_subcommand("emoji", name);
}

CommandTask dispatch(EmojiCmd cmd, VornClient& client) {
  if (std::holds_alternative<List>(cmd)) co_return co_await cmd_list(client);
  if (auto* set = std::get_if<Set>(&cmd)) co_return co_await cmd_set(client, std::move(*set));
  if (auto* rm = std::get_if<Rm>(&cmd)) co_return co_await cmd_rm(client, std::move(*rm));
  if (auto* out = std::get_if<Export>(&cmd)) co_return co_await cmd_export(client, std::move(*out));
  // The four other alternatives have returned above, so std::get finds Import. A new alternative
  // in EmojiCmd needs a branch before this line.
  co_return co_await cmd_import(client, std::move(std::get<Import>(cmd)));
}

// ---- the subcommands -------------------------------------------------------

CommandTask cmd_list(const VornClient& client) {
  auto palette = co_await fetch_palette(client);
  if (!palette) co_return std::unexpected(std::move(palette.error()));
  print_line(json::dump(entries_document(*palette)));
  co_return CommandResult{};
}

CommandTask cmd_set(const VornClient& client, Set args) {
  // Normalised before the set is read, so a bad shortcode fails without a query.
  auto shortcode = command_shortcode(args.shortcode);
  if (!shortcode) co_return std::unexpected(std::move(shortcode.error()));
  auto read = co_await read_own_set(client);
  if (!read) co_return std::unexpected(std::move(read.error()));
  std::vector<CustomEmoji> next = read->own.emojis;
  // Removing first makes this an update as well as an insertion. With wave at u1 and ok at u2,
  // setting wave to u3 publishes ok at u2, then wave at u3. Every old entry of the code goes,
  // which leaves the single URL that holds_set_change looks for.
  remove_code(next, *shortcode);
  CustomEmoji put{std::move(*shortcode), std::move(args.url)};
  next.push_back(put);
  co_return co_await publish_own_set(client, next, &*read, SetChange{.put = {std::move(put)}, .removed = {}});
}

CommandTask cmd_rm(const VornClient& client, Rm args) {
  auto shortcode = command_shortcode(args.shortcode);
  if (!shortcode) co_return std::unexpected(std::move(shortcode.error()));
  auto read = co_await read_own_set(client);
  if (!read) co_return std::unexpected(std::move(read.error()));
  std::vector<CustomEmoji> next = read->own.emojis;
  // Nothing was removed, so nothing is published and the command still succeeds; running `rm`
  // twice is no error.
  if (!remove_code(next, *shortcode)) {
    print_line(R"({"accepted":true,"message":"not present"})");
    co_return CommandResult{};
  }
  co_return co_await publish_own_set(client, next, &*read, SetChange{.put = {}, .removed = {std::move(*shortcode)}});
}

CommandTask cmd_export(const VornClient& client, Export args) {
  std::vector<EmojiEntry> entries;
  if (args.scope == ExportScope::own) {
    auto own = co_await fetch_own_set(client);
    if (!own) co_return std::unexpected(std::move(own.error()));
    entries = to_entries(own->emojis);
    // Sorted so that the same entries export as the same text whatever order the set holds them
    // in. The URL breaks ties, since a set that was read may hold a shortcode more than once. The
    // palette is left in the order it was fetched.
    std::sort(entries.begin(), entries.end(), [](const EmojiEntry& a, const EmojiEntry& b) {
      return a.shortcode != b.shortcode ? a.shortcode < b.shortcode : a.url < b.url;
    });
  } else {
    auto palette = co_await fetch_palette(client);
    if (!palette) co_return std::unexpected(std::move(palette.error()));
    entries = std::move(*palette);
  }
  co_return write_output(json::dump(entries_document(entries)), args.file);
}

CommandTask cmd_import(const VornClient& client, Import args) {
  // The input is read and checked in full before the relay is asked for anything, so a bad
  // document changes nothing.
  auto source = read_source(args.file);
  if (!source) co_return std::unexpected(std::move(source.error()));
  auto imported = parse_import_document(*source);
  if (!imported) co_return std::unexpected(std::move(imported.error()));

  std::vector<CustomEmoji> next;
  // Stays empty with --replace. Whether it holds a value decides at the end which way
  // publish_own_set goes.
  std::optional<ReadSet> read;
  SetChange change;
  if (args.replace) {
    next = std::move(*imported);
  } else {
    auto fetched = co_await read_own_set(client);
    if (!fetched) co_return std::unexpected(std::move(fetched.error()));
    read = std::move(*fetched);
    next = merge_import(read->own.emojis, *imported);
    // What the merge added: the entries past the set read.
    change.put.assign(next.begin() + static_cast<std::ptrdiff_t>(read->own.emojis.size()), next.end());
  }

  // Placed after the merge so that the preview is the full set that would be published. With
  // --replace this point is reached without any call to the relay. The notice goes to stderr,
  // which leaves stdout as JSON alone.
  if (args.dry_run) {
    print_line(emojis_document(next));
    std::fputs("(dry run \xE2\x80\x94 not published)\n", stderr);
    co_return CommandResult{};
  }
  // A merge that added nothing is still published; `put` is then empty, and holds_set_change is
  // true for any later event.
  co_return co_await publish_own_set(client, next, read ? &*read : nullptr, std::move(change));
}

// ---- the pure steps --------------------------------------------------------

Result<OwnSet> parse_own_set(std::string_view answer, std::string_view own_pubkey) {
  // An answer that is not a JSON array is an error, never an empty set: a write based on a wrongly
  // empty set would drop the entries the caller already has.
  auto parsed = json::parse(answer);
  if (!parsed) return std::unexpected(CliError::other("failed to parse own emoji set: " + parsed.error().message()));
  if (!parsed->is_array())
    return std::unexpected(CliError::other("failed to parse own emoji set: expected a JSON array of events"));
  std::vector<platform::nostr::Event> events;
  // Filled in step with `events`, so index i means the same element in both even after some were
  // skipped. The pointers lead into *parsed, which must stay alive and unchanged until the loop
  // below is done.
  std::vector<const Json*> values;
  for (const Json& value : *parsed) {
    auto event = platform::nostr::event_from_json(value);
    // One element that is no event is passed over and does not spoil the others.
    if (!event) continue;
    events.push_back(std::move(*event));
    values.push_back(&value);
  }
  OwnSet own;
  const auto head = verified_head(events, own_pubkey);
  // No head for this key is a normal result: the OwnSet goes back as it was created, with no
  // emojis.
  if (!head) return own;
  for (std::size_t i = 0; i < events.size(); ++i) {
    // Finds the head's original JSON by its id, because the entries are read from there. The loop
    // stops at the first match, so an event that the answer repeats does not add its entries
    // twice.
    if (events[i].id != head->id) continue;
    for (const auto& entry : emoji_tags_of(*values[i])) own.emojis.push_back({entry.shortcode, entry.url});
    break;
  }
  own.head_created_at = head->created_at;
  return own;
}

bool holds_set_change(const SetChange& change, const platform::nostr::Event& later) {
  // Wraps the tags in a bare object so that the same reader serves here and in parse_own_set.
  const auto entries = emoji_tags_of(Json{{"tags", later.tags}});
  const auto urls_of = [&](std::string_view shortcode) {
    std::vector<std::string> urls;
    for (const auto& entry : entries)
      if (entry.shortcode == shortcode) urls.push_back(entry.url);
    return urls;
  };
  // A code that was put must have exactly one URL, the one written: a different URL or a second
  // entry for the code fails. A removed code must have none. An empty change holds for any event.
  return std::all_of(change.put.begin(), change.put.end(),
                     [&](const CustomEmoji& e) { return urls_of(e.shortcode) == std::vector<std::string>{e.url}; }) &&
         std::all_of(change.removed.begin(), change.removed.end(),
                     [&](const std::string& shortcode) { return urls_of(shortcode).empty(); });
}

std::string emojis_document(const std::vector<CustomEmoji>& emojis) {
  return json::dump(entries_document(to_entries(emojis)));
}

Result<std::vector<CustomEmoji>> parse_import_document(std::string_view text) {
  auto parsed = json::parse(text);
  // Failures in this function count as the user's, since the text comes from them; an unreadable
  // relay answer in parse_own_set is Other.
  if (!parsed) return std::unexpected(CliError::user("invalid JSON: " + parsed.error().message()));
  const Json* list = nullptr;
  if (parsed->is_object()) {
    if (const auto it = parsed->find("emojis"); it != parsed->end() && it->is_array()) list = &*it;
  }
  // Reached alike for a bare array, an object without "emojis" and an "emojis" that is no array.
  if (list == nullptr) return std::unexpected(CliError::user(R"(input must be a JSON object with an "emojis" array)"));

  std::vector<CustomEmoji> out;
  for (std::size_t i = 0; i < list->size(); ++i) {
    const Json& element = (*list)[i];
    const std::string at = "emojis[" + std::to_string(i) + "]: ";
    // Null stands for an absent field, a value that is no string and an element that is no object.
    // So {"shortcode":"a","url":5} at index 0 is refused with emojis[0]: missing "url" field. The
    // pointer leads into the parsed document and copies nothing.
    const auto field = [&](const char* key) -> const std::string* {
      if (!element.is_object()) return nullptr;
      const auto it = element.find(key);
      return it != element.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
    };
    const std::string* shortcode = field("shortcode");
    if (shortcode == nullptr) return std::unexpected(CliError::user(at + R"(missing "shortcode" field)"));
    const std::string* url = field("url");
    if (url == nullptr) return std::unexpected(CliError::user(at + R"(missing "url" field)"));
    auto normalized = builders::normalize_custom_emoji_shortcode(*shortcode);
    if (!normalized) return std::unexpected(CliError::user(at + "invalid shortcode: " + normalized.error().message()));
    // Compares normalised shortcodes, so two spellings of one code count as a repeat. The first
    // keeps its URL and later ones are dropped without a notice, though they must still pass the
    // checks above.
    const bool repeat =
        std::any_of(out.begin(), out.end(), [&](const CustomEmoji& e) { return e.shortcode == *normalized; });
    if (!repeat) out.push_back({std::move(*normalized), *url});
  }
  return out;
}

// Entries already held win over imported ones: a at 1 merged with a at 2 and b at 3 gives a at 1,
// b at 3. The held entries must stay an unbroken run at the front, because cmd_import finds the
// additions by the old size.
std::vector<CustomEmoji> merge_import(std::vector<CustomEmoji> own, const std::vector<CustomEmoji>& imported) {
  for (const auto& entry : imported) {
    const bool held =
        std::any_of(own.begin(), own.end(), [&](const CustomEmoji& e) { return e.shortcode == entry.shortcode; });
    if (!held) own.push_back(entry);
  }
  return own;
}

// ---- input and output --------------------------------------------------------

Result<std::string> read_source(const std::optional<std::string>& path) {
  // With a path given, stdin is not read at all.
  if (path) {
    auto content = platform::fs::read_text_file(*path);
    if (!content) return std::unexpected(CliError::other("failed to read file '" + *path + "': " + content.error()));
    return std::move(*content);
  }
  auto input = validate::read_stdin_text(kMaxStdinBytes);
  if (!input) return std::unexpected(CliError::other("stdin read failed: " + input.error()));
  // Only stdin is tested for being empty, to hint at the missing --file or pipe; the content of an
  // empty file goes on to the parser.
  if (input->empty()) return std::unexpected(CliError::user("no input: provide --file or pipe JSON to stdin"));
  return std::move(*input);
}

Result<void> write_output(std::string_view text, const std::optional<std::string>& path) {
  // print_line ends the text with a line feed; the file branch below hands over the text without
  // one.
  if (!path) {
    print_line(text);
    return {};
  }
  if (auto written = platform::fs::write_file(*path, text); !written)
    return std::unexpected(
        CliError::other("failed to write file '" + *path + "': " + platform::fs::os_error_reason(written.error())));
  return {};
}

}  // namespace vorn::cli::commands::emoji
