#pragma once
// The agent roster of a channel template resolved against the relay: each
// persona to exactly one live managed agent of the effective owner, with
// presence and profile hints for the candidates when a persona is
// ambiguous; and the report of a channel created from a template.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/async/awaitable_fwd.hpp"
#include "platform/json/json_fwd.hpp"
#include "vorn-cli/src/commands/channel_templates.hpp"
#include "vorn-cli/src/error.hpp"

namespace vorn::platform::async {
class Clock;
}
namespace vorn::cli::client {
class VornClient;
}

namespace vorn::cli::commands::roster {

using platform::json::Json;
template <class T>
using Task = platform::async::awaitable<T>;

inline constexpr std::uint32_t kTeamKind = 30176;
inline constexpr std::uint32_t kManagedAgentKind = 30177;
inline constexpr std::uint32_t kPresenceKind = 40902;
inline constexpr auto kHintTimeLimit = std::chrono::seconds(3);

struct ResolvedAgent {
  std::string persona_id;
  std::string pubkey;
  bool operator==(const ResolvedAgent&) const = default;
};
struct ArchivedExclusion {
  std::string persona_id;
  std::string pubkey;
  bool operator==(const ArchivedExclusion&) const = default;
};
struct SkippedSlug {
  std::string persona_id;
  std::string reason;  // "no live instances", "all instances archived"
  bool operator==(const SkippedSlug&) const = default;
};
struct RosterResolution {
  std::vector<ResolvedAgent> resolved;
  std::vector<SkippedSlug> skipped;
  std::vector<ArchivedExclusion> archived_excluded;
  std::optional<std::string> archive_state_warning;
};

struct CandidateHint {
  std::optional<std::string> status;
  std::optional<std::uint64_t> profile_date;
};
using HintMap = std::map<std::string, CandidateHint>;

// ---- pure steps --------------------------------------------------------

// The persona ids of the roster's "personas" entries, then of the teams in
// order, first occurrence kept.
std::vector<std::string> persona_list(const std::vector<std::string>& personas,
                                      const std::vector<std::vector<std::string>>& team_personas);
// The persona ids of a team record's content; nothing when it has none.
std::vector<std::string> team_persona_ids(const Json& team_event);
// The wanted managed-agent records, in answer order.
std::vector<ResolvedAgent> managed_agents(const std::vector<Json>& records, const std::set<std::string>& wanted);
// The keys of live agents sharing a persona with another live agent.
std::vector<std::string> hint_candidates(const std::vector<ResolvedAgent>& found,
                                         const std::set<std::string>& archived);

// Receives each warning line (a compact JSON object) meant for stderr.
using WarningSink = std::function<void(const std::string& line)>;

// The keys to filter out: the snapshot's, or none when it failed.
std::set<std::string> archived_keys(const Result<std::vector<std::string>>& snapshot);

// The resolution of the found agents against the archived keys. A snapshot
// that could not be read or checked is gone without: the warning goes to
// `warn` as {"warning": text}, into the resolution, and into an ambiguity
// error, and every found agent counts as live.
[[nodiscard]] Result<RosterResolution> finalize_roster_resolution(const std::vector<std::string>& personas,
                                                                  const std::vector<ResolvedAgent>& found,
                                                                  const Result<std::vector<std::string>>& snapshot,
                                                                  const HintMap& hints, const WarningSink& warn);

HintMap hints_from_results(const std::vector<std::string>& candidates, const Result<std::string>& presence,
                           const Result<std::string>& profiles);
std::string format_candidate(std::string_view pubkey, const CandidateHint* hint);

// ---- relay steps -------------------------------------------------------

[[nodiscard]] Task<Result<std::vector<std::string>>> fetch_team_persona_slugs(const client::VornClient& client,
                                                                              std::string owner, std::string team);
[[nodiscard]] Task<Result<std::vector<ResolvedAgent>>> scan_managed_agents_by_owner(const client::VornClient& client,
                                                                                    std::string owner,
                                                                                    std::set<std::string> wanted);
// Both queries started together, each bounded by `limit` on `clock`; a
// query still running then is an Other error with its own text.
[[nodiscard]] Task<std::pair<Result<std::string>, Result<std::string>>> join_bounded_queries(
    Task<Result<std::string>> first, std::string first_timeout, Task<Result<std::string>> second,
    std::string second_timeout, platform::async::Clock& clock, std::chrono::steady_clock::duration limit);
Task<HintMap> fetch_candidate_hints(const client::VornClient& client, std::vector<std::string> candidates,
                                    platform::async::Clock& clock);
[[nodiscard]] Task<Result<RosterResolution>> build_roster_resolution(const client::VornClient& client,
                                                                     std::string owner,
                                                                     channel_templates::TemplateAgentRoster roster);

// ---- the report ----------------------------------------------------------

struct MemberOutcome {
  std::string persona_id;
  std::string pubkey;
  std::optional<std::string> error;  // set for a failure
};

Json build_template_report(std::string_view channel_id, std::string_view template_name, std::string_view status,
                           bool canvas_applied, const std::vector<MemberOutcome>& added,
                           const std::vector<MemberOutcome>& failures, const RosterResolution& resolution);

// Every "{channel.name}" replaced by the typed name, then every
// "{template.name}" by the template's name.
std::string canvas_text(std::string_view canvas_template, std::string_view channel_name,
                        std::string_view template_name);

}  // namespace vorn::cli::commands::roster
