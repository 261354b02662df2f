#pragma once
// Deep links of the vorn scheme, shared with the owner's desktop
// application: issue, pull request, project and repository links that the
// collaboration commands return, and the message links that name a thread.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "vorn-cli/src/error.hpp"

namespace vorn::cli::links {

// Every value is percent-encoded (all but A-Z a-z 0-9 - . _ ~), so a value
// taken from the relay cannot add or change query members. Ids, keys and
// linkable d tags are unchanged by it.
std::string issue_link(std::string_view event_id, std::string_view owner, std::string_view d_tag);
std::string pull_request_link(std::string_view event_id, std::string_view owner, std::string_view d_tag);
std::string project_link(std::string_view owner, std::string_view d_tag);
std::string repo_link(std::string_view owner, std::string_view d_tag);

// 1 to 64 bytes of a-z A-Z 0-9 . _ -, not starting with "." and without "..".
bool is_linkable_dtag(std::string_view d_tag);

struct MessageLink {
  std::string channel;                // canonical UUID: 36 lower-case characters
  std::string id;                     // 64 lower-case hex
  std::optional<std::string> thread;  // 64 lower-case hex

  bool operator==(const MessageLink&) const = default;
};

// 64 hex digits in either case, returned lower-cased; `label` names the
// parameter in the refusal ("id" or "thread").
[[nodiscard]] Result<std::string> canonical_event_id(std::string_view text, std::string_view label);

// vorn://message?channel=<uuid>&id=<event id>[&thread=<event id>]
[[nodiscard]] Result<MessageLink> parse_message_link(std::string_view text);

}  // namespace vorn::cli::links
