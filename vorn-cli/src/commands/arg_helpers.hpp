#pragma once
// Small helpers the command groups share for defining long options and
// reading their values back.

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/args/args.hpp"

namespace vorn::cli::commands::arg_helpers {

// --<id with '-' for '_'> <VALUE_NAME>, with its help text.
inline platform::args::Arg option(std::string id, std::string value_name, std::string help) {
  platform::args::Arg arg(std::move(id));
  arg.long_name().value_name(std::move(value_name)).help(std::move(help));
  return arg;
}

inline platform::args::Arg required(std::string id, std::string value_name, std::string help) {
  return option(std::move(id), std::move(value_name), std::move(help)).required();
}

inline std::optional<std::string> text(const platform::args::Matches& m, std::string_view id) {
  const auto value = m.get(id);
  if (!value) return std::nullopt;
  return std::string(*value);
}

// The value of a required option (the parser has seen it).
inline std::string required_text(const platform::args::Matches& m, std::string_view id) {
  return text(m, id).value_or("");
}

}  // namespace vorn::cli::commands::arg_helpers
