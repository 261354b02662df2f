#pragma once
// The Pi agent adapter ("pi-acp") starts the "pi" program itself and takes no
// system prompt or skills over ACP. The override writes a private launcher
// script that runs "pi" with them as flags; the adapter is pointed at it
// through PI_ACP_PI_COMMAND. The files live as long as the override.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/result/result.hpp"

namespace vorn::acp {

struct PiLaunchError {
  std::string text;
  int os_error = 0;
  const std::string& message() const { return text; }
};

class PiLaunchOverride {
 public:
  struct Prepared;

  // No override (and the prompt handed back) unless the command's identity
  // is "pi-acp"; otherwise the directory, "SYSTEM.md" (0600, only with a
  // prompt) and the launcher "pi-with-vorn-context" (0700), and no prompt
  // handed back: it now travels in the launcher's flag.
  [[nodiscard]] static vorn::Result<Prepared, PiLaunchError> prepare(std::string_view agent_command,
                                                                     std::optional<std::string> system_prompt,
                                                                     const std::filesystem::path& skills_path,
                                                                     bool env_has_pi_command);

  PiLaunchOverride(PiLaunchOverride&& other) noexcept;
  PiLaunchOverride& operator=(PiLaunchOverride&& other) noexcept;
  PiLaunchOverride(const PiLaunchOverride&) = delete;
  PiLaunchOverride& operator=(const PiLaunchOverride&) = delete;
  // Removes the directory with everything in it.
  ~PiLaunchOverride();

  const std::filesystem::path& directory() const { return directory_; }
  const std::filesystem::path& launcher() const { return launcher_; }

 private:
  explicit PiLaunchOverride(std::filesystem::path directory) : directory_(std::move(directory)) {}
  void remove() noexcept;

  std::filesystem::path directory_;
  std::filesystem::path launcher_;
};

struct PiLaunchOverride::Prepared {
  std::optional<PiLaunchOverride> launch_override;
  std::optional<std::string> system_prompt;
};

// 'path' in single quotes, each ' inside written as '"'"'. Paths that are
// not UTF-8 are refused ("Pi launcher paths must be valid UTF-8").
[[nodiscard]] vorn::Result<std::string, PiLaunchError> shell_quote(const std::filesystem::path& path);

// Created exclusively with mode 0700 (executable) or 0600, written whole,
// flushed to disk.
[[nodiscard]] vorn::Result<void, PiLaunchError> write_private_file(const std::filesystem::path& path,
                                                                   std::string_view content, bool executable);

}  // namespace vorn::acp
