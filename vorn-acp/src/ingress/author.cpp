/*
 * Settles which key an event is attributed to and recognises plain-text commands addressed to the
 * agent. Attribution starts from the signer and moves to a tagged owner only after the relay's
 * signature and then the workflow tags pass; a failed check falls back to the signer. Command
 * matching reads kind, content and "p" tags, without checking the signature.
 */
#include "vorn-acp/src/ingress/author.hpp"

#include <set>

#include "platform/nostr/keys.hpp"
#include "platform/text/text.hpp"

namespace vorn::acp::ingress {

namespace nostr = platform::nostr;

namespace {

// A key text in its one canonical form: parses, and is its own lowercase hex.
bool canonical_key(std::string_view text) {
  auto key = nostr::PublicKey::from_hex(text);
  return key && key->to_hex() == text;
}

std::optional<std::string> workflow_owner(const nostr::Event& event, const std::optional<std::string>& relay_self,
                                          std::string_view agent_pubkey) {
  if (event.kind != kChannelMessageKind || !relay_self) return std::nullopt;
  auto relay_key = nostr::PublicKey::from_hex(*relay_self);
  if (!relay_key || event.pubkey != relay_key->to_hex()) return std::nullopt;
  // Until this passes, pubkey is only a claim, so no tag is read before it.
  if (!nostr::verify(event)) return std::nullopt;

  const nostr::Tag* workflow = nullptr;
  const nostr::Tag* owner = nullptr;
  int workflow_tags = 0;
  int owner_tags = 0;
  std::set<std::string> mentioned;
  bool mentions_ok = true;
  // Runs through all tags instead of stopping at a match, so that repeats are counted.
  for (const auto& tag : event.tags) {
    if (tag.empty()) continue;
    if (tag[0] == "vorn:workflow") {
      ++workflow_tags;
      workflow = &tag;
    } else if (tag[0] == "vorn:workflow-owner") {
      ++owner_tags;
      owner = &tag;
    } else if (tag[0] == "vorn:workflow-mention") {
      // One malformed or repeated mention spoils the whole event, even if another names the agent.
      if (tag.size() != 2 || !canonical_key(tag[1]) || !mentioned.insert(tag[1]).second) mentions_ok = false;
    }
  }
  // The count goes first: with no such tag the pointer is still null.
  if (workflow_tags != 1 || *workflow != nostr::Tag{"vorn:workflow", "true"}) return std::nullopt;
  if (owner_tags != 1 || owner->size() != 2 || !canonical_key((*owner)[1])) return std::nullopt;
  auto agent_key = nostr::PublicKey::from_hex(agent_pubkey);
  if (!agent_key || !mentions_ok) return std::nullopt;
  if (!mentioned.contains(agent_key->to_hex())) return std::nullopt;
  return (*owner)[1];
}

}  // namespace

std::string effective_prompt_author(const nostr::Event& event, const std::optional<std::string>& relay_self,
                                    std::string_view agent_pubkey) {
  if (auto owner = workflow_owner(event, relay_self, agent_pubkey)) return *owner;
  return event.pubkey;
}

bool mentions(const nostr::Event& event, std::string_view pubkey) {
  for (const auto& tag : event.tags) {
    // Elements after the key are allowed here, unlike in the workflow tags.
    if (tag.size() >= 2 && tag[0] == "p" && tag[1] == pubkey) return true;
  }
  return false;
}

bool is_owner_control_command(const nostr::Event& event, std::string_view command, std::string_view agent_pubkey) {
  return event.kind == kChannelMessageKind && platform::text::trim(event.content) == command &&
         mentions(event, agent_pubkey);
}

}  // namespace vorn::acp::ingress
