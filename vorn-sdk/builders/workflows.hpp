#pragma once
// Workflow definitions (30620), manual triggers (46020), approvals
// (46030/46031) and the NIP-09 deletion of an addressable or replaceable
// event by its coordinate.

#include <cstdint>
#include <string_view>

#include "platform/uuid/uuid.hpp"
#include "vorn-sdk/builders/common.hpp"

namespace vorn::sdk::builders {

[[nodiscard]] Result<UnsignedEvent> build_workflow_def(const platform::uuid::Uuid& channel,
                                                       const platform::uuid::Uuid& workflow,
                                                       std::string_view definition);
// `expected_revision` (the id of the definition event the update is based on)
// is passed through untested.
[[nodiscard]] Result<UnsignedEvent> build_workflow_update(const platform::uuid::Uuid& channel,
                                                          const platform::uuid::Uuid& workflow,
                                                          std::string_view definition,
                                                          std::string_view expected_revision);
[[nodiscard]] Result<UnsignedEvent> build_workflow_delete(std::string_view owner, const platform::uuid::Uuid& workflow);
UnsignedEvent build_workflow_trigger(const platform::uuid::Uuid& workflow);
// `token_hash` is the SHA-256 of the approval token in hex, written unchanged.
[[nodiscard]] Result<UnsignedEvent> build_workflow_approval(std::string_view token_hash, bool approve,
                                                            std::string_view note);

// Kind 5 with ["a", "<kind>:<owner>:<d>"]. Replaceable kinds (10000-19999)
// have no "d": `d` must be empty and the coordinate ends in ":".
// Addressable kinds (30000-39999) need a non-empty `d`.
[[nodiscard]] Result<UnsignedEvent> build_delete_addressable(std::uint32_t kind, std::string_view owner,
                                                             std::string_view d);

}  // namespace vorn::sdk::builders
