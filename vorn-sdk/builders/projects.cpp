/*
 * Builds kind 30621 project events and parses the member coordinates they list. build_project
 * checks its arguments, turns them into tags and hands these to build_project_with_tags, which
 * also takes ready-made tags. Both routes therefore pass through validate_project_envelope before
 * an event is made. That check runs ProjectMemberCoord::parse_full on the members' coordinates and
 * returns the first broken rule as the error.
 */
#include "vorn-sdk/builders/projects.hpp"

#include <algorithm>
#include <unordered_set>

#include "platform/encoding/hex.hpp"
#include "platform/text/text.hpp"
#include "platform/uuid/uuid.hpp"
#include "vorn-sdk/builders/detail.hpp"

namespace vorn::sdk::builders {

namespace {

namespace text = platform::text;
using std::to_string;

constexpr std::size_t kMaxSlugBytes = 1024;
constexpr std::size_t kMaxMembers = 64;

// Tests for an empty tag first, as it has no front to read. Later code relies on a matching tag
// having at least one element.
bool named(const Tag& t, std::string_view name) { return !t.empty() && t.front() == name; }

}  // namespace

// Splits at the first two colons only, so the repo part may hold more of them: 30617:owner:a:b,
// with a 64-digit owner, gives a:b. Text without a colon is taken whole as the kind.
Result<ProjectMemberCoord> ProjectMemberCoord::parse_full(std::string_view text) {
  auto first = text.find(':');
  std::string_view kind = text.substr(0, first);
  std::string_view owner;
  std::optional<std::string_view> rest;
  if (first != std::string_view::npos) {
    auto after = text.substr(first + 1);
    auto second = after.find(':');
    owner = after.substr(0, second);
    if (second != std::string_view::npos) rest = after.substr(second + 1);
  }
  if (kind != "30617")
    return std::unexpected(
        SdkError::invalid_input("member coordinate must start with '30617:' (got kind " + text::quoted(kind) + ")"));
  if (!platform::encoding::is_hex(owner, 64))
    return std::unexpected(
        SdkError::invalid_input("member owner must be a 64-character hex pubkey (got " + text::quoted(owner) + ")"));
  // Comes after the any-case check so that capitals get their own message. They are refused, not
  // lowered, which leaves one spelling per owner and lets duplicates be found by comparing text.
  if (!platform::encoding::is_lower_hex(owner, 64))
    return std::unexpected(SdkError::invalid_input("member owner hex must be lowercase"));
  if (!rest || rest->empty())
    return std::unexpected(SdkError::invalid_input("member coordinate repo-d must not be empty"));
  ProjectMemberCoord member;
  member.coordinate = "30617:" + std::string(owner) + ":" + std::string(*rest);
  return member;
}

// An unset relay is left out, not written as empty, so the result has the two or three elements
// that the arity rule in validate_project_envelope asks for.
std::vector<std::string> ProjectMemberCoord::to_tag_parts() const {
  std::vector<std::string> parts{"a", coordinate};
  if (relay) parts.push_back(*relay);
  return parts;
}

Result<void> validate_project_envelope(const std::vector<Tag>& tags) {
  const Tag* d_tag = nullptr;
  std::size_t d_count = 0;
  for (const auto& t : tags)
    if (named(t, "d")) {
      ++d_count;
      d_tag = &t;
    }
  // Must come before d_tag is used: a count of one is what guarantees that the pointer is not
  // null.
  if (d_count != 1)
    return std::unexpected(SdkError::invalid_input("project must have exactly one 'd' tag (rule: d-cardinality)"));
  if (d_tag->size() < 2 || (*d_tag)[1].empty())
    return std::unexpected(SdkError::invalid_input("project 'd' tag must not be empty (rule: d-empty)"));
  if ((*d_tag)[1].size() > kMaxSlugBytes)
    return std::unexpected(
        SdkError::invalid_input("project 'd' tag exceeds " + to_string(kMaxSlugBytes) + " bytes (rule: d-empty)"));

  std::vector<const Tag*> members;
  for (const auto& t : tags)
    if (named(t, "a")) members.push_back(&t);
  if (members.size() > kMaxMembers)
    return std::unexpected(SdkError::invalid_input("project exceeds member cap of " + to_string(kMaxMembers) +
                                                   " (got " + to_string(members.size()) + ") (rule: member-cap)"));
  // Runs over the whole member list before a coordinate is read, because the next loop takes
  // element 1 without a size check. A bare "a" tag is reported as having 0 values.
  for (const Tag* m : members)
    if (m->size() != 2 && m->size() != 3)
      return std::unexpected(SdkError::invalid_input("member 'a' tag must have 1 or 2 value elements (got " +
                                                     to_string(m->size() - 1) + ") (rule: member-tag-arity)"));
  // Holds views into the strings of tags, which stay alive and unchanged for the whole call.
  std::unordered_set<std::string_view> seen;
  for (const Tag* m : members) {
    const std::string& coordinate = (*m)[1];
    if (auto parsed = ProjectMemberCoord::parse_full(coordinate); !parsed)
      return std::unexpected(
          SdkError::invalid_input(parsed.error().message() + " (rule: member-coordinate-malformed)"));
    // The relay is not compared, so one coordinate listed with two different relays is still a
    // duplicate.
    if (!seen.insert(coordinate).second)
      return std::unexpected(SdkError::invalid_input("duplicate member coordinate " + text::quoted(coordinate) +
                                                     " (rule: member-duplicate)"));
  }

  struct Limit {
    std::string_view name;
    std::size_t max;
  };
  for (const Limit& limit :
       {Limit{"name", 256}, Limit{"description", 2048}, Limit{"vorn-channel", 256}, Limit{"vorn-visibility", 256}}) {
    const Tag* found = nullptr;
    for (const auto& t : tags) {
      if (!named(t, limit.name)) continue;
      if (found)
        return std::unexpected(SdkError::invalid_input("project must have at most one '" + std::string(limit.name) +
                                                       "' tag (rule: metadata-cardinality)"));
      found = &t;
    }
    // A tag with a name but no value counts towards the one allowed, yet has no length to check.
    // The limits are inclusive, so a 256-byte name passes.
    if (found && found->size() >= 2 && (*found)[1].size() > limit.max)
      return std::unexpected(SdkError::invalid_input("'" + std::string(limit.name) + "' tag exceeds " +
                                                     to_string(limit.max) + " bytes (rule: metadata-length)"));
  }
  return {};
}

// Takes the tags by value so that they can be moved into the event once the check has passed.
Result<UnsignedEvent> build_project_with_tags(std::string_view content, std::vector<Tag> tags) {
  VORN_SDK_TRY(validate_project_envelope(tags));
  UnsignedEvent event;
  event.kind = 30621;
  event.tags = std::move(tags);
  event.content = std::string(content);
  return event;
}

Result<UnsignedEvent> build_project(std::string_view slug, std::optional<std::string_view> name,
                                    std::optional<std::string_view> description,
                                    const std::vector<ProjectMemberCoord>& members,
                                    std::optional<std::string_view> channel,
                                    std::optional<std::string_view> visibility) {
  if (slug.empty()) return std::unexpected(SdkError::invalid_input("project slug must not be empty"));
  if (slug.size() > kMaxSlugBytes)
    return std::unexpected(SdkError::invalid_input("project slug must not exceed " + to_string(kMaxSlugBytes) +
                                                   " bytes (got " + to_string(slug.size()) + ")"));
  // The UUID form and the choice of listed or unlisted are checked here; the envelope check looks
  // only at how often these tags occur and how long they are.
  if (channel && !platform::uuid::Uuid::parse(*channel))
    return std::unexpected(
        SdkError::invalid_input("vorn-channel must be a valid UUID (got " + text::quoted(*channel) + ")"));
  if (visibility && *visibility != "listed" && *visibility != "unlisted")
    return std::unexpected(SdkError::invalid_input("vorn-visibility must be 'listed' or 'unlisted' (got " +
                                                   text::quoted(*visibility) + ")"));

  std::vector<Tag> tags;
  VORN_SDK_TRY(append_tag(tags, {"d", slug}));
  if (name) VORN_SDK_TRY(append_tag(tags, {"name", *name}));
  if (description) VORN_SDK_TRY(append_tag(tags, {"description", *description}));
  for (const auto& member : members) VORN_SDK_TRY(append_tag(tags, member.to_tag_parts()));
  // The channel text is kept as given, not rewritten in canonical form.
  if (channel) VORN_SDK_TRY(append_tag(tags, {"vorn-channel", *channel}));
  if (visibility) VORN_SDK_TRY(append_tag(tags, {"vorn-visibility", *visibility}));
  // The member cap, the duplicate rule and the length limits on name and description take effect
  // through this call, so their errors carry a rule name.
  return build_project_with_tags("", std::move(tags));
}

}  // namespace vorn::sdk::builders
