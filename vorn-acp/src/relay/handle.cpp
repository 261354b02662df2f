/*
 * Connects to the relay, starts the background task that owns the link, and gives the rest of the
 * program a handle to it. Most methods only put a command on a bounded queue, so their success
 * means queued, not carried out by the relay. Channel discovery goes another way, through HTTP
 * queries made by a REST client built from the same keys. All state sits in Inner; once the handle
 * is shut down or moved from, it may only be assigned to, shut down again or destroyed.
 */
#include "vorn-acp/src/relay/handle.hpp"

#include <utility>

#include "platform/async/asio.hpp"
#include "platform/async/blocking.hpp"
#include "platform/async/clock.hpp"
#include "platform/async/select.hpp"
#include "platform/json/json.hpp"
#include "platform/nostr/relay_url.hpp"
#include "platform/result/result.hpp"
#include "vorn-acp/src/relay/connect.hpp"
#include "vorn-acp/src/relay/log.hpp"
#include "vorn-acp/src/relay/reconnect.hpp"
#include "vorn-acp/src/relay/task.hpp"

namespace vorn::acp::relay {

namespace async = platform::async;
namespace json = platform::json;
namespace nostr = platform::nostr;
using json::Json;

namespace {

// Before initial attempts 1 to 5.
constexpr std::array<std::chrono::seconds, 5> kInitialDelays = {std::chrono::seconds(1), std::chrono::seconds(2),
                                                                std::chrono::seconds(4), std::chrono::seconds(8),
                                                                std::chrono::seconds(16)};

// Makes up to six attempts: one at once, then one after each delay, 31 seconds of waiting in all
// before jitter. The parameters are references held across suspensions, so the caller must keep
// the arguments alive until the result is in.
asio::awaitable<vorn::Result<Connected, RelayError>> retry_initial_connect(const std::string& url,
                                                                           const nostr::SecretKey& keys,
                                                                           const std::optional<nostr::Tag>& auth_tag,
                                                                           const LinkRuntime& runtime) {
  std::optional<RelayError> last;
  // The bound is inclusive because attempt 0 has no delay; attempt 1 uses entry 0 and attempt 5
  // uses entry 4.
  for (std::size_t attempt = 0; attempt <= kInitialDelays.size(); ++attempt) {
    if (attempt > 0) {
      const Duration delay = jittered_duration(kInitialDelays[attempt - 1], *runtime.wall);
      log::info("retrying initial relay connect (attempt " + std::to_string(attempt) + ") in " + log::seconds_1(delay));
      co_await async::sleep_for(*runtime.clock, delay);
    }
    auto connected = co_await do_connect(url, keys, auth_tag, runtime);
    if (connected) co_return std::move(*connected);
    // An error that another try cannot cure ends the series at once and is returned as it is.
    if (is_terminal_connect_error(connected.error())) {
      log::warn("initial relay connect failed with terminal error: " + connected.error().message());
      co_return std::unexpected(std::move(connected.error()));
    }
    log::warn("initial relay connect attempt " + std::to_string(attempt) + " failed: " + connected.error().message());
    last = std::move(connected.error());
  }
  // `last` is set here, since the loop runs at least once and each pass that does not return
  // stores its error.
  co_return std::unexpected(std::move(*last));
}

}  // namespace

// Success means that the command queue took the event; whether the relay accepts it is not
// reported here.
asio::awaitable<vorn::Result<void, RelayError>> RelayEventPublisher::publish_event(nostr::Event event) {
  RelayCommand publish = command::PublishEvent{std::make_shared<const nostr::Event>(std::move(event))};
  auto sent = co_await commands_.send(std::move(publish));
  if (!sent) co_return std::unexpected(RelayError::connection_closed());
  co_return vorn::Result<void, RelayError>{};
}

// ---- HarnessRelay ------------------------------------------------------------------

struct HarnessRelay::Inner {
  // connect and detached fill this struct by position, so a change in the order of its fields has
  // to be made in both.
  nostr::SecretKey keys;
  std::string relay_url;
  std::string own_pubkey;
  std::optional<nostr::Tag> auth_tag;
  LinkRuntime runtime;
  platform::http::Client http;
  CommandSender commands;
  EventReceiver events;
  // Empty once take_control_frames has handed the receiver out.
  std::optional<ControlReceiver> control_frames;
  // Empty for a detached handle, which has no background task to wait for or abort.
  std::optional<async::TaskSet<void>> task;
};

HarnessRelay::HarnessRelay(std::unique_ptr<Inner> inner) : inner_(std::move(inner)) {}
// Defined here and not in the header because destroying a unique_ptr<Inner> needs the complete
// Inner.
HarnessRelay::HarnessRelay(HarnessRelay&&) noexcept = default;
// A defaulted assignment would drop the old state without offering Shutdown to its task, so
// dispose runs first. The self-check keeps an assignment to itself from disposing of the state it
// is about to keep.
HarnessRelay& HarnessRelay::operator=(HarnessRelay&& other) noexcept {
  if (this != &other) {
    dispose();
    inner_ = std::move(other.inner_);
  }
  return *this;
}
HarnessRelay::~HarnessRelay() { dispose(); }

// Ends in an empty inner_, so a second call does nothing; the destructor relies on this after
// shutdown or a move.
void HarnessRelay::dispose() {
  if (!inner_) return;
  (void)inner_->commands.try_send(command::Shutdown{ShutdownCause::Unknown});
  // Destroying the set aborts the task.
  inner_->task.reset();
  inner_.reset();
}

asio::awaitable<vorn::Result<HarnessRelay, RelayError>> HarnessRelay::connect(std::string relay_url,
                                                                              std::string own_pubkey,
                                                                              nostr::SecretKey keys,
                                                                              std::optional<nostr::Tag> auth_tag,
                                                                              LinkRuntime runtime) {
  // Queues and task are made only after the connection stands, so a failed connect has none of
  // them to take down.
  auto connected = co_await retry_initial_connect(relay_url, keys, auth_tag, runtime);
  if (!connected) co_return std::unexpected(std::move(connected.error()));

  // Each queue is split between the two sides: the link gets the sending ends for events and
  // control frames and the receiving end for commands, and Inner keeps the opposite ends.
  auto [event_tx, event_rx] = async::bounded<std::optional<VornEvent>>(runtime.event_capacity);
  auto [control_tx, control_rx] = async::bounded<EventPtr>(runtime.event_capacity);
  auto [command_tx, command_rx] = async::bounded<RelayCommand>(kCommandQueueCapacity);

  const auto ex = co_await asio::this_coro::executor;
  // URL, keys, tag and public key are passed without std::move because Inner still needs them
  // below. Moving them here would leave the handle with emptied values.
  auto link = std::make_unique<Link>(relay_url, keys, auth_tag, own_pubkey, runtime, std::move(command_rx),
                                     std::move(event_tx), std::move(control_tx));
  // The socket is attached before the task starts, so the task finds a link that is already
  // connected. It receives the handshake result separately.
  link->attach(ex, std::move(connected->socket));
  async::TaskSet<void> task(ex);
  // From here the task owns the link; the handle reaches it only through the queues and the
  // TaskSet.
  task.spawn(run_background_task(std::move(link), std::move(connected->handshake)));

  auto inner = std::make_unique<Inner>(Inner{std::move(keys), std::move(relay_url), std::move(own_pubkey),
                                             std::move(auth_tag), runtime, make_http_client(), std::move(command_tx),
                                             std::move(event_rx), std::move(control_rx), std::move(task)});
  co_return HarnessRelay(std::move(inner));
}

// Builds the same queues as connect but returns their far ends to the caller. Without a TaskSet,
// shutdown only queues its command and does not wait for anything to finish.
DetachedRelay HarnessRelay::detached(std::string relay_url, std::string own_pubkey, nostr::SecretKey keys,
                                     LinkRuntime runtime) {
  auto [event_tx, event_rx] = async::bounded<std::optional<VornEvent>>(runtime.event_capacity);
  auto [control_tx, control_rx] = async::bounded<EventPtr>(runtime.event_capacity);
  auto [command_tx, command_rx] = async::bounded<RelayCommand>(kCommandQueueCapacity);
  auto inner = std::make_unique<Inner>(Inner{std::move(keys), std::move(relay_url), std::move(own_pubkey), std::nullopt,
                                             runtime, make_http_client(), std::move(command_tx), std::move(event_rx),
                                             std::move(control_rx), std::nullopt});
  return DetachedRelay{HarnessRelay(std::move(inner)), std::move(command_rx), std::move(event_tx),
                       std::move(control_tx)};
}

// The publisher gets its own copy of the sender, so it does not depend on the handle staying
// alive.
RelayEventPublisher HarnessRelay::publisher() const { return RelayEventPublisher(inner_->commands); }
EventReceiver& HarnessRelay::events() { return inner_->events; }
// The exchange leaves an empty optional behind, so a second call returns nothing.
std::optional<ControlReceiver> HarnessRelay::take_control_frames() {
  return std::exchange(inner_->control_frames, std::nullopt);
}
const std::string& HarnessRelay::relay_url() const { return inner_->relay_url; }

// The auth tag, when there is one, travels as JSON array text; without one the header stays unset.
// Each call builds a new client from the stored values.
RestClient HarnessRelay::rest_client() const {
  std::optional<std::string> header;
  if (inner_->auth_tag) header = json::dump(Json(*inner_->auth_tag));
  return RestClient(nostr::http_base_url(inner_->relay_url), std::move(header), inner_->http, inner_->keys,
                    inner_->runtime);
}

// Waits while the queue is full, which is at 64 pending commands. A failed send is reported as
// ConnectionClosed.
asio::awaitable<vorn::Result<void, RelayError>> HarnessRelay::queue(RelayCommand command) {
  auto sent = co_await inner_->commands.send(std::move(command));
  if (!sent) co_return std::unexpected(RelayError::connection_closed());
  co_return vorn::Result<void, RelayError>{};
}

asio::awaitable<vorn::Result<void, RelayError>> HarnessRelay::subscribe_channel(Uuid channel, ChannelFilter filter) {
  // Returns the other coroutine without being one itself. That works because the arguments are
  // passed on by value; the handle must still outlive the awaiting.
  return subscribe_channel_from(channel, std::move(filter), std::nullopt);
}

asio::awaitable<vorn::Result<void, RelayError>> HarnessRelay::subscribe_channel_from(Uuid channel, ChannelFilter filter,
                                                                                     std::optional<UnixTime> since) {
  RelayCommand subscribe = command::Subscribe{channel, std::move(filter), since};
  auto queued = co_await queue(std::move(subscribe));
  // Logged only after the send, so the line tells that the command was queued and not that the
  // relay confirmed it.
  if (queued) log::debug("queued subscribe for channel " + channel.to_string());
  co_return queued;
}

asio::awaitable<vorn::Result<void, RelayError>> HarnessRelay::unsubscribe_channel(Uuid channel) {
  RelayCommand unsubscribe = command::Unsubscribe{channel};
  auto queued = co_await queue(std::move(unsubscribe));
  if (queued) log::debug("queued unsubscribe for channel " + channel.to_string());
  co_return queued;
}

// An asio awaitable starts only when awaited, so calling this and dropping the result queues
// nothing. The same holds for the other methods that return queue(...) directly.
asio::awaitable<vorn::Result<void, RelayError>> HarnessRelay::set_startup_watermark(UnixTime time) {
  RelayCommand command = command::SetStartupWatermark{time};
  return queue(std::move(command));
}

asio::awaitable<vorn::Result<void, RelayError>> HarnessRelay::subscribe_membership_notifications() {
  RelayCommand command = command::SubscribeMembership{};
  return queue(std::move(command));
}

asio::awaitable<vorn::Result<void, RelayError>> HarnessRelay::subscribe_observer_control() {
  RelayCommand command = command::SubscribeObserverControl{};
  return queue(std::move(command));
}

// Only asks for a new connection; the call returns once the command is queued, before any
// reconnecting is done.
asio::awaitable<vorn::Result<void, RelayError>> HarnessRelay::reconnect() {
  log::warn("relay connection lost — reconnecting…");
  RelayCommand command = command::Reconnect{};
  return queue(std::move(command));
}

// Asks the task to stop, gives it time to finish, aborts it if it does not, and then frees the
// state. Calling it again returns at the first line.
asio::awaitable<void> HarnessRelay::shutdown(ShutdownCause cause) {
  if (!inner_) co_return;
  RelayCommand stop = command::Shutdown{cause};
  (void)co_await queue(std::move(stop));
  if (inner_->task) {
    async::Clock& clock = *inner_->runtime.clock;
    auto r = co_await async::select(inner_->task->join_next(), async::after(clock, kShutdownWait));
    // Index 1 is the timer, the second argument of select; index 0 means the task ended by itself.
    if (r.index() == 1) {
      log::warn("relay background task did not finish in 5s — aborting");
      inner_->task->abort_all();
    }
  }
  // Empties inner_, so the destructor later finds nothing left to do.
  dispose();
}

// The error is the same for a full queue and a closed one, so it does not prove that the link is
// down.
vorn::Result<void, RelayError> HarnessRelay::try_publish_event(nostr::Event event) {
  auto sent = inner_->commands.try_send(command::PublishEvent{std::make_shared<const nostr::Event>(std::move(event))});
  if (!sent) return std::unexpected(RelayError::connection_closed());
  return {};
}

vorn::Result<nostr::Event, RelayError> HarnessRelay::build_typing_event(const Uuid& channel,
                                                                        std::optional<std::string> root,
                                                                        std::optional<std::string> reply) const {
  nostr::UnsignedEvent draft;
  draft.kind = kTypingKind;
  draft.tags.push_back({"h", channel.to_string()});
  // With root A and reply B the tags are "h", A as root, B as reply. When both are A only the
  // reply tag is written, and a root without a reply adds nothing.
  if (reply) {
    if (root && *root != *reply) draft.tags.push_back({"e", *root, "", "root"});
    draft.tags.push_back({"e", *reply, "", "reply"});
  }
  // The time comes from the runtime's wall clock, and a failure to sign is reported as AuthFailed.
  auto event = nostr::sign(draft, inner_->keys, inner_->runtime.wall->now_unix());
  if (!event) return std::unexpected(RelayError::auth_failed(event.error().message()));
  return std::move(*event);
}

// Asks the relay for its own key, then for the member lists that name the agent, then for the
// metadata of the channels found there. A failed key lookup only weakens attribution and is
// logged, while a failure of either query ends the discovery with its error.
asio::awaitable<vorn::Result<DiscoveredChannels, RelayError>> HarnessRelay::discover_channels() const {
  const RestClient rest = rest_client();
  std::optional<std::string> relay_key;
  auto self = co_await rest.relay_self();
  // Two layers are tested: the lookup may fail, or succeed without a key. Only when both hold a
  // value does `**self` reach the key.
  if (self && *self) {
    relay_key = **self;
  } else {
    // Without the relay's key anyone able to publish such records could
    // steer what the agent subscribes to; carry on, but say so.
    log::warn("relay names no key of its own (NIP-11 self) — channel records cannot be attributed to it",
              {{"reason", self ? std::string("no self key") : self.error().message()}});
  }

  Json members_filter = Json::array(
      {Json::object({{"kinds", Json::array({kChannelMembersKind})}, {"#p", Json::array({inner_->own_pubkey})}})});
  auto members = co_await rest.query(members_filter);
  if (!members) co_return std::unexpected(std::move(members.error()));
  // Checked here because attributed_records turns anything but an array into an empty one, and a
  // malformed answer would then look like an agent without channels.
  if (!members->is_array()) co_return std::unexpected(RelayError::http("expected JSON array from /query (members)"));
  // Signature checks take processor time, so they run on the blocking pool and not on the
  // coroutine's executor. The lambdas hold references to the answer and the counter, so each call
  // has to be awaited while both are alive, as the two uses below do.
  auto attribute = [this, &relay_key](const Json& answer, std::size_t& left_out) {
    return async::run_blocking(*inner_->runtime.pool, [&] { return attributed_records(answer, relay_key, &left_out); });
  };
  std::size_t members_left_out = 0;
  std::size_t metadata_left_out = 0;
  // One line for the whole discovery: a channel that seems missing is
  // explained by records someone else signed.
  const auto report_left_out = [&] {
    const std::size_t total = members_left_out + metadata_left_out;
    // Past this line relay_key is set, because records are left out only when there is a key to
    // compare with. That is what allows `*relay_key` in the log fields.
    if (total == 0) return;
    log::warn(
        "channel discovery left out " + std::to_string(total) + " channel record(s) that the relay's key did not sign",
        {{"member_lists", members_left_out}, {"metadata", metadata_left_out}, {"relay_key", *relay_key}});
  };
  const std::vector<Uuid> collected = member_channels(co_await attribute(*members, members_left_out));
  // Without channels there is nothing to ask metadata for, so the second query is skipped. The
  // report still runs first, since records left out may be the reason for the empty list.
  if (collected.empty()) {
    report_left_out();
    log::debug("discovered 0 channel(s)");
    co_return DiscoveredChannels{};
  }
  Json ids = Json::array();
  for (const Uuid& id : collected) ids.push_back(id.to_string());
  Json metadata_filter =
      Json::array({Json::object({{"kinds", Json::array({kChannelMetadataKind})}, {"#d", std::move(ids)}})});
  // An answer that is no array is not an error at this point: it counts as no metadata, and the
  // collected channels come back unresolved.
  auto metadata = co_await rest.query(metadata_filter);
  if (!metadata) co_return std::unexpected(std::move(metadata.error()));
  DiscoveredChannels merged = merge_discovered_channels(collected, co_await attribute(*metadata, metadata_left_out));
  // Has to follow the merge, because the second attribute call is what fills metadata_left_out.
  report_left_out();
  log::debug("discovered " + std::to_string(merged.size()) + " channel(s)");
  co_return merged;
}

}  // namespace vorn::acp::relay
