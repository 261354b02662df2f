#pragma once
// A top-level command of `vorn` as the frame sees it: the row of the command
// table that defines it, and after parsing its record bound to its handler.

#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "vorn-cli/src/lib/group.hpp"

namespace vorn::cli {

// What `run` prepares before the handler: nothing (login, pack), the relay
// base URL (agent, onboard), or the key, the attestation and the one client
// of the process (every command that signs).
enum class Needs { nothing, relay_url, client };

// What a handler may be given; `run` fills in what the command needs.
struct RunContext {
  RunContext(std::string relay_url_, VornClient* client_, OutputFormat format_)
      : relay_url(std::move(relay_url_)), client(client_), format(format_) {}

  std::string relay_url;
  // Whether --relay or VORN_RELAY_URL gave it, rather than the default.
  bool relay_given = false;
  VornClient* client = nullptr;  // set for Needs::client only
  OutputFormat format = OutputFormat::Json;
};

// The relay of the global options for a command that chooses its own when
// none was given (onboard).
struct RelayChoice {
  std::string url;
  bool given = false;
};

struct TopCommand;

// A parsed top-level command.
class Cmd {
 public:
  // A group's record with its handler (see the command table).
  struct Record {
    virtual ~Record() = default;
    // Hands the record to the handler; called once.
    [[nodiscard]] virtual CommandTask run(RunContext& context) = 0;
  };
  template <class T>
  struct Holding : Record {
    explicit Holding(T v) : value(std::move(v)) {}
    T value;
  };

  Cmd() = default;
  Cmd(const TopCommand& row, std::unique_ptr<Record> record) : row_(&row), record_(std::move(record)) {}

  // Null for a default-made value.
  const TopCommand* row() const { return row_; }
  std::string_view word() const;
  Needs needs() const;
  // The group's record when it is a T.
  template <class T>
  const T* get() const {
    const auto* held = dynamic_cast<const Holding<T>*>(record_.get());
    return held != nullptr ? &held->value : nullptr;
  }
  // The handler's task; `context` must outlive it.
  [[nodiscard]] CommandTask run(RunContext& context);

 private:
  const TopCommand* row_ = nullptr;
  std::unique_ptr<Record> record_;
};

// One row of the command table.
struct TopCommand {
  std::string_view word;
  std::string_view about;
  // A group requires a subcommand; given alone it answers with its page.
  bool group = false;
  Needs needs = Needs::client;
  platform::args::Command (*define)(const TopCommand& row) = nullptr;
  MatchResult<Cmd> (*read)(const TopCommand& row, const platform::args::Matches& matches) = nullptr;
};

// The top-level commands in display order (commands/table.cpp).
std::span<const TopCommand> top_commands();

}  // namespace vorn::cli
