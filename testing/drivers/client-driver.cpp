// Test driver for the command line's relay client: one operation per run,
// taken from the arguments; the relay, key and owner attestation come from
// VORN_RELAY_URL, VORN_PRIVATE_KEY and VORN_AUTH_TAG as for `vorn`.
//
//   client-driver query <filter>...           the answer body of one /query
//   client-driver query-pages <filter> [max]  {"events":[...]} (query_pages)
//   client-driver query-all <filter>          {"events":[...]}
//   client-driver query-bounded <filter> <n>  {"events":[...]}
//   client-driver get-authed <path> | get-public <path>
//   client-driver post-json <path> <json>
//   client-driver submit <draft>              {"event":{...},"answer":"<body>"}
//   client-driver ws-publish <draft>          {"event":{...},"answer":"<body>"}
//   client-driver upload <file>               the blob descriptor
//   client-driver download <media> <out|->    {"size":n,"sha256":hex}, bytes written to <out>
//
// A draft is {"kind":n,"content":"...","tags":[...],"created_at":n?,"unchecked":bool?}.
// A failure is the client's error line on stderr and its exit status.

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "platform/async/asio.hpp"
#include "platform/async/block_on.hpp"
#include "platform/json/json.hpp"
#include "platform/nostr/crypto.hpp"
#include "platform/nostr/keys.hpp"
#include "platform/nostr/relay_url.hpp"
#include "vorn-cli/src/client/client.hpp"
#include "vorn-cli/src/error.hpp"
#include "vorn-sdk/nip_oa.hpp"

namespace json = vorn::platform::json;
namespace nostr = vorn::platform::nostr;
namespace client = vorn::cli::client;
using json::Json;
using vorn::cli::CliError;

