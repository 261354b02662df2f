#include "tarvel/vorn-backend-e2b/src/config.hpp"

#include "platform/json/json.hpp"
#include "platform/text/text.hpp"
#include "tarvel/vorn-connector-kit/config.hpp"

namespace vorn::backend_e2b::config {

namespace kit = vorn::sandbox_connector;
using platform::json::Json;

std::expected<ProviderConfig, std::string> parse(const Json& value) {
  if (auto key = kit::credential_like_key(value)) {
    return std::unexpected("provider_config key " + platform::text::quoted(*key) +
                           " looks like a credential; E2B credentials must come from the ambient E2B_API_KEY, "
                           "never from provider configuration");
  }
  ProviderConfig c;
  auto template_id = kit::optional_string(value, "template_id");
  if (!template_id) return std::unexpected(std::move(template_id.error()));
  if (!*template_id) {
    return std::unexpected(
        "provider_config.template_id is required (a pre-published E2B template \u2014 not an OCI image; see "
        "tarvel/vorn-backend-e2b/README.md)");
  }
  c.template_id = std::move(**template_id);
  auto domain = kit::optional_string(value, "domain");
  if (!domain) return std::unexpected(std::move(domain.error()));
  if (*domain) c.domain = std::move(**domain);
  auto envd_domain = kit::optional_string(value, "envd_domain");
  if (!envd_domain) return std::unexpected(std::move(envd_domain.error()));
  if (*envd_domain) c.envd_domain = std::move(**envd_domain);

  auto inactivity = kit::optional_u64(value, "inactivity_seconds");
  if (!inactivity) return std::unexpected(std::move(inactivity.error()));
  if (*inactivity == 0u) {
    return std::unexpected(
        "provider_config.inactivity_seconds: 0 (indefinite) is refused \u2014 remote agents bound their own lifetime");
  }
  c.inactivity_seconds = inactivity->value_or(7200);

  auto timeout = kit::optional_u64(value, "sandbox_timeout_seconds");
  if (!timeout) return std::unexpected(std::move(timeout.error()));
  if (*timeout == 0u) return std::unexpected("provider_config.sandbox_timeout_seconds must be positive");
  c.sandbox_timeout_seconds = timeout->value_or(3600);

  auto deadline = kit::optional_u64(value, "deploy_deadline_seconds");
  if (!deadline) return std::unexpected(std::move(deadline.error()));
  c.deploy_deadline_seconds = deadline->value_or(0) == 0 ? 600 : **deadline;
  return c;
}

Json config_schema() {
  auto prop = [](const char* type, const char* description) {
    return Json{{"type", type}, {"description", description}};
  };
  Json properties = Json::object();
  properties["deploy_deadline_seconds"] =
      prop("integer", "How long to wait for the harness to confirm running before giving up and killing the sandbox");
  properties["domain"] = prop("string", "E2B control-plane API domain");
  properties["domain"]["default"] = kDefaultDomain;
  properties["envd_domain"] = prop("string", "E2B envd data-plane domain");
  properties["envd_domain"]["default"] = kDefaultEnvdDomain;
  properties["inactivity_seconds"] = prop("integer", "Harness self-exit after this many idle seconds (0 is refused)");
  properties["inactivity_seconds"]["default"] = 7200;
  properties["sandbox_timeout_seconds"] = prop(
      "integer",
      "E2B sandbox continuous-runtime timeout \u2014 E2B's own plan cap (1h Hobby / 24h Pro) is the true ceiling");
  properties["sandbox_timeout_seconds"]["default"] = 3600;
  properties["template_id"] = prop(
      "string",
      "Pre-published E2B template id running the harness image \u2014 NOT an OCI image reference; publish via the E2B "
      "template build pipeline first");
  return Json{{"type", "object"}, {"required", Json::array({"template_id"})}, {"properties", properties}};
}

}  // namespace vorn::backend_e2b::config
