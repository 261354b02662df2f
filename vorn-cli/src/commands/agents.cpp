/*
 * Turns the parsed arguments of the agents command group into one AgentsCmd alternative and runs
 * the coroutine for it. Both draft commands find the owner first, then build a frame that is
 * published as an ephemeral event and answered with one printed line. Archive and unarchive share
 * a single path: the target's attestation is settled before the request is built, signed and
 * submitted. Errors are handed up as std::unexpected, so a success line is printed only after the
 * relay's answer has been examined.
 */
#include "vorn-cli/src/commands/agents.hpp"

#include <algorithm>
#include <utility>

#include "platform/async/asio.hpp"
#include "platform/held/registry.hpp"
#include "platform/json/json.hpp"
#include "platform/nostr/event.hpp"
#include "platform/result/result.hpp"
#include "platform/text/ascii.hpp"
#include "vorn-cli/src/agent_management.hpp"
#include "vorn-cli/src/client/client.hpp"
#include "vorn-cli/src/commands/arg_helpers.hpp"
#include "vorn-cli/src/commands/commands.hpp"
#include "vorn-cli/src/commands/identity_records.hpp"
#include "vorn-cli/src/output.hpp"
#include "vorn-cli/src/validate.hpp"
#include "vorn-sdk/builders/moderation.hpp"

