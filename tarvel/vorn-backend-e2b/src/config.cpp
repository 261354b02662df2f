/*
 * Checks the JSON settings of an E2B sandbox, turns them into a ProviderConfig, and describes the
 * same keys as a JSON schema. parse stops at the first refusal and returns its message, looking at
 * credentials first, then the template, the two hosts and the times. The host settings go through
 * is_host, which builds on the label, port and address checks above it. parse does not consult the
 * schema, so a change to a key or a default has to be made in both.
 */
#include "tarvel/vorn-backend-e2b/src/config.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <string_view>
#include <tuple>

#include "platform/json/json.hpp"
#include "platform/result/result.hpp"
#include "tarvel/vorn-connector-kit/config.hpp"

namespace vorn::backend_e2b::config {

namespace kit = vorn::sandbox_connector;
using platform::json::Json;

namespace {

// One part of a host name between dots, at most 63 characters. Since "/", "@", "?" and spaces fail
// here, a path or user part cannot slip into a host setting.
bool is_label(std::string_view label) {
  if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
  return std::ranges::all_of(label,
                             [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '-'; });
}

bool is_port(std::string_view port) {
  // Five digits at most keep the number within an int (99999), so the conversion cannot overflow;
  // the range check then refuses values such as 0 or 70000.
  if (port.empty() || port.size() > 5 || !std::ranges::all_of(port, [](char c) { return c >= '0' && c <= '9'; }))
    return false;
  int n = 0;
  std::from_chars(port.data(), port.data() + port.size(), n);
  return n >= 1 && n <= 65535;
}

// "[" IPv6 "]": hexadecimal digits, ":" and "." (an embedded IPv4 tail).
bool is_bracketed_address(std::string_view host) {
  // The shortest form accepted is "[::]", four characters.
  if (host.size() < 4 || host.front() != '[' || host.back() != ']') return false;
  const std::string_view inside = host.substr(1, host.size() - 2);
  return inside.find(':') != std::string_view::npos && std::ranges::all_of(inside, [](char c) {
           return std::isxdigit(static_cast<unsigned char>(c)) != 0 || c == ':' || c == '.';
         });
}

}  // namespace

// With address_allowed false only the bracketed form is refused; a dotted IPv4 address still
// passes as a name.
bool is_host(std::string_view text, bool address_allowed) {
  std::string_view host = text;
  // The last colon starts the port unless the text ends in "]", where it belongs to the address.
  // "[::1]:8443" splits into "[::1]" and "8443", while "[::1]" stays whole. A colon with nothing
  // after it is refused as an empty port.
  if (const auto colon = text.rfind(':'); colon != std::string_view::npos && !text.ends_with(']')) {
    if (!is_port(text.substr(colon + 1))) return false;
    host = text.substr(0, colon);
  }
  if (host.starts_with('[')) return address_allowed && is_bracketed_address(host);
  if (host.empty() || host.size() > 253) return false;
  // A dotted IPv4 address is a name of digit labels here, which it passes.
  std::size_t start = 0;
  for (;;) {
    // For the last label `dot` is npos, and substr cuts the oversized length at the end of the
    // text. "a..b" and a trailing dot both yield an empty label and are refused.
    const auto dot = host.find('.', start);
    if (!is_label(host.substr(start, dot - start))) return false;
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

vorn::Result<ProviderConfig, std::string> parse(const Json& value) {
  if (auto refusal = kit::credential_refusal(value, "E2B", "E2B_API_KEY")) return std::unexpected(std::move(*refusal));
  ProviderConfig c;
  auto template_id = kit::required_string(
      value, "template_id",
      "provider_config.template_id is required (a pre-published E2B template \u2014 not an OCI image; see "
      "tarvel/vorn-backend-e2b/README.md)");
  if (!template_id) return std::unexpected(std::move(template_id.error()));
  c.template_id = std::move(*template_id);
  // Each is the host the API key, or an access token and the harness's
  // environment, are sent to: nothing but a host (and a port) may stand there.
  for (auto [key, setting, address] :
       {std::tuple{"domain", &c.domain, true}, std::tuple{"envd_domain", &c.envd_domain, false}}) {
    if (auto read = kit::read_string(value, key, *setting); !read) return std::unexpected(std::move(read.error()));
    // Checks what the setting holds after the read, whether or not the key was given.
    if (!is_host(*setting, address)) {
      return std::unexpected(
          "provider_config." + std::string(key) + " must be " + (address ? "a host name or address" : "a host name") +
          " with an optional port (such as " + (address ? kDefaultDomain : kDefaultEnvdDomain) + " or " +
          (address ? "10.0.0.5:8443" : "envd.example:8443") + "), got " + platform::json::dump(Json(*setting)));
    }
  }

  auto inactivity = kit::inactivity_seconds(value);
  if (!inactivity) return std::unexpected(std::move(inactivity.error()));
  c.inactivity_seconds = *inactivity;

  auto timeout = kit::optional_u64(value, "sandbox_timeout_seconds");
  if (!timeout) return std::unexpected(std::move(timeout.error()));
  // An absent value does not compare equal to 0, so only an explicit zero is refused; absence
  // gives 3600 below.
  if (*timeout == 0u) return std::unexpected("provider_config.sandbox_timeout_seconds must be positive");
  c.sandbox_timeout_seconds = timeout->value_or(3600);

  auto deadline = kit::optional_u64(value, "deploy_deadline_seconds");
  if (!deadline) return std::unexpected(std::move(deadline.error()));
  // Unlike the sandbox timeout, zero is not refused here: 0 and an absent key both give 600, while
  // 45 stays 45. The double dereference is reached only when a value is present.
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
  // Repeats the fallback written in parse; the two must stay equal.
  properties["sandbox_timeout_seconds"]["default"] = 3600;
  properties["template_id"] = prop(
      "string",
      "Pre-published E2B template id running the harness image \u2014 NOT an OCI image reference; publish via the E2B "
      "template build pipeline first");
  return Json{{"type", "object"}, {"required", Json::array({"template_id"})}, {"properties", properties}};
}

}  // namespace vorn::backend_e2b::config
