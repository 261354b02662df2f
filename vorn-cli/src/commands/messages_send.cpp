// `messages send`: who a message notifies and the message itself.
//
// Every lookup that decides addressing keeps the failure it met: a script
// must be able to tell a refused key or a dropped connection from a channel
// that has no record.

#include <algorithm>
#include <utility>

#include "platform/async/asio.hpp"
#include "platform/held/registry.hpp"
#include "platform/json/json.hpp"
#include "platform/nostr/keys.hpp"
#include "platform/text/ascii.hpp"
#include "platform/text/text.hpp"
#include "vorn-cli/src/client/client.hpp"
#include "vorn-cli/src/commands/commands.hpp"
#include "vorn-cli/src/commands/emoji_palette.hpp"
#include "vorn-cli/src/commands/messages.hpp"
#include "vorn-cli/src/commands/messages_lookup.hpp"
#include "vorn-cli/src/commands/write_flow.hpp"
#include "vorn-cli/src/output.hpp"
#include "vorn-cli/src/validate.hpp"
#include "vorn-sdk/builders/messages.hpp"
#include "vorn-sdk/mentions.hpp"

namespace vorn::cli::commands::messages {

namespace {

namespace json = platform::json;
namespace ascii = platform::text::ascii;
namespace builders = sdk::builders;

// These are the three kinds check_kind accepts. Its error texts spell the numbers out, so a change
// here must be made there as well.
constexpr std::uint16_t kMessageKind = 9;
constexpr std::uint16_t kForumPostKind = 45001;
constexpr std::uint16_t kForumCommentKind = 45003;

// Compares exact text, so keys must be in the same form and letter case on both sides to count as
// equal.
bool contains(const std::vector<std::string>& list, std::string_view key) {
  return std::find(list.begin(), list.end(), key) != list.end();
}

// Keeps the first place of a key and drops later copies, so the order of the lists passed in
// decides the order of the result.
void push_unique(std::vector<std::string>& list, std::string key) {
  if (!contains(list, key)) list.push_back(std::move(key));
}

// The relay's key, asked for once per run and only when a record is needed.
struct RelayKey {
  // Stays empty until a fetch succeeds. A failed fetch stores nothing, so the next call to get()
  // asks again.
  std::optional<RelaySelf> key;

