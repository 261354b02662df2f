/*
 * Checks key derivation, the form of the generation and the way agent_start combines them with
 * build_env. Keys are generated afresh on each run, so expectations are computed from the key
 * itself instead of being written out. The agent_start test then breaks the relay and the key in
 * turn to show which failure is reported first.
 */
#include "tarvel/vorn-connector-kit/identity.hpp"

#include <gtest/gtest.h>

#include "platform/nostr/keys.hpp"

namespace vorn::sandbox_connector {
namespace {

TEST(Identity, PublicKeyFromTheSecretKey) {
  auto key = platform::nostr::SecretKey::generate().value();
  EXPECT_EQ(agent_public_key_hex("  " + key.to_nsec() + "\n").value(), key.public_key().to_hex());
  // Covers empty text, the secret key as hex, a malformed nsec1 text, a public key and a valid key
  // with one character too many; all must give the same message.
  for (std::string bad :
       {std::string(""), key.to_hex(), std::string("nsec1qqqq"), key.public_key().to_npub(), key.to_nsec() + "x"}) {
    EXPECT_EQ(agent_public_key_hex(bad).error(), "private_key_nsec is not a decodable nsec1 key") << bad;
  }
}

TEST(Identity, GenerationIsEightLowercaseHexDigits) {
  // A leading zero has a chance of 1 in 16 per draw, so 2000 draws without one are practically
  // impossible unless the padding is lost.
  bool leading_zero = false;
  for (int i = 0; i < 2000; ++i) {
    const std::string g = new_generation();
    ASSERT_EQ(g.size(), 8u);
    EXPECT_EQ(g.find_first_not_of("0123456789abcdef"), std::string::npos) << g;
    leading_zero = leading_zero || g[0] == '0';
  }
  EXPECT_TRUE(leading_zero) << "zero-padded values appear among 2000 draws";
}

// The key is checked before the environment, whose failures keep their own
// texts; a started agent gets its key, its settings and a new generation.
TEST(Identity, AgentStartChecksTheKeyThenBuildsTheEnvironment) {
  const auto key = platform::nostr::SecretKey::generate().value();
  AgentPayload agent;
  agent.relay_url = "wss://relay.example";
  agent.private_key_nsec = key.to_nsec();
  agent.auth_tag = "tag";

  auto started = agent_start(agent, 3600, AgentCommand::TrimmedOrDefault);
  ASSERT_TRUE(started) << started.error();
  EXPECT_EQ(started->pubkey_hex, key.public_key().to_hex());
  EXPECT_EQ(started->env.at("VORN_ACP_EXIT_AFTER_INACTIVITY"), "3600");
  EXPECT_EQ(started->env.at("VORN_ACP_AGENT_COMMAND"), "vorn-agent");
  const std::string generation = started->env.at("VORN_MANAGED_AGENT_START_NONCE");
  EXPECT_EQ(generation.size(), 8u);
  EXPECT_FALSE(agent_start(agent, 3600, AgentCommand::AsReceived)->env.contains("VORN_ACP_AGENT_COMMAND"));

  AgentPayload no_relay = agent;
  no_relay.relay_url = " ";
  auto refused = agent_start(no_relay, 3600, AgentCommand::AsReceived);
  ASSERT_FALSE(refused);
  // The refusal must equal build_env's own text, which shows that agent_start adds nothing to it.
  EXPECT_EQ(refused.error(), build_env(no_relay, EnvSettings{3600, generation, AgentCommand::AsReceived}).error());
  // Now both relay and key are bad, and the key's message must win.
  no_relay.private_key_nsec = "nsec1qqqq";
  EXPECT_EQ(agent_start(no_relay, 3600, AgentCommand::AsReceived).error(),
            "private_key_nsec is not a decodable nsec1 key");
}

}  // namespace
}  // namespace vorn::sandbox_connector
