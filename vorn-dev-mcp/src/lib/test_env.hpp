#pragma once
// For tests: an environment lookup over a fixed set of variables.

#include <map>
#include <optional>
#include <string>

#include "platform/args/args.hpp"

namespace vorn::dev_mcp::test_support {

inline platform::args::EnvLookup env_of(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](const std::string& name) -> std::optional<std::string> {
    const auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

}  // namespace vorn::dev_mcp::test_support
