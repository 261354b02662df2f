/*
 * Turns the parsed arguments of one command group into a request struct and runs it as a coroutine
 * against the relay client. from_matches picks the variant alternative, and dispatch finds which
 * one it holds. Writes build an event, through an SDK builder or by hand, and hand it on for
 * signing and sending; lookups build one filter and share print_lookup. Arguments are checked
 * before the client is used, so a rejected argument sends nothing. Failures travel back as
 * CliError values in the result, with nothing printed here.
 */
#include "vorn-cli/src/commands/social.hpp"

#include <algorithm>
#include <utility>

#include "platform/async/asio.hpp"
#include "platform/held/registry.hpp"
#include "platform/json/json.hpp"
#include "platform/text/ascii.hpp"
#include "vorn-cli/src/client/client.hpp"
#include "vorn-cli/src/commands/arg_helpers.hpp"
#include "vorn-cli/src/commands/commands.hpp"
#include "vorn-cli/src/commands/write_flow.hpp"
#include "vorn-cli/src/output.hpp"
#include "vorn-cli/src/validate.hpp"
#include "vorn-sdk/builders/messages.hpp"

namespace vorn::cli::commands::social {

namespace {

namespace args = platform::args;
namespace ascii = platform::text::ascii;
namespace json = platform::json;
using namespace arg_helpers;
using platform::json::Json;

// Shown by both `set-list` and `list`. The kinds are spelled out again in
// validate_social_list_kind, in its test and in its message, so a change to the supported set has
// to touch these places together.
constexpr std::string_view kKindHelp = "Supported kind: 10000, 10001, 10002, 10003, 30000, or 30003";

// The kinds for which a d tag tells one set of an author from another. Writing one requires the
// tag, and reading one may filter on it; for the other list kinds a d tag filter is refused.
bool parameterized(std::uint32_t kind) { return kind == 30000 || kind == 30003; }

// A builder's refusal is the command's own failure (exit 4), whatever its
// kind: the local checks before it are what report the caller's input.
CliError build_error(const sdk::builders::SdkError& error) {
  return CliError::other("build error: " + error.message());
}

// One filter's answer, printed as the relay sent it once it reads as the
// array of events a lookup expects.
CommandTask print_lookup(const VornClient& client, Json filter) {
  // The filter is pushed rather than given in a braced list, because an initializer list would
  // copy it instead of moving it.
  std::vector<Json> filters;
  filters.push_back(std::move(filter));
  auto answer = co_await client.query_multi(std::move(filters));
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  // The parsed value serves only as a check and is then dropped. Printing the received text keeps
  // its key order and number spelling, and an empty array passes as a successful lookup that found
  // nothing.
  auto parsed = json::parse(*answer);
  if (!parsed) co_return std::unexpected(CliError::other("failed to parse response: " + parsed.error().message()));
  if (!parsed->is_array())
    co_return std::unexpected(CliError::other("failed to parse response: expected a JSON array"));
  print_line(*answer);
  co_return CommandResult{};
}

// Gives the contact parsing failures one prefix and makes them user errors, in contrast to
// build_error, which reports a builder's refusal as the command's own.
CliError contacts_error(std::string why) { return CliError::user("invalid contacts JSON: " + std::move(why)); }

// Two layers of absence: the outer Result fails on a wrong type, while the inner optional is empty
// for JSON null. An empty string is neither and comes back as a present, empty value.
Result<std::optional<std::string>> optional_text(const Json& value, std::string_view field) {
  if (value.is_null()) return std::optional<std::string>();
  if (!value.is_string())
    return std::unexpected(contacts_error("invalid type for `" + std::string(field) + "`, expected a string or null"));
  return std::optional<std::string>(value.get<std::string>());
}

CommandTask cmd_publish_note(const VornClient& client, PublishNote args) {
  std::optional<std::array<std::uint8_t, 32>> reply_to;
  if (args.reply_to) {
    // The hex check runs on the text first, then the same text is parsed into the 32 bytes the
    // builder takes. Without a reply id, both steps are skipped and the builder receives an empty
    // optional.
    if (auto hex = validate::validate_hex64(*args.reply_to); !hex) co_return std::unexpected(std::move(hex.error()));
    auto id = validate::parse_event_id(*args.reply_to);
    if (!id) co_return std::unexpected(std::move(id.error()));
    reply_to = *id;
  }
  auto built = sdk::builders::build_note(args.content, reply_to);
  if (!built) co_return std::unexpected(build_error(built.error()));
  co_return co_await publish_and_print(client, std::move(*built));
}

CommandTask cmd_set_contact_list(const VornClient& client, SetContactList args) {
  // An empty array parses successfully, so whether an empty contact list may be published is left
  // to the builder.
  auto contacts = parse_contacts_json(args.contacts);
  if (!contacts) co_return std::unexpected(std::move(contacts.error()));
  auto built = sdk::builders::build_contact_list(*contacts);
  if (!built) co_return std::unexpected(build_error(built.error()));
  // The builder took them as public keys.
  for (const sdk::builders::Contact& contact : *contacts) platform::held::accept_public_id(contact.pubkey);
  // The list holds exactly the contacts given, oneself included.
  built->allow_self_tagging = true;
  co_return co_await publish_and_print(client, std::move(*built));
}

// No builder is involved here: the kind, tags and content go into the event as given, so the
// checks at the top decide what reaches signing. The kind is checked first, which means an
// unsupported kind is reported even when the tags are malformed too.
CommandTask cmd_set_list(const VornClient& client, SetList args) {
  if (auto ok = validate_social_list_kind(args.kind); !ok) co_return std::unexpected(std::move(ok.error()));
  auto tags = parse_tags_json(args.tags);
  if (!tags) co_return std::unexpected(std::move(tags.error()));
  // For example, kind 30000 with [["p","<hex>"]] is refused, and adding ["d","friends"] lets it
  // through. Kind 10000 needs no d tag, since an author has one such list rather than several
  // named ones.
  if (parameterized(args.kind) && !has_d_tag(*tags)) {
    co_return std::unexpected(
        CliError::user("kind " + std::to_string(args.kind) + " is parameterized replaceable and requires a d tag"));
  }
  platform::nostr::UnsignedEvent event;
  event.kind = args.kind;
  event.tags = std::move(*tags);
  event.content = std::move(args.content);
  // As with the contact list, a tag naming the signer's own key is part of what the caller asked
  // for.
  event.allow_self_tagging = true;
  auto answer = co_await sign_and_submit(client, event);
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  // The answer as received; a refusal fails the command instead.
  if (auto refusal = write_refusal(*answer)) co_return std::unexpected(std::move(*refusal));
  print_line(*answer);
  co_return CommandResult{};
}

}  // namespace

// One bad tag fails the whole text, so a caller never gets a partial list. An empty array is
// accepted and gives no tags, which lets a list be published empty.
Result<std::vector<platform::nostr::Tag>> parse_tags_json(std::string_view text) {
  auto parsed = json::parse(text);
  if (!parsed) return std::unexpected(CliError::user("invalid tags JSON: " + parsed.error().message()));
  if (!parsed->is_array()) return std::unexpected(CliError::user("invalid tags JSON: expected an array of tags"));
  std::vector<platform::nostr::Tag> tags;
  for (const Json& tag : *parsed) {
    if (!tag.is_array() || !std::all_of(tag.begin(), tag.end(), [](const Json& s) { return s.is_string(); }))
      return std::unexpected(CliError::user("invalid tags JSON: expected an array of string arrays"));
    // Needs its own test because all_of is true for an empty range: [[]] passes the string check
    // above and is caught only here.
    if (tag.empty()) return std::unexpected(CliError::user("invalid tag []: Empty tag"));
    tags.push_back(tag.get<platform::nostr::Tag>());
  }
  return tags;
}

// For example, 10002 passes by the range and 30003 by the second test, while 10004 and 30001 are
// refused. Both the write and the lookup call this, so they accept the same kinds.
Result<void> validate_social_list_kind(std::uint32_t kind) {
  if ((kind >= 10000 && kind <= 10003) || parameterized(kind)) return {};
  return std::unexpected(CliError::user("unsupported social list kind " + std::to_string(kind) +
                                        "; supported kinds: 10000, 10001, 10002, 10003, 30000, 30003"));
}

// Looks at the tag's name only, so ["d"] with no value counts as well. The emptiness test must
// come first, because t[0] on an empty tag would read out of range; parse_tags_json refuses such
// tags, but other callers may pass them.
bool has_d_tag(const std::vector<platform::nostr::Tag>& tags) {
  return std::any_of(tags.begin(), tags.end(), [](const platform::nostr::Tag& t) { return !t.empty() && t[0] == "d"; });
}

// Both spellings of a contact end in the same struct, and one array may mix them. Order and
// duplicates are kept. The key is only required to be a string here; judging it as a public key is
// left to the builder that cmd_set_contact_list calls next.
Result<std::vector<sdk::builders::Contact>> parse_contacts_json(std::string_view text) {
  auto parsed = json::parse(text);
  if (!parsed) return std::unexpected(contacts_error(parsed.error().message()));
  if (!parsed->is_array()) return std::unexpected(contacts_error("expected an array of contacts"));
  std::vector<sdk::builders::Contact> contacts;
  for (const Json& entry : *parsed) {
    sdk::builders::Contact contact;
    if (entry.is_object()) {
      const auto pubkey = entry.find("pubkey");
      if (pubkey == entry.end()) return std::unexpected(contacts_error("missing field `pubkey`"));
      if (!pubkey->is_string()) return std::unexpected(contacts_error("invalid type for `pubkey`, expected a string"));
      contact.pubkey = pubkey->get<std::string>();
      // Pairs each optional field's name with the member it fills, so both go through the same
      // steps. A missing field leaves the member as it was, and a null one sets it empty. Other
      // fields in the object are ignored without an error.
      for (auto [field, target] :
           {std::pair{"relay_url", &contact.relay_url}, std::pair{"petname", &contact.petname}}) {
        const auto it = entry.find(field);
        if (it == entry.end()) continue;
        auto value = optional_text(*it, field);
        if (!value) return std::unexpected(std::move(value.error()));
        *target = std::move(*value);
      }
    } else if (entry.is_array()) {
      // The size is settled before entry[0] is read. Elements are positional, so a petname without
      // a relay needs a null in between, as in ["<hex>", null, "bob"].
      if (entry.empty() || entry.size() > 3)
        return std::unexpected(
            contacts_error("a contact array holds 1 to 3 elements, got " + std::to_string(entry.size())));
      if (!entry[0].is_string()) return std::unexpected(contacts_error("invalid type for `pubkey`, expected a string"));
      contact.pubkey = entry[0].get<std::string>();
      if (entry.size() > 1) {
        auto relay = optional_text(entry[1], "relay_url");
        if (!relay) return std::unexpected(std::move(relay.error()));
        contact.relay_url = std::move(*relay);
      }
      if (entry.size() > 2) {
        auto petname = optional_text(entry[2], "petname");
        if (!petname) return std::unexpected(std::move(petname.error()));
        contact.petname = std::move(*petname);
      }
    } else {
      return std::unexpected(contacts_error("a contact is an object or an array"));
    }
    contacts.push_back(std::move(contact));
  }
  return contacts;
}

// The subcommand names, argument names and value types declared here are looked up again by
// from_matches, so the two must change together. For instance, `kind` is a u16 under `set-list`
// and a u32 under `list`, and each is read back with that same type.
args::Command command() {
  return args::Command("social")
      .subcommand(args::Command("publish")
                      .about("Publish a text note (NIP-01 kind:1)")
                      .arg(required("content", "CONTENT", "Text content of the note"))
                      .arg(option("reply_to", "REPLY_TO", "64-char hex event ID to reply to")))
      .subcommand(args::Command("set-contacts")
                      .about("Set your contact list (NIP-02 kind:3)")
                      .arg(required(
                          "contacts", "CONTACTS",
                          "JSON array of contacts: [{\"pubkey\":\"hex\",\"relay_url\":\"...\",\"petname\":\"...\"}]")))
      .subcommand(args::Command("event")
                      .about("Get a single event by ID")
                      .arg(required("event", "EVENT", "64-char hex event ID")))
      .subcommand(
          args::Command("notes")
              .about("Get recent notes published by a user")
              .arg(required("pubkey", "PUBKEY", "64-char hex pubkey of the author"))
              .arg(option("limit", "LIMIT", "Maximum number of notes to return (default 50, max 100)").value_u32())
              .arg(
                  option("before", "BEFORE", "Unix timestamp cursor \xE2\x80\x94 return notes created before this time")
                      .value_i64()
                      .allow_negative_numbers())
              .arg(option("before_id", "BEFORE_ID",
                          "Event ID cursor \xE2\x80\x94 return notes created before this event (composite "
                          "pagination with --before)")))
      .subcommand(args::Command("contacts")
                      .about("Get a user's contact list")
                      .arg(required("pubkey", "PUBKEY", "64-char hex pubkey")))
      .subcommand(
          args::Command("set-list")
              .about("Publish a NIP-51/NIP-65 social list or set")
              .arg(required("kind", "KIND", std::string(kKindHelp)).value_u16())
              .arg(required("tags", "TAGS", "JSON array of Nostr tags, e.g. [[\"p\",\"<hex>\"],[\"d\",\"friends\"]]"))
              .arg(option("content", "CONTENT", "Event content").default_value("")))
      .subcommand(args::Command("list")
                      .about("Get NIP-51/NIP-65 social lists or sets by author and kind")
                      .arg(required("pubkey", "PUBKEY", "64-char hex pubkey of the author"))
                      .arg(required("kind", "KIND", std::string(kKindHelp)).value_u32())
                      .arg(option("d_tag", "D_TAG", "Optional d-tag for parameterized replaceable sets")));
}

// Only moves values into structs: hex, kind and JSON checks wait for dispatch and the commands it
// calls.
MatchResult<SocialCmd> from_matches(const args::Matches& matches) {
  const auto chosen = subcommand(matches);
  if (!chosen) return std::unexpected(chosen.error());
  const auto& [name, m] = *chosen;
  if (name == "publish") return PublishNote{required_text(m, "content"), text(m, "reply_to")};
  if (name == "set-contacts") return SetContactList{required_text(m, "contacts")};
  if (name == "event") return GetEvent{required_text(m, "event")};
  if (name == "notes") {
    // The limit stays empty when not given; dispatch supplies the default and the cap.
    return GetUserNotes{required_text(m, "pubkey"), number<std::uint32_t>(m, "limit"), m.get_i64("before"),
                        text(m, "before_id")};
  }
  if (name == "contacts") return GetContactList{required_text(m, "pubkey")};
  if (name == "set-list") {
    // A kind that could not be read becomes 0, which validate_social_list_kind refuses, so it
    // cannot be published. The content can be read as required text although it is an option,
    // because command() gives it an empty default.
    return SetList{number<std::uint16_t>(m, "kind").value_or(0), required_text(m, "tags"), required_text(m, "content")};
  }
  if (name == "list")
    return GetList{required_text(m, "pubkey"), number<std::uint32_t>(m, "kind").value_or(0), text(m, "d_tag")};
  return unknown_subcommand("social", name);
}

// The command is taken by value, so it lives in the coroutine frame and the get_if pointers stay
// valid across suspensions. The client is held by reference and must outlive the task.
CommandTask dispatch(SocialCmd cmd, VornClient& client) {
  if (auto* note = std::get_if<PublishNote>(&cmd)) co_return co_await cmd_publish_note(client, std::move(*note));
  if (auto* contacts = std::get_if<SetContactList>(&cmd))
    co_return co_await cmd_set_contact_list(client, std::move(*contacts));
  if (auto* set = std::get_if<SetList>(&cmd)) co_return co_await cmd_set_list(client, std::move(*set));

  // The lookups: hex keys and ids are checked, then sent in lower case.
  if (auto* get = std::get_if<GetEvent>(&cmd)) {
    if (auto hex = validate::validate_hex64(get->event); !hex) co_return std::unexpected(std::move(hex.error()));
    co_return co_await print_lookup(client, Json{{"ids", Json::array({ascii::to_lower(get->event)})}});
  }
  if (auto* notes = std::get_if<GetUserNotes>(&cmd)) {
    if (auto hex = validate::validate_hex64(notes->pubkey); !hex) co_return std::unexpected(std::move(hex.error()));
    if (notes->before_id) {
      if (auto hex = validate::validate_hex64(*notes->before_id); !hex)
        co_return std::unexpected(std::move(hex.error()));
    }
    // With no limit given this asks for 50 notes, 80 stays 80, and 500 is cut to 100 without an
    // error.
    Json filter{{"kinds", Json::array({1})},
                {"authors", Json::array({ascii::to_lower(notes->pubkey)})},
                {"limit", std::min(notes->limit.value_or(kDefaultNotesLimit), kMaxNotesLimit)}};
    // Each cursor adds its key only when given, so the first page carries neither. "until" is a
    // standard NIP-01 filter field, whereas "before_id" is not, so its effect depends on the relay
    // knowing it.
    if (notes->before) filter["until"] = *notes->before;
    if (notes->before_id) filter["before_id"] = ascii::to_lower(*notes->before_id);
    co_return co_await print_lookup(client, std::move(filter));
  }
  if (auto* contacts = std::get_if<GetContactList>(&cmd)) {
    if (auto hex = validate::validate_hex64(contacts->pubkey); !hex) co_return std::unexpected(std::move(hex.error()));
    // Kind 3 is replaceable, so only an author's newest contact list counts and one event is
    // enough.
    co_return co_await print_lookup(
        client,
        Json{{"kinds", Json::array({3})}, {"authors", Json::array({ascii::to_lower(contacts->pubkey)})}, {"limit", 1}});
  }
  // Reached once the other six alternatives have been ruled out. An alternative added to SocialCmd
  // without its own branch above would make this std::get throw.
  const GetList& list = std::get<GetList>(cmd);
  if (auto hex = validate::validate_hex64(list.pubkey); !hex) co_return std::unexpected(std::move(hex.error()));
  // Runs before the d tag test so that an unsupported kind is named as such, rather than answered
  // with advice to omit --d-tag.
  if (auto ok = validate_social_list_kind(list.kind); !ok) co_return std::unexpected(std::move(ok.error()));
  // The rule is one-sided: a d tag with kind 10000 is an error, but kind 30000 without one is a
  // valid lookup that asks for up to kListLimit of the author's sets.
  if (list.d_tag && !parameterized(list.kind)) {
    co_return std::unexpected(
        CliError::user("kind " + std::to_string(list.kind) + " is not parameterized; omit --d-tag"));
  }
  Json filter{{"kinds", Json::array({list.kind})},
              {"authors", Json::array({ascii::to_lower(list.pubkey)})},
              {"limit", kListLimit}};
  // The d tag is sent exactly as typed, unlike the hex key above, because it is free text in which
  // case matters.
  if (list.d_tag) filter["#d"] = Json::array({*list.d_tag});
  co_return co_await print_lookup(client, std::move(filter));
}

}  // namespace vorn::cli::commands::social
