#include "vorn-cli/src/commands/agent.hpp"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <variant>

#include <sys/stat.h>

#include "platform/async/asio.hpp"
#include "platform/fs/fs.hpp"
#include "platform/json/json.hpp"
#include "platform/nostr/relay_url.hpp"
#include "platform/secret/secret.hpp"
#include "platform/text/text.hpp"
#include "platform/url/url.hpp"
#include "vorn-cli/src/client/client.hpp"
#include "vorn-cli/src/commands/arg_helpers.hpp"
#include "vorn-cli/src/file_errors.hpp"
#include "vorn-cli/src/mcp_config.hpp"
#include "vorn-cli/src/output.hpp"

namespace vorn::cli::commands::agent {

namespace {

namespace args = platform::args;
namespace fs = std::filesystem;

void out(const std::string& text) { write_stdout(text); }
void err(const std::string& text) { write_stderr(text); }

constexpr std::string_view kGlobalWarning =
    "warning: writing the shared global ~/.claude.json \xE2\x80\x94 every concurrent Claude Code session on this "
    "machine "
    "reads that one file, and the last writer wins. Prefer the default project-local .mcp.json unless you "
    "specifically need the global config.\n";

bool is_regular_file(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// A file name made of the agent's name, safe in any folder.
std::string agent_file_stem(const std::string& name) {
  std::string stem = "vorn-agent-";
  for (const char c : name) stem += (std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_') ? c : '_';
  return stem;
}

// The agent's key, public key and attestation for the user to copy into
// the codex configuration: never printed, kept in a file of mode 0600. The
// first name that nothing holds, as the key's file is made.
Result<std::string> codex_key_path(const std::string& dir, const std::string& name) {
  const std::string stem = agent_file_stem(name);
  std::string path = (fs::path(dir) / (stem + ".codex-env")).string();
  for (int n = 2;; ++n) {
    auto taken = user_file_exists(path, platform::fs::Links::refuse);
    if (!taken) return std::unexpected(std::move(taken.error()));
    if (!*taken) return path;
    path = (fs::path(dir) / (stem + "-" + std::to_string(n) + ".codex-env")).string();
  }
}

std::string codex_key_text(const std::string& name, const std::string& secret_hex, const std::string& pubkey_hex,
                           const std::optional<std::string>& auth_tag_json) {
  const auto toml_string = [](const std::string& v) { return platform::json::dump(platform::json::Json(v)); };
  std::string text = "# The env values of agent " + toml_string(name) +
                     " for [mcp_servers.vorn.env] of your codex config. Delete this file once copied.\n"
                     "VORN_PRIVATE_KEY = " +
                     toml_string(secret_hex) + "\n" + "VORN_EXPECTED_PUBKEY = " + toml_string(pubkey_hex) + "\n";
  if (auth_tag_json) text += "VORN_AUTH_TAG = " + toml_string(*auth_tag_json) + "\n";
  return text;
}

// Where the new agent's key goes, made certain before the identity is
// minted: the key's own file, made with its room and flushed before the
// mint, which the key goes into first (needing no write a full or failing
// disk could refuse), and for claude-code the configuration file prepared
// for the entry, with the room for its new content taken.
struct KeyDestination {
  platform::fs::KeptFile key_file;
  std::optional<mcp_config::PreparedWrite> config;  // claude-code
};

// What would keep the new agent's key from being written, for a dry run:
// the configuration file that cannot be read or merged (or holds another
// agent's key), or a file or folder that may not be written.
Result<void> check_key_destination(const std::string& config_path, const AddArgs& args, const std::string& name) {
  if (args.platform == Platform::ClaudeCode) return mcp_config::check_mcp_json(config_path, args.replace);
  const std::string dir = fs::path(config_path).parent_path().string();
  auto there = user_file_exists(dir);
  if (!there) return std::unexpected(std::move(there.error()));
  if (!*there) return {};  // a dry run's folder, not made yet
  auto key_file = codex_key_path(dir, name);
  if (!key_file) return std::unexpected(std::move(key_file.error()));
  if (auto writable = platform::fs::check_replaceable(*key_file); !writable)
    return std::unexpected(write_failure(*key_file, writable.error()));
  return {};
}

// The key's own file, in `dir`, with room for `room` bytes.
Result<platform::fs::KeptFile> make_key_file(const std::string& dir, const std::string& name, std::size_t room) {
  auto made = platform::fs::make_kept_file(dir, name, room);
  if (!made) return std::unexpected(write_failure(dir + "/" + name, made.error()));
  return std::move(*made);
}

// A key lost on a full disk is an identity lost: its file is made and
// every room taken (for a key, public key and attestation of any value up
// to their sizes) before anything is minted.
Result<KeyDestination> reserve_key_destination(const std::string& config_path, const AddArgs& args,
                                               const mcp_config::McpServerEntry& shape) {
  const std::string stem = agent_file_stem(shape.name);
  if (args.platform == Platform::ClaudeCode) {
    auto prepared = mcp_config::prepare_mcp_json(config_path, shape, args.replace);
    if (!prepared) return std::unexpected(std::move(prepared.error()));
    auto key_file = make_key_file(prepared->room.dir(), stem + ".mcp.json", mcp_config::entry_alone_room(shape));
    if (!key_file) return std::unexpected(std::move(key_file.error()));
    return KeyDestination{std::move(*key_file), std::move(*prepared)};
  }
  const std::string widest = codex_key_text(shape.name, std::string(64, '0'), std::string(64, '0'),
                                            std::string(mcp_config::kAttestationRoom, '\x01'));
  auto key_file = make_key_file(fs::path(config_path).parent_path().string(), stem + ".codex-env", widest.size());
  if (!key_file) return std::unexpected(std::move(key_file.error()));
  return KeyDestination{std::move(*key_file), std::nullopt};
}

// Puts the key's text into its file, the key before anything that can
// fail or be cut short: the text without the attestation, which fits the
// room taken for it, goes in first when the whole one does not fit (an
// attestation may be of any size), and the whole one, which begins as it
// does, then takes its place where the disk has room for it. What the
// user is to be told of the file beyond where it is.
std::string put_key(platform::fs::KeptFile& file, const std::string& whole, const std::string& without_attestation) {
  std::string note;
  if (whole.size() > file.room()) (void)file.put(without_attestation);
  if (auto put = file.put(whole); !put)
    note += "; the owner attestation is not in it: it needed more room than there was (" +
            platform::fs::os_error_reason(put.error()) + ")";
  if (auto flushed = file.flush(); !flushed)
    note += "; it could not be flushed to disk (" + platform::fs::os_error_reason(flushed.error()) +
            "): copy it somewhere safe before the machine restarts";
  return note;
}

// The failure of a write after the identity was minted, saying where its
// key is kept (never the key itself).
CliError minted_but_unwritten(const CliError& failure, const std::string& name, const std::string& key_file,
                              const std::string& note) {
  return CliError::other(failure.message() + "; agent " + platform::text::quoted(name) +
                         " was provisioned, and its key is kept in " + key_file +
                         " (mode 0600, readable only by you) until you move it where it belongs: provisioning "
                         "again would mint another identity" +
                         note);
}

// Writes the minted agent's key where it was prepared to go: first into
// its own file, then into the configuration, whose success makes the
// key's own file needless.
Result<AddOutcome> write_keys(KeyDestination& destination, const AddArgs& args, const std::string& name,
                              const std::string& owner, const std::string& audience, const std::string& config_path,
                              const ivra_provision::ResolvedKeys& keys) {
  platform::fs::KeptFile& key_file = destination.key_file;
  if (!destination.config) {
    std::string whole = codex_key_text(name, keys.secret_hex, keys.pubkey_hex, keys.auth_tag_json);
    std::string bare = codex_key_text(name, keys.secret_hex, keys.pubkey_hex, std::nullopt);
    const std::string note = put_key(key_file, whole, bare);
    platform::secret::secure_wipe(whole);
    platform::secret::secure_wipe(bare);
    if (!note.empty())
      return std::unexpected(CliError::other("agent " + platform::text::quoted(name) +
                                             " was provisioned, and its key is in " + key_file.path() +
                                             " (mode 0600, readable only by you)" + note));
    return CodexManual{name, owner, keys.named_pubkey, audience, key_file.path()};
  }
  mcp_config::McpServerEntry entry{args.mcp_command, audience,          keys.secret_hex, name,
                                   keys.pubkey_hex,  keys.auth_tag_json};
  std::string whole = mcp_config::entry_alone_text(entry);
  entry.auth_tag_json.reset();
  std::string bare = mcp_config::entry_alone_text(entry);
  entry.auth_tag_json = keys.auth_tag_json;
  const std::string note = put_key(key_file, whole, bare);
  platform::secret::secure_wipe(whole);
  platform::secret::secure_wipe(bare);
  auto replaced = mcp_config::finish_mcp_json(*destination.config, entry);
  platform::secret::secure_wipe(entry.secret_hex);
  if (!replaced) return std::unexpected(minted_but_unwritten(replaced.error(), name, key_file.path(), note));
  if (auto discarded = key_file.discard(); !discarded)
    err("warning: the key of agent " + platform::text::quoted(name) + " is also in " + key_file.path() +
        ", which could not be removed (" + platform::fs::os_error_reason(discarded.error()) +
        "): delete it once you no longer need it\n");
  return Wired{name, owner, keys.named_pubkey, config_path, audience, *replaced};
}

}  // namespace

std::string_view to_string(Platform platform) { return platform == Platform::Codex ? "codex" : "claude-code"; }

std::optional<Platform> parse_platform(std::string_view word) {
  if (word == "claude-code") return Platform::ClaudeCode;
  if (word == "codex") return Platform::Codex;
  return std::nullopt;
}

args::Arg platform_arg(std::string help) {
  return arg_helpers::option("platform", "PLATFORM", std::move(help))
      .possible_values({args::PossibleValue("claude-code"), args::PossibleValue("codex")})
      .default_value("claude-code");
}

args::Command command() {
  args::Command add("add");
  add.about("Provision a governed agent identity and wire it into local MCP config")
      .arg(args::Arg("name").value_name("NAME").required().help(
          "Agent name to provision (becomes `agent_name` in the provision request)"))
      .arg(
          platform_arg("Target harness config to wire \xE2\x80\x94 decides the MCP config format and, for claude-code, "
                       "whether auto-write is available yet"))
      .arg(arg_helpers::option("owner", "OWNER",
                               "Override the owner (defaults to the `owner`/`owner_id`/`sub` claim on the cached login "
                               "token \xE2\x80\x94 this is the normal path; only set this if you are provisioning on "
                               "someone else's behalf)"))
      .arg(arg_helpers::option(
          "budget_ref", "BUDGET_REF",
          "Override the budget attribution handle (defaults to `notional:<owner>`; a notional "
          "reference mints no budget at the model router \xE2\x80\x94 the runtime key itself is the "
          "budget)"))
      .arg(arg_helpers::option("mcp_command", "MCP_COMMAND",
                               "Command the MCP entry should launch: the governed connector that exposes the `vorn_*` "
                               "chat tools (defaults to `vorn-mcp`), not `vorn-dev-mcp`, the developer-tools server, "
                               "which carries none of them")
               .default_value(std::string(kDefaultMcpCommand)))
      .arg(arg_helpers::flag(
          "global",
          "Write to the shared global `~/.claude.json` instead of a project-local `.mcp.json`. Off by default: a "
          "global "
          "config slot shared across every concurrent Claude Code session on this machine is a known source of "
          "last-writer-wins identity churn in this exact fork's history. Only pass this if you specifically want that "
          "shared, racy behavior"))
      .arg(
          arg_helpers::flag("dry_run",
                            "Show what would happen \xE2\x80\x94 including the provision request body \xE2\x80\x94 but "
                            "make no network call and write no files"))
      .arg(arg_helpers::flag("skip_connector_check", "Provision even though the MCP command is not on PATH")
               .long_help(
                   "Provision even though the MCP command is not on PATH\n\nFor wiring a config on a machine that "
                   "will not run the agent. Off by default because the common case is a local setup, where a "
                   "config that cannot launch is a worse outcome than a refusal \xE2\x80\x94 and the refusal is "
                   "free while the provisioning it precedes is not."))
      .arg(
          arg_helpers::flag("allow_local_relay", "Provision against a loopback relay (localhost / 127.0.0.1 / ::1)")
              .long_help("Provision against a loopback relay (localhost / 127.0.0.1 / ::1)\n\nThe global --relay "
                         "default is a loopback address: sensible for read commands against a dev relay, dangerous for "
                         "the one command that mints a real identity."))
      .arg(arg_helpers::option("token_path", "TOKEN_PATH", "Override the cached-token path (mainly for testing)")
               .value_path())
      .arg(arg_helpers::flag("replace",
                             "Overwrite an existing `vorn` MCP entry that holds another agent's private key (that key "
                             "is lost unless you kept a copy)"));
  return args::Command("agent").subcommand(std::move(add));
}

MatchResult<AgentCmd> from_matches(const args::Matches& matches) {
  const auto chosen = arg_helpers::subcommand(matches);
  if (!chosen) return std::unexpected(chosen.error());
  const auto& [name, m] = *chosen;
  if (name != "add") return arg_helpers::unknown_subcommand("agent", name);
  AddArgs a;
  a.name = arg_helpers::required_text(m, "name");
  a.platform = parse_platform(m.get_or("platform", "claude-code")).value_or(Platform::ClaudeCode);
  a.owner = arg_helpers::text(m, "owner");
  a.budget_ref = arg_helpers::text(m, "budget_ref");
  a.mcp_command = m.get_or("mcp_command", kDefaultMcpCommand);
  a.global = m.flag("global");
  a.dry_run = m.flag("dry_run");
  a.skip_connector_check = m.flag("skip_connector_check");
  a.allow_local_relay = m.flag("allow_local_relay");
  a.token_path = arg_helpers::text(m, "token_path");
  a.replace = m.flag("replace");
  return AgentCmd{Add{std::move(a)}};
}

CommandTask dispatch(AgentCmd cmd, std::string relay_url) {
  co_return cmd_add(std::move(std::get<Add>(cmd).args), relay_url);
}

bool is_loopback_relay(std::string_view url) {
  // A relay written without a scheme ("localhost:3000") is read as http.
  const std::string text = url.find("://") == std::string_view::npos ? "http://" + std::string(url) : std::string(url);
  const auto parsed = platform::url::parse(text);
  if (!parsed || !parsed->host) return false;
  // 0.0.0.0 reaches this machine as well, and names nothing but a dev relay.
  return platform::url::is_loopback_host(*parsed->host) || *parsed->host == "0.0.0.0";
}

bool connector_is_resolvable(const std::string& command) {
  if (command.empty()) return false;
  if (command.find('/') != std::string::npos) return is_regular_file(command);
  const char* path = std::getenv("PATH");
  if (path == nullptr) return false;
  std::string_view dirs = path;
  while (true) {
    const std::size_t colon = dirs.find(':');
    const std::string dir(dirs.substr(0, colon));
    if (is_regular_file((fs::path(dir) / command).string())) return true;
    if (colon == std::string_view::npos) return false;
    dirs.remove_prefix(colon + 1);
  }
}

std::string connector_missing_message(std::string_view command) {
  return "`" + std::string(command) +
         "` is not on PATH, so the MCP config this would write could not launch.\n"
         "\n"
         "  Install it:\n"
         "    curl -fsSL " +
         std::string(kConnectorInstallUrl) +
         " | bash\n"
         "    (puts `vorn-mcp` in ~/.local/bin \xE2\x80\x94 make sure that is on your PATH)\n"
         "\n"
         "  Or, if you use the npx form from the onboarding guide, the config needs `\"command\": \"npx\"` with args "
         "\xE2\x80\x94 which `vorn agent add` cannot write yet (it emits an empty args array). Install the command for "
         "now.\n"
         "\n"
         "  Provisioning on a machine that will not run the agent? Re-run with --skip-connector-check.\n"
         "\n"
         "Refusing BEFORE provisioning: `vorn agent add` mints a real governed identity, and that is not undone by a "
         "failed launch afterwards.";
}

std::string local_relay_refusal(std::string_view relay) {
  return "refusing to provision against a local relay (" + std::string(relay) +
         ").\n"
         "\n"
         "  `vorn agent add` mints a REAL governed identity in Ivra and wires it to this relay. Pointing a real "
         "identity at a dev address is almost always a mistake, and it is not undone by fixing the config afterwards.\n"
         "\n"
         "  Set the relay:  --relay " +
         std::string(kProdRelay) +
         "\n"
         "                (or export VORN_RELAY_URL)\n"
         "\n"
         "  Genuinely provisioning against a local relay? --allow-local-relay.";
}

CommandResult cmd_add(AddArgs args, const std::string& relay_url) {
  std::string token_path;
  if (args.token_path) {
    token_path = *args.token_path;
  } else {
    auto path = ivra_provision::token_cache_path();
    if (!path) return std::unexpected(std::move(path.error()));
    token_path = std::move(*path);
  }
  std::string config_path;
  if (args.global) {
    auto path = mcp_config::global_claude_config_path();
    if (!path) return std::unexpected(std::move(path.error()));
    config_path = std::move(*path);
    err(std::string(kGlobalWarning));
  } else {
    std::error_code ec;
    const fs::path cwd = fs::current_path(ec);
    if (ec) return std::unexpected(CliError::other(platform::fs::os_error_reason(ec.value())));
    if (const auto home = ivra_provision::home_dir(); home && mcp_config::is_home_dir(cwd.string(), *home))
      return std::unexpected(CliError::other(mcp_config::home_refusal_message(*home)));
    config_path = mcp_config::project_local_path(cwd.string());
  }
  const std::string base = ivra_provision::ivra_base();
  const auto client = ivra_provision::make_client();
  auto outcome = run_add(config_path, args, relay_url, token_path, base, client);
  if (!outcome) return std::unexpected(std::move(outcome.error()));
  print_outcome(*outcome);
  return {};
}

Result<AddOutcome> run_add(const std::string& config_path, const AddArgs& args, const std::string& relay_url,
                           const std::string& token_path, const std::string& base,
                           const platform::http::Client& client) {
  const std::string name(platform::text::trim(args.name));
  if (name.empty()) return std::unexpected(CliError::user("agent name is required"));
  auto token = ivra_provision::load_cached_token(token_path, base);
  if (!token) return std::unexpected(std::move(token.error()));
  std::optional<std::string> owner = args.owner ? args.owner : ivra_provision::owner_from_token(*token);
  if (!owner)
    return std::unexpected(CliError::auth(
        "could not determine owner from the cached token (no owner/owner_id/sub claim) \xE2\x80\x94 pass --owner "
        "explicitly, or run `vorn login` again"));
  const std::string audience = platform::nostr::http_base_url(relay_url);
  auto request = ivra_provision::ProvisionRequest::make(name, std::string(to_string(args.platform)), *owner,
                                                        args.budget_ref, audience);
  if (!args.allow_local_relay && is_loopback_relay(relay_url))
    return std::unexpected(CliError::user(local_relay_refusal(relay_url)));
  if (!args.skip_connector_check && !connector_is_resolvable(args.mcp_command)) {
    if (!args.dry_run) return std::unexpected(CliError::user(connector_missing_message(args.mcp_command)));
    err("warning: " + connector_missing_message(args.mcp_command) + "\n");
  }
  // One run at a time checks, mints for and writes the file, so that a run
  // refused for another agent's entry has minted nothing, and no run's entry
  // is overwritten by one that read the file before it was written.
  std::optional<mcp_config::ConfigLock> lock;
  if (args.platform == Platform::ClaudeCode && !args.dry_run) {
    auto held = mcp_config::lock_config(config_path, mcp_config::kLockWait, [&](const std::string& folder) {
      err("waiting for the lock on " + folder + ": another program is writing " +
          mcp_config::written_file(config_path) + " (at most " + std::to_string(mcp_config::kLockWait.count()) +
          " s)\n");
    });
    if (!held) return std::unexpected(std::move(held.error()));
    lock.emplace(std::move(*held));
  }
  // Checked before anything is minted: a key that cannot be written where
  // it goes (or would drop the only copy of another agent's) is an identity
  // lost.
  if (args.dry_run) {
    if (auto ready = check_key_destination(config_path, args, name); !ready)
      return std::unexpected(std::move(ready.error()));
    return DryRun{std::move(request), config_path};
  }
  auto destination = reserve_key_destination(config_path, args, {args.mcp_command, audience, {}, name, {}, {}});
  if (!destination) return std::unexpected(std::move(destination.error()));
  auto service = ivra_provision::check_ivra_base(base);
  if (!service) return std::unexpected(std::move(service.error()));

  auto response = ivra_provision::provision(client, *service, *token, request);
  platform::secret::secure_wipe(*token);
  if (!response) return std::unexpected(std::move(response.error()));
  auto keys = ivra_provision::resolve_keys(client, *service, *response);
  if (!keys) return std::unexpected(std::move(keys.error()));
  struct Wipe {
    ivra_provision::ResolvedKeys& k;
    ~Wipe() { platform::secret::secure_wipe(k.secret_hex); }
  } wipe{*keys};
  return write_keys(*destination, args, name, *owner, audience, config_path, *keys);
}

void print_outcome(const AddOutcome& outcome) {
  std::string text;
  const auto head = [&](const std::string& name, const std::string& owner, const std::optional<std::string>& pubkey) {
    text += "provisioned " + name + " (owner " + owner + ")\n";
    if (pubkey) text += "pubkey: " + *pubkey + "\n";
  };
  if (const auto* w = std::get_if<Wired>(&outcome)) {
    head(w->name, w->owner, w->named_pubkey);
    text += (w->replaced ? "replaced the existing `vorn` MCP entry in " : "wrote ") + w->config_path + "\n";
    text += "relay: " + w->relay + "\n\nDone \xE2\x80\x94 run `/mcp` to connect.\n";
  } else if (const auto* c = std::get_if<CodexManual>(&outcome)) {
    head(c->name, c->owner, c->named_pubkey);
    text +=
        "\n"
        "Auto-wiring ~/.codex/config.toml isn't built yet \xE2\x80\x94 add this to your codex MCP config by hand:\n"
        "\n"
        "  [mcp_servers.vorn]\n"
        "  command = \"vorn-mcp\"\n"
        "  args = []\n"
        "\n"
        "  [mcp_servers.vorn.env]\n"
        "  VORN_RELAY_HTTP = \"" +
        c->relay +
        "\"\n"
        "  VORN_PRIVATE_KEY = \"<the scoped key, 64-char hex \xE2\x80\x94 see below>\"\n"
        "  VORN_NAME = \"" +
        c->name +
        "\"\n"
        "  VORN_EXPECTED_PUBKEY = \"<the agent pubkey, hex \xE2\x80\x94 see below>\"\n"
        "  VORN_AUTH_TAG = \"<the nip_oa_auth_tag from the provision response>\"\n"
        "\n"
        "The scoped private key and the auth tag are deliberately not printed here \xE2\x80\x94 copy them from the "
        "provision response yourself (the key as 64-char hex, not the bech32 nsec), or ask for codex auto-wiring to be "
        "built (#154).\n";
    text += "The key, the agent pubkey and the auth tag are in " + c->key_file +
            " (mode 0600, readable only by you): copy them from there, then delete the file.\n";
  } else {
    const auto& d = std::get<DryRun>(outcome);
    text += "dry run \xE2\x80\x94 would provision:\n" + platform::json::dump(d.request.to_json(), 2) + "\n";
    text += "would wire into: " + d.config_path + "\n";
  }
  out(text);
}

}  // namespace vorn::cli::commands::agent
