// Memory record access: whose records a command addresses, the current
// version of a slug, and the write of its successor.
#include <algorithm>
#include <map>
#include <utility>

#include "platform/async/asio.hpp"
#include "platform/held/registry.hpp"
#include "platform/json/json.hpp"
#include "platform/nostr/crypto.hpp"
#include "platform/time/time.hpp"
#include "vorn-cli/src/client/client.hpp"
#include "vorn-cli/src/commands/commands.hpp"
#include "vorn-cli/src/commands/head_write.hpp"
#include "vorn-cli/src/commands/mem.hpp"
#include "vorn-cli/src/output.hpp"

namespace vorn::cli::commands::mem {

namespace {

namespace json = platform::json;
namespace nostr = platform::nostr;
namespace riviru = core::riviru;
using platform::json::Json;

// One text for every way a write can lose its race: the verdict before a resend, the relay's
// answer, and the read-back in write_version.
constexpr std::string_view kConflict = "relay reported event as duplicate / dominated by a newer head";

}  // namespace

// An explicit --owner wins over the attestation. If it is malformed the call fails; it does not
// fall back to the attestation.
Result<PublicKey> resolve_owner(const VornClient& client, const std::optional<std::string>& owner) {
  if (owner) {
    auto key = PublicKey::from_hex(*owner);
    if (!key) return std::unexpected(CliError::user("--owner must be a 64-hex pubkey: " + key.error().message()));
    platform::held::accept_public_id(*owner);
    return *key;
  }
  // A bad key here is reported as Other, not as a user error, because it came from the attestation
  // and not from an option of this command.
  if (const auto from_tag = client.auth_tag_owner_hex()) {
    auto key = PublicKey::from_hex(*from_tag);
    if (!key)
      return std::unexpected(CliError::other("auth_tag owner pubkey is not valid hex: " + key.error().message()));
    return *key;
  }
  return std::unexpected(
      CliError::user("owner pubkey required (set VORN_AUTH_TAG with a NIP-OA attestation or pass --owner)"));
}

Result<ReadTarget> resolve_reader(const VornClient& client, const std::optional<std::string>& owner,
                                  const std::optional<std::string>& agent) {
  if (!agent) {
    auto key = resolve_owner(client, owner);
    if (!key) return std::unexpected(std::move(key.error()));
    // Agent-side: the CLI identity is the agent, so the other end of the conversation is the
    // owner.
    return ReadTarget{client.public_key(), *key, *key};
  }
  if (owner) return std::unexpected(CliError::user("--owner and --agent are mutually exclusive for read commands"));
  auto key = PublicKey::from_hex(*agent);
  if (!key) return std::unexpected(CliError::user("--agent must be a 64-hex pubkey: " + key.error().message()));
  // fetch_head and accepted_versions tell which side is reading by comparing the reader's key with
  // the agent's. With equal keys the two roles could not be told apart.
  if (*key == client.public_key()) {
    return std::unexpected(
        CliError::user("--agent must differ from the CLI identity; omit --agent for agent-side reads"));
  }
  platform::held::accept_public_id(*agent);
  // Owner-side: the roles swap, and the counterpart is now the agent.
  return ReadTarget{*key, client.public_key(), *key};
}

Result<std::vector<nostr::Event>> parse_events(std::string_view answer) {
  auto parsed = json::parse(answer);
  if (!parsed) return std::unexpected(CliError::other("relay returned invalid JSON: " + parsed.error().message()));
  if (!parsed->is_array()) return std::unexpected(CliError::other("relay response is not an array"));
  std::vector<nostr::Event> events;
  events.reserve(parsed->size());
  // One element that is no event does not fail the whole answer. The loop variable is a mutable
  // reference because each element is emptied once it has been read.
  for (Json& element : *parsed) {
    if (auto event = nostr::event_from_json(element)) events.push_back(std::move(*event));
    // Freed as it is read: the events take the place of the tree instead of
    // joining it (a listing's answer holds thousands of them).
    element = Json();
  }
  return events;
}

Json head_query(std::string_view d_tag, const PublicKey& owner, const PublicKey& agent) {
  Json filter = Json::object();
  // The "d" value comes from the conversation key and the slug, as fetch_head computes it, so
  // agent and owner arrive at the same tag for the same slug.
  filter["#d"] = Json::array({std::string(d_tag)});
  filter["#p"] = Json::array({owner.to_hex()});
  filter["authors"] = Json::array({agent.to_hex()});
  filter["kinds"] = Json::array({riviru::kKind});
  // More than one version may come back; the limit leaves room for that, and head_of picks the
  // current one from those that pass validation.
  filter["limit"] = kHeadQueryLimit;
  return filter;
}

// The same filter as head_query but without "#d", so every slug matches. The limit counts events,
// not slugs; live_listings reduces them to one head per slug.
Json list_query(const PublicKey& owner, const PublicKey& agent) {
  Json filter = Json::object();
  filter["#p"] = Json::array({owner.to_hex()});
  filter["authors"] = Json::array({agent.to_hex()});
  filter["kinds"] = Json::array({riviru::kKind});
  filter["limit"] = kListQueryLimit;
  return filter;
}

std::vector<Head> accepted_versions(const std::vector<nostr::Event>& events, const nostr::SecretKey& reader,
                                    const PublicKey& agent, const PublicKey& owner) {
  // The reader must be one of the pair: whoever is not the agent is taken to be the owner. Another
  // reader's key would give a wrong conversation key, and its versions would be dropped.
  const PublicKey& counterpart = reader.public_key() == agent ? owner : agent;
  const auto key = riviru::conversation_key(reader, counterpart);
  std::vector<Head> kept;
  for (const nostr::Event& event : events) {
    // The envelope check verifies id and signature before it decrypts.
    auto body = riviru::validate_and_decrypt(event, agent, owner, key);
    if (body) kept.push_back(Head{event, std::move(*body)});
  }
  return kept;
}

namespace {

// The head among accepted versions, by the record format's own rule.
std::optional<Head> head_of(std::vector<Head> versions) {
  // No accepted version means no head, which fetch_head passes on as an empty optional and not as
  // an error.
  if (versions.empty()) return std::nullopt;
  std::vector<nostr::Event> events;
  events.reserve(versions.size());
  for (const Head& v : versions) events.push_back(v.event);
  const auto head = riviru::select_head(events);
  // select_head works on bare events, so its choice is matched by id to get back the version that
  // carries the decrypted body.
  for (Head& v : versions)
    if (head && v.event.id == head->id) return std::move(v);
  return std::nullopt;
}

}  // namespace

// The keys and the slug are taken by value because the coroutine suspends on the query; its frame
// then owns them. The client is a reference and must outlive the task.
Task<Result<std::optional<Head>>> fetch_head(const VornClient& client, PublicKey agent, PublicKey owner,
                                             std::string slug) {
  const PublicKey& counterpart = client.public_key() == agent ? owner : agent;
  // The tag can be computed only with the reader's secret key, so the conversation key is derived
  // once here, before the query, and again in accepted_versions to open the answer.
  const std::string d = riviru::d_tag(riviru::conversation_key(client.keys(), counterpart), slug);
  std::vector<Json> filters;
  filters.push_back(head_query(d, owner, agent));
  auto answer = co_await client.query_multi(std::move(filters));
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  auto events = parse_events(*answer);
  if (!events) co_return std::unexpected(std::move(events.error()));
  co_return head_of(accepted_versions(*events, client.keys(), agent, owner));
}

Task<Result<Value>> fetch_value(const VornClient& client, PublicKey agent, PublicKey owner, std::string slug) {
  auto head = co_await fetch_head(client, agent, owner, slug);
  if (!head) co_return std::unexpected(std::move(head.error()));
  // This also covers a slug whose returned versions all failed validation, since accepted_versions
  // drops those silently.
  if (!*head) co_return std::unexpected(CliError::not_found("not found: " + slug));
  Head& found = **head;
  // The event is moved out while the profile is copied from the body, a separate member, so the
  // pointer into the body stays valid.
  if (const auto* core = found.body.as_core()) co_return Value{std::move(found.event), core->profile};
  const auto* memory = found.body.as_memory();
  // A memory body without a value is a tombstone. An empty string is still a value and is
  // returned, as `set` and `patch` can store one with --allow-empty.
  if (!memory->value) co_return std::unexpected(CliError::not_found("tombstoned: " + slug));
  co_return Value{std::move(found.event), *memory->value};
}

namespace {

// Before a version is sent again: the record's head as the read-back
// judges it (a later version of the very same body loses nothing of ours).
Task<Result<client::Resend>> riviru_resend_verdict(const VornClient& client, nostr::Event ours, PublicKey owner,
                                                   riviru::Body body) {
  auto head = co_await fetch_head(client, client.public_key(), owner, std::string(body.slug()));
  if (!head) co_return std::unexpected(std::move(head.error()));
  // No head at all is passed on as an empty optional; the shared verdict decides what that means
  // for sending again.
  std::optional<nostr::Event> head_event;
  if (*head) head_event = (*head)->event;
  // Compared here, where the decrypted body is at hand. The predicate below receives only an
  // event, so it ignores it and returns this answer, which holds for the one head passed along.
  const bool same_body = *head && (*head)->body == body;
  co_return resend_verdict(
      ours, head_event, WriteKind::Replace, [same_body](const nostr::Event&) { return same_body; }, kConflict);
}

}  // namespace

Task<Result<void>> submit_riviru(const VornClient& client, nostr::Event event, PublicKey owner,
                                 const riviru::Body& body) {
  // A later attempt first reads the record back; the client reads the head
  // back when a retried write meets "duplicate", and answers success when
  // the stored head is this very event.
  auto answer = co_await client.submit_event(
      event, [&client, ours = event, owner, body] { return riviru_resend_verdict(client, ours, owner, body); });
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  // An answer from the relay is not yet an acceptance: it may still carry a refusal or a
  // duplicate, which this turns into an error, with kConflict as the text for a lost race.
  auto read = parse_write_response(*answer, kConflict);
  if (!read) co_return std::unexpected(std::move(read.error()));
  co_return Result<void>{};
}

Task<Result<Written>> write_version(const VornClient& client, PublicKey owner, riviru::Body body,
                                    std::optional<std::uint64_t> previous,
                                    std::chrono::steady_clock::time_point read_started) {
  // The previous time is passed beside the clock so that a clock running behind the head does not
  // produce a version older than the one it replaces. With a head at 1000 and a clock at 990, the
  // new version has to land after 1000.
  const std::uint64_t created_at = riviru::monotonic_created_at(now_secs(), previous);
  auto event = riviru::build_event(client.keys(), owner, body, created_at);
  if (!event) co_return std::unexpected(CliError::other("build event failed: " + event.error().message()));
  // The id and a whole copy of the event are kept before the event is moved into the submission;
  // the read-back below compares the stored head with that copy.
  Written written{event->id, created_at};
  const nostr::Event ours = *event;
  auto submitted = co_await submit_riviru(client, std::move(*event), owner, body);
  if (!submitted) co_return std::unexpected(std::move(submitted.error()));

  // The order is submit, wait, read. Reading back at once could show our version as head while a
  // writer that read the same old head has yet to submit its own.
  co_await settle_after(read_started);
  auto head = co_await fetch_head(client, client.public_key(), owner, std::string(body.slug()));
  // By now the relay has accepted the event, so a failed read leaves the outcome open. The error
  // is built from our event instead of passing the query error on alone.
  if (!head) co_return std::unexpected(read_back_failed(ours, head.error()));
  std::optional<nostr::Event> head_event;
  if (*head) head_event = (*head)->event;
  // A later version of the very same body loses nothing of ours.
  const bool same_body = *head && (*head)->body == body;
  // Success needs more than acceptance: our event may have been stored and then replaced by a
  // rival's, and only the head shows that.
  if (!write_stands(ours, head_event, WriteKind::Replace, [same_body](const nostr::Event&) { return same_body; }))
    co_return std::unexpected(CliError::conflict(std::string(kConflict)));
  co_return written;
}

std::vector<riviru::Listing> live_listings(const std::vector<nostr::Event>& events, const nostr::SecretKey& reader,
                                           const ReadTarget& target) {
  // One key for the whole listing: every record is of the same pair.
  const auto key = riviru::conversation_key(reader, target.counterpart);
  // The pointer refers into the caller's vector, which stays unchanged and alive for the whole
  // call, so no event is copied.
  struct SlugHead {
    const nostr::Event* event;
    riviru::Body body;
  };
  // Each slug's head so far, by its "d" tag; the events stay where they are.
  std::map<std::string_view, SlugHead> heads;
  for (const nostr::Event& event : events) {
    const auto d = std::find_if(event.tags.begin(), event.tags.end(),
                                [](const nostr::Tag& tag) { return !tag.empty() && tag[0] == "d"; });
    // An event without a "d" tag, or with one that has no value, belongs to no slug and is
    // skipped.
    if (d == event.tags.end() || d->size() < 2) continue;
    const auto known = heads.find((*d)[1]);
    // The cheap comparison runs before the costly decryption, so a version older than the known
    // head is never opened.
    if (known != heads.end() && !riviru::supersedes(event, *known->second.event)) continue;
    auto body = riviru::validate_and_decrypt(event, target.agent, target.owner, key);
    // An event that fails validation leaves the known head in place, even if it would have
    // superseded it.
    if (!body) continue;
    if (known == heads.end()) {
      heads.emplace((*d)[1], SlugHead{&event, std::move(*body)});
    } else {
      // Only the mapped head changes. The key still views the tag of the first event seen for this
      // slug, which lives as long as the vector.
      known->second = SlugHead{&event, std::move(*body)};
    }
  }
  std::vector<riviru::Listing> listings;
  for (const auto& [d, head] : heads) {
    // Core and tombstones are left out only after the heads are settled. With a value at 100 and a
    // tombstone at 200, dropping the tombstone earlier would list the deleted value again.
    if (head.body.is_core()) continue;
    const auto* memory = head.body.as_memory();
    if (!memory->value) continue;
    listings.push_back(
        riviru::Listing{memory->slug, head.event->id, static_cast<std::uint64_t>(head.event->created_at)});
  }
  // The map is ordered by "d" tag, which is not the slug, so the listings need a sort of their
  // own.
  std::ranges::sort(listings, {}, &riviru::Listing::slug);
  return listings;
}

std::string sha256_hex(std::string_view bytes) { return nostr::sha256_hex(bytes); }

std::uint64_t now_secs() {
  const std::int64_t now = platform::time::now_unix();
  // Casting a negative time straight to unsigned would turn it into a huge number, and
  // write_version would date its event far in the future.
  return now < 0 ? 0 : static_cast<std::uint64_t>(now);
}

}  // namespace vorn::cli::commands::mem
