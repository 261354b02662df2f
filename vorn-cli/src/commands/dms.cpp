/*
 * Declares the arguments of the `dms` commands, turns the matches into a DmsCmd and runs it
 * against the relay. Reading the matches only copies the arguments; keys and conversation ids are
 * checked after dispatch, before a request built from them is sent. `list` needs the relay's key
 * before it queries the records, then prints a row for each. `open` submits a request under a
 * provisional id and prints the answer with the conversation id added, while `add-member` and
 * `hide` leave sending and printing to publish_and_print.
 */
#include "vorn-cli/src/commands/dms.hpp"

#include <algorithm>
#include <utility>

#include "platform/async/asio.hpp"
#include "platform/json/json.hpp"
#include "platform/text/ascii.hpp"
#include "vorn-cli/src/client/client.hpp"
#include "vorn-cli/src/client/query.hpp"
#include "vorn-cli/src/client/submit.hpp"
#include "vorn-cli/src/commands/arg_helpers.hpp"
#include "vorn-cli/src/commands/commands.hpp"
#include "vorn-cli/src/commands/messages_lookup.hpp"
#include "vorn-cli/src/commands/write_flow.hpp"
#include "vorn-cli/src/validate.hpp"
#include "vorn-sdk/builders/channels.hpp"

namespace vorn::cli::commands::dms {

namespace {

namespace args = platform::args;
namespace builders = sdk::builders;
namespace json = platform::json;
using arg_helpers::all;
using arg_helpers::number;
using arg_helpers::option;
using arg_helpers::repeated;
using arg_helpers::required;
using arg_helpers::required_text;
using platform::json::Json;

constexpr std::uint32_t kDefaultListLimit = 50;
constexpr std::uint32_t kMaxListLimit = 200;

args::Arg channel_arg() { return required("channel", "CHANNEL", "DM conversation UUID"); }

// Gives a row for a record of whatever shape: a member that is missing or of the wrong type
// becomes 0, "" or [] instead of failing the whole list. For example, created_at "7" with tags
// [["d","x",""]] gives created_at 0, dm_id "x" and no participants.
Json conversation_row(const Json& event) {
  Json participants = Json::array();
  std::int64_t created_at = 0;
  if (event.is_object()) {
    if (const auto tags = event.find("tags"); tags != event.end() && tags->is_array()) {
      for (const Json& tag : *tags) {
        // The size is tested before tag[1] is read: ["p"] and ["p",5] are passed over, ["p","k1"]
        // adds k1, and repeats are kept.
        if (tag.is_array() && tag.size() >= 2 && tag[0] == "p" && tag[1].is_string()) participants.push_back(tag[1]);
      }
    }
    if (const auto at = event.find("created_at");
        at != event.end() && at->is_number_integer() && at->get<std::int64_t>() >= 0) {
      created_at = at->get<std::int64_t>();
    }
  }
  Json row = Json::object();
  row["created_at"] = created_at;
  row["dm_id"] = event.is_object() ? client::extract_d_tag(event) : std::string();
  row["participants"] = std::move(participants);
  return row;
}

// The kind-41012 request to drop a conversation from the caller's list.
platform::nostr::UnsignedEvent hide_request(const platform::uuid::Uuid& id) {
  platform::nostr::UnsignedEvent event;
  event.kind = kDmHideKind;
  event.tags.push_back({"h", id.to_string()});
  return event;
}

// Both arguments are checked before the event is built, the channel first, so when both are bad
// the error is the channel's.
Result<platform::nostr::UnsignedEvent> add_member_request(std::string_view channel, std::string_view pubkey) {
  auto id = validate::parse_uuid(channel);
  if (!id) return std::unexpected(std::move(id.error()));
  if (auto hex = validate::validate_hex64(pubkey); !hex) return std::unexpected(std::move(hex.error()));
  auto built = builders::build_dm_add_member(*id, pubkey);
  if (!built) return std::unexpected(build_failed("build_dm_add_member", built.error()));
  return std::move(*built);
}

}  // namespace

args::Command command() {
  return args::Command("dms")
      .subcommand(args::Command("list")
                      .about("List direct message conversations")
                      .arg(option("limit", "LIMIT", "Maximum number of results to return").value_u32()))
      .subcommand(args::Command("open")
                      .about("Open a new direct message with one or more users")
                      .arg(repeated("pubkeys", "pubkey", "PUBKEYS", "User pubkey(s) to DM (64-char hex, 1-8)")))
      .subcommand(args::Command("add-member")
                      .about("Add a member to an existing DM conversation")
                      .arg(channel_arg())
                      .arg(required("pubkey", "PUBKEY", "User pubkey to add (64-char hex)")))
      .subcommand(args::Command("hide").about("Hide a DM conversation from your DM list").arg(channel_arg()));
}

MatchResult<DmsCmd> from_matches(const args::Matches& matches) {
  const auto chosen = arg_helpers::subcommand(matches);
  if (!chosen) return std::unexpected(chosen.error());
  const auto& [name, m] = *chosen;
  if (name == "list") return List{number<std::uint32_t>(m, "limit")};
  if (name == "open") return Open{all(m, "pubkeys")};
  if (name == "add-member") return AddMember{required_text(m, "channel"), required_text(m, "pubkey")};
  if (name == "hide") return Hide{required_text(m, "channel")};
  return arg_helpers::unknown_subcommand("dms", name);
}

CommandTask dispatch(DmsCmd cmd, VornClient& client) {
  // The coroutine holds cmd by value, so the pointers from get_if stay valid across the awaits
  // below.
  if (auto* list = std::get_if<List>(&cmd)) co_return co_await cmd_list_dms(client, list->limit);
  if (auto* open = std::get_if<Open>(&cmd)) co_return co_await cmd_open_dm(client, std::move(open->pubkeys));
  if (auto* add = std::get_if<AddMember>(&cmd)) {
    auto built = add_member_request(add->channel, add->pubkey);
    if (!built) co_return std::unexpected(std::move(built.error()));
    co_return co_await publish_and_print(client, std::move(*built));
  }
  // Hide is the one alternative left here, so std::get cannot throw. A new alternative in DmsCmd
  // needs its own branch above this line.
  auto id = validate::parse_uuid(std::get<Hide>(cmd).channel);
  if (!id) co_return std::unexpected(std::move(id.error()));
  co_return co_await publish_and_print(client, hide_request(*id));
}

std::uint32_t list_limit(std::optional<std::uint32_t> limit) {
  return limit ? std::min(*limit, kMaxListLimit) : kDefaultListLimit;
}

std::string conversation_rows(const std::vector<Json>& records) {
  Json rows = Json::array();
  for (const Json& record : records) rows.push_back(conversation_row(record));
  return json::dump(rows);
}

CommandTask cmd_list_dms(const VornClient& client, std::optional<std::uint32_t> limit) {
  // The key is passed to the record query along with the filter, so without it the command fails
  // before any record is asked for.
  auto relay = co_await messages::fetch_relay_self(client);
  if (!relay) co_return std::unexpected(std::move(relay.error()));
  Json filter = Json::object();
  filter["#p"] = Json::array({client.public_key_hex()});
  filter["kinds"] = Json::array({kDmListKind});
  filter["limit"] = list_limit(limit);
  // An answer that is no list of events lists no conversation.
  auto records = co_await messages::query_relay_records(client, std::move(*relay), std::move(filter));
  // There are two layers here: an error is a failed query and ends the command, while an empty
  // optional inside a good result prints [] and succeeds.
  if (!records) co_return std::unexpected(std::move(records.error()));
  print_line(conversation_rows(records->value_or(std::vector<Json>{})));
  co_return CommandResult{};
}

Result<std::vector<std::string>> open_participants(const std::vector<std::string>& pubkeys) {
  // Counts the keys as typed, before repeats are dropped: nine copies of one key are refused,
  // eight copies pass as one participant. The message spells out the 8, so it has to change
  // together with kMaxDmParticipants.
  if (pubkeys.empty() || pubkeys.size() > kMaxDmParticipants)
    return std::unexpected(CliError::user("--pubkey: must provide 1-8 pubkeys"));
  std::vector<std::string> keys;
  for (const auto& pubkey : pubkeys) {
    if (auto hex = validate::validate_hex64(pubkey); !hex) return std::unexpected(std::move(hex.error()));
    // The relay compares keys as the lower-case hex it stores: one person
    // typed twice, or in capitals, is still one participant.
    std::string key = platform::text::ascii::to_lower(pubkey);
    // Keeps the place of the first mention: the keys b, A, a, b come out as b, a.
    if (std::ranges::find(keys, key) == keys.end()) keys.push_back(std::move(key));
  }
  return keys;
}

platform::nostr::UnsignedEvent build_open_request(const std::vector<std::string>& keys,
                                                  const platform::uuid::Uuid& id) {
  platform::nostr::UnsignedEvent event;
  event.kind = kDmOpenKind;
  for (const auto& key : keys) event.tags.push_back({"p", key});
  event.tags.push_back({"d", id.to_string()});
  // The keys are the conversation's participants as asked for, the
  // caller's own key too when it was given.
  event.allow_self_tagging = true;
  return event;
}

Result<std::string> open_outcome(std::string_view answer, std::string_view provisional_id) {
  // An accepted answer is a JSON object.
  if (auto refusal = write_refusal(answer)) return std::unexpected(std::move(*refusal));
  // Parsed whole rather than normalised, so other members the relay sent stay in the output; a
  // "dm_id" among them is overwritten below.
  auto out = json::parse(answer);
  if (!out || !out->is_object()) return std::unexpected(CliError::other("relay response is not a JSON object"));
  (*out)["dm_id"] = client::extract_relay_response_field(answer, "channel_id").value_or(std::string(provisional_id));
  return json::dump(*out);
}

CommandTask cmd_open_dm(const VornClient& client, std::vector<std::string> pubkeys) {
  auto keys = open_participants(pubkeys);
  if (!keys) co_return std::unexpected(std::move(keys.error()));
  // Made once and used twice: as the "d" tag of the request, and as the printed dm_id when the
  // answer names no channel_id. The two must be the same id.
  const platform::uuid::Uuid provisional = platform::uuid::Uuid::v4();
  // Does not use publish_and_print, because the answer still has to pass through open_outcome
  // before it is printed.
  auto answer = co_await sign_and_submit(client, build_open_request(*keys, provisional));
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  auto line = open_outcome(*answer, provisional.to_string());
  if (!line) co_return std::unexpected(std::move(line.error()));
  print_line(*line);
  co_return CommandResult{};
}

}  // namespace vorn::cli::commands::dms
