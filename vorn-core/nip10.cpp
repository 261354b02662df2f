#include "vorn-core/nip10.hpp"

namespace vorn::core {

bool is_event_id_hex(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text) {
    bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return false;
  }
  return true;
}

ThreadMarkers parse_thread_markers(std::span<const platform::nostr::Tag> tags) {
  ThreadMarkers markers;
  for (const auto& tag : tags) {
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
