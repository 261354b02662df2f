/*
 * Builds the events that define, update, delete, trigger and approve or deny a workflow.
 * Definition and update share one helper and differ only in the revision tag; both put the
 * workflow id in "d", so an update has the same address as the definition it follows. Deletion
 * goes through the general coordinate builder, which also serves other replaceable and addressable
 * kinds.
 */
#include "vorn-sdk/builders/workflows.hpp"

#include <algorithm>
#include <optional>
#include <string>

#include "platform/encoding/hex.hpp"
#include "vorn-sdk/builders/detail.hpp"

namespace vorn::sdk::builders {

namespace {

// The size of the definition is checked before any tag is built. The workflow goes into "d" and
// the channel into "h"; swapping them would change the address of the event.
Result<UnsignedEvent> workflow_definition(const platform::uuid::Uuid& channel, const platform::uuid::Uuid& workflow,
                                          std::string_view definition,
                                          std::optional<std::string_view> expected_revision) {
  VORN_SDK_TRY(check_content_size(definition));
  UnsignedEvent event;
  event.kind = 30620;
  auto& tags = event.tags;
  VORN_SDK_TRY(append_tag(tags, {"d", workflow.to_string()}));
  VORN_SDK_TRY(append_tag(tags, {"h", channel.to_string()}));
  // Depends on presence, not on content: an empty revision is still handed to append_tag, and only
  // nullopt leaves the tag out.
  if (expected_revision) VORN_SDK_TRY(append_tag(tags, {"expected-revision", *expected_revision}));
  event.content = std::string(definition);
  return event;
}

}  // namespace

Result<UnsignedEvent> build_workflow_def(const platform::uuid::Uuid& channel, const platform::uuid::Uuid& workflow,
                                         std::string_view definition) {
  return workflow_definition(channel, workflow, definition, std::nullopt);
}

Result<UnsignedEvent> build_workflow_update(const platform::uuid::Uuid& channel, const platform::uuid::Uuid& workflow,
                                            std::string_view definition, std::string_view expected_revision) {
  return workflow_definition(channel, workflow, definition, expected_revision);
}

Result<UnsignedEvent> build_workflow_delete(std::string_view owner, const platform::uuid::Uuid& workflow) {
  return build_delete_addressable(30620, owner, workflow.to_string());
}

UnsignedEvent build_workflow_trigger(const platform::uuid::Uuid& workflow) {
  UnsignedEvent event;
  event.kind = 46020;
  // A non-empty list: `tag` cannot refuse it.
  event.tags.push_back(*tag({"d", workflow.to_string()}));
  return event;
}

// The decision lies in the kind alone, 46030 for approval and 46031 otherwise; the hash and the
// note are placed alike in both.
Result<UnsignedEvent> build_workflow_approval(std::string_view token_hash, bool approve, std::string_view note) {
  if (!platform::encoding::is_hex(token_hash, 64))
    return std::unexpected(SdkError::invalid_input("token_hash must be a 64-character hex SHA-256 digest"));
  UnsignedEvent event;
  event.kind = approve ? 46030 : 46031;
  VORN_SDK_TRY(append_tag(event.tags, {"d", token_hash}));
  event.content = std::string(note);
  return event;
}

// Checks the kind, then the owner, then `d`. Kind 10002 with an empty `d` gives "10002:<owner>:",
// and 30620 with a workflow id gives "30620:<owner>:<id>". Kind 20000 lies in neither range and is
// refused.
Result<UnsignedEvent> build_delete_addressable(std::uint32_t kind, std::string_view owner, std::string_view d) {
  const bool replaceable = kind >= 10000 && kind <= 19999;
  const bool addressable = kind >= 30000 && kind <= 39999;
  if (!replaceable && !addressable)
    return std::unexpected(SdkError::invalid_input("kind " + std::to_string(kind) +
                                                   " is not an addressable kind (must be 10000–19999 or 30000–39999)"));
  // The coordinate is built from the text this check returns, not from `owner` as passed in.
  auto lower_owner = check_pubkey_hex(owner, "pubkey");
  if (!lower_owner) return std::unexpected(lower_owner.error());
  // A replaceable event is named by kind and author alone; a "d" would make a
  // coordinate that matches nothing.
  if (replaceable && !d.empty())
    return std::unexpected(SdkError::invalid_input("d must be empty for a replaceable kind (10000–19999)"));
  // Without this, an addressable kind would get a coordinate ending in ":", the form meant for
  // replaceable kinds.
  if (addressable && d.empty()) return std::unexpected(SdkError::invalid_input("d must not be empty"));

  UnsignedEvent event;
  event.kind = 5;
  VORN_SDK_TRY(append_tag(event.tags, {"a", std::to_string(kind) + ":" + *lower_owner + ":" + std::string(d)}));
  return event;
}

}  // namespace vorn::sdk::builders
