#pragma once
// Identity records that the user and agent commands read and that channel
// creation from a template needs as well: whom a presence record speaks
// for, and the relay's signed list of archived identities.

#include <expected>
#include <string>
#include <vector>

#include "platform/async/awaitable_fwd.hpp"
#include "platform/json/json_fwd.hpp"
#include "vorn-cli/src/error.hpp"

namespace vorn::cli::client {
class VornClient;
}

namespace vorn::cli::commands {

inline constexpr std::uint32_t kArchivedIdentitiesKind = 13535;

// The value of the first "p" tag with a text value, else the author; empty
// when neither is a text.
std::string presence_subject(const platform::json::Json& event);

// The archived keys of a snapshot event: it must be signed by `relay_key`
// (author, id and signature) and carry the protected-event tag ["-"]; each
// ["p", key] names one key (64 hex, lower-cased).
std::expected<std::vector<std::string>, CliError> archived_keys_from_event(const platform::json::Json& event,
                                                                           std::string_view relay_key);

// The relay's list of archived identities, from its own key's kind-13535
// event (an empty list when it has none). Every failure is category Other.
platform::async::awaitable<std::expected<std::vector<std::string>, CliError>> fetch_archived_snapshot(
    const client::VornClient& client);

}  // namespace vorn::cli::commands
