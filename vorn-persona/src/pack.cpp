/*
 * Loads a pack directory, one persona at a time. load_pack_each makes the root canonical first,
 * because resolve_in_pack and is_within compare paths against it, then parses the manifest, reads
 * the instructions and MCP files and walks the persona list. A path from the manifest is resolved
 * under the root before its file is opened, and the content comes through a bounded read.
 * load_persona merges the settings, and the visitor receives the result; load_pack is the same
 * walk with a visitor that collects. Failures travel as PackError values, and one from the
 * instructions or MCP step waits until the personas are through.
 */
#include "vorn-persona/src/pack.hpp"

#include <optional>
#include <vector>

#include <sys/stat.h>

#include "platform/fs/fs.hpp"
#include "platform/result/result.hpp"
#include "vorn-persona/src/manifest.hpp"
#include "vorn-persona/src/persona.hpp"

namespace vorn::persona {

namespace fs = std::filesystem;

namespace {

// stat follows links, so a link whose target is gone counts as absent, as does a path that cannot
// be examined for another reason.
bool path_exists(const fs::path& p) {
  struct stat st{};
  return ::stat(p.c_str(), &st) == 0;
}

HooksData hooks_data(const Hooks& h) { return HooksData{h.on_start, h.on_stop, h.on_message}; }

// The path is canonical when it exists and merely joined when it does not. A path reached through
// a link leaves `regular` false, because only the link-free walk looks at the file type.
struct PackPath {
  std::string path;
  bool exists = false;
  bool regular = false;  // a regular file, as the walk just found it
};

// read_bounded_file into `out`, told whether the path was just found a
// regular file.
vorn::Result<void, PackError> read_bounded(const std::string& path, platform::fs::Look look, std::string& out) {
  using platform::fs::BoundedReadFailure;
  // Links are refused at this point because the paths resolved in the pack are already canonical;
  // a link met now appeared after the resolving.
  auto read = platform::fs::read_regular_file_into(path, kMaxPackFileBytes, out, platform::fs::Links::refuse, look);
  if (read) return {};
  const auto& e = read.error();
  switch (e.failure) {
    case BoundedReadFailure::open:
      // ELOOP is how opening a path reports a link it was told not to follow.
      if (e.err == ELOOP) return std::unexpected(PackError::invalid_file(path, "is a symbolic link"));
      return std::unexpected(PackError::invalid_file(path, "cannot stat file: " + e.reason(kMaxPackFileBytes)));
    case BoundedReadFailure::not_regular: {
      std::error_code ec;
      // symlink_status does not follow a link, so this asks about the path itself. A directory is
      // reported as a read failure with the system's own text, other non-regular files as invalid
      // files.
      if (fs::is_directory(fs::symlink_status(path, ec)))
        return std::unexpected(PackError::io(path, platform::fs::os_error_reason(EISDIR)));
      return std::unexpected(PackError::invalid_file(path, e.reason(kMaxPackFileBytes)));
    }
    case BoundedReadFailure::too_large:
      return std::unexpected(PackError::invalid_file(path, e.reason(kMaxPackFileBytes)));
    // Both leave the switch for the general read failure below.
    case BoundedReadFailure::read:
    case BoundedReadFailure::not_utf8:
      break;
  }
  return std::unexpected(PackError::io(path, e.reason(kMaxPackFileBytes)));
}

// safe_resolve, telling whether the path exists. A path with no link on it
// under the (canonical) root is its own canonical form, which one lstat per
// component shows; only a path with a link is canonicalised. `real_dir`
// keeps the last directory so found, for the files of one folder.
vorn::Result<PackPath, PackError> resolve_in_pack(const fs::path& root, const std::string& relative,
                                                  fs::path& real_dir) {
  // Joining an absolute path to the root would discard the root, so it is refused before any
  // joining.
  if (relative.starts_with("/")) return std::unexpected(PackError::path_traversal(relative));
  // Its components as a path would give them ("." and empty ones left out),
  // walked as text: a pack of a thousand files is walked a thousand times.
  std::vector<std::string_view> parts;
  // "a//./b.md" gives the parts "a" and "b.md". The views point into `relative`, which outlives
  // them.
  for (std::string_view rest = relative; !rest.empty();) {
    const std::size_t slash = rest.find('/');
    const std::string_view part = rest.substr(0, slash);
    // Refused wherever it stands, even in "a/../b.md", which would stay inside. Only a whole
    // component counts, so a name like "a..b" passes.
    if (part == "..") return std::unexpected(PackError::path_traversal(relative));
    if (!part.empty() && part != ".") parts.push_back(part);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
  }
  const auto joined = [&] { return (relative.empty() ? root : root / fs::path(relative)).native(); };
  std::string walked = root.native();
  bool linked = false;
  bool regular = false;
  // Length of the directory part of `walked`. For root "/p" and "a/b.md" it is 2 while "/p/a" is
  // examined and 4 once "/p/a/b.md" is, so the first 4 characters give "/p/a".
  std::size_t dir_end = walked.size();
  for (std::size_t i = 0; i < parts.size() && !linked; ++i) {
    if (!walked.ends_with('/')) walked += '/';
    dir_end = walked.size() - 1;
    walked += parts[i];
    const bool is_dir_part = i + 1 < parts.size();
    // This directory was already found free of links during this load, so its lstat is saved. The
    // last component is always examined, which keeps `linked` and `regular` about the file itself.
    if (is_dir_part && walked == real_dir.native()) continue;
    struct stat st{};
    // A component that cannot be examined ends the walk, and the path is handed back as missing
    // for the caller to report.
    if (::lstat(walked.c_str(), &st) != 0) return PackPath{joined(), false};
    linked = S_ISLNK(st.st_mode);
    regular = S_ISREG(st.st_mode);
  }
  if (!linked) {
    // Only a directory below the root is worth keeping, and it is replaced only when it changed,
    // so files of one folder build it once.
    if (parts.size() > 1 && walked.compare(0, dir_end, real_dir.native()) != 0)
      real_dir = fs::path(walked.substr(0, dir_end));
    return PackPath{std::move(walked), true, regular};
  }
  const fs::path linked_path = joined();
  // Tested before canonical, which fails on a missing path: a dangling link is thus a missing file
  // and not a read error.
  if (!path_exists(linked_path)) return PackPath{linked_path.native(), false};
  std::error_code ec;
  fs::path canonical = fs::canonical(linked_path, ec);
  if (ec) return std::unexpected(PackError::io(linked_path, platform::fs::os_error_reason(ec.value())));
  // The link may lead anywhere, so containment is tested on the resolved path and not on the
  // written one.
  if (!is_within(canonical, root)) return std::unexpected(PackError::path_escape(canonical));
  return PackPath{std::move(canonical).native(), true};
}

// `text` is the room its file is read into, kept from persona to persona.
vorn::Result<LoadedPersona, PackError> load_persona(const fs::path& root, const std::string& relative,
                                                    const BehavioralDefaults* defaults, fs::path& real_dir,
                                                    std::string& text) {
  auto resolved = resolve_in_pack(root, relative, real_dir);
  if (!resolved) return std::unexpected(std::move(resolved.error()));
  // Points into `resolved`, and the string is moved out only after the last error that names it.
  auto* path = &resolved->path;
  if (!resolved->exists) return std::unexpected(PackError::persona_not_found(*path));
  // The walk's own lstat can stand for the reader's first look, but only when it saw a regular
  // file. After a link the reader has to look for itself.
  auto read = read_bounded(*path, resolved->regular ? platform::fs::Look::done : platform::fs::Look::first, text);
  if (!read) return std::unexpected(std::move(read.error()));
  auto config = parse_persona_md(text);
  if (!config) return std::unexpected(PackError::invalid_file(*path, config.error().message()));
  MergedBehavior merged = resolve_persona_config(*config, defaults);

  LoadedPersona out;
  out.path = std::move(*path);
  out.name = std::move(config->name);
  out.display_name = std::move(config->display_name);
  out.description = std::move(config->description);
  out.prompt = std::move(config->prompt);
  out.avatar = std::move(config->avatar);
  out.runtime = std::move(config->runtime);
  out.skills = std::move(config->skills);
  out.mcp_servers = std::move(config->mcp_servers);
  if (config->hooks) out.hooks = hooks_data(*config->hooks);
  out.model = std::move(merged.model);
  out.temperature = merged.temperature;
  out.max_context_tokens = merged.max_context_tokens;
  // An unset list becomes an empty one here, so a loaded persona does not tell the two apart.
  if (merged.subscribe) out.subscribe = std::move(*merged.subscribe);
  out.triggers = std::move(merged.triggers);
  out.thread_replies = merged.thread_replies;
  out.broadcast_replies = merged.broadcast_replies;
  return out;
}

// A file the manifest names (required) or the default name (optional):
// nullopt when the default is absent.
vorn::Result<std::optional<fs::path>, PackError> optional_file(const fs::path& root,
                                                               const std::optional<std::string>& named,
                                                               const char* default_name, const char* what) {
  // The default name goes through the same checks: a default file that links outside the pack is
  // an error, not an absent file.
  auto path = safe_resolve(root, named ? *named : std::string(default_name));
  if (!path) return std::unexpected(std::move(path.error()));
  if (path_exists(*path)) return std::optional<fs::path>(std::move(*path));
  if (named) return std::unexpected(PackError::invalid_file(*path, std::string(what) + " file not found: " + *named));
  return std::optional<fs::path>();
}

}  // namespace

std::string PackError::message() const {
  switch (kind_) {
    case Kind::ManifestNotFound:
      return "manifest not found at " + path_;
    case Kind::Io:
      return "failed to read " + path_ + ": " + detail_;
    case Kind::ManifestInvalid:
      return "failed to parse manifest: " + detail_;
    case Kind::PersonaNotFound:
      return "persona file not found: " + path_;
    case Kind::InvalidFile:
      return "invalid file " + path_ + ": " + detail_;
    case Kind::PathTraversal:
      return "path traversal rejected: " + path_;
    case Kind::PathEscape:
      return "path escapes pack root: " + path_;
    case Kind::McpConfigInvalid:
      return "failed to parse .mcp.json at " + path_ + ": " + detail_;
  }
  return detail_;
}

// Comparing components and not characters keeps "/packs/ab" from counting as inside "/packs/a".
// The test is purely on the text of the paths, so both should be canonical.
bool is_within(const fs::path& path, const fs::path& root) {
  auto p = path.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++p) {
    // A trailing separator of the root is an empty last component.
    if (r->empty()) continue;
    if (p == path.end() || *p != *r) return false;
  }
  return true;
}

