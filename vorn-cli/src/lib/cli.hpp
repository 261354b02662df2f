#pragma once
// The command line of the relay client `vorn`: global options, the 26
// top-level commands, the top-level help page, and the entry that parses,
// runs one command and gives the process status.

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/args/args.hpp"
#include "platform/async/asio.hpp"
#include "vorn-cli/src/commands/agent.hpp"
#include "vorn-cli/src/commands/agents.hpp"
#include "vorn-cli/src/commands/channels.hpp"
#include "vorn-cli/src/commands/dms.hpp"
#include "vorn-cli/src/commands/emoji.hpp"
#include "vorn-cli/src/commands/feed.hpp"
#include "vorn-cli/src/commands/gifs.hpp"
#include "vorn-cli/src/commands/issues.hpp"
#include "vorn-cli/src/commands/login.hpp"
#include "vorn-cli/src/commands/mem.hpp"
#include "vorn-cli/src/commands/messages.hpp"
#include "vorn-cli/src/commands/moderation.hpp"
#include "vorn-cli/src/commands/notes.hpp"
#include "vorn-cli/src/commands/pack.hpp"
#include "vorn-cli/src/commands/patches.hpp"
#include "vorn-cli/src/commands/pr.hpp"
#include "vorn-cli/src/commands/projects.hpp"
#include "vorn-cli/src/commands/reactions.hpp"
#include "vorn-cli/src/commands/repos.hpp"
#include "vorn-cli/src/commands/social.hpp"
#include "vorn-cli/src/commands/upload.hpp"
#include "vorn-cli/src/commands/users.hpp"
#include "vorn-cli/src/commands/workflows.hpp"
#include "vorn-cli/src/lib/values.hpp"

namespace vorn::cli {

inline constexpr std::string_view kDefaultRelayUrl = "http://localhost:3000";

// One alternative per command word, in display order.
using Cmd = std::variant<commands::login::LoginCmd,             // login
                         commands::agent::AgentCmd,             // agent
                         commands::agent::OnboardArgs,          // onboard
                         commands::agents::AgentsCmd,           // agents
                         commands::messages::MessagesCmd,       // messages
                         commands::channels::ChannelsCmd,       // channels
                         commands::channels::CanvasCmd,         // canvas
                         commands::reactions::ReactionsCmd,     // reactions
                         commands::emoji::EmojiCmd,             // emoji
                         commands::gifs::GifsCmd,               // gifs
                         commands::dms::DmsCmd,                 // dms
                         commands::users::UsersCmd,             // users
                         commands::workflows::WorkflowsCmd,     // workflows
                         commands::feed::FeedCmd,               // feed
                         commands::social::SocialCmd,           // social
                         commands::notes::NotesCmd,             // notes
                         commands::repos::ReposCmd,             // repos
                         commands::projects::ProjectsCmd,       // projects
                         commands::patches::PatchesCmd,         // patches
                         commands::issues::IssuesCmd,           // issues
                         commands::pr::PrCmd,                   // pr
                         commands::upload::MediaCmd,            // media
                         commands::upload::UploadCmd,           // upload
                         commands::mem::MemCmd,                 // mem
                         commands::pack::PackCmd,               // pack
                         commands::moderation::ModerationCmd>;  // moderation

// The parsed command line.
struct Cli {
  std::string relay;
  std::optional<std::string> private_key;  // hex or nsec; wiped by `run`
  std::optional<std::string> auth_tag;
  OutputFormat format = OutputFormat::Json;
  Cmd command;
};

// The complete command definition, built fresh for every parse: the global
// options, the 26 commands with their subtrees and the help pages.
platform::args::Command build_command();

// Parses the whole argument list (program name first). Help requests come
// back as errors of the parser's help kind.
std::expected<Cli, platform::args::ParseError> parse_args(
    std::span<const std::string> args, const platform::args::EnvLookup& env = platform::args::process_env());

// The whole life of one invocation: parse, run one command, print the help
// page or the error line. Returns the process status (0 to 5); the caller
// ends the process with it at once.
platform::async::awaitable<int> run_from_args(std::vector<std::string> args);

// Repairs an owner attestation whose quotes a shell removed:
// [auth, <owner>, , <sig>] becomes ["auth","<owner>","","<sig>"]. Anything
// else comes back trimmed.
std::string normalize_auth_tag_input(std::string_view input);

}  // namespace vorn::cli
