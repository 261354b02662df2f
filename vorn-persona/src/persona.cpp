/*
 * Turns a persona's Markdown text into a PersonaConfig, and configs into JSON. parse_persona_md
 * splits off the front matter, checks both sizes, then streams YAML events from one Source through
 * nested readers that fill the config. Two kinds of failure travel side by side: a reader returns
 * false when the document itself is refused, with the text in the Source, while a refused value is
 * noted in a Failure and reading goes on. Each reader must therefore consume its whole node, even
 * after a refusal, or the next reader would start in the middle of it.
 */
#include "vorn-persona/src/persona.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <map>
#include <span>

#include "platform/json/json.hpp"
#include "platform/result/result.hpp"
#include "platform/text/text.hpp"
#include "platform/yaml/yaml.hpp"

namespace vorn::persona {

namespace {

namespace yaml = platform::yaml;
using platform::json::Json;
using yaml::Event;
using Kind = yaml::Event::Kind;

// A reading's refusal of a value, kept while the rest of the document is
// read: the document's own refusals (its syntax, its aliases) come first,
// then a mapping's keys before its values, then its values in order.
using Failure = std::optional<std::string>;

std::string invalid_type(const Event& event, std::string_view expected) {
  return "invalid type: " + yaml::describe(event) + ", expected " + std::string(expected) + yaml::at(event.mark);
}

// The front matter's events, read once, front to back.
class Source {
 public:
  explicit Source(std::string_view text) : reader_(text, yaml::Strictness::front_matter) {}

  // False when the document is refused, error() saying why.
  bool next(Event& event) {
    auto got = reader_.next();
    if (!got) {
      error_ = std::move(got.error().text);
      return false;
    }
    event = *got;
    return true;
  }

  // The rest of the node `first` began.
  bool skip(const Event& first) {
    // A scalar is complete in its one event, so nothing is left to read.
    if (!first.is_sequence() && !first.is_mapping()) return true;
    Event event;
    // Counts open collections, the first included. For `[a, [b]]` the depth goes 1, 2 at the inner
    // list, 1 at its end and 0 at the outer end, which is the last event consumed.
    for (std::size_t depth = 1; depth > 0;) {
      if (!next(event)) return false;
      if (event.is_sequence() || event.is_mapping())
        ++depth;
      else if (event.kind == Kind::end)
        --depth;
    }
    return true;
  }

  // Refuses `first` with `why` (unless a refusal came before) and skips it.
  bool refuse(const Event& first, Failure& failed, std::string why) {
    // The first refusal wins and later ones are dropped. The node is still read to its end, so a
    // syntax error inside it can yet refuse the whole document.
    if (!failed) failed = std::move(why);
    return skip(first);
  }

  std::string& error() { return error_; }