vorn::Result<fs::path, PackError> safe_resolve(const fs::path& root, const std::string& relative) {
  // Starts empty, so nothing is skipped and each component is examined.
  fs::path real_dir;
  auto resolved = resolve_in_pack(root, relative, real_dir);
  if (!resolved) return std::unexpected(std::move(resolved.error()));
  return fs::path(std::move(resolved->path));
}

vorn::Result<std::string, PackError> read_manifest(const fs::path& root) {
  auto path = safe_resolve(root, ".plugin/plugin.json");
  if (!path) return std::unexpected(std::move(path.error()));
  if (!path_exists(*path)) return std::unexpected(PackError::manifest_not_found(root / ".plugin" / "plugin.json"));
  // Bounded like every other pack file: a manifest is small, and a FIFO or
  // a device standing in for one must not hang or exhaust the reader. The
  // path is canonical, so a link has already been followed (inside).
  auto text = platform::fs::read_regular_file(path->string(), kMaxPackFileBytes);
  // Every kind of read failure becomes an Io error here, without the finer split read_bounded
  // makes.
  if (!text) return std::unexpected(PackError::io(*path, text.error().reason(kMaxPackFileBytes)));
  return std::move(*text);
}

vorn::Result<std::string, PackError> read_bounded_file(const fs::path& path) {
  std::string text;
  auto read = read_bounded(path.native(), platform::fs::Look::first, text);
  if (!read) return std::unexpected(std::move(read.error()));
  return text;
}

