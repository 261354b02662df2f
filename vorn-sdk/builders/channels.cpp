/*
 * Turns channel requests into unsigned events whose content is empty, so the tags carry all the
 * data. The short builders pass a kind number to one of three helpers; create and update put
 * together longer tag lists themselves. The "h" tag with the channel id comes first, and the tags
 * that follow keep a fixed order. Keys, names and visibility words are checked before the first
 * tag is written, and a refusal goes back to the caller as an SdkError. No state is kept between
 * calls.
 */
#include "vorn-sdk/builders/channels.hpp"

#include <string>

#include "platform/text/text.hpp"
#include "vorn-sdk/builders/detail.hpp"

namespace vorn::sdk::builders {

using detail::make_event;

namespace {

Result<UnsignedEvent> channel_only(std::uint16_t kind, const Uuid& channel) {
  std::vector<Tag> tags;
  VORN_SDK_TRY(append_tag(tags, {"h", channel.to_string()}));
  return make_event(kind, std::move(tags), "");
}

Result<UnsignedEvent> channel_with(std::uint16_t kind, const Uuid& channel, std::string_view name,
                                   std::string_view value) {
  std::vector<Tag> tags;
  VORN_SDK_TRY(append_tag(tags, {"h", channel.to_string()}));
  VORN_SDK_TRY(append_tag(tags, {name, value}));
  return make_event(kind, std::move(tags), "");
}

// The key is checked first and its lower-cased copy goes into the tag, so "AB..." and "ab..." name
// the same member. The label appears only in the error text, where it tells the caller which
// argument was refused.
Result<UnsignedEvent> channel_member(std::uint16_t kind, const Uuid& channel, std::string_view pubkey,
                                     std::string_view label, std::optional<MemberRole> role) {
  auto key = check_pubkey_hex(pubkey, label);
  if (!key) return std::unexpected(std::move(key.error()));
  std::vector<Tag> tags;
  VORN_SDK_TRY(append_tag(tags, {"h", channel.to_string()}));
  VORN_SDK_TRY(append_tag(tags, {"p", *key}));
  if (role) VORN_SDK_TRY(append_tag(tags, {"role", role->as_str()}));
  // The "p" tag names the member, also when that is the signer: it is the
  // event's subject, not a mention.
  return make_event(kind, std::move(tags), "", /*allow_self_tagging=*/true);
}

// The cleaned name, or the refusal of a name that cleans to nothing.
Result<std::string_view> clean_name(std::string_view name) {
  std::string_view cleaned = core::canonical_channel_name(name);
  // Trimming serves the emptiness test alone; the view returned is the cleaned name itself. " # ##
  // " cleans to nothing and is refused here.
  if (platform::text::trim(cleaned).empty()) return std::unexpected(SdkError::invalid_tag("channel name is required"));
  return cleaned;
}

}  // namespace

std::string_view to_string(ChannelVisibility visibility) {
  switch (visibility) {
    case ChannelVisibility::Open:
      return "open";
    case ChannelVisibility::Private:
      return "private";
  }
  // Reached only by a value cast from outside the enumerators, since the switch returns for both
  // of them.
  return "open";
}

std::string_view to_string(ChannelType type) {
  switch (type) {
    case ChannelType::Stream:
      return "stream";
    case ChannelType::Forum:
      return "forum";
    case ChannelType::Dm:
      return "dm";
    case ChannelType::Workflow:
      return "workflow";
  }
  return "stream";
}

Result<UnsignedEvent> build_join(const Uuid& channel) { return channel_only(9021, channel); }
Result<UnsignedEvent> build_leave(const Uuid& channel) { return channel_only(9022, channel); }
Result<UnsignedEvent> build_delete_channel(const Uuid& channel) { return channel_only(9008, channel); }
// Archive, unarchive, topic, purpose and update share kind 9002, so the tags after "h" are what
// tell these changes apart.
Result<UnsignedEvent> build_archive(const Uuid& channel) { return channel_with(9002, channel, "archived", "true"); }
Result<UnsignedEvent> build_unarchive(const Uuid& channel) { return channel_with(9002, channel, "archived", "false"); }
// The text is not trimmed or checked here: "  Q3 plans " keeps its blanks, and an empty text still
// writes its tag.
Result<UnsignedEvent> build_set_topic(const Uuid& channel, std::string_view topic) {
  return channel_with(9002, channel, "topic", topic);
}
Result<UnsignedEvent> build_set_purpose(const Uuid& channel, std::string_view purpose) {
  return channel_with(9002, channel, "purpose", purpose);
}

Result<UnsignedEvent> build_add_member(const Uuid& channel, std::string_view member_pubkey,
                                       std::optional<MemberRole> role) {
  return channel_member(9000, channel, member_pubkey, "target_pubkey", role);
}

Result<UnsignedEvent> build_remove_member(const Uuid& channel, std::string_view member_pubkey) {
  return channel_member(9001, channel, member_pubkey, "target_pubkey", std::nullopt);
}

Result<UnsignedEvent> build_dm_add_member(const Uuid& conversation, std::string_view pubkey) {
  return channel_member(41011, conversation, pubkey, "pubkey", std::nullopt);
}

// An absent option writes no tag, while a present but empty one does: about "" gives ["about",
// ""]. The ttl has no range check, so -5 is written as "-5".
Result<UnsignedEvent> build_create_channel(const Uuid& channel, std::string_view name,
                                           std::optional<ChannelVisibility> visibility,
                                           std::optional<ChannelType> channel_type,
                                           std::optional<std::string_view> about, std::optional<std::int32_t> ttl) {
  auto cleaned = clean_name(name);
  if (!cleaned) return std::unexpected(std::move(cleaned.error()));
  std::vector<Tag> tags;
  VORN_SDK_TRY(append_tag(tags, {"h", channel.to_string()}));
  VORN_SDK_TRY(append_tag(tags, {"name", *cleaned}));
  // VORN_SDK_TRY is the body of an unbraced if here, so the macro must stay a single statement, or
  // part of it would run without the condition.
  if (visibility) VORN_SDK_TRY(append_tag(tags, {"visibility", to_string(*visibility)}));
  if (channel_type) VORN_SDK_TRY(append_tag(tags, {"channel_type", to_string(*channel_type)}));
  if (about) VORN_SDK_TRY(append_tag(tags, {"about", *about}));
  if (ttl) VORN_SDK_TRY(append_tag(tags, {"ttl", std::to_string(*ttl)}));
  return make_event(9007, std::move(tags), "");
}

// The checks run in a fixed order: nothing to change, then visibility, then name. With name "#"
// and visibility "x" both wrong, the caller gets the visibility error.
Result<UnsignedEvent> build_update_channel(const Uuid& channel, std::optional<std::string_view> name,
                                           std::optional<std::string_view> about,
                                           std::optional<std::string_view> visibility, TtlChange ttl) {
  if (!name && !about && !visibility && ttl.op == TtlChange::Op::Leave)
    return std::unexpected(SdkError::invalid_tag("at least one of name, about, visibility, or ttl must be provided"));
  // Visibility arrives as text here, not as the enum, so it is compared exactly; "Open" with a
  // capital is refused.
  if (visibility && *visibility != "open" && *visibility != "private")
    return std::unexpected(SdkError::invalid_tag("visibility must be \"open\" or \"private\""));
  std::optional<std::string_view> cleaned;
  if (name) {
    auto c = clean_name(*name);
    if (!c) return std::unexpected(std::move(c.error()));
    cleaned = *c;
  }

  std::vector<Tag> tags;
  VORN_SDK_TRY(append_tag(tags, {"h", channel.to_string()}));
  if (cleaned) VORN_SDK_TRY(append_tag(tags, {"name", *cleaned}));
  if (about) VORN_SDK_TRY(append_tag(tags, {"about", *about}));
  if (visibility) VORN_SDK_TRY(append_tag(tags, {"visibility", *visibility}));
  if (ttl.op == TtlChange::Op::Set) VORN_SDK_TRY(append_tag(tags, {"ttl", std::to_string(ttl.seconds)}));
  // An empty value stands for clearing, and no ttl tag at all stands for leaving it alone. Set
  // with 0 seconds writes "0", which differs from both.
  if (ttl.op == TtlChange::Op::Clear) VORN_SDK_TRY(append_tag(tags, {"ttl", ""}));
  return make_event(9002, std::move(tags), "");
}

}  // namespace vorn::sdk::builders
