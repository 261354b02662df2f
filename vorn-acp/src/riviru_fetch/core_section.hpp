#pragma once
// The "core-memory" section of a channel turn's standing context: the
// agent's current core memory record, fetched from the relay, verified and
// decrypted, or an onboarding hint when the relay confirms there is none. A
// failed fetch gives no section at all, so that a relay outage is never
// mistaken for an empty memory.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/async/awaitable_fwd.hpp"
#include "platform/json/json_fwd.hpp"
#include "platform/nostr/keys.hpp"
#include "platform/result/result.hpp"
#include "vorn-acp/src/relay/relay_http.hpp"

namespace vorn::acp {

inline constexpr std::chrono::seconds kCoreFetchLimit{3};
inline constexpr std::string_view kCoreOnboardingHint =
    "No core memory found. Use `vorn mem set core \"…\"` to create one (it will hold your identity, rules, and "
    "goals across sessions). Ask your user about yourself.";

// The core text among the relay's candidates (absent when none exists), or
// the reason no candidate could be used.
[[nodiscard]] vorn::Result<std::optional<std::string>, std::string> decode_core_body(
    const std::vector<platform::json::Json>& candidates, const platform::nostr::SecretKey& agent,
    const platform::nostr::PublicKey& owner);

// The section, the hint, or nothing after a logged failure.
platform::async::awaitable<std::optional<std::string>> build_core_section(const RelayHttp& relay,
                                                                          platform::nostr::SecretKey agent,
                                                                          platform::nostr::PublicKey owner);

// build_core_section under its 3-second limit, with the turn's records for
// `channel`: a time-out logs and gives no section, a section is logged with
// its length.
platform::async::awaitable<std::optional<std::string>> core_section_for_turn(const RelayHttp& relay,
                                                                             platform::nostr::SecretKey agent,
                                                                             platform::nostr::PublicKey owner,
                                                                             std::string channel);

}  // namespace vorn::acp
