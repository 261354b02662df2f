#pragma once
// The configured image reduced to a digest-pinned reference: the pod holds
// the agent's secret key, so it must run exactly the image that was meant.

#include <string>
#include <string_view>

#include "platform/result/result.hpp"

namespace vorn::backend_kubernetes::image {

// "name@sha256:<64 lowercase hex>", a tag between name and "@" dropped; or
// the refusal text.
[[nodiscard]] vorn::Result<std::string, std::string> parse(std::string_view configured);

}  // namespace vorn::backend_kubernetes::image
