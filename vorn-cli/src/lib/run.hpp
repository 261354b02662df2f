#pragma once
// Runs one parsed command line: the relay base URL for every command; the
// key, the owner attestation and the one relay client for every command
// that signs; then the command's handler. Prints nothing itself.

#include <string>

#include "vorn-cli/src/lib/cli.hpp"
#include "vorn-cli/src/lib/group.hpp"

namespace vorn::sdk::nip_oa {
struct ParsedAuthTag;
}

namespace vorn::cli {

[[nodiscard]] CommandTask run(Cli cli);

// The compact JSON array of the attestation's four strings, as the
// "x-auth-tag" header carries it.
std::string auth_tag_header_text(const sdk::nip_oa::ParsedAuthTag& tag);

}  // namespace vorn::cli
