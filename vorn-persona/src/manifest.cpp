/*
 * Turns the text of a persona pack manifest into a RawManifest, and behavioural defaults back into
 * JSON. parse_manifest parses the text, passes the tree down through one reader per JSON shape,
 * and then checks the required fields. The readers report problems as plain strings, which
 * parse_manifest wraps in a ManifestError. The first problem found ends the parse, so no partly
 * filled manifest is returned.
 */
#include "vorn-persona/src/manifest.hpp"

#include <array>

#include "platform/json/json.hpp"
#include "platform/result/result.hpp"
#include "platform/text/text.hpp"

namespace vorn::persona {

namespace {

using platform::json::Json;

// The error is bare text without a position, since a parsed value no longer knows its line and
// column.
template <class T>
using Read = vorn::Result<T, std::string>;

// Returns the unexpected part alone, which converts to a Read of whatever type the calling reader
// produces.
std::unexpected<std::string> invalid_type(const Json& value, std::string_view expected) {
  return std::unexpected("invalid type: " + platform::json::describe(value) + ", expected " + std::string(expected));
}

Read<std::string> read_json_text(const Json& v) {
  if (!v.is_string()) return invalid_type(v, "a string");
  return v.get<std::string>();
}

Read<bool> read_json_bool(const Json& v) {
  if (!v.is_boolean()) return invalid_type(v, "a boolean");
  return v.get<bool>();
}

// Integers pass too, so a temperature written as 1 is as good as 1.0.
Read<double> read_json_f64(const Json& v) {
  if (!v.is_number()) return invalid_type(v, "f64");
  return v.get<double>();
}

// The unsigned test must come first, because is_number_integer holds for unsigned values as well.
// What remains for the second test is negative: -1 gives "invalid value: integer `-1`, expected
// u64", while 1.5 falls through to the type error.
Read<std::uint64_t> read_json_u64(const Json& v) {
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer())
    return std::unexpected("invalid value: integer `" + platform::json::dump(v) + "`, expected u64");
  return invalid_type(v, "u64");
}

// One item of the wrong type fails the whole list; nothing is skipped or converted.
Read<std::vector<std::string>> read_json_texts(const Json& v) {
  if (!v.is_array()) return invalid_type(v, "a sequence");
  std::vector<std::string> out;
  for (const auto& item : v) {
    auto text = read_json_text(item);
    if (!text) return std::unexpected(std::move(text.error()));
    out.push_back(std::move(*text));
  }
  return out;
}

// Success is the empty optional and a filled one carries the error text, the reverse of Read. The
// slot is written only after a successful read.
template <class T, class F>
std::optional<std::string> assign_field(std::optional<T>& slot, const Json& v, F read) {
  auto r = read(v);
  if (!r) return std::move(r.error());
  slot = std::move(*r);
  return std::nullopt;
}

Read<RespondTo> read_json_respond_to(const Json& v) {
  if (!v.is_object()) return invalid_type(v, "struct RespondTo");
  RespondTo out;
  for (const auto& [key, value] : v.items()) {
    // An explicit null counts as an absent member, so the field keeps its initial state. A key
    // that matches no branch is ignored without an error.
    if (value.is_null()) continue;
    std::optional<std::string> failed;
    if (key == "mentions")
      failed = assign_field(out.mentions, value, read_json_bool);
    else if (key == "all_messages")
      failed = assign_field(out.all_messages, value, read_json_bool);
    else if (key == "keywords") {
      // Assigned directly because this list does not go through the optional slot that
      // assign_field fills.
      auto k = read_json_texts(value);
      if (!k) return std::unexpected(std::move(k.error()));
      out.keywords = std::move(*k);
    }
    if (failed) return std::unexpected(std::move(*failed));
  }
  return out;
}

Read<BehavioralDefaults> read_json_defaults(const Json& v) {
  if (!v.is_object()) return invalid_type(v, "struct BehavioralDefaults");
  // Both names of the trigger record at once are one field given twice.
  if (v.contains("triggers") && v.contains("respond_to"))
    return std::unexpected(std::string("duplicate field `triggers`"));
  // The duplicate check above looks at presence and not at value, so a null "triggers" beside a
  // real "respond_to" is refused as well, although the loop would have skipped the null.
  BehavioralDefaults out;
  for (const auto& [key, value] : v.items()) {
    if (value.is_null()) continue;
    std::optional<std::string> failed;
    if (key == "model")
      failed = assign_field(out.model, value, read_json_text);
    else if (key == "temperature")
      failed = assign_field(out.temperature, value, read_json_f64);
    else if (key == "max_context_tokens")
      failed = assign_field(out.max_context_tokens, value, read_json_u64);
    else if (key == "subscribe")
      failed = assign_field(out.subscribe, value, read_json_texts);
    else if (key == "triggers" || key == "respond_to")
      failed = assign_field(out.triggers, value, read_json_respond_to);
    else if (key == "thread_replies")
      failed = assign_field(out.thread_replies, value, read_json_bool);
    else if (key == "broadcast_replies")
      failed = assign_field(out.broadcast_replies, value, read_json_bool);
    // Shared exit for all branches: a key that was read successfully or not recognised leaves
    // failed empty.
    if (failed) return std::unexpected(std::move(*failed));
  }
  return out;
}

Read<Engines> read_json_engines(const Json& v) {
  if (!v.is_object()) return invalid_type(v, "struct Engines");
  Engines out;
  // Only this one engine is looked up; other members are passed over, whatever their type.
  if (const auto it = v.find("vorn"); it != v.end() && !it->is_null()) {
    if (auto failed = assign_field(out.vorn, *it, read_json_text)) return std::unexpected(std::move(*failed));
  }
  return out;
}

// Checks types but not presence. A missing or null "id" leaves its slot empty here, and
// parse_manifest turns that into an error.
Read<RawManifest> read_json_manifest(const Json& v) {
  if (!v.is_object()) return invalid_type(v, "struct RawManifest");
  RawManifest out;
  for (const auto& [key, value] : v.items()) {
    if (value.is_null()) continue;
    std::optional<std::string> failed;
    if (key == "id")
      failed = assign_field(out.id, value, read_json_text);
    else if (key == "name")
      failed = assign_field(out.name, value, read_json_text);
    else if (key == "version")
      failed = assign_field(out.version, value, read_json_text);
    else if (key == "description")
      failed = assign_field(out.description, value, read_json_text);
    else if (key == "author")
      failed = assign_field(out.author, value, read_json_text);
    else if (key == "license")
      failed = assign_field(out.license, value, read_json_text);
    else if (key == "homepage")
      failed = assign_field(out.homepage, value, read_json_text);
    else if (key == "pack_instructions")
      failed = assign_field(out.pack_instructions, value, read_json_text);
    else if (key == "mcp_config")
      failed = assign_field(out.mcp_config, value, read_json_text);
    else if (key == "hooks_config")
      failed = assign_field(out.hooks_config, value, read_json_text);
    else if (key == "engines")
      failed = assign_field(out.engines, value, read_json_engines);
    else if (key == "defaults")
      failed = assign_field(out.defaults, value, read_json_defaults);
    else if (key == "keywords" || key == "personas") {
      // Both lists share one reader, and the destination is chosen by key afterwards. If the
      // member is absent, the list stays as initialised.
      auto list = read_json_texts(value);
      if (!list) return std::unexpected(std::move(list.error()));
      (key == "keywords" ? out.keywords : out.personas) = std::move(*list);
    }
    if (failed) return std::unexpected(std::move(*failed));
  }
  return out;
}

}  // namespace

