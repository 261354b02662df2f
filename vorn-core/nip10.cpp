/*
 * Collects the root and reply ids named by an event's tags, then resolves them into a root and
 * parent pair. Tags that do not fit are skipped without an error, and the Event overload only
 * forwards to the tag-list one.
 */
#include "vorn-core/nip10.hpp"

#include "platform/encoding/hex.hpp"

namespace vorn::core {

bool is_event_id_hex(std::string_view text) { return platform::encoding::is_hex(text, 64); }

ThreadMarkers parse_thread_markers(std::span<const platform::nostr::Tag> tags) {
  ThreadMarkers markers;
  for (const auto& tag : tags) {
    // The size test must come first, since elements 0, 1 and 3 are read after it.
    if (tag.size() < 4 || tag[0] != "e" || !is_event_id_hex(tag[1])) continue;
    if (tag[3] == "root") {
      markers.root = tag[1];
    } else if (tag[3] == "reply") {
      markers.reply = tag[1];
    }
  }
  return markers;
}

ThreadMarkers parse_thread_markers(const platform::nostr::Event& event) {
  return parse_thread_markers(std::span<const platform::nostr::Tag>(event.tags));
}

std::optional<std::pair<std::string, std::string>> ThreadMarkers::resolve() const {
  if (root && reply) return std::pair(*root, *reply);
  if (root) return std::pair(*root, *root);
  if (reply) return std::pair(*reply, *reply);
  return std::nullopt;
}

}  // namespace vorn::core
