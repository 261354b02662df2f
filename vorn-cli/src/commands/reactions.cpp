/*
 * Turns the reactions command line into signed events or a printed summary. `from_matches` makes a
 * typed record, `dispatch` moves its fields into one of three coroutines, and these check the
 * event id before any query or publish. Adding builds and publishes directly; removing first has
 * to query the caller's reactions, because a deletion names the reaction's own id and not the
 * message. Listing runs the same query without an author and groups the answer. Errors travel back
 * as values through each step.
 */
#include "vorn-cli/src/commands/reactions.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include "platform/async/asio.hpp"
#include "platform/encoding/hex.hpp"
#include "platform/json/json.hpp"
#include "platform/json/lenient.hpp"
#include "platform/text/ascii.hpp"
#include "vorn-cli/src/client/client.hpp"
#include "vorn-cli/src/commands/arg_helpers.hpp"
#include "vorn-cli/src/commands/commands.hpp"
#include "vorn-cli/src/commands/write_flow.hpp"
#include "vorn-cli/src/validate.hpp"
#include "vorn-sdk/builders/reactions.hpp"

namespace vorn::cli::commands::reactions {

namespace {

namespace args = platform::args;
namespace builders = sdk::builders;
namespace json = platform::json;
using arg_helpers::option;
using arg_helpers::required;
using arg_helpers::required_text;
using arg_helpers::text;
using platform::json::Json;

// Kind 7 is the Nostr reaction event of NIP-25.
constexpr std::uint32_t kReactionKind = 7;

// Shared by the three subcommands, so `from_matches` can read the same "event" key for each of
// them.
args::Arg event_arg() { return required("event", "EVENT", "Event ID (64-char hex)"); }

// The one filter of the event's reactions, by `author` when given. Relays
// match tag values as the lower-case hex they store, so an id typed in
// capitals is looked up in lower case.
std::vector<Json> reactions_filter(std::string_view event, std::string_view author = {}) {
  // Fields of one Nostr filter must all match, so kind, target and author narrow the result
  // together. Adding a second filter instead would widen it.
  Json filter = Json::object();
  filter["kinds"] = Json::array({kReactionKind});
  filter["#e"] = Json::array({platform::text::ascii::to_lower(event)});
  // An empty author means reactions from anyone, which is what listing wants; removal has to pass
  // the caller's key.
  if (!author.empty()) filter["authors"] = Json::array({std::string(author)});
  std::vector<Json> filters;
  filters.push_back(std::move(filter));
  return filters;
}

// The kind-5 deletion of the reaction with this id.
Result<platform::nostr::UnsignedEvent> removal_of(std::string_view reaction_id) {
  // The id comes from the relay's answer and not from the user, so its form is checked here:
  // exactly 32 bytes, that is 64 hex digits. Anything else ends in an error before an event is
  // built.
  auto id = platform::encoding::hex_decode_fixed<32>(reaction_id);
  if (!id) return std::unexpected(CliError::other("invalid reaction event ID: " + id.error().message()));
  auto built = builders::build_remove_reaction(*id);
  if (!built) return std::unexpected(build_failed("build_remove_reaction", built.error()));
  return std::move(*built);
}

}  // namespace

args::Command command() {
  return args::Command("reactions")
      .subcommand(
          args::Command("add")
              .about("Add an emoji reaction to a message")
              .arg(event_arg())
              .arg(required("emoji", "EMOJI", "Emoji character (e.g. '\xF0\x9F\x91\x8D') or custom emoji shortcode"))
              .arg(option("emoji_url", "EMOJI_URL",
                          "Image URL for a custom emoji reaction; when set, content becomes `:shortcode:`")))
      .subcommand(args::Command("remove")
                      .about("Remove an emoji reaction from a message")
                      .arg(event_arg())
                      .arg(required("emoji", "EMOJI", "Emoji character to remove")))
      .subcommand(args::Command("get").about("List reactions on a message").arg(event_arg()));
}

MatchResult<ReactionsCmd> from_matches(const args::Matches& matches) {
  const auto chosen = arg_helpers::subcommand(matches);
  if (!chosen) return std::unexpected(chosen.error());
  const auto& [name, m] = *chosen;
  // `emoji_url` stays optional rather than defaulting to empty text, since `cmd_add_reaction`
  // treats an absent URL and an empty one differently.
  if (name == "add") return Add{required_text(m, "event"), required_text(m, "emoji"), text(m, "emoji_url")};
  if (name == "remove") return Remove{required_text(m, "event"), required_text(m, "emoji")};
  if (name == "get") return Get{required_text(m, "event")};
  return arg_helpers::unknown_subcommand("reactions", name);
}

// `cmd` is taken by value and so lives in the coroutine's frame, which makes it fine to move its
// strings out while the chosen command is awaited. `client` is just a reference and must outlive
// the task. A new alternative in `ReactionsCmd` needs its own branch before the final `std::get`,
// which throws when the variant holds something else.
CommandTask dispatch(ReactionsCmd cmd, VornClient& client) {
  if (auto* add = std::get_if<Add>(&cmd)) {
    co_return co_await cmd_add_reaction(client, std::move(add->event), std::move(add->emoji),
                                        std::move(add->emoji_url));
  }
  if (auto* remove = std::get_if<Remove>(&cmd)) {
    co_return co_await cmd_remove_reaction(client, std::move(remove->event), std::move(remove->emoji));
  }
  co_return co_await cmd_get_reactions(client, std::move(std::get<Get>(cmd).event));
}

CommandTask cmd_add_reaction(const VornClient& client, std::string event, std::string emoji,
                             std::optional<std::string> emoji_url) {
  // Checked for its hex form first, then parsed into the id type that the builders take; either
  // failure returns before anything is sent.
  if (auto hex = validate::validate_hex64(event); !hex) co_return std::unexpected(std::move(hex.error()));
  auto target = validate::parse_event_id(event);
  if (!target) co_return std::unexpected(std::move(target.error()));
  // Any --emoji-url, an empty one too, makes it a custom-emoji reaction
  // whose URL check then refuses what is unusable.
  auto built = emoji_url ? builders::build_custom_emoji_reaction(*target, emoji, *emoji_url)
                         : builders::build_reaction(*target, emoji);
  if (!built) {
    // The failing builder is named in the error, so this choice has to follow the same `emoji_url`
    // test as the call above.
    co_return std::unexpected(
        build_failed(emoji_url ? "build_custom_emoji_reaction" : "build_reaction", built.error()));
  }
  co_return co_await publish_and_print(client, std::move(*built));
}

// Does not look at authors: the caller must have queried with its own key as author, or the id
// found could belong to someone else's reaction. The answer's order decides between several
// matches.
Result<std::string> find_own_reaction(std::string_view answer, std::string_view emoji, std::string_view event) {
  auto parsed = json::parse(answer);
  if (!parsed) return std::unexpected(CliError::other("failed to parse reactions query: " + parsed.error().message()));
  if (!parsed->is_array()) return std::unexpected(CliError::other("reactions query response is not an array"));
  for (const Json& reaction : *parsed) {
    // An odd element is passed over instead of failing the whole lookup, so [7, {match}] still
    // finds the match.
    if (!reaction.is_object()) continue;
    const auto content = reaction.find("content");
    if (content == reaction.end() || !content->is_string() || content->get<std::string>() != emoji) continue;
    const auto id = reaction.find("id");
    // Leaving the loop here leads to the not-found error below; later matches are not tried.
    if (id == reaction.end() || !id->is_string()) break;
    return id->get<std::string>();
  }
  return std::unexpected(CliError::other("no reaction with emoji '" + std::string(emoji) +
                                         "' found for your pubkey on event " + std::string(event)));
}

CommandTask cmd_remove_reaction(const VornClient& client, std::string event, std::string emoji) {
  if (auto hex = validate::validate_hex64(event); !hex) co_return std::unexpected(std::move(hex.error()));
  // The public key limits the answer to the caller's reactions, the precondition of
  // `find_own_reaction`.
  auto answer = co_await client.query_multi(reactions_filter(event, client.public_key_hex()));
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  auto found = find_own_reaction(*answer, emoji, event);
  if (!found) co_return std::unexpected(std::move(found.error()));
  auto built = removal_of(*found);
  if (!built) co_return std::unexpected(std::move(built.error()));
  co_return co_await publish_and_print(client, std::move(*built));
}

// Never fails: an answer that does not parse leaves `groups` empty and prints as an empty list.
// Groups are found by a linear search while reading, then sorted, so pubkeys within a group keep
// the order of the answer.
std::string grouped_reactions(std::string_view answer) {
  struct Group {
    std::string emoji;
    std::vector<std::string> pubkeys;
  };
  std::vector<Group> groups;
  if (auto parsed = json::parse(answer); parsed && parsed->is_array()) {
    for (const Json& reaction : *parsed) {
      std::string emoji = json::text_or(reaction, "content");
      // Missing, non-text and empty content all arrive here as empty text and join the "+" group.
      if (emoji.empty()) emoji = "+";
      auto group = std::ranges::find(groups, emoji, &Group::emoji);
      // `emoji` is moved from only once the search has failed, and `group` is then reset to the
      // inserted element, as the insertion may invalidate older iterators.
      if (group == groups.end()) group = groups.insert(groups.end(), Group{std::move(emoji), {}});
      // One entry per reaction, without removing repeats: an author who reacted twice with "+"
      // appears twice and adds 2 to the count.
      group->pubkeys.push_back(json::text_or(reaction, "pubkey"));
    }
  }
  // Strings compare as unsigned bytes, so "+" (0x2B) precedes "-" (0x2D), and emoji outside ASCII
  // follow both.
  std::ranges::stable_sort(groups, {}, &Group::emoji);
  Json list = Json::array();
  for (const Group& group : groups) {
    Json entry = Json::object();
    entry["count"] = group.pubkeys.size();
    entry["emoji"] = group.emoji;
    entry["pubkeys"] = group.pubkeys;
    list.push_back(std::move(entry));
  }
  return json::dump(Json{{"reactions", std::move(list)}});
}

CommandTask cmd_get_reactions(const VornClient& client, std::string event) {
  if (auto hex = validate::validate_hex64(event); !hex) co_return std::unexpected(std::move(hex.error()));
  auto answer = co_await client.query_multi(reactions_filter(event));
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  print_line(grouped_reactions(*answer));
  co_return CommandResult{};
}

}  // namespace vorn::cli::commands::reactions
