#pragma once
// The `reactions` group: adding a reaction (plain or with a custom emoji) to
// any event, removing one's own reaction with a given content, and listing
// an event's reactions grouped by emoji. Reactions name only their target
// event, never a channel.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "vorn-cli/src/lib/command.hpp"

namespace vorn::cli::commands::reactions {

struct Add {
  std::string event;
  std::string emoji;
  std::optional<std::string> emoji_url;
};
struct Remove {
  std::string event;
  std::string emoji;
};
struct Get {
  std::string event;
};

using ReactionsCmd = std::variant<Add, Remove, Get>;

[[gnu::cold]] platform::args::Command command();
[[nodiscard]] MatchResult<ReactionsCmd> from_matches(const platform::args::Matches& matches);
[[nodiscard]] CommandTask dispatch(ReactionsCmd cmd, VornClient& client);

[[nodiscard]] CommandTask cmd_add_reaction(const VornClient& client, std::string event, std::string emoji,
                                           std::optional<std::string> emoji_url);
[[nodiscard]] CommandTask cmd_remove_reaction(const VornClient& client, std::string event, std::string emoji);
[[nodiscard]] CommandTask cmd_get_reactions(const VornClient& client, std::string event);

// The id of the first reaction in the answer whose content is exactly
// `emoji`; `event` only names the target in the not-found message.
[[nodiscard]] Result<std::string> find_own_reaction(std::string_view answer, std::string_view emoji,
                                                    std::string_view event);

// {"reactions":[{"count","emoji","pubkeys"}...]} of a query answer, the
// groups in byte order of the emoji; an answer that is no JSON array has
// no reactions.
std::string grouped_reactions(std::string_view answer);

}  // namespace vorn::cli::commands::reactions
