/*
 * Posts events to the relay and works out what became of each write when the answer is lost or
 * unclear. `submit_event` has two paths. Moderation kinds get a verdict per attempt from
 * `moderation_step` and are sent again only after a failed connection or a rate-limit refusal.
 * Other kinds are retried more freely, while a flag remembers whether an earlier attempt may have
 * been stored; a later "duplicate" is then settled by reading the event back with `head_filter`.
 * The answer readers take raw text and treat malformed JSON as an ordinary case.
 */
#include "vorn-cli/src/client/submit.hpp"

#include <cstdio>
#include <cstdlib>
#include <utility>

#include "platform/json/json.hpp"
#include "platform/nostr/relay_url.hpp"
#include "vorn-cli/src/client/client.hpp"
#include "vorn-cli/src/client/detail.hpp"
#include "vorn-cli/src/output.hpp"

namespace vorn::cli::client {

namespace json = platform::json;
namespace http = platform::http;
namespace nostr = platform::nostr;

// Both ends belong to the range. The result picks the path in `submit_event`, so widening the
// range also stops those kinds from being resent after a time-out.
bool is_moderation_kind(std::uint32_t kind) { return kind >= kFirstModerationKind && kind <= kLastModerationKind; }

bool is_stored_event_exhaustion_ambiguous(const CliError& error) {
  switch (error.category()) {
    case CliError::Category::Network: {
      // A connect failure rules out ambiguity before the other flags are looked at, since the
      // request never reached the relay. A time-out while connecting therefore counts as not
      // stored.
      const NetworkError& n = *error.network_error();
      // An answer whose head arrived but whose body could not be read (too
      // large, say) came from a relay that had the event.
      return !n.is_connect() && (n.is_timeout() || n.is_send() || n.is_receive() || n.lost_body_status() != 0);
    }
    case CliError::Category::Relay:
      // These are the statuses a gateway gives when the server behind it fails or is slow, so they
      // do not tell whether the write was handled. A 500 or 429 counts as settled.
      return error.status() >= 502 && error.status() <= 504;
    default:
      return false;
  }
}

namespace {

// Gives nothing for text that is not a JSON object or whose "message" is absent or not a string.
// An empty message is still a value.
std::optional<std::string> message_of(std::string_view answer) {
  const auto parsed = json::parse(answer);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const auto it = parsed->find("message");
  if (it == parsed->end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

// The colon matters: "duplicate: already have this event" matches, "duplicated" does not.
bool is_duplicate_answer(std::string_view answer) {
  const auto message = message_of(answer);
  return message && (*message == "duplicate" || message->starts_with("duplicate:"));
}

std::string normalize_write_response(std::string_view answer) {
  const auto parsed = json::parse(answer);
  // One of the two members is enough to treat the text as a write answer; the other is then filled
  // in below.
  if (!parsed || !parsed->is_object() || (!parsed->contains("event_id") && !parsed->contains("accepted"))) {
    return std::string(answer);
  }
  const Json& in = *parsed;
  const auto accepted = in.find("accepted");
  const auto event_id = in.find("event_id");
  const auto message = in.find("message");
  Json out = Json::object();
  // Only the boolean true counts as accepted; the string "true" gives false.
  out["accepted"] = accepted != in.end() && accepted->is_boolean() && accepted->get<bool>();
  out["event_id"] = event_id != in.end() && event_id->is_string() ? event_id->get<std::string>() : std::string();
  out["message"] = message != in.end() && message->is_string() ? message->get<std::string>() : std::string();
  return json::dump(out);
}

// Text that is not JSON prints as `{}`, and JSON that is not an object passes through without the
// new member. On an accepted answer, an existing member of the same name is replaced.
std::string create_response_line(std::string_view answer, std::string_view key, std::string_view value) {
  auto parsed = json::parse(answer);
  Json out = parsed ? std::move(*parsed) : Json::object();
  if (out.is_object()) {
    const auto accepted = out.find("accepted");
    if (accepted != out.end() && accepted->is_boolean() && accepted->get<bool>()) out[std::string(key)] = value;
  }
  return json::dump(out);
}

void print_create_response(std::string_view answer, std::string_view key, std::string_view value) {
  const std::string line = create_response_line(answer, key, value) + "\n";
  write_stdout(line);
}

std::optional<std::string> extract_relay_message_field(std::string_view answer) {
  const auto parsed = json::parse(answer);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  // An "error" member settles the matter even when it is not text:
  // `{"error":{"x":1},"message":"m"}` gives nothing, not "m".
  if (const auto it = parsed->find("error"); it != parsed->end()) {
    if (it->is_string()) return it->get<std::string>();
    return std::nullopt;
  }
  if (const auto it = parsed->find("message"); it != parsed->end() && it->is_string()) return it->get<std::string>();
  return std::nullopt;
}

std::optional<std::string> extract_relay_response_field(std::string_view answer, std::string_view field) {
  constexpr std::string_view kPrefix = "response:";
  const auto message = message_of(answer);
  if (!message || !message->starts_with(kPrefix)) return std::nullopt;
  // The reply is JSON inside a JSON string, so it takes a second parse. For the message
  // `response:{"workflow_id":"wf-1"}` the text after the prefix is parsed, and the field
  // "workflow_id" gives "wf-1".
  const auto reply = json::parse(std::string_view(*message).substr(kPrefix.size()));
  if (!reply || !reply->is_object()) return std::nullopt;
  const auto it = reply->find(std::string(field));
  if (it == reply->end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

Json head_filter(std::uint32_t kind, std::string_view pubkey, std::string_view id, std::string_view d_tag) {
  Json filter = Json::object();
  // These are the Nostr kind classes. Kind 10002 is looked up by author and kind, 30617 also by
  // its "d" value, and 9 or 20001 by id. Asking for the slot rather than the id shows which event
  // stands there now.
  const bool replaceable = kind == 0 || kind == 3 || (kind >= 10000 && kind < 20000);
  const bool addressable = kind >= 30000 && kind < 40000;
  if (replaceable || addressable) {
    filter["kinds"] = Json::array({kind});
    filter["authors"] = Json::array({std::string(pubkey)});
    if (addressable) filter["#d"] = Json::array({std::string(d_tag)});
  } else {
    filter["ids"] = Json::array({std::string(id)});
  }
  filter["limit"] = 1;
  return filter;
}

// ---- submission ----

namespace {

std::string kind_text(const nostr::Event& event) { return std::to_string(event.kind); }

std::string first_d_tag(const nostr::Event& event) {
  for (const auto& tag : event.tags) {
    // The first "d" tag decides, and a bare one reads as an empty value, the same as having no
    // such tag.
    if (!tag.empty() && tag[0] == "d") return tag.size() > 1 ? tag[1] : std::string();
  }
  return {};
}

// One moderation attempt's verdict: the answer, a wait before trying again,
// or a final error.
struct ModerationStep {
  // Exactly one of the three members is set. `submit_event` tests the answer, then the error, and
  // then dereferences the wait unchecked, so a new return must keep to this.
  std::optional<std::string> answer;
  std::optional<std::chrono::milliseconds> retry_after;
  std::optional<CliError> error;
};

// The verdict on an answer whose status arrived; `lost` is the failure that
// took its body, when one did.
ModerationStep moderation_answer(const http::Response& response, const NetworkError* lost, unsigned attempt,
                                 std::uint32_t kind) {
  const bool last = attempt + 1 == RETRY_MAX_ATTEMPTS;
  const std::string unknown = "moderation command (kind " + std::to_string(kind) + ") outcome unknown: ";
  if (response.status == 429) {
    const std::string& body = response.body;
    // A body that is not JSON is searched as it stands, so a plain "rate-limited: ..." text is
    // recognised too.
    const std::string message = extract_relay_message_field(body).value_or(body);
    // Without the relay's prefix a 429 does not prove that the command was refused. A 429 whose
    // body was lost ends here as well, since its text reads as empty.
    if (!message.starts_with(kRateLimitedPrefix)) return {.error = CliError::delivery_unknown(unknown + "HTTP 429")};
    // No attempt follows, so the last one must report an error and not a wait.
    if (last) return {.error = CliError::relay(429, cut_relay_error_text(body))};
    if (const auto wait = rate_limit_wait(message, parse_retry_after(response))) return {.retry_after = *wait};
    return {.retry_after = jitter_delay(attempt)};
  }
  if (response.status >= 502 && response.status <= 504) {
    return {.error = CliError::delivery_unknown(unknown + "HTTP " + std::to_string(response.status))};
  }
  // Comes after the status checks because a 429 or 502-504 is decided without the body. For the
  // rest, even a 200, the lost body held the relay's verdict.
  if (lost != nullptr) return {.error = CliError::delivery_unknown(unknown + "response body lost: " + lost->display())};
  auto handled = handle_response(http::Response(response));
  if (!handled) return {.error = std::move(handled.error())};
  return {.answer = std::move(*handled)};
}

ModerationStep moderation_step(Result<http::Response> sent, unsigned attempt, std::uint32_t kind) {
  if (sent) return moderation_answer(*sent, nullptr, attempt, kind);
  const bool last = attempt + 1 == RETRY_MAX_ATTEMPTS;
  const std::string unknown = "moderation command (kind " + std::to_string(kind) + ") outcome unknown: ";
  CliError& error = sent.error();
  if (error.category() != CliError::Category::Network) return {.error = std::move(error)};
  const NetworkError& n = *error.network_error();
  // Must come before the checks on the kind of failure, or a status that did arrive would be
  // ignored.
  if (const int status = n.lost_body_status(); status != 0) {
    // The status arrived and decides; the body reads as empty text.
    http::Response head;
    head.status = status;
    return moderation_answer(head, &n, attempt, kind);
  }
  // Nothing was sent, so trying again cannot run the command twice. Once connected, the failures
  // below may have struck after the relay acted, and they end the submission.
  if (n.is_connect()) {
    if (last) return {.error = std::move(error)};
    return {.retry_after = jitter_delay(attempt)};
  }
  if (n.is_timeout() || n.is_send() || n.is_receive()) {
    return {.error = CliError::delivery_unknown(unknown + n.display())};
  }
  return {.error = std::move(error)};
}

}  // namespace

std::string accepted_answer(std::string_view event_id) {
  Json out = Json::object();
  out["accepted"] = true;
  out["event_id"] = std::string(event_id);
  out["message"] = "";
  return json::dump(out);
}

Task<Result<std::string>> VornClient::submit_event(nostr::Event event, ResendCheck before_resend) const {
  const auto impl = impl_;
  const std::string url = nostr::relay_endpoint(impl->base_url, "/events");
  // Serialised once, so each attempt sends the same event under the same id. That lets a
  // "duplicate" answer or a read-back be matched to this write.
  const std::string body = nostr::to_json(event);

  if (is_moderation_kind(event.kind)) {
    for (unsigned attempt = 0; attempt < RETRY_MAX_ATTEMPTS; ++attempt) {
      auto sent = co_await run_on(
          impl->pool(), [&]() { return send_authed(*impl, http::Method::Post, url, &body, kWriteAnswerMaxBytes); });
      ModerationStep step = moderation_step(std::move(sent), attempt, event.kind);
      if (step.answer) co_return std::move(*step.answer);
      if (step.error) co_return std::unexpected(std::move(*step.error));
      co_await sleep_for(*step.retry_after);
    }
    // On the last attempt a step holds an answer or an error, never a wait, so the loop always
    // returns.
    unreachable("loop exhausts all RETRY_MAX_ATTEMPTS");
  }

  // Whether an attempt may have stored the event although its answer was
  // lost: then a "duplicate" answer may be our own write, and a later clean
  // failure (a refused connection, a 400) does not undo that attempt.
  bool maybe_stored = false;
  const auto attempt = [&]() { return authed_attempt(*impl, http::Method::Post, url, &body, kWriteAnswerMaxBytes); };
  Result<std::string> answer = co_await run_on(impl->pool(), attempt);
  // `n` counts the resends, so `n - 1` is the zero-based number of the attempt that just failed:
  // after the first failure `retry_delay` gets 0.
  for (unsigned n = 1; !answer && n < RETRY_MAX_ATTEMPTS; ++n) {
    // Recorded before the retry decision and never cleared. After a time-out followed by a refused
    // connection, the outcome is still open.
    maybe_stored = maybe_stored || is_stored_event_exhaustion_ambiguous(answer.error());
    const auto delay = retry_delay(answer.error(), n - 1);
    if (!delay) break;
    co_await sleep_for(*delay);
    if (before_resend) {
      // While this write waited, a rival may have stored its version and
      // seen it stand; the same event sent now could replace it.
      auto verdict = co_await before_resend();
      if (!verdict) {
        // A conflict is passed on as it is, even if an attempt may have been stored. Other errors
        // of the check become an unknown outcome in that case, since they say nothing about the
        // write.
        if (maybe_stored && verdict.error().category() != CliError::Category::Conflict)
          co_return std::unexpected(CliError::delivery_unknown(
              "stored event (kind " + kind_text(event) +
              ") outcome unknown: reading its record before sending it again failed: " + verdict.error().message()));
        co_return std::unexpected(std::move(verdict.error()));
      }
      if (*verdict == Resend::Stored) co_return accepted_answer(event.id);
    }
    answer = co_await run_on(impl->pool(), attempt);
  }
  if (!answer) {
    // The failure of the final attempt leaves the loop without passing the check at its top, so it
    // is counted here.
    maybe_stored = maybe_stored || is_stored_event_exhaustion_ambiguous(answer.error());
    if (maybe_stored) {
      co_return std::unexpected(
          CliError::delivery_unknown("stored event (kind " + kind_text(event) +
                                     ") outcome unknown after all attempts: " + answer.error().message()));
    }
    co_return answer;
  }
  // A "duplicate" with no doubtful attempt before it is not from a lost answer of this call, so it
  // is returned unchanged.
  if (!maybe_stored || !is_duplicate_answer(*answer)) co_return answer;

  // Read the head back: if it is this very event, the retried write stored it.
  auto head = co_await query(head_filter(event.kind, event.pubkey, event.id, first_d_tag(event)));
  if (!head) {
    co_return std::unexpected(CliError::delivery_unknown(
        "stored event (kind " + kind_text(event) +
        ") outcome unknown: the relay answered a retry with \"duplicate\" and reading the event back failed: " +
        head.error().message()));
  }
  const auto events = json::parse(*head);
  if (events && events->is_array() && !events->empty() && (*events)[0].is_object()) {
    const auto id = (*events)[0].find("id");
    // The slot must hold this very id. An empty result or another event leaves the relay's
    // "duplicate" answer standing.
    if (id != (*events)[0].end() && id->is_string() && id->get<std::string>() == event.id) {
      co_return accepted_answer(event.id);
    }
  }
  co_return answer;
}

}  // namespace vorn::cli::client
