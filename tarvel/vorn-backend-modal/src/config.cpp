#include "tarvel/vorn-backend-modal/src/config.hpp"

#include "platform/json/json.hpp"
#include "platform/text/text.hpp"
#include "tarvel/vorn-connector-kit/config.hpp"

namespace vorn::backend_modal::config {

namespace kit = vorn::sandbox_connector;
using platform::json::Json;

namespace {

// cpu_milli and memory_mib: positive and within 32 bits.
std::expected<std::uint32_t, std::string> positive_u32(const Json& value, const char* key, std::uint32_t dflt) {
  auto v = kit::optional_u64(value, key);
  if (!v) return std::unexpected(std::move(v.error()));
  if (!*v) return dflt;
  if (**v == 0) return std::unexpected(std::string("provider_config.") + key + " must be positive");
  if (**v > UINT32_MAX) return std::unexpected(std::string("provider_config.") + key + " is too large");
  return static_cast<std::uint32_t>(**v);
}

}  // namespace

std::expected<ProviderConfig, std::string> parse(const Json& value) {
  if (auto key = kit::credential_like_key(value)) {
    return std::unexpected("provider_config key " + platform::text::quoted(*key) +
                           " looks like a credential; Modal credentials must come from the ambient MODAL_TOKEN_ID / "
                           "MODAL_TOKEN_SECRET, never from provider configuration");
  }
  ProviderConfig c;
  auto image = kit::optional_string(value, "image");
  if (!image) return std::unexpected(std::move(image.error()));
  if (!*image) return std::unexpected("provider_config.image is required (the harness OCI image)");
  c.image = std::move(**image);
  auto app = kit::optional_string(value, "app");
  if (!app) return std::unexpected(std::move(app.error()));
  if (*app) c.app = std::move(**app);
  auto environment = kit::optional_string(value, "environment");
  if (!environment) return std::unexpected(std::move(environment.error()));
  c.environment = std::move(*environment);
  auto region = kit::optional_string(value, "region");
  if (!region) return std::unexpected(std::move(region.error()));
  c.region = std::move(*region);

  auto cpu = positive_u32(value, "cpu_milli", 1000);
  if (!cpu) return std::unexpected(std::move(cpu.error()));
  c.cpu_milli = *cpu;
  auto memory = positive_u32(value, "memory_mib", 2048);
  if (!memory) return std::unexpected(std::move(memory.error()));
  c.memory_mib = *memory;

  auto inactivity = kit::optional_u64(value, "inactivity_seconds");
  if (!inactivity) return std::unexpected(std::move(inactivity.error()));
  if (*inactivity == 0u) {
    return std::unexpected(
        "provider_config.inactivity_seconds: 0 (indefinite) is refused \u2014 remote agents bound their own lifetime");
  }
  c.inactivity_seconds = inactivity->value_or(7200);

  auto timeout = kit::optional_u64(value, "sandbox_timeout_seconds");
  if (!timeout) return std::unexpected(std::move(timeout.error()));
  c.sandbox_timeout_seconds = timeout->value_or(kMaxSandboxTimeout);
  if (c.sandbox_timeout_seconds == 0 || c.sandbox_timeout_seconds > kMaxSandboxTimeout) {
    return std::unexpected("provider_config.sandbox_timeout_seconds must be 1..=" + std::to_string(kMaxSandboxTimeout) +
                           " (Modal caps sandbox lifetime at 24h)");
  }
  return c;
}

Json config_schema() {
  auto prop = [](const char* type, const char* description) {
    return Json{{"type", type}, {"description", description}};
  };
  Json p = Json::object();
  p["app"] = prop("string", "Modal app name grouping the agent sandboxes");
  p["app"]["default"] = "vorn-agents";
  p["cpu_milli"] = prop("integer", "CPU request in millicores");
  p["cpu_milli"]["default"] = 1000;
  p["environment"] = prop("string", "Modal environment; empty = the token's default");
  p["image"] = prop("string",
                    "Harness OCI image reference (e.g. ghcr.io/vorn/vorn-acp@sha256:\u2026)");
  p["inactivity_seconds"] = prop("integer", "Harness self-exit after this many idle seconds (0 is refused)");
  p["inactivity_seconds"]["default"] = 7200;
  p["memory_mib"] = prop("integer", "Memory in MiB");
  p["memory_mib"]["default"] = 2048;
  p["region"] = prop("string", "Region pin (e.g. ap-south); empty = unpinned (cheapest)");
  p["sandbox_timeout_seconds"] = prop("integer", "Modal sandbox timeout; capped at 86400 (Modal's 24h limit)");
  p["sandbox_timeout_seconds"]["default"] = 86400;
  return Json{{"type", "object"}, {"required", Json::array({"image"})}, {"properties", p}};
}

}  // namespace vorn::backend_modal::config
