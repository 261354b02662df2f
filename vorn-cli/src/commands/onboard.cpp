/*
 * Defines the onboard command, which provisions an agent into a folder of its own and then asks
 * the relay whether it answers as that agent. cmd_onboard settles the name, relay and folder
 * first, so that a refusal comes before a folder is made or a sign-in starts. It then makes sure
 * of a token, hands the work to agent::run_add, and reads the written config back for the probe.
 * Errors up to and including run_add end the command; a failed probe changes only what is printed.
 * A dry run takes the same path but creates no folder and starts no sign-in.
 */
#include "vorn-cli/src/commands/onboard.hpp"

#include <filesystem>

#include "platform/async/asio.hpp"
#include "platform/fs/fs.hpp"
#include "platform/json/json.hpp"
#include "platform/nostr/keys.hpp"
#include "platform/nostr/relay_url.hpp"
#include "platform/secret/secret.hpp"
#include "platform/text/text.hpp"
#include "platform/time/time.hpp"
#include "platform/url/url.hpp"
#include "vorn-cli/src/client/client.hpp"
#include "vorn-cli/src/commands/arg_helpers.hpp"
#include "vorn-cli/src/commands/login.hpp"
#include "vorn-cli/src/output.hpp"
#include "vorn-sdk/nip_oa.hpp"

