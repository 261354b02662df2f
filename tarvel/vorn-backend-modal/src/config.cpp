/*
 * Turns the provider_config JSON of a deploy into a checked ProviderConfig, and builds the JSON
 * schema that describes the same keys. The parse goes setting by setting and stops at the first
 * refusal, so a caller gets either a complete config or one error text. The defaults stand in the
 * struct, in the parse and in the schema, and have to be changed together.
 */
#include "tarvel/vorn-backend-modal/src/config.hpp"

#include "platform/json/json.hpp"
#include "platform/result/result.hpp"
#include "tarvel/vorn-connector-kit/config.hpp"

namespace vorn::backend_modal::config {

namespace kit = vorn::sandbox_connector;
using platform::json::Json;

namespace {

// cpu_milli and memory_mib: positive and within 32 bits.
vorn::Result<std::uint32_t, std::string> positive_u32(const Json& value, const char* key, std::uint32_t dflt) {
  // The result nests an optional in an error: a wrong type fails, while an absent or null value
  // yields the default.
  auto v = kit::optional_u64(value, key);
  if (!v) return std::unexpected(std::move(v.error()));
  if (!*v) return dflt;
  if (**v == 0) return std::unexpected(std::string("provider_config.") + key + " must be positive");
  // The check must come before the cast, which would wrap: 4294967296 would become 0, while
  // 4294967295 still fits.
  if (**v > UINT32_MAX) return std::unexpected(std::string("provider_config.") + key + " is too large");
  return static_cast<std::uint32_t>(**v);
}

}  // namespace

vorn::Result<ProviderConfig, std::string> parse(const Json& value) {
  // Runs before any setting is read, so a credential-like key is reported even when image is also
  // wrong.
  if (auto refusal = kit::credential_refusal(value, "Modal", "MODAL_TOKEN_ID / MODAL_TOKEN_SECRET"))
    return std::unexpected(std::move(*refusal));
  ProviderConfig c;
  auto image = kit::required_string(value, "image", "provider_config.image is required (the harness OCI image)");
  if (!image) return std::unexpected(std::move(image.error()));
  c.image = std::move(*image);
  // c.app already holds "vorn-agents", and an empty string in the JSON leaves that default in
  // place.
  if (auto read = kit::read_string(value, "app", c.app); !read) return std::unexpected(std::move(read.error()));
  // Both settings are optional strings, so pointers to them let one loop fill either; a blank one
  // stays nullopt.
  for (auto [key, setting] : {std::pair{"environment", &c.environment}, std::pair{"region", &c.region}}) {
    if (auto read = kit::read_string(value, key, *setting); !read) return std::unexpected(std::move(read.error()));
  }

  auto cpu = positive_u32(value, "cpu_milli", 1000);
  if (!cpu) return std::unexpected(std::move(cpu.error()));
  c.cpu_milli = *cpu;
  auto memory = positive_u32(value, "memory_mib", 2048);
  if (!memory) return std::unexpected(std::move(memory.error()));
  c.memory_mib = *memory;

  auto inactivity = kit::inactivity_seconds(value);
  if (!inactivity) return std::unexpected(std::move(inactivity.error()));
  c.inactivity_seconds = *inactivity;

  auto timeout = kit::optional_u64(value, "sandbox_timeout_seconds");
  if (!timeout) return std::unexpected(std::move(timeout.error()));
  c.sandbox_timeout_seconds = timeout->value_or(kMaxSandboxTimeout);
  // An absent key has become 86400 by now and passes; an explicit 0 or 86401 is refused rather
  // than clamped.
  if (c.sandbox_timeout_seconds == 0 || c.sandbox_timeout_seconds > kMaxSandboxTimeout) {
    return std::unexpected("provider_config.sandbox_timeout_seconds must be 1..=" + std::to_string(kMaxSandboxTimeout) +
                           " (Modal caps sandbox lifetime at 24h)");
  }
  return c;
}

Json config_schema() {
  const auto prop = kit::schema_property;
  Json p = Json::object();
  p["app"] = prop("string", "Modal app name grouping the agent sandboxes");
  p["app"]["default"] = "vorn-agents";
  p["cpu_milli"] = prop("integer", "CPU request in millicores");
  p["cpu_milli"]["default"] = 1000;
  p["environment"] = prop("string", "Modal environment; empty = the token's default");
  p["image"] = prop("string", "Harness OCI image reference (e.g. ghcr.io/vorn/vorn-acp@sha256:\u2026)");
  p["inactivity_seconds"] = kit::inactivity_schema_property();
  p["memory_mib"] = prop("integer", "Memory in MiB");
  p["memory_mib"]["default"] = 2048;
  p["region"] = prop("string", "Region pin (e.g. ap-south); empty = unpinned (cheapest)");
  p["sandbox_timeout_seconds"] = prop("integer", "Modal sandbox timeout; capped at 86400 (Modal's 24h limit)");
  p["sandbox_timeout_seconds"]["default"] = 86400;
  // Only image has no default, hence the single required key. The order written here does not
  // matter, since the dump sorts keys.
  return Json{{"type", "object"}, {"required", Json::array({"image"})}, {"properties", p}};
}

}  // namespace vorn::backend_modal::config
