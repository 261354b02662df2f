// Test driver for the harness's relay link. It holds one HarnessRelay and
// takes operations as JSON lines on stdin; it writes JSON lines on stdout:
// each result, each event the link hands over, and each log record of the
// link. The relay, key and owner attestation come from VORN_RELAY_URL,
// VORN_PRIVATE_KEY and VORN_AUTH_TAG.
//
//   relay-driver [--manual-clock]
//
// Operations ({"op": ...}):
//   connect                                   {"connected":true} | {"error":...}
//   subscribe {channel, kinds?, mention?, since?} / unsubscribe {channel}
//   watermark {time} / membership / observer-control / reconnect
//   publish {draft} / try-publish {draft}     a draft is {kind, tags, content}; signed with the agent key
//   typing {channel, root?, reply?}           builds and try-publishes a typing indicator
//   consume {on}                              stop or resume reading the event queue (default on)
//   answer-end {on}                           answer an end-of-link value with reconnect (default on)
//   shutdown {cause} / drop                   orderly stop / disposal of the handle
//   discover / self / query {filters} / count {filters} / submit {draft} / nip98 {method, url, body?}
//   advance {ms} / next-alarm                 with --manual-clock: move the link's clock
// Output lines: {"event":{id,kind,channel,gen}}, {"end":true}, {"control":id},
// {"log":{level,message,fields}}, {"op":...,"ok":...} results.

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/async/asio.hpp"
#include "platform/async/block_on.hpp"
#include "platform/async/clock.hpp"
#include "platform/async/queue.hpp"
#include "platform/async/select.hpp"
#include "platform/json/json.hpp"
#include "platform/log/log.hpp"
#include "platform/nostr/keys.hpp"
#include "platform/result/result.hpp"
#include "vorn-acp/src/relay/handle.hpp"
#include "vorn-sdk/nip_oa.hpp"

namespace async = vorn::platform::async;
namespace json = vorn::platform::json;
namespace nostr = vorn::platform::nostr;
namespace relay = vorn::acp::relay;
namespace asio = vorn::asio;
using json::Json;

namespace {

// Held across the text, the newline and the flush of one output line, so lines written from
// different threads cannot mix. The JSON is turned into text before the lock is taken.
std::mutex out_mutex;
// Points at the Capture that lives in main. It is null until main has built that object and again
// once the final flush is done, and flush_logs treats null as nothing to write.
vorn::platform::log::Capture* log_capture = nullptr;

void write_line(const Json& line) {
  const std::string text = json::dump(line);
  std::lock_guard lock(out_mutex);
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fputc('\n', stdout);
  // Flushed per line because the reader on the other end of a pipe waits for each answer before it
  // sends the next operation.
  std::fflush(stdout);
}

// Declared ahead because emit calls it, while its body follows and uses write_line.
void flush_logs();

// Pending log records go out first, so a line never overtakes the records
// logged before it.
void emit(const Json& line) {
  flush_logs();
  write_line(line);
}

// Log records of the link as JSON lines, every few milliseconds.
void flush_logs() {
  if (log_capture == nullptr) return;
  for (const auto& r : log_capture->records()) {
    Json f = Json::object();
    for (const auto& [name, value] : r.fields) f[name] = value;
    // Uses write_line and not emit: emit calls flush_logs first, and as the records are cleared
    // only after the loop, the two would call each other without end.
    write_line(Json{{"log",
                     {{"level", vorn::platform::log::level_name(r.level)},
                      {"target", r.target},
                      {"message", r.message},
                      {"fields", f}}}});
  }
  log_capture->clear();
}

// Runs beside the driver loop until main sets `done`, which it holds by reference. The timer is a
// real steady_timer and not the link's clock, so records keep flowing while a manual clock stands
// still.
asio::awaitable<void> pump_logs(bool& done) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  while (!done) {
    flush_logs();
    timer.expires_after(std::chrono::milliseconds(5));
    co_await timer.async_wait(async::use_nothrow);
  }
}

