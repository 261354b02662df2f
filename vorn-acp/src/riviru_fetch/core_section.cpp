/*
 * Fetches the agent's core record from the relay and turns it into a prompt section.
 * core_section_for_turn sets the time limit around build_core_section, which sends one query and
 * passes the candidates to decode_core_body. Throughout, a success without text means that no core
 * exists and leads to the onboarding hint, while an error leads to no section; the two must not be
 * merged.
 */
#include "vorn-acp/src/riviru_fetch/core_section.hpp"

#include "platform/async/async.hpp"
#include "platform/json/json.hpp"
#include "platform/log/log.hpp"
#include "platform/nostr/event.hpp"
#include "platform/result/result.hpp"
#include "vorn-acp/src/prompt_framing/framing.hpp"
#include "vorn-core/riviru.hpp"

namespace vorn::acp {

namespace async = platform::async;
namespace log = platform::log;
namespace nostr = platform::nostr;
namespace riviru = core::riviru;
using platform::json::Json;

namespace {

constexpr std::string_view kCoreSectionLogTarget = "riviru::core";
constexpr std::size_t kCoreQueryLimit = 16;

// The agent's core record for the owner, as one filter list.
Json core_filters(const nostr::SecretKey& agent, const nostr::PublicKey& owner) {
  Json filter = Json::object();
  filter["kinds"] = Json::array({riviru::kKind});
  filter["authors"] = Json::array({agent.public_key().to_hex()});
  // The tag is derived from the key shared by agent and owner, so it matches only records built
  // for this same pair.
  filter["#d"] = Json::array({riviru::d_tag(riviru::conversation_key(agent, owner), riviru::kCoreSlug)});
  filter["#p"] = Json::array({owner.to_hex()});
  filter["limit"] = kCoreQueryLimit;
  return Json::array({std::move(filter)});
}

}  // namespace

// Keeps the candidates that parse, verify and decrypt, and lets select_head choose among those
// alone, so an unusable newer record cannot hide an older good one.
vorn::Result<std::optional<std::string>, std::string> decode_core_body(const std::vector<Json>& candidates,
                                                                       const nostr::SecretKey& agent,
                                                                       const nostr::PublicKey& owner) {
  if (candidates.empty()) return std::optional<std::string>{};
  std::size_t verified = 0;
  std::optional<std::string> last_error;
  std::vector<nostr::Event> decrypted;
  std::vector<riviru::Body> bodies;
  for (const auto& candidate : candidates) {
    auto event = nostr::event_from_json(candidate);
    if (!event || !nostr::verify_remembered(*event)) continue;
    // Counts candidates with a good signature, decrypted or not. The count decides which of the
    // two errors is returned when nothing could be decrypted.
    ++verified;
    auto body = riviru::validate_and_decrypt(*event, agent.public_key(), owner, agent, owner);
    if (!body) {
      last_error = body.error().message();
      continue;
    }
    // Both vectors grow together, so one index gives an event and its body; the lookup of the head
    // below relies on that.
    decrypted.push_back(std::move(*event));
    bodies.push_back(std::move(*body));
  }
  if (!decrypted.empty()) {
    const auto head = riviru::select_head(decrypted);
    for (std::size_t i = 0; i < decrypted.size(); ++i) {
      if (decrypted[i].id != head->id) continue;
      if (const auto* core_record = bodies[i].as_core()) return std::optional<std::string>(core_record->profile);
      // The chosen record decrypts but is not a core record, which counts as having no core and
      // not as a failure.
      return std::optional<std::string>{};
    }
  }
  if (verified > 0) {
    // Two verified but undecryptable candidates give "2 core candidate(s) returned", followed by
    // the error of the later one. The run of 18 spaces is part of the text the tests compare.
    return std::unexpected(std::to_string(verified) + " core candidate(s) returned but none decryptable" +
                           std::string(18, ' ') + "(last error: " + last_error.value_or("unknown") + ")");
  }
  return std::unexpected(std::string("relay returned core candidate(s) that could not be parsed or verified"));
}

// Keys are taken by value because the coroutine may outlive the caller's arguments; relay is a
// reference and must live until it completes.
async::awaitable<std::optional<std::string>> build_core_section(const RelayHttp& relay, nostr::SecretKey agent,
                                                                nostr::PublicKey owner) {
  auto answer = co_await relay.query(core_filters(agent, owner));
  vorn::Result<std::optional<std::string>, std::string> body;
  if (!answer) {
    body = std::unexpected("relay query failed: " + answer.error().message());
  } else if (!answer->is_array()) {
    body = std::unexpected(std::string("relay query returned non-array"));
  } else {
    body = decode_core_body(answer->get<std::vector<Json>>(), agent, owner);
  }
  if (!body) {
    log::warn(kCoreSectionLogTarget,
              "core fetch failed: " + body.error() +
                  " — emitting no section to avoid confusing a relay outage with an absent core");
    co_return std::nullopt;
  }
  co_return semantic_section("core-memory", body->has_value() ? std::string_view(**body) : kCoreOnboardingHint);
}

async::awaitable<std::optional<std::string>> core_section_for_turn(const RelayHttp& relay, nostr::SecretKey agent,
                                                                   nostr::PublicKey owner, std::string channel) {
  auto section =
      co_await async::with_timeout(*relay.clock, build_core_section(relay, std::move(agent), owner), kCoreFetchLimit);
  // The outer result tells whether the limit was kept, the inner optional whether there is a
  // section. The logged 3000 is a literal and has to be changed along with kCoreFetchLimit.
  if (!section) {
    log::warn(kCoreSectionLogTarget, "core fetch timed out — emitting no section",
              {{"channel", channel}, {"timeout_ms", std::int64_t{3000}}});
    co_return std::nullopt;
  }
  if (*section) {
    log::info(kCoreSectionLogTarget, "injected NIP-AE core section into system prompt",
              {{"channel", channel}, {"section_len", static_cast<std::uint64_t>((*section)->size())}});
  }
  co_return std::move(*section);
}

}  // namespace vorn::acp
