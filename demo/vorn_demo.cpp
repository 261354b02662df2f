// Publishes one signed channel message to a relay, reads it back over the
// relay's HTTP query and verifies it, printing each step.
//
//   vorn-demo <relay-url>

#include <cstdio>
#include <string>

#include "platform/async/block_on.hpp"
#include "platform/json/json.hpp"
#include "platform/nostr/event.hpp"
#include "platform/nostr/keys.hpp"
#include "platform/nostr/relay_url.hpp"
#include "platform/uuid/uuid.hpp"
#include "vorn-cli/src/client/client.hpp"
#include "vorn-core/verification.hpp"
#include "vorn-sdk/builders/messages.hpp"

namespace {

namespace nostr = vorn::platform::nostr;
namespace json = vorn::platform::json;
using vorn::cli::client::VornClient;

// Returns the status as well as printing, so a step can report and end the run in one co_return
// statement; the 1 becomes the process's exit status through run and main.
int fail(const std::string& step, const std::string& why) {
  std::fprintf(stderr, "demo: %s failed: %s\n", step.c_str(), why.c_str());
  return 1;
}

// Takes the relay address by value, so the coroutine's own frame holds it across each co_await. A
// reference would point at the temporary string main builds from argv[1].
vorn::platform::async::awaitable<int> run(std::string relay) {
  auto key = nostr::SecretKey::generate();
  if (!key) co_return fail("key generation", key.error().message());
  // Read before the key is moved into the client below; after that move this function no longer
  // holds a key to ask.
  const std::string pubkey = key->public_key().to_hex();
  auto client = VornClient::create(nostr::http_base_url(relay), std::move(*key));
  if (!client) co_return fail("client set-up", client.error().message());
  std::printf("identity     %s (%s)\n", pubkey.c_str(), client->public_key().to_npub().c_str());
  std::printf("relay        %s\n", client->base_url().c_str());

  // A new random channel id on each run, so messages of earlier runs are not in the same channel.
  const auto channel = vorn::platform::uuid::Uuid::v4();
  auto unsigned_event =
      vorn::sdk::builders::build_message(channel, "Hello from the Vorn tooling 👋", std::nullopt, {}, false, {}, {});
  if (!unsigned_event) co_return fail("building the message", unsigned_event.error().message());
  auto event = client->sign_event(*unsigned_event);
  if (!event) co_return fail("signing", event.error().message());
  std::printf("signed       kind %u, id %s\n", event->kind, event->id.c_str());
  std::printf("             %s\n", nostr::to_json(*event).c_str());

  auto answer = co_await client->submit_event(*event);
  if (!answer) co_return fail("publishing to /events", answer.error().message());
  std::printf("published    %s\n", answer->c_str());

  json::Json filter = json::Json::object();
  // Filters by the id just signed, so one match is the right answer and anything else is an error.
  filter["ids"] = json::Json::array();
  filter["ids"].push_back(event->id);
  auto body = co_await client->query(filter);
  if (!body) co_return fail("querying /query", body.error().message());
  auto events = json::parse(*body);
  // The order matters: the parse result is tested before it is dereferenced, and the array test
  // comes before the size. An empty array, meaning the relay did not return the event, ends here
  // too.
  if (!events || !events->is_array() || events->size() != 1)
    co_return fail("reading the query answer", "expected one event, got: " + *body);
  auto back = nostr::event_from_json((*events)[0]);
  if (!back) co_return fail("parsing the event read back", back.error().message());
  std::printf("read back    id %s, content \"%s\"\n", back->id.c_str(), back->content.c_str());

  if (auto ok = vorn::core::verify_event(*back); !ok) co_return fail("verifying", ok.error().message());
  // Verification looks only at the event read back, so another validly signed event would pass it.
  // This comparison ties the answer to the event that was sent.
  if (back->id != event->id || back->content != event->content)
    co_return fail("comparing", "the relay changed the event");
  std::printf("verified     id and BIP-340 signature check out; the event came back unchanged\n");
  co_return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: vorn-demo <relay-url>\n");
    // Wrong usage exits with 2, a failed step with 1.
    return 2;
  }
  vorn::asio::io_context ctx;
  return vorn::platform::async::block_on(ctx, run(argv[1]));
}
