/*
 * Derives the agent's public key, draws a generation and joins both with build_env into the start
 * data of a deploy. agent_start stops at the first failure and passes its text on unchanged.
 */
#include "tarvel/vorn-connector-kit/identity.hpp"

#include <cstdio>
#include <random>

#include "platform/nostr/keys.hpp"
#include "platform/result/result.hpp"
#include "platform/text/text.hpp"

namespace vorn::sandbox_connector {

vorn::Result<std::string, std::string> agent_public_key_hex(std::string_view private_key_nsec) {
  const std::string_view trimmed = platform::text::trim(private_key_nsec);
  // Text without the nsec1 prefix, such as a bare hex key, is refused here before any decoding.
  if (trimmed.substr(0, 5) != "nsec1") return std::unexpected("private_key_nsec is not a decodable nsec1 key");
  auto key = platform::nostr::SecretKey::from_nsec(trimmed);
  if (!key) return std::unexpected("private_key_nsec is not a decodable nsec1 key");
  return key->public_key().to_hex();
}

std::string new_generation() {
  // One generator per thread, seeded on first use, so concurrent calls share no state and need no
  // lock.
  thread_local std::mt19937 rng{std::random_device{}()};
  // Eight digits and the terminating null; the generator yields at most 32 bits, so %08x never
  // needs more.
  char out[9];
  std::snprintf(out, sizeof out, "%08x", static_cast<unsigned>(rng()));
  return out;
}

vorn::Result<AgentStart, std::string> agent_start(const AgentPayload& agent,
                                                  std::optional<std::uint64_t> inactivity_seconds,
                                                  AgentCommand command) {
  auto pubkey = agent_public_key_hex(agent.private_key_nsec);
  if (!pubkey) return std::unexpected(std::move(pubkey.error()));
  EnvSettings settings;
  settings.inactivity_seconds = inactivity_seconds;
  settings.generation = new_generation();
  settings.command = command;
  auto env = build_env(agent, settings);
  if (!env) return std::unexpected(std::move(env.error()));
  return AgentStart{std::move(*pubkey), std::move(*env)};
}

}  // namespace vorn::sandbox_connector
