/*
 * Checks the exact bytes a connector replies with, what its deploy is handed, and where the
 * reading of a request stops. Request texts go to answer() with a connector whose deploy can
 * record its argument, so both ends of the decoding are seen without touching standard input. The
 * reply builders are called directly with fixed values. read_input is fed through a pipe, with a
 * second thread writing where the input can outgrow what the pipe holds. Replies are mostly
 * compared whole, so a reworded message has to be changed here too.
 */
#include "tarvel/vorn-connector-kit/protocol.hpp"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

#include <gtest/gtest.h>

#include "platform/result/result.hpp"

namespace vorn::sandbox_connector {
namespace {

using platform::json::Json;

constexpr std::string_view kRefusal = "deploy refused: relay-mesh";

// The input alone picks the outcome of a deploy: a null provider_config gives the failure "no
// config", any other gives "pod-1". `seen` is kept as a bare pointer, so the vector has to live as
// long as deploy may be called.
Connector test_connector(std::vector<DeployRequest>* seen = nullptr) {
  Connector c;
  c.info = {"kit", "0.1.0", 1, "A test connector", std::nullopt};
  c.relay_mesh_refusal = std::string(kRefusal);
  // The keys are out of order at both levels, so the expected reply (a, b, type and inside it y,
  // z) shows that nested objects are sorted too.
  c.config_schema = [] { return Json{{"type", "object"}, {"b", 1}, {"a", Json{{"z", 1}, {"y", 2}}}}; };
  c.deploy = [seen](DeployRequest r) -> vorn::Result<std::string, std::string> {
    // Recorded before the config is looked at, so a request whose deploy then fails is still seen.
    if (seen != nullptr) seen->push_back(r);
    if (r.provider_config.is_null()) return std::unexpected(std::string("no config"));
    return std::string("pod-1");
  };
  return c;
}

// A bare member without outer braces, to be joined into a larger object. It has just the two
// fields an agent cannot do without.
constexpr std::string_view kAgent = R"("agent":{"relay_url":"wss://r","private_key_nsec":"nsec1x"})";

// Both arguments are pasted in after a finished member, so each is either empty or starts with its
// own comma. For example `,"env_vars":null` ends up inside the agent object, after
// private_key_nsec, and an empty `rest` gives a request with no provider_config.
std::string deploy_with(std::string_view agent_members, std::string_view rest = R"(,"provider_config":{})") {
  return R"({"op":"deploy","agent":{"relay_url":"wss://r","private_key_nsec":"nsec1x")" + std::string(agent_members) +
         "}" + std::string(rest) + "}";
}

TEST(ConnectorProtocol, AnswersEachInputWithOneLine) {
  struct Case {
    std::string name;
    std::string input;
    std::string reply;  // exact, or a prefix when `prefix`
    // For replies that end in the JSON parser's own wording, which is not pinned here.
    bool prefix = false;
  };
  // The test connector has no identity_source, so the reply ends with the schema and the key does
  // not appear at all.
  const std::string info =
      R"({"ok":true,"name":"kit","version":"0.1.0","protocol_version":1,"description":"A test connector",)"
      R"("config_schema":{"a":{"y":2,"z":1},"b":1,"type":"object"}})"
      "\n";
  // The cases also fix the order of the checks: text that is not JSON fails first, then relay-mesh
  // is refused even with no "op", and only then are the fields read. A wrong type is reported with
  // its path, counted from zero: in ["a",true] the boolean is at args[1]. Numbers and booleans are
  // quoted in such an error but a string is not, since a key put in the wrong field would
  // otherwise come back in the reply.
  const std::vector<Case> cases = {
      {"info", R"({"op":"info"})", info},
      {"info ignores other members", R"({"op":"info","agent":5,"x":[1]})", info},
      {"white space around", " \n{\"op\":\"info\"}\t\n", info},
      {"last duplicate wins", R"({"op":"deploy","op":"info"})", info},
      {"deploy", "{\"op\":\"deploy\"," + std::string(kAgent) + R"(,"provider_config":{}})",
       "{\"ok\":true,\"agent_id\":\"pod-1\"}\n"},
      {"deploy failure text passed on", "{\"op\":\"deploy\"," + std::string(kAgent) + "}",
       "{\"ok\":false,\"error\":\"no config\"}\n"},
      {"empty input", "", R"({"ok":false,"error":"request is not valid JSON: )", true},
      {"trailing text", R"({"op":"info"} x)", R"({"ok":false,"error":"request is not valid JSON: )", true},
      {"a byte-order mark before the value", "\xEF\xBB\xBF{\"op\":\"info\"}",
       "{\"ok\":false,\"error\":\"request is not valid JSON: syntax error: a byte-order mark (U+FEFF) before the "
       "value at line 1, column 1\"}\n"},
      {"a byte-order mark after white space", " \xEF\xBB\xBF{\"op\":\"info\"}",
       R"({"ok":false,"error":"request is not valid JSON: )", true},
      {"relay mesh, trimmed", R"({"op":"info","agent":{"provider":"  relay-mesh "}})",
       "{\"ok\":false,\"error\":\"deploy refused: relay-mesh\"}\n"},
      {"relay mesh before op", R"({"agent":{"provider":"relay-mesh"}})",
       "{\"ok\":false,\"error\":\"deploy refused: relay-mesh\"}\n"},
      {"longer provider passes", R"({"op":"info","agent":{"provider":"relay-meshy"}})", info},
      {"provider not a string passes", R"({"op":"info","agent":{"provider":["relay-mesh"]}})", info},
      {"op with a capital", R"({"op":"Info"})",
       "{\"ok\":false,\"error\":\"could not understand the request: unknown variant \\\"Info\\\", expected `info` or "
       "`deploy` at `op`\"}\n"},
      {"no op", R"({"agent":{}})",
       "{\"ok\":false,\"error\":\"could not understand the request: missing field `op`\"}\n"},
      {"not an object", "[1]",
       "{\"ok\":false,\"error\":\"could not understand the request: invalid type: array, expected an object\"}\n"},
      {"op a number", R"({"op":7})",
       "{\"ok\":false,\"error\":\"could not understand the request: invalid type: number `7`, expected one of "
       "`info`, `deploy` at `op`\"}\n"},
      {"no agent", R"({"op":"deploy"})",
       "{\"ok\":false,\"error\":\"could not understand the request: missing field `agent`\"}\n"},
      {"no secret key", R"({"op":"deploy","agent":{"relay_url":"x"}})",
       "{\"ok\":false,\"error\":\"could not understand the request: missing field `private_key_nsec` at "
       "`agent`\"}\n"},
      {"no relay", R"({"op":"deploy","agent":{"private_key_nsec":"x"}})",
       "{\"ok\":false,\"error\":\"could not understand the request: missing field `relay_url` at `agent`\"}\n"},
      {"env value a number", deploy_with(R"(,"env_vars":{"A":"1","PORT":5})"),
       "{\"ok\":false,\"error\":\"could not understand the request: invalid type: number `5`, expected a string "
       "at `agent.env_vars.PORT`\"}\n"},
      {"env_vars null", deploy_with(R"(,"env_vars":null)"),
       "{\"ok\":false,\"error\":\"could not understand the request: invalid type: null, expected an object of "
       "strings at `agent.env_vars`\"}\n"},
      {"args element", deploy_with(R"(,"launch":{"args":["a",true]})"),
       "{\"ok\":false,\"error\":\"could not understand the request: invalid type: boolean `true`, expected a "
       "string at `agent.launch.args[1]`\"}\n"},
      {"string values are not echoed", deploy_with(R"(,"respond_to_allowlist":"nsec1secret")"),
       "{\"ok\":false,\"error\":\"could not understand the request: invalid type: string, expected an array of "
       "strings at `agent.respond_to_allowlist`\"}\n"},
      {"launch not an object", deploy_with(R"(,"launch":"x")"),
       "{\"ok\":false,\"error\":\"could not understand the request: invalid type: string, expected an object at "
       "`agent.launch`\"}\n"},
  };
  const Connector connector = test_connector();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string reply = answer(connector, c.input);
    if (c.prefix) {
      EXPECT_TRUE(reply.starts_with(c.reply)) << reply;
      EXPECT_TRUE(reply.ends_with("}\n")) << reply;
      // The first line break is the last byte, so the reply is one line whatever the parser's
      // message holds. The exact cases get this from the comparison itself.
      EXPECT_EQ(reply.find('\n'), reply.size() - 1);
    } else {
      EXPECT_EQ(reply, c.reply);
    }
  }
}

TEST(ConnectorProtocol, ReadsTheAgentBlockWithItsDefaults) {
  std::vector<DeployRequest> seen;
  const Connector connector = test_connector(&seen);
  // Null counts as absent for single optional values; unknown members are
  // ignored at every level.
  (void)answer(connector, deploy_with(R"(,"auth_tag":null,"respond_to":null,"launch":null,"provider":"local","x":1)",
                                      R"(,"provider_config":{"namespace":"n"},"extra":true)"));
  (void)answer(connector, deploy_with(R"(,"auth_tag":" t ","respond_to":"anyone","respond_to_allowlist":["a"],)"
                                      R"("env_vars":{"E":"1"},"launch":{"command":" c ","args":["-a","b,c"],)"
                                      R"("env":{"X":"2"},"policy_env":{"P":"3"},"owner_pubkey":null,"y":0})",
                                      ""));
  // Stops the test here if a request was refused, as the lines below index both entries. The
  // second request counts although its deploy answers "no config".
  ASSERT_EQ(seen.size(), 2u);
  // An absent env_vars gives an empty map, while an explicit null for it is refused, as the cases
  // above show. The optional members take null and absence alike.
  const AgentPayload& plain = seen[0].agent;
  EXPECT_EQ(plain.relay_url, "wss://r");
  EXPECT_EQ(plain.private_key_nsec, "nsec1x");
  EXPECT_FALSE(plain.auth_tag);
  EXPECT_FALSE(plain.respond_to);
  EXPECT_FALSE(plain.respond_to_allowlist);
  EXPECT_TRUE(plain.env_vars.empty());
  EXPECT_FALSE(plain.launch);
  // The outer parentheses keep the macro from splitting its arguments at the comma inside the
  // braces.
  EXPECT_EQ(seen[0].provider_config, (Json{{"namespace", "n"}}));

  const AgentPayload& full = seen[1].agent;
  // The blanks stay: decoding does not trim, unlike the relay-mesh check on "provider".
  EXPECT_EQ(full.auth_tag, " t ");
  EXPECT_EQ(full.respond_to, "anyone");
  EXPECT_EQ(full.respond_to_allowlist, (std::vector<std::string>{"a"}));
  EXPECT_EQ(full.env_vars, (StringMap{{"E", "1"}}));
  ASSERT_TRUE(full.launch);
  EXPECT_EQ(full.launch->command, " c ");
  // "b,c" stays one argument; a comma inside an element separates nothing.
  EXPECT_EQ(full.launch->args, (std::vector<std::string>{"-a", "b,c"}));
  EXPECT_EQ(full.launch->env, (StringMap{{"X", "2"}}));
  EXPECT_EQ(full.launch->policy_env, (StringMap{{"P", "3"}}));
  EXPECT_FALSE(full.launch->owner_pubkey);
  // The second request was built with an empty `rest`, and the missing config arrives as JSON
  // null.
  EXPECT_TRUE(seen[1].provider_config.is_null());
}

TEST(ConnectorProtocol, InfoReplyKeepsTheProtocolKeyOrder) {
  // With identity_source set, its key comes last, after the schema.
  ConnectorInfo info{"e2b", "0.1.0", 1, "Runs agents on E2B sandboxes (e2b.dev)", "control_plane"};
  EXPECT_EQ(info_reply(info, Json::object()),
            "{\"ok\":true,\"name\":\"e2b\",\"version\":\"0.1.0\",\"protocol_version\":1,\"description\":\"Runs "
            "agents on E2B sandboxes (e2b.dev)\",\"config_schema\":{},\"identity_source\":\"control_plane\"}\n");
  // The line break inside the text is escaped, so the only raw one is the end of the reply.
  EXPECT_EQ(error_reply("a \"b\"\n"), "{\"ok\":false,\"error\":\"a \\\"b\\\"\\n\"}\n");
  EXPECT_EQ(deployed_reply("sbx-1"), "{\"ok\":true,\"agent_id\":\"sbx-1\"}\n");
}

TEST(ConnectorProtocol, RelayMeshRefusalNamesWhereTheAgentWouldRun) {
  // The first argument brings its own article, because it is put into the sentence as it stands.
  EXPECT_EQ(relay_mesh_refusal("a pod", "Kubernetes"),
            "deploy refused: this agent is configured for shared compute (relay-mesh), which runs on the relay rather "
            "than in a pod. Switch the agent to a local runtime before deploying it to Kubernetes.");
}

// The request is read up to its bound and no further: a writer that goes
// on past it is refused without the rest being held.
TEST(ConnectorProtocol, ReadsTheRequestUpToItsBound) {
  // The writer learns of the refusal from its failed write.
  ::signal(SIGPIPE, SIG_IGN);
  struct Case {
    std::string name;
    std::size_t size;
    std::size_t limit;
    bool ok;
  };
  // The bound itself is still accepted. 200000 bytes take several writes of 65536 (three full ones
  // and 3392 more), so the limit has to hold over the sum of the reads, not for one of them.
  const std::vector<Case> cases = {
      {"empty", 0, 16, true},
      {"at the bound", 200000, 200000, true},
      {"one byte past it", 200001, 200000, false},
      {"far past it", std::size_t{64} << 20, 200000, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // fds[0] is the end read from, fds[1] the end written to. A pipe holds a limited amount, so
    // writing the larger sizes from this thread before reading would block for good.
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    // Writes until done or the reader has gone.
    std::thread writer([fd = fds[1], size = c.size] {
      // Blanks are valid UTF-8, which leaves the size as the only reason to refuse.
      const std::string chunk(65536, ' ');
      for (std::size_t left = size; left > 0;) {
        const ssize_t n = ::write(fd, chunk.data(), std::min(left, chunk.size()));
        // Once the read end is closed the write fails with -1 instead of ending the process,
        // because SIGPIPE is ignored.
        if (n <= 0) break;
        left -= static_cast<std::size_t>(n);
      }
      ::close(fd);
    });
    // For an accepted size this returns only after the writer has closed its end, which is what
    // marks the end of the input.
    auto read = read_input(fds[0], c.limit);
    ::close(fds[0]);
    // Joined only after the read end is closed. In the case far past the bound the writer may be
    // blocked on a full pipe, and closing the other end is what makes its write fail and lets the
    // thread finish.
    writer.join();
    EXPECT_EQ(read.has_value(), c.ok);
    if (read) {
      EXPECT_EQ(read->size(), c.size);
    } else {
      EXPECT_EQ(read.error(), "the request is larger than " + std::to_string(c.limit) + " bytes");
    }
  }
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // Three bytes fit in the pipe, so no thread is needed. 0xFF occurs nowhere in UTF-8 and stands
  // second, hence offset 1 in the message.
  ASSERT_EQ(::write(fds[1], "{\xff}", 3), 3);
  ::close(fds[1]);
  // The limit is well above the three bytes, so the refusal can only come from the encoding.
  auto read = read_input(fds[0], 16);
  ::close(fds[0]);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error(), "stream did not contain valid UTF-8 (invalid byte at offset 1)");
}

}  // namespace
}  // namespace vorn::sandbox_connector