// State shared by the main loop and the coroutines it spawns. Members are destroyed in reverse
// order, so the link and the control receiver go before the runtime, and the runtime before the
// pool and the manual clock it points to. Keep that order when adding members.
struct Driver {
  asio::io_context& io;
  // Filled only with --manual-clock. The runtime keeps a pointer into it, so it must not be
  // emplaced again after main has stored that address.
  std::optional<async::ManualClock> manual;
  asio::thread_pool pool{2};
  relay::LinkRuntime runtime;
  std::string url;
  std::optional<nostr::SecretKey> key;
  std::optional<nostr::Tag> auth_tag;
  // Empty until a connect succeeds, and again after shutdown or drop. Operations that need the
  // link are answered with "not connected" while it is empty.
  std::optional<relay::HarnessRelay> link;
  std::optional<relay::ControlReceiver> control;
  // When false, the loop leaves arriving events in the link's queue, which lets a test fill it up.
  // It also turns false when the queue closes.
  bool consume = true;
  bool answer_end = true;

  explicit Driver(asio::io_context& ctx) : io(ctx) {}
};

Json error_line(const std::string& op, const std::string& message) { return Json{{"op", op}, {"error", message}}; }

// Missing fields fall back to kind 1, empty content and no tags. An empty result means signing
// failed.
std::optional<nostr::Event> sign_draft(Driver& d, const Json& draft) {
  nostr::UnsignedEvent event;
  event.kind = draft.value("kind", 1);
  event.content = draft.value("content", "");
  for (const auto& tag : draft.value("tags", Json::array())) event.tags.push_back(tag.get<std::vector<std::string>>());
  // The timestamp comes from runtime.wall. --manual-clock replaces only runtime.clock, so
  // advancing that clock is not what dates an event.
  auto signed_event = nostr::sign(event, *d.key, d.runtime.wall->now_unix());
  if (!signed_event) return std::nullopt;
  return std::move(*signed_event);
}

// Goes through the nostr serializer and back, so the printed object has the same fields as the
// wire form.
Json event_json(const nostr::Event& e) { return *json::parse(nostr::to_json(e)); }

// Looks only at success or failure and drops the value, so it fits results of different types.
// Callers that have more to report add keys to the returned object, as publish does with "id".
template <class T>
Json result_line(const std::string& op, const vorn::Result<T, relay::RelayError>& r) {
  if (!r) return error_line(op, r.error().message());
  return Json{{"op", op}, {"ok", true}};
}

// Moves the clock from alarm to alarm instead of in one jump, so a timer set by the work of one
// alarm still fires at its own time. With 100 ms to go and an alarm that renews itself every 30
// ms, the stops are 30, 60 and 90; the next alarm, 120, is past the end, and the last step goes to
// 100.
asio::awaitable<void> advance(Driver& d, std::chrono::nanoseconds by) {
  auto ex = co_await asio::this_coro::executor;
  // Requeues itself 64 times, and handlers that are ready get their turn in between. This is a
  // bound on turns, not a wait for sockets or pool threads.
  auto settle = [&]() -> asio::awaitable<void> {
    for (int i = 0; i < 64; ++i) co_await asio::post(ex, asio::use_awaitable);
  };
  async::ManualClock& clock = *d.manual;
  const auto end = clock.now() + by;
  co_await settle();
  for (;;) {
    const auto next = clock.next_alarm();
    // An alarm exactly at the end still counts as inside the span; only a later one stops the
    // loop.
    if (!next || *next > end) break;
    // An alarm may already be due, in which case there is no distance to cover and only the
    // zero-length advance below reaches the clock.
    if (*next > clock.now()) clock.advance(*next - clock.now());
    clock.advance(async::Clock::duration::zero());
    co_await settle();
  }
  if (end > clock.now()) clock.advance(end - clock.now());
  co_await settle();
}

