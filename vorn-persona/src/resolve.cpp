/*
 * Turns a loaded pack into a resolved one: names are checked, the pack's MCP servers are merged
 * with each persona's own, and the model text is split into provider and model. PackResolution
 * holds what the personas of a pack share and is built once, before the first persona is resolved.
 * resolve_loaded_pack checks the names first and then resolves a copy of the pack.
 * resolve_pack_each resolves each persona as the loader delivers it and reports a name failure
 * only after the load, and resolve_pack collects what that visitor receives.
 */
#include "vorn-persona/src/resolve.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <map>
#include <set>

#include "platform/json/json.hpp"
#include "platform/result/result.hpp"
#include "platform/text/text.hpp"

namespace vorn::persona {

using platform::json::Json;

namespace {

// An unset provider means there was no colon: "m" gives none, while ":m" gives an empty one.
struct ModelParts {
  std::optional<std::string> provider;  // the text before the first ':', possibly empty
  std::string model;
};

// Only the first colon splits, so "a:b:c" gives provider "a" and model "b:c".
ModelParts split_model(const std::string& text) {
  const std::size_t colon = text.find(':');
  if (colon == std::string::npos) return {std::nullopt, text};
  return {text.substr(0, colon), text.substr(colon + 1)};
}

// The names of a pack's personas, checked one persona at a time: the
// first failure is kept.
class NameCheck {
 public:
  // A duplicate is reported before bad characters, and those before length. By the time the length
  // is tested the name is plain ASCII, so its byte count is also its character count. After a
  // failure later personas are not looked at.
  void check(const LoadedPersona& p) {
    if (failed_) return;
    const auto q = [&] { return "persona name \"" + p.name + "\""; };
    if (!seen_.insert(p.name).second)
      failed_ = PackError::invalid_file(p.path, "duplicate persona name \"" + p.name + "\"");
    else if (has_invalid_name_chars(p.name))
      failed_ = PackError::invalid_file(p.path, q() + " contains invalid characters (allowed: [a-zA-Z0-9_-])");
    else if (p.name.size() > kMaxPersonaNameBytes)
      failed_ =
          PackError::invalid_file(p.path, q() + " exceeds 64 characters (got " + std::to_string(p.name.size()) + ")");
  }
  // A reference, so that check_pack can move the error out.
  std::optional<PackError>& failed() { return failed_; }

