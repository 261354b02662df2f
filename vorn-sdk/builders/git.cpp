/*
 * Checks repository ids, writes repository coordinates and builds the announcement events for
 * them. check_repo_id comes before a repo_id is used in a coordinate or a "d" tag, so an id that
 * breaks its rules reaches neither. The two announcement builders differ in trust: the first takes
 * separate fields and tests each, while the second takes a ready tag list and tests only the id. A
 * failed step returns its error at once, and the half-filled local event is dropped.
 */
#include "vorn-sdk/builders/git.hpp"

#include <algorithm>

#include "platform/text/ascii.hpp"
#include "platform/text/text.hpp"
#include "vorn-sdk/builders/detail.hpp"

namespace vorn::sdk::builders {

namespace {

bool is_repo_id_char(char c) { return platform::text::ascii::is_alnum(c) || c == '.' || c == '_' || c == '-'; }

}  // namespace

// Lengths are counted in bytes, and 64 is still accepted. The tests run in order and the first
// failure is reported, so an overlong id with bad characters gets the length message.
Result<void> check_repo_id(std::string_view repo_id) {
  if (repo_id.empty()) return std::unexpected(SdkError::invalid_input("repo_id must not be empty"));
  if (repo_id.size() > 64)
    return std::unexpected(
        SdkError::invalid_input("repo_id exceeds 64 characters (got " + std::to_string(repo_id.size()) + ")"));
  if (!std::all_of(repo_id.begin(), repo_id.end(), is_repo_id_char))
    return std::unexpected(SdkError::invalid_input("repo_id may only contain [a-zA-Z0-9._-]"));
  if (repo_id.front() == '.') return std::unexpected(SdkError::invalid_input("repo_id must not start with a dot"));
  // Needed after the character test because single dots are legal: "a.b" passes, while "a..b" has
  // only allowed characters and is refused here.
  if (repo_id.find("..") != std::string_view::npos)
    return std::unexpected(SdkError::invalid_input("repo_id must not contain '..'"));
  return {};
}

// The owner is tested before the id, so when both are bad the owner's error comes back. Only the
// owner is lower-cased; "Vorn" and "vorn" remain different repositories.
Result<std::string> GitRepoCoord::to_a_tag_value() const {
  auto lower_owner = check_pubkey_hex(owner, "repo owner");
  if (!lower_owner) return std::unexpected(lower_owner.error());
  VORN_SDK_TRY(check_repo_id(repo_id));
  return "30617:" + *lower_owner + ":" + repo_id;
}

// Every limit is tested before the first tag is written, in parameter order. Sizes are byte
// counts, so a name with multi-byte characters reaches 128 sooner than its visible length
// suggests.
Result<UnsignedEvent> build_repo_announcement(std::string_view repo_id, std::optional<std::string_view> name,
                                              std::optional<std::string_view> description,
                                              const std::vector<std::string>& clone_urls,
                                              std::optional<std::string_view> web_url,
                                              const std::vector<std::string>& relays) {
  using std::to_string;
  VORN_SDK_TRY(check_repo_id(repo_id));
  if (name && name->size() > 128)
    return std::unexpected(
        SdkError::invalid_input("name exceeds 128 characters (got " + to_string(name->size()) + ")"));
  if (description && description->size() > 1024)
    return std::unexpected(
        SdkError::invalid_input("description exceeds 1024 characters (got " + to_string(description->size()) + ")"));
  if (clone_urls.size() > 5)
    return std::unexpected(
        SdkError::invalid_input("too many clone_urls (max 5, got " + to_string(clone_urls.size()) + ")"));
  // An empty list is fine, but an empty entry is not. No scheme is demanded here, unlike web_url
  // and the relays below.
  for (const auto& url : clone_urls) {
    if (url.empty()) return std::unexpected(SdkError::invalid_input("clone_url must not be empty"));
    if (url.size() > 512)
      return std::unexpected(
          SdkError::invalid_input("clone_url exceeds 512 characters (got " + to_string(url.size()) + ")"));
  }
  if (web_url) {
    if (!web_url->starts_with("http://") && !web_url->starts_with("https://"))
      return std::unexpected(SdkError::invalid_input("web_url must start with http:// or https:// (got " +
                                                     platform::text::quoted(*web_url) + ")"));
    if (web_url->size() > 512)
      return std::unexpected(
          SdkError::invalid_input("web_url exceeds 512 characters (got " + to_string(web_url->size()) + ")"));
  }
  if (relays.size() > 10)
    return std::unexpected(SdkError::invalid_input("too many relays (max 10, got " + to_string(relays.size()) + ")"));
  // An empty relay needs no test of its own, since it fails the prefix test.
  for (const auto& relay : relays) {
    if (!relay.starts_with("ws://") && !relay.starts_with("wss://"))
      return std::unexpected(
          SdkError::invalid_input("relay must start with ws:// or wss:// (got " + platform::text::quoted(relay) + ")"));
    if (relay.size() > 256)
      return std::unexpected(
          SdkError::invalid_input("relay exceeds 256 characters (got " + to_string(relay.size()) + ")"));
  }

  UnsignedEvent event;
  event.kind = 30617;
  auto& tags = event.tags;
  VORN_SDK_TRY(append_tag(tags, {"d", repo_id}));
  if (name) VORN_SDK_TRY(append_tag(tags, {"name", *name}));
  if (description) VORN_SDK_TRY(append_tag(tags, {"description", *description}));
  // All URLs share one tag: "a" and "b" give ["clone", "a", "b"]. Without URLs the tag is left
  // out, so a bare ["clone"] is never written.
  if (!clone_urls.empty()) {
    std::vector<std::string> parts{"clone"};
    parts.insert(parts.end(), clone_urls.begin(), clone_urls.end());
    VORN_SDK_TRY(append_tag(tags, std::move(parts)));
  }
  if (web_url) VORN_SDK_TRY(append_tag(tags, {"web", *web_url}));
  if (!relays.empty()) {
    std::vector<std::string> parts{"relays"};
    parts.insert(parts.end(), relays.begin(), relays.end());
    VORN_SDK_TRY(append_tag(tags, std::move(parts)));
  }
  return event;
}

Result<UnsignedEvent> build_repo_announcement_with_tags(std::string_view repo_id, std::string_view content,
                                                        std::vector<Tag> tags) {
  VORN_SDK_TRY(check_repo_id(repo_id));
  // The emptiness test must come first because front() needs an element; an empty tag therefore
  // stays in the list.
  std::erase_if(tags, [](const Tag& t) { return !t.empty() && t.front() == "d"; });

  UnsignedEvent event;
  event.kind = 30617;
  event.content = std::string(content);
  event.tags.reserve(tags.size() + 1);
  VORN_SDK_TRY(append_tag(event.tags, {"d", repo_id}));
  // Pushed directly and not through append_tag, in their old order. With repo_id "vorn", [["d",
  // "x"], ["name", "n"], ["d", "y"]] ends as [["d", "vorn"], ["name", "n"]].
  for (auto& t : tags) event.tags.push_back(std::move(t));
  return event;
}

}  // namespace vorn::sdk::builders
