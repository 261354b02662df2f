#pragma once
// Modal as the deploy sees it: four sandbox operations, each carried out by
// one run of vorn-modal-sidecar (one JSON request on its standard input, one
// JSON reply on its standard output).

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/json/json_fwd.hpp"
#include "platform/result/result.hpp"
#include "tarvel/vorn-connector-kit/deploy_watch.hpp"
#include "tarvel/vorn-connector-kit/error.hpp"

namespace vorn::backend_modal {

using sandbox_connector::ConnectorError;
using sandbox_connector::Env;

inline constexpr const char* kSidecarName = "vorn-modal-sidecar";

struct SidecarInstance {
  std::string id;
  std::string state;
  std::optional<int> exit_code;
  std::optional<std::string> created_at;  // when it was made, as the service wrote it
};

struct SandboxState {
  // Gone: the service no longer knows it (terminated).
  enum class Kind { Provisioning, Running, Exited, Gone, Unknown };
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
  [[nodiscard]] virtual vorn::Result<std::vector<SidecarInstance>, ConnectorError> find(
      const std::string& pubkey_hex) = 0;
  [[nodiscard]] virtual vorn::Result<std::string, ConnectorError> create(const CreateRequest& request) = 0;
  [[nodiscard]] virtual vorn::Result<SandboxState, ConnectorError> status(const std::string& id) = 0;
  [[nodiscard]] virtual vorn::Result<void, ConnectorError> terminate(const std::string& id) = 0;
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
[[nodiscard]] vorn::Result<std::string, ConnectorError> locate_sidecar(const std::string& own_dir);
std::string own_directory();

// Whether an environment variable's name says its value is a secret: it
// holds "key", "token", "secret", "passw", "pwd", "credential", "private"
// or "auth", in any case (ANTHROPIC_API_KEY, VORN_PRIVATE_KEY, DB_PASSWORD).
bool is_secret_name(std::string_view name);
// The values of an environment that are secrets, by their names; empty
// values are left out.
std::vector<std::string> secret_values(const Env& env);

// The connector's own Modal tokens (MODAL_TOKEN_ID, MODAL_TOKEN_SECRET),
// which reach every sidecar through the environment.
std::vector<std::string> modal_tokens();

// What may be shown of the sidecar's `text`, through the kit's redaction
// with these secrets added to those the run holds: withheld whole when one
// stands where it cannot be cut out.
std::string redact(std::string_view text, std::vector<std::string> secrets);

// The sidecar's standard error as a failure shows it: judged whole as a
// peer's text is (described when it is not text, withheld when it holds a
// secret that cannot be cut out), redacted, trimmed, and cut to 4096 bytes
// unless `whole`. Empty when a secret is longer than 4096 bytes.
std::string stderr_detail(std::string_view stderr_text, std::vector<std::string> secrets, bool whole);

// "exit status: 3", "signal: 9 (SIGKILL)", "signal: 11 (SIGSEGV) (core dumped)".
std::string exit_status_text(std::optional<int> code, std::optional<int> signal, bool core_dumped);

// How long past its own --deadline-secs a sidecar may take to answer and
// exit before its process group is killed.
inline constexpr std::chrono::seconds kSidecarGrace{5};

class Sidecar : public ModalOps {
 public:
  // `secrets` (the deploy's, see secret_values) are kept out of every text
  // this sidecar's runs give, as are the connector's own Modal tokens.
  [[nodiscard]] static vorn::Result<Sidecar, ConnectorError> make(std::string app,
                                                                  std::optional<std::string> environment,
                                                                  std::uint64_t deadline_secs,
                                                                  std::vector<std::string> secrets = {});
  Sidecar(std::string program, std::string app, std::optional<std::string> environment, std::uint64_t deadline_secs,
          std::vector<std::string> secrets = {}, std::chrono::milliseconds grace = kSidecarGrace)
      : program_(std::move(program)),
        app_(std::move(app)),
        environment_(std::move(environment)),
        deadline_secs_(deadline_secs),
        secrets_(std::move(secrets)),
        grace_(grace) {}

  // Every run from now on reports its wait to `watch`, and its deadline is
  // what the deploy's deadline leaves it (see DeployWatch::call_limit), in
  // whole seconds, at most `deadline_secs`.
  void report_to(sandbox_connector::DeployWatch& watch) { watch_ = &watch; }

  // The reply of an "ok" true answer. Every text of a failure built from the
  // child's output (its standard error, its "error", a reply that does not
  // read) has the secrets replaced: the sidecar's own, `secrets` and the
  // Modal tokens. A child still running its deadline plus the grace after
  // its start has its process group killed; it dies with the connector.
  [[nodiscard]] vorn::Result<platform::json::Json, ConnectorError> call(const platform::json::OrderedJson& request,
                                                                        const std::vector<std::string>& secrets);

  [[nodiscard]] vorn::Result<std::vector<SidecarInstance>, ConnectorError> find(const std::string& pubkey_hex) override;
  [[nodiscard]] vorn::Result<std::string, ConnectorError> create(const CreateRequest& request) override;
  [[nodiscard]] vorn::Result<SandboxState, ConnectorError> status(const std::string& id) override;
  [[nodiscard]] vorn::Result<void, ConnectorError> terminate(const std::string& id) override;

  const std::string& program() const { return program_; }

 private:
  std::string program_;
  std::string app_;
  std::optional<std::string> environment_;
  std::uint64_t deadline_secs_;
  std::vector<std::string> secrets_;
  std::chrono::milliseconds grace_;
  sandbox_connector::DeployWatch* watch_ = nullptr;
};

}  // namespace vorn::backend_modal
