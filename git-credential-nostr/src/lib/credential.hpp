#pragma once
// git-credential-nostr: answers git's credential requests for the relay's
// git hosting, which challenges with the "Nostr" scheme, with a freshly
// signed NIP-98 authorisation as an ephemeral credential.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vorn::git_credential {

// The longest request line read, without its line end.
inline constexpr std::size_t kMaxRequestLine = 1 << 20;

struct CredRequest {
  std::optional<std::string> protocol;
  std::optional<std::string> host;
  std::optional<std::string> path;
  bool authtype = false;                 // "capability[]=authtype"
  std::optional<std::string> challenge;  // the first "Nostr " challenge
};

// One request line (without its line end) into the request.
void read_request_line(CredRequest& request, std::string_view line);
// The method named by the challenge's method="..." parameter, when it is
// one we sign for.
std::optional<std::string> challenge_method(std::string_view challenge);
// The repository path without the smart-HTTP endpoint git appended.
std::string repository_path(std::string_view path);
// True when protocol://host is the origin (scheme, host, port) of the
// relay's HTTP base URL; nothing when the relay URL does not parse.
std::optional<bool> is_relay_origin(std::string_view relay_url, std::string_view protocol, std::string_view host);
// The URL in the form the "u" tag carries, or the parser's reason.
std::optional<std::string> serialize_url(std::string_view url, std::string* reason = nullptr);

// The arguments after the program name; returns the process status.
int run(const std::vector<std::string>& args);

}  // namespace vorn::git_credential
