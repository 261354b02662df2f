/*
 * Turns the text fields of a request to create or update an agent, or to create a project channel,
 * into a signed event that carries the request encrypted for the owner. Each public builder checks
 * its fields in order and stops at the first bad one, then puts the cleaned values in a JSON
 * object and hands it to build, which wraps, encrypts and signs. Nothing is sent here: the caller
 * gets the event together with its request id and action.
 */
#include "vorn-cli/src/agent_management.hpp"

#include <utility>

#include "platform/json/json.hpp"
#include "platform/text/text.hpp"
#include "platform/time/time.hpp"
#include "platform/uuid/uuid.hpp"
#include "vorn-core/observer.hpp"
#include "vorn-sdk/builders/moderation.hpp"

namespace vorn::cli::agent_management {

namespace {

namespace nostr = platform::nostr;
namespace text = platform::text;
using platform::json::OrderedJson;

// Each of these goes out twice, as the envelope's type and as the frame's kind. Both are used with
// the action "create", so the type is what tells those requests apart.
constexpr std::string_view kAgentRequest = "agent_management_request";
constexpr std::string_view kProjectChannelRequest = "project_channel_request";

// A channel field: required, then any textual UUID form, carried in
// canonical form.
Result<std::string> channel_field(std::string_view text_in, std::string_view label) {
  // Trimming comes first, so a UUID with spaces around it is accepted. The length limit also
  // bounds the text that the error below can quote.
  auto trimmed = required(text_in, label, kMaxChannelChars);
  if (!trimmed) return std::unexpected(std::move(trimmed.error()));
  auto uuid = platform::uuid::Uuid::parse(*trimmed);
  if (!uuid) return std::unexpected(CliError::user("invalid channel UUID: " + *trimmed));
  return uuid->to_string();
}

// An absent value stays absent, but a given one must pass the same checks as a required field. A
// blank string is therefore an error, not a way to clear a field: a model of two spaces gives
// "model is required".
Result<std::optional<std::string>> optional_max(const std::optional<std::string>& value, std::string_view label,
                                                std::size_t max) {
  if (!value) return std::optional<std::string>();
  auto checked = required(*value, label, max);
  if (!checked) return std::unexpected(std::move(checked.error()));
  return std::optional<std::string>(std::move(*checked));
}

// The common steps: the envelope in the frame's plaintext, encrypted for
// the owner, wrapped and signed with the agent's keys (no attestation).
DraftResult build(const nostr::SecretKey& agent, const nostr::PublicKey& owner, const std::string& channel,
                  std::string_view type, std::string_view action, OrderedJson request) {
  // Made afresh on each call, so two drafts with equal fields still have different ids. The same
  // id goes into the envelope and into the returned DraftFrame, which lets the caller tie the two
  // together.
  const std::string request_id = platform::uuid::Uuid::v4().to_string();
  OrderedJson envelope = OrderedJson::object();
  envelope["type"] = type;
  envelope["action"] = action;
  envelope["requestId"] = request_id;
  envelope["request"] = std::move(request);

  OrderedJson frame = OrderedJson::object();
  frame["seq"] = 0;
  frame["timestamp"] = platform::time::format_rfc3339(platform::time::now(), platform::time::kAutoPlusZero);
  frame["kind"] = type;
  // Frame keys without a value here are written as null, whereas absent fields of a request are
  // left out altogether.
  frame["agentIndex"] = nullptr;
  frame["channelId"] = channel;
  frame["sessionId"] = nullptr;
  frame["turnId"] = nullptr;
  frame["payload"] = std::move(envelope);

  // Failures from here on are "other" errors rather than user errors, since the builders have
  // already checked the fields.
  auto ciphertext = core::encrypt_observer_payload(agent, owner, frame);
  if (!ciphertext)
    return std::unexpected(CliError::other("could not encrypt draft request: " + ciphertext.error().message()));
  // The event builder is given only the two public keys, the frame label and the ciphertext; the
  // action, request id and channel travel inside the encrypted frame.
  auto unsigned_event =
      sdk::builders::build_agent_observer_frame(owner.to_hex(), agent.public_key().to_hex(), "telemetry", *ciphertext);
  if (!unsigned_event) {
    return std::unexpected(CliError::other("could not build draft request: " + unsigned_event.error().message()));
  }
  // The clock is read a second time, so the event's time can be slightly later than the frame's
  // timestamp.
  auto signed_event = nostr::sign(*unsigned_event, agent, platform::time::now_unix());
  if (!signed_event)
    return std::unexpected(CliError::other("could not sign draft request: " + signed_event.error().message()));
  return DraftFrame{std::move(*signed_event), request_id, std::string(action)};
}

}  // namespace

// Checks and returns the trimmed text, so surrounding spaces never count towards the limit. The
// limit is inclusive: with max 3, " abc " gives "abc" and "abcd" is refused. The result is a copy,
// because the trimmed view still points into the caller's buffer.
Result<std::string> required(std::string_view value, std::string_view label, std::size_t max) {
  const std::string_view trimmed = text::trim(value);
  if (trimmed.empty()) return std::unexpected(CliError::user(std::string(label) + " is required"));
  if (text::count_chars(trimmed) > max) {
    return std::unexpected(
        CliError::user(std::string(label) + " is too long (max " + std::to_string(max) + " characters)"));
  }
  return std::string(trimmed);
}

// Applies the shared limit for short optional fields; prompts and descriptions call optional_max
// directly because they have limits of their own.
Result<std::optional<std::string>> optional(const std::optional<std::string>& value, std::string_view label) {
  return optional_max(value, label, kMaxOptionalChars);
}

// All three fields are required. When several are bad, only the first is reported, in the order
// channel, display name, system prompt.
DraftResult build_create(const nostr::SecretKey& agent, const nostr::PublicKey& owner, std::string_view channel,
                         std::string_view display_name, std::string_view system_prompt) {
  auto channel_id = channel_field(channel, "channel");
  if (!channel_id) return std::unexpected(std::move(channel_id.error()));
  auto name = required(display_name, "display name", kMaxNameChars);
  if (!name) return std::unexpected(std::move(name.error()));
  auto prompt = required(system_prompt, "system prompt", kMaxPromptChars);
  if (!prompt) return std::unexpected(std::move(prompt.error()));

  OrderedJson request = OrderedJson::object();
  // Copied, not moved, because build needs the same id below for the frame's channelId.
  request["channelId"] = *channel_id;
  request["displayName"] = std::move(*name);
  request["systemPrompt"] = std::move(*prompt);
  return build(agent, owner, *channel_id, kAgentRequest, "create", std::move(request));
}

DraftResult build_update(const nostr::SecretKey& agent, const nostr::PublicKey& owner, std::string_view channel,
                         std::string_view agent_name, const UpdateFields& fields) {
  auto channel_id = channel_field(channel, "channel");
  if (!channel_id) return std::unexpected(std::move(channel_id.error()));
  auto respond_to = optional(fields.respond_to, "respond-to");
  if (!respond_to) return std::unexpected(std::move(respond_to.error()));
  // The first dereference opens the Result, the second the optional, so an absent value skips this
  // check. The match is exact after trimming: " anyone " passes, "Anyone" does not.
  if (*respond_to && **respond_to != "owner-only" && **respond_to != "anyone")
    return std::unexpected(CliError::user("respond-to must be owner-only or anyone"));
  auto name = required(agent_name, "agent name", kMaxNameChars);
  if (!name) return std::unexpected(std::move(name.error()));
  auto display_name = optional(fields.display_name, "display name");
  if (!display_name) return std::unexpected(std::move(display_name.error()));
  auto prompt = optional_max(fields.system_prompt, "system prompt", kMaxPromptChars);
  if (!prompt) return std::unexpected(std::move(prompt.error()));
  auto runtime = optional(fields.runtime, "runtime");
  if (!runtime) return std::unexpected(std::move(runtime.error()));
  auto provider = optional(fields.provider, "provider");
  if (!provider) return std::unexpected(std::move(provider.error()));
  auto model = optional(fields.model, "model");
  if (!model) return std::unexpected(std::move(model.error()));
  // The agent name doesn't count as a change, since every update must give it. An optional that is
  // set here holds real text, because blank values were refused above; a model alone is enough.
  if (!*display_name && !*prompt && !*runtime && !*provider && !*model && !*respond_to)
    return std::unexpected(CliError::user("include at least one field to update"));

  OrderedJson request = OrderedJson::object();
  request["channelId"] = *channel_id;
  request["agentName"] = std::move(*name);
  // Pointers to the local optionals let the loop move the strings out instead of copying them. The
  // order of this table is also the order of the keys in the request. A new update field needs an
  // entry here as well as in the check above, or it would be dropped or refused when given alone.
  const std::pair<const char*, std::optional<std::string>*> given[] = {
      {"displayName", &*display_name}, {"systemPrompt", &*prompt}, {"runtime", &*runtime},
      {"provider", &*provider},        {"model", &*model},         {"respondTo", &*respond_to}};
  for (const auto& [key, value] : given)
    if (*value) request[key] = std::move(**value);
  return build(agent, owner, *channel_id, kAgentRequest, "update", std::move(request));
}

DraftResult build_project_channel(const nostr::SecretKey& agent, const nostr::PublicKey& owner,
                                  const ProjectChannelFields& fields) {
  auto home = channel_field(fields.home_channel, "home channel");
  if (!home) return std::unexpected(std::move(home.error()));
  auto visibility = required(fields.visibility, "visibility", kMaxVisibilityChars);
  if (!visibility) return std::unexpected(std::move(visibility.error()));
  if (*visibility != "open" && *visibility != "private")
    return std::unexpected(CliError::user("visibility must be open or private"));
  // An absent ttl is accepted and leaves ttlSeconds out of the request; a given 0 is refused, and
  // 3600 is passed on unchanged.
  if (fields.ttl_seconds && *fields.ttl_seconds == 0)
    return std::unexpected(CliError::user("ttl must be greater than zero"));
  auto name = required(fields.name, "name", kMaxNameChars);
  if (!name) return std::unexpected(std::move(name.error()));
  auto description = optional_max(fields.description, "description", kMaxDescriptionChars);
  if (!description) return std::unexpected(std::move(description.error()));
  auto template_name = optional(fields.template_name, "template");
  if (!template_name) return std::unexpected(std::move(template_name.error()));

  OrderedJson request = OrderedJson::object();
  request["homeChannelId"] = *home;
  request["name"] = std::move(*name);
  if (*description) request["description"] = std::move(**description);
  request["visibility"] = std::move(*visibility);
  if (fields.ttl_seconds) request["ttlSeconds"] = *fields.ttl_seconds;
  if (*template_name) request["templateName"] = std::move(**template_name);
  // The home channel serves twice: as homeChannelId in the request and as the channelId of the
  // frame around it.
  return build(agent, owner, *home, kProjectChannelRequest, "create", std::move(request));
}

}  // namespace vorn::cli::agent_management
