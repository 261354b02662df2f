/*
 * Finds a repository and the excludes file that applies to it, using the file system and
 * environment variables. The directory search climbs from a starting path and resolves linked work
 * trees to their shared directory. That directory can then be handed to the settings lookup, which
 * reads configuration sources from lowest to highest priority and lets each later one overwrite
 * the earlier. Rule and configuration files go through one size-limited reader, and a source that
 * cannot be opened counts as setting nothing.
 */
#include "platform/walk/git_files.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string_view>

#include <sys/stat.h>

#include "platform/text/ascii.hpp"

namespace vorn::platform::walk {

namespace {

namespace ascii = text::ascii;

// 1 << 20 is 1,048,576 bytes; content beyond that is dropped without an error.
constexpr std::size_t kMaxRulesFile = 1 << 20;

// Keeps unset apart from set but empty, a difference the callers below rely on.
std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && ascii::is_white_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && ascii::is_white_space(s.back())) s.remove_suffix(1);
  return s;
}

// A config value: quotes removed, escapes resolved, comments dropped.
std::string config_value(std::string_view raw) {
  std::string out;
  bool quoted = false;
  std::size_t kept = 0;  // length up to the last character that is not trailing space
  for (std::size_t i = 0; i < raw.size(); ++i) {
    const char c = raw[i];
    if (c == '"') {
      quoted = !quoted;
      kept = out.size();
      continue;
    }
    if (!quoted && (c == '#' || c == ';')) break;
    // The escape is consumed here, so \" adds a quote character without switching the quoted
    // state. Characters other than n, t and b stand for themselves, and a lone backslash at the
    // very end is kept.
    if (c == '\\' && i + 1 < raw.size()) {
      const char n = raw[++i];
      out += n == 'n' ? '\n' : n == 't' ? '\t' : n == 'b' ? '\b' : n;
      kept = out.size();
      continue;
    }
    out += c;
    if (quoted || !ascii::is_white_space(c)) kept = out.size();
  }
  out.resize(kept);
  return std::string(trim(out));
}

// core.excludesfile of one config file, when it sets it.
std::optional<std::string> excludes_in(const std::string& file) {
  const auto text = read_small_file(file);
  if (!text) return std::nullopt;
  std::optional<std::string> found;
  bool in_core = false;
  std::string_view rest = *text;
  while (!rest.empty()) {
    const auto nl = rest.find('\n');
    std::string_view line = trim(rest.substr(0, nl));
    rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
    if (line.empty() || line.front() == '#' || line.front() == ';') continue;
    if (line.front() == '[') {
      const auto close = line.find(']');
      const std::string_view section = trim(line.substr(1, close == std::string_view::npos ? 0 : close - 1));
      // Section names compare without regard to case. A header with a subsection, such as [core
      // "x"], is not equal to "core" and turns the flag off.
      in_core = ascii::to_lower(section) == "core";
      if (close == std::string_view::npos) continue;
      // A setting may follow its header on the same line, as in "[core] excludesfile = x", so the
      // rest of the line is still examined.
      line = trim(line.substr(close + 1));
      if (line.empty()) continue;
    }
    if (!in_core) continue;
    const auto eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    if (ascii::to_lower(trim(line.substr(0, eq))) != "excludesfile") continue;
    // No early return: a later assignment in the same file replaces this one.
    found = config_value(line.substr(eq + 1));
  }
  return found;
}

// Dropping only the tilde keeps the slash, so "~/x" with HOME=/h gives "/h/x". Without HOME such a
// path cannot be formed and the result is empty.
std::optional<std::string> expand_home(const std::string& path) {
  if (!path.starts_with("~/")) return path;
  const auto home = env("HOME");
  if (!home) return std::nullopt;
  return *home + path.substr(1);
}

}  // namespace

std::optional<std::string> read_small_file(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat st{};
  // Directories and devices are turned away here, so only regular files are read.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::nullopt;
  }
  std::string out;
  char buf[8192];
  while (out.size() < kMaxRulesFile) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  // Short reads can leave the size off a multiple of 8192, and the last read may then overshoot
  // the limit.
  if (out.size() > kMaxRulesFile) out.resize(kMaxRulesFile);
  return out;
}