vorn::Result<LoadedPack, PackError> load_pack_each(const fs::path& dir, const PersonaVisitor& visit) {
  std::error_code ec;
  const fs::path root = fs::canonical(dir, ec);
  if (ec) return std::unexpected(PackError::io(dir, platform::fs::os_error_reason(ec.value())));

  auto manifest_text = read_manifest(root);
  if (!manifest_text) return std::unexpected(std::move(manifest_text.error()));
  auto manifest = parse_manifest(*manifest_text);
  if (!manifest) return std::unexpected(PackError::manifest_invalid(manifest.error().message()));

  LoadedPack pack;
  PackManifestData& data = pack.manifest;
  // parse_manifest has refused a manifest without these three, so they can be dereferenced.
  data.id = *manifest->id;
  data.name = *manifest->name;
  data.version = *manifest->version;
  data.description = manifest->description;
  data.personas = manifest->personas;
  data.pack_instructions = manifest->pack_instructions;
  data.mcp_config = manifest->mcp_config;
  // This JSON form is what the visitor and the caller see; the personas below are merged over the
  // typed record.
  if (manifest->defaults) data.defaults = to_json(*manifest->defaults);

  // The files after the personas in the order of the steps, read first:
  // their failure waits for the personas'.
  std::optional<PackError> later;
  auto instructions = optional_file(root, data.pack_instructions, "instructions.md", "pack_instructions");
  if (!instructions) {
    later = std::move(instructions.error());
  } else if (*instructions) {
    auto text = read_bounded_file(**instructions);
    if (!text)
      later = std::move(text.error());
    else
      pack.instructions = std::move(*text);
  }
  // Skipped once the instructions have failed, so `later` keeps the earlier of the two failures.
  if (!later) {
    auto mcp = optional_file(root, data.mcp_config, ".mcp.json", "mcp_config");
    if (!mcp) {
      later = std::move(mcp.error());
    } else if (*mcp) {
      auto text = read_bounded_file(**mcp);
      if (!text) {
        later = std::move(text.error());
      } else if (auto parsed = platform::json::parse(*text); !parsed) {
        later = PackError::mcp_config_invalid(**mcp, parsed.error().message());
      } else {
        pack.mcp_config = std::move(*parsed);
      }
    }
  }

  // Both live across the loop: the directory spares repeated lstat calls, the text its buffer.
  fs::path real_dir;
  std::string text;
  for (const auto& relative : data.personas) {
    auto persona = load_persona(root, relative, manifest->defaults ? &*manifest->defaults : nullptr, real_dir, text);
    if (!persona) return std::unexpected(std::move(persona.error()));
    // `pack` is a local that is moved out at the end, so a visitor must not keep the reference
    // after it returns.
    visit(pack, std::move(*persona));
  }
  // By now all personas have been visited, so a visitor can have received every one of them from a
  // load that still fails.
  if (later) return std::unexpected(std::move(*later));

  if (fs::is_directory(root / "skills", ec)) pack.skills_dir = root / "skills";
  return pack;
}

vorn::Result<LoadedPack, PackError> load_pack(const fs::path& dir) {
  std::vector<LoadedPersona> personas;
  auto pack = load_pack_each(dir, [&](const LoadedPack& read, LoadedPersona&& persona) {
    // The number of personas is known only once the manifest is read, and the first visit is the
    // earliest sight of it.
    if (personas.empty()) personas.reserve(read.manifest.personas.size());
    personas.push_back(std::move(persona));
  });
  // Attached only on success; after a failure the personas collected so far are dropped.
  if (pack) pack->personas = std::move(personas);
  return pack;
}

}  // namespace vorn::persona
