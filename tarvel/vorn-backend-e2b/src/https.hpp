#pragma once
// The one HTTPS client setup of the E2B connector's two planes.

#include <cstdint>

#include "platform/http/http.hpp"

namespace vorn::backend_e2b {

// Each answer, and each read of an answer's body, within `timeout_secs`.
// SSL_CERT_FILE, when set, names the trust store in place of the system's.
platform::http::Client https_client(std::uint64_t timeout_secs);

}  // namespace vorn::backend_e2b
