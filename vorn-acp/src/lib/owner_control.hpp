#pragma once
// The owner's control frames: encrypted kind-24200 events from the owner
// that cancel a channel's turn, switch a channel's model or have project
// announcements signed and published. Each frame is checked (signature,
// owner, freshness, not seen before) before it acts, and each accepted
// command answers with a "control_result" observer frame.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/async/asio.hpp"
#include "platform/async/task_set.hpp"
#include "platform/json/json.hpp"
#include "platform/nostr/event.hpp"
#include "platform/nostr/keys.hpp"
#include "platform/result/result.hpp"
#include "platform/time/time.hpp"
#include "vorn-acp/src/observer/observer.hpp"
#include "vorn-acp/src/pool/pool.hpp"
#include "vorn-acp/src/relay/handle.hpp"

namespace vorn::acp {

inline constexpr std::int64_t kControlFreshness = 300;  // seconds either side of now
inline constexpr std::int64_t kAnnouncementLead = 300;  // seconds a createdAt may lie ahead

struct ProjectOwnerAnnouncementTemplate {
  std::uint16_t kind = 0;
  std::string content;
  std::vector<std::vector<std::string>> tags;
  std::optional<std::uint64_t> created_at;
};

struct ProjectOwnerAnnouncementControl {
  std::string request_id;
  std::vector<ProjectOwnerAnnouncementTemplate> announcements;

  static std::optional<ProjectOwnerAnnouncementControl> from_json(const platform::json::Json& payload);
};

// What the handler needs besides the pool: the agent keys, the owner, the
// relay publisher, the wall clock, the tasks publishing announcements, and
// the ids of the frames already acted on within the freshness window.
class OwnerControl {
 public:
  OwnerControl(asio::any_io_executor executor, platform::nostr::SecretKey keys, std::string owner_hex,
               relay::RelayEventPublisher publisher,
               const platform::time::Clock& wall = platform::time::system_clock());

  void handle_relay_observer_control_event(const platform::nostr::Event& event, AgentPool& pool,
                                           const std::optional<ObserverHandle>& observer);

  std::size_t remembered_frames() const { return processed_.size(); }
  // Aborts the announcement tasks still running and waits for their end.
  platform::async::awaitable<void> shutdown() { return tasks_.shutdown(); }

 private:
  platform::async::TaskSet<void> tasks_;  // the announcements being published
  platform::nostr::SecretKey keys_;
  std::string owner_hex_;
  relay::RelayEventPublisher publisher_;
  const platform::time::Clock* wall_;
  std::map<std::string, std::int64_t> processed_;  // event id → created_at
};

void handle_cancel_turn_control(const platform::json::Json& payload, AgentPool& pool,
                                const std::optional<ObserverHandle>& observer);
void handle_switch_model_control(const platform::json::Json& payload, AgentPool& pool,
                                 const std::optional<ObserverHandle>& observer);
// The announcements are published by a task in `tasks`.
void handle_publish_project_owner_announcements_control(platform::async::TaskSet<void>& tasks,
                                                        const platform::json::Json& payload,
                                                        const platform::nostr::SecretKey& keys,
                                                        const std::optional<ObserverHandle>& observer,
                                                        relay::RelayEventPublisher publisher,
                                                        const platform::time::Clock& wall);

[[nodiscard]] vorn::Result<std::vector<platform::nostr::Event>, std::string> build_project_owner_announcement_events(
    const std::vector<ProjectOwnerAnnouncementTemplate>& templates, const platform::nostr::SecretKey& keys,
    std::int64_t start_time);

void emit_project_owner_control_result(const std::optional<ObserverHandle>& observer, std::string_view request_id,
                                       std::string_view status, const std::vector<platform::nostr::Event>& events,
                                       const std::optional<std::string>& error);

}  // namespace vorn::acp
