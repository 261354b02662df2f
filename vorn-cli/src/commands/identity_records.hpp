#pragma once
// Identity records that the user and agent commands read and that channel
// creation from a template needs as well: whom a presence record speaks
// for, and the relay's signed list of archived identities.

#include <expected>
#include <string>
#include <vector>

#include "platform/async/awaitable_fwd.hpp"
#include "platform/json/json_fwd.hpp"
#include "platform/nostr/event.hpp"
#include "vorn-cli/src/error.hpp"

namespace vorn::cli::client {
class VornClient;
}

namespace vorn::cli::commands {

inline constexpr std::uint32_t kArchivedIdentitiesKind = 13535;

// The value of the first "p" tag with a text value, else the author; empty
// when neither is a text.
std::string presence_subject(const platform::json::Json& event);

// The "p" keys of the relay's archived-identities snapshot, as written and
// in tag order, once the event has proved itself: kind 13535, authored by
// `relay_key` (64 lowercase hex), exactly one NIP-70 ["-"] tag, its id and
// its signature. Every refusal is category Other and names the check.
[[nodiscard]] Result<std::vector<std::string>> verify_archived_event(const platform::nostr::Event& event,
                                                                     std::string_view relay_key);

// The relay's list of archived identities: the key in its information
// document's "self", then that key's kind-13535 event, verified. No
// snapshot is an empty list; any trust failure is an error, never an empty
// list (category Other).
[[nodiscard]] platform::async::awaitable<Result<std::vector<std::string>>> fetch_archived_snapshot(
    const client::VornClient& client);

}  // namespace vorn::cli::commands
