/*
 * Checks the sidecar from request text to response line. Most tests run dispatch on MemoryClient,
 * which answers from a list of boxes, fails on demand and notes the calls it gets, so no network
 * is involved. Others test the command line and the address rule directly, and the transport tests
 * build the real HTTP client, two of them against a scripted local server. Secrets held for
 * redaction outlive a single dispatch, so the test that registers them clears them before each
 * case and at its end.
 */
#include "tarvel/vorn-backend-modal/sidecar/sidecar.hpp"

#include <deque>

#include <gtest/gtest.h>

#include "platform/testing/env.hpp"
#include "platform/testing/http_server.hpp"
#include "tarvel/vorn-backend-modal/sidecar/command_line.hpp"
#include "tarvel/vorn-backend-modal/sidecar/http_client.hpp"
#include "tarvel/vorn-connector-kit/redact.hpp"

namespace vorn::modal_sidecar {
namespace {

// An in-memory service: sandboxes with exit codes, scripted failures per
// call, and every call noted.
class MemoryClient : public ModalClient {
 public:
  // The tests fill this by position, so the order of the members matters: a new one belongs at the
  // end, with a default.
  struct Box {
    std::string id;
    std::map<std::string, std::string> tags;
    std::optional<int> exit_code;
    bool poll_fails = false;
    std::string created_at;
    bool poll_not_found = false;  // a poll behind the listing
  };
  std::vector<Box> boxes;
  // The keys read are app, image, create, list and terminate. Polls fail through the flags of a
  // Box instead, and lookups fail when no box has the id.
  std::map<std::string, std::string> fail;  // call -> error text
  // How many matching sandboxes are listed before the error. It takes one more match to trigger:
  // with 1, the second match is replaced by the error; with a single match the listing ends
  // normally.
  std::optional<std::size_t> listing_breaks_at;
  // Each noting call adds its entry before it looks for a scripted failure, so failed calls show
  // up too.
  std::vector<std::string> calls;
  // The parameters of the last create that succeeded; a scripted failure leaves them unchanged.
  SandboxParams created;
  int detached = 0;

