#pragma once
// The cluster operations the reconciler needs, each with a result that
// already says what matters to it (absent, conflict, a failure text).
// Cluster implements it over the Kubernetes API; tests use an in-memory one.

#include <chrono>
#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/async/awaitable_fwd.hpp"
#include "platform/json/json.hpp"
#include "platform/result/result.hpp"

namespace vorn::backend_kubernetes {

using platform::json::Json;

struct PodList {
  std::vector<Json> items;
  // The cluster's clock (Unix seconds) from the answer's "Date" header.
  std::optional<std::int64_t> cluster_time;
};

enum class DeleteOutcome { Deleted, Gone, Conflict };
enum class CreateOutcome { Created, NameConflict };

template <class T>
using Op = platform::async::awaitable<vorn::Result<T, std::string>>;

template <class S>
concept Substrate = requires(S& s, const std::string& text, const Json& object, std::chrono::seconds d) {
  { s.ensure_namespace() } -> std::same_as<Op<void>>;
  { s.list_pods(text) } -> std::same_as<Op<PodList>>;
  { s.list_secrets(text) } -> std::same_as<Op<std::vector<Json>>>;
  { s.secret_exists(text) } -> std::same_as<Op<bool>>;
  { s.create_secret(object) } -> std::same_as<Op<void>>;
  { s.create_pod(object) } -> std::same_as<Op<CreateOutcome>>;
  { s.delete_pod(text, text, text) } -> std::same_as<Op<DeleteOutcome>>;
  { s.delete_secret(text) } -> std::same_as<Op<void>>;
  { s.get_pod(text) } -> std::same_as<Op<std::optional<Json>>>;
  { s.sleep(d) } -> std::same_as<platform::async::awaitable<void>>;
  // Whole seconds since the substrate was made: the deploy's budget.
  { s.elapsed() } -> std::same_as<std::chrono::seconds>;
  // One line for the operator (standard error for the real cluster).
  { s.warn(text) } -> std::same_as<void>;
};

}  // namespace vorn::backend_kubernetes