// For a missing field, detail_ is the field name, with " (empty)" added when the value was present
// but blank.
std::string ManifestError::message() const {
  if (kind_ == Kind::Json) return "failed to parse JSON: " + detail_;
  return "missing required field: " + detail_;
}

// A type error anywhere in the document is reported before a missing required field, because the
// presence checks run on the finished manifest.
vorn::Result<RawManifest, ManifestError> parse_manifest(std::string_view text) {
  auto parsed = platform::json::parse(text);
  if (!parsed) {
    const auto& e = parsed.error();
    // A repeated member gets the same "duplicate field" wording as the trigger pair, here with its
    // position, which the parser still knows.
    if (e.kind == platform::json::JsonErrorKind::duplicate_member) {
      return std::unexpected(ManifestError::json("duplicate field `" + e.member + "` at line " +
                                                 std::to_string(e.line) + " column " + std::to_string(e.column)));
    }
    return std::unexpected(ManifestError::json(e.message()));
  }
  auto manifest = read_json_manifest(*parsed);
  if (!manifest) return std::unexpected(ManifestError::json(manifest.error()));
  // The table points into manifest, so manifest must stay in place until both loops are done; it
  // is moved out only on return.
  const std::array<std::pair<const char*, const std::optional<std::string>*>, 3> required = {
      {{"id", &manifest->id}, {"name", &manifest->name}, {"version", &manifest->version}}};
  // Two passes make absence win over blankness: with a blank id and no version, the error names
  // version.
  for (const auto& [name, value] : required)
    if (!*value) return std::unexpected(ManifestError::missing_field(name));
  // The double dereference goes through the pointer and then the optional, which the first pass
  // has shown to be filled. Trimming serves the test only; the stored value keeps its blanks.
  for (const auto& [name, value] : required)
    if (platform::text::trim(**value).empty())
      return std::unexpected(ManifestError::missing_field(std::string(name) + " (empty)"));
  return std::move(*manifest);
}

// Writes only the fields that are set, so an unset one is left out and not written as null. The
// tests ask for presence and not truth: a temperature of 0 or a false flag is still written. The
// trigger record goes out as "triggers", even if it was read under "respond_to".
Json to_json(const BehavioralDefaults& d) {
  Json out = Json::object();
  if (d.model) out["model"] = *d.model;
  if (d.temperature) out["temperature"] = *d.temperature;
  if (d.max_context_tokens) out["max_context_tokens"] = *d.max_context_tokens;
  if (d.subscribe) out["subscribe"] = *d.subscribe;
  if (d.triggers) out["triggers"] = to_json(*d.triggers);
  if (d.thread_replies) out["thread_replies"] = *d.thread_replies;
  if (d.broadcast_replies) out["broadcast_replies"] = *d.broadcast_replies;
  return out;
}

}  // namespace vorn::persona
