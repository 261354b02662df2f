/*
 * Turns the JSON answers of relay queries into the map of channels the agent belongs to. An answer
 * should pass through attributed_records first, since the later steps check no signatures
 * themselves. member_channels then draws channel ids from the member lists, and
 * merge_discovered_channels joins them with the metadata records. The functions share no state,
 * and an element of unexpected shape is skipped without failing the rest.
 */
#include "vorn-acp/src/relay/discovery.hpp"

#include <set>

#include "platform/json/json.hpp"
#include "platform/nostr/event.hpp"
#include "platform/text/text.hpp"
#include "vorn-acp/src/relay/state.hpp"
#include "vorn-core/verification.hpp"

namespace vorn::acp::relay {

namespace json = platform::json;
namespace nostr = platform::nostr;
using json::Json;
using platform::uuid::Uuid;

namespace {

// The author is compared before the event is parsed and verified, so the costly signature check
// runs only for events that claim this key. The comparison is by exact text, so the key must be
// written as the events write it.
bool signed_by(const Json& element, const std::string& key) {
  if (!element.is_object()) return false;
  const auto author = element.find("pubkey");
  if (author == element.end() || !author->is_string() || author->get_ref<const std::string&>() != key) return false;
  auto event = nostr::event_from_json(json::dump(element));
  return event && core::verify_event(*event).has_value();
}

// The pointer leads into `element` and is good only while that value lives unchanged.
const Json* tags_of(const Json& element) {
  if (!element.is_object()) return nullptr;
  const auto tags = element.find("tags");
  return tags != element.end() && tags->is_array() ? &*tags : nullptr;
}

}  // namespace

Json attributed_records(const Json& answer, const std::optional<std::string>& relay_key, std::size_t* left_out) {
  Json kept = Json::array();
  if (!answer.is_array()) return kept;
  for (const auto& element : answer) {
    if (!relay_key || signed_by(element, *relay_key)) {
      kept.push_back(element);
    } else if (left_out != nullptr) {
      ++*left_out;
    }
  }
  return kept;
}

std::vector<Uuid> member_channels(const Json& members) {
  std::vector<Uuid> out;
  if (!members.is_array()) return out;
  for (const auto& element : members) {
    const Json* tags = tags_of(element);
    if (tags == nullptr) continue;
    for (const auto& tag : *tags) {
      // Repeated ids are kept here; the map in merge_discovered_channels folds them into one.
      if (!tag.is_array() || tag.size() < 2 || !tag[0].is_string() || tag[0] != "d" || !tag[1].is_string()) continue;
      if (auto id = Uuid::parse(tag[1].get_ref<const std::string&>())) out.push_back(*id);
    }
  }
  return out;
}

DiscoveredChannels merge_discovered_channels(const std::vector<Uuid>& collected, const Json& metadata) {
  std::map<Uuid, ChannelInfo> recorded;
  // Archived ids are gathered apart from the records and applied at the end, so one archived
  // record hides its channel whatever the order of the answer.
  std::set<Uuid> archived;
  if (metadata.is_array()) {
    for (const auto& element : metadata) {
      const Json* tags = tags_of(element);
      if (tags == nullptr) continue;
      std::optional<std::string> d, name, about;
      bool is_archived = false;
      for (const auto& tag : *tags) {
        if (!tag.is_array() || tag.empty() || !tag[0].is_string()) continue;
        const auto& key = tag[0].get_ref<const std::string&>();
        const bool has_text = tag.size() > 1 && tag[1].is_string();
        // The last tag of a name decides, even one without text: ["name","x"] followed by ["name"]
        // clears the slot, and the channel ends up as "unknown".
        auto take = [&](std::optional<std::string>& slot) {
          if (has_text) {
            slot = tag[1].get<std::string>();
          } else {
            slot.reset();
          }
        };
        if (key == "d") {
          take(d);
        } else if (key == "name") {
          take(name);
        } else if (key == "about") {
          take(about);
        } else if (key == "archived") {
          // Only the text "true" archives; "false" or a bare ["archived"] does not.
          is_archived = has_text && tag[1] == "true";
        }
      }
      if (!d) continue;
      auto id = Uuid::parse(*d);
      if (!id) continue;
      if (is_archived) {
        archived.insert(*id);
        continue;
      }
      std::optional<std::string> trimmed;
      if (about) {
        // An about text of nothing but blanks counts as absent.
        const auto t = platform::text::trim(*about);
        if (!t.empty()) trimmed = std::string(t);
      }
      // A later record of the same channel replaces an earlier one.
      recorded[*id] = ChannelInfo{name.value_or("unknown"), channel_type_from_tags(*tags), std::move(trimmed)};
    }
  }
  DiscoveredChannels out;
  // Only collected ids reach the result, so metadata of other channels is ignored.
  for (const auto& id : collected) {
    if (archived.contains(id)) continue;
    const auto it = recorded.find(id);
    out[id] = it == recorded.end() ? std::nullopt : std::optional<ChannelInfo>(it->second);
  }
  return out;
}

}  // namespace vorn::acp::relay