std::optional<GitRepository> find_repository(const std::string& abs_dir) {
  namespace fs = std::filesystem;
  for (fs::path dir = abs_dir;; dir = dir.parent_path()) {
    const std::string git = (dir / ".git").string();
    struct stat st{};
    if (::stat(git.c_str(), &st) == 0) {
      GitRepository repo{dir.string(), git};
      if (S_ISREG(st.st_mode)) {
        // A linked work tree: ".git" names the git directory, whose
        // "commondir" names the directory shared with the main one.
        const std::string text = read_small_file(git).value_or("");
        std::string_view line = trim(std::string_view(text).substr(0, text.find('\n')));
        if (!line.starts_with("gitdir:")) return repo;
        fs::path gitdir = std::string(trim(line.substr(7)));
        // A relative gitdir is taken from the directory holding the .git file, while a relative
        // commondir below is taken from the git directory itself.
        if (gitdir.is_relative()) gitdir = dir / gitdir;
        repo.common_dir = gitdir.string();
        if (const auto common = read_small_file((gitdir / "commondir").string())) {
          fs::path c = std::string(trim(*common));
          repo.common_dir = (c.is_relative() ? gitdir / c : c).lexically_normal().string();
        }
      }
      while (repo.common_dir.size() > 1 && repo.common_dir.ends_with('/')) repo.common_dir.pop_back();
      return repo;
    }
    // The parent of the root is the root again, so without this test the climb would never end.
    if (dir == dir.root_path() || dir.empty()) return std::nullopt;
  }
}

std::optional<std::string> global_excludes_file(const std::optional<std::string>& common_dir) {
  std::optional<std::string> setting;
  auto take = [&](const std::optional<std::string>& file) {
    if (!file) return;
    // A file that does not mention the setting leaves the earlier value alone; one that sets it to
    // nothing still overrides.
    if (auto v = excludes_in(*file)) setting = std::move(v);
  };
  const auto no_system = env("GIT_CONFIG_NOSYSTEM");
  if (!no_system || no_system->empty() || *no_system == "0" || ascii::to_lower(*no_system) == "false")
    take(env("GIT_CONFIG_SYSTEM").value_or("/etc/gitconfig"));
  const auto home = env("HOME");
  const auto xdg = env("XDG_CONFIG_HOME");
  // When this variable is set, even to an empty string, neither per-user file is read.
  if (const auto global = env("GIT_CONFIG_GLOBAL")) {
    take(global);
  } else {
    if (xdg && !xdg->empty()) {
      take(*xdg + "/git/config");
    } else if (home) {
      take(*home + "/.config/git/config");
    }
    if (home) take(*home + "/.gitconfig");
  }
  if (common_dir) take(*common_dir + "/config");
  if (const auto count = env("GIT_CONFIG_COUNT")) {
    char* end = nullptr;
    const unsigned long n = std::strtoul(count->c_str(), &end, 10);
    // The entries count only if the whole text was a number, so "2x" adds none. The cap of 1000
    // bounds the loop for huge counts.
    for (unsigned long i = 0; end != nullptr && *end == '\0' && i < n && i < 1000; ++i) {
      const auto key = env(("GIT_CONFIG_KEY_" + std::to_string(i)).c_str());
      const auto value = env(("GIT_CONFIG_VALUE_" + std::to_string(i)).c_str());
      if (key && value && ascii::to_lower(*key) == "core.excludesfile") setting = *value;
    }
  }
  // An explicitly empty setting yields no file at all instead of falling back to the default
  // locations.
  if (setting) return setting->empty() ? std::nullopt : expand_home(*setting);
  if (xdg && !xdg->empty()) return *xdg + "/git/ignore";
  if (home) return *home + "/.config/git/ignore";
  return std::nullopt;
}

}  // namespace vorn::platform::walk
