#pragma once
// Who a message text mentions: code regions are blanked first, then NIP-21
// "nostr:npub1..." references and "@name" mentions are collected.

#include <string>
#include <string_view>
#include <vector>

namespace vorn::sdk::mentions {

// Every fenced block and inline code span replaced by a single space.
std::string strip_code_regions(std::string_view text);

// Distinct public keys of "nostr:npub1..." references, 64 lowercase hex
// characters each, in order of first appearance.
std::vector<std::string> extract_nostr_uris(std::string_view text);

// Distinct "@" mentions, lower-cased, in order of first appearance; a known
// name (longest first, ASCII case ignored) wins over the plain name run.
std::vector<std::string> extract_at_mentions_with_known(std::string_view text,
                                                        const std::vector<std::string>& known_names);

}  // namespace vorn::sdk::mentions
