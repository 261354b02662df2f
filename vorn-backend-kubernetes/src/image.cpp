/*
 * Checks a configured image reference and rebuilds it as name and digest. The checks run from the
 * whole text inwards, first the single '@', then the digest, then the name, and the first one that
 * fails supplies the message. Two references that differ in tag or outer blanks give the same
 * result.
 */
#include "vorn-backend-kubernetes/src/image.hpp"

#include <algorithm>

#include "platform/result/result.hpp"
#include "platform/text/text.hpp"

namespace vorn::backend_kubernetes::image {

namespace text = vorn::platform::text;

vorn::Result<std::string, std::string> parse(std::string_view configured) {
  const std::string_view reference = text::trim(configured);
  const std::string shown = text::quoted(reference);
  if (reference.empty()) {
    return std::unexpected(std::string(
        "provider_config.image is required: no image is assumed at parse time, so the digest-pinned image to run "
        "must be given explicitly"));
  }
  const auto at = reference.find('@');
  if (at == std::string_view::npos) {
    return std::unexpected("provider_config.image " + shown +
                           " is not digest-pinned: a tag is a mutable pointer, and this object runs with the "
                           "agent's private key. Use name@sha256:<64 hex chars>");
  }
  // Without this, the text after the first '@' would be reported as a bad digest, hiding the real
  // mistake.
  if (reference.find('@', at + 1) != std::string_view::npos) {
    return std::unexpected("provider_config.image " + shown + " contains more than one '@'");
  }
  const std::string_view digest = reference.substr(at + 1);
  if (!digest.starts_with("sha256:")) {
    return std::unexpected("provider_config.image digest " + text::quoted(digest) + " must start with 'sha256:'");
  }
  // 7 is the length of "sha256:". Uppercase digits are refused, not lowered.
  const std::string_view hex = digest.substr(7);
  const bool lower_hex = hex.size() == 64 && std::all_of(hex.begin(), hex.end(), [](char c) {
                           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
                         });
  if (!lower_hex) {
    return std::unexpected("provider_config.image digest " + text::quoted(digest) +
                           " must be exactly 64 lowercase hex characters");
  }
  // In reg:5000/team/repo the text after the last ':' holds a '/', so it stays; in repo:1.2 it
  // does not, and the name becomes repo.
  std::string_view name = reference.substr(0, at);
  // A ':' after the last '/' starts a tag; one before it is a registry port.
  if (const auto colon = name.rfind(':');
      colon != std::string_view::npos && name.substr(colon + 1).find('/') == std::string_view::npos) {
    name = name.substr(0, colon);
  }
  // Tested after the tag is cut, so that ":tag" is caught as well as an empty name.
  if (name.empty()) return std::unexpected("provider_config.image " + shown + " has no repository name");
  return std::string(name) + "@sha256:" + std::string(hex);
}

}  // namespace vorn::backend_kubernetes::image