  // The task reads and writes this object after it resumes, so the RelayKey must outlive it. The
  // caller receives a copy of the key.
  Task<Result<RelaySelf>> get(const VornClient& client) {
    if (!key) {
      auto fetched = co_await fetch_relay_self(client);
      if (!fetched) co_return std::unexpected(std::move(fetched.error()));
      key = std::move(*fetched);
    }
    co_return *key;
  }
};

struct ContentMentions {
  // The list that missing_members later checks the mentions against. It stays empty when the text
  // has no "@", no key was given explicitly and the channel is not a DM.
  std::vector<std::string> members;
  // Keys found from @names in the text only; explicit keys and nostr URIs are merged in by
  // cmd_send_message.
  std::vector<std::string> resolved;
};

// Does only the lookups the message needs: none for plain text, the member list when explicit keys
// must be checked, and member profiles as well when the text holds an "@". A DM passes in the
// members it has already loaded.
Task<Result<ContentMentions>> resolve_content_mentions(const VornClient& client, RelayKey& relay, std::string channel,
                                                       std::string text,
                                                       std::optional<std::vector<std::string>> dm_members,
                                                       bool explicit_present) {
  // Code regions are blanked before the search, so an "@" inside a code sample neither triggers
  // lookups nor notifies anyone.
  const std::string blanked = sdk::mentions::strip_code_regions(text);
  const bool has_at = blanked.find('@') != std::string::npos;
  ContentMentions out;
  // With nothing to resolve or check, an ordinary channel can go without its members: the mention
  // list will be empty too, so nobody can be missing. A DM still hands its members on, because its
  // recipients are added as mentions later and checked against this list.
  if (!has_at && !explicit_present) {
    if (dm_members) out.members = std::move(*dm_members);
    co_return out;
  }
  if (dm_members) {
    out.members = std::move(*dm_members);
  } else {
    auto key = co_await relay.get(client);
    if (!key) co_return std::unexpected(std::move(key.error()));
    auto members = co_await load_channel_members(client, *key, channel);
    if (!members) co_return std::unexpected(std::move(members.error()));
    // No member list is an error and not an empty list, since an empty one would make each
    // mentioned key look like a non-member.
    if (!*members)
      co_return std::unexpected(CliError::other("could not load channel membership for mention preflight"));
    out.members = std::move(**members);
  }
  // Explicit keys need the member list for the later check, but no names have to be looked up.
  if (!has_at) co_return out;

  Json filter = Json::object();
  // Only members' profiles are asked for, so an @name is matched against the people in this
  // channel. The limit allows one profile for each member, as kind 0 is replaceable and has one
  // current event per key.
  filter["authors"] = out.members;
  filter["kinds"] = Json::array({0});
  filter["limit"] = out.members.size();
  auto profiles = co_await query_events(client, std::move(filter));
  if (!profiles) co_return std::unexpected(std::move(profiles.error()));
  if (!*profiles) co_return std::unexpected(CliError::other("could not load member profiles for mention resolution"));
  const ProfileNames names = profile_names(**profiles);
  const auto mentioned = sdk::mentions::extract_at_mentions_with_known(blanked, names.known);
  // Explicit keys make the name lookup lenient: an unknown or ambiguous @name is then left as
  // plain text instead of stopping the message.
  auto resolved = resolve_names_to_pubkeys(mentioned, names, explicit_present);
  if (!resolved) co_return std::unexpected(std::move(resolved.error()));
  out.resolved = std::move(*resolved);
  co_return out;
}

// The kind of the channel's relay-signed metadata record: "dm" makes it a
// direct-message channel; no record at all is an ordinary channel.
Task<Result<bool>> is_dm_channel(const VornClient& client, RelayKey& relay, std::string channel) {
  auto key = co_await relay.get(client);
  if (!key) co_return std::unexpected(std::move(key.error()));
  Json filter = Json::object();
  filter["#d"] = Json::array({channel});
  filter["kinds"] = Json::array({kChannelMetadataKind});
  filter["limit"] = 1;
  auto records = co_await query_relay_records(client, *key, std::move(filter));
  // Three outcomes are kept apart: a failed request passes its error on, an answer without a
  // usable list is an error of its own, and an empty list means an ordinary channel.
  if (!records) co_return std::unexpected(std::move(records.error()));
  if (!*records) co_return std::unexpected(CliError::other("could not load channel metadata to address the message"));
  if ((*records)->empty()) co_return false;
  co_return channel_type_from_event((**records)[0]) == "dm";
}

// No kind at all passes as a plain message. cmd_send_message relies on the 45003 rule: it
// dereferences the thread for a forum comment without testing it again.
Result<void> check_kind(const SendMessageParams& params) {
  if (!params.kind || *params.kind == kMessageKind || *params.kind == kForumPostKind) return {};
  if (*params.kind == kForumCommentKind) {
    if (params.reply_to) return {};
    return std::unexpected(CliError::user("--reply-to is required for forum comments (kind 45003)"));
  }
  return std::unexpected(
      CliError::user("--kind " + std::to_string(*params.kind) + " is not supported (use 9, 45001, or 45003)"));
}

}  // namespace

// ---- mentions ------------------------------------------------------------

Result<std::vector<std::string>> normalize_explicit_mentions(const std::vector<std::string>& values) {
  std::vector<std::string> keys;
  for (const auto& value : values) {
    std::string_view trimmed = platform::text::trim(value);
    // Removes the six characters of "nostr:" and leaves the npub for the parser.
    if (trimmed.starts_with("nostr:npub1")) trimmed.remove_prefix(6);
    auto key = platform::nostr::PublicKey::parse(trimmed);
    if (!key || trimmed.empty()) return std::unexpected(CliError::user("invalid --mention pubkey: " + value));
    platform::held::accept_public_id(key->to_hex());
    // Keys are stored as hex before they are compared, so the same key given once as hex and once
    // as npub counts once towards the maximum below.
    push_unique(keys, key->to_hex());
  }
  if (keys.size() > kMaxMentions) {
    return std::unexpected(CliError::user("too many --mention values (max " + std::to_string(kMaxMentions) + ")"));
  }
  return keys;
}

// Does no case folding, so the caller must pass the name in lower case. The pointer leads into
// by_name and is valid only while that list is unchanged.
const std::vector<std::string>* ProfileNames::find(std::string_view lower_name) const {
  for (const auto& [name, keys] : by_name) {
    if (name == lower_name) return &keys;
  }
  return nullptr;
}

// Builds two views of the same profiles: by_name groups keys under the lower-cased name for
// lookup, and known keeps the names as written for finding them in the text.
ProfileNames profile_names(const std::vector<Json>& profiles) {
  ProfileNames names;
  for (const auto& event : profiles) {
    std::string pubkey;
    Json parsed;
    if (!read_profile(event, pubkey, parsed) || !parsed.is_object()) continue;
    const Json* body = &parsed;
    // A display name that is present decides, even when it is unusable.
    const auto display = body->find("display_name");
    const auto chosen = display != body->end() ? display : body->find("name");
    if (chosen == body->end() || !chosen->is_string() || chosen->get_ref<const std::string&>().empty()) continue;
    const std::string& name = chosen->get_ref<const std::string&>();
    const std::string lower = ascii::to_lower(name);
    // Names that differ only in ASCII case share an entry: "Ann" and "ann" from two profiles give
    // one entry "ann" with two keys, which resolve_names_to_pubkeys then treats as ambiguous.
    auto it = std::find_if(names.by_name.begin(), names.by_name.end(), [&](const auto& e) { return e.first == lower; });
    if (it == names.by_name.end()) it = names.by_name.insert(names.by_name.end(), {lower, {}});
    it->second.push_back(std::move(pubkey));
    names.known.push_back(name);
  }
  return names;
}

// A name counts only if exactly one key carries it. In strict mode the first name that fails ends
// the lookup; in lenient mode it is skipped. The result may repeat a key, which
// merge_message_mentions removes.
Result<std::vector<std::string>> resolve_names_to_pubkeys(const std::vector<std::string>& names,
                                                          const ProfileNames& map, bool lenient) {
  std::vector<std::string> keys;
  for (const auto& name : names) {
    const auto* candidates = map.find(name);
    if (candidates != nullptr && candidates->size() == 1) {
      keys.push_back(candidates->front());
      continue;
    }
    if (lenient) continue;
    // Ambiguous and unknown names get separate messages, since only the first can offer keys to
    // pass to --mention.
    if (candidates != nullptr && candidates->size() > 1) {
      std::string list;
      for (const auto& key : *candidates) list += (list.empty() ? "" : ", ") + key;
      return std::unexpected(CliError::user("mention '@" + name + "' is ambiguous; candidates: " + list +
                                            ". Retry with --mention <pubkey>"));
    }
    return std::unexpected(CliError::user("mention '@" + name +
                                          "' does not match a current channel member; retry with --mention <pubkey>"));
  }
  return keys;
}

// Joins the lists in the order explicit, URI, resolved: A,B with B,C and A gives A,B,C. The
// maximum is tested after duplicates are gone, so repeats do not use it up.
Result<std::vector<std::string>> merge_message_mentions(const std::vector<std::string>& explicit_keys,
                                                        const std::vector<std::string>& uri_keys,
                                                        const std::vector<std::string>& resolved) {
  std::vector<std::string> merged;
  for (const auto* list : {&explicit_keys, &uri_keys, &resolved}) {
    for (const auto& key : *list) push_unique(merged, key);
  }
  if (merged.size() > kMaxMentions) {
    return std::unexpected(
        CliError::user("too many unique message mentions (max " + std::to_string(kMaxMentions) + ")"));
  }
  return merged;
}

// Adds the other members of the DM to the mentions, so they are notified without being named. The
// sender is not added here, but a mention of the sender that is already in the list stays.
Result<std::vector<std::string>> dm_recipient_mentions(std::string_view own_key,
                                                       const std::vector<std::string>& dm_members,
                                                       std::vector<std::string> mentions) {
  const std::string own = ascii::to_lower(own_key);
  for (const auto& member : dm_members) {
    std::string key = ascii::to_lower(member);
    if (key != own) push_unique(mentions, std::move(key));
  }
  // Tested again because the members just added can push a list that passed the merge over the
  // maximum.
  if (mentions.size() > kMaxMentions) {
    return std::unexpected(
        CliError::user("DM has too many recipients to address (max " + std::to_string(kMaxMentions) + ")"));
  }
  return mentions;
}

std::vector<std::string> missing_members(const std::vector<std::string>& mentions,
                                         const std::vector<std::string>& members) {
  std::vector<std::string> missing;
  for (const auto& key : mentions) {
    if (!contains(members, key)) missing.push_back(key);
  }
  return missing;
}

// The error text is itself a JSON object, so a script can read the missing keys and the command to
// run from it. The <pubkey> and role parts are left for the user to fill in.
CliError membership_error(std::string_view channel_text, const std::vector<std::string>& missing) {
  Json body = Json::object();
  body["add_member_command"] =
      "vorn channels add-member --channel " + std::string(channel_text) + " --pubkey <pubkey> --role <member|bot>";
  body["message"] = "mentioned pubkeys are not channel members; add them explicitly before retrying";
  body["missing_member_pubkeys"] = missing;
  return CliError::user(json::dump(body));
}

// Reads the "p" tags, which in Nostr name the people an event refers to. The size test comes first
// because a tag may have no value to read.
std::vector<std::string> event_mention_pubkeys(const platform::nostr::Event& event) {
  std::vector<std::string> keys;
  for (const auto& tag : event.tags) {
    if (tag.size() >= 2 && tag[0] == "p") keys.push_back(tag[1]);
  }
  return keys;
}

// ---- sending ---------------------------------------------------------------

CommandTask cmd_send_message(const VornClient& client, SendMessageParams params) {
  // Checks that need only the arguments and the text come first, then lookups, then uploads, then
  // signing and sending. A bad argument or a non-member mention therefore stops the command before
  // a file is uploaded.
  auto text = validate::read_or_stdin(params.content);
  if (!text) co_return std::unexpected(std::move(text.error()));
  if (auto size = validate::validate_content_size(*text); !size) co_return std::unexpected(std::move(size.error()));
  if (params.reply_to) {
    if (auto hex = validate::validate_hex64(*params.reply_to); !hex) co_return std::unexpected(std::move(hex.error()));
  }
  auto channel = validate::parse_uuid(params.channel);
  if (!channel) co_return std::unexpected(std::move(channel.error()));
  const std::string channel_text = canonical_channel(*channel);
  // What the kind asks for is known before anything is uploaded or asked.
  if (auto kind = check_kind(params); !kind) co_return std::unexpected(std::move(kind.error()));

  auto explicit_keys = normalize_explicit_mentions(params.mentions);
  if (!explicit_keys) co_return std::unexpected(std::move(explicit_keys.error()));
  const auto uri_keys = sdk::mentions::extract_nostr_uris(sdk::mentions::strip_code_regions(*text));
  const bool explicit_present = !explicit_keys->empty() || !uri_keys.empty();
  // Only a plain message looks up whether the channel is a DM; the forum kinds leave dm_members
  // empty and take the ordinary path.
  const bool plain_message = !params.kind || *params.kind == kMessageKind;

  RelayKey relay;
  std::optional<std::vector<std::string>> dm_members;
  if (plain_message) {
    auto dm = co_await is_dm_channel(client, relay, channel_text);
    if (!dm) co_return std::unexpected(std::move(dm.error()));
    if (*dm) {
      // is_dm_channel has already filled the RelayKey, so this returns the stored key without
      // another request.
      auto key = co_await relay.get(client);
      if (!key) co_return std::unexpected(std::move(key.error()));
      auto members = co_await load_channel_members(client, *key, channel_text);
      if (!members) co_return std::unexpected(std::move(members.error()));
      if (!*members) co_return std::unexpected(CliError::other("could not load DM membership to address the message"));
      dm_members = std::move(**members);
    }
  }

  // dm_members is passed as a copy, because it is needed again below to add the recipients.
  auto content_mentions =
      co_await resolve_content_mentions(client, relay, channel_text, *text, dm_members, explicit_present);
  if (!content_mentions) co_return std::unexpected(std::move(content_mentions.error()));
  auto mentions = merge_message_mentions(*explicit_keys, uri_keys, content_mentions->resolved);
  if (!mentions) co_return std::unexpected(std::move(mentions.error()));
  // Runs after the merge, so keys that were mentioned keep their places at the front and the
  // remaining members follow.
  if (dm_members) {
    mentions = dm_recipient_mentions(client.public_key_hex(), *dm_members, std::move(*mentions));
    if (!mentions) co_return std::unexpected(std::move(mentions.error()));
  }
  // Whom the message mentions (typed in its text or on the command line) is
  // public: the refusal below names them so that they can be added.
  for (const std::string& key : *mentions) platform::held::accept_public_id(key);
  // This must stay ahead of the uploads: a refused message then leaves no files behind on the
  // server.
  if (const auto missing = missing_members(*mentions, content_mentions->members); !missing.empty()) {
    co_return std::unexpected(membership_error(params.channel, missing));
  }

  std::vector<platform::nostr::Tag> imeta;
  std::string suffix;
  // Files go up one at a time, which keeps the tags and the links in the order of the arguments.
  // The first failure ends the command before anything is signed.
  for (const auto& path : params.files) {
    auto blob = co_await client.upload_file(path);
    if (!blob) co_return std::unexpected(CliError::other("upload failed for " + path + ": " + blob.error().message()));
    imeta.push_back(client::build_imeta_tag(*blob));
    // Each link starts on its own line: the text "hi" with one video becomes "hi", a line break
    // and "![video](url)".
    suffix += blob->type.starts_with("video/") ? "\n![video](" : "\n![image](";
    suffix += blob->url + ")";
  }
  const std::string final_text = *text + suffix;

  std::optional<ThreadRef> thread;
  // The parent is resolved within the given channel, and a failure stops the send, so a reply is
  // not posted as a message outside its thread.
  if (params.reply_to) {
    auto resolved = co_await resolve_thread_ref_in_channel(client, *params.reply_to, *channel);
    if (!resolved) co_return std::unexpected(std::move(resolved.error()));
    thread = *resolved;
  }

  builders::Result<platform::nostr::UnsignedEvent> built;
  if (plain_message) {
    std::vector<platform::nostr::Tag> emoji_tags;
    // Text without a colon cannot hold a :shortcode:, so the palette is not fetched for it.
    if (final_text.find(':') != std::string::npos) {
      auto resolved = co_await emoji::resolve_emoji_tags_for_content(client, final_text);
      if (resolved) {
        emoji_tags = std::move(*resolved);
      } else {
        // A missing palette only costs the emoji tags, so the message still goes out. The warning
        // goes to stderr to keep the JSON result on stdout readable by a script.
        write_stderr("warning: emoji palette fetch failed (" + resolved.error().message() +
                     "); sending without emoji tags\n");
      }
    }
    built = builders::build_message(*channel, final_text, thread, *mentions, params.broadcast, imeta, emoji_tags);
    if (!built) co_return std::unexpected(build_failed("build_message", built.error()));
  } else if (*params.kind == kForumPostKind) {
    built = builders::build_forum_post(*channel, final_text, *mentions, imeta);
    if (!built) co_return std::unexpected(build_failed("build_forum_post", built.error()));
  } else {
    // The thread is set here: check_kind refused a comment without --reply-to, and a reply that
    // could not be resolved has already returned.
    built = builders::build_forum_comment(*channel, final_text, *thread, *mentions, imeta);
    if (!built) co_return std::unexpected(build_failed("build_forum_comment", built.error()));
  }

  auto signed_event = client.sign_event(*built);
  if (!signed_event) co_return std::unexpected(std::move(signed_event.error()));
  // Taken from the signed event, so the output names the keys the message really carries. It must
  // be read before the next line moves the event away.
  const auto mention_pubkeys = event_mention_pubkeys(*signed_event);
  auto answer = co_await client.submit_event(std::move(*signed_event));
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  // An accepted answer is a JSON object, so its normal form is one too.
  if (auto refusal = write_refusal(*answer)) co_return std::unexpected(std::move(*refusal));
  // The relay's answer is normalised and parsed again so that the mentioned keys can be added to
  // the same object, which is printed as one line.
  auto out = json::parse(client::normalize_write_response(*answer));
  if (!out || !out->is_object()) co_return std::unexpected(CliError::other("relay response is not a JSON object"));
  (*out)["mention_pubkeys"] = mention_pubkeys;
  print_line(json::dump(*out));
  co_return CommandResult{};
}

}  // namespace vorn::cli::commands::messages
