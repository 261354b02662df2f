#pragma once
// envd, the process service inside every E2B sandbox, reached over HTTPS at
// "https://49983-<sandbox id>.<envd domain>" with the Connect protocol:
// Start a process (a streamed call whose first message says whether it
// started) and List the running ones.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/http/http.hpp"
#include "platform/json/json_fwd.hpp"
#include "platform/result/result.hpp"
#include "tarvel/vorn-connector-kit/deploy_watch.hpp"
#include "tarvel/vorn-connector-kit/error.hpp"

namespace vorn::backend_e2b {

using sandbox_connector::ConnectorError;
using sandbox_connector::Env;

inline constexpr int kEnvdPort = 49983;
inline constexpr std::size_t kMaxFirstMessage = 1048576;
inline constexpr const char* kStartPath = "/process.Process/Start";
inline constexpr const char* kListPath = "/process.Process/List";

class DataPlane {
 public:
  virtual ~DataPlane() = default;
  // Done once envd reports the process started.
  [[nodiscard]] virtual vorn::Result<void, ConnectorError> start_harness(const std::string& sandbox_id,
                                                                         const std::string& token,
                                                                         const std::string& command,
                                                                         const std::vector<std::string>& args,
                                                                         const Env& env) = 0;
  // Whether a process of exactly that command runs.
  [[nodiscard]] virtual vorn::Result<bool, ConnectorError> harness_running(const std::string& sandbox_id,
                                                                           const std::string& token,
                                                                           const std::string& command) = 0;
};

// One streamed Connect message: flags byte 0, 4-byte big-endian length, JSON.
std::string envelope(std::string_view message);

// The start message: {"process":{"args","cmd","cwd":"/home/user","envs"}}.
platform::json::Json start_message(const std::string& command, const std::vector<std::string>& args, const Env& env);

class HttpDataPlane : public DataPlane {
 public:
  [[nodiscard]] static vorn::Result<HttpDataPlane, ConnectorError> make(std::string envd_domain,
                                                                        std::uint64_t timeout_secs);
  HttpDataPlane(std::string envd_domain, platform::http::Client client)
      : envd_domain_(std::move(envd_domain)), client_(std::move(client)) {}

  // Every call from now on reports its wait to `watch` and takes no longer
  // than the deploy's deadline leaves it.
  void report_to(sandbox_connector::DeployWatch& watch) { watch_ = &watch; }

  [[nodiscard]] vorn::Result<void, ConnectorError> start_harness(const std::string& sandbox_id,
                                                                 const std::string& token, const std::string& command,
                                                                 const std::vector<std::string>& args,
                                                                 const Env& env) override;
  [[nodiscard]] vorn::Result<bool, ConnectorError> harness_running(const std::string& sandbox_id,
                                                                   const std::string& token,
                                                                   const std::string& command) override;

  // Sends the streamed call and gives its first message.
  [[nodiscard]] vorn::Result<platform::json::Json, ConnectorError> envd_stream_first(const std::string& sandbox_id,
                                                                                     const std::string& token,
                                                                                     const std::string& path,
                                                                                     std::string body);

 private:
  platform::http::Request request(const std::string& sandbox_id, const std::string& token, const std::string& path,
                                  const char* content_type) const;

  std::string envd_domain_;
  platform::http::Client client_;
  sandbox_connector::DeployWatch* watch_ = nullptr;
};

}  // namespace vorn::backend_e2b