namespace vorn::cli::commands::agents {

namespace {

namespace args = platform::args;
namespace ascii = platform::text::ascii;
namespace json = platform::json;
namespace nostr = platform::nostr;
using namespace arg_helpers;
using platform::json::Json;

// draft_answer_line puts this in place of the relay's own message; the test for that function
// holds the same wording.
constexpr std::string_view kReviewMessage =
    "Draft sent to Vorn Desktop for owner review. Nothing changes until the owner saves it.";

// Both tests are needed: all_of alone is true for an empty text and says nothing about length.
// Capital digits pass, so callers that compare keys must ignore case.
bool is_hex_of(std::string_view s, std::size_t size) {
  return s.size() == size && std::all_of(s.begin(), s.end(), ascii::is_hex_digit);
}

// The default gives the argument a value even when the user leaves it out, which is why
// from_matches can read it with required_text.
args::Arg content_arg() {
  return option("content", "CONTENT", "Optional human-readable note (not parsed for authorization)").default_value("");
}
args::Arg reason_arg() { return option("reason", "REASON", "Machine-readable reason code, max 64 UTF-8 bytes"); }
// The flag does not skip the lookup: resolve_auth still tries to obtain the attestation and uses
// it when found. It only changes what happens after both attempts have failed.
args::Arg admin_arg() {
  return flag("admin",
              "Allow sending without owner-auth attestation after extraction fails (relay-admin path). Use only when "
              "your key is a relay admin; ordinary owners do not need this flag. Without it, auth-extraction failure "
              "after one automatic retry is a hard error rather than a silent bare send");
}
// The parser only insists that a value is present; the 64-digit hex check is made later, in
// cmd_identity_request.
args::Arg target_arg() {
  return args::Arg("target_pubkey").value_name("TARGET_PUBKEY").required().help("Target identity pubkey (hex)");
}

void print_json_line(const Json& value) { print_line(json::dump(value)); }

// The draft published over the relay WebSocket, and its line printed.
CommandTask publish_draft(const VornClient& client, agent_management::DraftResult frame) {
  // Callers pass the builder's result straight in, so a draft that could not be built is reported
  // here and nothing is published.
  if (!frame) co_return std::unexpected(std::move(frame.error()));
  auto answer = co_await client.publish_ephemeral_event(frame->event);
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  // The request id and action come from the frame that was sent, not from what the relay echoes
  // back.
  auto line = draft_answer_line(*answer, frame->request_id, frame->action);
  if (!line) co_return std::unexpected(std::move(line.error()));
  print_line(*line);
  co_return CommandResult{};
}

// The owner is checked before the prompt is read, so a missing attestation fails without waiting
// on stdin. The arguments are taken by value because the coroutine must own them across its
// suspensions.
CommandTask cmd_draft_create(const VornClient& client, DraftCreate args) {
  auto owner = require_owner(client);
  if (!owner) co_return std::unexpected(std::move(owner.error()));
  auto prompt = validate::read_or_stdin(args.system_prompt);
  if (!prompt) co_return std::unexpected(std::move(prompt.error()));
  co_return co_await publish_draft(
      client, agent_management::build_create(client.keys(), *owner, args.channel, args.display_name, *prompt));
}

CommandTask cmd_draft_update(const VornClient& client, DraftUpdate args) {
  auto owner = require_owner(client);
  if (!owner) co_return std::unexpected(std::move(owner.error()));
  // Initialised by position, so the order must follow the declaration of UpdateFields. The two
  // nullopt places are filled below, since the prompt may have to be read first and respond_to
  // needs converting.
  agent_management::UpdateFields fields{std::move(args.display_name), std::nullopt,          std::move(args.runtime),
                                        std::move(args.provider),     std::move(args.model), std::nullopt};
  // An omitted prompt stays nullopt and stdin is left alone; the empty field is how build_update
  // is told that no replacement was given.
  if (args.system_prompt) {
    auto prompt = validate::read_or_stdin(*args.system_prompt);
    if (!prompt) co_return std::unexpected(std::move(prompt.error()));
    fields.system_prompt = std::move(*prompt);
  }
  if (args.respond_to) fields.respond_to = to_wire(*args.respond_to);
  co_return co_await publish_draft(
      client, agent_management::build_update(client.keys(), *owner, args.channel, args.agent_name, fields));
}

// One shape for both directions, so that archive and unarchive cannot drift apart in how they
// validate, attest and submit.
struct IdentityRequest {
  // This is a view, so the text must outlive the coroutine; dispatch passes string literals. A
  // view of a temporary string would dangle after the first suspension.
  std::string_view action;  // "archive" or "unarchive"
  std::string target;
  std::optional<std::string> reason;
  // Used for archive only; dispatch leaves it empty for unarchive, and that builder call passes
  // nullopt in its place.
  std::optional<std::string> replaced_by;
  std::string content;
  bool admin = false;
};

CommandTask cmd_identity_request(const VornClient& client, IdentityRequest args) {
  // Checked before any request goes out, because the target becomes the author filter of the
  // profile query and appears in error texts.
  if (auto hex = validate::validate_hex64(args.target); !hex) co_return std::unexpected(std::move(hex.error()));
  const std::string own_key = client.public_key_hex();
  auto attestation = co_await resolve_auth(client, args.target, own_key, args.admin, stderr);
  if (!attestation) co_return std::unexpected(std::move(attestation.error()));
  std::optional<sdk::builders::AuthTagParts> parts;
  // Two layers are unwrapped here: the Result was checked above, and this tests the optional
  // inside it. It is empty on the self path and after an admin bypass, and the request is then
  // built without attestation parts.
  if (*attestation) {
    const TargetAttestation& a = **attestation;
    parts = sdk::builders::AuthTagParts{a.label, a.owner, a.conditions, a.signature};
  }
  const bool archive = args.action == "archive";
  // Any action other than "archive" takes the unarchive branch, so a third action would need its
  // own case here.
  auto built = archive ? sdk::builders::build_archive_identity_request(args.target, args.content, args.reason,
                                                                       args.replaced_by, parts)
                       : sdk::builders::build_unarchive_identity_request(args.target, args.content, args.reason,
                                                                         std::nullopt, parts);
  // A builder refusal concerns the values the user typed, so it becomes a user error with the
  // direction named in front.
  if (!built) {
    co_return std::unexpected(CliError::user(
        std::string(archive ? "invalid archive request: " : "invalid unarchive request: ") + built.error().message()));
  }
  // The builder took it as the successor's public key.
  if (archive && args.replaced_by) platform::held::accept_public_id(*args.replaced_by);
  // The target's attestation is the only "auth" tag: the caller's own is
  // not attached.
  auto signed_event = client.sign_event_unchecked(*built);
  if (!signed_event) co_return std::unexpected(std::move(signed_event.error()));
  // Copied now because the event is moved into submit_event on the next line, and the id is still
  // needed for the printed result.
  const std::string event_id = signed_event->id;
  auto answer = co_await client.submit_event(std::move(*signed_event));
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  // A submit that went through can still carry a refusal in its answer, so this has to come before
  // the line that reports "ok" as true.
  if (auto refusal = write_refusal(*answer)) co_return std::unexpected(std::move(*refusal));
  print_json_line(Json{{"action", args.action}, {"event_id", event_id}, {"ok", true}, {"target", args.target}});
  co_return CommandResult{};
}

// A failed fetch returns before printing, so an error is never shown as an empty "archived" list.
CommandTask cmd_archived(const VornClient& client) {
  auto keys = co_await fetch_archived_snapshot(client);
  if (!keys) co_return std::unexpected(std::move(keys.error()));
  print_json_line(Json{{"archived", *keys}});
  co_return CommandResult{};
}

// Returns a pointer into the given profile, valid only while that profile lives unchanged. Null
// covers three cases: not an object, no "tags" member, or "tags" that is not an array.
const Json* tags_of(const Json& profile) {
  if (!profile.is_object()) return nullptr;
  const auto it = profile.find("tags");
  return it != profile.end() && it->is_array() ? &*it : nullptr;
}

}  // namespace

// Each case reads only the fields that extract_auth fills for that kind. A three-element tag, for
// instance, arrives as WrongArity with count 3 and reads "has 3 element(s)".
std::string AuthFailure::message() const {
  switch (kind) {
    case Kind::NoProfile:
      return "no kind:0 profile found for target " + text;
    case Kind::NoTagsArray:
      return "target " + text + " kind:0 has no tags array";
    case Kind::NoAuthTag:
      return "target kind:0 has no \"auth\" tag";
    case Kind::MultipleAuthTags:
      return "target kind:0 has " + std::to_string(count) +
             " \"auth\" tags (expected exactly 1) \xE2\x80\x94 ambiguous ownership";
    case Kind::WrongArity:
      return "sole \"auth\" tag has " + std::to_string(count) +
             " element(s) (expected 4: label, owner, conditions, sig)";
    case Kind::NonStringElement:
      return "sole \"auth\" tag contains a non-string element";
    case Kind::BadOwnerHex:
      return "sole \"auth\" tag owner field is not a valid 64-hex pubkey: " + text;
    case Kind::BadSignatureHex:
      return "sole \"auth\" tag sig field is not a valid 128-hex signature";
    case Kind::OwnerMismatch:
      return "sole \"auth\" tag names owner " + text + " which does not match your key";
  }
  // Reached only for a value outside the enumerators. The switch has no default, so a compiler can
  // warn when a new kind lacks a case.
  return {};
}

Task<Result<std::optional<Json>>> fetch_kind0(const VornClient& client, std::string target) {
  // The target may have been typed in capitals, while Nostr events carry lower-case hex. The same
  // lowered text serves the filter and the exact pubkey comparison below.
  const std::string author = ascii::to_lower(target);
  Json filter{{"authors", Json::array({author})}, {"kinds", Json::array({0})}, {"limit", 1}};
  auto body = co_await client.query(std::move(filter));
  // A failed query or unreadable answer is an error, unlike a missing profile, which is a success
  // holding nothing. resolve_auth depends on the difference: it retries only the latter.
  if (!body) co_return std::unexpected(CliError::other("failed to fetch target kind:0: " + body.error().message()));
  auto events = json::parse(*body);
  if (!events) co_return std::unexpected(CliError::other("invalid kind:0 query response: " + events.error().message()));
  if (!events->is_array()) co_return std::unexpected(CliError::other("invalid kind:0 query response: not an array"));
  // The relay's filtering is not relied upon: kind, author and signature are tested again for
  // every event looked at. Entries that fail are skipped, so one bad entry does not hide a good
  // one after it. The cheap comparisons come before the signature check.
  for (const Json& event : *events) {
    const auto parsed = nostr::event_from_json(event);
    if (parsed && parsed->kind == 0 && parsed->pubkey == author && nostr::verify(*parsed)) {
      // The original JSON is returned, not the parsed event, because extract_auth inspects the raw
      // tags.
      co_return std::optional<Json>(event);
    }
  }
  co_return std::optional<Json>();
}

// Works from the outside in, and the first failed check decides the reported kind: profile, tags
// array, number of "auth" tags, element count, element types, owner form, signature form, then
// owner identity. Later steps rely on earlier ones, so the order matters.
vorn::Result<TargetAttestation, AuthFailure> extract_auth(const std::optional<Json>& profile, std::string_view target,
                                                          std::string_view own_key) {
  using Kind = AuthFailure::Kind;
  if (!profile) return std::unexpected(AuthFailure{Kind::NoProfile, std::string(target)});
  const Json* tags = tags_of(*profile);
  if (tags == nullptr) return std::unexpected(AuthFailure{Kind::NoTagsArray, std::string(target)});
  // These point into the profile, which the caller keeps alive for the whole call, so no tag is
  // copied while counting.
  std::vector<const Json*> auth;
  for (const Json& tag : *tags) {
    // Emptiness is tested before the first element is read. The name must match exactly:
    // ["Auth","x"], [], a bare "auth" string and [5] are all passed over without an error.
    if (tag.is_array() && !tag.empty() && tag[0].is_string() && tag[0].get_ref<const std::string&>() == "auth")
      auth.push_back(&tag);
  }
  if (auth.empty()) return std::unexpected(AuthFailure{Kind::NoAuthTag});
  // Taking the first of several would let tag order decide who the owner is, so more than one is
  // refused.
  if (auth.size() > 1) return std::unexpected(AuthFailure{Kind::MultipleAuthTags, {}, auth.size()});
  const Json& tag = *auth.front();
  // The count makes the indexes up to 3 valid, and the type check after it is needed because
  // get<std::string> throws on other JSON types.
  if (tag.size() != 4) return std::unexpected(AuthFailure{Kind::WrongArity, {}, tag.size()});
  if (!std::all_of(tag.begin(), tag.end(), [](const Json& e) { return e.is_string(); }))
    return std::unexpected(AuthFailure{Kind::NonStringElement});
  // The texts are kept as written, including capitals in the owner; label and conditions are
  // passed on without a check of their own.
  TargetAttestation out{tag[0].get<std::string>(), tag[1].get<std::string>(), tag[2].get<std::string>(),
                        tag[3].get<std::string>()};
  // Form comes before identity, so an owner such as "xyz" is reported as malformed and not as
  // somebody else's key.
  if (!is_hex_of(out.owner, 64)) return std::unexpected(AuthFailure{Kind::BadOwnerHex, out.owner});
  if (!is_hex_of(out.signature, 128)) return std::unexpected(AuthFailure{Kind::BadSignatureHex});
  // Compared without regard to case, since the hex check above lets capitals through.
  if (own_key.size() != 64 || !ascii::iequals(own_key, out.owner))
    return std::unexpected(AuthFailure{Kind::OwnerMismatch, out.owner});
  return out;
}

Task<Result<std::optional<TargetAttestation>>> resolve_auth(const VornClient& client, std::string target,
                                                            std::string own_key, bool admin, std::FILE* diagnostics) {
  // Signing for oneself needs no attestation, so this returns before any query is made.
  if (target.size() == own_key.size() && ascii::iequals(target, own_key)) co_return std::optional<TargetAttestation>();
  // Holds the failure of the latest attempt; the message shown to the user therefore describes the
  // second look, not the first.
  std::optional<AuthFailure> failure;
  for (int attempt = 0; attempt < 2; ++attempt) {
    // A profile being republished can be caught without its tag; a second
    // look follows at once.
    auto profile = co_await fetch_kind0(client, target);
    // Only a failed extraction earns the second attempt; a query error ends the whole resolution
    // at once.
    if (!profile) co_return std::unexpected(std::move(profile.error()));
    auto found = extract_auth(*profile, target, own_key);
    if (found) co_return std::optional<TargetAttestation>(std::move(*found));
    failure = std::move(found.error());
  }
  // The loop has run twice by now and stored a failure each time, so the optional holds a value
  // here.
  const std::string why = failure->message();
  // The bypass still tells the user why no attestation was found, then returns the same empty
  // result as the self path; the caller builds both requests alike.
  if (admin) {
    const std::string line =
        json::dump(Json{{"warning", why + "; proceeding without owner attestation (--admin) \xE2\x80\x94 this succeeds "
                                          "only if your key is a relay admin"}}) +
        "\n";
    const std::string shown = shown_on_stderr(line);
    std::fwrite(shown.data(), 1, shown.size(), diagnostics);
    // Flushed so that the warning is out before the request is sent, even if the stream given is a
    // buffered one.
    std::fflush(diagnostics);
    co_return std::optional<TargetAttestation>();
  }
  co_return std::unexpected(CliError::user(
      why +
      "; refusing to send a bare request that the relay will reject \xE2\x80\x94 re-run once the target's "
      "profile has finished publishing, or pass --admin if your key is a relay admin"));
}

// Separates two Auth errors: no attestation configured at all, and one whose owner text does not
// parse as a public key.
Result<nostr::PublicKey> require_owner(const VornClient& client) {
  const auto owner = client.auth_tag_owner_hex();
  if (!owner) return std::unexpected(CliError::auth("agent draft requests require VORN_AUTH_TAG"));
  auto key = nostr::PublicKey::from_hex(*owner);
  if (!key) return std::unexpected(CliError::auth("invalid owner attestation: " + key.error().message()));
  return *key;
}

Result<std::string> draft_answer_line(std::string_view answer, std::string_view request_id, std::string_view action) {
  auto parsed = json::parse(answer);
  if (!parsed) return std::unexpected(CliError::other("invalid relay response: " + parsed.error().message()));
  // Only an object can take the extra members. Existing ones are overwritten, so a relay "message"
  // of "stored" is replaced, while an answer such as [1] is printed back without additions.
  if (parsed->is_object()) {
    (*parsed)["request_id"] = request_id;
    (*parsed)["action"] = action;
    (*parsed)["saved"] = false;
    (*parsed)["message"] = kReviewMessage;
  }
  return json::dump(*parsed);
}

// The subcommand and argument names declared here are looked up again as plain strings in
// from_matches, so a rename has to be made in both places.
args::Command command() {
  return args::Command("agents")
      .subcommand(
          args::Command("draft-create")
              .about("Open a prefilled create-agent form in the owner's Vorn Desktop")
              .arg(required("channel", "CHANNEL", "Current channel UUID; the new agent is added here after save"))
              .arg(required("display_name", "DISPLAY_NAME", "Proposed agent name"))
              .arg(required("system_prompt", "SYSTEM_PROMPT", "Proposed instructions; use '-' to read from stdin")))
      .subcommand(
          args::Command("draft-update")
              .about("Open a prefilled edit-agent form in the owner's Vorn Desktop")
              .arg(required("channel", "CHANNEL", "Current channel UUID"))
              .arg(required("agent_name", "AGENT_NAME", "Current name of the personal agent to update"))
              .arg(option("display_name", "DISPLAY_NAME", ""))
              .arg(option("system_prompt", "SYSTEM_PROMPT", "Replacement instructions; use '-' to read from stdin"))
              .arg(option("runtime", "RUNTIME", ""))
              .arg(option("provider", "PROVIDER", ""))
              .arg(option("model", "MODEL", ""))
              .arg(option("respond_to", "RESPOND_TO", "").possible_values(respond_to_values())))
      .subcommand(
          args::Command("archive")
              .about("Submit a NIP-IA archive request for an identity (kind 9035)")
              .long_about(
                  "Auth flow: when target != signer, the CLI fetches the target's kind:0 and attaches its owner-auth "
                  "tag. On extraction failure it retries once (common cause: profile republish in progress). If the "
                  "retry also fails, the command exits with an error \xE2\x80\x94 use --admin to bypass this guard "
                  "when your key is a relay admin.\n\n"
                  "Suggested --reason codes (unknown values are allowed): rotated, retired, bot-rebuilt, "
                  "left-organization, spam\n\n"
                  "Archiving a third-party identity is a human owner/admin action: an agent running under "
                  "VORN_AUTH_TAG signs as itself, so it can only ever satisfy the self path (target == signer) "
                  "\xE2\x80\x94 not the owner-of-agent path for another identity.\n\n"
                  "Examples:\n"
                  "  vorn agents archive <PUBKEY> --reason retired\n"
                  "  vorn agents archive <PUBKEY> --reason bot-rebuilt --replaced-by <NEW_PUBKEY>")
              .arg(target_arg())
              .arg(reason_arg())
              .arg(option("replaced_by", "REPLACED_BY", "Rotation pointer pubkey (hex); must differ from the target"))
              .arg(content_arg())
              .arg(admin_arg()))
      .subcommand(args::Command("unarchive")
                      .about("Submit a NIP-IA unarchive request for an identity (kind 9036)")
                      .long_about("Auth flow: same as `archive` \xE2\x80\x94 retries kind:0 fetch once on extraction "
                                  "failure, then exits with an error if still unresolvable. Use --admin to bypass for "
                                  "relay-admin callers.\n\n"
                                  "Examples:\n"
                                  "  vorn agents unarchive <PUBKEY> --reason returned")
                      .arg(target_arg())
                      .arg(reason_arg())
                      .arg(content_arg())
                      .arg(admin_arg()))
      .subcommand(args::Command("archived")
                      .about("Read the relay's current NIP-IA archive snapshot (kind 13535)")
                      .long_about("Verifies the snapshot's NIP-11 `self` authorship, event id, signature, and NIP-70 "
                                  "`-` protection tag before trusting it. Any trust failure is a nonzero-exit error, "
                                  "never a false-empty success \xE2\x80\x94 this command's whole purpose is "
                                  "verification.\n\n"
                                  "Examples:\n"
                                  "  vorn agents archived"));
}

// The structs are filled by position, so their member order in the header and the argument order
// here must change together; many neighbours share a type, and a swap would still compile.
MatchResult<AgentsCmd> from_matches(const args::Matches& matches) {
  const auto chosen = subcommand(matches);
  if (!chosen) return std::unexpected(chosen.error());
  const auto& [name, m] = *chosen;
  if (name == "draft-create") {
    return DraftCreate{required_text(m, "channel"), required_text(m, "display_name"),
                       required_text(m, "system_prompt")};
  }
  if (name == "draft-update") {
    std::optional<RespondToArg> respond_to;
    // The parser already limits the word to respond_to_values(); when the option is absent the
    // field stays empty.
    if (const auto word = m.get("respond_to")) respond_to = parse_respond_to(*word);
    return DraftUpdate{required_text(m, "channel"),
                       required_text(m, "agent_name"),
                       text(m, "display_name"),
                       text(m, "system_prompt"),
                       text(m, "runtime"),
                       text(m, "provider"),
                       text(m, "model"),
                       respond_to};
  }
  if (name == "archive") {
    return Archive{required_text(m, "target_pubkey"), text(m, "reason"), text(m, "replaced_by"),
                   required_text(m, "content"), m.flag("admin")};
  }
  if (name == "unarchive") {
    return Unarchive{required_text(m, "target_pubkey"), text(m, "reason"), required_text(m, "content"),
                     m.flag("admin")};
  }
  if (name == "archived") return Archived{};
  // Reached when a subcommand is declared in command() but has no branch above.
  return unknown_subcommand("agents", name);
}

// The command is taken by value, so the pointers from get_if refer into this coroutine's own frame
// and remain valid while the inner command is awaited.
CommandTask dispatch(AgentsCmd cmd, VornClient& client) {
  if (auto* create = std::get_if<DraftCreate>(&cmd)) co_return co_await cmd_draft_create(client, std::move(*create));
  if (auto* update = std::get_if<DraftUpdate>(&cmd)) co_return co_await cmd_draft_update(client, std::move(*update));
  if (auto* archive = std::get_if<Archive>(&cmd)) {
    co_return co_await cmd_identity_request(
        client, IdentityRequest{"archive", std::move(archive->target_pubkey), std::move(archive->reason),
                                std::move(archive->replaced_by), std::move(archive->content), archive->admin});
  }
  if (auto* unarchive = std::get_if<Unarchive>(&cmd)) {
    co_return co_await cmd_identity_request(
        client, IdentityRequest{"unarchive", std::move(unarchive->target_pubkey), std::move(unarchive->reason),
                                std::nullopt, std::move(unarchive->content), unarchive->admin});
  }
  // Archived is what remains after the four tests. A new alternative in AgentsCmd needs its own
  // branch above, or it would run this one.
  co_return co_await cmd_archived(client);
}

}  // namespace vorn::cli::commands::agents
