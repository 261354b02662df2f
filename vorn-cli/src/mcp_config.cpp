#include "vorn-cli/src/mcp_config.hpp"

#include <climits>
#include <cstdlib>
#include <filesystem>

#include <sys/stat.h>

#include "platform/fs/fs.hpp"
#include "platform/json/json.hpp"
#include "platform/json/lenient.hpp"
#include "platform/json/preserve.hpp"
#include "platform/secret/secret.hpp"
#include "platform/text/text.hpp"
#include "vorn-cli/src/ivra_provision.hpp"

namespace vorn::cli::mcp_config {

namespace {

namespace fs = std::filesystem;
using platform::json::Json;
using platform::json::RawValue;

std::string parent_of(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return {};
  return slash == 0 ? "/" : path.substr(0, slash);
}

bool exists(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0;
}

// The "vorn" entry's env text member, or "".
std::string env_text(const Json& doc, const char* key) {
  return platform::json::text_at(doc, {"mcpServers", "vorn", "env", key}).value_or("");
}

// A link to the file is kept a link: the file it names is the one written.
std::string write_target(const std::string& path) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
  std::error_code ec;
  const fs::path target = fs::weakly_canonical(path, ec);
  return ec ? path : target.string();
}

}  // namespace

std::string project_local_path(const std::string& dir) { return (fs::path(dir) / ".mcp.json").string(); }

std::expected<std::string, CliError> global_claude_config_path() {
  const auto home = ivra_provision::home_dir();
  if (!home) return std::unexpected(CliError::other("could not resolve the home directory"));
  return (fs::path(*home) / ".claude.json").string();
}

bool is_home_dir(const std::string& dir, const std::string& home) {
  std::error_code a, b;
  const fs::path d = fs::canonical(dir, a);
  const fs::path h = fs::canonical(home, b);
  return !a && !b && d == h;
}

std::string home_refusal_message(const std::string& home) {
  return "refusing to write .mcp.json into your home directory (" + home +
         ").\n"
         "\n"
         "         Claude Code reads the .mcp.json of the directory a session starts in, so \n"
         "         a config here would make every session you start from your home folder \n"
         "         connect AS this agent -- including your own.\n"
         "\n"
         "         Give the agent its own empty folder instead:\n"
         "\n"
         "             mkdir -p ~/agents/<agent-name>\n"
         "             cd ~/agents/<agent-name>\n"
         "             vorn agent add ...\n"
         "\n"
         "         If you already have a .mcp.json here, MOVE it into that folder rather \n"
         "         than deleting it -- it holds the agent's private key.";
}

std::optional<WiredAgent> wired_agent(const std::string& path) {
  auto text = platform::fs::read_text_file(path);
  if (!text) return std::nullopt;
  auto doc = platform::json::parse(*text);
  platform::secret::secure_wipe(*text);
  if (!doc) return std::nullopt;
  std::string key = env_text(*doc, "VORN_PRIVATE_KEY");
  if (key.empty()) return std::nullopt;
  platform::secret::secure_wipe(key);
  return WiredAgent{env_text(*doc, "VORN_NAME"), env_text(*doc, "VORN_EXPECTED_PUBKEY")};
}

CliError replace_refusal(const std::string& path, const WiredAgent& agent) {
  std::string who = agent.name.empty() ? std::string("an agent") : "agent " + platform::text::quoted(agent.name);
  if (!agent.pubkey.empty()) who += " (" + agent.pubkey + ")";
  return CliError::user("refusing to replace the `vorn` MCP entry in " + path + ": it holds the private key of " + who +
                        ", and that file may be the only copy of it. Move the file aside or keep the key somewhere "
                        "safe, then run again with --replace to overwrite the entry.");
}