namespace vorn::cli::commands::onboard {

namespace {

namespace args = platform::args;
namespace fs = std::filesystem;

void out(const std::string& text) { write_stdout(text); }
void err(const std::string& text) { write_stderr(text); }

// The escapes E2 80 94 spell a UTF-8 dash. A hex escape takes in all hex digits that follow it, so
// text beginning with 0-9 or a-f must not come directly after one in the same literal.
constexpr std::string_view kLongAbout =
    "`vorn onboard <name>` \xE2\x80\x94 the guided, one-command path to a live agent.\n\n"
    "It composes `vorn agent add` and removes its three traps: the global relay default is a loopback development "
    "address, so a loopback relay is replaced by the production relay; the folder a client session starts in is the "
    "identity it posts as, so every agent gets a dedicated folder and the project-local file lands there; and "
    "provisioning needs a cached sign-in token, so onboarding signs you in itself and then continues.";

}  // namespace

// The ids given here, such as "dry_run", are the keys that from_matches looks up, so both have to
// change together.
args::Command command() {
  return args::Command("onboard")
      .about("`vorn onboard <name>` \xE2\x80\x94 the guided, one-command path to a live agent")
      .long_about(std::string(kLongAbout))
      .arg(args::Arg("name").value_name("NAME").required().help(
          "Agent name to provision (also the default folder name)"))
      .arg(
          arg_helpers::option("dir", "DIR",
                              "Directory to create and provision into. Defaults to `~/vorn-agents/<name>`. The agent's "
                              "`.mcp.json` is written here, and the folder a session launches from is the identity it "
                              "posts as \xE2\x80\x94 so each agent gets its own")
              .value_path())
      .arg(agent::platform_arg("Target harness config to wire (see `vorn agent add`)"))
      .arg(arg_helpers::option("owner", "OWNER",
                               "Override the owner (defaults to the cached login token's owner claim)"))
      .arg(arg_helpers::option("budget_ref", "BUDGET_REF",
                               "Override the budget attribution handle (defaults to `notional:<owner>`)"))
      .arg(arg_helpers::option("mcp_command", "MCP_COMMAND",
                               "Command the MCP entry should launch (defaults to `vorn-mcp`)")
               .default_value(std::string(agent::kDefaultMcpCommand)))
      .arg(arg_helpers::flag(
          "dry_run",
          "Show what would happen \xE2\x80\x94 including the resolved relay and directory \xE2\x80\x94 "
          "without a network call or any file write"))
      .arg(arg_helpers::flag("skip_connector_check", "Provision even though the MCP command is not on PATH"))
      .arg(arg_helpers::flag("allow_local_relay",
                             "Provision against a loopback relay instead of substituting production. For genuine "
                             "local-relay development"))
      .arg(arg_helpers::flag("no_login",
                             "Fail instead of starting an interactive sign-in when no cached token is present. For "
                             "scripted setups that provide the token out of band"))
      .arg(arg_helpers::option("token_path", "TOKEN_PATH", "Override the cached-token path (mainly for testing)")
               .value_path())
      .arg(arg_helpers::flag("replace",
                             "Overwrite an existing `vorn` MCP entry in the folder that holds another agent's private "
                             "key (that key is lost unless you kept a copy)"));
}

MatchResult<OnboardArgs> from_matches(const args::Matches& m) {
  OnboardArgs a;
  a.name = arg_helpers::required_text(m, "name");
  a.dir = arg_helpers::text(m, "dir");
  // Without a platform argument the text is claude-code, and a text that does not parse ends at
  // the same platform.
  a.platform = agent::parse_platform(m.get_or("platform", "claude-code")).value_or(agent::Platform::ClaudeCode);
  a.owner = arg_helpers::text(m, "owner");
  a.budget_ref = arg_helpers::text(m, "budget_ref");
  a.mcp_command = m.get_or("mcp_command", agent::kDefaultMcpCommand);
  a.dry_run = m.flag("dry_run");
  a.skip_connector_check = m.flag("skip_connector_check");
  a.allow_local_relay = m.flag("allow_local_relay");
  a.no_login = m.flag("no_login");
  a.token_path = arg_helpers::text(m, "token_path");
  a.replace = m.flag("replace");
  return a;
}

// Moves both values into by-value parameters, which the coroutine keeps in its own frame, so they
// outlive this call.
CommandTask dispatch(OnboardArgs args, RelayChoice relay) { return cmd_onboard(std::move(args), std::move(relay)); }

// Returns the relay to use and whether it was substituted; the flag is what makes cmd_onboard
// print its notice. A loopback relay that came from the default becomes the production one with
// true, while the same address named by the user comes back unchanged with false.
std::pair<std::string, bool> resolve_onboard_relay(const RelayChoice& relay, bool allow_local_relay) {
  // A relay the user named is theirs, loopback or not; `agent add` refuses
  // a loopback one unless --allow-local-relay says it is meant.
  if (allow_local_relay || relay.given || !agent::is_loopback_relay(relay.url)) return {relay.url, false};
  return {std::string(agent::kProdRelay), true};
}

// Returns the refusal, or nullopt when the relay may be used. The address is judged in its http
// form, so one check covers both the ws and http spellings. A URL that cannot be parsed gets no
// pass from the https test.
std::optional<CliError> refuse_relay_transport(std::string_view relay_url) {
  const std::string http_url = platform::nostr::http_base_url(relay_url);
  if (const auto parsed = platform::url::parse(http_url); parsed && parsed->scheme == "https") return std::nullopt;
  if (platform::url::is_plain_http_to_loopback(http_url)) return std::nullopt;
  return CliError::user("refusing to onboard against the relay at " + std::string(relay_url) +
                        ": it must be reached over wss or https, because onboarding signs a request to it as the new "
                        "agent (plain ws or http is accepted only for a loopback address such as 127.0.0.1)");
}

// A given folder is used exactly as passed. Otherwise the name must already have been checked for
// separators: joining an absolute path with the / operator would discard the home part, and the
// agent would land somewhere else.
Result<std::string> resolve_onboard_dir(const std::optional<std::string>& dir, const std::string& name) {
  if (dir) return *dir;
  const auto home = ivra_provision::home_dir();
  if (!home) return std::unexpected(CliError::other("could not determine your home directory \xE2\x80\x94 pass --dir"));
  return (fs::path(*home) / "vorn-agents" / name).string();
}

std::string summary(const VerifyOutcome& outcome) {
  if (std::holds_alternative<Verified>(outcome)) return "verified: the relay answered as this agent";
  if (const auto* n = std::get_if<NotVerified>(&outcome))
    return "NOT verified: the relay did not answer as this agent \xE2\x80\x94 " + n->reason;
  // Skipped is what remains after the two tests above. If the variant gains another alternative,
  // std::get throws here until a branch is added for it.
  return "not verified (" + std::get<Skipped>(outcome).reason + ")";
}

VerifyOutcome verify_outcome_from(const Result<void>& probe) {
  if (probe) return Verified{};
  return NotVerified{probe.error().message()};
}

// Separates two kinds of failure: whatever stops the question from being asked is Skipped, and a
// failed query is NotVerified. Neither is an error to the caller, because the agent is already
// wired by then.
platform::async::awaitable<VerifyOutcome> probe_agent_reachable(mcp_config::WiredIdentity identity) {
  auto keys = platform::nostr::SecretKey::parse(identity.secret);
  // Wiped as soon as the key is parsed and ahead of the first co_return, so the text form does not
  // linger in this copy on an early exit or while the coroutine waits for the network.
  platform::secret::secure_wipe(identity.secret);
  if (!keys) co_return Skipped{"the key written to the config did not parse: " + keys.error().message()};
  std::optional<sdk::nip_oa::ParsedAuthTag> tag;
  if (identity.auth_tag) {
    // Parsed here so that a malformed tag is reported as such; the client receives both the parsed
    // tag and its original text.
    auto parsed = sdk::nip_oa::parse_auth_tag(*identity.auth_tag);
    if (!parsed) co_return Skipped{"owner auth tag did not parse: " + parsed.error().message()};
    tag = std::move(*parsed);
  }
  // Taken now because the key is moved into the client below.
  const std::string agent_hex = keys->public_key().to_hex();
  // Plain http goes to the loopback address the relay check judged, not to
  // a name the resolver could answer otherwise.
  const std::string relay_http =
      platform::url::plain_http_loopback_url(identity.relay_http).value_or(identity.relay_http);
  auto made = client::VornClient::create(relay_http, std::move(*keys), std::move(tag), identity.auth_tag);
  if (!made) co_return Skipped{made.error().message()};
  platform::json::Json filter = {{"kinds", {39002}}, {"#p", {agent_hex}}};
  auto events = co_await made->query_pages(std::move(filter), 1);
  // Only an error counts against the agent. An answer with no events still shows that the relay
  // served the request, so it ends as Verified.
  Result<void> probe;
  if (!events) probe = std::unexpected(std::move(events.error()));
  co_return verify_outcome_from(probe);
}

void print_onboard_next_steps(const std::string& name, const std::string& folder, const agent::AddOutcome& outcome,
                              const VerifyOutcome& verify) {
  // The steps tell the user to start a session from the folder, which makes sense only once the
  // entry has been written there.
  if (!std::holds_alternative<agent::Wired>(outcome)) return;
  std::string text = "\nNext:\n  cd " + folder + "\n  claude             # start a session AS " + name +
                     "\n\nThe folder you launch from is the identity you post as \xE2\x80\x94 always start " + name +
                     " from " + folder + ".";
  // Covers NotVerified and Skipped alike, since in both cases the user has no confirmation from
  // the relay.
  if (!std::holds_alternative<Verified>(verify))
    text += "\n\nThe identity is wired but unverified. `vorn channels list` from " + folder +
            " runs the same check by hand and prints the relay's own error.";
  out(text + "\n");
}

CommandTask cmd_onboard(OnboardArgs args, RelayChoice relay) {
  // The trimmed name is the one used from here on for the folder, the messages and the
  // provisioning, so " ada " and "ada" mean the same agent.
  const std::string name(platform::text::trim(args.name));
  if (name.empty()) co_return std::unexpected(CliError::user("agent name is required"));
  // The two dot names contain no separator but would still leave the agent without a folder of its
  // own: under ~/vorn-agents, "." is that folder itself and ".." is the home directory. Both kinds
  // of slash are refused on each platform.
  if (name.find('/') != std::string::npos || name.find('\\') != std::string::npos || name == "." || name == "..")
    co_return std::unexpected(CliError::user("invalid agent name " + platform::text::quoted(name) +
                                             ": it becomes a folder name, so it cannot contain a path separator"));
  // From here on relay_url is the address to use; relay.url may still hold the loopback default
  // that was replaced.
  const auto [relay_url, replaced] = resolve_onboard_relay(relay, args.allow_local_relay);
  // Before anything is signed in, made or minted.
  if (auto refused = refuse_relay_transport(relay_url)) co_return std::unexpected(std::move(*refused));
  auto dir = resolve_onboard_dir(args.dir, name);
  if (!dir) co_return std::unexpected(std::move(dir.error()));
  // Guards a folder passed with --dir as well as the default one, and comes before the folder is
  // created. If the home directory is unknown there is nothing to compare with and the check is
  // passed over.
  if (const auto home = ivra_provision::home_dir(); home && mcp_config::is_home_dir(*dir, *home))
    co_return std::unexpected(CliError::other(mcp_config::home_refusal_message(*home)));
  const std::string config_path = mcp_config::project_local_path(*dir);
  if (replaced)
    err("no relay set \xE2\x80\x94 onboarding against production " + std::string(agent::kProdRelay) +
        ". Pass --relay <url> for another relay, or --allow-local-relay for a dev relay.\n");
  if (args.dry_run) {
    err("would create " + *dir + " and provision there\n");
  } else {
    std::error_code ec;
    // A folder that already exists is no error, so the command can be run again for the same
    // agent. The error_code form keeps a failure from being thrown.
    fs::create_directories(*dir, ec);
    if (ec)
      co_return std::unexpected(
          CliError::other("could not create " + *dir + ": " + platform::fs::os_error_reason(ec.value())));
    err("onboarding " + platform::text::quoted(name) + " in " + *dir + "\n");
  }

  std::string token_path;
  if (args.token_path) {
    token_path = *args.token_path;
  } else {
    // Found once and kept in token_path, because the cache lookup, the sign-in and run_add must
    // all use the same file.
    auto path = ivra_provision::token_cache_path();
    if (!path) co_return std::unexpected(std::move(path.error()));
    token_path = std::move(*path);
  }
  const std::string base = ivra_provision::ivra_base();
  // No usable token for this service (none, expired, or another service's):
  // a new sign-in here. A cache that could not be read is no such case: a
  // sign-in would overwrite what may well be a good token.
  auto cached = ivra_provision::load_cached_token(token_path, base);
  if (!cached && cached.error().category() != CliError::Category::Auth)
    co_return std::unexpected(std::move(cached.error()));
  // With --no-login or in a dry run a missing token is not reported here; the run goes on and
  // leaves it to run_add.
  if (!cached && !args.no_login && !args.dry_run) {
    err("not signed in yet \xE2\x80\x94 starting Tovi sign-in, then continuing.\n");
    // The sign-in writes the token where provisioning will read it.
    if (auto signed_in = login::sign_in(base, token_path, false, platform::time::system_clock()); !signed_in)
      co_return std::unexpected(std::move(signed_in.error()));
  }

  // Carries the user's choices over to the add step. The token path is the resolved one and the
  // relay goes to run_add separately, after substitution. allow_local_relay has to be passed on
  // too, because the add step makes its own loopback check.
  agent::AddArgs add;
  add.name = name;
  add.platform = args.platform;
  add.owner = args.owner;
  add.budget_ref = args.budget_ref;
  add.mcp_command = args.mcp_command;
  add.dry_run = args.dry_run;
  add.skip_connector_check = args.skip_connector_check;
  add.allow_local_relay = args.allow_local_relay;
  add.token_path = token_path;
  add.replace = args.replace;
  const auto http = ivra_provision::make_client();
  auto outcome = agent::run_add(config_path, add, relay_url, token_path, base, http);
  if (!outcome) co_return std::unexpected(std::move(outcome.error()));
  // Printed before the probe, so the result of the provisioning is on screen even if the relay is
  // slow to answer.
  agent::print_outcome(*outcome);

  // A placeholder for outcomes other than Wired. Its reason is not printed, since the summary
  // below and the next steps both require Wired.
  VerifyOutcome verify = Skipped{"nothing was wired"};
  if (std::holds_alternative<agent::Wired>(*outcome)) {
    // Reads the identity back from the file, so the probe tests what was really written there and
    // not the values held in memory. A file that cannot be read back turns into Skipped and does
    // not fail the command.
    auto identity = mcp_config::read_wired_identity(config_path);
    if (!identity)
      verify = Skipped{identity.error().message()};
    else
      verify = co_await probe_agent_reachable(std::move(*identity));
    out(summary(verify) + "\n");
  }
  print_onboard_next_steps(name, *dir, *outcome, verify);
  // Reached with success even when the probe failed: the provisioning is done, and the printed
  // summary carries the doubt.
  co_return CommandResult{};
}

}  // namespace vorn::cli::commands::onboard
