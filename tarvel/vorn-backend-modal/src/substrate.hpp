#pragma once
// Modal as the deploy sees it: four sandbox operations, each carried out by
// one run of vorn-modal-sidecar (one JSON request on its standard input, one
// JSON reply on its standard output).

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/json/json_fwd.hpp"
#include "tarvel/vorn-connector-kit/error.hpp"

namespace vorn::backend_modal {

using sandbox_connector::ConnectorError;
using sandbox_connector::Env;

inline constexpr const char* kSidecarName = "vorn-modal-sidecar";

struct SidecarInstance {
  std::string id;
  std::string state;
  std::optional<int> exit_code;
};

struct SandboxState {
  enum class Kind { Provisioning, Running, Exited, Unknown };
  Kind kind = Kind::Unknown;
  std::optional<int> exit_code;  // Exited only
};

struct CreateRequest {
  std::string name;
  std::string image;
  std::string app;
  std::optional<std::string> environment;
  std::optional<std::string> region;
  std::uint32_t cpu_milli = 0;
  std::uint32_t memory_mib = 0;
  std::uint64_t timeout_secs = 0;
  Env env;
  std::map<std::string, std::string> tags;
};

class ModalOps {
 public:
  virtual ~ModalOps() = default;
  [[nodiscard]] virtual std::expected<std::vector<SidecarInstance>, ConnectorError> find(const std::string& pubkey_hex) = 0;
  [[nodiscard]] virtual std::expected<std::string, ConnectorError> create(const CreateRequest& request) = 0;
  [[nodiscard]] virtual std::expected<SandboxState, ConnectorError> status(const std::string& id) = 0;
  [[nodiscard]] virtual std::expected<void, ConnectorError> terminate(const std::string& id) = 0;
};

// The request line of each operation, keys in protocol order.
platform::json::OrderedJson find_request(const std::string& pubkey, const std::string& app,
                                         const std::optional<std::string>& environment);
platform::json::OrderedJson create_request(const CreateRequest& spec);
platform::json::OrderedJson id_request(const char* op, const std::string& id,
                                       const std::optional<std::string>& environment);

// Where the sidecar is: VORN_MODAL_SIDECAR (a regular file, else an error;
// nothing else is tried), else an executable regular file of that name
// beside the running connector, else the first on PATH, whose entries count
// only when absolute (an empty or relative entry would look in the working
// directory). `own_dir` is the directory of the running connector.
[[nodiscard]] std::expected<std::string, ConnectorError> locate_sidecar(const std::string& own_dir);
std::string own_directory();

// The sidecar's standard error as a failure shows it: every secret replaced
// by "[redacted]" in one pass that tries the longest first (so no part of a
// longer secret is left by a shorter one), trimmed, and cut to 4096 bytes
// unless `whole`. Empty when a secret is longer than 4096 bytes.
std::string stderr_detail(std::string_view stderr_text, std::vector<std::string> secrets, bool whole);

// "exit status: 3", "signal: 9 (SIGKILL)", "signal: 11 (SIGSEGV) (core dumped)".
std::string exit_status_text(std::optional<int> code, std::optional<int> signal, bool core_dumped);

class Sidecar : public ModalOps {
 public:
  [[nodiscard]] static std::expected<Sidecar, ConnectorError> make(std::string app,
                                                                   std::optional<std::string> environment,
                                                                   std::uint64_t deadline_secs);
  Sidecar(std::string program, std::string app, std::optional<std::string> environment, std::uint64_t deadline_secs)
      : program_(std::move(program)),
        app_(std::move(app)),
        environment_(std::move(environment)),
        deadline_secs_(deadline_secs) {}

  // The reply of an "ok" true answer. `secrets` are kept out of a failure's
  // text (the connector's own Modal tokens always are).
  [[nodiscard]] std::expected<platform::json::Json, ConnectorError> call(const platform::json::OrderedJson& request,
                                                           const std::vector<std::string>& secrets);

  [[nodiscard]] std::expected<std::vector<SidecarInstance>, ConnectorError> find(const std::string& pubkey_hex) override;
  [[nodiscard]] std::expected<std::string, ConnectorError> create(const CreateRequest& request) override;
  [[nodiscard]] std::expected<SandboxState, ConnectorError> status(const std::string& id) override;
  [[nodiscard]] std::expected<void, ConnectorError> terminate(const std::string& id) override;

  const std::string& program() const { return program_; }

 private:
  std::string program_;
  std::string app_;
  std::optional<std::string> environment_;
  std::uint64_t deadline_secs_;
};

}  // namespace vorn::backend_modal
