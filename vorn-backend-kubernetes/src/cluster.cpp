#include "vorn-backend-kubernetes/src/cluster.hpp"

#include <algorithm>

#include "platform/async/asio.hpp"
#include "platform/result/result.hpp"
#include "platform/time/rfc2822.hpp"
#include "tarvel/vorn-connector-kit/redact.hpp"
#include "vorn-backend-kubernetes/src/observe.hpp"

namespace vorn::backend_kubernetes {

namespace kube = vorn::platform::kube;

static_assert(Substrate<Cluster>);

namespace {

// The API's texts may quote what it was sent (an echoed Secret) or how it
// was asked (a token): `peer` is redacted and bounded; `own`, the
// connector's words before it, stands.
std::unexpected<std::string> fail(std::string own, std::string_view peer) {
  return std::unexpected(std::move(own) + sandbox_connector::quoted_body(peer));
}

// A list answer's items, each built with only the parts the reconciler
// reads of it, while the body read so far goes back to the system: the
// list's text and what is built of it are not held whole at once. A non-2xx
// answer is the API's refusal, not a list that fails to decode.
vorn::Result<std::vector<Json>, std::string> list_items(kube::ListAnswer& answer, std::string_view kind,
                                                        const platform::json::Projection& item) {
  const std::string k(kind);
  if (answer.head.status < 200 || answer.head.status > 299) {
    return fail("could not list " + k + ": ", kube::status_error(answer.head, answer.body.view()).message());
  }
  const platform::json::Projection list = platform::json::Projection().keep({"items"}, item);
  platform::json::ParseOptions options;
  options.projection = &list;
  options.give_back = [&answer](std::size_t below) { answer.body.release_below(below); };
  auto body = platform::json::parse(answer.body.view(), options);
  if (!body) return fail("could not decode the " + k + " list: ", body.error().message());
  const auto items = body->find("items");
  if (!body->is_object() || (items != body->end() && !items->is_array() && !items->is_null())) {
    return std::unexpected("could not decode the " + k + " list: the answer is not a list");
  }
  std::vector<Json> out;
  if (items != body->end() && items->is_array()) {
    out.reserve(items->size());
    for (Json& i : *items) out.push_back(std::move(i));
  }
  return out;
}

// A list that failed before its items could be decoded: the request, or
// the body of an answer whose head had arrived.
std::unexpected<std::string> list_failure(const kube::KubeError& error, std::string_view kind) {
  const std::string k(kind);
  if (error.kind == kube::KubeError::Kind::Transport && error.code != 0) {
    return fail("could not read the " + k + " list body: ", error.message());
  }
  return fail("could not list " + k + ": ", error.message());
}

}  // namespace

std::optional<std::int64_t> cluster_time_of(const platform::http::Response& response) {
  const auto date = response.header("Date");
  if (!date) return std::nullopt;
  const bool visible = std::all_of(date->begin(), date->end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return (u >= 32 && u <= 126) || c == '\t';
  });
  if (!visible) return std::nullopt;
  auto t = platform::time::parse_rfc2822(*date);
  if (!t) return std::nullopt;
  return t->seconds;
}

Cluster::Cluster(kube::Client client, std::string namespace_)
    : client_(std::move(client)), namespace_(std::move(namespace_)), started_(std::chrono::steady_clock::now()) {}

kube::Resources Cluster::pods() const { return kube::Resources(client_, kube::ResourceKind::Pod, namespace_); }
kube::Resources Cluster::secrets() const { return kube::Resources(client_, kube::ResourceKind::Secret, namespace_); }

