#pragma once
// Who an inbound event counts as written by, and whether it is one of the
// owner's plain-text commands. Both run before the author gate.

#include <optional>
#include <string>
#include <string_view>

#include "platform/nostr/event.hpp"

namespace vorn::acp::ingress {

inline constexpr std::uint32_t kChannelMessageKind = 9;

// The relay publishes workflow messages under its own key on behalf of a
// human. Such a message counts as that human's only when it is a kind-9
// event signed by the known relay key with a valid id and signature, carries
// exactly one ["vorn:workflow","true"] tag, exactly one two-element
// "vorn:workflow-owner" tag naming a canonical lowercase-hex key, and
// "vorn:workflow-mention" tags that are all two-element, canonical, free of
// repeats and name this agent. Otherwise the signer is the author. The
// result is 64 lowercase hex.
std::string effective_prompt_author(const platform::nostr::Event& event, const std::optional<std::string>& relay_self,
                                    std::string_view agent_pubkey);

// A kind-9 event whose trimmed content is exactly `command` and that has a
// "p" tag naming the agent's key byte for byte. Who signed it is the
// caller's check.
bool is_owner_control_command(const platform::nostr::Event& event, std::string_view command,
                              std::string_view agent_pubkey);

// Whether a "p" tag names `pubkey`.
bool mentions(const platform::nostr::Event& event, std::string_view pubkey);

}  // namespace vorn::acp::ingress
