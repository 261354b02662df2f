#pragma once
// The flow every write command ends with: sign the built event (the client
// alone adds the owner attestation), submit it, and print the relay's answer.
// A refused or unreadable answer fails with the relay's words in the error
// and nothing on stdout, so that a script never reads a refusal as success.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "platform/async/awaitable_fwd.hpp"
#include "platform/nostr/event.hpp"
#include "vorn-cli/src/error.hpp"

namespace vorn::sdk::builders {
struct SdkError;
}

namespace vorn::cli::client {
class VornClient;
}

namespace vorn::cli::commands {

// Category Other "{builder} failed: {text}".
CliError build_failed(std::string_view builder, const sdk::builders::SdkError& error);

// Signs and submits: the answer body, or the error of either step.
[[nodiscard]] platform::async::awaitable<Result<std::string>> sign_and_submit(
    const client::VornClient& client, const platform::nostr::UnsignedEvent& built);

// A submitted write: the event as signed and the relay's answer body.
struct Submitted {
  platform::nostr::Event event;
  std::string answer;
};
// sign_and_submit that keeps the signed event; `created_at` as sign_event
// takes it.
[[nodiscard]] platform::async::awaitable<Result<Submitted>> sign_and_submit_event(
    const client::VornClient& client, const platform::nostr::UnsignedEvent& built,
    std::optional<std::int64_t> created_at = std::nullopt);

// The line printed for a write: the normalised answer. A refusal is
// returned as the error (see write_refusal) and nothing is printed.
[[nodiscard]] Result<void> print_write_answer(std::string_view answer);

// sign_and_submit, then print_write_answer.
[[nodiscard]] platform::async::awaitable<Result<void>> publish_and_print(const client::VornClient& client,
                                                                         platform::nostr::UnsignedEvent built);

}  // namespace vorn::cli::commands