 private:
  std::set<std::string, std::less<>> seen_;
  std::optional<PackError> failed_;
};

std::vector<std::pair<std::string, std::string>> env_of(const LoadedPersona& p) {
  std::vector<std::pair<std::string, std::string>> env;
  if (p.model) {
    const auto [provider, model] = split_model(*p.model);
    // With "p:m", this runtime gets VORN_AGENT_MODEL=m and then VORN_AGENT_PROVIDER=p. Another
    // runtime, or none, gets FERLIN_PROVIDER=p and then FERLIN_MODEL=m. The temperature and
    // context limit below use the same names for both.
    if (p.runtime && *p.runtime == "vorn-agent") {
      env.emplace_back("VORN_AGENT_MODEL", model);
      if (provider) env.emplace_back("VORN_AGENT_PROVIDER", *provider);
    } else {
      if (provider) env.emplace_back("FERLIN_PROVIDER", *provider);
      env.emplace_back("FERLIN_MODEL", model);
    }
  }
  if (p.temperature) env.emplace_back("FERLIN_TEMPERATURE", plain_number(*p.temperature));
  if (p.max_context_tokens) env.emplace_back("FERLIN_CONTEXT_LIMIT", std::to_string(*p.max_context_tokens));
  return env;
}

// The pack's MCP servers by name, read once for all its personas.
using Servers = std::map<std::string, ResolvedMcpServer>;

// A config that is absent or of the wrong shape gives an empty map, and an entry that
// parse_mcp_server_config refuses is skipped without an error.
Servers pack_servers(const LoadedPack& pack) {
  Servers servers;
  if (pack.mcp_config && pack.mcp_config->is_object()) {
    if (const auto it = pack.mcp_config->find("mcpServers"); it != pack.mcp_config->end() && it->is_object()) {
      for (const auto& [name, value] : it->items())
        if (auto server = parse_mcp_server_config(name, value)) servers.insert_or_assign(name, std::move(*server));
    }
  }
  return servers;
}

// The pack's servers and the persona's by name, the persona's replacing the
// pack's of the same name (and a later one of its own an earlier): merged
// in name order, with no copy of the pack's map.
std::vector<ResolvedMcpServer> merged_servers(const Servers& from_pack, std::vector<McpServerConfig>&& own_servers) {
  std::vector<ResolvedMcpServer> own;
  own.reserve(own_servers.size());
  for (auto& server : own_servers) {
    ResolvedMcpServer resolved{std::move(server.name), std::move(server.command), std::move(server.args), {}};
    // The values are moved, but the keys of a map are const and so are copied.
    resolved.env.assign(std::make_move_iterator(server.env.begin()), std::make_move_iterator(server.env.end()));
    own.push_back(std::move(resolved));
  }
  // The sort must be stable: servers of the same name keep their order, and the loop below keeps
  // the last of each run. Own servers b1, a, b2, where b1 and b2 share a name, sort to a, b1, b2,
  // and b1 is skipped.
  std::stable_sort(own.begin(), own.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  std::vector<ResolvedMcpServer> out;
  out.reserve(from_pack.size() + own.size());
  auto pack = from_pack.begin();
  for (std::size_t i = 0; i < own.size(); ++i) {
    if (i + 1 < own.size() && own[i + 1].name == own[i].name) continue;
    // Both sides are in the same string order, so one pass is enough. With a and c from the pack
    // and b and c of its own, the persona gets the pack's a, its own b, then its own c, as the
    // next step passes over the pack's c.
    for (; pack != from_pack.end() && pack->first < own[i].name; ++pack) out.push_back(pack->second);
    if (pack != from_pack.end() && pack->first == own[i].name) ++pack;
    out.push_back(std::move(own[i]));
  }
  for (; pack != from_pack.end(); ++pack) out.push_back(pack->second);
  return out;
}

// Takes what it can from the loaded persona rather than copy it.
ResolvedPersona resolve_persona(const LoadedPack& pack, const std::optional<std::string>& instructions,
                                const Servers& from_pack, LoadedPersona&& p) {
  ResolvedPersona out;
  out.temperature = p.temperature;
  out.max_context_tokens = p.max_context_tokens;
  // Has to run before the moves below, since it reads p.runtime and p.model.
  out.env = env_of(p);
  out.name = std::move(p.name);
  out.display_name = std::move(p.display_name);
  out.description = std::move(p.description);
  out.pack_version = pack.manifest.version;
  out.system_prompt = std::move(p.prompt);
  out.subscribe = std::move(p.subscribe);
  if (p.triggers)
    out.triggers = ResolvedTriggers{p.triggers->mentions, std::move(p.triggers->keywords), p.triggers->all_messages};
  out.skills = std::move(p.skills);
  out.avatar = std::move(p.avatar);
  out.runtime = std::move(p.runtime);
  out.thread_replies = p.thread_replies;
  out.broadcast_replies = p.broadcast_replies;
  // A model of blanks leaves provider and model unset. An empty provider, as in ":m", is left
  // unset while the model is still taken.
  if (p.model && !platform::text::trim(*p.model).empty()) {
    auto [provider, model] = split_model(*p.model);
    if (provider && !provider->empty()) out.provider = std::move(provider);
    out.model = std::move(model);
  }
  // Hooks with no member set resolve to no hooks at all.
  if (p.hooks && (p.hooks->on_start || p.hooks->on_stop || p.hooks->on_message))
    out.hooks =
        ResolvedHooks{std::move(p.hooks->on_start), std::move(p.hooks->on_stop), std::move(p.hooks->on_message)};
  out.instructions = instructions;

  out.mcp_servers = merged_servers(from_pack, std::move(p.mcp_servers));
  return out;
}

// What every persona of a pack is resolved with, read once.
struct PackResolution {
  explicit PackResolution(const LoadedPack& pack) : servers(pack_servers(pack)) {
    header.id = pack.manifest.id;
    header.name = pack.manifest.name;
    header.version = pack.manifest.version;
    header.description = pack.manifest.description;
    if (pack.instructions) {
      const std::string_view trimmed = platform::text::trim(*pack.instructions);
      // The trimmed view points into the pack, so it is copied. Instructions made only of blanks
      // stay unset.
      if (!trimmed.empty()) instructions = std::string(trimmed);
    }
  }

  ResolvedPack header;  // no personas
  std::optional<std::string> instructions;
  Servers servers;
  NameCheck names;
};

// The checks after the last persona: a pack has some, and their names pass.
std::optional<PackError> check_pack(const LoadedPack& pack, NameCheck& names) {
  // Goes by the manifest's list, and comes before any name failure.
  if (pack.manifest.personas.empty()) return PackError::manifest_invalid("pack contains zero personas");
  return std::move(names.failed());
}

vorn::Result<ResolvedPack, PackError> resolve_owned(LoadedPack&& pack) {
  PackResolution with(pack);
  // Every name is checked before the first persona is moved from, because the check reads the name
  // and path that resolving may take away.
  for (const auto& p : pack.personas) with.names.check(p);
  if (auto failed = check_pack(pack, with.names)) return std::unexpected(std::move(*failed));
  ResolvedPack out = std::move(with.header);
  out.personas.reserve(pack.personas.size());
  for (auto& p : pack.personas)
    out.personas.push_back(resolve_persona(pack, with.instructions, with.servers, std::move(p)));
  return out;
}

}  // namespace

bool has_invalid_name_chars(std::string_view name) {
  // Each byte of a non-ASCII character falls outside these ranges, so such names are refused. An
  // empty name gives false.
  for (const char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!ok) return true;
  }
  return false;
}

std::string plain_number(double v) {
  // Neither NaN nor infinity has an "e" in its text, which the split below relies on.
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  // The shortest digits come in scientific form ("d.ddde±x"); a fixed form
  // would give every digit of the binary value (1e308 written in full).
  char buf[64];
  const auto done = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  const std::string_view sci(buf, static_cast<std::size_t>(done.ptr - buf));
  const std::size_t e_at = sci.find('e');
  std::string_view mantissa = sci.substr(0, e_at);
  const bool negative = mantissa.starts_with('-');
  if (negative) mantissa.remove_prefix(1);
  std::string digits;
  for (const char c : mantissa)
    if (c != '.') digits += c;
  int exponent = 0;
  // from_chars accepts a minus sign but not a plus, so a plus is stepped over.
  const char* exponent_at = sci.data() + e_at + (sci[e_at + 1] == '+' ? 2 : 1);
  if (std::from_chars(exponent_at, sci.data() + sci.size(), exponent).ec != std::errc{}) return std::string(sci);
  // digits = d1 d2 ... dn, and the value is d1.d2...dn times ten to `exponent`.
  const auto n = static_cast<int>(digits.size());
  std::string out = negative ? "-" : "";
  // All digits are whole ones here: 100 is "1e+02", one digit and two added zeros.
  if (exponent >= n - 1) {
    out += digits + std::string(static_cast<std::size_t>(exponent - (n - 1)), '0');
  } else if (exponent >= 0) {
    const auto whole = static_cast<std::size_t>(exponent + 1);
    out += digits.substr(0, whole) + "." + digits.substr(whole);
  } else {
    out += "0." + std::string(static_cast<std::size_t>(-exponent - 1), '0') + digits;
  }
  return out;
}

// Without a string command there is no server. Wrong types elsewhere are dropped one by one: args
// of ["a", 1, "b"] become "a" and "b".
std::optional<ResolvedMcpServer> parse_mcp_server_config(const std::string& name, const Json& value) {
  if (!value.is_object()) return std::nullopt;
  const auto command = value.find("command");
  if (command == value.end() || !command->is_string()) return std::nullopt;
  ResolvedMcpServer out;
  out.name = name;
  out.command = command->get<std::string>();
  if (const auto args = value.find("args"); args != value.end() && args->is_array()) {
    for (const auto& a : *args)
      if (a.is_string()) out.args.push_back(a.get<std::string>());
  }
  if (const auto env = value.find("env"); env != value.end() && env->is_object()) {
    for (const auto& [k, v] : env->items())
      if (v.is_string()) out.env.emplace_back(k, v.get<std::string>());
  }
  return out;
}

vorn::Result<ResolvedPack, PackError> resolve_loaded_pack(const LoadedPack& pack) {
  // resolve_owned moves the personas' contents out, so the caller's pack is copied first.
  LoadedPack copy = pack;
  return resolve_owned(std::move(copy));
}

// The visitor is called for each persona the loader delivers, even after a name has failed. A
// caller must therefore wait for the result before it relies on what it was given. The returned
// pack has no personas.
vorn::Result<ResolvedPack, PackError> resolve_pack_each(const std::filesystem::path& dir,
                                                        const ResolvedVisitor& visit) {
  std::optional<PackResolution> with;
  auto loaded = load_pack_each(dir, [&](const LoadedPack& pack, LoadedPersona&& p) {
    if (!with) with.emplace(pack);
    // The name is checked before resolve_persona moves it away.
    with->names.check(p);
    visit(with->header, resolve_persona(pack, with->instructions, with->servers, std::move(p)));
  });
  if (!loaded) return std::unexpected(std::move(loaded.error()));
  // If no persona was delivered, the shared part is built now, so that check_pack and the header
  // below have something to work on.
  if (!with) with.emplace(*loaded);
  if (auto failed = check_pack(*loaded, with->names)) return std::unexpected(std::move(*failed));
  return std::move(with->header);
}

vorn::Result<ResolvedPack, PackError> resolve_pack(const std::filesystem::path& dir) {
  ResolvedPack out;
  auto header =
      resolve_pack_each(dir, [&](const ResolvedPack&, ResolvedPersona&& p) { out.personas.push_back(std::move(p)); });
  if (!header) return std::unexpected(std::move(header.error()));
  // On success the header's own list is empty, so nothing is lost by replacing it. On failure the
  // collected personas are dropped with out.
  header->personas = std::move(out.personas);
  return header;
}

}  // namespace vorn::persona
