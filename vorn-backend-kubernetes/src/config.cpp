#include "vorn-backend-kubernetes/src/config.hpp"

#include <array>
#include <charconv>

#include "platform/invariant/invariant.hpp"
#include "platform/json/lenient.hpp"
#include "platform/nostr/crypto.hpp"
#include "platform/result/result.hpp"
#include "platform/text/text.hpp"
#include "tarvel/vorn-connector-kit/config.hpp"
#include "vorn-backend-kubernetes/src/image.hpp"

namespace vorn::backend_kubernetes::config {
namespace {

namespace json = vorn::platform::json;
namespace text = vorn::platform::text;
using json::Json;
using json::member;
using sandbox_connector::optional_string;

std::optional<std::uint64_t> decimal_u64(std::string_view s) {
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t out = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return out;
}

vorn::Result<std::optional<std::uint64_t>, std::string> optional_u64(const Json& config, std::string_view key) {
  const Json* v = member(config, key);
  if (v == nullptr || v->is_null()) return std::nullopt;
  const auto refuse = [&](std::string shown) {
    return std::unexpected("provider_config." + std::string(key) + " must be a non-negative integer, got " + shown);
  };
  if (v->is_number_unsigned()) return v->get<std::uint64_t>();
  if (v->is_number_integer()) {
    const auto n = v->get<std::int64_t>();
    if (n >= 0) return static_cast<std::uint64_t>(n);
    return refuse(json::dump(*v));
  }
  if (v->is_string()) {
    const std::string& s = v->get_ref<const std::string&>();
    const std::string_view trimmed = text::trim(s);
    if (trimmed.empty()) return std::nullopt;
    // from_chars would take a sign or blanks inside; only digits pass.
    if (const auto digits = decimal_u64(trimmed);
        digits && trimmed.find_first_not_of("+0123456789") == std::string_view::npos) {
      return *digits;
    }
    return refuse(text::quoted(s));
  }
  return refuse(json::dump(*v));
}

vorn::Result<std::vector<std::string>, std::string> optional_string_list(const Json& config, std::string_view key) {
  const Json* v = member(config, key);
  if (v == nullptr || v->is_null()) return std::vector<std::string>{};
  const std::string name = "provider_config." + std::string(key);
  if (!v->is_array()) return std::unexpected(name + " must be an array of strings, got " + json::dump(*v));
  std::vector<std::string> out;
  for (const Json& element : *v) {
    if (!element.is_string()) return std::unexpected(name + " must contain only strings, got " + json::dump(element));
    const std::string_view trimmed = text::trim(element.get_ref<const std::string&>());
    if (trimmed.empty()) return std::unexpected(name + " contains an empty name; remove the entry instead");
    out.emplace_back(trimmed);
  }
  return out;
}

bool valid_namespace(std::string_view ns) {
  const auto alnum = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  if (ns.empty() || ns.size() > 63 || !alnum(ns.front()) || !alnum(ns.back())) return false;
  for (char c : ns) {
    if (!alnum(c) && c != '-') return false;
  }
  return true;
}

std::string namespace_default() {
  static constexpr std::string_view kAlphabet = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::string out = "vorn-agents-";
  // Rejection sampling keeps the six draws uniform over 36 characters.
  while (out.size() < 18) {
    std::array<std::uint8_t, 16> bytes{};
    if (!platform::nostr::random_bytes(bytes)) platform::invariant::fail("the random source failed");
    for (std::uint8_t b : bytes) {
      if (b >= 252 || out.size() >= 18) continue;
      out += kAlphabet[b % 36];
    }
  }
  return out;
}

}  // namespace

vorn::Result<ProviderConfig, std::string> parse(const Json& value) {
  if (!value.is_object() && !value.is_null())
    return std::unexpected(std::string("provider_config must be a JSON object"));
  ProviderConfig out;

  auto ns = optional_string(value, "namespace");
  if (!ns) return std::unexpected(std::move(ns.error()));
  if (!*ns) {
    return std::unexpected(std::string(
        "provider_config.namespace is required: the info schema supplies a generated default, so an empty value "
        "means the form was cleared"));
  }
  if (!valid_namespace(**ns)) {
    return std::unexpected("provider_config.namespace " + text::quoted(**ns) +
                           " is not a valid Kubernetes namespace (lowercase alphanumerics and '-', \u226463 "
                           "characters)");
  }
  out.namespace_ = std::move(**ns);

  auto configured_image = optional_string(value, "image");
  if (!configured_image) return std::unexpected(std::move(configured_image.error()));
  auto canonical = image::parse(configured_image->value_or(""));
  if (!canonical) return std::unexpected(std::move(canonical.error()));
  out.image = std::move(*canonical);

  for (auto [key, field] :
       {std::pair{"cpu_request", &Resources::cpu_request}, std::pair{"memory_request", &Resources::memory_request},
        std::pair{"cpu_limit", &Resources::cpu_limit}, std::pair{"memory_limit", &Resources::memory_limit}}) {
    auto quantity = optional_string(value, key);
    if (!quantity) return std::unexpected(std::move(quantity.error()));
    if (*quantity) out.resources.*field = std::move(**quantity);
  }

  auto inactivity = optional_u64(value, "inactivity_seconds");
  if (!inactivity) return std::unexpected(std::move(inactivity.error()));
  out.inactivity_seconds = inactivity->value_or(7200);
  if (*out.inactivity_seconds == 0) {
    return std::unexpected(std::string(
        "provider_config.inactivity_seconds: 0 (indefinite lifetime) is not supported in this version: it requires "
        "restartPolicy OnFailure, which is gated on the harness exit-code contract. Set a positive number of "
        "seconds."));
  }

  auto context = optional_string(value, "context");
  if (!context) return std::unexpected(std::move(context.error()));
  out.context = std::move(*context);
  auto account = optional_string(value, "service_account");
  if (!account) return std::unexpected(std::move(account.error()));
  out.service_account = std::move(*account);
  auto pull_secrets = optional_string_list(value, "image_pull_secrets");
  if (!pull_secrets) return std::unexpected(std::move(pull_secrets.error()));
  out.image_pull_secrets = std::move(*pull_secrets);
  return out;
}

Json config_schema() {
  const auto text_field = [](std::string_view title) { return Json{{"type", "string"}, {"title", title}}; };
  const Resources defaults;
  Json properties = Json::object();
  properties["context"] = text_field("Kubeconfig context");
  properties["context"]["description"] = "Context from your kubeconfig. Leave empty to use the current context.";
  properties["namespace"] = text_field("Namespace");
  properties["namespace"]["description"] = "Created if it does not exist.";
  properties["namespace"]["default"] = namespace_default();
  properties["image"] = text_field("Agent image");
  properties["image"]["description"] =
      "Digest-pinned image containing the vorn-acp runtime ABI, e.g. ghcr.io/tarvel/vorn-acp@sha256:<digest>. Tags "
      "alone are not accepted: this pod holds the agent's private key.";
  properties["image"]["default"] = kDefaultImage;
  properties["cpu_request"] = text_field("CPU request");
  properties["cpu_request"]["default"] = defaults.cpu_request;
  properties["memory_request"] = text_field("Memory request");
  properties["memory_request"]["default"] = defaults.memory_request;
  properties["cpu_limit"] = text_field("CPU limit");
  properties["cpu_limit"]["default"] = defaults.cpu_limit;
  properties["memory_limit"] = text_field("Memory limit");
  properties["memory_limit"]["default"] = defaults.memory_limit;
  properties["inactivity_seconds"] = Json{{"type", "number"},
                                          {"title", "Stop after inactivity (seconds)"},
                                          {"description",
                                           "The agent exits after this long with no work, and can be started again "
                                           "at any time."},
                                          {"default", 7200}};
  properties["service_account"] = text_field("Service account");
  properties["service_account"]["description"] = "Scheduling/RBAC identity only. No API token is mounted.";
  properties["image_pull_secrets"] =
      Json{{"type", "array"},
           {"title", "Image pull secrets"},
           {"items", Json{{"type", "string"}}},
           {"description",
            "Names of docker-registry Secrets in this namespace. Needed when the image is not anonymously pullable "
            "\u2014 every ghcr.io/tarvel package is private. Leave empty for a public image."}};
  return Json{{"type", "object"}, {"required", Json::array({"namespace", "image"})}, {"properties", properties}};
}

}  // namespace vorn::backend_kubernetes::config