namespace {

using vorn::cli::Result;

// Lets a failing branch of run end with `co_return fail(...)`: the message goes out through
// print_error, and the number returned here becomes the exit status of the process by way of main.
int fail(const CliError& error) {
  vorn::cli::print_error(error);
  return error.exit_status();
}

void print_line(const std::string& line) { std::printf("%s\n", line.c_str()); }

// Wraps the parser's message in a user error, so a malformed argument ends the run through fail
// just as an error from the client does.
Result<Json> parse_json(const char* text) {
  auto parsed = json::parse(text);
  if (!parsed) return std::unexpected(CliError::user("bad JSON argument: " + parsed.error().message()));
  return std::move(*parsed);
}

// Settings are checked in a fixed order and the first problem is the one reported: a missing key,
// then a key that does not parse, then a malformed tag. With both a bad key and a bad tag, only
// the key is mentioned.
Result<client::VornClient> make_client() {
  const char* relay = std::getenv("VORN_RELAY_URL");
  const char* secret = std::getenv("VORN_PRIVATE_KEY");
  if (secret == nullptr) return std::unexpected(CliError::auth("VORN_PRIVATE_KEY is required"));
  auto key = nostr::SecretKey::parse(secret);
  if (!key) return std::unexpected(CliError::key("invalid VORN_PRIVATE_KEY: " + key.error().message()));
  std::optional<vorn::sdk::nip_oa::ParsedAuthTag> tag;
  std::optional<std::string> header;
  // A variable set to nothing counts as unset, and both `tag` and `header` then stay nullopt. They
  // are filled together or not at all.
  if (const char* text = std::getenv("VORN_AUTH_TAG"); text != nullptr && *text != '\0') {
    auto parsed = vorn::sdk::nip_oa::parse_auth_tag(text);
    if (!parsed) return std::unexpected(CliError::auth("VORN_AUTH_TAG is malformed: " + parsed.error().message()));
    // The header is dumped from the parsed tag, so the spacing of the environment text does not
    // carry over. This has to come before the move on the next line, which leaves `parsed` in a
    // moved-from state.
    header = json::dump(Json(parsed->tag()));
    tag = std::move(*parsed);
  }
  // The fallback address applies only when the variable is missing altogether.
  return client::VornClient::create(nostr::http_base_url(relay ? relay : "http://localhost:3000"), std::move(*key),
                                    std::move(tag), std::move(header));
}

// Fields left out of the draft take defaults: {"content":"hi"} becomes an event of kind 1 with
// that content and no tags.
Result<nostr::Event> sign_draft(const client::VornClient& vorn, const Json& draft) {
  nostr::UnsignedEvent event;
  event.kind = draft.value("kind", 1);
  event.content = draft.value("content", "");
  for (const auto& tag : draft.value("tags", Json::array())) event.tags.push_back(tag.get<std::vector<std::string>>());
  // Stays nullopt when the draft gives no time, which leaves the choice to the signing call.
  std::optional<std::int64_t> created_at;
  if (draft.contains("created_at")) created_at = draft["created_at"].get<std::int64_t>();
  // Both calls get the same event and time, so "unchecked" changes nothing but which signing
  // method is used.
  if (draft.value("unchecked", false)) return vorn.sign_event_unchecked(event, created_at);
  return vorn.sign_event(event, created_at);
}

std::string events_line(const std::vector<Json>& events) { return json::dump(Json{{"events", events}}); }

// The event is parsed back from its own text so that it nests as an object, while the answer stays
// a string even when it holds JSON. An answer of {"ok":true} is printed as "{\"ok\":true}". The
// dereference relies on to_json writing valid JSON.
std::string write_line(const nostr::Event& event, const std::string& answer) {
  Json out = Json::object();
  out["event"] = *json::parse(nostr::to_json(event));
  out["answer"] = answer;
  return json::dump(out);
}

// Takes the arguments by value because a coroutine may be suspended after its caller has moved on:
// the vector lives in the coroutine frame, and the pointers that `arg` hands out point into it.
vorn::asio::awaitable<int> run(std::vector<std::string> args) {
  if (args.empty()) co_return fail(CliError::user("usage: client-driver <op> [args...]"));
  // The client is built before the operation is looked at, so even an unknown operation needs a
  // valid key, and without one the key error is what gets reported.
  auto made = make_client();
  if (!made) co_return fail(made.error());
  const client::VornClient& vorn = *made;
  const std::string op = args[0];
  // Position 0 is the operation itself, so operands start at 1. A missing operand reads as an
  // empty string instead of running past the vector; for a JSON operand this ends as a "bad JSON
  // argument" error.
  const auto arg = [&](std::size_t i) -> const char* { return i < args.size() ? args[i].c_str() : ""; };

  if (op == "query") {
    std::vector<Json> filters;
    // All filters are parsed before anything is sent, so one malformed filter means that no
    // request goes out.
    for (std::size_t i = 1; i < args.size(); ++i) {
      auto f = parse_json(arg(i));
      if (!f) co_return fail(f.error());
      filters.push_back(std::move(*f));
    }
    // No co_await inside ?: (GCC 12 miscompiles it).
    Result<std::string> body = std::string();
    // A single filter goes out through query and any other number through query_multi, including
    // none at all, which passes an empty list.
    if (filters.size() == 1) {
      body = co_await vorn.query(std::move(filters[0]));
    } else {
      body = co_await vorn.query_multi(std::move(filters));
    }
    if (!body) co_return fail(body.error());
    print_line(*body);
    co_return 0;
  }
  if (op == "query-pages" || op == "query-all" || op == "query-bounded") {
    auto filter = parse_json(arg(1));
    if (!filter) co_return fail(filter.error());
    // The empty vector only gives the Result a starting state; one of the branches below
    // overwrites it before it is read.
    Result<std::vector<Json>> events = std::vector<Json>{};
    if (op == "query-all") {
      events = co_await vorn.query_all(std::move(*filter));
    } else if (op == "query-bounded") {
      events = co_await vorn.query_all_bounded(std::move(*filter), static_cast<std::uint32_t>(std::stoul(arg(2))));
    } else if (args.size() > 2) {
      // The size counts the operation and the filter, so more than 2 means a maximum was given.
      // Without one, nullopt is passed instead of a number.
      events = co_await vorn.query_pages(std::move(*filter), static_cast<std::uint32_t>(std::stoul(arg(2))));
    } else {
      events = co_await vorn.query_pages(std::move(*filter), std::nullopt);
    }
    if (!events) co_return fail(events.error());
    print_line(events_line(*events));
    co_return 0;
  }
  if (op == "get-authed" || op == "get-public") {
    Result<std::string> body = std::string();
    if (op == "get-authed") {
      body = co_await vorn.get_authed(arg(1));
    } else {
      body = co_await vorn.get_public(arg(1));
    }
    if (!body) co_return fail(body.error());
    print_line(*body);
    co_return 0;
  }
  if (op == "post-json") {
    auto value = parse_json(arg(2));
    if (!value) co_return fail(value.error());
    auto body = co_await vorn.post_json_authed(arg(1), std::move(*value));
    if (!body) co_return fail(body.error());
    print_line(*body);
    co_return 0;
  }
  if (op == "submit" || op == "ws-publish") {
    auto draft = parse_json(arg(1));
    if (!draft) co_return fail(draft.error());
    // The event is signed once, and this same object is both sent and printed, so the id in the
    // output is the id of the event handed to the client.
    auto event = sign_draft(vorn, *draft);
    if (!event) co_return fail(event.error());
    Result<std::string> answer = std::string();
    if (op == "submit") {
      answer = co_await vorn.submit_event(*event);
    } else {
      answer = co_await vorn.publish_ephemeral_event(*event);
    }
    if (!answer) co_return fail(answer.error());
    // Printed only once the send has succeeded; after a failure the signed event does not appear
    // in the output.
    print_line(write_line(*event, *answer));
    co_return 0;
  }
  if (op == "upload") {
    auto blob = co_await vorn.upload_file(arg(1));
    if (!blob) co_return fail(blob.error());
    print_line(client::blob_descriptor_to_json(*blob));
    co_return 0;
  }
  if (op == "download") {
    auto bytes = co_await vorn.download_media(arg(1));
    if (!bytes) co_return fail(bytes.error());
    const std::string out = arg(2);
    // "-" only skips the file. The bytes do not go to standard output in either case, which
    // carries just the JSON line with size and digest.
    if (out != "-") {
      // Binary mode keeps line endings from being translated. The stream closes at the end of this
      // block, before the line below is printed.
      std::ofstream file(out, std::ios::binary);
      file.write(bytes->data(), static_cast<std::streamsize>(bytes->size()));
    }
    // Size and digest are taken from the bytes in memory, not read back from the file.
    print_line(json::dump(Json{{"size", bytes->size()}, {"sha256", nostr::sha256_hex(*bytes)}}));
    co_return 0;
  }
  // Each branch above ends in co_return, so this is reached only when no operation matched.
  co_return fail(CliError::user("unknown operation: " + op));
}

}  // namespace

int main(int argc, char** argv) {
  // Skips the program name, which makes args[0] the operation that run expects.
  std::vector<std::string> args(argv + 1, argv + argc);
  vorn::asio::io_context io;
  const int status = vorn::platform::async::block_on(io, run(std::move(args)));
  std::fflush(stdout);
  return status;
}
