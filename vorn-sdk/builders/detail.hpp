#pragma once
// Private to the builder sources: early return of a failed step and the
// final assembly of an event.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vorn-sdk/builders/common.hpp"

// Evaluates a Result-returning expression and returns its error from the
// enclosing builder when it failed.
#define VORN_SDK_TRY(expr)                                                                                        \
  do {                                                                                                            \
    if (auto vorn_sdk_try_r = (expr); !vorn_sdk_try_r) return std::unexpected(std::move(vorn_sdk_try_r.error())); \
  } while (false)

namespace vorn::sdk::builders::detail {

inline UnsignedEvent make_event(std::uint16_t kind, std::vector<Tag> tags, std::string_view content,
                                bool allow_self_tagging = false) {
  UnsignedEvent ev;
  ev.kind = kind;
  ev.tags = std::move(tags);
  ev.content = std::string(content);
  ev.allow_self_tagging = allow_self_tagging;
  return ev;
}

}  // namespace vorn::sdk::builders::detail
