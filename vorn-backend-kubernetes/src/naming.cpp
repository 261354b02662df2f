/*
 * Derives an agent's cluster names and labels from its public key, so the same key leads back to
 * the same pod and Secrets. The pod name is fixed per agent, while a Secret's name also carries
 * the attempt's generation.
 */
#include "vorn-backend-kubernetes/src/naming.hpp"

#include <array>
#include <cstdio>

#include "platform/invariant/invariant.hpp"
#include "platform/nostr/crypto.hpp"
#include "platform/nostr/keys.hpp"
#include "platform/result/result.hpp"
#include "platform/text/text.hpp"

namespace vorn::backend_kubernetes {

std::string domain_key(std::string_view name) { return std::string(kLabelDomain) + "/" + std::string(name); }

vorn::Result<AgentIdentity, std::string> AgentIdentity::from_nsec(std::string_view nsec) {
  auto key = platform::nostr::SecretKey::from_nsec(platform::text::trim(nsec));
  if (!key) return std::unexpected(std::string("private_key_nsec is not a decodable nsec1 key"));
  // The identity keeps the public key alone; the secret key ends with this call.
  return AgentIdentity{key->public_key().to_hex()};
}

Labels AgentIdentity::labels() const {
  // Kubernetes limits a label value to 63 characters and the hex key has 64, so the first half is
  // used.
  return Labels{
      {domain_key("agent-pubkey"), pubkey.substr(0, 32)},
      {std::string(kManagedByKey), std::string(kManagedByValue)},
      {domain_key("binding-version"), "1"},
  };
}

std::string AgentIdentity::pod_name() const { return "vorn-agent-" + short_key(); }

std::string AgentIdentity::secret_name(std::string_view generation) const {
  return "vorn-agent-" + short_key() + "-" + std::string(generation);
}

// Must use the same keys and values as labels(), or the agent's objects would not be found. The
// binding version is left out, so objects with another version still match.
std::string AgentIdentity::selector() const {
  return domain_key("agent-pubkey") + "=" + pubkey.substr(0, 32) + "," + std::string(kManagedByKey) + "=" +
         std::string(kManagedByValue);
}

std::string generation_of(std::uint32_t value) {
  // Eight digits and the terminating zero; 255 gives "000000ff".
  std::array<char, 9> out{};
  std::snprintf(out.data(), out.size(), "%08x", value);
  return std::string(out.data(), 8);
}

std::string new_generation() {
  std::array<std::uint8_t, 4> bytes{};
  if (!platform::nostr::random_bytes(bytes)) platform::invariant::fail("the random source failed");
  // The first byte is the highest: 12, 34, 56, 78 in hex gives "12345678".
  const std::uint32_t value = (std::uint32_t{bytes[0]} << 24) | (std::uint32_t{bytes[1]} << 16) |
                              (std::uint32_t{bytes[2]} << 8) | std::uint32_t{bytes[3]};
  return generation_of(value);
}

}  // namespace vorn::backend_kubernetes
