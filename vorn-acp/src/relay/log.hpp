#pragma once
// The relay link's log records: target "vorn_acp::relay".

#include <chrono>
#include <string>
#include <string_view>

#include "platform/log/log.hpp"

namespace vorn::acp::relay::log {

inline constexpr std::string_view kTarget = "vorn_acp::relay";
using platform::log::Fields;

inline void debug(std::string_view message, Fields fields = {}) { platform::log::debug(kTarget, message, fields); }
inline void info(std::string_view message, Fields fields = {}) { platform::log::info(kTarget, message, fields); }
inline void warn(std::string_view message, Fields fields = {}) { platform::log::warn(kTarget, message, fields); }

// A duration in seconds with one decimal and the unit: "1.2s".
std::string seconds_1(std::chrono::nanoseconds d);

}  // namespace vorn::acp::relay::log