  Result<std::string> app_get_or_create(const std::string& name, const std::string& environment,
                                        const Deadline&) override {
    calls.push_back("app " + name + " in '" + environment + "'");
    if (fail.contains("app")) return std::unexpected(ModalError{fail["app"]});
    return "ap-1";
  }
  Result<std::string> image_from_registry(const std::string& reference, const Deadline&) override {
    calls.push_back("image " + reference);
    if (fail.contains("image")) return std::unexpected(ModalError{fail["image"]});
    return "im-1";
  }
  Result<Sandbox> create_sandbox(const std::string& app, const std::string& image, const SandboxParams& p,
                                 const Deadline&) override {
    calls.push_back("create " + app + " " + image);
    if (fail.contains("create")) return std::unexpected(ModalError{fail["create"]});
    created = p;
    return Sandbox{"sb-new"};
  }
  // Hands out a queue filled in advance. An error is an item like the others, so it surfaces only
  // when next() reaches it.
  class Listing : public SandboxListing {
   public:
    std::deque<Result<Sandbox>> items;
    std::optional<Result<Sandbox>> next() override {
      if (items.empty()) return std::nullopt;
      // Moved out before pop_front, which destroys the element.
      auto v = std::move(items.front());
      items.pop_front();
      return v;
    }
  };
  Result<std::unique_ptr<SandboxListing>> list_sandboxes(const std::map<std::string, std::string>& tags,
                                                         const std::string& environment, const Deadline&) override {
    calls.push_back("list in '" + environment + "'");
    if (fail.contains("list")) return std::unexpected(ModalError{fail["list"]});
    auto listing = std::make_unique<Listing>();
    for (const auto& b : boxes) {
      bool match = true;
      // A box matches when it has each requested tag with an equal value; an empty filter would
      // match all boxes.
      for (const auto& [k, v] : tags) match = match && b.tags.contains(k) && b.tags.at(k) == v;
      if (!match) continue;
      // The queue's size is the number of matches so far, since boxes that do not match never
      // enter it.
      if (listing_breaks_at && listing->items.size() == *listing_breaks_at) {
        listing->items.push_back(std::unexpected(ModalError{"stream reset"}));
        break;
      }
      listing->items.push_back(Sandbox{b.id, b.created_at});
    }
    return listing;
  }
  // Sets not_found for an unknown id, which status turns into "gone". created_at stays empty, as
  // only a listing gives it.
  Result<Sandbox> lookup_sandbox(const std::string& id, const Deadline&) override {
    calls.push_back("lookup " + id);
    for (const auto& b : boxes)
      if (b.id == id) return Sandbox{id};
    return std::unexpected(ModalError{"not_found: sandbox " + id + " not found", true});
  }
  // poll_fails gives a plain error and poll_not_found one with the flag set, which find reports as
  // "unknown" and "provisioning".
  Result<std::optional<int>> poll(const Sandbox& s, const Deadline&) override {
    calls.push_back("poll " + s.id);
    for (const auto& b : boxes)
      if (b.id == s.id) {
        if (b.poll_fails) return std::unexpected(ModalError{"poll broke"});
        if (b.poll_not_found) return std::unexpected(ModalError{"not_found: sandbox " + s.id + " not found", true});
        return b.exit_code;
      }
    // An id without a box polls as running.
    return std::optional<int>{};
  }
  // Only notes the call: the box stays, so a later lookup still finds it.
  Result<void> terminate(const Sandbox& s, const Deadline&) override {
    calls.push_back("terminate " + s.id);
    if (fail.contains("terminate")) return std::unexpected(ModalError{fail["terminate"]});
    return {};
  }
  // Counted so that a test can check that a handle was released.
  void detach(Sandbox&) override { ++detached; }
  void close() override {}
};

// MemoryClient ignores deadlines, so this value only fills the parameter.
const Deadline kLater = Deadline::after(std::chrono::seconds(60));
// Matched as plain text against the tag; no test here needs it to be a real key.
const std::string kKey(64, 'a');

// A parse failure is recorded, but the test goes on with an empty Request, which dispatch answers
// as an unknown op.
Request req(std::string json) {
  auto r = parse_request(json);
  EXPECT_TRUE(r.has_value()) << json;
  return r.value_or(Request{});
}

// The one good input combines a null text, an unknown key, a null inside the spec and text after
// the value, none of which may fail the parse.
TEST(SidecarRequest, ReadsTheFirstValueAndRefusesWrongTypes) {
  auto r = parse_request(R"({"op":"create","id":null,"extra":[1],"spec":{"name":"n","cpu_milli":4000,
    "env":{"A":"1"},"tags":{"t":"v"},"region":null}} trailing text)");
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->op, "create");
  EXPECT_EQ(r->id, "");
  ASSERT_TRUE(r->spec.has_value());
  EXPECT_EQ(r->spec->cpu_milli, 4000u);
  EXPECT_EQ(r->spec->env.at("A"), "1");
  EXPECT_EQ(r->spec->region, "");

  struct Case {
    const char* input;
    // Only the start is compared, so the JSON parser's own wording can change without breaking the
    // cases.
    const char* starts;
  };
  const Case bad[] = {
      {"", "request is not valid JSON: "},
      {"not json", "request is not valid JSON: "},
      {R"({"op":7})", "request is not valid JSON: field `op` must be a string"},
      {R"({"op":"create","spec":{"cpu_milli":-1}})", "request is not valid JSON: field `spec.cpu_milli`"},
      {R"({"op":"create","spec":{"env":{"A":1}}})", "request is not valid JSON: field `spec.env.A` must be a string"},
      {"[1]", "request is not valid JSON: "},
  };
  for (const auto& c : bad) {
    auto e = parse_request(c.input);
    ASSERT_FALSE(e.has_value()) << c.input;
    // Searching backwards from position 0 can match only at the start, so a result of 0 means
    // "starts with".
    EXPECT_EQ(e.error().rfind(c.starts, 0), 0u) << e.error();
  }
  EXPECT_EQ(req(R"({"op":"find","op":"status"})").op, "status");  // the later member wins
}

