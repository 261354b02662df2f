#pragma once
// The base prompt: the agent's orientation in a Vorn workspace (who it is in
// a session, the `vorn` client, communication rules, the workspace, memory,
// engineering and autonomy rules), the default body of the "base" section.

#include <optional>
#include <string>
#include <string_view>

namespace vorn::acp {

namespace config {
struct Config;
}

// The built-in orientation text (Markdown).
std::string_view builtin_base_prompt();

// The configured base prompt: none with the option that disables it, the
// configured file's text, else the built-in text.
std::optional<std::string> resolve_base_prompt(const config::Config& config);

}  // namespace vorn::acp