// Spawned detached, so it takes the request by value: handle_op has returned by the time the
// answer arrives. Answers can therefore come out after those of later operations.
asio::awaitable<void> run_rest(Driver& d, Json request) {
  const std::string op = request.value("op", "");
  const relay::RestClient rest = d.link->rest_client();
  if (op == "self") {
    auto self = co_await rest.relay_self();
    if (!self) {
      emit(error_line(op, self.error().message()));
    } else {
      // Two levels: a failed call was handled above, while a successful call without a value
      // prints null.
      emit(Json{{"op", op}, {"self", *self ? Json(**self) : Json(nullptr)}});
    }
  } else if (op == "query" || op == "count") {
    vorn::Result<Json, relay::RelayError> answer = Json();
    if (op == "query") {
      answer = co_await rest.query(request["filters"]);
    } else {
      answer = co_await rest.count(request["filters"]);
    }
    if (!answer) {
      emit(error_line(op, answer.error().message()));
    } else {
      emit(Json{{"op", op}, {"answer", *answer}});
    }
  } else if (op == "submit") {
    auto event = sign_draft(d, request["draft"]);
    auto answer = co_await rest.submit_event(*event);
    if (!answer) {
      emit(error_line(op, answer.error().message()));
    } else {
      // The signed event is returned beside the relay's answer, as its id and signature exist only
      // after signing here.
      emit(Json{{"op", op}, {"answer", *answer}, {"submitted", event_json(*event)}});
    }
  } else if (op == "discover") {
    auto found = co_await d.link->discover_channels();
    if (!found) {
      emit(error_line(op, found.error().message()));
      co_return;
    }
    Json channels = Json::object();
    for (const auto& [id, info] : *found) {
      // A channel without info stays in the answer as null, so the caller can tell it from one
      // that was not found.
      if (!info) {
        channels[id.to_string()] = nullptr;
        continue;
      }
      channels[id.to_string()] = Json{{"name", info->name},
                                      {"type", info->channel_type},
                                      {"about", info->about ? Json(*info->about) : Json(nullptr)}};
    }
    emit(Json{{"op", op}, {"channels", channels}});
  }
}

asio::awaitable<void> connect(Driver& d) {
  auto connected =
      co_await relay::HarnessRelay::connect(d.url, d.key->public_key().to_hex(), *d.key, d.auth_tag, d.runtime);
  // On failure d.link is left as it was, so a later connect can simply try again.
  if (!connected) {
    emit(error_line("connect", connected.error().message()));
    co_return;
  }
  d.link.emplace(std::move(*connected));
  d.control = d.link->take_control_frames();
  emit(Json{{"op", "connect"}, {"connected", true}});
}

