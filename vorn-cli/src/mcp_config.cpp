/*
 * Merges a "vorn" server entry into an MCP client's JSON file and reads such an entry back, taking
 * care not to drop another agent's private key. A write has two steps: prepare_mcp_json checks the
 * file and reserves room for the largest entry, then finish_mcp_json reads the file afresh,
 * repeats the checks, merges and commits into that room. Both steps share the same reader, key
 * test and merge, so a change made between them is judged by the same rules. None of the write
 * functions takes the lock: a caller that needs exclusion holds the ConfigLock from lock_config
 * around the whole sequence.
 */
#include "vorn-cli/src/mcp_config.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <initializer_list>

#include <sys/file.h>
#include <sys/stat.h>

#include "platform/fs/fs.hpp"
#include "platform/json/json.hpp"
#include "platform/json/preserve.hpp"
#include "platform/secret/secret.hpp"
#include "platform/text/text.hpp"
#include "vorn-cli/src/file_errors.hpp"
#include "vorn-cli/src/ivra_provision.hpp"

namespace vorn::cli::mcp_config {

namespace {

namespace fs = std::filesystem;
using platform::json::Json;
using platform::json::RawValue;

// "/a/b" gives "/a", "/b" gives "/", and a bare "b" gives "", which the callers take as the
// current directory.
std::string parent_of(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return {};
  return slash == 0 ? "/" : path.substr(0, slash);
}

// ~/.claude.json grows with the user's history; no bound short of absurd.
constexpr std::uint64_t kMaxConfigBytes = std::uint64_t{1} << 40;

// The text of a string scalar as kept by the preserving reader, decoded;
// nullopt for any other value.
std::optional<std::string> string_of(const RawValue* value) {
  if (value == nullptr || value->is_object() || value->is_array() || !value->text().starts_with('"'))
    return std::nullopt;
  auto decoded = platform::json::parse(value->text());
  if (!decoded || !decoded->is_string()) return std::nullopt;
  return decoded->get<std::string>();
}

// The member at the end of the object path, or nullptr.
const RawValue* member_at(const RawValue& doc, std::initializer_list<const char*> steps) {
  const RawValue* at = &doc;
  for (const char* step : steps) {
    // A scalar or array on the way ends the walk just as a missing member does, so callers need
    // not tell the two apart.
    if (!at->is_object()) return nullptr;
    at = at->find(step);
    if (at == nullptr) return nullptr;
  }
  return at;
}

// The "vorn" entry's env text member, or "".
std::string env_text(const RawValue& doc, const char* key) {
  return string_of(member_at(doc, {"mcpServers", "vorn", "env", key})).value_or("");
}

// An entry counts as wired only if its key is a non-empty string. One with no key, an empty key or
// a number in its place has nothing to lose and may be overwritten without `replace`.
std::optional<WiredAgent> wired_agent(const RawValue& doc) {
  std::string key = env_text(doc, "VORN_PRIVATE_KEY");
  if (key.empty()) return std::nullopt;
  // Only the presence of the key matters here, so this copy is cleared and the result carries just
  // the name and public key.
  platform::secret::secure_wipe(key);
  return WiredAgent{env_text(doc, "VORN_NAME"), env_text(doc, "VORN_EXPECTED_PUBKEY")};
}

// The file as it will be merged: its document with every text as written
// and "mcpServers" an object or absent; an empty object when the file is
// not there (a dangling link included). A FIFO or device in its place is
// refused, never opened for a read that could wait for ever.
Result<RawValue> read_for_merge(const std::string& path) {
  auto read = read_user_file(path, kMaxConfigBytes);
  if (!read) return std::unexpected(std::move(read.error()));
  // The outer result is a failed read, the inner one an absent file, which merges as an empty
  // document.
  if (!*read) return RawValue::object();
  auto& text = *read;
  auto parsed = platform::json::parse_preserving(*text);
  // The text can hold a private key; it is wiped before the outcome of the parse is looked at, so
  // the refusals below are covered too.
  platform::secret::secure_wipe(*text);
  if (!parsed || !parsed->is_object())
    return std::unexpected(
        CliError::other(path + " exists and is not a JSON object \xE2\x80\x94 refusing to overwrite it blindly"));
  // Merging into any other value, null included, would mean discarding it. merged_text relies on
  // this check.
  if (const RawValue* servers = parsed->find("mcpServers"); servers != nullptr && !servers->is_object())
    return std::unexpected(CliError::other(path + ": mcpServers is not an object"));
  return std::move(*parsed);
}

}  // namespace

std::string project_local_path(const std::string& dir) { return (fs::path(dir) / ".mcp.json").string(); }

Result<std::string> global_claude_config_path() {
  const auto home = ivra_provision::home_dir();
  if (!home) return std::unexpected(CliError::other("could not resolve the home directory"));
  return (fs::path(*home) / ".claude.json").string();
}

// canonical() needs an existing path, so a folder that is still to be made gives false, as does
// any other failure to resolve either side.
bool is_home_dir(const std::string& dir, const std::string& home) {
  std::error_code a, b;
  const fs::path d = fs::canonical(dir, a);
  const fs::path h = fs::canonical(home, b);
  return !a && !b && d == h;
}

std::string home_refusal_message(const std::string& home) {
  return "refusing to write .mcp.json into your home directory (" + home +
         ").\n"
         "\n"
         "         Claude Code reads the .mcp.json of the directory a session starts in, so \n"
         "         a config here would make every session you start from your home folder \n"
         "         connect AS this agent -- including your own.\n"
         "\n"
         "         Give the agent its own empty folder instead:\n"
         "\n"
         "             mkdir -p ~/agents/<agent-name>\n"
         "             cd ~/agents/<agent-name>\n"
         "             vorn agent add ...\n"
         "\n"
         "         If you already have a .mcp.json here, MOVE it into that folder rather \n"
         "         than deleting it -- it holds the agent's private key.";
}

// Empty fields mean absent: with neither name nor public key the text speaks of "an agent",
// otherwise it adds what is known.
CliError replace_refusal(const std::string& path, const WiredAgent& agent) {
  std::string who = agent.name.empty() ? std::string("an agent") : "agent " + platform::text::quoted(agent.name);
  if (!agent.pubkey.empty()) who += " (" + agent.pubkey + ")";
  return CliError::user("refusing to replace the `vorn` MCP entry in " + path + ": it holds the private key of " + who +
                        ", and that file may be the only copy of it. Move the file aside or keep the key somewhere "
                        "safe, then run again with --replace to overwrite the entry.");
}

// Stricter than prepare_mcp_json: the new key is not known at this point, so without `replace` any
// key in the entry is a refusal, even one that would turn out to be the same.
Result<void> check_mcp_json(const std::string& path, bool replace) {
  auto doc = read_for_merge(path);
  if (!doc) return std::unexpected(std::move(doc.error()));
  if (!replace)
    if (const auto wired = wired_agent(*doc)) return std::unexpected(replace_refusal(path, *wired));
  // A folder still to be made is made by the write, and is ours.
  struct stat st{};
  const std::string parent = parent_of(path);
  if (::stat(parent.empty() ? "." : parent.c_str(), &st) != 0) return {};
  if (auto writable = platform::fs::check_replaceable(path); !writable)
    return std::unexpected(write_failure(path, writable.error()));
  return {};
}

namespace {

// The "vorn" server definition of the entry.
RawValue definition_of(const McpServerEntry& entry) {
  Json env = Json::object();
  // Absent optionals are left out rather than written as empty strings, so read_wired_identity
  // reports no attestation instead of an empty one.
  if (entry.auth_tag_json) env["VORN_AUTH_TAG"] = *entry.auth_tag_json;
  if (entry.expected_pubkey) env["VORN_EXPECTED_PUBKEY"] = *entry.expected_pubkey;
  env["VORN_NAME"] = entry.name;
  env["VORN_PRIVATE_KEY"] = entry.secret_hex;
  env["VORN_RELAY_HTTP"] = entry.relay_http;
  Json definition = {{"args", Json::array()}, {"command", entry.command}, {"env", std::move(env)}};
  auto raw = RawValue::from(definition);
  // get_ref reaches the string inside the JSON value, so the wipe hits the stored bytes and not a
  // copy. The returned value still contains the key.
  platform::secret::secure_wipe(definition["env"]["VORN_PRIVATE_KEY"].get_ref<std::string&>());
  return raw;
}

// The document with the entry as "mcpServers.vorn", every object's members
// sorted, as written: the text and whether a "vorn" member was replaced.
std::pair<std::string, bool> merged_text(RawValue& doc, const McpServerEntry& entry) {
  // read_for_merge has made sure that the member is an object or absent, so the find() on the next
  // line cannot return nullptr.
  if (doc.find("mcpServers") == nullptr) doc.set("mcpServers", RawValue::object());
  // The definition is built from the entry alone, so extra variables a user had added to an old
  // "vorn" entry are not carried over.
  const bool replaced = doc.find("mcpServers")->set("vorn", definition_of(entry));
  doc.sort_keys();
  return {platform::json::dump(doc, 2), replaced};
}

// An entry like `shape` at its largest: its key and public key, and an
// attestation of kAttestationRoom bytes that each escape to six
// ("\u0001"), the worst of any.
McpServerEntry widest_like(const McpServerEntry& shape) {
  // Command, name and relay address stay as they are in `shape`, so the final entry should use the
  // same ones. The attestation alone comes to 1024 * 6 = 6144 bytes once escaped.
  McpServerEntry widest = shape;
  widest.secret_hex.assign(64, '0');
  widest.expected_pubkey = std::string(64, '0');
  widest.auth_tag_json = std::string(kAttestationRoom, '\x01');
  return widest;
}

Result<void> make_parent(const std::string& path) {
  const std::string parent = parent_of(path);
  if (parent.empty()) return {};
  std::error_code ec;
  fs::create_directories(parent, ec);
  if (ec)
    return std::unexpected(
        CliError::other("could not create " + parent + ": " + platform::fs::os_error_reason(ec.value())));
  return {};
}

}  // namespace

Result<PreparedWrite> prepare_mcp_json(const std::string& path, const McpServerEntry& shape, bool replace) {
  // The folder has to exist first, since the reservation creates its file there.
  if (auto made = make_parent(path); !made) return std::unexpected(std::move(made.error()));
  auto doc = read_for_merge(path);
  if (!doc) return std::unexpected(std::move(doc.error()));
  // An entry that already holds this very key may be rewritten without `replace`; nothing is lost
  // by it.
  if (!replace && env_text(*doc, "VORN_PRIVATE_KEY") != shape.secret_hex)
    if (const auto wired = wired_agent(*doc)) return std::unexpected(replace_refusal(path, *wired));
  // Only the size of this text is used; its placeholder values are not written to the file.
  auto [text, replaced] = merged_text(*doc, widest_like(shape));
  // Mode 0600 because the file will hold a private key.
  auto room = platform::fs::reserve_replacement(path, text.size(), 0600);
  if (!room) return std::unexpected(write_failure(path, room.error()));
  return PreparedWrite{path, replace, std::move(*room)};
}

Result<bool> finish_mcp_json(PreparedWrite& prepared, const McpServerEntry& entry) {
  const std::string& path = prepared.path;
  // Read again: another program (the MCP client itself) may have changed
  // the file since it was prepared.
  auto doc = read_for_merge(path);
  if (!doc) return std::unexpected(std::move(doc.error()));
  // The refusal is tested again on the fresh document, as another agent's key may have been put
  // there since the preparation.
  if (!prepared.replace && env_text(*doc, "VORN_PRIVATE_KEY") != entry.secret_hex)
    if (const auto wired = wired_agent(*doc)) return std::unexpected(replace_refusal(path, *wired));
  auto [text, replaced] = merged_text(*doc, entry);
  auto written = prepared.room.commit(text);
  // Wiped before the result is examined, so a failed commit leaves by the same way. The returned
  // flag describes the document just read, not the one seen by the preparation.
  platform::secret::secure_wipe(text);
  if (!written) return std::unexpected(write_failure(path, written.error()));
  return replaced;
}

// The result contains the private key in plain text, so clearing it is up to the caller.
std::string entry_alone_text(const McpServerEntry& entry) {
  using platform::json::OrderedJson;
  // The key first and the attestation last: the text without the
  // attestation is how the one with it begins.
  OrderedJson env = OrderedJson::object();
  env["VORN_PRIVATE_KEY"] = entry.secret_hex;
  if (entry.expected_pubkey) env["VORN_EXPECTED_PUBKEY"] = *entry.expected_pubkey;
  env["VORN_NAME"] = entry.name;
  env["VORN_RELAY_HTTP"] = entry.relay_http;
  if (entry.auth_tag_json) env["VORN_AUTH_TAG"] = *entry.auth_tag_json;
  OrderedJson vorn = OrderedJson::object();
  vorn["args"] = OrderedJson::array();
  vorn["command"] = entry.command;
  vorn["env"] = std::move(env);
  OrderedJson doc = OrderedJson::object();
  doc["mcpServers"]["vorn"] = std::move(vorn);
  std::string text = platform::json::dump(doc, 2);
  // The moves above carried the key's string into `doc`, so this is the place to clear it.
  platform::secret::secure_wipe(doc["mcpServers"]["vorn"]["env"]["VORN_PRIVATE_KEY"].get_ref<std::string&>());
  return text;
}

std::size_t entry_alone_room(const McpServerEntry& shape) { return entry_alone_text(widest_like(shape)).size(); }

// The entry is its own shape, so the room fits its command, name and relay address exactly.
Result<bool> write_mcp_json(const std::string& path, const McpServerEntry& entry, bool replace) {
  auto prepared = prepare_mcp_json(path, entry, replace);
  if (!prepared) return std::unexpected(std::move(prepared.error()));
  return finish_mcp_json(*prepared, entry);
}

ConfigLock& ConfigLock::operator=(ConfigLock&& other) noexcept {
  // On self-assignment the descriptor would be closed and then kept as if still open. The exchange
  // leaves -1 behind, so the source's destructor does not close it a second time.
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

ConfigLock::~ConfigLock() {
  // Closing the descriptor releases the flock; no separate unlock is needed. A moved-from lock has
  // -1 and does nothing.
  if (fd_ >= 0) ::close(fd_);
}

std::string written_file(const std::string& path) {
  std::string at = path;
  // As many links as the kernel follows in one open.
  for (int hops = 0; hops < 40; ++hops) {
    struct stat st{};
    // A missing name ends the walk as a plain file does, which is how a dangling link yields the
    // target that a write would create.
    if (::lstat(at.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) break;
    // Some links, such as those under /proc, report a size of 0; the buffer is then PATH_MAX
    // bytes.
    std::string target(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : PATH_MAX), '\0');
    const ssize_t n = ::readlink(at.c_str(), target.data(), target.size());
    if (n <= 0) break;
    target.resize(static_cast<std::size_t>(n));
    if (target.starts_with('/')) {
      at = target;
    } else {
      // A relative target counts from the link's own folder: "/h/a/.mcp.json" pointing to
      // "../s.json" gives "/h/a/../s.json". The ".." is left for the kernel to resolve.
      const std::string parent = parent_of(at);
      at = parent.empty() ? target : parent + "/" + target;
    }
  }
  return at;
}

Result<ConfigLock> lock_config(const std::string& path, std::chrono::milliseconds bound,
                               const std::function<void(const std::string&)>& waiting) {
  // Taken once, before the loop, so `bound` covers all rounds together.
  const auto started = std::chrono::steady_clock::now();
  bool told = false;
  // A link changed while we waited names another file: its folder's lock is
  // the one to hold.
  for (int attempt = 0;; ++attempt) {
    const std::string file = written_file(path);
    const std::string parent = parent_of(file);
    const std::string folder = parent.empty() ? std::string(".") : parent;
    // Equal names mean that `path` is no link. Behind a link a missing folder is not made, and the
    // open below reports it.
    if (file == path) {
      std::error_code ec;
      fs::create_directories(folder, ec);
      if (ec)
        return std::unexpected(
            CliError::other("could not create " + folder + ": " + platform::fs::os_error_reason(ec.value())));
    }
    // O_CLOEXEC keeps programs started meanwhile from inheriting the descriptor, which would keep
    // the lock held after this process closed its own.
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
      return std::unexpected(CliError::other("could not lock " + folder + ": " + platform::fs::os_error_reason(errno)));
    // Wrapped at once, so that every return below closes the descriptor.
    ConfigLock lock(fd);
    // A blocking flock has no time limit, so the lock is tried without waiting and again after 50
    // ms. With a `bound` of zero a lock that is held fails on the first try.
    while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      if (errno == EINTR) continue;
      if (errno != EWOULDBLOCK)
        return std::unexpected(
            CliError::other("could not lock " + folder + ": " + platform::fs::os_error_reason(errno)));
      const auto waited = std::chrono::steady_clock::now() - started;
      if (waited >= bound) {
        const auto seconds = std::chrono::duration_cast<std::chrono::duration<double>>(bound).count();
        char shown[32];
        // "%g" drops needless zeros: 10000 ms reads "10", 1500 ms reads "1.5".
        std::snprintf(shown, sizeof shown, "%g", seconds);
        return std::unexpected(CliError::other("could not lock " + folder + ": another program has held its lock for " +
                                               shown + " s (another `vorn agent add` or `vorn onboard` writing " +
                                               file + "?); nothing was provisioned. Run again once it has finished."));
      }
      if (!told && waiting) {
        told = true;
        waiting(folder);
      }
      ::usleep(50 * 1000);
    }
    // The links are followed again now that the lock is held. If they lead elsewhere, `lock` goes
    // out of scope, which frees the old folder, and the next round locks the new one. The ninth
    // round returns its lock without requiring a match.
    if (written_file(path) == file || attempt >= 8) return lock;
  }
}

Result<WiredIdentity> read_wired_identity(const std::string& path) {
  auto read = read_user_file(path, kMaxConfigBytes);
  if (!read) return std::unexpected(std::move(read.error()));
  // Unlike in a merge, an absent file is an error here, worded as the system would report it.
  if (!*read)
    return std::unexpected(CliError::other("could not read " + path + ": " + platform::fs::os_error_reason(ENOENT)));
  auto& text = *read;
  auto doc = platform::json::parse_preserving(*text);
  platform::secret::secure_wipe(*text);
  if (!doc) return std::unexpected(CliError::other(path + " is not valid JSON: " + doc.error().message()));
  const RawValue* vorn = member_at(*doc, {"mcpServers", "vorn"});
  // An "env" that is present but not an object passes this test; text_of then finds nothing, and
  // the error names VORN_RELAY_HTTP as missing.
  const RawValue* env = vorn != nullptr && vorn->is_object() ? vorn->find("env") : nullptr;
  if (env == nullptr) return std::unexpected(CliError::other(path + " has no mcpServers.vorn.env block"));
  const auto text_of = [&](const char* key) { return string_of(env->is_object() ? env->find(key) : nullptr); };
  auto relay = text_of("VORN_RELAY_HTTP");
  // Only an absent or non-string member is refused; an empty string is returned as it is, so
  // callers have to judge the values themselves.
  if (!relay) return std::unexpected(CliError::other(path + " has no VORN_RELAY_HTTP"));
  auto secret = text_of("VORN_PRIVATE_KEY");
  if (!secret) return std::unexpected(CliError::other(path + " has no VORN_PRIVATE_KEY"));
  return WiredIdentity{std::move(*relay), std::move(*secret), text_of("VORN_AUTH_TAG")};
}

}  // namespace vorn::cli::mcp_config
