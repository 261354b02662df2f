#pragma once
// What the channel write commands and template mode of `channels create`
// share inside the group.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "platform/async/awaitable_fwd.hpp"
#include "platform/nostr/event.hpp"
#include "vorn-cli/src/error.hpp"
#include "vorn-sdk/builders/channels.hpp"

namespace vorn::cli::client {
class VornClient;
}

namespace vorn::cli::commands::channels::detail {

template <class T>
using Task = platform::async::awaitable<T>;

std::optional<sdk::builders::ChannelType> sdk_type(std::string_view word);
std::optional<sdk::builders::ChannelVisibility> sdk_visibility(std::string_view word);

// The lifetime of `channels create --ttl`, read unsigned: values past the
// signed range get the too-large message.
[[nodiscard]] Result<std::int32_t> creation_ttl(std::uint64_t seconds);

// sign_and_submit where only an accepted answer is success; a refusal is
// its error.
[[nodiscard]] Task<Result<void>> publish(const client::VornClient& client, const platform::nostr::UnsignedEvent& built);

// Submits a creation event. The drawn id is printed whenever the channel
// may exist but the command fails: with the answer when the relay refused
// it, alone when delivery could not be confirmed. `print_answer` prints an
// accepted answer with the id too (plain mode).
[[nodiscard]] Task<Result<void>> submit_creation(const client::VornClient& client,
                                                 const platform::nostr::UnsignedEvent& built, std::string channel_id,
                                                 bool print_answer);

}  // namespace vorn::cli::commands::channels::detail
