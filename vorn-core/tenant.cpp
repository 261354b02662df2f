#include "vorn-core/tenant.hpp"

#include "platform/text/ascii.hpp"
#include "platform/text/text.hpp"
#include "platform/url/url.hpp"

namespace vorn::core {

std::string normalize_host(std::string_view host) {
  std::string out(platform::text::trim(host));
  platform::text::ascii::lower_in_place(out);
  if (out.ends_with(":443")) {
    out.resize(out.size() - 4);
  } else if (out.ends_with(":80")) {
    out.resize(out.size() - 3);
  }
  if (out.ends_with('.')) out.pop_back();
  return out;
}

std::string relay_url_authority(std::string_view url) {
  auto parsed = platform::url::parse(url);
  if (!parsed || !parsed->host || parsed->host->empty()) return std::string();
  return normalize_host(parsed->host_port());
}

}  // namespace vorn::core