// The order of the checks matters: clock operations and the two switches work without a link,
// connect creates one, and everything below may rely on d.link.
asio::awaitable<void> handle_op(Driver& d, Json request) {
  const std::string op = request.value("op", "");
  if (op == "advance" || op == "next-alarm") {
    if (!d.manual) {
      emit(error_line(op, "the driver runs on the real clock"));
      co_return;
    }
    if (op == "advance") {
      const double ms = request.value("ms", 0.0);
      // Rounded, not truncated: a delay read back from next-alarm must reach
      // its alarm, and ms * 1e6 can land a hair below the whole nanosecond.
      co_await advance(d, std::chrono::nanoseconds(std::llround(ms * 1e6)));
      emit(Json{{"op", op}, {"ok", true}});
    } else {
      // Given relative to now in fractional milliseconds, so it can be passed straight to advance:
      // an alarm 1,500,000 ns ahead prints as 1.5. Null means no alarm is set.
      const auto next = d.manual->next_alarm();
      emit(
          Json{{"op", op},
               {"next_alarm_ms", next ? Json(std::chrono::duration<double, std::milli>(*next - d.manual->now()).count())
                                      : Json(nullptr)}});
    }
    co_return;
  }
  if (op == "consume") {
    d.consume = request.value("on", true);
    emit(Json{{"op", op}, {"ok", true}});
    co_return;
  }
  if (op == "answer-end") {
    d.answer_end = request.value("on", true);
    emit(Json{{"op", op}, {"ok", true}});
    co_return;
  }
  if (op == "connect") {
    // In the background: the clock may have to be moved while it runs.
    asio::co_spawn(d.io, connect(d), asio::detached);
    co_return;
  }
  if (!d.link) {
    emit(error_line(op, "not connected"));
    co_return;
  }
  relay::HarnessRelay& link = *d.link;
  // Evaluated on demand, so operations without a channel need not name one.
  auto channel_of = [&]() { return *relay::Uuid::parse(request.value("channel", "")); };
  if (op == "subscribe") {
    relay::ChannelFilter filter;
    if (request.contains("kinds") && !request["kinds"].is_null()) {
      filter.kinds = request["kinds"].get<std::vector<std::uint32_t>>();
    }
    filter.require_mention = request.value("mention", false);
    std::optional<relay::UnixTime> since;
    if (request.contains("since") && !request["since"].is_null()) since = request["since"].get<relay::UnixTime>();
    emit(result_line(op, co_await link.subscribe_channel_from(channel_of(), filter, since)));
  } else if (op == "unsubscribe") {
    emit(result_line(op, co_await link.unsubscribe_channel(channel_of())));
  } else if (op == "watermark") {
    emit(result_line(op, co_await link.set_startup_watermark(request.value("time", relay::UnixTime{0}))));
  } else if (op == "membership") {
    emit(result_line(op, co_await link.subscribe_membership_notifications()));
  } else if (op == "observer-control") {
    emit(result_line(op, co_await link.subscribe_observer_control()));
  } else if (op == "reconnect") {
    emit(result_line(op, co_await link.reconnect()));
  } else if (op == "publish" || op == "try-publish") {
    auto event = sign_draft(d, request["draft"]);
    Json out;
    // publish suspends until the publisher reports a result; try-publish is a plain call that
    // returns its result at once.
    if (op == "publish") {
      out = result_line(op, co_await link.publisher().publish_event(*event));
    } else {
      out = result_line(op, link.try_publish_event(*event));
    }
    // Added to failures too, so the caller can match each outcome to its event.
    out["id"] = event->id;
    emit(out);
  } else if (op == "typing") {
    std::optional<std::string> root, reply;
    if (request.contains("root")) root = request["root"].get<std::string>();
    if (request.contains("reply")) reply = request["reply"].get<std::string>();
    auto event = link.build_typing_event(channel_of(), root, reply);
    if (!event) {
      emit(error_line(op, event.error().message()));
    } else {
      Json out = result_line(op, link.try_publish_event(*event));
      out["typing"] = event_json(*event);
      emit(out);
    }
  } else if (op == "shutdown") {
    const std::string cause = request.value("cause", "Unknown");
    // A cause that matches none of the names below stays Unknown.
    relay::ShutdownCause c = relay::ShutdownCause::Unknown;
    if (cause == "Terminated") c = relay::ShutdownCause::Terminated;
    if (cause == "Retired") c = relay::ShutdownCause::Retired;
    if (cause == "TtlExpired") c = relay::ShutdownCause::TtlExpired;
    co_await link.shutdown(c);
    // Emptied only after the shutdown has been awaited. The drop operation destroys the handle
    // without that step.
    d.link.reset();
    emit(Json{{"op", op}, {"ok", true}});
  } else if (op == "drop") {
    d.link.reset();
    emit(Json{{"op", op}, {"ok", true}});
  } else if (op == "nip98") {
    // Only a view, so `text` has to live until the call returns. A request with an empty body
    // still passes a body, unlike one without the key.
    std::optional<std::string_view> body;
    const std::string text = request.value("body", "");
    if (request.contains("body")) body = text;
    auto header = link.rest_client().nip98_header(request.value("method", "POST"), request.value("url", ""), body);
    if (!header) {
      emit(error_line(op, header.error().message()));
    } else {
      emit(Json{{"op", op}, {"header", *header}});
    }
  } else if (op == "self" || op == "query" || op == "count" || op == "submit" || op == "discover") {
    // Spawned so that the loop can read further lines and events while the call is in flight.
    asio::co_spawn(d.io, run_rest(d, std::move(request)), asio::detached);
  } else {
    emit(error_line(op, "unknown operation"));
  }
}

void print_event(const relay::VornEvent& e) {
  emit(Json{{"event",
             {{"id", e.event->id},
              {"kind", e.event->kind},
              {"channel", e.channel_id.to_string()},
              {"gen", e.link_generation},
              {"created_at", e.event->created_at}}}});
}

