#pragma once
// The `dms` group: the caller's direct-message conversations. The relay
// owns them: `open` asks it for one and learns the conversation's id from
// its answer, `list` reads the relay's conversation records naming the
// caller, and `add-member` and `hide` publish requests the relay decides on.
//
// A conversation record tells where a direct message goes, and anyone can
// publish an event of its kind naming the caller: only those the relay's
// own key signed are listed, so nobody can pass a channel off as a private
// conversation with someone.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/json/json_fwd.hpp"
#include "platform/nostr/event.hpp"
#include "platform/uuid/uuid.hpp"
#include "vorn-cli/src/lib/command.hpp"

namespace vorn::cli::commands::dms {

struct List {
  std::optional<std::uint32_t> limit;
};
struct Open {
  std::vector<std::string> pubkeys;
};
struct AddMember {
  std::string channel;
  std::string pubkey;
};
struct Hide {
  std::string channel;
};

using DmsCmd = std::variant<List, Open, AddMember, Hide>;

inline constexpr std::uint16_t kDmListKind = 41001;
inline constexpr std::uint16_t kDmOpenKind = 41010;
inline constexpr std::uint16_t kDmHideKind = 41012;
inline constexpr std::size_t kMaxDmParticipants = 8;

[[gnu::cold]] platform::args::Command command();
[[nodiscard]] MatchResult<DmsCmd> from_matches(const platform::args::Matches& matches);
[[nodiscard]] CommandTask dispatch(DmsCmd cmd, VornClient& client);

[[nodiscard]] CommandTask cmd_list_dms(const VornClient& client, std::optional<std::uint32_t> limit);
[[nodiscard]] CommandTask cmd_open_dm(const VornClient& client, std::vector<std::string> pubkeys);

// 50 rows when no limit is given, never more than 200.
std::uint32_t list_limit(std::optional<std::uint32_t> limit);

// The printed conversation rows of the relay's records, in its order:
// {"created_at","dm_id","participants"}.
std::string conversation_rows(const std::vector<platform::json::Json>& records);

// The participants of an open request: 1 to 8 keys of 64 hex digits, sent
// in lower case with repeats dropped, in the order given.
[[nodiscard]] Result<std::vector<std::string>> open_participants(const std::vector<std::string>& pubkeys);

// Kind 41010: ["p", key] per participant, then ["d", the provisional id].
platform::nostr::UnsignedEvent build_open_request(const std::vector<std::string>& keys, const platform::uuid::Uuid& id);

// What `open` prints for an accepted answer, or the refusal it fails with.
// The conversation id is the one the relay reports in its reply, else the
// provisional one; nothing the relay did not say is added.
[[nodiscard]] Result<std::string> open_outcome(std::string_view answer, std::string_view provisional_id);

}  // namespace vorn::cli::commands::dms
