/*
 * Finds one channel template by name in the JSON store of the desktop application. The path comes
 * from the override or from the environment, and load_templates reads the file there and hands its
 * text to parse_templates, which builds the records. One malformed record fails the whole load, so
 * callers get the full list or an error. Errors start as JSON errors that carry the place in the
 * document, become plain text in parse_templates, and become a CliError naming the file in
 * load_templates.
 */
#include "vorn-cli/src/commands/channel_templates.hpp"

#include <cerrno>
#include <cstdlib>
#include <utility>

#include <sys/stat.h>

#include "platform/fs/fs.hpp"
#include "platform/json/json.hpp"
#include "platform/result/result.hpp"
#include "platform/text/ascii.hpp"

namespace vorn::cli::commands::channel_templates {

namespace {

namespace json = platform::json;
using json::Json;
using json::JsonError;

// Both rosters go through here and differ only in field and id_field. The first entry without a
// readable id ends the walk with an error that carries its index, and the ids gathered so far are
// dropped.
vorn::Result<std::vector<std::string>, JsonError> entry_ids(const Json& roster, std::string_view field,
                                                            std::string_view id_field, const std::string& path) {
  std::vector<std::string> ids;
  auto entries = json::get_optional_array(roster, field, path);
  if (!entries) return std::unexpected(std::move(entries.error()));
  // A null pointer means there is no such array, which counts as an empty roster and not as an
  // error.
  if (*entries == nullptr) return ids;
  const std::string entries_path = json::join_path(path, field);
  for (std::size_t i = 0; i < (*entries)->size(); ++i) {
    auto id = json::get_string((**entries)[i], id_field, json::index_path(entries_path, i));
    if (!id) return std::unexpected(std::move(id.error()));
    ids.push_back(std::move(*id));
  }
  return ids;
}

// Fields are read one after another and the first wrong one is reported, so a record with two
// mistakes shows only the earlier check's message. Only the name must be present.
vorn::Result<ChannelTemplateRecord, JsonError> read_record(const Json& value, const std::string& path) {
  ChannelTemplateRecord record;
  auto name = json::get_string(value, "name", path);
  if (!name) return std::unexpected(std::move(name.error()));
  record.name = std::move(*name);
  auto description = json::get_optional_string(value, "description", path);
  if (!description) return std::unexpected(std::move(description.error()));
  record.description = std::move(*description);
  auto canvas = json::get_optional_string(value, "canvas_template", path);
  if (!canvas) return std::unexpected(std::move(canvas.error()));
  record.canvas_template = std::move(*canvas);
  // Present means a string: null is as wrong as a number here.
  for (auto [field, target] : {std::pair{"channel_type", &record.channel_type}, {"visibility", &record.visibility}}) {
    auto member = json::find_field(value, field, path);
    if (!member) return std::unexpected(std::move(member.error()));
    // An absent member leaves the default set by the record, "stream" for the type and "open" for
    // the visibility.
    if (*member == nullptr) continue;
    auto text = json::as_string(**member, json::join_path(path, field));
    if (!text) return std::unexpected(std::move(text.error()));
    *target = std::move(*text);
  }
  auto agents = json::get_optional_object(value, "agents", path);
  if (!agents) return std::unexpected(std::move(agents.error()));
  if (*agents != nullptr) {
    const std::string agents_path = json::join_path(path, "agents");
    auto teams = entry_ids(**agents, "teams", "teamId", agents_path);
    if (!teams) return std::unexpected(std::move(teams.error()));
    auto personas = entry_ids(**agents, "personas", "personaId", agents_path);
    if (!personas) return std::unexpected(std::move(personas.error()));
    // Teams come first, as in the struct. Both lists have the same type, so swapping them would
    // still compile.
    record.agents = {std::move(*teams), std::move(*personas)};
  }
  return record;
}

}  // namespace

// A relative or empty XDG_CONFIG_HOME is passed over and HOME is tried next. With HOME=/home/ann
// the answer is /home/ann/.config.
std::optional<std::string> user_config_dir() {
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg != nullptr && xdg[0] == '/') return std::string(xdg);
  if (const char* home = std::getenv("HOME"); home != nullptr && home[0] != '\0') return std::string(home) + "/.config";
  return std::nullopt;
}

// The override wins even when there is no configuration directory, and it is not checked for
// existence here. With /home/ann/.config and no override the result is
// /home/ann/.config/dev.vorn.desktop/templates/channel-templates.json.
Result<std::string> templates_path_in(const std::optional<std::string>& override_path,
                                      const std::optional<std::string>& config_dir) {
  if (override_path) return *override_path;
  if (!config_dir) return std::unexpected(CliError::other("could not resolve platform app-data directory"));
  return *config_dir + "/" + std::string(kDesktopBundleId) + "/templates/channel-templates.json";
}

Result<std::string> resolve_templates_path(const std::optional<std::string>& override_path) {
  // With an override the environment is not consulted at all.
  return templates_path_in(override_path, override_path ? std::nullopt : user_config_dir());
}

vorn::Result<std::vector<ChannelTemplateRecord>, std::string> parse_templates(std::string_view text) {
  auto parsed = json::parse(text);
  if (!parsed) return std::unexpected(parsed.error().message());
  auto array = json::as_array(*parsed, "");
  if (!array) return std::unexpected(array.error().message());
  std::vector<ChannelTemplateRecord> records;
  for (std::size_t i = 0; i < (*array)->size(); ++i) {
    auto record = read_record((**array)[i], json::index_path("", i));
    if (!record) return std::unexpected(record.error().message());
    records.push_back(std::move(*record));
  }
  return records;
}

Result<std::vector<ChannelTemplateRecord>> load_templates(const std::string& path) {
  struct stat info{};
  // Asked before reading so that a missing store gives a not-found error with a hint, while a file
  // that exists but cannot be read gets the general error below.
  if (::stat(path.c_str(), &info) != 0) {
    return std::unexpected(CliError::not_found("no channel templates store found at " + path +
                                               " (create a template in Vorn Desktop first, or pass --templates-file)"));
  }
  auto text = platform::fs::read_text_file(path);
  if (!text) return std::unexpected(CliError::other("failed to read " + path + ": " + text.error()));
  auto records = parse_templates(*text);
  if (!records) return std::unexpected(CliError::other("failed to parse " + path + ": " + records.error()));
  return std::move(*records);
}

// The first match wins when two templates share a name. Only ASCII letters are folded, so "vorn
// team" finds "Vorn Team", but accented letters must be typed in the same case.
Result<ChannelTemplateRecord> find_template(const std::string& path, std::string_view name) {
  auto records = load_templates(path);
  if (!records) return std::unexpected(std::move(records.error()));
  const std::string wanted = platform::text::ascii::to_lower(name);
  for (auto& record : *records) {
    if (platform::text::ascii::to_lower(record.name) == wanted) return std::move(record);
  }
  // Read again so the list shows the file as it is now.
  auto again = load_templates(path);
  // If the store vanished or broke between the two reads, that error is returned in place of the
  // not-found answer.
  if (!again) return std::unexpected(std::move(again.error()));
  std::string available;
  for (const auto& record : *again) available += (available.empty() ? "" : ", ") + record.name;
  // The test is on the list and not on the text, because a store whose only template has an empty
  // name also leaves the text empty.
  if (again->empty()) available = "<none>";
  return std::unexpected(
      CliError::not_found("no channel template named '" + std::string(name) + "' (available: " + available + ")"));
}

}  // namespace vorn::cli::commands::channel_templates
