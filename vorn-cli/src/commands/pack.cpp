/*
 * Turns a persona pack directory into text for the terminal. Both commands first check that the
 * path is a directory, then hand it to the persona library and format what comes back. Validation
 * sends its findings to stderr and the verdict to stdout. Inspection appends one block of text per
 * persona to a single buffer through the append_ helpers, and prints it after a header once the
 * whole pack has resolved. The helpers take the output string by reference and only add to its
 * end, so their call order is the order of the printed text.
 */
#include "vorn-cli/src/commands/pack.hpp"

#include <algorithm>

#include <sys/stat.h>

#include "platform/text/text.hpp"
#include "vorn-cli/src/commands/arg_helpers.hpp"
#include "vorn-cli/src/output.hpp"
#include "vorn-persona/src/resolve.hpp"
#include "vorn-persona/src/validate.hpp"

namespace vorn::cli::commands::pack {

namespace {

namespace args = platform::args;

// Both subcommands share the argument id "path", which from_matches reads back.
args::Command path_command(const char* name, const char* about) {
  return args::Command(name).about(about).arg(
      args::Arg("path").value_name("PATH").required().help("Path to the pack directory"));
}

// Returns the refusal, or nullopt when the path may be used. stat follows symbolic links, so a
// link to a directory passes.
std::optional<CliError> check_dir(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return CliError::user("path does not exist: " + path);
  if (!S_ISDIR(st.st_mode)) return CliError::user("not a directory: " + path);
  return std::nullopt;
}

void write_err(const std::string& text) { write_stderr(text); }

// Appended to `out`; nothing when no trigger is on.
void append_triggers(std::string& out, const persona::ResolvedTriggers& t) {
  // Empty until a first trigger is written, then " + ". With all three on the text reads `mentions
  // + keywords [...] + all_messages`; with the last alone it has no separator in front.
  const char* sep = "";
  if (t.mentions) {
    out += "mentions";
    sep = " + ";
  }
  if (!t.keywords.empty()) {
    out.append(sep).append("keywords [");
    for (std::size_t i = 0; i < t.keywords.size(); ++i) {
      if (i > 0) out += ", ";
      out += platform::text::quoted(t.keywords[i]);
    }
    out += ']';
    sep = " + ";
  }
  if (t.all_messages) out.append(sep).append("all_messages");
}

void append_joined(std::string& out, const std::vector<std::string>& items, std::string_view sep) {
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += sep;
    out += items[i];
  }
}

// The first 77 characters and "..." past 80, line feeds as blanks.
void append_prompt_preview(std::string& out, const std::string& prompt, std::size_t chars) {
  // The buffer already holds earlier personas and labels. Remembering where the preview starts
  // keeps the replacement below from turning their line feeds into blanks.
  const std::size_t from = out.size();
  // `chars` must be the character count of this same prompt, not its bytes. A prompt of 80 is
  // shown whole; one of 81 gives 77 and three dots, again 80.
  out.append(chars <= 80 ? std::string_view(prompt) : platform::text::truncate_chars(prompt, 77));
  if (chars > 80) out += "...";
  std::replace(out.begin() + static_cast<std::ptrdiff_t>(from), out.end(), '\n', ' ');
}

std::string inspect_header(const persona::ResolvedPack& pack, std::size_t personas) {
  return "Pack: " + pack.name + " (" + pack.id + ")\nVersion: " + pack.version +
         "\nPersonas: " + std::to_string(personas) + "\n\n";
}

// Appended in place: a pack of a thousand personas is fifteen thousand
// lines.
void append_persona(std::string& out, const persona::ResolvedPersona& p) {
  // Returns `out` itself, so a value chained onto the label lands in the same buffer and no
  // temporary line is built.
  const auto field = [&out](std::string_view label) -> std::string& { return out.append("    ").append(label); };
  out.append("  ").append(p.name) += '\n';
  field("Display: ").append(p.display_name) += '\n';
  field("Description: ").append(p.description) += '\n';
  // A provider "p" with model "m" prints `p:m`; without a model it prints `p:`. A model alone
  // stands without a colon.
  if (p.provider)
    field("Model: ").append(*p.provider).append(":").append(p.model.value_or("")) += '\n';
  else if (p.model)
    field("Model: ").append(*p.model) += '\n';
  if (p.temperature) field("Temperature: ").append(persona::plain_number(*p.temperature)) += '\n';
  if (p.max_context_tokens) field("Max context tokens: ").append(std::to_string(*p.max_context_tokens)) += '\n';
  if (!p.subscribe.empty()) {
    append_joined(field("Subscribe: "), p.subscribe, ", ");
    out += '\n';
  }
  // append_triggers adds nothing when no trigger is on, so without this test the label would stand
  // alone on its line.
  if (p.triggers.mentions || !p.triggers.keywords.empty() || p.triggers.all_messages) {
    append_triggers(field("Triggers: "), p.triggers);
    out += '\n';
  }
  field("Thread replies: ").append(p.thread_replies ? "true" : "false") += '\n';
  field("Broadcast replies: ").append(p.broadcast_replies ? "true" : "false") += '\n';
  if (!p.mcp_servers.empty()) field("MCP servers: ").append(std::to_string(p.mcp_servers.size())) += '\n';
  if (!p.skills.empty()) {
    append_joined(field("Skills: "), p.skills, ", ");
    out += '\n';
  }
  if (p.avatar) field("Avatar: ").append(*p.avatar) += '\n';
  // Counted once, for the printed length and for the preview's cut.
  const std::size_t chars = platform::text::count_chars(p.system_prompt);
  field("System prompt: ").append(std::to_string(chars)).append(" chars (");
  append_prompt_preview(out, p.system_prompt, chars);
  out += ")\n";
  if (!p.env.empty()) {
    field("Env vars: ");
    for (std::size_t i = 0; i < p.env.size(); ++i) {
      if (i > 0) out += ", ";
      out.append(p.env[i].first).append("=").append(p.env[i].second);
    }
    out += '\n';
  }
  out += '\n';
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
  // Inspect is the one alternative left. A third one added to PackCmd needs its own test above, or
  // std::get throws here.
  return cmd_inspect(std::get<Inspect>(cmd).path);
}

CommandResult cmd_validate(const std::string& path) {
  if (auto refused = check_dir(path)) return std::unexpected(std::move(*refused));
  const auto report = persona::validate_pack(path);
  std::string issues;
  for (const auto& issue : report.issues)
    issues += (issue.severity == persona::Severity::Error ? "  ERROR: " : "  WARN:  ") + issue.message + "\n";
  // Findings are written before the verdict is decided, so warnings show up for a pack that passes
  // as well. Warnings alone do not fail the command.
  write_err(issues);
  if (report.has_errors()) return std::unexpected(CliError::user("Validation failed."));
  write_stdout(report.has_warnings() ? "Valid (with warnings).\n" : "Valid.\n");
  return {};
}

CommandResult cmd_inspect(const std::string& path) {
  if (auto refused = check_dir(path)) return std::unexpected(std::move(*refused));
  // Each persona printed as it is resolved, none kept; the text is written
  // only when the whole pack resolves.
  std::string personas;
  // The callback does the counting because the personas are not kept. The header needs the total,
  // which is known only at the end, so it is written separately ahead of the collected text.
  std::size_t count = 0;
  const auto pack = persona::resolve_pack_each(path, [&](const persona::ResolvedPack&, persona::ResolvedPersona&& p) {
    // The post-increment makes this true for the first persona only, so a pack without personas
    // reserves nothing.
    if (count++ == 0) personas.reserve(768);
    append_persona(personas, p);
  });
  if (!pack) return std::unexpected(CliError::other("failed to resolve pack: " + pack.error().message()));
  write_stdout(inspect_header(*pack, count));
  write_stdout(personas);
  return {};
}

// Gives the same text as cmd_inspect, but from a pack that holds its personas, so the count comes
// from the vector.
std::string inspect_text(const persona::ResolvedPack& pack) {
  std::string out = inspect_header(pack, pack.personas.size());
  for (const auto& p : pack.personas) append_persona(out, p);
  return out;
}

}  // namespace vorn::cli::commands::pack
