// Runs the protocol-core functions on requests from the interop test.
// Standard input: one JSON array of requests {"op": ..., ...}; standard
// output: one JSON array with one result per request, in order, each either
// the op's fields or {"error": "<display text>"}.
//
//   verify-auth-tag      {tag, agent}                        -> {owner}
//   parse-auth-tag       {tag}                               -> {tag: [4 strings]}
//   riviru-build         {agent_secret, owner, body, created_at} -> {event}
//   riviru-open          {event, agent, owner, reader_secret, other} -> {body}
//   riviru-d-tag         {secret, peer, slug}                -> {d_tag}
//   select-head          {events}                            -> {id | null}
//   observer-encrypt     {sender_secret, recipient, payload} -> {content}
//   observer-decrypt     {recipient_secret, event}           -> {payload}
//   metric-encrypt       {sender_secret, recipient, metric}  -> {content}
//   relay-url-authority  {url}                               -> {authority}
//
// Bodies travel as their JSON text; secrets are the test's own keys.

#include <cstdio>
#include <iostream>
#include <iterator>
#include <string>

#include "platform/json/json.hpp"
#include "platform/nostr/event.hpp"
#include "platform/nostr/keys.hpp"
#include "platform/result/result.hpp"
#include "vorn-core/agent_turn_metric.hpp"
#include "vorn-core/observer.hpp"
#include "vorn-core/riviru.hpp"
#include "vorn-core/tenant.hpp"
#include "vorn-sdk/nip_oa.hpp"

namespace nostr = vorn::platform::nostr;
namespace pj = vorn::platform::json;
namespace core = vorn::core;
namespace riviru = vorn::core::riviru;
using pj::Json;

