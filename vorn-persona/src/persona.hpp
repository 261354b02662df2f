#pragma once
// A persona file: YAML front matter that configures the persona, then the
// Markdown body that becomes its system prompt. Text in, records out; the
// loader reads the file (pack.hpp).

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json/json_fwd.hpp"
#include "platform/result/result.hpp"

namespace vorn::persona {

inline constexpr std::size_t kMaxFrontmatterBytes = 1048576;
inline constexpr std::size_t kMaxBodyBytes = 262144;

struct Hooks {
  std::optional<std::string> on_start;
  std::optional<std::string> on_stop;
  std::optional<std::string> on_message;
};

// When a persona responds; shared with a manifest's defaults.
struct RespondTo {
  std::optional<bool> mentions;
  std::vector<std::string> keywords;
  std::optional<bool> all_messages;
};

struct McpServerConfig {
  std::string name;
  std::string command;
  std::vector<std::string> args;
  std::map<std::string, std::string> env;
};

struct PersonaConfig {
  std::string name;
  std::string display_name;
  std::optional<std::string> avatar;
  std::string description;
  std::optional<std::string> version;
  std::optional<std::string> author;
  std::vector<std::string> skills;
  std::vector<McpServerConfig> mcp_servers;
  // Absent is not the same as an empty list.
  std::optional<std::vector<std::string>> subscribe;
  std::optional<RespondTo> triggers;
  std::optional<std::string> model;
  std::optional<std::string> runtime;
  std::optional<double> temperature;
  std::optional<std::uint64_t> max_context_tokens;
  std::optional<bool> thread_replies;
  std::optional<bool> broadcast_replies;
  std::optional<Hooks> hooks;
  // The body exactly as the file holds it.
  std::string prompt;
};

class PersonaError {
 public:
  enum class Kind { MissingDelimiters, FrontmatterTooLarge, BodyTooLarge, Yaml, MissingField };

  static PersonaError missing_delimiters() { return {Kind::MissingDelimiters, {}}; }
  static PersonaError frontmatter_too_large() { return {Kind::FrontmatterTooLarge, {}}; }
  static PersonaError body_too_large() { return {Kind::BodyTooLarge, {}}; }
  static PersonaError yaml(std::string reader_message) { return {Kind::Yaml, std::move(reader_message)}; }
  static PersonaError missing_field(std::string field) { return {Kind::MissingField, std::move(field)}; }

  Kind kind() const { return kind_; }
  // "missing `---` frontmatter delimiters", "frontmatter exceeds 1048576
  // bytes", "body exceeds 262144 bytes", "failed to parse YAML frontmatter:
  // ...", "missing required field: name (empty)".
  std::string message() const;

 private:
  PersonaError(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}
  Kind kind_;
  std::string detail_;
};

struct SplitText {
  std::string_view frontmatter;
  std::string_view body;
  // What YAML reads: the front matter with the line break before the
  // closing "---", which ends its last line (an empty line is one too).
  std::string_view yaml;
};

// The front matter between the opening "---" line and the first later
// "\n---" that ends a line (or the text), and the body after that line.
[[nodiscard]] vorn::Result<SplitText, PersonaError> split_frontmatter(std::string_view text);

[[nodiscard]] vorn::Result<PersonaConfig, PersonaError> parse_persona_md(std::string_view text);

// The JSON forms the loader hands to the merge and to resolution: optional
// members only when set; triggers always under "triggers".
platform::json::Json to_json(const PersonaConfig& persona);
platform::json::Json to_json(const McpServerConfig& server);
platform::json::Json to_json(const Hooks& hooks);
platform::json::Json to_json(const RespondTo& triggers);

}  // namespace vorn::persona
