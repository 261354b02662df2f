/*
 * Works out how an agent is started from the command that names it, and builds the titles of its
 * sessions. The argument and environment functions first reduce the command to an identity and
 * compare that with fixed lower-case, dashed names, so a path, a known extension or letter case
 * does not change the outcome. Titles take a separate path: compose_session_title cleans the
 * channel name through sanitize_session_title, then fits it into what the title leaves of
 * kSessionTitleLimit. Nothing is kept between calls.
 */
#include "vorn-acp/src/config/identity.hpp"

#include <algorithm>

#include <boost/url/parse.hpp>

#include "platform/log/log.hpp"
#include "platform/text/ascii.hpp"
#include "platform/text/text.hpp"

namespace vorn::acp::config {

namespace log = platform::log;
namespace text = platform::text;

namespace {

constexpr std::string_view kIdentityLogTarget = "vorn_acp::config";

bool is_one_of(std::string_view identity, std::initializer_list<std::string_view> names) {
  return std::ranges::find(names, identity) != names.end();
}

}  // namespace

std::string normalize_agent_command_identity(std::string_view command) {
  std::string s(text::trim(command));
  // Both separators become '/' and trailing ones go before the last component is taken; otherwise
  // "/opt/agents/" would give an empty name instead of "agents".
  std::ranges::replace(s, '\\', '/');
  while (!s.empty() && s.back() == '/') s.pop_back();
  if (const auto slash = s.rfind('/'); slash != std::string::npos) s.erase(0, slash + 1);
  text::ascii::lower_in_place(s);
  // At most one suffix is removed, and lower-casing has to come first for "TOOL.EXE" to match.
  // "run.exe.cmd" becomes "run.exe", and ".exe" alone becomes empty.
  for (std::string_view suffix : {".exe", ".cmd", ".bat"}) {
    if (s.ends_with(suffix)) {
      s.resize(s.size() - suffix.size());
      break;
    }
  }
  std::ranges::replace(s, ' ', '-');
  std::ranges::replace(s, '_', '-');
  return s;
}

std::vector<std::string> normalize_agent_args(std::string_view command, std::vector<std::string> args) {
  std::vector<std::string> kept;
  kept.reserve(args.size());
  for (auto& a : args) {
    const auto t = text::trim(a);
    if (!t.empty()) kept.emplace_back(t);
  }
  const std::string identity = normalize_agent_command_identity(command);
  if (identity == "ferlin") {
    if (kept.empty()) kept.emplace_back("acp");
    return kept;
  }
  if (is_one_of(identity, {"codex", "codex-acp", "claudecode", "claude-code", "claude-code-acp", "claude-agent-acp",
                           "vorn-agent"})) {
    // These adapters speak ACP by default; a bare "acp" would be taken for
    // a subcommand.
    const bool only_acp = kept.size() == 1 && text::ascii::iequals(kept[0], "acp");
    if (kept.empty() || only_acp) return {};
  }
  return kept;
}

std::vector<EnvPair> default_agent_env(std::string_view command) {
  const std::string identity = normalize_agent_command_identity(command);
  if (is_one_of(identity, {"hermes", "hermes-acp", "hermes-agent"})) {
    return {{"HERMES_ACP_SKIP_CONFIGURED_MCP", "1"}};
  }
  return {};
}

std::optional<EnvPair> codex_network_env(std::string_view command, std::string_view relay_url) {
  const std::string identity = normalize_agent_command_identity(command);
  if (identity != "codex" && identity != "codex-acp") return std::nullopt;
  const auto parsed = boost::urls::parse_uri(relay_url);
  if (!parsed) {
    log::warn(kIdentityLogTarget, "codex network config: failed to parse relay URL — skipping injection",
              {{"relay_url", relay_url}, {"error", parsed.error().message()}});
    return std::nullopt;
  }
  // A URI such as "unix:/run/relay.sock" parses but has no authority, so a successful parse alone
  // does not prove there is a host.
  if (!parsed->has_authority() || parsed->encoded_host().empty()) {
    log::warn(kIdentityLogTarget, "codex network config: no host in relay URL — skipping injection",
              {{"relay_url", relay_url}});
    return std::nullopt;
  }
  log::debug(kIdentityLogTarget, "injecting CODEX_CONFIG network_access for relay host",
             {{"host", std::string(parsed->host())}});
  return EnvPair{"CODEX_CONFIG", "{\"sandbox_workspace_write\":{\"network_access\":true}}"};
}

std::optional<std::string> sanitize_session_title(std::string_view title) {
  std::string joined;
  // Splitting comes before control characters are dropped, so a tab or newline separates words
  // instead of gluing them together.
  for (const std::string_view piece : text::split_white_space(title)) {
    std::string cleaned;
    std::string_view rest = piece;
    while (!rest.empty()) {
      const auto d = text::decode_utf8(rest);
      const char32_t c = d.value;
      if (!d.valid) {
        text::append_utf8(cleaned, text::kReplacementChar);
      } else if (!(c < 32 || c == 127 || (c >= 128 && c <= 159))) {
        cleaned.append(rest.substr(0, d.length));
      }
      rest.remove_prefix(d.length);
    }
    // A piece of control characters alone leaves nothing and must not add a blank: "xy \x7f" gives
    // "xy".
    if (cleaned.empty()) continue;
    if (!joined.empty()) joined += ' ';
    joined += cleaned;
  }
  // The cut can fall just after a blank, hence the trim afterwards: 79 letters, a blank and "b"
  // come out as 79 letters.
  const auto cut = text::trim_end(text::truncate_chars(joined, kSessionTitleLimit));
  if (cut.empty()) return std::nullopt;
  return std::string(cut);
}

std::string compose_session_title(std::string_view title, std::optional<std::string_view> channel_name) {
  if (!channel_name) return std::string(title);
  const auto name = sanitize_session_title(*channel_name);
  if (!name) return std::string(title);
  // Counted in characters, since "·" takes two bytes in UTF-8. A title of 70 gives used 74 and
  // room 6; the comparison below keeps the unsigned subtraction from wrapping for titles over 76.
  const std::size_t used = text::count_chars(title) + 4;  // " · " and "#"
  const std::size_t room = used > kSessionTitleLimit ? 0 : kSessionTitleLimit - used;
  const auto cut = text::trim_end(text::truncate_chars(*name, room));
  if (cut.empty()) return std::string(title);
  std::string out(title);
  out += " · #";
  out += cut;
  return out;
}

}  // namespace vorn::acp::config
