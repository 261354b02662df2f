#pragma once
// Internal to platform/kube: what the kubeconfig's credentials
// (credentials.cpp), the credential plugin's run (plugin.cpp) and the API
// calls (client.cpp) share.

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "platform/kube/client.hpp"
#include "platform/text/text.hpp"

namespace vorn::platform::kube::detail {

inline std::unexpected<KubeError> config_error(std::string text) {
  return std::unexpected(KubeError{KubeError::Kind::Config, std::move(text)});
}

inline std::unexpected<KubeError> plugin_error(std::string text) {
  return std::unexpected(KubeError{KubeError::Kind::Plugin, std::move(text)});
}

inline std::string q(std::string_view s) { return text::quoted(s); }

inline constexpr std::string_view kV1 = "client.authentication.k8s.io/v1";
inline constexpr std::string_view kV1beta1 = "client.authentication.k8s.io/v1beta1";
inline constexpr std::string_view kV1alpha1 = "client.authentication.k8s.io/v1alpha1";

// A token longer than kMaxTokenBytes is refused where it is read: no real
// one comes near it, and an HTTP request head (curl's, the API server's)
// holds 1 MiB at most, whose limit would fail the request without saying
// why. The text of that refusal.
std::string token_too_large(std::string_view what, std::size_t size);

// How a proxy URL is shown: as written, with the password of its user
// information hidden as Go's URL.Redacted hides it.
std::string shown_proxy(const std::string& raw);

// Every credential the connection was given: the bearer token, the password
// and its Basic form, the client key as PEM and in Base64, and the proxy's
// password as written, decoded and in the Basic form sent to an http proxy.
std::vector<std::string> given_credentials(const ClientConfig& config);
// The password of a proxy URL's user information, as written, decoded and
// in the Basic form sent to an http proxy.
void add_proxy_credentials(const std::string& proxy_url, std::vector<std::string>& out);

}  // namespace vorn::platform::kube::detail
