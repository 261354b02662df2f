#pragma once
// The pack manifest ".plugin/plugin.json": the pack's identity, its persona
// files in load order, the files it names and the pack-wide persona
// defaults.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json/json_fwd.hpp"
#include "platform/result/result.hpp"
#include "vorn-persona/src/persona.hpp"

namespace vorn::persona {

struct Engines {
  std::optional<std::string> vorn;
};

// The pack-wide default of each behavioral persona setting.
struct BehavioralDefaults {
  std::optional<std::string> model;
  std::optional<double> temperature;
  std::optional<std::uint64_t> max_context_tokens;
  std::optional<std::vector<std::string>> subscribe;
  std::optional<RespondTo> triggers;  // also read as "respond_to"
  std::optional<bool> thread_replies;
  std::optional<bool> broadcast_replies;
};

struct RawManifest {
  std::optional<std::string> id;
  std::optional<std::string> name;
  std::optional<std::string> version;
  std::optional<std::string> description;
  std::optional<std::string> author;
  std::optional<std::string> license;
  std::optional<std::string> homepage;
  std::vector<std::string> keywords;
  std::optional<Engines> engines;
  std::vector<std::string> personas;
  std::optional<std::string> pack_instructions;
  std::optional<std::string> mcp_config;
  std::optional<std::string> hooks_config;
  std::optional<BehavioralDefaults> defaults;
};

class ManifestError {
 public:
  enum class Kind { Json, MissingField };
  static ManifestError json(std::string reader_message) { return {Kind::Json, std::move(reader_message)}; }
  static ManifestError missing_field(std::string field) { return {Kind::MissingField, std::move(field)}; }

  Kind kind() const { return kind_; }
  // "failed to parse JSON: ..." or "missing required field: id (empty)".
  std::string message() const;

 private:
  ManifestError(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}
  Kind kind_;
  std::string detail_;
};

// Reads the manifest text and requires a non-blank "id", "name" and
// "version", in that order. Unknown keys are skipped; a duplicate key or a
// value of the wrong type fails the JSON reading.
[[nodiscard]] vorn::Result<RawManifest, ManifestError> parse_manifest(std::string_view text);

// The defaults as the merge takes them: only the settings present, the
// trigger record under "triggers".
platform::json::Json to_json(const BehavioralDefaults& defaults);

}  // namespace vorn::persona
