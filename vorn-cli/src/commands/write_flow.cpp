/*
 * Carries a built event through signing, submission and printing, stopping at the first step that
 * fails and handing its error up unchanged. The two submit coroutines differ in what they return:
 * the answer body alone, or the signed event with it. Printing is a separate, synchronous step, so
 * a command can inspect the answer before anything reaches stdout.
 */
#include "vorn-cli/src/commands/write_flow.hpp"

#include <utility>

#include "platform/async/asio.hpp"
#include "vorn-cli/src/client/client.hpp"
#include "vorn-cli/src/client/submit.hpp"
#include "vorn-cli/src/commands/commands.hpp"
#include "vorn-sdk/builders/common.hpp"

namespace vorn::cli::commands {

CliError build_failed(std::string_view builder, const sdk::builders::SdkError& error) {
  return CliError::other(std::string(builder) + " failed: " + error.message());
}

// Both parameters are references held across the suspension, so the caller must keep them alive
// until the awaitable finishes.
platform::async::awaitable<Result<std::string>> sign_and_submit(const client::VornClient& client,
                                                                const platform::nostr::UnsignedEvent& built) {
  auto signed_event = client.sign_event(built);
  if (!signed_event) co_return std::unexpected(std::move(signed_event.error()));
  co_return co_await client.submit_event(std::move(*signed_event));
}

platform::async::awaitable<Result<Submitted>> sign_and_submit_event(const client::VornClient& client,
                                                                    const platform::nostr::UnsignedEvent& built,
                                                                    std::optional<std::int64_t> created_at) {
  auto signed_event = client.sign_event(built, created_at);
  if (!signed_event) co_return std::unexpected(std::move(signed_event.error()));
  // The event is not moved into the call here, because it is handed back beside the answer below.
  auto answer = co_await client.submit_event(*signed_event);
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  co_return Submitted{std::move(*signed_event), std::move(*answer)};
}

Result<void> print_write_answer(std::string_view answer) {
  // The refusal check has to come before the print; in the other order a refused write would leave
  // output on stdout.
  if (auto refusal = write_refusal(answer)) return std::unexpected(std::move(*refusal));
  print_line(client::normalize_write_response(answer));
  return {};
}

// Takes the event by value so that this coroutine's frame owns it while sign_and_submit, which
// holds only a reference, is suspended.
platform::async::awaitable<Result<void>> publish_and_print(const client::VornClient& client,
                                                           platform::nostr::UnsignedEvent built) {
  auto answer = co_await sign_and_submit(client, built);
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  co_return print_write_answer(*answer);
}

}  // namespace vorn::cli::commands
