#pragma once
// Relay-managed group events of a channel: creation, metadata changes,
// deletion, membership changes, join and leave requests, and additions to a
// direct-message conversation.

#include <cstdint>
#include <optional>
#include <string_view>

#include "platform/uuid/uuid.hpp"
#include "vorn-core/channel.hpp"
#include "vorn-sdk/builders/common.hpp"

namespace vorn::sdk::builders {

using core::MemberRole;
using platform::uuid::Uuid;

enum class ChannelVisibility { Open, Private };
enum class ChannelType { Stream, Forum, Dm, Workflow };

std::string_view to_string(ChannelVisibility visibility);  // "open", "private"
std::string_view to_string(ChannelType type);              // "stream", "forum", "dm", "workflow"

// What an update does to the channel's time to live.
struct TtlChange {
  enum class Op { Leave, Set, Clear };
  Op op = Op::Leave;
  std::int32_t seconds = 0;  // Set only

  static TtlChange leave() { return {}; }
  static TtlChange set(std::int32_t seconds) { return {Op::Set, seconds}; }
  static TtlChange clear() { return {Op::Clear, 0}; }
};

// Kind 9021.
[[nodiscard]] Result<UnsignedEvent> build_join(const Uuid& channel);
// Kind 9022.
[[nodiscard]] Result<UnsignedEvent> build_leave(const Uuid& channel);
// Kind 9008.
[[nodiscard]] Result<UnsignedEvent> build_delete_channel(const Uuid& channel);
// Kind 9002 with ["archived", "true"].
[[nodiscard]] Result<UnsignedEvent> build_archive(const Uuid& channel);
// Kind 9002 with ["archived", "false"].
[[nodiscard]] Result<UnsignedEvent> build_unarchive(const Uuid& channel);
// Kind 9002 with ["topic", text].
[[nodiscard]] Result<UnsignedEvent> build_set_topic(const Uuid& channel, std::string_view topic);
// Kind 9002 with ["purpose", text].
[[nodiscard]] Result<UnsignedEvent> build_set_purpose(const Uuid& channel, std::string_view purpose);
// Kind 9000; the key must be 64 hexadecimal characters and is lower-cased.
[[nodiscard]] Result<UnsignedEvent> build_add_member(const Uuid& channel, std::string_view member_pubkey,
                                                     std::optional<MemberRole> role);
// Kind 9001.
[[nodiscard]] Result<UnsignedEvent> build_remove_member(const Uuid& channel, std::string_view member_pubkey);
// Kind 41011.
[[nodiscard]] Result<UnsignedEvent> build_dm_add_member(const Uuid& conversation, std::string_view pubkey);
// Kind 9007; the name is cleaned of leading blanks and "#" and trailing
// blanks, and must not end up empty.
[[nodiscard]] Result<UnsignedEvent> build_create_channel(const Uuid& channel, std::string_view name,
                                                         std::optional<ChannelVisibility> visibility,
                                                         std::optional<ChannelType> channel_type,
                                                         std::optional<std::string_view> about,
                                                         std::optional<std::int32_t> ttl);
// Kind 9002; at least one change must be given.
[[nodiscard]] Result<UnsignedEvent> build_update_channel(const Uuid& channel, std::optional<std::string_view> name,
                                                         std::optional<std::string_view> about,
                                                         std::optional<std::string_view> visibility, TtlChange ttl);

}  // namespace vorn::sdk::builders
