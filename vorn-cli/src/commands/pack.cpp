#include "vorn-cli/src/commands/pack.hpp"

#include <sys/stat.h>

#include "platform/text/text.hpp"
#include "vorn-cli/src/commands/arg_helpers.hpp"
#include "vorn-cli/src/output.hpp"
#include "vorn-persona/src/resolve.hpp"
#include "vorn-persona/src/validate.hpp"

namespace vorn::cli::commands::pack {

namespace {

namespace args = platform::args;

args::Command path_command(const char* name, const char* about) {
  return args::Command(name).about(about).arg(
      args::Arg("path").value_name("PATH").required().help("Path to the pack directory"));
}

std::optional<CliError> check_dir(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return CliError::user("path does not exist: " + path);
  if (!S_ISDIR(st.st_mode)) return CliError::user("not a directory: " + path);
  return std::nullopt;
}

void write_err(const std::string& text) { write_stderr(text); }

std::string triggers_line(const persona::ResolvedTriggers& t) {
  std::vector<std::string> parts;
  if (t.mentions) parts.emplace_back("mentions");
  if (!t.keywords.empty()) {
    std::string list = "keywords [";
    for (std::size_t i = 0; i < t.keywords.size(); ++i) {
      if (i > 0) list += ", ";
      list += platform::text::quoted(t.keywords[i]);
    }
    parts.push_back(list + "]");
  }
  if (t.all_messages) parts.emplace_back("all_messages");
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) out += (i > 0 ? " + " : "") + parts[i];
  return out;
}

std::string join(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += sep;
    out += items[i];
  }
  return out;
}

std::string prompt_preview(const std::string& prompt, std::size_t chars) {
  std::string preview(chars <= 80 ? std::string_view(prompt) : platform::text::truncate_chars(prompt, 77));
  if (chars > 80) preview += "...";
  for (char& c : preview)
    if (c == '\n') c = ' ';
  return preview;
}

}  // namespace

args::Command command() {
  return args::Command("pack")
      .subcommand(path_command("validate", "Validate a persona pack directory"))
      .subcommand(path_command("inspect", "Inspect a persona pack \xE2\x80\x94 show metadata and effective config"));
}

MatchResult<PackCmd> from_matches(const args::Matches& matches) {
  const auto chosen = arg_helpers::subcommand(matches);
  if (!chosen) return std::unexpected(chosen.error());
  const auto& [name, m] = *chosen;
  if (name == "validate") return Validate{arg_helpers::required_text(m, "path")};
  if (name == "inspect") return Inspect{arg_helpers::required_text(m, "path")};
  return arg_helpers::unknown_subcommand("pack", name);
}

CommandResult dispatch(PackCmd cmd) {
  if (const auto* v = std::get_if<Validate>(&cmd)) return cmd_validate(v->path);
  return cmd_inspect(std::get<Inspect>(cmd).path);
}

CommandResult cmd_validate(const std::string& path) {
  if (auto refused = check_dir(path)) return std::unexpected(std::move(*refused));
  const auto report = persona::validate_pack(path);
  std::string issues;
  for (const auto& issue : report.issues)
    issues += (issue.severity == persona::Severity::Error ? "  ERROR: " : "  WARN:  ") + issue.message + "\n";
  write_err(issues);
  if (report.has_errors()) return std::unexpected(CliError::user("Validation failed."));
  write_stdout(report.has_warnings() ? "Valid (with warnings).\n" : "Valid.\n");
  return {};
}

CommandResult cmd_inspect(const std::string& path) {
  if (auto refused = check_dir(path)) return std::unexpected(std::move(*refused));
  const auto pack = persona::resolve_pack(path);
  if (!pack) return std::unexpected(CliError::other("failed to resolve pack: " + pack.error().message()));
  write_stdout(inspect_text(*pack));
  return {};
}

std::string inspect_text(const persona::ResolvedPack& pack) {
  std::string out = "Pack: " + pack.name + " (" + pack.id + ")\nVersion: " + pack.version +
                    "\nPersonas: " + std::to_string(pack.personas.size()) + "\n\n";
  for (const auto& p : pack.personas) {
    out += "  " + p.name + "\n";
    out += "    Display: " + p.display_name + "\n";
    out += "    Description: " + p.description + "\n";
    if (p.provider)
      out += "    Model: " + *p.provider + ":" + p.model.value_or("") + "\n";
    else if (p.model)
      out += "    Model: " + *p.model + "\n";
    if (p.temperature) out += "    Temperature: " + persona::plain_number(*p.temperature) + "\n";
    if (p.max_context_tokens) out += "    Max context tokens: " + std::to_string(*p.max_context_tokens) + "\n";
    if (!p.subscribe.empty()) out += "    Subscribe: " + join(p.subscribe, ", ") + "\n";
    if (const std::string t = triggers_line(p.triggers); !t.empty()) out += "    Triggers: " + t + "\n";
    out += std::string("    Thread replies: ") + (p.thread_replies ? "true" : "false") + "\n";
    out += std::string("    Broadcast replies: ") + (p.broadcast_replies ? "true" : "false") + "\n";
    if (!p.mcp_servers.empty()) out += "    MCP servers: " + std::to_string(p.mcp_servers.size()) + "\n";
    if (!p.skills.empty()) out += "    Skills: " + join(p.skills, ", ") + "\n";
    if (p.avatar) out += "    Avatar: " + *p.avatar + "\n";
    const std::size_t chars = platform::text::count_chars(p.system_prompt);
    out += "    System prompt: " + std::to_string(chars) + " chars (" + prompt_preview(p.system_prompt, chars) + ")\n";
    if (!p.env.empty()) {
      std::vector<std::string> pairs;
      for (const auto& [k, v] : p.env) pairs.push_back(k + "=" + v);
      out += "    Env vars: " + join(pairs, ", ") + "\n";
    }
    out += "\n";
  }
  return out;
}

}  // namespace vorn::cli::commands::pack
