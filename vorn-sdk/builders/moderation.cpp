/*
 * Builds unsigned events for moderation commands, identity archive requests, presence and status,
 * profiles, contact lists and observer frames. Input is checked, tags are gathered in a local
 * vector, and make_event receives them with the kind; the first failure is returned and nothing
 * after it runs. Most keys go through check_pubkey_hex, and the form it returns is what the tag
 * holds. The archive and unarchive requests share one path and differ in kind alone.
 */
#include "vorn-sdk/builders/moderation.hpp"

#include <algorithm>
#include <array>
#include <unordered_set>

#include "platform/encoding/hex.hpp"
#include "platform/json/json.hpp"
#include "platform/text/ascii.hpp"
#include "platform/text/text.hpp"
#include "vorn-core/observer.hpp"
#include "vorn-sdk/builders/detail.hpp"

namespace vorn::sdk::builders {

using detail::make_event;

namespace {

// Counts bytes, not characters: sixteen 4-byte characters fill the 64 bytes and a seventeenth is
// too much.
constexpr std::size_t kMaxReasonCodeBytes = 64;
// Applies to the list as passed in, before duplicates are dropped.
constexpr std::size_t kMaxContacts = 10000;
// The number is also spelled out in the relay_url error text, so the two have to change together.
constexpr std::size_t kMaxRelayUrlBytes = 2048;
// Repeated in the petname error text in the same way.
constexpr std::size_t kMaxPetnameBytes = 256;

// Matches whole words exactly, case included: "resolved" is found, "Resolved" is not.
bool one_of(std::string_view value, std::initializer_list<std::string_view> words) {
  return std::find(words.begin(), words.end(), value) != words.end();
}

// C0 controls, DEL and the C1 controls (U+0080..U+009F, encoded C2 80..C2 9F).
bool has_control_char(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Without the cast, bytes from 0x80 up would be negative where char is signed. They would then
    // compare below 0x20, and ordinary non-ASCII text would be refused.
    auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x20 || b == 0x7f) return true;
    if (b == 0xc2 && i + 1 < s.size()) {
      auto next = static_cast<unsigned char>(s[i + 1]);
      if (next >= 0x80 && next <= 0x9f) return true;
    }
  }
  return false;
}

// Shared by unban and untimeout, which need nothing but the key and tell themselves apart by kind.
Result<UnsignedEvent> target_only(std::uint16_t kind, std::string_view target_pubkey) {
  auto target = check_pubkey_hex(target_pubkey, "target_pubkey");
  if (!target) return std::unexpected(std::move(target.error()));
  std::vector<Tag> tags;
  VORN_SDK_TRY(append_tag(tags, {"p", *target}));
  return make_event(kind, std::move(tags), "");
}

// Checks the content size before the tags, so oversized content is reported ahead of a bad key.
Result<UnsignedEvent> identity_request(std::uint16_t kind, std::string_view target_pubkey, std::string_view content,
                                       std::optional<std::string_view> reason_code,
                                       std::optional<std::string_view> replaced_by,
                                       const std::optional<AuthTagParts>& auth_tag) {
  VORN_SDK_TRY(check_content_size(content));
  auto tags = identity_archive_tags(target_pubkey, reason_code, replaced_by, auth_tag);
  if (!tags) return std::unexpected(std::move(tags.error()));
  // Self-tagging is allowed so that the "p" tag also stays when the target is the signer's own
  // key.
  return make_event(kind, std::move(*tags), content, /*allow_self_tagging=*/true);
}

}  // namespace

// Without an expiration the tag is left out altogether. A given value is written as a decimal
// number and is not compared with the clock, so 0 becomes "0". The reason goes into a tag, and the
// content stays empty.
Result<UnsignedEvent> build_moderation_ban(std::string_view target_pubkey, std::optional<std::uint64_t> expiration,
                                           std::optional<std::string_view> reason) {
  auto target = check_pubkey_hex(target_pubkey, "target_pubkey");
  if (!target) return std::unexpected(std::move(target.error()));
  std::vector<Tag> tags;
  VORN_SDK_TRY(append_tag(tags, {"p", *target}));
  if (expiration) VORN_SDK_TRY(append_tag(tags, {"expiration", std::to_string(*expiration)}));
  if (reason) VORN_SDK_TRY(append_tag(tags, {"reason", *reason}));
  return make_event(9040, std::move(tags), "");
}

