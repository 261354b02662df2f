// The command table of `vorn`: one row per top-level command, in display
// order. A row holds the word, the help text, whether the command is a group
// (it then requires a subcommand), and how it is defined, read back and run.
//
// A group:
//   1. src/commands/<group>.hpp/.cpp with
//        [[gnu::cold]] platform::args::Command command();
//        MatchResult<Record> from_matches(const platform::args::Matches&);
//        CommandTask dispatch(Record, ...);  // what it takes: lib/row.hpp
//   2. here: its header and its row
//        built<g::command, g::from_matches, g::dispatch>("word", "help text", kGroup);
//   3. vorn-cli/CMakeLists.txt: vorn_cli_group(<group>).
//
// A group's definition is built at most once a run, so command() is declared
// cold and clang compiles it for size: at -O3 the inlined builder chains of
// the groups' definitions came to nearly half a megabyte of vorn-dev-mcp.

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
#include "vorn-cli/src/commands/onboard.hpp"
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
#include "vorn-cli/src/lib/row.hpp"

namespace vorn::cli {

namespace {

// Display order is the order of the rows, so moving a row moves the command in the listing. The
// two kLeaf rows, login and onboard, take their arguments directly, without a subcommand. One
// namespace may serve two rows if it offers a second set of three functions: channels also
// supplies canvas, and upload also supplies media. In the help texts the bytes E2 80 94 are a
// UTF-8 dash. The space after \x94 matters, because a hex escape runs on for as long as hex digits
// follow: a letter from a to f right behind it would be read as part of the number.
const TopCommand kCommands[] = {
    built<commands::login::command, commands::login::from_matches, commands::login::dispatch>(
        "login", "Sign in to Ivra and cache a provisioning token (#154)", kLeaf),
    built<commands::agent::command, commands::agent::from_matches, commands::agent::dispatch>(
        "agent", "Self-service agent onboarding \xE2\x80\x94 provision + wire local MCP config (#154)", kGroup),
    built<commands::onboard::command, commands::onboard::from_matches, commands::onboard::dispatch>(
        "onboard",
        "Guided one-command onboarding \xE2\x80\x94 create a dedicated folder, provision against production, "
        "and wire the project-local MCP config (#882)",
        kLeaf),
    built<commands::agents::command, commands::agents::from_matches, commands::agents::dispatch>(
        "agents", "Draft owner-reviewed agent creation and updates", kGroup),
    built<commands::messages::command, commands::messages::from_matches, commands::messages::dispatch>(
        "messages", "Send, read, search, and manage messages", kGroup),
    built<commands::channels::command, commands::channels::from_matches, commands::channels::dispatch>(
        "channels", "Create, configure, and manage channels", kGroup),
    built<commands::channels::canvas_command, commands::channels::canvas_from_matches,
          commands::channels::dispatch_canvas>("canvas", "Get and set channel canvas documents", kGroup),
    built<commands::reactions::command, commands::reactions::from_matches, commands::reactions::dispatch>(
        "reactions", "Add, remove, and list emoji reactions", kGroup),
    built<commands::emoji::command, commands::emoji::from_matches, commands::emoji::dispatch>(
        "emoji", "Manage your custom emoji set (workspace palette is the union of all members' sets)", kGroup),
    built<commands::gifs::command, commands::gifs::from_matches, commands::gifs::dispatch>(
        "gifs", "Search and share GIFs via the relay's KLIPY proxy", kGroup),
    built<commands::dms::command, commands::dms::from_matches, commands::dms::dispatch>(
        "dms", "List, open, and manage direct messages", kGroup),
    built<commands::users::command, commands::users::from_matches, commands::users::dispatch>(
        "users", "Look up users and manage profiles and presence", kGroup),
    built<commands::workflows::command, commands::workflows::from_matches, commands::workflows::dispatch>(
        "workflows", "Create, trigger, and manage workflows", kGroup),
    built<commands::feed::command, commands::feed::from_matches, commands::feed::dispatch>(
        "feed", "Read the activity feed", kGroup),
    built<commands::social::command, commands::social::from_matches, commands::social::dispatch>(
        "social", "Publish notes and manage the social graph (NIP-01/02)", kGroup),
    built<commands::notes::command, commands::notes::from_matches, commands::notes::dispatch>(
        "notes", "Publish and edit long-form NIP-23 notes \xE2\x80\x94 team knowledge base", kGroup),
    built<commands::repos::command, commands::repos::from_matches, commands::repos::dispatch>(
        "repos", "Announce and discover git repositories (NIP-34)", kGroup),
    built<commands::projects::command, commands::projects::from_matches, commands::projects::dispatch>(
        "projects", "Create and manage multi-repo projects (NIP-MP)", kGroup),
    built<commands::patches::command, commands::patches::from_matches, commands::patches::dispatch>(
        "patches", "Send, get, list, and set status on git patches (NIP-34)", kGroup),
    built<commands::issues::command, commands::issues::from_matches, commands::issues::dispatch>(
        "issues", "Create, get, list, and set status on git issues (NIP-34)", kGroup),
    built<commands::pr::command, commands::pr::from_matches, commands::pr::dispatch>(
        "pr", "Open, update, list, and set status on git pull requests (NIP-34)", kGroup),
    built<commands::upload::media_command, commands::upload::media_from_matches, commands::upload::dispatch_media>(
        "media", "Upload and download relay Blossom media", kGroup),
    built<commands::upload::command, commands::upload::from_matches, commands::upload::dispatch>(
        "upload", "Upload files to the relay's Blossom store", kGroup),
    built<commands::mem::command, commands::mem::from_matches, commands::mem::dispatch>(
        "mem", "Agent riviru management \xE2\x80\x94 persistent memory per NIP-AE", kGroup),
    built<commands::pack::command, commands::pack::from_matches, commands::pack::dispatch>(
        "pack", "Persona pack operations (local, no relay connection needed)", kGroup),
    built<commands::moderation::command, commands::moderation::from_matches, commands::moderation::dispatch>(
        "moderation", "Community moderation \xE2\x80\x94 reports queue, bans, timeouts, audit trail", kGroup),
};

// The array takes its length from its rows, so a row lost or added by accident would otherwise
// compile silently. Whoever adds or removes a command changes this number in the same edit. The
// check counts rows and no more: a row pasted twice in place of another still gives 26.
static_assert(std::size(kCommands) == 26);

}  // namespace

// The array is private to this source file, and this is how other code gets to see it. The span
// points at static storage, so callers may keep it after the call without copying the rows. It is
// a view of const rows, which callers can read but not alter.
std::span<const TopCommand> top_commands() { return kCommands; }

// Wraps a result that is already known as a task, for functions that must return a CommandTask but
// have nothing to wait for. The result is taken by value on purpose: a coroutine keeps its
// parameters in its own frame, so the value lasts until the task is awaited. With a reference
// parameter, the temporary passed by Cmd::run would be gone by then.
CommandTask ready(CommandResult result) { co_return result; }

// A Cmd that was not made from a row has a null row_ and answers with an empty word, so callers
// can ask without testing first.
std::string_view Cmd::word() const { return row_ != nullptr ? row_->word : std::string_view(); }

// Without a row the answer is Needs::nothing, so an empty Cmd asks for no preparation before it is
// run. The error for such a command then comes from run, which tests record_ and not row_.
Needs Cmd::needs() const { return row_ != nullptr ? row_->needs : Needs::nothing; }

// This is a plain function and not a coroutine: the test of record_ and the call of the record's
// own run happen at once, and the task that comes back is handed on as it is. The context goes
// along by reference, so the caller has to keep it alive until the task has finished.
CommandTask Cmd::run(RunContext& context) {
  // The missing record is reported as an ordinary failed result, through the same task type as a
  // real command, so the caller needs no separate path for it.
  if (!record_) return ready(std::unexpected(CliError::other("internal error: command without a handler")));
  return record_->run(context);
}

}  // namespace vorn::cli
