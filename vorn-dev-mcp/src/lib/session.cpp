/*
 * Builds, shares and ends the state of one server session. create() makes the session directory,
 * picks the shell, composes the instructions from shell, detected stack and environment, and
 * decides where the records go, then hands it all to the constructor. During the session, process
 * groups, call numbers and artifact files are kept under three separate mutexes, so tools on
 * different threads do not block each other across them. An ordinary end goes through the
 * destructor; an end by signal goes through end_for_signal(), which kills the running groups and
 * removes the directories itself.
 */
#include "vorn-dev-mcp/src/lib/session.hpp"

#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <vector>

#include <sys/stat.h>

#include "platform/result/result.hpp"
#include "platform/text/ascii.hpp"
#include "platform/text/text.hpp"

namespace vorn::dev_mcp {

namespace {

constexpr std::pair<std::string_view, std::string_view> kStackMarkers[] = {
    {"Cargo.toml", "rust (cargo)"},
    {"package.json", "node"},
    {"go.mod", "go"},
    {"pyproject.toml", "python (pyproject)"},
    {"requirements.txt", "python"},
    {"Gemfile", "ruby"},
    {"pom.xml", "java (maven)"},
    {"build.gradle", "java (gradle)"},
    {"build.gradle.kts", "kotlin (gradle)"},
};

// stat() follows symbolic links, so a link to a regular file counts, while a directory or a
// dangling link does not. Execute permission is not checked.
bool names_regular_file(const std::filesystem::path& p) {
  struct stat st{};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::size_t component_count(const std::filesystem::path& p) {
  std::size_t n = 0;
  for (const auto& part : p) {
    // A trailing slash yields an empty last part, so "zsh/" counts as one component.
    if (!part.empty()) ++n;
  }
  return n;
}

}  // namespace

// A bare name is looked up in PATH and a longer path is taken as it stands. With "zsh" and the
// PATH "/usr/bin::/opt" the candidates are /usr/bin/zsh, ./zsh and /opt/zsh, and the first regular
// file wins. Whatever is not found falls back to plain "bash".
std::filesystem::path choose_shell(const std::optional<std::string>& vorn_shell,
                                   const std::optional<std::string>& path_env) {
  if (!vorn_shell) return "bash";
  const std::filesystem::path wanted(*vorn_shell);
  // "/" alone is also one component; the second test keeps it out of the PATH search.
  if (component_count(wanted) <= 1 && !vorn_shell->starts_with('/')) {
    if (vorn_shell->empty()) return "bash";
    const std::string path_text = path_env.value_or("");
    std::string_view rest = path_text;
    // An unset PATH skips the search, while one that is set but empty has a single empty entry and
    // tries the current directory.
    while (path_env) {
      const auto colon = rest.find(':');
      const std::string_view entry = rest.substr(0, colon);
      // An empty entry is the current directory.
      const std::filesystem::path candidate = std::filesystem::path(entry.empty() ? "." : entry) / wanted;
      if (names_regular_file(candidate)) return candidate;
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
    return "bash";
  }
  if (names_regular_file(wanted)) return wanted;
  return "bash";
}

// "/bin/ZSH.exe" gives "zsh". There is no stem for a path that ends in a slash, for "." and "..",
// or when the bytes are not valid UTF-8.
std::optional<std::string> folded_stem(const std::filesystem::path& path) {
  const std::string file = path.filename().string();
  if (file.empty() || file == "." || file == "..") return std::nullopt;
  const std::string stem = path.stem().string();
  if (stem.empty() || !platform::text::is_valid_utf8(stem)) return std::nullopt;
  return platform::text::ascii::to_lower(stem);
}

std::string shell_name_from_path(const std::filesystem::path& shell) { return folded_stem(shell).value_or("bash"); }

std::string detect_stack(const std::filesystem::path& dir) {
  std::vector<std::string_view> labels;
  for (const auto& [marker, label] : kStackMarkers) {
    struct stat st{};
    if (::stat((dir / marker).c_str(), &st) == 0) labels.push_back(label);
  }
  if (labels.empty()) return "unknown";
  // Sorted by label, not by table order: Cargo.toml together with go.mod gives "go, rust (cargo)".
  std::sort(labels.begin(), labels.end());
  std::string out;
  for (std::size_t i = 0; i < labels.size(); ++i) {
    if (i > 0) out += ", ";
    out += labels[i];
  }
  return out;
}

SharedState::SharedState(std::filesystem::path working_directory, Shim shim, TempDir session_dir,
                         std::filesystem::path records_dir, std::string instructions, std::filesystem::path shell_path,
                         std::string shell_name)
    : working_directory_(std::move(working_directory)),
      shim_(std::move(shim)),
      session_dir_(std::move(session_dir)),
      records_dir_(std::move(records_dir)),
      instructions_(std::move(instructions)),
      shell_path_(std::move(shell_path)),
      shell_name_(std::move(shell_name)) {}

SharedState::~SharedState() {
  // Only when empty: another server's records there are theirs.
  if (records_dir_ != session_dir_.path()) ::rmdir(records_dir_.c_str());
}

vorn::Result<std::shared_ptr<SharedState>, IoError> SharedState::create(std::filesystem::path working_directory,
                                                                        Shim shim, const platform::args::EnvLookup& env,
                                                                        const std::filesystem::path& temp_parent) {
  // Mode 0700: the directory holds whole command outputs.
  auto session_dir = TempDir::create_held(temp_parent, kSessionPrefix);
  if (!session_dir) return std::unexpected(session_dir.error());

  const std::filesystem::path shell = choose_shell(env("VORN_SHELL"), env("PATH"));
  const std::string shell_name = shell_name_from_path(shell);

  auto valid = [&](const char* name) {
    auto v = env(name);
    return v && platform::text::is_valid_utf8(*v);
  };
  std::string instructions = "Working directory: " + platform::text::to_valid_utf8(working_directory.string()) + "\n";
  instructions += "Detected stack: " + detect_stack(working_directory) + "\n";
  instructions += "Shell: " + shell_name +
                  " (set VORN_SHELL to override) \xE2\x80\x94 write command strings in that shell's syntax.\n";
  instructions += "Pass `workdir` per call rather than `cd`.\n";
  if (valid("VORN_RELAY_URL") && valid("VORN_PRIVATE_KEY"))
    instructions += "\nVorn relay configured. Run `vorn --help` to see available commands.\n";

  // Made with the first record; one there already that is not ours alone
  // leaves the records in the session directory.
  std::filesystem::path records = records_directory_path(temp_parent);
  struct stat st{};
  // lstat() does not follow links, so even a dangling link at that path counts as present and must
  // pass the ownership check.
  if (::lstat(records.c_str(), &st) == 0 && dev_mcp::records_directory(temp_parent, Make::no).empty())
    records = session_dir->path();
  // The moves come last: the instructions were built from the working directory, and the records
  // path may be a copy of the session directory's.
  return std::make_shared<SharedState>(std::move(working_directory), std::move(shim), std::move(*session_dir),
                                       std::move(records), std::move(instructions), shell, shell_name);
}

void SharedState::add_running_group(pid_t group) {
  std::lock_guard guard(groups_lock_);
  running_groups_.insert(group);
}

void SharedState::remove_running_group(pid_t group) {
  std::lock_guard guard(groups_lock_);
  running_groups_.erase(group);
}

// The groups are killed before the directories are removed, so their commands cannot go on writing
// into them. A negative pid addresses the whole process group.
void SharedState::end_for_signal() {
  {
    std::lock_guard guard(groups_lock_);
    for (const pid_t group : running_groups_) ::kill(-group, SIGKILL);
  }
  remove_directory(shim_.directory());
  remove_directory(session_dir_.path());
  if (records_dir_ != session_dir_.path()) ::rmdir(records_dir_.c_str());
}

std::uint64_t SharedState::next_call_number() {
  std::lock_guard guard(counter_lock_);
  return ++calls_;
}

void SharedState::register_artifact(const std::filesystem::path& file) {
  std::lock_guard guard(artifacts_lock_);
  artifacts_.push_back(file);
  // Beyond the limit the oldest file is deleted from disk. Errors are ignored, so a file that is
  // already gone still leaves the queue.
  while (artifacts_.size() > kMaxArtifacts) {
    std::error_code ignored;
    std::filesystem::remove(artifacts_.front(), ignored);
    artifacts_.pop_front();
  }
}

// Returns a copy made under the lock; a later registration may delete files it names.
std::deque<std::filesystem::path> SharedState::artifacts() const {
  std::lock_guard guard(artifacts_lock_);
  return artifacts_;
}

}  // namespace vorn::dev_mcp
