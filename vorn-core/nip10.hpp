#pragma once
// NIP-10 thread markers: the "root" and "reply" marked "e" tags of an event.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "platform/nostr/event.hpp"

namespace vorn::core {

struct ThreadMarkers {
  std::optional<std::string> root;  // event id as written in the tag (either case)
  std::optional<std::string> reply;

  // (root, parent): both markers give (root, reply), root alone (root, root),
  // reply alone (reply, reply), neither nothing.
  std::optional<std::pair<std::string, std::string>> resolve() const;

  bool operator==(const ThreadMarkers&) const = default;
};

// Counts a tag of at least four elements: "e", a 64-character hexadecimal
// id, any relay field, then exactly "root" or "reply". The last tag of each
// marker wins. Never fails.
ThreadMarkers parse_thread_markers(const platform::nostr::Event& event);
ThreadMarkers parse_thread_markers(std::span<const platform::nostr::Tag> tags);

// Exactly 64 characters of 0-9, a-f, A-F.
bool is_event_id_hex(std::string_view text);

}  // namespace vorn::core
