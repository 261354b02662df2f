#pragma once
// The output format of --format and the value sets the command groups share.
// Each value is parsed from and displayed as its word, letter case counting.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/args/args.hpp"

namespace vorn::cli {

// Handed to messages, channels, users, feed and moderation only.
enum class OutputFormat { Json, Compact };
enum class ChannelType { Stream, Forum };
enum class ChannelVisibility { Open, Private };
enum class PresenceStatus { Online, Away, Offline };
enum class RespondToArg { OwnerOnly, Anyone };
// The least role that may push to refs a protection rule matches.
enum class RepoPushRole { Owner, Admin, Member };
enum class ProjectVisibility { Listed, Unlisted };

std::string_view to_string(OutputFormat value);
std::string_view to_string(ChannelType value);
std::string_view to_string(ChannelVisibility value);
std::string_view to_string(PresenceStatus value);
std::string_view to_string(RespondToArg value);
std::string_view to_string(RepoPushRole value);
std::string_view to_string(ProjectVisibility value);

// The respond-to policy as an agent update draft carries it.
std::string to_wire(RespondToArg value);

std::optional<OutputFormat> parse_output_format(std::string_view word);
std::optional<ChannelType> parse_channel_type(std::string_view word);
std::optional<ChannelVisibility> parse_channel_visibility(std::string_view word);
std::optional<PresenceStatus> parse_presence_status(std::string_view word);
std::optional<RespondToArg> parse_respond_to(std::string_view word);
std::optional<RepoPushRole> parse_repo_push_role(std::string_view word);
std::optional<ProjectVisibility> parse_project_visibility(std::string_view word);

// For Arg::possible_values, in declaration order.
std::vector<platform::args::PossibleValue> output_format_values();
std::vector<platform::args::PossibleValue> channel_type_values();
std::vector<platform::args::PossibleValue> channel_visibility_values();
std::vector<platform::args::PossibleValue> presence_status_values();
std::vector<platform::args::PossibleValue> respond_to_values();
// With their help texts.
std::vector<platform::args::PossibleValue> repo_push_role_values();
std::vector<platform::args::PossibleValue> project_visibility_values();

}  // namespace vorn::cli
