#include "vorn-persona/src/persona.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>

#include "platform/json/json.hpp"
#include "platform/result/result.hpp"
#include "platform/text/text.hpp"
#include "platform/yaml/yaml.hpp"

namespace vorn::persona {

namespace {

namespace yaml = platform::yaml;
using platform::json::Json;
using yaml::Node;

template <class T>
using Read = vorn::Result<T, std::string>;

std::unexpected<std::string> invalid_type(const Node& node, std::string_view expected) {
  return std::unexpected("invalid type: " + yaml::describe(node) + ", expected " + std::string(expected) +
                         yaml::at(node.mark));
}

Read<std::string> read_text(const Node& node) {
  if (!node.is_scalar()) return invalid_type(node, "a string");
  return node.value;
}

Read<bool> read_bool(const Node& node) {
  if (const auto v = yaml::as_bool(node)) return *v;
  return invalid_type(node, "a boolean");
}

// A number the persona's JSON form can hold: .nan, .inf and 1e400 cannot.
Read<double> read_f64(const Node& node) {
  const auto v = yaml::as_float(node);
  if (!v) return invalid_type(node, "f64");
  if (!std::isfinite(*v))
    return std::unexpected("invalid value: " + yaml::describe(node) + ", expected a finite f64" + yaml::at(node.mark));
  return *v;
}

Read<std::uint64_t> read_u64(const Node& node) {
  if (const auto v = yaml::as_uint(node)) return *v;
  if (yaml::as_int(node))
    return std::unexpected("invalid value: integer `" + node.value + "`, expected u64" + yaml::at(node.mark));
  if (yaml::is_integer(node))
    return std::unexpected("invalid value: integer `" + node.value + "` is out of range, expected u64" +
                           yaml::at(node.mark));
  return invalid_type(node, "u64");
}

Read<std::vector<std::string>> read_texts(const Node& node) {
  if (!node.is_sequence()) return invalid_type(node, "a sequence");
  std::vector<std::string> out;
  for (const auto& item : node.items) {
    auto text = read_text(*item);
    if (!text) return std::unexpected(std::move(text.error()));
    out.push_back(std::move(*text));
  }
  return out;
}

// The pairs of a struct's mapping, each key checked against the struct's
// fields: a field given twice is refused, and so is an unknown one when
// `expected` lists the names (an empty list skips unknown keys).
struct Field {
  std::string_view name;
  const Node* value;
};

Read<std::vector<Field>> struct_fields(const Node& node, std::string_view record,
                                       std::span<const std::string_view> known,
                                       std::span<const std::string_view> listed, bool deny_unknown,
                                       std::string_view (*canonical)(std::string_view) = nullptr) {
  std::vector<Field> out;
  if (node.is_null()) return out;
  if (!node.is_mapping()) return invalid_type(node, "struct " + std::string(record));
  out.reserve(node.pairs.size());
  std::uint32_t seen = 0;  // a bit for each of `known`, at most 32
  for (const auto& [key_node, value] : node.pairs) {
    const std::string_view key = key_node->value;
    const auto found = std::find(known.begin(), known.end(), key);
    if (found == known.end()) {
      if (!deny_unknown) continue;
      std::string text = "unknown field `" + std::string(key) + "`, expected one of ";
      for (std::size_t i = 0; i < listed.size(); ++i) {
        if (i > 0) text += ", ";
        text += "`" + std::string(listed[i]) + "`";
      }
      return std::unexpected(text + yaml::at(key_node->mark));
    }
    const std::string_view name = canonical ? canonical(*found) : *found;
    const auto bit = std::uint32_t{1} << (std::find(known.begin(), known.end(), name) - known.begin());
    if ((seen & bit) != 0)
      return std::unexpected("duplicate field `" + std::string(name) + "`" + yaml::at(key_node->mark));
    seen |= bit;
    out.push_back(Field{name, value.get()});
  }
  return out;
}

Read<RespondTo> read_respond_to(const Node& node) {
  static constexpr std::array<std::string_view, 3> kFields = {"mentions", "keywords", "all_messages"};
  auto fields = struct_fields(node, "RespondTo", kFields, kFields, false);
  if (!fields) return std::unexpected(std::move(fields.error()));
  RespondTo out;
  for (const auto& [name, value] : *fields) {
    if (value->is_null()) continue;
    if (name == "keywords") {
      auto v = read_texts(*value);
      if (!v) return std::unexpected(std::move(v.error()));
      out.keywords = std::move(*v);
    } else {
      auto v = read_bool(*value);
      if (!v) return std::unexpected(std::move(v.error()));
      (name == "mentions" ? out.mentions : out.all_messages) = *v;
    }
  }
  return out;
}

Read<Hooks> read_hooks(const Node& node) {
  static constexpr std::array<std::string_view, 3> kFields = {"on_start", "on_stop", "on_message"};
  auto fields = struct_fields(node, "Hooks", kFields, kFields, true);
  if (!fields) return std::unexpected(std::move(fields.error()));
  Hooks out;
  for (const auto& [name, value] : *fields) {
    if (value->is_null()) continue;
    auto v = read_text(*value);
    if (!v) return std::unexpected(std::move(v.error()));
    (name == "on_start" ? out.on_start : name == "on_stop" ? out.on_stop : out.on_message) = std::move(*v);
  }
  return out;
}

Read<McpServerConfig> read_server(const Node& node) {
  static constexpr std::array<std::string_view, 4> kFields = {"name", "command", "args", "env"};
  if (node.is_null()) return invalid_type(node, "struct McpServerConfig");
  auto fields = struct_fields(node, "McpServerConfig", kFields, kFields, false);
  if (!fields) return std::unexpected(std::move(fields.error()));
  McpServerConfig out;
  bool has_name = false, has_command = false;
  for (const auto& [name, value] : *fields) {
    if (name == "name" || name == "command") {
      auto v = read_text(*value);
      if (!v) return std::unexpected(std::move(v.error()));
      (name == "name" ? out.name : out.command) = std::move(*v);
      (name == "name" ? has_name : has_command) = true;
    } else if (value->is_null()) {
      continue;
    } else if (name == "args") {
      auto v = read_texts(*value);
      if (!v) return std::unexpected(std::move(v.error()));
      out.args = std::move(*v);
    } else {
      if (!value->is_mapping()) return invalid_type(*value, "a map");
      for (const auto& [k, v] : value->pairs) {
        auto key = read_text(*k);
        if (!key) return std::unexpected(std::move(key.error()));
        auto text = read_text(*v);
        if (!text) return std::unexpected(std::move(text.error()));
        if (!out.env.emplace(*key, std::move(*text)).second)
          return std::unexpected("duplicate entry with key " + platform::text::quoted(*key) + yaml::at(k->mark));
      }
    }
  }
  if (!has_name) return std::unexpected("missing field `name`" + yaml::at(node.mark));
  if (!has_command) return std::unexpected("missing field `command`" + yaml::at(node.mark));
  return out;
}

// The front matter's keys in the order the refusal lists them.
constexpr std::array<std::string_view, 18> kFrontmatterFields = {
    "name",           "display_name",      "avatar",
    "description",    "version",           "author",
    "skills",         "mcp_servers",       "subscribe",
    "respond_to",     "triggers",          "model",
    "runtime",        "temperature",       "max_context_tokens",
    "thread_replies", "broadcast_replies", "hooks"};

std::string_view frontmatter_canonical(std::string_view name) { return name == "respond_to" ? "triggers" : name; }

template <class T, class F>
std::optional<std::string> assign(std::optional<T>& slot, const Node& value, F read) {
  auto v = read(value);
  if (!v) return std::move(v.error());
  slot = std::move(*v);
  return std::nullopt;
}

// Reads the front matter into `out` (its prompt aside); the three required
// texts stay absent when the front matter leaves them out.
std::optional<std::string> read_frontmatter(const Node& root, PersonaConfig& out,
                                            std::optional<std::string> (&required)[3]) {
  auto fields = struct_fields(root, "Frontmatter", kFrontmatterFields, kFrontmatterFields, true, frontmatter_canonical);
  if (!fields) return std::move(fields.error());
  for (const auto& [name, value_ptr] : *fields) {
    const Node& value = *value_ptr;
    if (value.is_null()) continue;
    std::optional<std::string> failed;
    if (name == "name")
      failed = assign(required[0], value, read_text);
    else if (name == "display_name")
      failed = assign(required[1], value, read_text);
    else if (name == "description")
      failed = assign(required[2], value, read_text);
    else if (name == "avatar")
      failed = assign(out.avatar, value, read_text);
    else if (name == "version")
      failed = assign(out.version, value, read_text);
    else if (name == "author")
      failed = assign(out.author, value, read_text);
    else if (name == "model")
      failed = assign(out.model, value, read_text);
    else if (name == "runtime")
      failed = assign(out.runtime, value, read_text);
    else if (name == "subscribe")
      failed = assign(out.subscribe, value, read_texts);
    else if (name == "triggers")
      failed = assign(out.triggers, value, read_respond_to);
    else if (name == "temperature")
      failed = assign(out.temperature, value, read_f64);
    else if (name == "max_context_tokens")
      failed = assign(out.max_context_tokens, value, read_u64);
    else if (name == "thread_replies")
      failed = assign(out.thread_replies, value, read_bool);
    else if (name == "broadcast_replies")
      failed = assign(out.broadcast_replies, value, read_bool);
    else if (name == "hooks")
      failed = assign(out.hooks, value, read_hooks);
    else if (name == "skills") {
      auto v = read_texts(value);
      if (!v) return std::move(v.error());
      out.skills = std::move(*v);
    } else if (name == "mcp_servers") {
      if (!value.is_sequence()) return invalid_type(value, "a sequence").error();
      for (const auto& item : value.items) {
        auto server = read_server(*item);
        if (!server) return std::move(server.error());
        out.mcp_servers.push_back(std::move(*server));
      }
    }
    if (failed) return failed;
  }
  return std::nullopt;
}

bool blank(std::string_view s) { return platform::text::trim(s).empty(); }

}  // namespace

std::string PersonaError::message() const {
  switch (kind_) {
    case Kind::MissingDelimiters:
      return "missing `---` frontmatter delimiters";
    case Kind::FrontmatterTooLarge:
      return "frontmatter exceeds " + std::to_string(kMaxFrontmatterBytes) + " bytes";
    case Kind::BodyTooLarge:
      return "body exceeds " + std::to_string(kMaxBodyBytes) + " bytes";
    case Kind::Yaml:
      return "failed to parse YAML frontmatter: " + detail_;
    case Kind::MissingField:
      return "missing required field: " + detail_;
  }
  return detail_;
}

vorn::Result<SplitText, PersonaError> split_frontmatter(std::string_view text) {
  std::size_t start;
  if (text.starts_with("---\n"))
    start = 4;
  else if (text.starts_with("---\r\n"))
    start = 5;
  else
    return std::unexpected(PersonaError::missing_delimiters());
  // The search needs the line feed in front of a closing "---", and the
  // opening line's own does not count.
  std::size_t from = start;
  while (true) {
    const std::size_t found = text.find("\n---", from);
    if (found == std::string_view::npos) return std::unexpected(PersonaError::missing_delimiters());
    const std::size_t after = found + 4;
    if (after == text.size() || text[after] == '\r' || text[after] == '\n') {
      std::string_view body = text.substr(after);
      if (body.starts_with("\r\n"))
        body.remove_prefix(2);
      else if (body.starts_with("\n"))
        body.remove_prefix(1);
      return SplitText{text.substr(start, found - start), body};
    }
    from = found + 1;
  }
}

vorn::Result<PersonaConfig, PersonaError> parse_persona_md(std::string_view text) {
  auto split = split_frontmatter(text);
  if (!split) return std::unexpected(split.error());
  if (split->frontmatter.size() > kMaxFrontmatterBytes) return std::unexpected(PersonaError::frontmatter_too_large());
  if (split->body.size() > kMaxBodyBytes) return std::unexpected(PersonaError::body_too_large());
  // The front matter's last line ends with the line feed of the closing
  // delimiter, which follows it in the text: read with it, a block scalar
  // at the end keeps its last line break.
  auto root = yaml::parse(std::string_view(split->frontmatter.data(), split->frontmatter.size() + 1),
                          yaml::Strictness::one_document);
  if (!root) return std::unexpected(PersonaError::yaml(root.error().message()));
  PersonaConfig out;
  std::optional<std::string> required[3];
  if (auto failed = read_frontmatter(**root, out, required)) return std::unexpected(PersonaError::yaml(*failed));
  static constexpr std::array<std::string_view, 3> kRequired = {"name", "display_name", "description"};
  for (std::size_t i = 0; i < 3; ++i)
    if (!required[i]) return std::unexpected(PersonaError::missing_field(std::string(kRequired[i])));
  for (std::size_t i = 0; i < 3; ++i)
    if (blank(*required[i]))
      return std::unexpected(PersonaError::missing_field(std::string(kRequired[i]) + " (empty)"));
  out.name = std::move(*required[0]);
  out.display_name = std::move(*required[1]);
  out.description = std::move(*required[2]);
  out.prompt = std::string(split->body);
  return out;
}

Json to_json(const McpServerConfig& server) {
  Json env = Json::object();
  for (const auto& [k, v] : server.env) env[k] = v;
  return Json{{"name", server.name}, {"command", server.command}, {"args", server.args}, {"env", std::move(env)}};
}

Json to_json(const Hooks& hooks) {
  Json out = Json::object();
  if (hooks.on_start) out["on_start"] = *hooks.on_start;
  if (hooks.on_stop) out["on_stop"] = *hooks.on_stop;
  if (hooks.on_message) out["on_message"] = *hooks.on_message;
  return out;
}

Json to_json(const RespondTo& triggers) {
  Json out = Json::object();
  if (triggers.mentions) out["mentions"] = *triggers.mentions;
  out["keywords"] = triggers.keywords;
  if (triggers.all_messages) out["all_messages"] = *triggers.all_messages;
  return out;
}

Json to_json(const PersonaConfig& p) {
  Json out = Json::object();
  out["name"] = p.name;
  out["display_name"] = p.display_name;
  if (p.avatar) out["avatar"] = *p.avatar;
  out["description"] = p.description;
  if (p.version) out["version"] = *p.version;
  if (p.author) out["author"] = *p.author;
  out["skills"] = p.skills;
  Json servers = Json::array();
  for (const auto& s : p.mcp_servers) servers.push_back(to_json(s));
  out["mcp_servers"] = std::move(servers);
  if (p.subscribe) out["subscribe"] = *p.subscribe;
  if (p.triggers) out["triggers"] = to_json(*p.triggers);
  if (p.model) out["model"] = *p.model;
  if (p.runtime) out["runtime"] = *p.runtime;
  if (p.temperature) out["temperature"] = *p.temperature;
  if (p.max_context_tokens) out["max_context_tokens"] = *p.max_context_tokens;
  if (p.thread_replies) out["thread_replies"] = *p.thread_replies;
  if (p.broadcast_replies) out["broadcast_replies"] = *p.broadcast_replies;
  if (p.hooks) out["hooks"] = to_json(*p.hooks);
  out["prompt"] = p.prompt;
  return out;
}

}  // namespace vorn::persona
