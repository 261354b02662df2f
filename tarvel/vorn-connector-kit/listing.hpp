#pragma once
// How a connector reads the answer of a list of the agent's sandboxes
// before any deploy decision rests on it: as a set of the agent's own
// sandboxes. A service that pages a list which changes meanwhile, or that
// merges two views, may show one sandbox twice; one that ignores or widens
// the filter a list asks with may show sandboxes of other agents. Neither
// is a sandbox a deploy of this agent may answer with or kill.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tarvel/vorn-connector-kit/deploy_watch.hpp"

namespace vorn::sandbox_connector {

// One entry of a list answer, as the connector read it.
struct ListEntry {
  std::string id;
  // When it was made, as the service wrote it.
  std::optional<std::string> made;
  // The agent key its own marks (metadata, tags, labels) name, "" when
  // they name none; none when the answer carries no marks at all, and the
  // filter the list was asked with is all there is to go by.
  std::optional<std::string> agent;
  // How final what the entry says of the sandbox is: of two entries of one
  // id, the higher holds (a view that saw it exit is later than one that
  // saw it run). Equal: the first listed.
  int finality = 0;
};

// One sandbox of the agent, from the entry at `entry` of the answer.
struct OwnEntry {
  Listed listed;
  std::size_t entry = 0;
};

// The agent's own sandboxes a list answer shows, one per id, in the order
// each id first shows: entries whose marks name another agent, or none, are
// skipped. Of the entries of one id, the most final holds; it is ranked by
// the earliest time any of them says it was made (one sandbox is made once,
// and a choice that does not hang on the answer's order ranks it the same
// for every deploy that sees the same entries).
std::vector<OwnEntry> agents_own(const std::vector<ListEntry>& entries, std::string_view agent);

}  // namespace vorn::sandbox_connector
