#pragma once
// Channel templates of the owner's desktop application: where its file
// lies, the records as far as `channels create --template` reads them, and
// the lookup of one template by name. The file is only ever read.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result/result.hpp"
#include "vorn-cli/src/error.hpp"

namespace vorn::cli::commands::channel_templates {

// The directory below the per-user configuration directory that the
// desktop application keeps its data in.
inline constexpr std::string_view kDesktopBundleId = "dev.vorn.desktop";

inline constexpr std::string_view default_channel_type = "stream";
inline constexpr std::string_view default_visibility = "open";

struct TemplateAgentRoster {
  std::vector<std::string> teams;     // "teamId" of each entry, in order
  std::vector<std::string> personas;  // "personaId" of each entry, in order
};

struct ChannelTemplateRecord {
  std::string name;
  std::optional<std::string> description;
  std::string channel_type{default_channel_type};
  std::string visibility{default_visibility};
  std::optional<std::string> canvas_template;
  TemplateAgentRoster agents;
};

// The override as typed, else <config dir>/<bundle id>/templates/channel-templates.json.
[[nodiscard]] Result<std::string> resolve_templates_path(const std::optional<std::string>& override_path);
// Same, with the configuration directory given (nullopt: none).
[[nodiscard]] Result<std::string> templates_path_in(const std::optional<std::string>& override_path,
                                                    const std::optional<std::string>& config_dir);
// The platform's per-user configuration directory: $XDG_CONFIG_HOME when
// absolute, else $HOME/.config.
std::optional<std::string> user_config_dir();

// The records of the text, in order; the message names what is wrong.
[[nodiscard]] vorn::Result<std::vector<ChannelTemplateRecord>, std::string> parse_templates(std::string_view text);
[[nodiscard]] Result<std::vector<ChannelTemplateRecord>> load_templates(const std::string& path);
// The first record whose name equals `name` apart from ASCII case.
[[nodiscard]] Result<ChannelTemplateRecord> find_template(const std::string& path, std::string_view name);

}  // namespace vorn::cli::commands::channel_templates
