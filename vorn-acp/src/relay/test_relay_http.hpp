#pragma once
// A scripted relay HTTP side for the tests of the turn's relay reads and
// writes: every request is recorded, each answer comes from the test's
// script, and a script may leave a request unanswered (it then waits on
// the manual clock until the caller's time limit gives up on it).

#include <deque>
#include <functional>
#include <optional>
#include <vector>

#include "platform/async/async.hpp"
#include "platform/json/json.hpp"
#include "platform/time/time.hpp"
#include "vorn-acp/src/relay/relay_http.hpp"
#include "vorn-core/test_keys.hpp"

namespace vorn::acp::testing {

// A 64-hex event id made of the number's digits, zero-padded.
inline std::string hex_id(int n) {
  std::string s = std::to_string(n);
  return std::string(64 - s.size(), '0') + s;
}

struct ScriptedRelay {
  // One scripted reply: a JSON answer, a relay error, or silence.
  struct Reply {
    std::optional<RelayHttp::Answer> answer;  // absent: never answers
    static Reply json(platform::json::Json value) { return Reply{RelayHttp::Answer(std::move(value))}; }
    static Reply error(std::string text) {
      return Reply{RelayHttp::Answer(std::unexpected(relay::RelayError::http(std::move(text))))};
    }
    static Reply silence() { return Reply{}; }
  };

  platform::async::ManualClock* clock = nullptr;
  platform::time::ManualClock wall{platform::time::Timestamp{1700000000, 123000000}};

  std::vector<platform::json::Json> queries;  // each a filter list
  std::vector<platform::json::Json> counts;
  std::vector<platform::nostr::Event> submitted;
  // Consulted in order; when empty, queries answer [] and submissions are
  // accepted.
  std::deque<Reply> query_script;
  std::deque<Reply> count_script;
  std::deque<Reply> submit_script;
  // Answers a query from its filters instead of the script, when set.
  std::function<platform::json::Json(const platform::json::Json&)> query_answerer;

  RelayHttp http(platform::nostr::SecretKey keys = core::testing::agent_key()) {
    return RelayHttp{
        [this](const platform::json::Json& f) { return take(query_script, queries, f, query_answerer); },
        [this](const platform::json::Json& f) { return take(count_script, counts, f, nullptr); },
        [this](const platform::nostr::Event& e) {
          submitted.push_back(e);
          return reply(next(submit_script, Reply::json(accepted())));
        },
        std::move(keys),
        clock,
        &wall,
    };
  }

  static platform::json::Json accepted() {
    return platform::json::Json{{"event_id", ""}, {"accepted", true}, {"message", ""}};
  }

 private:
  static Reply next(std::deque<Reply>& script, Reply fallback) {
    if (script.empty()) return fallback;
    Reply r = std::move(script.front());
    script.pop_front();
    return r;
  }
  [[nodiscard]] platform::async::awaitable<RelayHttp::Answer> take(
      std::deque<Reply>& script, std::vector<platform::json::Json>& log, const platform::json::Json& filters,
      const std::function<platform::json::Json(const platform::json::Json&)>& answerer) {
    log.push_back(filters);
    if (answerer) return reply(Reply::json(answerer(filters)));
    return reply(next(script, Reply::json(platform::json::Json::array())));
  }
  [[nodiscard]] platform::async::awaitable<RelayHttp::Answer> reply(Reply r) {
    if (r.answer) co_return std::move(*r.answer);
    co_await platform::async::sleep_for(*clock, std::chrono::hours(1));
    co_return std::unexpected(relay::RelayError::timeout());
  }
};

}  // namespace vorn::acp::testing
