/*
 * Wraps a RestClient in the callables, keys and clocks of a RelayHttp, and reads the JSON that a
 * submission returns as accepted or refused.
 */
#include "vorn-acp/src/relay/relay_http.hpp"

#include "platform/async/asio.hpp"
#include "platform/json/json.hpp"
#include "platform/result/result.hpp"
#include "vorn-acp/src/relay/rest.hpp"

namespace vorn::acp {

using platform::json::Json;

RelayHttp RelayHttp::from(const relay::RestClient& client) {
  // Each callable holds its own client copy and its awaitable runs on that copy, so the RelayHttp
  // must outlive a call under way. The clocks are only borrowed from the runtime.
  return RelayHttp{
      [client](const Json& filters) { return client.query(filters); },
      [client](const Json& filters) { return client.count(filters); },
      [client](const platform::nostr::Event& event) { return client.submit_event(event); },
      client.keys(),
      client.runtime().clock,
      client.runtime().wall,
  };
}

vorn::Result<void, std::string> submission_accepted(const Json& answer) {
  if (answer.is_object()) {
    const auto accepted = answer.find("accepted");
    // Only a real boolean counts: {"accepted": "true"} falls through to the failure at the end, as
    // does the null that submit_event returns for an empty answer.
    if (accepted != answer.end() && accepted->is_boolean()) {
      if (accepted->get<bool>()) return {};
      const auto message = answer.find("message");
      const std::string why = message != answer.end() && message->is_string() ? message->get<std::string>() : "";
      return std::unexpected(why.empty() ? std::string("the relay refused the event")
                                         : "the relay refused the event: " + why);
    }
  }
  return std::unexpected(std::string("the relay's answer does not say the event was accepted"));
}

}  // namespace vorn::acp