Result<UnsignedEvent> build_moderation_unban(std::string_view target_pubkey) {
  return target_only(9041, target_pubkey);
}

// Takes the expiration as a plain value, so unlike a ban a timeout always carries that tag.
Result<UnsignedEvent> build_moderation_timeout(std::string_view target_pubkey, std::uint64_t expiration,
                                               std::optional<std::string_view> reason) {
  auto target = check_pubkey_hex(target_pubkey, "target_pubkey");
  if (!target) return std::unexpected(std::move(target.error()));
  std::vector<Tag> tags;
  VORN_SDK_TRY(append_tag(tags, {"p", *target}));
  VORN_SDK_TRY(append_tag(tags, {"expiration", std::to_string(expiration)}));
  if (reason) VORN_SDK_TRY(append_tag(tags, {"reason", *reason}));
  return make_event(9042, std::move(tags), "");
}

Result<UnsignedEvent> build_moderation_untimeout(std::string_view target_pubkey) {
  return target_only(9043, target_pubkey);
}

// Checks the id, then the status, then the action. Status and action are each held against their
// own list and not against each other. A new word must be added both to its list and to the error
// text below it.
Result<UnsignedEvent> build_moderation_resolve_report(std::string_view report_event_id, std::string_view status,
                                                      std::string_view action, std::optional<std::string_view> reason) {
  auto id = check_hex_exact(report_event_id, "report_event_id");
  if (!id) return std::unexpected(std::move(id.error()));
  if (!one_of(status, {"resolved", "dismissed"}))
    return std::unexpected(
        SdkError::invalid_input("status must be resolved or dismissed (got: " + std::string(status) + ")"));
  if (!one_of(action, {"delete", "kick", "ban", "timeout", "dismiss", "escalate"}))
    return std::unexpected(SdkError::invalid_input(
        "action must be delete, kick, ban, timeout, dismiss, or escalate (got: " + std::string(action) + ")"));
  std::vector<Tag> tags;
  VORN_SDK_TRY(append_tag(tags, {"report", *id}));
  VORN_SDK_TRY(append_tag(tags, {"status", status}));
  VORN_SDK_TRY(append_tag(tags, {"action", action}));
  if (reason) VORN_SDK_TRY(append_tag(tags, {"reason", *reason}));
  return make_event(9044, std::move(tags), "");
}

// Returns a new vector instead of appending to one, in the order "-", target, reason, replacement,
// auth. The optional parts are checked in that same order, and an absent part adds no tag.
Result<std::vector<Tag>> identity_archive_tags(std::string_view target_pubkey,
                                               std::optional<std::string_view> reason_code,
                                               std::optional<std::string_view> replaced_by,
                                               const std::optional<AuthTagParts>& auth_tag) {
  auto target = check_pubkey_hex(target_pubkey, "target_pubkey");
  if (!target) return std::unexpected(std::move(target.error()));
  std::vector<Tag> tags;
  // A tag with a name and no value; under NIP-70 it marks the event as protected.
  VORN_SDK_TRY(append_tag(tags, {"-"}));
  VORN_SDK_TRY(append_tag(tags, {"p", *target}));

  if (reason_code) {
    // An empty code passes both checks and is written as a tag with an empty value, which differs
    // from passing no code.
    if (reason_code->size() > kMaxReasonCodeBytes)
      return std::unexpected(SdkError::invalid_input("reason code exceeds maximum length of " +
                                                     std::to_string(kMaxReasonCodeBytes) + " UTF-8 bytes (got " +
                                                     std::to_string(reason_code->size()) + ")"));
    if (has_control_char(*reason_code))
      return std::unexpected(SdkError::invalid_input("reason code must not contain control characters"));
    VORN_SDK_TRY(append_tag(tags, {"reason", *reason_code}));
  }

  if (replaced_by) {
    auto replacement = check_pubkey_hex(*replaced_by, "replaced_by");
    if (!replacement) return std::unexpected(std::move(replacement.error()));
    // Compares the two forms returned by check_pubkey_hex, the same ones the tags hold, not the
    // raw arguments.
    if (*replacement == *target)
      return std::unexpected(SdkError::invalid_input("replaced-by must differ from the target"));
    VORN_SDK_TRY(append_tag(tags, {"replaced-by", *replacement}));
  }

  if (auth_tag) {
    if (auth_tag->label != "auth")
      return std::unexpected(
          SdkError::invalid_input("auth tag label must be \"auth\" (got \"" + auth_tag->label + "\")"));
    // Just the success of this check is used; the tag below holds the owner text as it was passed
    // in.
    VORN_SDK_TRY(check_pubkey_hex(auth_tag->owner, "auth tag owner pubkey"));
    // 128 hex digits stand for a 64-byte signature.
    if (!platform::encoding::is_hex(auth_tag->signature, 128))
      return std::unexpected(SdkError::invalid_input("auth tag signature must be 128-character hex"));
    VORN_SDK_TRY(append_tag(tags, {"auth", auth_tag->owner, auth_tag->conditions, auth_tag->signature}));
  }
  return tags;
}

