/*
 * Works out which pods and Secrets to remove and returns the names, deleting nothing itself. The
 * pods are split into exited and surviving ones first, because the age rule for Secrets needs the
 * complete set still in use.
 */
#include "vorn-backend-kubernetes/src/gc.hpp"

#include <algorithm>

#include "platform/json/lenient.hpp"
#include "platform/time/time.hpp"
#include "vorn-backend-kubernetes/src/observe.hpp"

namespace vorn::backend_kubernetes::gc {

using platform::json::Json;
using platform::json::text_at;

GcPlan plan(std::string_view pubkey, const std::vector<Json>& pods, const std::vector<Json>& secrets,
            const std::set<std::string>& exited, std::optional<std::int64_t> cluster_time) {
  GcPlan out;
  std::set<std::string> still_used;
  // These point into pods, which stays unchanged for the whole call.
  std::vector<const Json*> doomed;
  for (const Json& pod : pods) {
    if (!verify(pod, pubkey, StartupState{})) continue;
    const std::string name = text_at(pod, {"metadata", "name"}).value_or("");
    if (exited.contains(name)) {
      out.pods.push_back(name);
      doomed.push_back(&pod);
    } else {
      for (auto& s : referenced_secrets(pod)) still_used.insert(std::move(s));
    }
  }
  // Keeps a Secret from being listed twice, whether two pods share it or the age rule meets it
  // again.
  const auto planned = [&](const std::string& name) {
    return std::find(out.secrets.begin(), out.secrets.end(), name) != out.secrets.end();
  };
  for (const Json* pod : doomed) {
    for (auto& s : referenced_secrets(*pod)) {
      if (!planned(s)) out.secrets.push_back(std::move(s));
    }
  }
  if (!cluster_time) return out;
  for (const Json& secret : secrets) {
    if (!secret_is_ours(secret, pubkey)) continue;
    const auto name = text_at(secret, {"metadata", "name"});
    if (!name || still_used.contains(*name) || planned(*name)) continue;
    const auto created = text_at(secret, {"metadata", "creationTimestamp"});
    // A Secret whose age can't be read is kept.
    if (!created) continue;
    const auto when = platform::time::parse_rfc3339(*created);
    if (!when) continue;
    // With a cluster time of 2200, a Secret created at 1000 is planned and one created at 1001 is
    // kept.
    if (*cluster_time - when->seconds >= kSecretAgeSeconds) out.secrets.push_back(*name);
  }
  return out;
}

}  // namespace vorn::backend_kubernetes::gc