namespace {

using Out = vorn::Result<Json, std::string>;

// TRY calls error_text on whatever error type an expression has. This overload passes text through
// unchanged, so an error that a helper such as secret or metric_of has already turned into text
// reaches the caller as it was; the template below handles error types that offer message().
std::string error_text(const std::string& e) { return e; }
template <class E>
std::string error_text(const E& e) {
  return std::string(e.message());
}

// Binds the value of an expected, or returns its error's display text.
#define TRY(var, expr)                                                         \
  auto var##_result = (expr);                                                  \
  if (!var##_result) return std::unexpected(error_text(var##_result.error())); \
  auto var = std::move(*var##_result)

vorn::Result<nostr::SecretKey, std::string> secret(const Json& req, const char* field) {
  // TRY expands to several statements and declares both `hex` and `hex_result` here. A name can
  // therefore be bound once per scope, and a TRY under an `if` needs braces. Its return leaves the
  // enclosing function, whose result must accept a string error.
  TRY(hex, pj::get_string(req, field));
  TRY(key, nostr::SecretKey::from_hex(hex));
  return key;
}

vorn::Result<nostr::PublicKey, std::string> pubkey(const Json& req, const char* field) {
  TRY(hex, pj::get_string(req, field));
  TRY(key, nostr::PublicKey::from_hex(hex));
  return key;
}

// get_object yields a pointer to the nested value, hence the dereference on the next step; the
// parsed event is then returned by value.
vorn::Result<nostr::Event, std::string> event_of(const Json& req, const char* field) {
  TRY(value, pj::get_object(req, field));
  TRY(event, nostr::event_from_json(*value));
  return event;
}

// Goes through text to get the event as a nested object for the answer. If that text did not
// parse, the result would be a JSON null, not an error.
Json event_json(const nostr::Event& e) { return pj::parse(nostr::to_json(e)).value_or(Json()); }

// Three outcomes: an error when a field is malformed, a success holding nullopt when the object is
// absent, and a success holding the counts.
vorn::Result<std::optional<core::TokenCounts>, std::string> counts(const Json& m, const char* field) {
  TRY(c, pj::get_optional_object(m, field));
  if (c == nullptr) return std::nullopt;
  // Each count is optional by itself and nothing is derived: {"inputTokens":10,"outputTokens":5}
  // leaves the total empty, it does not become 15.
  TRY(input, pj::get_optional_uint64(*c, "inputTokens"));
  TRY(output, pj::get_optional_uint64(*c, "outputTokens"));
  TRY(total, pj::get_optional_uint64(*c, "totalTokens"));
  TRY(cost, pj::get_optional_number(*c, "costUsd"));
  TRY(cache_read, pj::get_optional_uint64(*c, "cacheReadTokens"));
  TRY(cache_write, pj::get_optional_uint64(*c, "cacheWriteTokens"));
  // Filled by position, so the order must follow the declaration of TokenCounts. Several of the
  // values share a type, and swapping two of those would still compile.
  return core::TokenCounts{input, output, total, cost, cache_read, cache_write};
}

// Every plain field is read before the payload is filled, so with several bad fields the first in
// this order gives the error text. harness, timestamp, deltaReliable and stopReason are read as
// required; the others may be absent.
vorn::Result<core::AgentTurnMetricPayload, std::string> metric_of(const Json& m) {
  core::AgentTurnMetricPayload p;
  TRY(harness, pj::get_string(m, "harness"));
  TRY(model, pj::get_optional_string(m, "model"));
  TRY(channel_id, pj::get_optional_string(m, "channelId"));
  TRY(session_id, pj::get_optional_string(m, "sessionId"));
  TRY(turn_id, pj::get_optional_string(m, "turnId"));
  TRY(turn_seq, pj::get_optional_uint64(m, "turnSeq"));
  TRY(timestamp, pj::get_string(m, "timestamp"));
  TRY(turn, counts(m, "turn"));
  TRY(cumulative, counts(m, "cumulative"));
  TRY(delta_reliable, pj::get_bool(m, "deltaReliable"));
  TRY(stop, pj::get_string(m, "stopReason"));
  TRY(pricing, pj::get_optional_object(m, "pricingIdentity"));
  p.harness = harness;
  p.model = model;
  p.channel_id = channel_id;
  p.session_id = session_id;
  p.turn_id = turn_id;
  p.turn_seq = turn_seq;
  p.timestamp = timestamp;
  p.turn = turn;
  p.cumulative = cumulative;
  p.delta_reliable = delta_reliable;
  // Matches the text against what to_string gives for each listed reason, so the spellings are not
  // repeated here. A text that matches none raises no error and leaves p.stop_reason at its
  // initial value.
  for (auto r : {core::StopReason::EndTurn, core::StopReason::MaxTokens, core::StopReason::Cancelled,
                 core::StopReason::Error, core::StopReason::Unknown}) {
    if (core::to_string(r) == stop) p.stop_reason = r;
  }
  // A null pointer means the metric has no pricing identity, and the payload's field then keeps
  // its initial value.
  if (pricing != nullptr) {
    TRY(identity, core::PricingIdentity::from_json(*pricing));
    p.pricing_identity = identity;
  }
  return p;
}

// Handles one request on its own: nothing is kept between calls, so a request cannot depend on an
// earlier one. Each branch binds its inputs with TRY, and the first failure becomes the error text
// that main puts in the answer.
Out run(const Json& req) {
  TRY(op, pj::get_string(req, "op"));
  if (op == "verify-auth-tag") {
    TRY(tag, pj::get_string(req, "tag"));
    TRY(agent, pubkey(req, "agent"));
    TRY(owner, vorn::sdk::nip_oa::verify_auth_tag(tag, agent));
    return Json{{"owner", owner.to_hex()}};
  }
  if (op == "parse-auth-tag") {
    TRY(tag, pj::get_string(req, "tag"));
    TRY(parsed, vorn::sdk::nip_oa::parse_auth_tag(tag));
    return Json{{"tag", parsed.tag()}};
  }
  if (op == "riviru-build") {
    TRY(text, pj::get_string(req, "body"));
    // The body arrives as a string holding JSON and has to parse as a Body before the keys are
    // even read, so a bad body is reported ahead of a bad key.
    TRY(body, riviru::Body::from_json_bytes(text));
    TRY(created_at, pj::get_uint64(req, "created_at"));
    TRY(agent, secret(req, "agent_secret"));
    TRY(owner, pubkey(req, "owner"));
    TRY(event, riviru::build_event(agent, owner, body, created_at));
    return Json{{"event", event_json(event)}};
  }
  if (op == "riviru-open") {
    TRY(event, event_of(req, "event"));
    TRY(agent, pubkey(req, "agent"));
    TRY(owner, pubkey(req, "owner"));
    TRY(reader, secret(req, "reader_secret"));
    TRY(other, pubkey(req, "other"));
    TRY(body, riviru::validate_and_decrypt(event, agent, owner, reader, other));
    return Json{{"body", body.to_json_bytes()}};
  }
  if (op == "riviru-d-tag") {
    TRY(key_secret, secret(req, "secret"));
    TRY(peer, pubkey(req, "peer"));
    TRY(slug, pj::get_string(req, "slug"));
    // Works in two steps: the secret and the peer give a conversation key, and the tag is computed
    // from that key and the slug. For the same pair, only the slug changes the tag.
    return Json{{"d_tag", riviru::d_tag(riviru::conversation_key(key_secret, peer), slug)}};
  }
  if (op == "select-head") {
    TRY(list, pj::get_array(req, "events"));
    std::vector<nostr::Event> events;
    // An event that does not parse fails the whole request; it is not skipped, because TRY returns
    // from run and not just from the loop.
    for (const Json& e : *list) {
      TRY(event, nostr::event_from_json(e));
      events.push_back(std::move(event));
    }
    auto head = riviru::select_head(events);
    // When no head is chosen the answer is {"id":null}, which is a success. Both arms are wrapped
    // in Json because the conditional needs a common type.
    return Json{{"id", head ? Json(head->id) : Json(nullptr)}};
  }
  if (op == "observer-encrypt") {
    TRY(sender, secret(req, "sender_secret"));
    TRY(recipient, pubkey(req, "recipient"));
    // The payload may be any kind of JSON value, so it is looked up with find_field and not with a
    // typed getter. A missing field comes back as a null pointer inside a success, which is why it
    // needs the separate check below.
    TRY(payload, pj::find_field(req, "payload"));
    if (payload == nullptr) return std::unexpected(std::string("missing field `payload`"));
    TRY(content, core::encrypt_observer_payload(sender, recipient, *payload));
    return Json{{"content", content}};
  }
  if (op == "observer-decrypt") {
    TRY(recipient, secret(req, "recipient_secret"));
    TRY(event, event_of(req, "event"));
    TRY(payload, core::decrypt_observer_payload(recipient, event));
    return Json{{"payload", payload}};
  }
  if (op == "metric-encrypt") {
    TRY(sender, secret(req, "sender_secret"));
    TRY(recipient, pubkey(req, "recipient"));
    TRY(m, pj::get_object(req, "metric"));
    // An error inside the metric is already text by now and becomes this request's error
    // unchanged.
    TRY(metric, metric_of(*m));
    TRY(content, core::encrypt_agent_turn_metric(sender, recipient, metric));
    return Json{{"content", content}};
  }
  if (op == "relay-url-authority") {
    TRY(url, pj::get_string(req, "url"));
    return Json{{"authority", core::relay_url_authority(url)}};
  }
  // Only this request fails; main records the text and goes on with the next one.
  return std::unexpected("unknown op: " + op);
}

}  // namespace

int main() {
  // Reads to the end of input before doing anything, so the caller must close its side before it
  // can expect an answer. The extra parentheses around the first argument keep the line from being
  // parsed as a function declaration.
  std::string input((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
  auto requests = pj::parse(input);
  // Input that is not an array is the one case that gives exit status 2. Requests that fail one by
  // one are reported in the output, and the status stays 0.
  if (!requests || !requests->is_array()) {
    std::fprintf(stderr, "core-driver: stdin must be a JSON array of requests\n");
    return 2;
  }
  Json results = Json::array();
  for (const Json& req : *requests) {
    auto result = run(req);
    // A failed request still takes its place in the array, so positions match the input: if the
    // second of three fails, the output is a result, an {"error":...} object and a result.
    results.push_back(result ? std::move(*result) : Json{{"error", result.error()}});
  }
  std::string out = pj::dump(results);
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fputc('\n', stdout);
  return 0;
}