std::expected<bool, CliError> write_mcp_json(const std::string& path, const McpServerEntry& entry, bool replace) {
  const std::string parent = parent_of(path);
  if (!parent.empty()) {
    std::error_code ec;
    fs::create_directories(parent, ec);
    if (ec) return std::unexpected(CliError::other("could not create " + parent + ": " + platform::fs::os_error_reason(ec.value())));
  }
  RawValue doc = RawValue::object();
  if (exists(path)) {
    auto text = platform::fs::read_text_file(path);
    if (!text) return std::unexpected(CliError::other("could not read " + path + ": " + text.error()));
    auto parsed = platform::json::parse_preserving(*text);
    platform::secret::secure_wipe(*text);
    if (!parsed || !parsed->is_object())
      return std::unexpected(
          CliError::other(path + " exists and is not a JSON object \xE2\x80\x94 refusing to overwrite it blindly"));
    doc = std::move(*parsed);
  }
  RawValue* servers = doc.find("mcpServers");
  if (servers == nullptr) {
    doc.set("mcpServers", RawValue::object());
    servers = doc.find("mcpServers");
  } else if (!servers->is_object()) {
    return std::unexpected(CliError::other(path + ": mcpServers is not an object"));
  }
  if (!replace) {
    if (const RawValue* old = servers->find("vorn")) {
      const auto wired = wired_agent(path);
      const RawValue* env = old->is_object() ? old->find("env") : nullptr;
      const RawValue* key = env != nullptr && env->is_object() ? env->find("VORN_PRIVATE_KEY") : nullptr;
      if (wired && key != nullptr && key->text() != "\"" + entry.secret_hex + "\"")
        return std::unexpected(replace_refusal(path, *wired));
    }
  }

  Json env = Json::object();
  if (entry.auth_tag_json) env["VORN_AUTH_TAG"] = *entry.auth_tag_json;
  if (entry.expected_pubkey) env["VORN_EXPECTED_PUBKEY"] = *entry.expected_pubkey;
  env["VORN_NAME"] = entry.name;
  env["VORN_PRIVATE_KEY"] = entry.secret_hex;
  env["VORN_RELAY_HTTP"] = entry.relay_http;
  const Json definition = {{"args", Json::array()}, {"command", entry.command}, {"env", std::move(env)}};
  const bool replaced = servers->set("vorn", RawValue::from(definition));
  doc.sort_keys();
  std::string text = platform::json::dump(doc, 2);

  const std::string target = write_target(path);
  auto written = platform::fs::write_file_atomic(target, text, 0600);
  platform::secret::secure_wipe(text);
  if (!written) {
    const std::string reason = platform::fs::os_error_reason(written.error().err);
    switch (written.error().step) {
      case platform::fs::WriteStep::create: return std::unexpected(CliError::other("could not open " + path + ": " + reason));
      case platform::fs::WriteStep::secure: return std::unexpected(CliError::other("could not secure " + path + ": " + reason));
      case platform::fs::WriteStep::write:
      case platform::fs::WriteStep::rename: break;
    }
    return std::unexpected(CliError::other("could not write " + path + ": " + reason));
  }
  return replaced;
}

std::expected<WiredIdentity, CliError> read_wired_identity(const std::string& path) {
  auto text = platform::fs::read_text_file(path);
  if (!text) return std::unexpected(CliError::other("could not read " + path + ": " + text.error()));
  auto doc = platform::json::parse(*text);
  platform::secret::secure_wipe(*text);
  if (!doc) return std::unexpected(CliError::other(path + " is not valid JSON: " + doc.error().message()));
  const Json* env = &*doc;
  for (const char* step : {"mcpServers", "vorn", "env"}) {
    const auto it = env->is_object() ? env->find(step) : env->end();
    if (!env->is_object() || it == env->end())
      return std::unexpected(CliError::other(path + " has no mcpServers.vorn.env block"));
    env = &*it;
  }
  const auto text_of = [&](const char* key) -> std::optional<std::string> {
    if (!env->is_object()) return std::nullopt;
    const auto it = env->find(key);
    if (it == env->end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  WiredIdentity out;
  auto relay = text_of("VORN_RELAY_HTTP");
  if (!relay) return std::unexpected(CliError::other(path + " has no VORN_RELAY_HTTP"));
  auto secret = text_of("VORN_PRIVATE_KEY");
  if (!secret) return std::unexpected(CliError::other(path + " has no VORN_PRIVATE_KEY"));
  out.relay_http = std::move(*relay);
  out.secret = std::move(*secret);
  out.auth_tag = text_of("VORN_AUTH_TAG");
  return out;
}

}  // namespace vorn::cli::mcp_config
