#pragma once
// git-sign-nostr: the program git runs for x509 signing. Sign mode prints
// the armored signature of the payload on stdin; verify mode checks one
// against the payload and answers only through "[GNUPG:]" status lines and
// the exit status.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result/result.hpp"

namespace vorn::git_sign {

inline constexpr std::size_t kMaxPayloadBytes = 100 * 1048576;

struct CommandLine {
  std::optional<int> status_fd;
  std::optional<std::string> key;          // sign mode
  std::optional<std::string> verify_file;  // verify mode
  bool stdin_marker = false;
};

[[nodiscard]] vorn::Result<CommandLine, std::string> parse_command_line(const std::vector<std::string>& args);
[[nodiscard]] vorn::Result<int, std::string> parse_status_fd(std::string_view value);

// 64 lowercase hex from a hex key (either case) or an npub; nothing else.
std::optional<std::string> normalize_key_id(std::string_view key);
// "TRUST_FULLY" when git's user.signingkey names `pk`, else "TRUST_UNDEFINED".
std::string determine_trust(std::string_view pk);
// The UTC date of `t`, as 2024-03-01.
std::string timestamp_to_date(std::uint32_t t);

// Where the status lines go: an open descriptor we do not own, or stderr.
class StatusWriter {
 public:
  explicit StatusWriter(int fd) : fd_(fd) {}
  // A failure is a warning on stderr; the program goes on.
  void write_line(std::string_view line) const;
  // A failure ends the program with the returned text.
  [[nodiscard]] vorn::Result<void, std::string> write_line_critical(std::string_view line) const;

 private:
  int fd_;
};

void write_errsig(const StatusWriter& status, const std::optional<std::string>& key_id);

// All of stdin, at most kMaxPayloadBytes.
[[nodiscard]] vorn::Result<std::string, std::string> read_payload_stdin();

// The arguments after the program name; returns the process status, 0 or 1.
int run(const std::vector<std::string>& args);

}  // namespace vorn::git_sign
