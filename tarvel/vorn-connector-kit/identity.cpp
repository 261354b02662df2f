#include "tarvel/vorn-connector-kit/identity.hpp"

#include <cstdio>
#include <random>

#include "platform/nostr/keys.hpp"
#include "platform/text/text.hpp"

namespace vorn::sandbox_connector {

std::expected<std::string, std::string> agent_public_key_hex(std::string_view private_key_nsec) {
  const std::string_view trimmed = platform::text::trim(private_key_nsec);
  if (trimmed.substr(0, 5) != "nsec1") return std::unexpected("private_key_nsec is not a decodable nsec1 key");
  auto key = platform::nostr::SecretKey::from_nsec(trimmed);
  if (!key) return std::unexpected("private_key_nsec is not a decodable nsec1 key");
  return key->public_key().to_hex();
}

std::string new_generation() {
  thread_local std::mt19937 rng{std::random_device{}()};
  char out[9];
  std::snprintf(out, sizeof out, "%08x", static_cast<unsigned>(rng()));
  return out;
}

}  // namespace vorn::sandbox_connector
