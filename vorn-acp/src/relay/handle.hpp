#pragma once
// The rest of the harness reaches the relay through one handle: it queues
// commands for the relay task, builds typing indicators and REST clients,
// and discovers the agent's channels over the relay's HTTP interface.

#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "platform/async/queue.hpp"
#include "platform/async/task_set.hpp"
#include "platform/http/http.hpp"
#include "platform/nostr/event.hpp"
#include "platform/nostr/keys.hpp"
#include "platform/result/result.hpp"
#include "vorn-acp/src/relay/command.hpp"
#include "vorn-acp/src/relay/discovery.hpp"
#include "vorn-acp/src/relay/link.hpp"
#include "vorn-acp/src/relay/rest.hpp"
#include "vorn-acp/src/relay/runtime.hpp"

namespace vorn::acp::relay {

inline constexpr std::size_t kCommandQueueCapacity = 64;
inline constexpr std::chrono::seconds kShutdownWait{5};
inline constexpr std::uint16_t kTypingKind = 20002;

// Publishes over the WebSocket from any task; shares the command queue.
class RelayEventPublisher {
 public:
  explicit RelayEventPublisher(CommandSender commands) : commands_(std::move(commands)) {}
  // Waits for room; ConnectionClosed once the relay task is gone.
  [[nodiscard]] boost::asio::awaitable<vorn::Result<void, RelayError>> publish_event(platform::nostr::Event event);

 private:
  CommandSender commands_;
};

struct DetachedRelay;

class HarnessRelay {
 public:
  // Connects (with a short retry series), authenticates and starts the relay
  // task. `runtime.pool` must be set and outlive the handle.
  [[nodiscard]] static boost::asio::awaitable<vorn::Result<HarnessRelay, RelayError>> connect(
      std::string relay_url, std::string own_pubkey, platform::nostr::SecretKey keys,
      std::optional<platform::nostr::Tag> auth_tag, LinkRuntime runtime);

  // A handle without a relay task or connection: the caller holds the far
  // ends of its queues (commands out, events and control frames in). Tests
  // of the code above the link use it.
  static DetachedRelay detached(std::string relay_url, std::string own_pubkey, platform::nostr::SecretKey keys,
                                LinkRuntime runtime);

  HarnessRelay(HarnessRelay&&) noexcept;
  HarnessRelay& operator=(HarnessRelay&&) noexcept;
  // Offers Shutdown (cause Unknown) without waiting and aborts the task.
  ~HarnessRelay();

  RestClient rest_client() const;
  RelayEventPublisher publisher() const;

  // Member channels from the relay's own channel records (only records the
  // relay signed, when its information document names its key).
  [[nodiscard]] boost::asio::awaitable<vorn::Result<DiscoveredChannels, RelayError>> discover_channels() const;

  [[nodiscard]] boost::asio::awaitable<vorn::Result<void, RelayError>> subscribe_channel(Uuid channel,
                                                                                         ChannelFilter filter);
  [[nodiscard]] boost::asio::awaitable<vorn::Result<void, RelayError>> subscribe_channel_from(
      Uuid channel, ChannelFilter filter, std::optional<UnixTime> since);
  [[nodiscard]] boost::asio::awaitable<vorn::Result<void, RelayError>> unsubscribe_channel(Uuid channel);
  [[nodiscard]] boost::asio::awaitable<vorn::Result<void, RelayError>> set_startup_watermark(UnixTime time);
  [[nodiscard]] boost::asio::awaitable<vorn::Result<void, RelayError>> subscribe_membership_notifications();
  [[nodiscard]] boost::asio::awaitable<vorn::Result<void, RelayError>> subscribe_observer_control();
  [[nodiscard]] boost::asio::awaitable<vorn::Result<void, RelayError>> reconnect();
  // Sends Shutdown and waits at most 5 s for the task, then aborts it.
  // The handle is spent afterwards.
  boost::asio::awaitable<void> shutdown(ShutdownCause cause);

  // Never waits: a full or closed queue drops the event (ConnectionClosed).
  [[nodiscard]] vorn::Result<void, RelayError> try_publish_event(platform::nostr::Event event);
  // Kind 20002: "h" channel, then with a reply the "e" root (when it differs)
  // and "e" reply tags.
  [[nodiscard]] vorn::Result<platform::nostr::Event, RelayError> build_typing_event(
      const Uuid& channel, std::optional<std::string> root, std::optional<std::string> reply) const;

  // Optional values: an empty one means the link was just found lost.
  EventReceiver& events();
  // Owner control frames; taken once.
  std::optional<ControlReceiver> take_control_frames();

  const std::string& relay_url() const;

 private:
  struct Inner;
  explicit HarnessRelay(std::unique_ptr<Inner> inner);

  [[nodiscard]] boost::asio::awaitable<vorn::Result<void, RelayError>> queue(RelayCommand command);
  void dispose();

  std::unique_ptr<Inner> inner_;
};

struct DetachedRelay {
  HarnessRelay relay;
  CommandReceiver commands;
  EventSender events;
  ControlSender control_frames;
};

}  // namespace vorn::acp::relay