// Each operation must refuse a missing input before it reaches the service. "Find" with a capital
// shows that ops are case-sensitive, and the quoted op shows that quotes and newlines are escaped
// in the error.
TEST(SidecarDispatch, UnknownOpsAndMissingInputs) {
  MemoryClient client;
  struct Case {
    const char* request;
    const char* error;
  };
  const Case cases[] = {
      {R"({"op":"Find"})", "unknown op \"Find\""},
      {R"({})", "unknown op \"\""},
      {R"({"op":"a\"b\n"})", "unknown op \"a\\\"b\\n\""},
      {R"({"op":"find"})", "find requires a pubkey"},
      {R"({"op":"create"})", "create requires a spec"},
      {R"({"op":"status"})", "status requires an id"},
      {R"({"op":"terminate","id":null})", "terminate requires an id"},
  };
  for (const auto& c : cases) {
    Response r = dispatch(client, req(c.request), kLater);
    EXPECT_FALSE(r.ok) << c.request;
    EXPECT_EQ(r.error, c.error);
  }
  // One client serves all the cases, so a single early call in any of them would show here.
  EXPECT_TRUE(client.calls.empty());
}

// Each listed sandbox is polled in turn, with when it was made where the
// listing says; one whose poll does not find it (a store behind the
// listing) is provisioning: listed, it has not ended.
TEST(SidecarFind, PollsEachListedSandboxInOrder) {
  MemoryClient client;
  const std::map<std::string, std::string> mine{{kPubkeyTag, kKey}};
  // sb-other has another key, so it must be filtered out and its exit code 3 never appear. The
  // other four give one state each: running, exited, provisioning and unknown.
  client.boxes = {{"sb-1", mine, std::nullopt, false, "2025-01-01T00:00:00.5Z"},
                  {"sb-other", {{kPubkeyTag, "b"}}, 3},
                  {"sb-2", mine, 0},
                  {"sb-gone", mine, std::nullopt, false, "2025-01-01T00:00:01Z", true},
                  {"sb-3", mine, std::nullopt, true}};
  Response r =
      dispatch(client, req(R"({"op":"find","pubkey":")" + kKey + R"(","app":"x","environment":"dev"})"), kLater);
  ASSERT_TRUE(r.ok) << r.error;
  // Comparing the whole line also fixes the key order, the exit code 0 being written and
  // created_at being left out where it is empty.
  EXPECT_EQ(encode_response(r),
            R"({"ok":true,"instances":[{"id":"sb-1","state":"running","created_at":"2025-01-01T00:00:00.5Z"},)"
            R"({"id":"sb-2","state":"exited","exit_code":0},)"
            R"({"id":"sb-gone","state":"provisioning","created_at":"2025-01-01T00:00:01Z"},)"
            R"({"id":"sb-3","state":"unknown"}]})"
            "\n");
  EXPECT_EQ(client.calls.front(), "list in 'dev'");

  // Without a match the answer is still a success, just without "instances".
  MemoryClient none;
  EXPECT_EQ(encode_response(dispatch(none, req(R"({"op":"find","pubkey":"k"})"), kLater)), "{\"ok\":true}\n");

  // sb-1 is queued, sb-other is skipped, and sb-2 finds one item queued, so the error takes its
  // place. The answer is then the error alone, although sb-1 was already polled.
  client.listing_breaks_at = 1;
  r = dispatch(client, req(R"({"op":"find","pubkey":")" + kKey + R"("})"), kLater);
  EXPECT_EQ(r.error, "sandbox listing failed: stream reset");
  // Here the list call itself fails, before any item, which has its own error text. The break set
  // above no longer matters, as this failure is checked first.
  client.fail["list"] = "deadline exceeded";
  r = dispatch(client, req(R"({"op":"find","pubkey":")" + kKey + R"("})"), kLater);
  EXPECT_EQ(r.error, "could not list sandboxes: deadline exceeded");
}

