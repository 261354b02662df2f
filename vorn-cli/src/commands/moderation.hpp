#pragma once
// The `moderation` group: the community's report queue, bans and timeouts,
// the list of restricted members and the audit trail. The relay named by
// --relay is the community and authorises every command; the writes go
// through the client's moderation submission, which never sends a command
// twice when the first may have landed.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "vorn-cli/src/lib/command.hpp"

namespace vorn::cli::commands::moderation {

inline constexpr std::int64_t kDefaultLimit = 50;

struct Reports {
  std::optional<std::string> status;
  std::int64_t limit = kDefaultLimit;
};
struct Resolve {
  std::string report;
  std::string status;
  std::string action;
  std::optional<std::string> reason;
};
struct Ban {
  std::string pubkey;
  std::optional<std::int64_t> expires_in;
  std::optional<std::int64_t> expires_at;
  std::optional<std::string> reason;
};
struct Unban {
  std::string pubkey;
};
struct Timeout {
  std::string pubkey;
  std::optional<std::int64_t> expires_in;
  std::optional<std::int64_t> expires_at;
  std::optional<std::string> reason;
};
struct Untimeout {
  std::string pubkey;
};
struct Restricted {};
struct Audit {
  std::int64_t limit = kDefaultLimit;
};

using ModerationCmd = std::variant<Reports, Resolve, Ban, Unban, Timeout, Untimeout, Restricted, Audit>;

[[gnu::cold]] platform::args::Command command();
[[nodiscard]] MatchResult<ModerationCmd> from_matches(const platform::args::Matches& matches);
[[nodiscard]] CommandTask dispatch(ModerationCmd cmd, VornClient& client);

// The expiry in Unix seconds: now plus --expires-in, else --expires-at,
// else none. A negative value is refused (user error) rather than read as
// a time far in the future.
[[nodiscard]] Result<std::optional<std::uint64_t>> resolve_expiry(std::optional<std::int64_t> expires_in,
                                                                  std::optional<std::int64_t> expires_at,
                                                                  std::uint64_t now);

// "/moderation/reports?limit={}[&status={percent-encoded}]".
std::string reports_path(std::int64_t limit, const std::optional<std::string>& status);

}  // namespace vorn::cli::commands::moderation
