// Owner verification of agent profiles: which of an owner's agents carry a
// name, and whether each one's attestation proves that owner. Ill-formed
// profiles, tags and records lead to a verdict or are skipped; they never
// fail the lookup.
#include <algorithm>
#include <limits>

#include "platform/held/registry.hpp"
#include "platform/json/json.hpp"
#include "platform/json/lenient.hpp"
#include "platform/nostr/keys.hpp"
#include "platform/text/ascii.hpp"
#include "vorn-cli/src/client/client.hpp"
#include "vorn-cli/src/client/query.hpp"
#include "vorn-cli/src/commands/users.hpp"
#include "vorn-cli/src/output.hpp"
#include "vorn-sdk/nip_oa.hpp"

namespace vorn::cli::commands::users {

namespace {

namespace ascii = platform::text::ascii;
namespace json = platform::json;
using platform::nostr::PublicKey;

// Empty when the profile is no object or its "pubkey" is missing, not a string or not a valid key.
// Attestations are checked against this key, the one the profile itself names.
std::optional<PublicKey> agent_key_of(const Json& profile) {
  if (!profile.is_object()) return std::nullopt;
  const auto it = profile.find("pubkey");
  if (it == profile.end() || !it->is_string()) return std::nullopt;
  auto key = PublicKey::from_hex(it->get_ref<const std::string&>());
  if (!key) return std::nullopt;
  return *key;
}

// The tags whose first element is exactly `label`.
std::vector<const Json*> tags_named(const Json& profile, std::string_view label) {
  // The pointers lead into `profile`, so they hold only while it lives unchanged.
  std::vector<const Json*> out;
  if (!profile.is_object()) return out;
  const auto tags = profile.find("tags");
  if (tags == profile.end() || !tags->is_array()) return out;
  for (const Json& tag : *tags) {
    if (tag.is_array() && !tag.empty() && tag[0].is_string() && tag[0].get_ref<const std::string&>() == label)
      out.push_back(&tag);
  }
  return out;
}

// The owner the tag proves for `agent`, as 64 lowercase hex.
std::optional<std::string> verified_owner(const Json& tag, const PublicKey& agent) {
  // The verifier takes the tag as JSON text, hence the dump. Its reason for a refusal is dropped
  // here; callers only learn that no owner is proven.
  auto verified = sdk::nip_oa::verify_auth_tag(json::dump(tag), agent);
  if (!verified) return std::nullopt;
  return verified->to_hex();
}

// N of a clause: an optional "+", then one or more digits within 64 bits.
std::optional<std::uint64_t> clause_number(std::string_view s) {
  // Only one sign is taken off: "++5" then fails at the second "+", and a lone "+" leaves nothing
  // and is refused.
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : s) {
    if (!ascii::is_digit(c)) return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tested before the multiplication, which would wrap silently. With n at 1844674407370955161 a
    // digit 5 still fits and gives the largest 64-bit value; a digit 6 lowers the bound to
    // 1844674407370955160 and is refused.
    if (n > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
    n = n * 10 + digit;
  }
  return n;
}

}  // namespace

Result<std::optional<std::string>> resolve_owner(const VornClient& client, const std::optional<std::string>& owner) {
  // An absent option is a success holding nothing, so callers can tell it from a key that did not
  // parse.
  if (!owner) return std::optional<std::string>();
  if (*owner == "me") return std::optional<std::string>(effective_owner(client));
  auto key = PublicKey::parse(*owner);
  if (!key) return std::unexpected(CliError::user("--owner must be `me`, a pubkey, or npub: " + key.error().message()));
  platform::held::accept_public_id(key->to_hex());
  return std::optional<std::string>(key->to_hex());
}

std::string effective_owner(const VornClient& client) {
  return client.auth_tag_owner_hex().value_or(client.public_key_hex());
}

// Content that is missing, not a string, not JSON or JSON of another type all give the same empty
// object, so callers can set members on the result without checking it.
Json profile_content(const Json& event) {
  if (event.is_object()) {
    const auto content = event.find("content");
    if (content != event.end() && content->is_string()) {
      auto parsed = json::parse(content->get_ref<const std::string&>());
      if (parsed && parsed->is_object()) return std::move(*parsed);
    }
  }
  return Json::object();
}

// The order of the checks decides which verdict a profile with several faults gets.
// `claimed_owner` must be lowercase hex, the form resolve_owner gives for a parsed key, because it
// is compared byte for byte. Conditions are read last, from a tag whose signature already holds.
std::string owner_verification(const Json& profile, std::string_view claimed_owner) {
  const auto agent = agent_key_of(profile);
  if (!agent) return "invalid_agent_pubkey";
  const auto auth = tags_named(profile, "auth");
  if (auth.empty()) return "missing_auth";
  if (auth.size() > 1) return "multiple_auth_tags";
  const auto owner = verified_owner(*auth.front(), *agent);
  if (!owner) return "invalid_auth";
  if (*owner != claimed_owner) return "owner_mismatch";
  if (!auth_conditions_apply(*auth.front(), profile)) return "condition_mismatch";
  return "verified";
}

bool auth_conditions_apply(const Json& tag, const Json& profile) {
  if (!tag.is_array() || tag.size() < 3 || !tag[2].is_string()) return false;
  // Both numbers are required up front, so a profile lacking either fails even when the conditions
  // are empty.
  const auto kind = json::unsigned_member(profile, "kind");
  const auto created_at = json::unsigned_member(profile, "created_at");
  if (!kind || !created_at) return false;
  std::string_view rest = tag[2].get_ref<const std::string&>();
  // Clauses are joined by "&" and must all hold; empty pieces are skipped.
  // "kind=0&&created_at<100&" splits into "kind=0", "", "created_at<100" and "", which holds for
  // kind 0 at time 99. An unknown clause or an unreadable number fails the whole.
  while (true) {
    const std::size_t amp = rest.find('&');
    const std::string_view piece = rest.substr(0, amp);
    if (!piece.empty()) {
      bool holds = false;
      if (piece.starts_with("kind=")) {
        const auto n = clause_number(piece.substr(5));
        if (!n) return false;
        holds = *kind == *n;
      } else if (piece.starts_with("created_at<")) {
        const auto n = clause_number(piece.substr(11));
        if (!n) return false;
        holds = *created_at < *n;
      } else if (piece.starts_with("created_at>")) {
        const auto n = clause_number(piece.substr(11));
        if (!n) return false;
        holds = *created_at > *n;
      } else {
        return false;
      }
      if (!holds) return false;
    }
    // Must come before the step past the "&": npos + 1 wraps to 0, so the last piece would be read
    // again without end.
    if (amp == std::string_view::npos) return true;
    rest.remove_prefix(amp + 1);
  }
}

std::optional<std::string> picker_owner_pubkey(const Json& profile) {
  const auto agent = agent_key_of(profile);
  if (!agent) return std::nullopt;
  const auto picker = tags_named(profile, "picker-owner");
  if (picker.size() != 1) return std::nullopt;
  Json as_auth = *picker.front();
  // Relabelled on a copy so that the "auth" verifier can judge it; the signature does not cover
  // the label. Element 0 exists, as tags_named returns only tags that start with a string.
  as_auth[0] = "auth";
  return verified_owner(as_auth, *agent);
}

std::vector<std::string> owned_agent_pubkeys_from_events(const std::vector<Json>& records, std::string_view name) {
  std::vector<std::string> keys;
  for (const Json& record : records) {
    if (!record.is_object()) continue;
    const auto content = record.find("content");
    if (content == record.end() || !content->is_string()) continue;
    const auto body = json::parse(content->get_ref<const std::string&>());
    if (!body || !body->is_object()) continue;
    const auto recorded = body->find("name");
    if (recorded == body->end() || !recorded->is_string()) continue;
    if (!ascii::iequals(recorded->get_ref<const std::string&>(), name)) continue;
    std::string d = client::extract_d_tag(record);
    if (!d.empty()) keys.push_back(std::move(d));
  }
  // std::unique removes only neighbours, so the sort must come first: k2, k1, k2 becomes k1, k2,
  // k2 and then k1, k2.
  std::ranges::sort(keys);
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  return keys;
}

std::vector<Json> owner_scoped_profiles(const std::vector<Json>& profiles, const std::vector<std::string>& owned,
                                        std::string_view claimed_owner, std::string_view effective) {
  std::vector<Json> rows;
  for (const std::string& key : owned) {
    // The first event by this key is used, so with several profiles of one agent their order in
    // `profiles` matters.
    const Json* profile = nullptr;
    for (const Json& event : profiles) {
      if (!event.is_object()) continue;
      const auto author = event.find("pubkey");
      if (author != event.end() && author->is_string() && author->get_ref<const std::string&>() == key) {
        profile = &event;
        break;
      }
    }
    std::string verdict;
    // Judged before the search result, so a malformed key is reported as such and not as a missing
    // profile.
    if (!PublicKey::from_hex(key)) {
      verdict = "invalid_agent_pubkey";
    } else if (profile == nullptr) {
      verdict = "missing_profile";
    } else {
      verdict = owner_verification(*profile, claimed_owner);
    }
    // The content goes in first and the computed members after it, so a profile that carries its
    // own "verification" or "owned_by_me" has them overwritten.
    Json row = profile != nullptr ? profile_content(*profile) : Json::object();
    row["pubkey"] = key;
    row["verification"] = verdict;
    // Takes both: the attestation proves the claimed owner, and that owner is the caller. Looking
    // up someone else's verified agents gives false.
    row["owned_by_me"] = verdict == "verified" && claimed_owner == effective;
    if (profile != nullptr) {
      if (const auto picker = picker_owner_pubkey(*profile)) row["picker_owner_pubkey"] = *picker;
    }
    if (verdict == "verified") row["owner_pubkey"] = std::string(claimed_owner);
    rows.push_back(std::move(row));
  }
  return rows;
}

}  // namespace vorn::cli::commands::users