// Covers the full spec, then the region and the smaller cpu request, then a failure at each of the
// three service calls.
TEST(SidecarCreate, AsksForTheSpecAndAnswersTheId) {
  MemoryClient client;
  Response r = dispatch(client, req(R"({"op":"create","spec":{"name":"vorn-agent-abc","image":"reg/img:1",
    "app":"vorn-agents","environment":"dev","region":"","cpu_milli":4000,"memory_mib":2048,"timeout_secs":60,
    "env":{"K":"v"},"tags":{"vorn.managed-by":"vorn-backend-modal"}}})"),
                        kLater);
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(encode_response(r), "{\"ok\":true,\"id\":\"sb-new\"}\n");
  // The exact list proves both the order and that the ids from the first two calls reach the
  // third.
  EXPECT_EQ(client.calls,
            (std::vector<std::string>{"app vorn-agents in 'dev'", "image reg/img:1", "create ap-1 im-1"}));
  // 4000 / 2000 = 2.0 cores.
  EXPECT_DOUBLE_EQ(client.created.cpu, 2.0);
  EXPECT_TRUE(client.created.regions.empty());
  EXPECT_EQ(client.created.memory_mib, 2048u);
  EXPECT_EQ(client.created.timeout_secs, 60u);
  EXPECT_EQ(client.created.name, "vorn-agent-abc");
  // The handle is released once after a successful create.
  EXPECT_EQ(client.detached, 1);

  MemoryClient pinned;
  r = dispatch(pinned, req(R"({"op":"create","spec":{"app":"a","cpu_milli":1000,"region":"ap-south"}})"), kLater);
  ASSERT_TRUE(r.ok);
  // 1000 / 2000 = 0.5 core.
  EXPECT_DOUBLE_EQ(pinned.created.cpu, 0.5);
  EXPECT_EQ(pinned.created.regions, std::vector<std::string>{"ap-south"});

  struct Case {
    const char* call;
    const char* error;
  };
  // A failed image and a failed create share one text; only the app failure names what was asked
  // for, with the quote in its name escaped.
  const Case failures[] = {
      {"app", "could not resolve app \"my\\\"app\": forbidden"},
      {"image", "could not create the sandbox: forbidden"},
      {"create", "could not create the sandbox: forbidden"},
  };
  for (const auto& c : failures) {
    // A fresh client per case keeps an earlier scripted failure from stopping the operation
    // sooner.
    MemoryClient failing;
    failing.fail[c.call] = "forbidden";
    r = dispatch(failing, req(R"({"op":"create","spec":{"app":"my\"app"}})"), kLater);
    EXPECT_EQ(r.error, c.error);
  }
}

