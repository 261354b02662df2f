#pragma once
// What every command group repeats when it defines its options and reads
// them back, so that a group's source only says what is its own: its
// subcommands, option names, value names and help texts.
//
// Defining (ids use '_'; the long option is the id with '-' for '_'):
//   option("reply_to", "REPLY_TO", "help")      --reply-to <REPLY_TO>
//   required("channel", "CHANNEL", "help")      the same, and it must be given
//   flag("all", "help")                          --all, true when present
//   repeated("files", "file", "FILES", "help")  --file <FILES>, any number of times
// Reading back, in from_matches:
//   const auto chosen = subcommand(matches);
//   if (!chosen) return std::unexpected(chosen.error());
//   const auto& [name, m] = *chosen;
//   if (name == "get") return Get{required_text(m, "channel"), number<std::uint32_t>(m, "limit")};
//   return unknown_subcommand("channels", name);

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/args/args.hpp"
#include "platform/result/result.hpp"

namespace vorn::cli::commands::arg_helpers {

// --<id with '-' for '_'> <VALUE_NAME>, with its help text.
inline platform::args::Arg option(std::string id, std::string value_name, std::string help) {
  platform::args::Arg arg(std::move(id));
  arg.long_name().value_name(std::move(value_name)).help(std::move(help));
  return arg;
}

inline platform::args::Arg required(std::string id, std::string value_name, std::string help) {
  return option(std::move(id), std::move(value_name), std::move(help)).required();
}

// --<id with '-' for '_'> without a value: true when present.
inline platform::args::Arg flag(std::string id, std::string help) {
  platform::args::Arg arg(std::move(id));
  arg.long_name().flag().help(std::move(help));
  return arg;
}

// --<long_name> <VALUE_NAME> that may be given again; all values are kept, in order.
inline platform::args::Arg repeated(std::string id, std::string long_name, std::string value_name, std::string help) {
  platform::args::Arg arg(std::move(id));
  arg.long_name(std::move(long_name))
      .value_name(std::move(value_name))
      .action(platform::args::ArgAction::append)
      .help(std::move(help));
  return arg;
}

inline std::optional<std::string> text(const platform::args::Matches& m, std::string_view id) {
  const auto value = m.get(id);
  if (!value) return std::nullopt;
  return std::string(*value);
}

// The value of a required option (the parser has seen it).
inline std::string required_text(const platform::args::Matches& m, std::string_view id) {
  return text(m, id).value_or("");
}

// A number option declared with value_u16/value_u32: the parser has held it
// to that range, so the narrowing keeps its value.
template <class T>
std::optional<T> number(const platform::args::Matches& m, std::string_view id) {
  const auto value = m.get_u64(id);
  if (!value) return std::nullopt;
  return static_cast<T>(*value);
}

// Every value of a repeated option, in the order given.
inline std::vector<std::string> all(const platform::args::Matches& m, std::string_view id) {
  const auto values = m.values(id);
  return {values.begin(), values.end()};
}

// The subcommand a group was given: its word and its own matches.
struct Chosen {
  std::string_view name;
  const platform::args::Matches& m;
};

[[nodiscard]] inline vorn::Result<Chosen, std::string> subcommand(const platform::args::Matches& group) {
  const platform::args::Matches* m = group.subcommand();
  const auto name = group.subcommand_name();
  if (m == nullptr || !name) return std::unexpected(std::string("a subcommand is required"));
  return Chosen{*name, *m};
}

// What from_matches answers for a word its group does not define.
inline std::unexpected<std::string> unknown_subcommand(std::string_view group, std::string_view name) {
  return std::unexpected("unknown " + std::string(group) + " subcommand: " + std::string(name));
}

// The same readers with the parser's own words, for groups whose record
// says what reading fails with. They fail only when the definition and the
// reader disagree; the frame shows the text as a parse failure.
[[nodiscard]] inline vorn::Result<Chosen, std::string> chosen_subcommand(const platform::args::Matches& group) {
  const platform::args::Matches* m = group.subcommand();
  const auto name = group.subcommand_name();
  if (m == nullptr || !name) return std::unexpected(std::string("a subcommand is required but one was not provided"));
  return Chosen{*name, *m};
}

inline std::unexpected<std::string> unrecognized_subcommand(std::string_view name) {
  return std::unexpected("the subcommand '" + std::string(name) + "' wasn't recognized");
}

// The value of a required option, or the refusal naming its id.
[[nodiscard]] inline vorn::Result<std::string, std::string> need(const platform::args::Matches& m,
                                                                 std::string_view id) {
  if (auto value = text(m, id)) return std::move(*value);
  return std::unexpected("the following required argument was not provided: " + std::string(id));
}

}  // namespace vorn::cli::commands::arg_helpers
