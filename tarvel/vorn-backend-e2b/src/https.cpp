/*
 * Gives the E2B connector's HTTP client one limit for both connecting and answering, and a trust
 * store the environment can name.
 */
#include "tarvel/vorn-backend-e2b/src/https.hpp"

#include <algorithm>
#include <chrono>
#include <cstdlib>

namespace vorn::backend_e2b {

platform::http::Client https_client(std::uint64_t timeout_secs) {
  platform::http::ClientOptions options;
  // Capped at 100 years (3153600000 seconds) before the times 1000, so a huge timeout_secs cannot
  // wrap.
  const auto limit = std::chrono::milliseconds(std::min<std::uint64_t>(timeout_secs, 100ull * 365 * 86400) * 1000);
  options.timeout = limit;
  options.connect_timeout = limit;
  options.user_agent = "vorn-backend-e2b";
  // An empty SSL_CERT_FILE counts as unset.
  if (const char* trust = std::getenv("SSL_CERT_FILE"); trust != nullptr && *trust != '\0') options.ca_file = trust;
  return platform::http::Client(options);
}

}  // namespace vorn::backend_e2b
