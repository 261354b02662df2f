#pragma once
// What the collaboration commands share: the provenance tag of git events
// made inside an agent session, and the reading of write answers for the
// addressable records written with optimistic concurrency.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "platform/nostr/event.hpp"
#include "vorn-cli/src/error.hpp"

namespace vorn::cli::commands {

// The variable's value; unset and not-UTF-8 values both count as unset.
std::optional<std::string> env_text(const char* name);

// Appends ["h", channel in canonical form] from VORN_GIT_ORIGIN_CHANNEL_ID, else
// ["vorn-origin-agent", name] from VORN_GIT_ORIGIN_AGENT_NAME, else nothing.
// A set but unusable value is an error (category Other), never ignored.
[[nodiscard]] Result<platform::nostr::UnsignedEvent> with_git_provenance(platform::nostr::UnsignedEvent builder);

// The refusal in a write answer that a command prints as it stands: an
// answer that is not JSON, or whose "accepted" is not true, is Other
// ("relay response is not JSON: ...", "relay rejected event: {message}"),
// so that a script never reads a refused write as success.
std::optional<CliError> write_refusal(std::string_view body);

// The text and a line feed on stdout, flushed.
void print_line(std::string_view line);
// The same on stderr: reports and notices beside a command's result.
void print_notice(std::string_view line);

// The normalised answer of an accepted write; a duplicate is a Conflict
// carrying `conflict_message`, a refusal or a body that is not JSON is Other.
[[nodiscard]] Result<std::string> parse_write_response(std::string_view body, std::string_view conflict_message);

}  // namespace vorn::cli::commands
