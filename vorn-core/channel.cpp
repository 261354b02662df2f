#include "vorn-core/channel.hpp"

#include "platform/result/result.hpp"
#include "platform/text/text.hpp"

namespace vorn::core {

namespace {

constexpr std::string_view kRoleWords[] = {"owner", "admin", "member", "guest", "bot"};

}  // namespace

vorn::Result<MemberRole, std::string> MemberRole::from_str(std::string_view text) {
  for (std::size_t i = 0; i < std::size(kRoleWords); ++i) {
    if (text == kRoleWords[i]) return MemberRole(static_cast<Value>(i));
  }
  return std::unexpected("unknown member role: " + platform::text::quoted(text));
}

std::string_view MemberRole::as_str() const {
  auto i = static_cast<std::size_t>(value);
  return i < std::size(kRoleWords) ? kRoleWords[i] : std::string_view("member");
}

std::string_view canonical_channel_name(std::string_view name) {
  // Leading whitespace and '#' may be mixed in any order, so strip them in
  // rounds until neither is left.
  for (;;) {
    std::string_view before = name;
    name = platform::text::trim_start(name);
    while (!name.empty() && name.front() == '#') name.remove_prefix(1);
    if (name.size() == before.size()) break;
  }
  return platform::text::trim_end(name);
}

}  // namespace vorn::core