Op<void> Cluster::ensure_namespace() {
  const kube::Resources namespaces(client_, kube::ResourceKind::Namespace);
  auto found = namespaces.get(namespace_);
  if (found) co_return vorn::Result<void, std::string>{};
  if (!found.error().is_reason("NotFound")) {
    co_return fail("could not check whether namespace " + namespace_ + " exists: ", found.error().message());
  }
  const Json ns{{"apiVersion", "v1"}, {"kind", "Namespace"}, {"metadata", {{"name", namespace_}}}};
  auto made = namespaces.create(ns);
  if (made || made.error().is_reason("AlreadyExists")) co_return vorn::Result<void, std::string>{};
  if (made.error().is_reason("Forbidden")) {
    co_return std::unexpected("not authorized to create namespace " + namespace_ +
                              ". Ask a cluster administrator to run `kubectl create namespace " + namespace_ +
                              "`, then try again.");
  }
  co_return fail("could not create namespace " + namespace_ + ": ", made.error().message());
}

Op<PodList> Cluster::list_pods(const std::string& selector) {
  auto answer = pods().list_raw(selector);
  if (!answer) co_return list_failure(answer.error(), "pods");
  PodList out;
  out.cluster_time = cluster_time_of(answer->head);
  auto items = list_items(*answer, "pods", listed_pod_fields());
  if (!items) co_return std::unexpected(std::move(items.error()));
  out.items = std::move(*items);
  co_return out;
}

Op<std::vector<Json>> Cluster::list_secrets(const std::string& selector) {
  auto answer = secrets().list_raw(selector);
  if (!answer) co_return list_failure(answer.error(), "secrets");
  co_return list_items(*answer, "secrets", listed_secret_fields());
}

Op<bool> Cluster::secret_exists(const std::string& name) {
  auto found = secrets().get(name);
  if (found) co_return true;
  if (found.error().is_reason("NotFound")) co_return false;
  co_return fail("could not check whether secret " + name + " exists: ", found.error().message());
}

Op<void> Cluster::create_secret(const Json& secret) {
  const std::string name = secret["metadata"].value("name", "");
  auto made = secrets().create(secret);
  if (!made) co_return fail("could not create secret " + name + ": ", made.error().message());
  co_return vorn::Result<void, std::string>{};
}

Op<CreateOutcome> Cluster::create_pod(const Json& pod) {
  const std::string name = pod["metadata"].value("name", "");
  auto made = pods().create(pod);
  if (made) co_return CreateOutcome::Created;
  if (made.error().is_reason("AlreadyExists")) co_return CreateOutcome::NameConflict;
  co_return fail("could not create pod " + name + ": ", made.error().message());
}

Op<DeleteOutcome> Cluster::delete_pod(const std::string& name, const std::string& uid,
                                      const std::string& resource_version) {
  auto deleted = pods().remove(name, kube::DeleteOptions{uid, resource_version});
  if (deleted) co_return DeleteOutcome::Deleted;
  if (deleted.error().is_reason("NotFound")) co_return DeleteOutcome::Gone;
  if (deleted.error().is_reason("Conflict")) co_return DeleteOutcome::Conflict;
  co_return fail("could not delete pod " + name + ": ", deleted.error().message());
}

Op<void> Cluster::delete_secret(const std::string& name) {
  auto deleted = secrets().remove(name);
  if (deleted || deleted.error().is_reason("NotFound")) co_return vorn::Result<void, std::string>{};
  co_return fail("could not delete secret " + name + ": ", deleted.error().message());
}

Op<std::optional<Json>> Cluster::get_pod(const std::string& name) {
  auto found = pods().get(name);
  if (found) co_return std::optional<Json>(std::move(*found));
  if (found.error().is_reason("NotFound")) co_return std::optional<Json>();
  co_return fail("could not read pod " + name + ": ", found.error().message());
}

platform::async::awaitable<void> Cluster::sleep(std::chrono::seconds duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  co_await timer.async_wait(platform::async::use_nothrow);
}

std::chrono::seconds Cluster::elapsed() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started_);
}

void Cluster::warn(const std::string& line) { sandbox_connector::warn_line(line); }

}  // namespace vorn::backend_kubernetes
