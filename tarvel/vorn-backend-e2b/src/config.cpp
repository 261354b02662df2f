#include "tarvel/vorn-backend-e2b/src/config.hpp"

#include "platform/json/json.hpp"
#include "platform/result/result.hpp"
#include "tarvel/vorn-connector-kit/config.hpp"

namespace vorn::backend_e2b::config {

namespace kit = vorn::sandbox_connector;
using platform::json::Json;

vorn::Result<ProviderConfig, std::string> parse(const Json& value) {
  if (auto refusal = kit::credential_refusal(value, "E2B", "E2B_API_KEY")) return std::unexpected(std::move(*refusal));
  ProviderConfig c;
  auto template_id = kit::required_string(
      value, "template_id",
      "provider_config.template_id is required (a pre-published E2B template \u2014 not an OCI image; see "
      "tarvel/vorn-backend-e2b/README.md)");
  if (!template_id) return std::unexpected(std::move(template_id.error()));
  c.template_id = std::move(*template_id);
  for (auto [key, setting] : {std::pair{"domain", &c.domain}, std::pair{"envd_domain", &c.envd_domain}}) {
    if (auto read = kit::read_string(value, key, *setting); !read) return std::unexpected(std::move(read.error()));
  }

  auto inactivity = kit::inactivity_seconds(value);
  if (!inactivity) return std::unexpected(std::move(inactivity.error()));
  c.inactivity_seconds = *inactivity;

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
  const auto prop = kit::schema_property;
  Json properties = Json::object();
  properties["deploy_deadline_seconds"] =
      prop("integer", "How long to wait for the harness to confirm running before giving up and killing the sandbox");
  properties["domain"] = prop("string", "E2B control-plane API domain");
  properties["domain"]["default"] = kDefaultDomain;
  properties["envd_domain"] = prop("string", "E2B envd data-plane domain");
  properties["envd_domain"]["default"] = kDefaultEnvdDomain;
  properties["inactivity_seconds"] = kit::inactivity_schema_property();
  properties["sandbox_timeout_seconds"] =
      prop("integer",
           "E2B sandbox continuous-runtime timeout \u2014 E2B's own plan cap (1h Hobby / 24h Pro) is the true ceiling");
  properties["sandbox_timeout_seconds"]["default"] = 3600;
  properties["template_id"] = prop(
      "string",
      "Pre-published E2B template id running the harness image \u2014 NOT an OCI image reference; publish via the E2B "
      "template build pipeline first");
  return Json{{"type", "object"}, {"required", Json::array({"template_id"})}, {"properties", properties}};
}

}  // namespace vorn::backend_e2b::config
