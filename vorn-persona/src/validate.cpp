/*
 * Loads a pack, then looks again for problems that loading lets through and gathers them in one
 * report. validate_pack keeps just the persona names and skill folder names while load_pack_each
 * runs; a load failure ends the work with a single error. Otherwise the checks add to the same
 * Report in a fixed order: names, unknown manifest keys, trigger types, skills. The manifest is
 * parsed a second time as plain JSON, where unknown keys and explicit nulls can still be seen.
 */
#include "vorn-persona/src/validate.hpp"

#include <algorithm>
#include <array>
#include <set>

#include "platform/fs/fs.hpp"
#include "platform/json/json.hpp"
#include "platform/yaml/yaml.hpp"
#include "vorn-persona/src/pack.hpp"
#include "vorn-persona/src/persona.hpp"
#include "vorn-persona/src/resolve.hpp"

namespace vorn::persona {

namespace fs = std::filesystem;
using platform::json::Json;

namespace {

// The array sizes are written out and must match the lists: a larger size would leave empty
// entries, and an empty key would then pass as known.
constexpr std::array<std::string_view, 16> kManifestKeys = {
    "$schema",      "id",         "name",     "version", "description", "author",   "license",
    "homepage",     "repository", "keywords", "engines", "personas",    "defaults", "pack_instructions",
    "hooks_config", "mcp_config"};
constexpr std::array<std::string_view, 8> kDefaultsKeys = {"subscribe",      "triggers",         "respond_to",
                                                           "model",          "temperature",      "max_context_tokens",
                                                           "thread_replies", "broadcast_replies"};
constexpr std::array<std::string_view, 3> kTriggerKeys = {"mentions", "keywords", "all_messages"};

template <std::size_t N>
bool known(const std::array<std::string_view, N>& keys, std::string_view key) {
  return std::find(keys.begin(), keys.end(), key) != keys.end();
}

std::string type_name(const Json& v) {
  if (v.is_null()) return "null";
  if (v.is_boolean()) return "bool";
  if (v.is_number()) return "number";
  if (v.is_string()) return "string";
  if (v.is_array()) return "array";
  return "object";
}

struct Report {
  ValidationReport report;
  void error(std::string m) { report.issues.push_back({Severity::Error, std::move(m)}); }
  void warn(std::string m) { report.issues.push_back({Severity::Warning, std::move(m)}); }
};

// What the checks after loading read of the personas, kept as each is
// loaded: the rest of a persona (its prompt above all) is dropped at once.
struct Kept {
  std::vector<std::string> names;   // in the manifest's order
  std::vector<std::string> skills;  // the folder names the skills give, each once, in the order first named
  // Holds both the texts as the personas write them and the folder names taken from them. The two
  // can share a set because a folder name has no slash and is its own last component.
  std::set<std::string, std::less<>> named;
};

void check_names(const std::vector<std::string>& names, Report& r) {
  if (names.empty()) {
    r.error("pack contains zero personas");
    return;
  }
  // Views into `names`, which must not change while this set is in use. One name can give several
  // errors: a repeated name of 65 bytes gives a duplicate error and a length error.
  std::set<std::string_view> seen;
  for (const auto& name : names) {
    const std::string q = "persona name \"" + name + "\"";
    if (!seen.insert(name).second) r.error("duplicate persona name \"" + name + "\"");
    if (name.size() > kMaxPersonaNameBytes)
      r.error(q + " exceeds " + std::to_string(kMaxPersonaNameBytes) + " characters (got " +
              std::to_string(name.size()) + ")");
    if (has_invalid_name_chars(name)) r.error(q + " contains invalid characters (allowed: [a-zA-Z0-9_-])");
  }
}

// The manifest read again as plain JSON, the way the loader reads it (a
// link inside the pack is the file it names); nothing when it cannot be
// read or parsed.
std::optional<Json> reread_manifest(const fs::path& root) {
  auto text = read_manifest(root);
  if (!text) return std::nullopt;
  auto parsed = platform::json::parse(*text);
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

// `triggers` wins when both keys are present, even if its value is null. A null pointer means
// neither key is there, which differs from a JSON null. The result points into `defaults` and must
// not outlive it.
const Json* trigger_value(const Json& defaults) {
  if (const auto t = defaults.find("triggers"); t != defaults.end()) return &*t;
  if (const auto t = defaults.find("respond_to"); t != defaults.end()) return &*t;
  return nullptr;
}

void check_manifest_keys(const Json& manifest, Report& r) {
  if (!manifest.is_object()) return;
  for (const auto& [key, value] : manifest.items())
    if (!known(kManifestKeys, key)) r.warn("plugin.json unknown key \"" + key + "\"");
  const auto defaults = manifest.find("defaults");
  if (defaults == manifest.end() || !defaults->is_object()) return;
  for (const auto& [key, value] : defaults->items())
    if (!known(kDefaultsKeys, key)) r.warn("plugin.json defaults: unknown key \"" + key + "\"");
  const Json* triggers = trigger_value(*defaults);
  // Other shapes are left to check_trigger_types, which reports them as errors.
  if (triggers == nullptr || !triggers->is_object()) return;
  for (const auto& [key, value] : triggers->items())
    if (!known(kTriggerKeys, key)) r.warn("plugin.json defaults.triggers: unknown key \"" + key + "\"");
}

void check_trigger_types(const Json& manifest, Report& r) {
  if (!manifest.is_object()) return;
  const auto defaults = manifest.find("defaults");
  if (defaults == manifest.end() || !defaults->is_object()) return;
  const Json* t = trigger_value(*defaults);
  if (t == nullptr) return;
  // Also the label when the value came from `respond_to`.
  const std::string label = "defaults.triggers";
  if (!t->is_object()) {
    r.error(label + ": expected object, got " + type_name(*t));
    return;
  }
  // An absent key is fine, but an explicit null is found and reported as a wrong type.
  if (const auto m = t->find("mentions"); m != t->end() && !m->is_boolean())
    r.error(label + ".mentions: expected bool, got " + type_name(*m));
  if (const auto k = t->find("keywords"); k != t->end()) {
    if (k->is_array()) {
      for (std::size_t i = 0; i < k->size(); ++i)
        if (!(*k)[i].is_string())
          r.error(label + ".keywords[" + std::to_string(i) + "]: expected string, got " + type_name((*k)[i]));
    } else {
      r.error(label + ".keywords: expected array, got " + type_name(*k));
    }
  }
  if (const auto a = t->find("all_messages"); a != t->end() && !a->is_boolean())
    r.error(label + ".all_messages: expected bool, got " + type_name(*a));
}

// Turns nested/deep/ into deep; without dropping the trailing slash, filename() would be empty. A
// text of slashes alone gives an empty string.
std::string last_component(std::string skill) {
  while (!skill.empty() && skill.back() == '/') skill.pop_back();
  const fs::path p(skill);
  const std::string name = p.filename().string();
  return name.empty() ? skill : name;
}

void check_skill(const fs::path& root, const fs::path& folder, const fs::path& shown, Report& r) {
  // Contained and bounded like the pack's own files: a SKILL.md that is a
  // link out of the pack, a FIFO or a device is skipped, never read.
  // `shown` is the folder's path in the pack.
  const auto file = safe_resolve(root, (shown / "SKILL.md").string());
  if (!file) return;
  auto text = platform::fs::read_regular_file(file->string(), kMaxPackFileBytes);
  if (!text) return;
  auto split = split_frontmatter(*text);
  if (!split) return;
  auto yaml = platform::yaml::parse(split->yaml, platform::yaml::Strictness::front_matter);
  if (!yaml || !(*yaml)->is_mapping()) return;
  // The first `name` key settles the matter, whether it gives a warning or not. An unquoted 7 is
  // passed over, while a quoted "7" is compared with the folder name.
  for (const auto& [key, value] : (*yaml)->pairs) {
    if (key->value != "name") continue;
    // Only a text counts as a declared name, not `name: 7` or `name: true`.
    if (!value->is_scalar() || (value->plain && (platform::yaml::as_bool(*value) || platform::yaml::as_float(*value))))
      return;
    const std::string folder_name = folder.filename().string();
    if (value->value != folder_name)
      r.warn("skill " + shown.string() + ": name \"" + value->value + "\" differs from directory name \"" +
             folder_name + "\"");
    return;
  }
}

void check_skills(const fs::path& dir, const fs::path& root, const std::vector<std::string>& skills, Report& r) {
  std::vector<std::pair<fs::path, fs::path>> folders;  // the folder, and as shown, in order found
  std::set<fs::path> seen;                             // equal when their components are
  // A folder that a persona names and the listing finds again is checked once. Both paths are
  // built on `dir`; building one of them on `root` could make them unequal.
  auto add = [&](const fs::path& folder, const fs::path& shown) {
    if (seen.insert(folder).second) folders.emplace_back(folder, shown);
  };
  std::error_code ec;
  for (const auto& name : skills) {
    const fs::path folder = dir / "skills" / name;
    // is_directory follows links, so a folder link named by a persona is checked, while the
    // listing below uses symlink_status and passes such links over. A skill without a folder gives
    // no issue.
    if (fs::is_directory(folder, ec)) add(folder, fs::path("skills") / name);
  }
  if (fs::is_directory(dir / "skills", ec)) {
    // With the error_code forms a failed listing ends the loop instead of throwing. The order of
    // the entries is not specified.
    for (fs::directory_iterator it(dir / "skills", ec), end; !ec && it != end; it.increment(ec)) {
      if (it->symlink_status(ec).type() == fs::file_type::directory)
        add(it->path(), fs::path("skills") / it->path().filename());
    }
  }
  for (const auto& [folder, shown] : folders) check_skill(root, folder, shown, r);
}

}  // namespace

bool ValidationReport::has_errors() const {
  return std::any_of(issues.begin(), issues.end(), [](const auto& i) { return i.severity == Severity::Error; });
}

bool ValidationReport::has_warnings() const {
  return std::any_of(issues.begin(), issues.end(), [](const auto& i) { return i.severity == Severity::Warning; });
}

ValidationReport validate_pack(const fs::path& dir) {
  Report r;
  Kept kept;
  auto pack = load_pack_each(dir, [&kept](const LoadedPack&, LoadedPersona&& p) {
    kept.names.push_back(std::move(p.name));
    // A pack's personas mostly share their skills: each folder is looked
    // for once.
    for (const auto& skill : p.skills) {
      // A text seen before is skipped whole. For nested/deep/ the folder name deep is recorded
      // too, so a later plain deep adds nothing.
      if (!kept.named.insert(skill).second) continue;
      std::string name = last_component(skill);
      // A name equal to its text was inserted just above, so inserting it again would fail and
      // drop the skill; hence the comparison first.
      if (name != skill && !kept.named.insert(name).second) continue;
      kept.skills.push_back(std::move(name));
    }
  });
  if (!pack) {
    r.error("pack failed to load: " + pack.error().message());
    return std::move(r.report);
  }
  check_names(kept.names, r);
  std::error_code ec;
  const fs::path root = fs::canonical(dir, ec);
  if (ec) return std::move(r.report);  // gone since it loaded
  // Unknown-key warnings go in before type errors, even where both concern the same triggers
  // record.
  if (auto manifest = reread_manifest(root)) {
    check_manifest_keys(*manifest, r);
    check_trigger_types(*manifest, r);
  }
  check_skills(dir, root, kept.skills, r);
  return std::move(r.report);
}

}  // namespace vorn::persona
