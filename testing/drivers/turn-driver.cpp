// Test driver for the harness's turn services that talk to the relay over
// HTTP: reactions and their clean-up, the turn metric, prompt context reads
// and the observer frames' relay form. It takes operations as JSON lines on
// stdin and answers each with one JSON line on stdout, after the log
// records the operation wrote ({"log":{level,message,fields}}). The relay
// and the agent key come from VORN_RELAY_URL and VORN_PRIVATE_KEY.
//
// Operations ({"op": ...}):
//   react {target, emoji} / unreact {target, emoji} / clear {ids}
//   metric {owner, turnId, sessionId, channel?, stopReason, usage}
//        usage: {known, input, output, total, cost, accInput, accOutput, accTotal, accCost, model, seq}
//   context {channel, limit, event}      the thread or DM context of a batch ending with `event`
//   resolve {channel}                    channel details through the resolver
//   observer {owner, frames, repeat?}    queues the frames (each {kind, channel?, payload}) `repeat`
//                                        times, then publishes every frame the queue gives out;
//                                        answers {published, dropped}

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <string>

#include "platform/async/asio.hpp"
#include "platform/async/block_on.hpp"
#include "platform/json/json.hpp"
#include "platform/log/log.hpp"
#include "platform/nostr/keys.hpp"
#include "platform/nostr/relay_url.hpp"
#include "vorn-acp/src/observer/relay_publisher.hpp"
#include "vorn-acp/src/pool/context_fetch.hpp"
#include "vorn-acp/src/pool/reactions.hpp"
#include "vorn-acp/src/pool/turn_metric.hpp"
#include "vorn-acp/src/relay/handle.hpp"
#include "vorn-acp/src/relay/rest.hpp"

namespace async = vorn::platform::async;
namespace json = vorn::platform::json;
namespace nostr = vorn::platform::nostr;
namespace acp = vorn::acp;
namespace asio = vorn::asio;
using json::Json;

