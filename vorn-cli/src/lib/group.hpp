#pragma once
// The vocabulary every command group shares with the frame: how a group's
// definition is read back from the parser's matches and what a handler
// returns. A handler prints its own output; on failure it prints nothing and
// returns the error, which the frame prints.
//
// Included by every group: it names the coroutine type without Asio and the
// client without its definition. A group's source includes what it uses.

#include <string>

#include "platform/args/args.hpp"
#include "platform/async/awaitable_fwd.hpp"
#include "platform/result/result.hpp"
#include "vorn-cli/src/error.hpp"
#include "vorn-cli/src/lib/values.hpp"

namespace vorn::cli::client {
class VornClient;
}

namespace vorn::cli {

using client::VornClient;

using CommandResult = Result<void>;
using CommandTask = platform::async::awaitable<CommandResult>;

// Reading a group's record from its matches. The failure is the parser's
// message for what is missing, e.g. "the following required argument was
// not provided: channel"; the frame turns it into a parse failure.
template <class T>
using MatchResult = vorn::Result<T, std::string>;

}  // namespace vorn::cli