// Waits for whichever comes first: an input line, an event or a control frame. Operations are
// awaited in place, so the next item is taken only when the current one is done, apart from
// connect and the REST calls, which run alongside.
asio::awaitable<int> run(Driver& d, async::Receiver<std::string>& lines) {
  for (;;) {
    // Both flags are worked out once per pass. A link made by a background connect joins the wait
    // on the next pass, after the current select has ended.
    const bool reading = d.link && d.consume;
    const bool control = d.link && d.control;
    // The queue of a handle that is gone is never read.
    relay::EventReceiver idle_events;
    relay::ControlReceiver idle_control;
    auto woke = co_await async::select(async::recv(lines),
                                       async::when(reading, async::recv(reading ? d.link->events() : idle_events)),
                                       async::when(control, async::recv(control ? *d.control : idle_control)));
    if (woke.index() == 0) {
      auto line = std::move(std::get<0>(woke));
      // No value means the reader thread has ended and dropped its sender, that is, stdin is at
      // its end.
      if (!line) break;
      auto request = json::parse(*line);
      if (!request || !request->is_object()) {
        emit(error_line("", "bad request line"));
        continue;
      }
      co_await handle_op(d, std::move(*request));
    } else if (woke.index() == 1) {
      auto item = std::move(std::get<1>(woke));
      if (!item) {
        emit(Json{{"closed", "events"}});
        // Without this the closed queue would be ready on every pass and the loop would spin.
        // After a new connect, reading has to be switched on again with consume.
        d.consume = false;
        continue;
      }
      // The outer optional tells whether the queue is open; the inner one is empty for the
      // end-of-link marker.
      if (*item) {
        print_event(**item);
      } else {
        emit(Json{{"end", true}});
        if (d.answer_end) (void)co_await d.link->reconnect();
      }
    } else if (woke.index() == 2) {
      auto frame = std::move(std::get<2>(woke));
      if (!frame) {
        // Takes the closed receiver out of the select; the next connect supplies a new one.
        d.control.reset();
        continue;
      }
      emit(Json{{"control", (*frame)->id}});
    } else {
      break;
    }
  }
  // A link still open when the input ends gets an orderly stop before its handle goes.
  if (d.link) co_await d.link->shutdown(relay::ShutdownCause::Unknown);
  d.link.reset();
  co_return 0;
}

}  // namespace

int main(int argc, char** argv) {
  asio::io_context io;
  Driver d(io);
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]) == "--manual-clock") d.manual.emplace();
  }
  d.runtime.pool = &d.pool;
  // The harness reads this with its command line; the driver stands in.
  const char* buffer = std::getenv("VORN_ACP_EVENT_BUFFER");
  d.runtime.event_capacity =
      relay::event_channel_capacity_from(buffer ? std::optional<std::string_view>(buffer) : std::nullopt);
  // Set after the argument loop, as the address exists only once the clock has been emplaced, and
  // before any connect hands the runtime to the link.
  if (d.manual) d.runtime.clock = &*d.manual;
  const char* url = std::getenv("VORN_RELAY_URL");
  const char* secret = std::getenv("VORN_PRIVATE_KEY");
  if (url == nullptr || secret == nullptr) {
    std::fprintf(stderr, "relay-driver: VORN_RELAY_URL and VORN_PRIVATE_KEY are required\n");
    return 2;
  }
  d.url = url;
  auto key = nostr::SecretKey::parse(secret);
  if (!key) {
    std::fprintf(stderr, "relay-driver: bad VORN_PRIVATE_KEY\n");
    return 2;
  }
  d.key = std::move(*key);
  // An empty variable counts as unset, so the link then runs without an attestation.
  if (const char* tag = std::getenv("VORN_AUTH_TAG"); tag != nullptr && *tag != '\0') {
    auto parsed = vorn::sdk::nip_oa::parse_auth_tag(tag);
    if (!parsed) {
      std::fprintf(stderr, "relay-driver: bad VORN_AUTH_TAG: %s\n", parsed.error().message().c_str());
      return 2;
    }
    d.auth_tag = parsed->tag();
  }
  vorn::platform::log::Capture capture(vorn::platform::log::Level::debug);
  log_capture = &capture;
  bool done = false;
  asio::co_spawn(io, pump_logs(done), asio::detached);

  auto [line_tx, line_rx] = async::unbounded<std::string>();
  // getline blocks, so it has a thread of its own and passes lines through the channel. The sender
  // is moved into the lambda, so the end of input also closes the channel.
  std::thread reader([tx = std::move(line_tx)]() mutable {
    std::string line;
    while (std::getline(std::cin, line)) {
      if (!line.empty()) (void)tx.send(line);
    }
  });
  reader.detach();
  const int status = async::block_on(io, run(d, line_rx));
  done = true;
  // The pump does not run again once block_on has returned, so the last records are written here.
  flush_logs();
  log_capture = nullptr;
  std::fflush(stdout);
  // Ends the process without running destructors, as the detached thread and suspended coroutines
  // may still exist. stdout is flushed just before, because _Exit need not do it.
  std::_Exit(status);
}