TEST(SidecarStatusAndTerminate, LookUpThenActAndDetach) {
  MemoryClient client;
  client.boxes = {{"sb-run", {}, std::nullopt}, {"sb-done", {}, 0}, {"sb-sick", {}, std::nullopt, true}};
  struct Case {
    const char* request;
    const char* line;
  };
  // sb-gone has no box, so its lookup reports not_found and status answers "gone" with ok true.
  // sb-sick is found but its poll breaks, which has to stay a failure.
  const Case cases[] = {
      {R"({"op":"status","id":"sb-run"})", "{\"ok\":true,\"state\":\"running\"}\n"},
      {R"({"op":"status","id":"sb-done"})", "{\"ok\":true,\"state\":\"exited\",\"exit_code\":0}\n"},
      {R"({"op":"status","id":"sb-sick"})",
       "{\"ok\":false,\"error\":\"could not poll sandbox sb-sick: poll broke\"}\n"},
      {R"({"op":"status","id":"sb-gone"})", "{\"ok\":true,\"state\":\"gone\"}\n"},
      {R"({"op":"terminate","id":"sb-run"})", "{\"ok\":true}\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(encode_response(dispatch(client, req(c.request), kLater)), c.line);
  // Set after the table, whose terminate case needs the call to succeed.
  client.fail["terminate"] = "already gone";
  EXPECT_EQ(dispatch(client, req(R"({"op":"terminate","id":"sb-done"})"), kLater).error,
            "could not terminate sandbox sb-done: already gone");
}

TEST(SidecarResponse, EscapesMarkupCharactersAndControls) {
  // The space after each hex escape matters: such an escape takes in all the hex digits that
  // follow it, so a letter like "b" placed there would change the byte.
  Response r = failure("<b>&\"\\\n\t\x01 \xe2\x80\xa8 \xff é");
  EXPECT_EQ(encode_response(r),
            "{\"ok\":false,\"error\":\"\\u003cb\\u003e\\u0026\\\"\\\\\\n\\t\\u0001 \\u2028 \ufffd é\"}\n")
      << "a byte that is not UTF-8 becomes U+FFFD";
}

TEST(SidecarCommandLine, DeadlineFormsHelpAndMistakes) {
  struct Case {
    std::vector<std::string> args;
    std::uint64_t deadline;  // when it parses
    int status;              // -1: parses
    const char* starts;
  };
  // No argument gives 600 seconds. One or two dashes work, with the value after "=" or as the next
  // argument; further arguments are ignored, and 0 is a valid deadline. Help ends with status 0
  // and mistakes with 2, and the errors name the flag with one dash however it was typed.
  const Case cases[] = {
      {{}, 600, -1, ""},
      {{"--deadline-secs=5"}, 5, -1, ""},
      {{"-deadline-secs=0"}, 0, -1, ""},
      {{"--deadline-secs", "7"}, 7, -1, ""},
      {{"-deadline-secs", "8", "extra"}, 8, -1, ""},
      {{"--help"}, 0, 0, "Usage of vorn-modal-sidecar:"},
      {{"-h"}, 0, 0, "Usage of vorn-modal-sidecar:"},
      {{"--deadline-secs=abc"}, 0, 2, "invalid value \"abc\" for flag -deadline-secs: parse error\nUsage"},
      {{"--deadline-secs=-1"}, 0, 2, "invalid value \"-1\" for flag -deadline-secs: parse error"},
      {{"--deadline-secs=99999999999999999999"},
       0,
       2,
       "invalid value \"99999999999999999999\" for flag -deadline-secs: value out of range"},
      {{"--deadline-secs"}, 0, 2, "flag needs an argument: -deadline-secs"},
      {{"--verbose"}, 0, 2, "flag provided but not defined: -verbose\nUsage"},
  };
  for (const auto& c : cases) {
    auto r = parse_command_line(c.args);
    // A negative status marks the cases that parse; only those compare the deadline.
    if (c.status < 0) {
      ASSERT_TRUE(r.has_value()) << r.error().text;
      EXPECT_EQ(*r, c.deadline);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().status, c.status);
      EXPECT_EQ(r.error().text.rfind(c.starts, 0), 0u) << r.error().text;
    }
  }
}

// Decided on the host the URL parser reads, never on a prefix of the text.
TEST(SidecarTransport, TheTokenGoesOverHttpsOrToThisMachine) {
  const char* kClear = "MODAL_SERVER_URL would send the Modal token unencrypted to ";
  struct Case {
    const char* url;
    std::string refusal;  // empty: allowed
  };
  const Case cases[] = {
      {"https://modal.example", ""},
      {"https://10.0.0.1:8443/base", ""},
      {"http://127.0.0.1:9000", ""},
      {"http://127.8.0.1", ""},
      {"http://localhost:9000", ""},
      {"http://[::1]:9000", ""},
      {"HTTP://LOCALHOST", ""},
      {"http://modal.example", std::string(kClear) +
                                   "modal.example, which is not this machine; use https (plain http is accepted only "
                                   "for a loopback address)"},
      {"http://localhost.modal.example", std::string(kClear) +
                                             "localhost.modal.example, which is not this machine; use https (plain "
                                             "http is accepted only for a loopback address)"},
      {"http://127.0.0.1@modal.example", std::string(kClear) +
                                             "modal.example, which is not this machine; use https (plain http is "
                                             "accepted only for a loopback address)"},
      {"http://127.0.0.1@ip6-localhost:9", std::string(kClear) +
                                               "ip6-localhost, which is not this machine; use https (plain http is "
                                               "accepted only for a loopback address)"},
      {"http://127.0.0.1\\@modal.example/", std::string(kClear) +
                                                "http://127.0.0.1\\@modal.example/, which is not this machine; use "
                                                "https (plain http is accepted only for a loopback address)"},
      {"http://0.0.0.0", std::string(kClear) +
                             "0.0.0.0, which is not this machine; use https (plain http is accepted only for a "
                             "loopback address)"},
      {"ws://127.0.0.1", "MODAL_SERVER_URL must be an https URL, or http to a loopback address"},
      {"modal.example", "MODAL_SERVER_URL is not a URL (relative URL without a base)"},
      {"",
       "MODAL_SERVER_URL is not set, and vorn-modal-sidecar cannot talk to https://api.modal.com: it speaks its "
       "own JSON-over-HTTPS protocol (POST <server>/v1/<call>), not Modal's; set MODAL_SERVER_URL to the base URL "
       "of a service that speaks it"},
  };
  for (const auto& c : cases) {
    // No refusal and an empty text compare as equal here, so "" in the table means allowed.
    EXPECT_EQ(refuse_server_url(c.url).value_or(""), c.refusal) << c.url;
  }
  // A refused address is never asked: the call fails before a request.
  auto client = make_http_client(ClientSettings{"http://modal.example:1", "id", "secret", ""});
  auto app = client->app_get_or_create("vorn-agents", "", Deadline::after(std::chrono::seconds(5)));
  ASSERT_FALSE(app.has_value());
  // The right side is an optional, and an empty one never equals a string, so this also checks
  // that the address was refused at all.
  EXPECT_EQ(app.error().message(), refuse_server_url("http://modal.example:1"));
}

// A service that answers after the operation's deadline: the call ends at
// the deadline as "deadline exceeded", whatever fraction of a millisecond is
// left when it starts, never as the HTTP layer's own time-out.
TEST(SidecarTransport, AnAnswerPastTheDeadlineIsTheDeadline) {
  using namespace std::chrono_literals;
  namespace t = platform::testing;
  // The answer itself is valid, so the delay is the only reason the call can fail.
  t::ScriptedHttpServer server([](const t::ReceivedRequest&) {
    t::ScriptedAnswer a;
    a.raw = t::http_response(200, {}, R"({"app_id":"ap-1"})");
    a.delay = 30s;
    return a;
  });
  auto client = make_http_client(ClientSettings{server.url(""), "id", "secret", ""});
  // The steps catch rounding: with 999 us on top, a wait cut to whole milliseconds would end after
  // 100 ms, just before the deadline.
  for (const auto fraction : {0us, 500us, 900us, 999us}) {
    const Deadline deadline(Deadline::Clock::now() + 100ms + fraction);
    auto app = client->app_get_or_create("vorn-agents", "", deadline);
    ASSERT_FALSE(app.has_value()) << fraction.count() << " us";
    EXPECT_EQ(app.error().message(), kDeadlineExceeded) << fraction.count() << " us";
    // Fails if the call gave up early, even when the error text is right.
    EXPECT_TRUE(deadline.expired());
  }
}

// The service's failure text quoting what it was sent: every secret the
// sidecar holds (the sandbox's environment, the Modal tokens) is redacted
// before the text is cut, so that the cut cannot leave the start of one.
TEST(SidecarTransport, TheServicesTextIsRedactedBeforeItIsCut) {
  namespace t = platform::testing;
  // An agent key: the cut at 4096 bytes would leave "nsec1" and the first
  // 37 of its 52 data characters.
  const std::string nsec = "nsec1vl029mgpspedva04g90vltkh6fvh240zqtv9k0t9af8935ke9laqsnlfe5";
  // Has characters that a markup-safe encoder escapes, so the spelling in the answer can differ
  // from the value held.
  const std::string token_secret = "as-Pa55&w<rd>-0123456789";
  // Places the key across the cut: 4050 is below 4096, and 4050 plus the key's 63 characters is
  // above it.
  const std::string padding(4050, '.');
  struct Case {
    const char* name;
    std::string answer;
    // A part rather than the whole secret, since a cut could leave a fragment that a search for
    // the full text would miss.
    std::string gone;  // what must not show, in part
  };
  const auto modal_error = [](std::string message) {
    return R"({"error":{"code":"invalid_argument","message":")" + message + R"("}})";
  };
  const Case cases[] = {
      {"a message that quotes the key at the cut", modal_error(padding + "x" + nsec), nsec.substr(0, 20)},
      {"a body that is not the service's error", padding + nsec, nsec.substr(0, 20)},
      {"a message that quotes the token as Go writes it",
       modal_error(R"(bearer as-Pa55\u0026w\u003crd\u003e-0123456789)"), "0123456789"},
  };
  for (const auto& c : cases) {
    // The cases use the same secrets, so values still held from the one before could hide that
    // this run failed to register its own.
    sandbox_connector::forget_held_secrets();
    // The app and image calls succeed, so the error text comes from the sandbox creation, the call
    // that carries the environment.
    t::ScriptedHttpServer server([&](const t::ReceivedRequest& r) {
      t::ScriptedAnswer a;
      if (r.target == "/v1/apps/get-or-create") {
        a.raw = t::http_response(200, {}, R"({"app_id":"ap-1"})");
      } else if (r.target == "/v1/images/from-registry") {
        a.raw = t::http_response(200, {}, R"({"image_id":"im-1"})");
      } else {
        a.raw = t::http_response(400, {}, c.answer);
      }
      return a;
    });
    // These must be in place before settings_from_environment reads them, and they stay alive
    // until the case ends.
    const t::EnvVar id("MODAL_TOKEN_ID", "ak-test-id");
    const t::EnvVar secret("MODAL_TOKEN_SECRET", token_secret);
    const t::EnvVar url("MODAL_SERVER_URL", server.url(""));
    auto settings = settings_from_environment();
    ASSERT_TRUE(settings.has_value());
    auto client = make_http_client(std::move(*settings));
    Request request;
    request.op = "create";
    request.spec = CreateSpec{};
    request.spec->app = "vorn-agents";
    request.spec->image = "ghcr.io/x/harness@sha256:" + std::string(64, 'a');
    request.spec->env = {{"NOSTR_PRIVATE_KEY", nsec}, {"VORN_RELAY_URL", "wss://relay.example"}};
    const Response r = dispatch(*client, request, Deadline::after(std::chrono::seconds(30)));
    ASSERT_FALSE(r.ok) << c.name;
    // The sidecar's own prefix has to survive the redaction.
    EXPECT_EQ(r.error.rfind("could not create the sandbox: ", 0), 0u) << c.name << ": " << r.error.substr(0, 200);
    // Needed beside the next check, which would also pass if the service's text had been dropped
    // altogether.
    EXPECT_NE(r.error.find("[redacted]"), std::string::npos) << c.name;
    EXPECT_EQ(r.error.find(c.gone), std::string::npos) << c.name << ": " << r.error.substr(r.error.size() - 120);
  }
  // Leaves nothing held that could redact text in a test that runs later in the same process.
  sandbox_connector::forget_held_secrets();
}

}  // namespace
}  // namespace vorn::modal_sidecar
