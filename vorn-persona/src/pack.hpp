#pragma once
// Loading a persona pack directory: the manifest, every persona file with
// its settings merged over the pack's defaults, the optional instructions
// and MCP configuration, and where the skills are. Every path stays inside
// the pack, every file read is a regular file read with a bound.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/json/json.hpp"
#include "platform/result/result.hpp"
#include "vorn-persona/src/merge.hpp"
#include "vorn-persona/src/persona.hpp"

namespace vorn::persona {

// The persona front-matter and body limits plus room for the delimiters.
inline constexpr std::uint64_t kMaxPackFileBytes = 1048576 + 262144 + 200;

class PackError {
 public:
  enum class Kind {
    ManifestNotFound,
    Io,
    ManifestInvalid,
    PersonaNotFound,
    InvalidFile,
    PathTraversal,
    PathEscape,
    McpConfigInvalid
  };

  static PackError manifest_not_found(const std::filesystem::path& p) {
    return {Kind::ManifestNotFound, p.string(), {}};
  }
  static PackError io(const std::filesystem::path& p, std::string reason) {
    return {Kind::Io, p.string(), std::move(reason)};
  }
  static PackError manifest_invalid(std::string text) { return {Kind::ManifestInvalid, {}, std::move(text)}; }
  static PackError persona_not_found(const std::filesystem::path& p) { return {Kind::PersonaNotFound, p.string(), {}}; }
  static PackError invalid_file(const std::filesystem::path& p, std::string reason) {
    return {Kind::InvalidFile, p.string(), std::move(reason)};
  }
  static PackError path_traversal(std::string as_written) { return {Kind::PathTraversal, std::move(as_written), {}}; }
  static PackError path_escape(const std::filesystem::path& p) { return {Kind::PathEscape, p.string(), {}}; }
  static PackError mcp_config_invalid(const std::filesystem::path& p, std::string reason) {
    return {Kind::McpConfigInvalid, p.string(), std::move(reason)};
  }

  Kind kind() const { return kind_; }
  // "manifest not found at {}", "failed to read {}: {}", "failed to parse
  // manifest: {}", "persona file not found: {}", "invalid file {}: {}",
  // "path traversal rejected: {}", "path escapes pack root: {}", "failed to
  // parse .mcp.json at {}: {}".
  std::string message() const;

 private:
  PackError(Kind kind, std::string path, std::string detail)
      : kind_(kind), path_(std::move(path)), detail_(std::move(detail)) {}
  Kind kind_;
  std::string path_;
  std::string detail_;
};

struct PackManifestData {
  std::string id;
  std::string name;
  std::string version;
  std::optional<std::string> description;
  std::vector<std::string> personas;  // as written, in load order
  std::optional<std::string> pack_instructions;
  std::optional<std::string> mcp_config;
  // The defaults in their JSON form, when the manifest has them.
  std::optional<platform::json::Json> defaults;
};

struct HooksData {
  std::optional<std::string> on_start;
  std::optional<std::string> on_stop;
  std::optional<std::string> on_message;
};

struct LoadedPersona {
  std::string path;  // canonical
  std::string name;
  std::string display_name;
  std::string description;
  std::string prompt;
  std::optional<std::string> avatar;
  std::optional<std::string> runtime;
  std::vector<std::string> skills;
  std::vector<McpServerConfig> mcp_servers;  // as read
  std::optional<HooksData> hooks;
  // Merged over the pack's defaults.
  std::optional<std::string> model;
  std::optional<double> temperature;
  std::optional<std::uint64_t> max_context_tokens;
  std::vector<std::string> subscribe;
  std::optional<TriggersData> triggers;
  bool thread_replies = true;
  bool broadcast_replies = false;
};

struct LoadedPack {
  PackManifestData manifest;
  std::vector<LoadedPersona> personas;
  std::optional<std::string> instructions;
  std::optional<std::filesystem::path> skills_dir;
  std::optional<platform::json::Json> mcp_config;
};

// The first failure met, in the order of the steps; nothing partial.
[[nodiscard]] vorn::Result<LoadedPack, PackError> load_pack(const std::filesystem::path& dir);

// What load_pack_each hands on with each persona: the pack read so far (its
// personas aside) and the persona.
using PersonaVisitor = std::function<void(const LoadedPack& pack, LoadedPersona&& persona)>;

// load_pack, handing each persona to `visit` as soon as it is read, in load
// order, and keeping none: a reader of a pack of many personas holds one at
// a time. The pack's other files are read before the personas, so that the
// first visit sees them, but a failure among them is reported after the
// personas' as load_pack reports it; no persona is visited after a failure.
[[nodiscard]] vorn::Result<LoadedPack, PackError> load_pack_each(const std::filesystem::path& dir,
                                                                 const PersonaVisitor& visit);

// A path the manifest names, inside the canonical pack root: "/" at the
// start or a ".." anywhere is refused as written; a path that exists comes
// back canonical and must lie inside the root; a missing one comes back
// joined, for the caller to report.
[[nodiscard]] vorn::Result<std::filesystem::path, PackError> safe_resolve(const std::filesystem::path& root,
                                                                          const std::string& relative);

// The manifest's text, read the one way both the loader and the validator
// read it: ".plugin/plugin.json" under the canonical root, a link followed
// only to a file inside the pack, a regular file within the bound.
[[nodiscard]] vorn::Result<std::string, PackError> read_manifest(const std::filesystem::path& root);

// A regular file of at most kMaxPackFileBytes, never read past one byte
// more; no links, FIFOs or devices.
[[nodiscard]] vorn::Result<std::string, PackError> read_bounded_file(const std::filesystem::path& path);

// Whether `path` is `root` or lies below it, component by component.
bool is_within(const std::filesystem::path& path, const std::filesystem::path& root);

}  // namespace vorn::persona
