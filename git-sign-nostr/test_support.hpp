#pragma once
// For the tests of the git programs: scratch directories, environment
// variables set for one scope, git configured through GIT_CONFIG_COUNT as the
// dev-tools server configures it (and nothing from the machine's own git
// configuration), and an in-process run with stdin, stdout and stderr
// redirected to files.

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <sys/stat.h>

namespace vorn::git_programs_testing {

class TempDir {
 public:
  TempDir() {
    std::string templ = (std::filesystem::temp_directory_path() / "git-programs-test-XXXXXX").string();
    path_ = ::mkdtemp(templ.data());
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::string file(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

inline std::string write_file(const std::string& path, const std::string& content, mode_t mode = 0600) {
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
  }
  ::chmod(path.c_str(), mode);
  return path;
}

inline std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Sets (or, with nullopt, unsets) variables and puts the old values back.
class ScopedEnv {
 public:
  ScopedEnv() = default;
  ScopedEnv(std::initializer_list<std::pair<std::string, std::optional<std::string>>> vars) {
    for (const auto& [name, value] : vars) set(name, value);
  }
  ~ScopedEnv() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second) {
        ::setenv(it->first.c_str(), it->second->c_str(), 1);
      } else {
        ::unsetenv(it->first.c_str());
      }
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

  void set(const std::string& name, const std::optional<std::string>& value) {
    const char* old = std::getenv(name.c_str());
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// git reads these pairs last, as the server's GIT_CONFIG_* variables; the
// key variables of the caller are removed.
class GitConfig {
 public:
  explicit GitConfig(std::vector<std::pair<std::string, std::string>> entries) {
    env_.set("NOSTR_PRIVATE_KEY", std::nullopt);
    env_.set("VORN_PRIVATE_KEY", std::nullopt);
    env_.set("VORN_AUTH_TAG", std::nullopt);
    env_.set("GIT_CONFIG_COUNT", std::to_string(entries.size()));
    for (std::size_t i = 0; i < entries.size(); ++i) {
      env_.set("GIT_CONFIG_KEY_" + std::to_string(i), entries[i].first);
      env_.set("GIT_CONFIG_VALUE_" + std::to_string(i), entries[i].second);
    }
  }

 private:
  ScopedEnv env_;
};

// The machine's own git configuration stays out of every test.
inline void isolate_git_config(const std::string& home) {
  ::setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
  ::setenv("GIT_CONFIG_GLOBAL", "/dev/null", 1);
  ::setenv("HOME", home.c_str(), 1);
  ::unsetenv("GIT_DIR");
}

struct Ran {
  int status = -1;
  std::string out;
  std::string err;
};

// Runs `program` with stdin read from `input` and stdout and stderr caught
// in files; descriptors 0, 1 and 2 are put back afterwards.
inline Ran run_redirected(const std::function<int()>& program, const std::string& input) {
  TempDir dir;
  const std::string in_path = write_file(dir.file("stdin"), input);
  const std::string out_path = dir.file("stdout");
  const std::string err_path = dir.file("stderr");
  std::fflush(stdout);
  std::fflush(stderr);
  const int saved[3] = {::dup(0), ::dup(1), ::dup(2)};
  const int in = ::open(in_path.c_str(), O_RDONLY);
  const int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  const int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ::dup2(in, 0);
  ::dup2(out, 1);
  ::dup2(err, 2);
  ::close(in);
  ::close(out);
  ::close(err);
  Ran ran;
  ran.status = program();
  std::fflush(stdout);
  std::fflush(stderr);
  for (int fd = 0; fd < 3; ++fd) {
    ::dup2(saved[fd], fd);
    ::close(saved[fd]);
  }
  ran.out = read_file(out_path);
  ran.err = read_file(err_path);
  return ran;
}

}  // namespace vorn::git_programs_testing
