#include "tarvel/vorn-connector-kit/listing.hpp"

#include <map>

namespace vorn::sandbox_connector {

std::vector<OwnEntry> agents_own(const std::vector<ListEntry>& entries, std::string_view agent) {
  std::vector<OwnEntry> out;
  std::map<std::string, std::size_t, std::less<>> at;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const ListEntry& e = entries[i];
    if (e.agent && *e.agent != agent) continue;
    const auto [it, fresh] = at.try_emplace(e.id, out.size());
    if (fresh) {
      out.push_back(OwnEntry{Listed{e.id, e.made}, i});
      continue;
    }
    OwnEntry& kept = out[it->second];
    if (e.finality > entries[kept.entry].finality) kept.entry = i;
    if (e.made && (!kept.listed.made || ranks_before(Listed{e.id, e.made}, kept.listed))) kept.listed.made = e.made;
  }
  return out;
}

}  // namespace vorn::sandbox_connector
