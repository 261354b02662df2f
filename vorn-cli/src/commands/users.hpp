#pragma once
// The `users` group: profile lookups by key, by name and by owner (with the
// verdict on each agent's owner attestation), the caller's own profile,
// presence and user status. Every answer is one compact JSON line.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "platform/async/awaitable_fwd.hpp"
#include "platform/json/json_fwd.hpp"
#include "vorn-cli/src/lib/command.hpp"

namespace vorn::cli::commands::users {

using platform::json::Json;

inline constexpr std::size_t kMaxLookupKeys = 200;
inline constexpr std::uint32_t kNameSearchLimit = 100;
inline constexpr std::uint32_t kPresenceKind = 40902;
inline constexpr std::uint32_t kManagedAgentKind = 30177;

struct Get {
  std::vector<std::string> pubkeys;
  std::optional<std::string> name;
  std::optional<std::string> owner;
};
struct SetProfile {
  std::optional<std::string> name;
  std::optional<std::string> avatar;
  std::optional<std::string> about;
  std::optional<std::string> nip05;
};
struct Presence {
  std::string pubkeys;
};
struct SetPresence {
  PresenceStatus status = PresenceStatus::Online;
};
struct SetStatus {
  std::optional<std::string> text;
  std::optional<std::string> emoji;
  bool clear = false;
};

using UsersCmd = std::variant<Get, SetProfile, Presence, SetPresence, SetStatus>;

[[gnu::cold]] platform::args::Command command();
[[nodiscard]] MatchResult<UsersCmd> from_matches(const platform::args::Matches& matches);
[[nodiscard]] CommandTask dispatch(UsersCmd cmd, VornClient& client, OutputFormat format);

[[nodiscard]] CommandTask cmd_get_users(const VornClient& client, Get args, OutputFormat format);
[[nodiscard]] CommandTask cmd_set_profile(const VornClient& client, SetProfile args);
[[nodiscard]] CommandTask cmd_get_presence(const VornClient& client, std::string keys);
[[nodiscard]] CommandTask cmd_set_presence(const VornClient& client, PresenceStatus status);
[[nodiscard]] CommandTask cmd_set_status(const VornClient& client, SetStatus args);

// ---- owner verification -----------------------------------------------------

// "me" is the caller's effective owner; else a key in hex or npub, as 64
// lowercase hex; absent stays absent.
[[nodiscard]] Result<std::optional<std::string>> resolve_owner(const VornClient& client,
                                                               const std::optional<std::string>& owner);
// The attestation's owner when one is configured, else the caller's own key.
std::string effective_owner(const VornClient& client);
// The content object of a profile event; an empty object when it has none.
Json profile_content(const Json& event);
// "invalid_agent_pubkey", "missing_auth", "multiple_auth_tags",
// "invalid_auth", "owner_mismatch", "condition_mismatch" or "verified".
std::string owner_verification(const Json& profile, std::string_view claimed_owner);
// The lenient reading of an attestation's conditions against the profile.
bool auth_conditions_apply(const Json& tag, const Json& profile);
// The verified owner of the profile's one "picker-owner" tag.
std::optional<std::string> picker_owner_pubkey(const Json& profile);
// The agent keys ("d") of the owner's managed-agent records whose "name"
// equals `name` ignoring ASCII case; sorted, each once.
std::vector<std::string> owned_agent_pubkeys_from_events(const std::vector<Json>& records, std::string_view name);
// One row per owned key, in their order.
std::vector<Json> owner_scoped_profiles(const std::vector<Json>& profiles, const std::vector<std::string>& owned,
                                        std::string_view claimed_owner, std::string_view effective);

// ---- lookups ------------------------------------------------------------------

// The events of a query answer; not a JSON array is an error
// ("failed to parse response: {}").
[[nodiscard]] Result<std::vector<Json>> parse_answer(std::string_view answer);
// The events whose id and signature hold (and, when `author` is given,
// whose author it is); relays are not trusted with verdicts.
std::vector<Json> verified_events(const std::vector<Json>& events, std::optional<std::string_view> author = {});
// Key-lookup rows: each content that is JSON, objects with "pubkey" set.
std::vector<Json> key_lookup_rows(const std::vector<Json>& events);
// Profiles whose display name, else name, holds `name` (ASCII case folded).
std::vector<Json> name_search_profiles(const std::vector<Json>& events, std::string_view name);
// The compact form of a row; `scoped` adds the verification members.
Json compact_row(const Json& row, bool scoped);

// ---- profile, presence and status ---------------------------------------------

// The profile to write: the current one (members and tags alike) with the
// given fields replacing theirs, so that members this command does not set
// (banner, website, ...) survive; the current "auth" tags give way to the
// one the signing step adds.
struct ProfileWrite {
  std::string content;  // compact JSON, keys sorted
  std::vector<std::vector<std::string>> tags;
};
ProfileWrite merged_profile(const std::optional<Json>& current, const SetProfile& fields);
// The members the options set, with their values, in the order display_name,
// picture, about, nip05.
std::vector<std::pair<std::string, std::string>> given_fields(const SetProfile& fields);
inline constexpr std::string_view kProfileConflict = "profile changed concurrently; retry";

// {"pubkey": presence_subject, "status", "updated_at"}.
Json presence_row(const Json& event);
// The pieces of --pubkeys: split at ",", trimmed, empty ones dropped.
std::vector<std::string> presence_keys(std::string_view text);

}  // namespace vorn::cli::commands::users