Result<UnsignedEvent> build_archive_identity_request(std::string_view target_pubkey, std::string_view content,
                                                     std::optional<std::string_view> reason_code,
                                                     std::optional<std::string_view> replaced_by,
                                                     const std::optional<AuthTagParts>& auth_tag) {
  return identity_request(9035, target_pubkey, content, reason_code, replaced_by, auth_tag);
}

Result<UnsignedEvent> build_unarchive_identity_request(std::string_view target_pubkey, std::string_view content,
                                                       std::optional<std::string_view> reason_code,
                                                       std::optional<std::string_view> replaced_by,
                                                       const std::optional<AuthTagParts>& auth_tag) {
  return identity_request(9036, target_pubkey, content, reason_code, replaced_by, auth_tag);
}

// The status is written twice, as a tag and as the content. Kind 20001 lies in the range that
// Nostr treats as ephemeral, so relays are not expected to store it.
Result<UnsignedEvent> build_presence_update(std::string_view status) {
  if (!one_of(status, {"online", "away", "offline"}))
    return std::unexpected(
        SdkError::invalid_input("status must be online, away, or offline (got: " + std::string(status) + ")"));
  std::vector<Tag> tags;
  VORN_SDK_TRY(append_tag(tags, {"status", status}));
  return make_event(20001, std::move(tags), status);
}

Result<UnsignedEvent> build_user_status(std::string_view text, std::optional<std::string_view> emoji) {
  // Trimmed before the size check, so surrounding whitespace does not count towards the limit.
  // Blank text ends up as empty content and is still built.
  std::string_view status = platform::text::trim(text);
  VORN_SDK_TRY(check_content_size(status));
  std::vector<Tag> tags;
  // Kinds in the 30000 range are addressed by author, kind and "d" value. With this value fixed, a
  // newer status replaces the author's earlier one.
  VORN_SDK_TRY(append_tag(tags, {"d", "general"}));
  if (emoji) {
    std::string_view e = platform::text::trim(*emoji);
    // A blank emoji is treated like a missing one.
    if (!e.empty()) VORN_SDK_TRY(append_tag(tags, {"emoji", e}));
  }
  return make_event(30315, std::move(tags), status);
}

// A missing field is left out of the object, while an empty string is written as an empty value.
// Kind 0 events replace the author's earlier one, so a caller must pass the fields to be kept as
// well as those that change.
Result<UnsignedEvent> build_profile(std::optional<std::string_view> display_name, std::optional<std::string_view> name,
                                    std::optional<std::string_view> picture, std::optional<std::string_view> about,
                                    std::optional<std::string_view> nip05) {
  // Json keeps its members sorted by name, which is the wire order.
  platform::json::Json object = platform::json::Json::object();
  // The order here does not reach the output: the members come out as about, display_name, name,
  // nip05, picture.
  const std::array<std::pair<std::string_view, std::optional<std::string_view>>, 5> fields{{
      {"display_name", display_name},
      {"name", name},
      {"picture", picture},
      {"about", about},
      {"nip05", nip05},
  }};
  for (const auto& [key, value] : fields)
    if (value) object[std::string(key)] = std::string(*value);
  return make_event(0, {}, platform::json::dump(object));
}

