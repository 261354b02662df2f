#pragma once
// The E2B control plane: list the agent's running sandboxes, create one,
// read one, kill one. Every request carries X-API-Key from E2B_API_KEY and
// is sent once. A sandbox that is already gone (404) is an outcome of its
// own for a read or a kill, not a failure.

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http/http.hpp"
#include "platform/result/result.hpp"
#include "tarvel/vorn-connector-kit/deploy_watch.hpp"
#include "tarvel/vorn-connector-kit/error.hpp"

namespace vorn::backend_e2b {

using sandbox_connector::ConnectorError;
using sandbox_connector::Env;

struct E2bSandbox {
  std::string id;
  std::optional<std::string> envd_access_token;  // from create and get
  std::optional<std::string> started_at;         // from find and get, as E2B wrote it
  // From find: the agent key its "vorn.agent-pubkey" metadata holds, "" when
  // none (a service that ignores the list's filter shows others' too).
  std::optional<std::string> agent;
};

struct CreateRequest {
  std::string template_id;
  std::uint64_t timeout = 0;
  Env env_vars;
  std::map<std::string, std::string> metadata;
};

// A create that failed. `created` names the sandbox when the answer said
// which one it made but could not be read whole: that sandbox runs (and is
// billed) until someone kills it.
struct CreateFailure {
  ConnectorError error;
  std::optional<std::string> created;
};

// Gone: the control plane answered 404, so the sandbox no longer exists
// (another run killed it first).
enum class KillOutcome { Killed, Gone };

class ControlPlane {
 public:
  virtual ~ControlPlane() = default;
  // The running sandboxes marked with the agent's key, in the answer's order.
  [[nodiscard]] virtual vorn::Result<std::vector<E2bSandbox>, ConnectorError> find(const std::string& pubkey_hex) = 0;
  [[nodiscard]] virtual vorn::Result<E2bSandbox, CreateFailure> create(const CreateRequest& request) = 0;
  [[nodiscard]] virtual vorn::Result<KillOutcome, ConnectorError> kill(const std::string& sandbox_id) = 0;
  // One sandbox with its envd access token (so that a found sandbox's
  // harness can be asked about) and its start time; nullopt when it no
  // longer exists (404).
  [[nodiscard]] virtual vorn::Result<std::optional<E2bSandbox>, ConnectorError> get(const std::string& sandbox_id) = 0;
};

class HttpControlPlane : public ControlPlane {
 public:
  // Fails when E2B_API_KEY is unset; an empty key is sent as it is.
  [[nodiscard]] static vorn::Result<HttpControlPlane, ConnectorError> make(std::string host,
                                                                           std::uint64_t timeout_secs);
  // With a client of the caller's (its trust store, its limits).
  HttpControlPlane(std::string host, std::string api_key, platform::http::Client client)
      : host_(std::move(host)), api_key_(std::move(api_key)), client_(std::move(client)) {}

  // Every request from now on reports its wait to `watch` and takes no
  // longer than the deploy's deadline leaves it.
  void report_to(sandbox_connector::DeployWatch& watch) { watch_ = &watch; }

  [[nodiscard]] vorn::Result<std::vector<E2bSandbox>, ConnectorError> find(const std::string& pubkey_hex) override;
  [[nodiscard]] vorn::Result<E2bSandbox, CreateFailure> create(const CreateRequest& request) override;
  [[nodiscard]] vorn::Result<KillOutcome, ConnectorError> kill(const std::string& sandbox_id) override;
  [[nodiscard]] vorn::Result<std::optional<E2bSandbox>, ConnectorError> get(const std::string& sandbox_id) override;

 private:
  platform::http::Request request(platform::http::Method method, const std::string& path) const;
  // `what`: what the deploy waits for while the answer is on its way.
  [[nodiscard]] vorn::Result<platform::http::Response, platform::http::HttpError> send(platform::http::Request r,
                                                                                       std::string what) const;

  std::string host_;
  std::string api_key_;
  platform::http::Client client_;
  sandbox_connector::DeployWatch* watch_ = nullptr;
};

// A request bounded and watched by `watch` (none: as it stands): its time
// limits are what the deadline leaves it, and while it waits the watch is
// told that the deploy waits for `what`. The error it must end with
// instead of being sent once the budget is spent.
[[nodiscard]] std::optional<platform::http::HttpError> watch_request(platform::http::Request& request,
                                                                     sandbox_connector::DeployWatch* watch,
                                                                     std::chrono::milliseconds own_limit,
                                                                     std::string what);

// Whether a sandbox id may go into a host name and a path: one or more
// ASCII letters, digits, "-" and "_". Any other id an answer gives is
// refused before anything is sent for it.
bool is_plain_sandbox_id(std::string_view id);

// Whether an id holds a secret of the run (a peer that names a sandbox so
// would carry it into every text that names the sandbox, and the reply).
bool holds_secret(std::string_view id);

// How a refused id is shown: its quoted form, redacted, cut to 256 bytes.
std::string shown_id(std::string_view id);
// "the sandbox id <shown>, which is not a plain identifier (...)", or
// "..., which holds one of this deploy's secrets".
std::string unusable_id(std::string_view id);

// The answer when its status is 200-299, else "E2B <op> returned <status>:
// <trimmed body>".
[[nodiscard]] vorn::Result<platform::http::Response, ConnectorError> error_for_status(platform::http::Response response,
                                                                                      const std::string& op);

}  // namespace vorn::backend_e2b