namespace {

// Turns request lines on stdin into answer lines on stdout, one operation at a time. main parses a
// line, runs the run_op coroutine to its end on one io_context, writes the log records captured
// meanwhile, then writes the answer, so the answer closes an operation's output. One Driver serves
// the whole run, which means its resolver and HTTP state carry over from request to request. The
// small helpers translate between request JSON and the types of the turn services. Output is
// flushed per line so that a test holding the other end of the pipe can wait for each answer.
void write_line(const Json& line) {
  const std::string text = json::dump(line);
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

// Runs after the operation has finished and before its answer is written. Fields are gathered in
// an object keyed by name, so if a record repeats a name the later value wins.
void flush_logs(vorn::platform::log::Capture& capture) {
  for (const auto& r : capture.records()) {
    Json f = Json::object();
    for (const auto& [name, value] : r.fields) f[name] = value;
    write_line(
        Json{{"log", {{"level", vorn::platform::log::level_name(r.level)}, {"message", r.message}, {"fields", f}}}});
  }
  // Without this the next operation would write these records again as its own.
  capture.clear();
}

// A missing key and an explicit null both give nullopt, while a zero stays a value: {"cost":0}
// yields 0, {"cost":null} and {} yield nothing.
template <class T>
std::optional<T> opt(const Json& o, const char* key) {
  const auto it = o.find(key);
  if (it == o.end() || it->is_null()) return std::nullopt;
  return it->get<T>();
}

// Counters the request leaves out stay unset instead of becoming 0, so a test can tell "not
// reported" from "reported as zero". Only `known`, the session and the sequence number fall back
// to plain defaults.
acp::TurnUsage usage_of(const Json& u) {
  acp::TurnUsage usage;
  usage.known = u.value("known", false);
  usage.turn.input_tokens = opt<std::uint64_t>(u, "input");
  usage.turn.output_tokens = opt<std::uint64_t>(u, "output");
  usage.turn.total_tokens = opt<std::uint64_t>(u, "total");
  usage.turn.cost_usd = opt<double>(u, "cost");
  usage.accumulated.input_tokens = opt<std::uint64_t>(u, "accInput");
  usage.accumulated.output_tokens = opt<std::uint64_t>(u, "accOutput");
  usage.accumulated.total_tokens = opt<std::uint64_t>(u, "accTotal");
  usage.accumulated.cost_usd = opt<double>(u, "accCost");
  usage.model = opt<std::string>(u, "model");
  usage.session_id = u.value("session", "");
  usage.turn_seq = u.value("seq", 0);
  return usage;
}

// Matches against the library's own spelling through to_string, so no second table of names has to
// be kept in step. Text that fits none of the four listed reasons, the empty string included,
// becomes Unknown.
vorn::core::StopReason stop_reason_of(const std::string& text) {
  using vorn::core::StopReason;
  for (auto r : {StopReason::EndTurn, StopReason::MaxTokens, StopReason::Cancelled, StopReason::Error}) {
    if (vorn::core::to_string(r) == text) return r;
  }
  return StopReason::Unknown;
}

// No context at all becomes JSON null, which differs from a context without messages: that one
// keeps its object, with an empty array.
Json context_json(const std::optional<acp::ConversationContext>& c) {
  if (!c) return nullptr;
  Json messages = Json::array();
  for (const auto& m : c->messages)
    messages.push_back(Json{{"id", m.id}, {"author", m.author}, {"content", m.content}});
  return Json{{"thread", c->kind == acp::ConversationContext::Kind::Thread},
              {"rootIncluded", c->root_included},
              {"truncated", c->truncated},
              {"total", c->total},
              {"messages", messages}};
}

// The state that outlives single requests. main fills it as an aggregate, so the order of the
// members must match the order of its initialisers.
struct Driver {
  acp::relay::RestClient rest;
  acp::RelayHttp http;
  acp::ChannelInfoResolver resolver;
};

// Both parameters are references held across suspension points, so the caller must keep them alive
// until the coroutine ends; main does so by blocking on it. The operation names are tested in
// turn, and one that matches none reaches the error at the bottom.
asio::awaitable<Json> run_op(Driver& d, const Json& request) {
  const std::string op = request.value("op", "");
  if (op == "react" || op == "unreact") {
    const auto target = request.value("target", "");
    const auto emoji = request.value("emoji", "");
    if (op == "react") {
      co_await acp::reaction_add(d.http, target, emoji);
    } else {
      co_await acp::reaction_remove(d.http, target, emoji);
    }
    // The answer is fixed and carries no result of the call; what happened has to be read from the
    // log lines or from the relay.
    co_return Json{{"op", op}, {"ok", true}};
  }
  if (op == "clear") {
    co_await acp::clear_reactions(d.http, request["ids"].get<std::vector<std::string>>(), std::nullopt);
    co_return Json{{"op", op}, {"ok", true}};
  }
  if (op == "metric") {
    // An owner that does not parse is passed on as nullopt, so the metric code's handling of a
    // missing owner can be exercised. The observer operation answers with an error instead.
    auto owner = nostr::PublicKey::from_hex(request.value("owner", ""));
    std::optional<vorn::platform::uuid::Uuid> channel;
    if (auto text = opt<std::string>(request, "channel")) channel = *vorn::platform::uuid::Uuid::parse(*text);
    const auto session = request.value("sessionId", "");
    const auto turn = request.value("turnId", "");
    co_await acp::publish_agent_turn_metric(
        d.http, owner ? std::optional(*owner) : std::nullopt, request.value("harness", "ferlin"),
        acp::TurnMetricTurn{session, turn, channel, stop_reason_of(request.value("stopReason", ""))},
        usage_of(request["usage"]));
    co_return Json{{"op", op}, {"ok", true}};
  }
  if (op == "resolve") {
    auto info = co_await d.resolver.resolve(*vorn::platform::uuid::Uuid::parse(request.value("channel", "")));
    if (!info) co_return Json{{"op", op}, {"info", nullptr}};
    co_return Json{{"op", op},
                   {"info",
                    {{"name", info->name},
                     {"type", info->channel_type},
                     {"about", info->about ? Json(*info->about) : Json(nullptr)}}}};
  }
  if (op == "context") {
    const auto channel = *vorn::platform::uuid::Uuid::parse(request.value("channel", ""));
    // A malformed event is answered here, before anything is resolved or fetched.
    auto event = nostr::event_from_json(request["event"]);
    if (!event) co_return Json{{"op", op}, {"error", event.error().message()}};
    acp::FlushBatch batch{{acp::BatchEvent{*event, "", {}}}, {}, channel, std::nullopt};
    // The result is handed on as it is, even when the channel could not be resolved.
    auto info = co_await d.resolver.resolve(channel);
    auto context = co_await acp::fetch_conversation_context(d.http, batch, info, request.value("limit", 10u));
    co_return Json{{"op", op}, {"context", context_json(context)}};
  }
  if (op == "observer") {
    auto owner = nostr::PublicKey::from_hex(request.value("owner", ""));
    if (!owner) co_return Json{{"op", op}, {"error", "bad owner"}};
    acp::ObserverPublisherIdentity identity{d.http.keys, *owner, owner->to_hex(), d.http.keys.public_key().to_hex()};
    // Local to the operation, so each one starts with an empty queue and its dropped count covers
    // only its own frames.
    acp::ObserverPublishQueue queue;
    std::uint64_t seq = 0;
    const int repeat = request.value("repeat", 1);
    for (int i = 0; i < repeat; ++i) {
      for (const auto& f : request["frames"]) {
        acp::ObserverEvent frame;
        // Numbering runs on through the repeats: 3 frames with repeat 2 get 1 to 6.
        frame.seq = ++seq;
        frame.timestamp = "2024-01-01T00:00:00+00:00";
        frame.kind = f.value("kind", "turn_started");
        frame.agent_index = 0;
        frame.channel_id = opt<std::string>(f, "channel");
        frame.turn_id = "turn-1";
        frame.payload = std::make_shared<const acp::OrderedJson>(acp::OrderedJson(f["payload"]));
        queue.ingest(std::move(frame));
      }
    }
    std::uint64_t published = 0;
    // Draining starts only after every frame has been queued, so the queue meets the whole backlog
    // at once and its dropping can be observed.
    while (auto next = queue.next_frame()) {
      // Changes the frame in place, so it has to come before the event is built from it.
      acp::fit_observer_event_to_budget(*next);
      auto event = acp::build_relay_observer_event(identity, *next, d.http.wall->now_unix());
      if (!event) co_return Json{{"op", op}, {"error", event.error()}};
      auto answer = co_await d.rest.submit_event(*event);
      // The first failure ends the operation without reporting counts; frames submitted before it
      // stay submitted.
      if (!answer) co_return Json{{"op", op}, {"error", answer.error().message()}};
      ++published;
    }
    co_return Json{{"op", op}, {"published", published}, {"dropped", queue.total_dropped()}};
  }
  co_return Json{{"op", op}, {"error", "unknown op"}};
}

}  // namespace

int main() {
  const char* url = std::getenv("VORN_RELAY_URL");
  const char* secret = std::getenv("VORN_PRIVATE_KEY");
  if (url == nullptr || secret == nullptr) {
    std::fprintf(stderr, "turn-driver: VORN_RELAY_URL and VORN_PRIVATE_KEY are required\n");
    return 2;
  }
  auto key = nostr::SecretKey::parse(secret);
  if (!key) {
    std::fprintf(stderr, "turn-driver: bad VORN_PRIVATE_KEY\n");
    return 2;
  }
  asio::io_context io;
  asio::thread_pool pool(2);
  acp::relay::LinkRuntime runtime;
  // The runtime keeps a plain pointer, so the pool is declared ahead of the client and the driver
  // and is destroyed after them.
  runtime.pool = &pool;
  acp::relay::RestClient rest(nostr::http_base_url(url), std::nullopt, acp::relay::make_http_client(), *key, runtime);
  auto http = acp::RelayHttp::from(rest);
  Driver d{rest, http, acp::ChannelInfoResolver({}, http)};
  vorn::platform::log::Capture capture(vorn::platform::log::Level::debug);
  std::string line;
  while (std::getline(std::cin, line)) {
    // Blank lines get no answer, which matters to a caller that counts replies.
    if (line.empty()) continue;
    auto request = json::parse(line);
    // Valid JSON that is not an object, such as [1], is refused too, and the loop goes on with the
    // next line.
    if (!request || !request->is_object()) {
      write_line(Json{{"error", "bad request line"}});
      continue;
    }
    // Blocks until the operation is done, so requests never overlap and `request` outlives the
    // coroutine that refers to it.
    auto answer = async::block_on(io, run_op(d, *request));
    flush_logs(capture);
    write_line(answer);
  }
  // Waits for work still on the pool's threads while the objects declared above are alive.
  pool.join();
  return 0;
}