// Kind 3 also replaces the author's earlier event, so the list has to be complete and not just the
// additions. One bad entry fails the whole list, even if it repeats a key already seen, because
// the checks run before the duplicate test.
Result<UnsignedEvent> build_contact_list(const std::vector<Contact>& contacts) {
  if (contacts.size() > kMaxContacts)
    return std::unexpected(SdkError::invalid_input("contact list exceeds maximum of " + std::to_string(kMaxContacts) +
                                                   " contacts (got " + std::to_string(contacts.size()) + ")"));
  std::vector<Tag> tags;
  std::unordered_set<std::string> seen;
  for (const auto& c : contacts) {
    if (c.pubkey.size() != 64)
      return std::unexpected(SdkError::invalid_input("contact pubkey must be exactly 64 hex chars, got len=" +
                                                     std::to_string(c.pubkey.size())));
    // The length is known to be 64 by now, which is why the text can state it as a fixed number.
    if (!platform::encoding::is_hex_digits(c.pubkey))
      return std::unexpected(SdkError::invalid_input("contact pubkey must be exactly 64 hex chars, got len=64"));
    if (c.relay_url && c.relay_url->size() > kMaxRelayUrlBytes)
      return std::unexpected(
          SdkError::invalid_input("relay_url exceeds 2048 bytes (got " + std::to_string(c.relay_url->size()) + ")"));
    if (c.petname && c.petname->size() > kMaxPetnameBytes)
      return std::unexpected(
          SdkError::invalid_input("petname exceeds 256 bytes (got " + std::to_string(c.petname->size()) + ")"));
    std::string key = platform::text::ascii::to_lower(c.pubkey);
    // The first entry for a key wins; the relay and petname of a later one are dropped. Keys are
    // compared in lower case, so two spellings count as one contact.
    if (!seen.insert(key).second) continue;
    // Missing values become empty strings, which keeps the petname in fourth place when there is
    // no relay.
    VORN_SDK_TRY(append_tag(tags, {"p", key, c.relay_url.value_or(""), c.petname.value_or("")}));
  }
  return make_event(3, std::move(tags), "");
}

// Does no encryption itself: the content must arrive as ciphertext and goes into the event
// unchanged. The frame type is checked first, then the content, then the two keys.
Result<UnsignedEvent> build_agent_observer_frame(std::string_view recipient_pubkey, std::string_view agent_pubkey,
                                                 std::string_view frame_type, std::string_view content) {
  if (frame_type != "telemetry" && frame_type != "control")
    return std::unexpected(SdkError::invalid_input("observer frame must be " + platform::text::quoted("telemetry") +
                                                   " or " + platform::text::quoted("control")));
  if (!core::content_looks_like_nip44(content))
    return std::unexpected(SdkError::invalid_input("observer frame content must be NIP-44 v2 ciphertext"));
  auto recipient = check_pubkey_hex(recipient_pubkey, "recipient_pubkey");
  if (!recipient) return std::unexpected(std::move(recipient.error()));
  auto agent = check_pubkey_hex(agent_pubkey, "agent_pubkey");
  if (!agent) return std::unexpected(std::move(agent.error()));
  std::vector<Tag> tags;
  // Both keys are written for either frame type: "p" names the recipient and "agent" the agent,
  // whichever of them is sending.
  VORN_SDK_TRY(append_tag(tags, {"p", *recipient}));
  VORN_SDK_TRY(append_tag(tags, {"agent", *agent}));
  VORN_SDK_TRY(append_tag(tags, {"frame", frame_type}));
  return make_event(24200, std::move(tags), content);
}

}  // namespace vorn::sdk::builders
