#pragma once
// The shared context of every turn, built once at start-up from the
// configuration and what start-up learnt: the base prompt sessions get, the
// working directory, the relay's HTTP side with the channels discovered, and
// the resolved owner.

#include <memory>
#include <optional>
#include <string>

#include "vorn-acp/src/config/config.hpp"
#include "vorn-acp/src/pool/prompt_context.hpp"
#include "vorn-acp/src/relay/discovery.hpp"

namespace vorn::acp::relay {
class RestClient;
}

namespace vorn::acp::harness {

// `owner_hex` counts only when it is a valid public key.
std::shared_ptr<const PromptContext> build_prompt_context(const config::Config& config,
                                                          std::optional<std::string> base_prompt,
                                                          std::string working_directory, const relay::RestClient& rest,
                                                          const relay::DiscoveredChannels& channels,
                                                          const std::optional<std::string>& owner_hex);

}  // namespace vorn::acp::harness