 private:
  yaml::Reader reader_;
  std::string error_;
};

// Returns true even when the value is refused, since the document can still be read. Callers that
// need the text must look at `failed` or at the event's kind as well.
bool read_text(Source& in, const Event& event, std::string& out, Failure& failed) {
  if (!event.is_scalar()) return in.refuse(event, failed, invalid_type(event, "a string"));
  // Copied, because the event's text does not outlast later reads.
  out.assign(event.scalar.value);
  return true;
}

// Items read before a refusal stay in `out`, so a caller that must not keep a partial list has to
// check `failed` first.
bool read_texts(Source& in, const Event& first, std::vector<std::string>& out, Failure& failed) {
  if (!first.is_sequence()) return in.refuse(first, failed, invalid_type(first, "a sequence"));
  Event item;
  while (in.next(item)) {
    if (item.kind == Kind::end) return true;
    // After a refusal the remaining items are only skipped, to reach the list's end and any syntax
    // error on the way.
    if (failed) {
      if (!in.skip(item)) return false;
    } else if (!item.is_scalar()) {
      if (!in.refuse(item, failed, invalid_type(item, "a string"))) return false;
    } else {
      out.emplace_back(item.scalar.value);
    }
  }
  return false;
}

// The result is the refusal, so nullopt means success, the reverse of the bool returned by the
// event readers. f64_of and u64_of follow the same rule, which lets read_value take any of the
// three. None of them consumes further events.
std::optional<std::string> bool_of(const Event& event, bool& out) {
  if (event.is_scalar())
    if (const auto v = yaml::as_bool(event.scalar)) {
      out = *v;
      return std::nullopt;
    }
  return invalid_type(event, "a boolean");
}

// A number the persona's JSON form can hold: .nan, .inf and 1e400 cannot,
// nor a hex or octal integer past 64 bits.
std::optional<std::string> f64_of(const Event& event, double& out) {
  if (!event.is_scalar()) return invalid_type(event, "f64");
  const auto& scalar = event.scalar;
  const auto v = yaml::as_float(scalar);
  // Comes before the general type error, so an integer too large to convert is reported as out of
  // range and not as the wrong type.
  if (!v && yaml::is_integer(scalar))
    return "invalid value: integer `" + std::string(scalar.value) + "` is out of range, expected f64" +
           yaml::at(event.mark);
  if (!v) return invalid_type(event, "f64");
  // A literal such as 1e400 reads as a number but overflows to infinity, so it is caught here and
  // not by the checks above.
  if (!std::isfinite(*v))
    return "invalid value: " + yaml::describe(event) + ", expected a finite f64" + yaml::at(event.mark);
  out = *v;
  return std::nullopt;
}

// Separates three refusals. -5 is an integer but negative, so it is an invalid value;
// 18446744073709551616, one past the largest u64, is out of range; a word is an invalid type.
std::optional<std::string> u64_of(const Event& event, std::uint64_t& out) {
  if (!event.is_scalar()) return invalid_type(event, "u64");
  const auto& scalar = event.scalar;
  if (const auto v = yaml::as_uint(scalar)) {
    out = *v;
    return std::nullopt;
  }
  // Unsigned reading has already failed, so an integer that still fits the signed form must be
  // negative.
  if (yaml::as_int(scalar))
    return "invalid value: integer `" + std::string(scalar.value) + "`, expected u64" + yaml::at(event.mark);
  if (yaml::is_integer(scalar))
    return "invalid value: integer `" + std::string(scalar.value) + "` is out of range, expected u64" +
           yaml::at(event.mark);
  return invalid_type(event, "u64");
}

// A scalar setting read by `of` into `slot`.
template <class T>
bool read_value(Source& in, const Event& event, std::optional<T>& slot, Failure& failed,
                std::optional<std::string> (*of)(const Event&, T&)) {
  // `of` looks only at the first event, so for a list or mapping refuse() has to skip the rest.
  // The slot is set on success alone and otherwise stays absent.
  T value{};
  if (auto refused = of(event, value)) return in.refuse(event, failed, std::move(*refused));
  slot = value;
  return true;
}

bool read_optional_text(Source& in, const Event& event, std::optional<std::string>& slot, Failure& failed) {
  std::string text;
  if (!read_text(in, event, text, failed)) return false;
  // read_text also returns true for a refused value, so without this check a list given as text
  // would leave an empty string in the slot instead of nothing.
  if (event.is_scalar()) slot = std::move(text);
  return true;
}

bool read_optional_texts(Source& in, const Event& event, std::optional<std::vector<std::string>>& slot,
                         Failure& failed) {
  std::vector<std::string> texts;
  if (!read_texts(in, event, texts, failed)) return false;
  // A partly read list is dropped, so the slot holds the complete list or stays absent.
  if (!failed) slot = std::move(texts);
  return true;
}

// A struct's mapping, each key checked against its fields: a field given
// twice is refused, and so is an unknown one when `deny_unknown` (else it is
// skipped). `field(name, value, failed)` reads a value, null ones included.
template <class ReadField>
bool read_struct(Source& in, const Event& first, std::string_view record, std::span<const std::string_view> known,
                 bool deny_unknown, std::string_view (*canonical)(std::string_view), Failure& failed,
                 ReadField&& field) {
  // Null counts as a mapping without keys. An empty front matter thus gets through here and is
  // refused later for its missing name; read_server, which cannot accept that, tests for null
  // itself.
  if (first.is_null()) return true;
  if (!first.is_mapping()) return in.refuse(first, failed, invalid_type(first, "struct " + std::string(record)));
  // Kept apart so that a key's refusal outranks a value's even when it comes later. With `model:
  // [x]` followed by `foo: 1` in the front matter, the list sets `values`, the unknown key then
  // sets `keys`, and the message is about foo.
  Failure keys, values;
  std::uint32_t seen = 0;  // a bit for each of `known`, at most 32
  Event key, value;
  while (true) {
    if (!in.next(key)) return false;
    if (key.kind == Kind::end) break;
    // A collection as a key is the reader's refusal, met as it is skipped.
    if (!in.skip(key)) return false;
    // The key's text lasts until the value is read: looked up first.
    std::string_view name;
    // Once a key is refused no further key is looked up; the name stays empty and each remaining
    // value is skipped.
    if (!keys) {
      const std::string_view text = key.scalar.value;
      // By length first: most keys differ from most fields in it.
      const auto found = std::find_if(known.begin(), known.end(), [&](std::string_view field) {
        return field.size() == text.size() && std::memcmp(field.data(), text.data(), text.size()) == 0;
      });
      if (found == known.end()) {
        // When unknown keys are allowed, nothing is recorded and the empty name below causes the
        // value to be skipped.
        if (deny_unknown) {
          std::string why = "unknown field `" + std::string(text) + "`, expected one of ";
          for (std::size_t i = 0; i < known.size(); ++i) {
            if (i > 0) why += ", ";
            why += "`" + std::string(known[i]) + "`";
          }
          keys = why + yaml::at(key.mark);
        }
      } else {
        name = canonical ? canonical(*found) : *found;
        // The bit comes from the canonical name's position, so two spellings of one field share
        // it. In the front matter respond_to and triggers both mark bit 10, and giving both is a
        // duplicate of `triggers`. A canonical name must itself be in `known`.
        const auto bit = std::uint32_t{1} << (std::find(known.begin(), known.end(), name) - known.begin());
        if ((seen & bit) != 0) {
          keys = "duplicate field `" + std::string(name) + "`" + yaml::at(key.mark);
          name = {};
        }
        seen |= bit;
      }
    }
    if (!in.next(value)) return false;
    // A refused value stops further values from being stored, but the loop goes on checking keys,
    // since a bad key found later still takes precedence.
    if (name.empty() || keys || values) {
      if (!in.skip(value)) return false;
    } else if (!field(name, value, values)) {
      return false;
    }
  }
  // An earlier refusal from the caller is kept. With neither kind present `failed` stays empty,
  // which is how callers recognise success.
  if (!failed) failed = keys ? std::move(keys) : std::move(values);
  return true;
}

constexpr std::array<std::string_view, 3> kTriggerFields = {"mentions", "keywords", "all_messages"};

// Unknown keys are skipped and null values leave their defaults. An empty mapping still fills the
// slot, so triggers given without content differ from triggers left out.
bool read_respond_to(Source& in, const Event& first, std::optional<RespondTo>& slot, Failure& failed) {
  RespondTo out;
  const bool read = read_struct(in, first, "RespondTo", kTriggerFields, false, nullptr, failed,
                                [&](std::string_view name, const Event& value, Failure& refused) {
                                  if (value.is_null()) return true;
                                  if (name == "keywords") return read_texts(in, value, out.keywords, refused);
                                  return read_value(in, value, name == "mentions" ? out.mentions : out.all_messages,
                                                    refused, bool_of);
                                });
  if (read && !failed) slot = std::move(out);
  return read;
}

constexpr std::array<std::string_view, 3> kHookFields = {"on_start", "on_stop", "on_message"};

// Unlike the triggers and server mappings, this one refuses unknown keys, so a misspelt hook name
// is reported instead of being ignored.
bool read_hooks(Source& in, const Event& first, std::optional<Hooks>& slot, Failure& failed) {
  Hooks out;
  const bool read =
      read_struct(in, first, "Hooks", kHookFields, true, nullptr, failed,
                  [&](std::string_view name, const Event& value, Failure& refused) {
                    if (value.is_null()) return true;
                    auto& hook = name == "on_start" ? out.on_start : name == "on_stop" ? out.on_stop : out.on_message;
                    return read_optional_text(in, value, hook, refused);
                  });
  if (read && !failed) slot = std::move(out);
  return read;
}

// Keys are free text here, so read_struct's fixed field list cannot serve. Any scalar is taken as
// its text, so `PORT: 8080` stores "8080", while a list or mapping is refused as key or value.
bool read_env(Source& in, const Event& first, std::map<std::string, std::string>& env, Failure& failed) {
  if (!first.is_mapping()) return in.refuse(first, failed, invalid_type(first, "a map"));
  Event key, value;
  std::string name, text;
  while (true) {
    if (!in.next(key)) return false;
    if (key.kind == Kind::end) return true;
    // Keys and values must still be consumed in pairs after a refusal, or a value would be taken
    // for the next key.
    if (failed) {
      if (!in.skip(key) || !in.next(value) || !in.skip(value)) return false;
      continue;
    }
    // A refused key has already been skipped but its value has not, so the value is fetched in
    // either case and discarded below if the key was bad.
    if (!read_text(in, key, name, failed) || !in.next(value)) return false;
    if (failed) {
      if (!in.skip(value)) return false;
      continue;
    }
    if (!read_text(in, value, text, failed)) return false;
    if (failed) continue;
    // The name is copied, not moved, because the refusal quotes it when the key is already
    // present. The position given is that of the second key.
    if (!env.emplace(name, std::move(text)).second)
      failed = "duplicate entry with key " + platform::text::quoted(name) + yaml::at(key.mark);
  }
}

constexpr std::array<std::string_view, 4> kServerFields = {"name", "command", "args", "env"};

bool read_server(Source& in, const Event& first, std::vector<McpServerConfig>& servers, Failure& failed) {
  // read_struct would accept null as an empty mapping, and the message would then be about a
  // missing name instead of the wrong type.
  if (first.is_null()) return in.refuse(first, failed, invalid_type(first, "struct McpServerConfig"));
  McpServerConfig out;
  bool has_name = false, has_command = false;
  Failure refused;
  const bool read = read_struct(in, first, "McpServerConfig", kServerFields, false, nullptr, refused,
                                [&](std::string_view name, const Event& value, Failure& value_failed) {
                                  // Both flags record that the key was present, even if its value
                                  // is refused. These two also go past the null test that args and
                                  // env get, so null does not count as leaving them out.
                                  if (name == "name" || name == "command") {
                                    (name == "name" ? has_name : has_command) = true;
                                    return read_text(in, value, name == "name" ? out.name : out.command, value_failed);
                                  }
                                  if (value.is_null()) return true;
                                  if (name == "args") return read_texts(in, value, out.args, value_failed);
                                  return read_env(in, value, out.env, value_failed);
                                });
  if (!read) return false;
  // Checked only when nothing else was refused, so a wrongly typed server is not also called
  // nameless. There is no key to point at, so the position is the server's start; a missing name
  // is reported before a missing command.
  if (!refused && !has_name) refused = "missing field `name`" + yaml::at(first.mark);
  if (!refused && !has_command) refused = "missing field `command`" + yaml::at(first.mark);
  if (refused) {
    if (!failed) failed = std::move(refused);
    return true;
  }
  servers.push_back(std::move(out));
  return true;
}

bool read_servers(Source& in, const Event& first, std::vector<McpServerConfig>& servers, Failure& failed) {
  if (!first.is_sequence()) return in.refuse(first, failed, invalid_type(first, "a sequence"));
  Event item;
  while (in.next(item)) {
    if (item.kind == Kind::end) return true;
    // After the first refused server the rest are skipped unchecked, so one message describes the
    // earliest fault in the list.
    if (failed ? !in.skip(item) : !read_server(in, item, servers, failed)) return false;
  }
  return false;
}

// The front matter's keys in the order the refusal lists them.
constexpr std::array<std::string_view, 18> kFrontmatterFields = {
    "name",           "display_name",      "avatar",
    "description",    "version",           "author",
    "skills",         "mcp_servers",       "subscribe",
    "respond_to",     "triggers",          "model",
    "runtime",        "temperature",       "max_context_tokens",
    "thread_replies", "broadcast_replies", "hooks"};

// respond_to is a second spelling of triggers. Both are accepted as keys, but the field callback
// sees only "triggers", and so does the duplicate message.
std::string_view frontmatter_canonical(std::string_view name) { return name == "respond_to" ? "triggers" : name; }

// Reads the front matter into `out` (its prompt aside); the three required
// texts stay absent when the front matter leaves them out. False when the
// document is refused; `failed` tells a setting refused.
bool read_frontmatter(Source& in, PersonaConfig& out, std::optional<std::string> (&required)[3], Failure& failed) {
  Event root;
  if (!in.next(root)) return false;
  const auto field = [&](std::string_view name, const Event& value, Failure& refused) {
    // A null setting counts as left out, so `name: null` ends as a missing name and not as an
    // empty one. read_struct has already marked the key, so giving it again is still a duplicate.
    if (value.is_null()) return true;
    if (name == "name") return read_optional_text(in, value, required[0], refused);
    if (name == "display_name") return read_optional_text(in, value, required[1], refused);
    if (name == "description") return read_optional_text(in, value, required[2], refused);
    if (name == "avatar") return read_optional_text(in, value, out.avatar, refused);
    if (name == "version") return read_optional_text(in, value, out.version, refused);
    if (name == "author") return read_optional_text(in, value, out.author, refused);
    if (name == "model") return read_optional_text(in, value, out.model, refused);
    if (name == "runtime") return read_optional_text(in, value, out.runtime, refused);
    if (name == "subscribe") return read_optional_texts(in, value, out.subscribe, refused);
    if (name == "triggers") return read_respond_to(in, value, out.triggers, refused);
    if (name == "temperature") return read_value(in, value, out.temperature, refused, f64_of);
    if (name == "max_context_tokens") return read_value(in, value, out.max_context_tokens, refused, u64_of);
    if (name == "thread_replies") return read_value(in, value, out.thread_replies, refused, bool_of);
    if (name == "broadcast_replies") return read_value(in, value, out.broadcast_replies, refused, bool_of);
    if (name == "hooks") return read_hooks(in, value, out.hooks, refused);
    if (name == "skills") return read_texts(in, value, out.skills, refused);
    // Reached for mcp_servers alone, the one listed name without a test above. A field added to
    // kFrontmatterFields needs its own branch, or its value would be read as servers.
    return read_servers(in, value, out.mcp_servers, refused);
  };
  if (!read_struct(in, root, "Frontmatter", kFrontmatterFields, true, frontmatter_canonical, failed, field))
    return false;
  Event done;
  // Reads once past the root so that a refusal by the reader at that point still rejects the
  // document; the event itself is not examined.
  return in.next(done);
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

// The results are views into `text`, which must outlive them. Two of them cover the same front
// matter, one without its last line break and one with it: for "---\na: 1\r\n---\nhi" they are "a:
// 1" and "a: 1\r\n", and the body is "hi". Empty front matter needs a blank line, since
// "---\n---\n" has no line feed left for the closing mark.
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
    // The dashes must end the line, so "----" or "--- x" does not close the front matter and the
    // search moves on. Closing at the very end of the text is allowed and leaves an empty body.
    if (after == text.size() || text[after] == '\r' || text[after] == '\n') {
      std::string_view body = text.substr(after);
      if (body.starts_with("\r\n"))
        body.remove_prefix(2);
      else if (body.starts_with("\n"))
        body.remove_prefix(1);
      // The line feed is half of a CRLF break whose carriage return would
      // else stand in the front matter as one more line break.
      std::size_t end = found;
      // The bound keeps the trim out of the opening line when the front matter is empty.
      if (end > start && text[end - 1] == '\r') --end;
      return SplitText{text.substr(start, end - start), body, text.substr(start, found + 1 - start)};
    }
    from = found + 1;
  }
}

vorn::Result<PersonaConfig, PersonaError> parse_persona_md(std::string_view text) {
  auto split = split_frontmatter(text);
  if (!split) return std::unexpected(split.error());
  // Both sizes are checked before any YAML is read, which bounds the parser's input. A part of
  // exactly the limit passes.
  if (split->frontmatter.size() > kMaxFrontmatterBytes) return std::unexpected(PersonaError::frontmatter_too_large());
  if (split->body.size() > kMaxBodyBytes) return std::unexpected(PersonaError::body_too_large());
  Source in(split->yaml);
  PersonaConfig out;
  // Held apart from the config, which has plain strings for these and could not tell a missing
  // text from an empty one.
  std::optional<std::string> required[3];
  Failure failed;
  // A refused document comes first, even if a setting was refused before the syntax error was
  // reached.
  if (!read_frontmatter(in, out, required, failed)) return std::unexpected(PersonaError::yaml(std::move(in.error())));
  if (failed) return std::unexpected(PersonaError::yaml(std::move(*failed)));
  static constexpr std::array<std::string_view, 3> kRequired = {"name", "display_name", "description"};
  // All three are checked for absence before any is checked for blankness. With a blank name and
  // no description, the message is about the description.
  for (std::size_t i = 0; i < 3; ++i)
    if (!required[i]) return std::unexpected(PersonaError::missing_field(std::string(kRequired[i])));
  // Blankness is judged on trimmed text, but the text is stored as written, outer spaces included.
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
  // Starts as an object so that a server without variables gets an empty env object.
  Json env = Json::object();
  for (const auto& [k, v] : server.env) env[k] = v;
  return Json{{"name", server.name}, {"command", server.command}, {"args", server.args}, {"env", std::move(env)}};
}

// Hooks that are not set are left out rather than written as null, so a Hooks with none set
// becomes an empty object.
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
  // Written even when empty, while the two flags appear only if given, which keeps an explicit
  // false distinct from an absent setting.
  out["keywords"] = triggers.keywords;
  if (triggers.all_messages) out["all_messages"] = *triggers.all_messages;
  return out;
}

// Optional settings are left out when absent, but the skills and server lists are written even
// when empty. subscribe is an optional list, so `subscribe: []` gives an empty array and leaving
// it out gives no key at all.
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
  // JSON has no form for NaN or infinity; for a parsed persona f64_of has already refused both.
  if (p.temperature) out["temperature"] = *p.temperature;
  if (p.max_context_tokens) out["max_context_tokens"] = *p.max_context_tokens;
  if (p.thread_replies) out["thread_replies"] = *p.thread_replies;
  if (p.broadcast_replies) out["broadcast_replies"] = *p.broadcast_replies;
  if (p.hooks) out["hooks"] = to_json(*p.hooks);
  out["prompt"] = p.prompt;
  return out;
}

}  // namespace vorn::persona
