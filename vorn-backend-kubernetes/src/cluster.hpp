#pragma once
// The reconciler's substrate over the Kubernetes API: every pod and Secret
// operation in the configured namespace, each API error turned into the
// result the reconciler needs or one line of text.

#include <chrono>

#include "platform/kube/client.hpp"
#include "vorn-backend-kubernetes/src/substrate.hpp"

namespace vorn::backend_kubernetes {

class Cluster {
 public:
  Cluster(platform::kube::Client client, std::string namespace_);

  platform::kube::Resources pods() const;
  platform::kube::Resources secrets() const;

  [[nodiscard]] Op<void> ensure_namespace();
  [[nodiscard]] Op<PodList> list_pods(const std::string& selector);
  [[nodiscard]] Op<std::vector<Json>> list_secrets(const std::string& selector);
  [[nodiscard]] Op<bool> secret_exists(const std::string& name);
  [[nodiscard]] Op<void> create_secret(const Json& secret);
  [[nodiscard]] Op<CreateOutcome> create_pod(const Json& pod);
  [[nodiscard]] Op<DeleteOutcome> delete_pod(const std::string& name, const std::string& uid,
                                             const std::string& resource_version);
  [[nodiscard]] Op<void> delete_secret(const std::string& name);
  [[nodiscard]] Op<std::optional<Json>> get_pod(const std::string& name);
  platform::async::awaitable<void> sleep(std::chrono::seconds duration);
  std::chrono::seconds elapsed();
  void warn(const std::string& line);

  const platform::kube::Client& client() const { return client_; }

 private:
  platform::kube::Client client_;
  std::string namespace_;
  std::chrono::steady_clock::time_point started_;
};

// The cluster's clock from an answer's "Date" header: only visible ASCII
// (and tab) is read, as an RFC 2822 date.
std::optional<std::int64_t> cluster_time_of(const platform::http::Response& response);

}  // namespace vorn::backend_kubernetes
