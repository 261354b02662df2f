// Strict event reader, from text and from an already parsed value: both
// paths agree, and an event read writes back to a text read as the same event.

#include "platform/nostr/event.hpp"

#include "fuzz/fuzz.hpp"
#include "platform/json/json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace nostr = vorn::platform::nostr;
  namespace json = vorn::platform::json;
  const auto text = vorn::fuzz::as_text(data, size);

  auto event = nostr::event_from_json(text);
  if (auto value = json::parse(text)) {
    auto from_value = nostr::event_from_json(*value);
    vorn::fuzz::check(from_value.has_value() == event.has_value(), "text and value readers disagree on", text);
  }
  if (!event) {
    (void)event.error().message();
    return 0;
  }
  (void)nostr::compute_id(*event);
  const auto written = nostr::to_json(*event);
  auto again = nostr::event_from_json(written);
  vorn::fuzz::check(again.has_value(), "written event not readable", written);
  vorn::fuzz::check(nostr::to_json(*again) == written, "event changed on the way back", written);
  return 0;
}
