#pragma once
// Building a row of the command table for a built group from its three
// functions. The row learns from the handler's parameters what `run` must
// prepare, so the table holds no second list of who needs the key.
//
// A handler takes its record (by value) and then one of: nothing; the relay
// base URL (std::string); the relay with whether it was given (RelayChoice); the client (VornClient&); the client and
// the output format (VornClient&, OutputFormat). It returns CommandTask, or CommandResult when it does not wait.

#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "platform/async/asio.hpp"
#include "vorn-cli/src/lib/command.hpp"

namespace vorn::cli {

inline constexpr bool kGroup = true;  // requires a subcommand
inline constexpr bool kLeaf = false;

// A finished result as a task, for handlers that do not wait.
[[nodiscard]] CommandTask ready(CommandResult result);

namespace row_detail {

namespace args = platform::args;

template <class T>
struct RecordOf;
template <class T>
struct RecordOf<MatchResult<T> (*)(const args::Matches&)> {
  using type = T;
};

template <auto Handler, class R>
constexpr Needs needs_of() {
  using H = decltype(Handler);
  if constexpr (std::is_invocable_v<H, R, VornClient&, OutputFormat> || std::is_invocable_v<H, R, VornClient&>)
    return Needs::client;
  else if constexpr (std::is_invocable_v<H, R, std::string> || std::is_invocable_v<H, R, RelayChoice>)
    return Needs::relay_url;
  else
    return Needs::nothing;
}

template <auto Handler, class R>
[[nodiscard]] CommandTask call(R record, RunContext& c) {
  using H = decltype(Handler);
  if constexpr (std::is_invocable_v<H, R, VornClient&, OutputFormat>)
    return Handler(std::move(record), *c.client, c.format);
  else if constexpr (std::is_invocable_v<H, R, VornClient&>)
    return Handler(std::move(record), *c.client);
  else if constexpr (std::is_invocable_v<H, R, std::string>)
    return Handler(std::move(record), std::move(c.relay_url));
  else if constexpr (std::is_invocable_v<H, R, RelayChoice>)
    return Handler(std::move(record), RelayChoice{std::move(c.relay_url), c.relay_given});
  else if constexpr (std::is_same_v<std::invoke_result_t<H, R>, CommandResult>)
    return ready(Handler(std::move(record)));
  else
    return Handler(std::move(record));
}

template <class R, auto Handler>
struct Bound final : Cmd::Holding<R> {
  using Cmd::Holding<R>::Holding;
  [[nodiscard]] CommandTask run(RunContext& context) override {
    return call<Handler, R>(std::move(this->value), context);
  }
};

template <auto Define>
args::Command define(const TopCommand& /*row*/) {
  return Define();
}

template <auto Read, auto Handler>
[[nodiscard]] MatchResult<Cmd> read(const TopCommand& row, const args::Matches& matches) {
  using R = typename RecordOf<decltype(Read)>::type;
  auto record = Read(matches);
  if (!record) return std::unexpected(std::move(record.error()));
  return Cmd(row, std::make_unique<Bound<R, Handler>>(std::move(*record)));
}

}  // namespace row_detail

// The row of a built command: `Define` gives its definition, `Read` its
// record from the matches, `Handler` runs it.
template <auto Define, auto Read, auto Handler>
constexpr TopCommand built(std::string_view word, std::string_view about, bool group) {
  using R = typename row_detail::RecordOf<decltype(Read)>::type;
  return {word,
          about,
          group,
          row_detail::needs_of<Handler, R>(),
          row_detail::define<Define>,
          row_detail::read<Read, Handler>};
}

}  // namespace vorn::cli
