/*
 * Maps the shared enums to their command-line words and back. One constant table per enum serves
 * both directions, so to_string and the parse functions cannot drift apart. The lists of possible
 * values come from the same tables, except the three with help texts, which spell their words
 * again. Adding an enumerator therefore means extending its table and, for those three, its list.
 */
#include "vorn-cli/src/lib/values.hpp"

#include <array>
#include <utility>

namespace vorn::cli {

namespace {

// Searched from the front in both directions, which is enough for two or three entries. The views
// point at string literals, so the words they give out stay valid for the whole program.
template <class E, std::size_t N>
struct Words {
  // The order here is the order in which values() lists the words.
  std::array<std::pair<E, std::string_view>, N> entries;

  std::string_view name(E value) const {
    for (const auto& [e, word] : entries)
      if (e == value) return word;
    // Reached for a value without an entry, such as a new enumerator not yet added to its table;
    // the compiler does not report that.
    return {};
  }
  // Compares the whole word, with no trimming and no prefixes: "compact" is found, "comp" is not.
  std::optional<E> parse(std::string_view word) const {
    for (const auto& [e, w] : entries)
      if (w == word) return e;
    return std::nullopt;
  }
  std::vector<platform::args::PossibleValue> values() const {
    std::vector<platform::args::PossibleValue> out;
    for (const auto& [e, word] : entries) out.emplace_back(std::string(word));
    return out;
  }
};

// The braces open Words, std::array, its inner array and then each pair. N must equal the number
// of pairs: a spare element would be the first enumerator with an empty word, and parse("") would
// then return it.
constexpr Words<OutputFormat, 2> kFormats{{{{OutputFormat::Json, "json"}, {OutputFormat::Compact, "compact"}}}};
constexpr Words<ChannelType, 2> kChannelTypes{{{{ChannelType::Stream, "stream"}, {ChannelType::Forum, "forum"}}}};
constexpr Words<ChannelVisibility, 2> kVisibilities{
    {{{ChannelVisibility::Open, "open"}, {ChannelVisibility::Private, "private"}}}};
constexpr Words<PresenceStatus, 3> kPresence{
    {{{PresenceStatus::Online, "online"}, {PresenceStatus::Away, "away"}, {PresenceStatus::Offline, "offline"}}}};
constexpr Words<RespondToArg, 2> kRespondTo{
    {{{RespondToArg::OwnerOnly, "owner-only"}, {RespondToArg::Anyone, "anyone"}}}};
constexpr Words<RepoPushRole, 3> kPushRoles{
    {{{RepoPushRole::Owner, "owner"}, {RepoPushRole::Admin, "admin"}, {RepoPushRole::Member, "member"}}}};
constexpr Words<ProjectVisibility, 2> kProjectVisibilities{
    {{{ProjectVisibility::Listed, "listed"}, {ProjectVisibility::Unlisted, "unlisted"}}}};

}  // namespace

std::string_view to_string(OutputFormat value) { return kFormats.name(value); }
std::string_view to_string(ChannelType value) { return kChannelTypes.name(value); }
std::string_view to_string(ChannelVisibility value) { return kVisibilities.name(value); }
std::string_view to_string(PresenceStatus value) { return kPresence.name(value); }
std::string_view to_string(RespondToArg value) { return kRespondTo.name(value); }
std::string_view to_string(RepoPushRole value) { return kPushRoles.name(value); }
std::string_view to_string(ProjectVisibility value) { return kProjectVisibilities.name(value); }

// Uses the command-line word, so renaming one in kRespondTo also changes what is sent.
std::string to_wire(RespondToArg value) { return std::string(to_string(value)); }

// The parse functions carry the type in their names because C++ cannot overload on the return type
// alone, as to_string does on its parameter.
std::optional<OutputFormat> parse_output_format(std::string_view word) { return kFormats.parse(word); }
std::optional<ChannelType> parse_channel_type(std::string_view word) { return kChannelTypes.parse(word); }
std::optional<ChannelVisibility> parse_channel_visibility(std::string_view word) { return kVisibilities.parse(word); }
std::optional<PresenceStatus> parse_presence_status(std::string_view word) { return kPresence.parse(word); }
std::optional<RespondToArg> parse_respond_to(std::string_view word) { return kRespondTo.parse(word); }
std::optional<RepoPushRole> parse_repo_push_role(std::string_view word) { return kPushRoles.parse(word); }
std::optional<ProjectVisibility> parse_project_visibility(std::string_view word) {
  return kProjectVisibilities.parse(word);
}

// These words must stay equal to those in kFormats: one that is only listed here would be offered
// to the user and then parse to nothing.
std::vector<platform::args::PossibleValue> output_format_values() {
  return {platform::args::PossibleValue("json", "Full normalized JSON (default)"),
          platform::args::PossibleValue("compact", "Reduced fields for agent scanning")};
}
std::vector<platform::args::PossibleValue> channel_type_values() { return kChannelTypes.values(); }
std::vector<platform::args::PossibleValue> channel_visibility_values() { return kVisibilities.values(); }
std::vector<platform::args::PossibleValue> presence_status_values() { return kPresence.values(); }
std::vector<platform::args::PossibleValue> respond_to_values() { return kRespondTo.values(); }
// Repeats the words of kPushRoles to add help texts; change both together.
std::vector<platform::args::PossibleValue> repo_push_role_values() {
  return {platform::args::PossibleValue("owner", "Repository owner only"),
          platform::args::PossibleValue("admin", "Repository owner or channel admin"),
          platform::args::PossibleValue("member", "Any channel member")};
}
// Bound to kProjectVisibilities in the same way.
std::vector<platform::args::PossibleValue> project_visibility_values() {
  return {platform::args::PossibleValue("listed", "Project appears in public listings (default)"),
          platform::args::PossibleValue("unlisted", "Project is hidden from public listings")};
}

}  // namespace vorn::cli
