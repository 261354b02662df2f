#pragma once
// Reconnect policy: the delay tables of the quick tries and of the endless
// ladder, and the two error classifiers.

#include <chrono>
#include <cstdint>

#include "vorn-acp/src/relay/error.hpp"
#include "vorn-acp/src/relay/state.hpp"

namespace vorn::acp::relay {

inline constexpr std::uint64_t kAutonomousAttempts = 5;
inline constexpr std::uint64_t kDnsRetriesPerBurst = 10;
inline constexpr std::chrono::seconds kDnsFlatDelay{2};

// Before jitter: 1, 2, 4, 8 s after failed try 1 to 4.
Duration autonomous_retry_delay(std::uint64_t attempt);
// Before jitter: 1, 2, 4, 8, 16, 32 s for rungs 0 to 5, then 60 s.
Duration ladder_delay(std::uint64_t rung);

// A name-resolution failure: retried after a flat delay that uses up no try.
bool is_dns_error(const RelayError& error);
// An error the first connect must not retry.
bool is_terminal_connect_error(const RelayError& error);

}  // namespace vorn::acp::relay
