// Identity, environment, fingerprint and the pod and Secret builders.
#include <gtest/gtest.h>

#include "platform/nostr/keys.hpp"
#include "vorn-backend-kubernetes/src/env.hpp"
#include "vorn-backend-kubernetes/src/intent.hpp"
#include "vorn-backend-kubernetes/src/naming.hpp"
#include "vorn-backend-kubernetes/src/pod.hpp"

namespace vorn::backend_kubernetes {
namespace {

using platform::json::Json;
namespace kit = vorn::sandbox_connector;

// Builds a working key without a key literal in the source. Read as a number the bytes give 7,
// which lies in the range a secp256k1 secret must have, so the result of from_bytes is
// dereferenced without a check.
std::string test_nsec() {
  std::array<std::uint8_t, 32> bytes{};
  bytes[31] = 7;
  return platform::nostr::SecretKey::from_bytes(bytes)->to_nsec();
}

// Rebuilds the expected texts from id->pubkey, so no key digits are written into the test, then
// feeds from_nsec inputs that must all end in the same error text.
TEST(AgentIdentity, ComesFromTheSecretKey) {
  // Blanks, a newline and a tab around the key must be trimmed before decoding.
  auto id = AgentIdentity::from_nsec(" \n" + test_nsec() + "\t ");
  ASSERT_TRUE(id) << id.error();
  EXPECT_EQ(id->pubkey.size(), 64u);
  EXPECT_EQ(id->pubkey.find_first_not_of("0123456789abcdef"), std::string::npos);
  const Labels labels = id->labels();
  // Comparing the whole map also fails on an extra label. The full key would not fit here: a
  // Kubernetes label value holds at most 63 characters and the key has 64 digits.
  EXPECT_EQ(labels, (Labels{{"app.kubernetes.io/managed-by", "vorn-backend-kubernetes"},
                            {"vorn.dev/agent-pubkey", id->pubkey.substr(0, 32)},
                            {"vorn.dev/binding-version", "1"}}));
  EXPECT_EQ(id->pod_name(), "vorn-agent-" + id->pubkey.substr(0, 12));
  EXPECT_EQ(id->secret_name("000000ff"), id->pod_name() + "-000000ff");
  // In a label selector the comma means "and", so both labels must match. The binding version
  // takes no part in the selection.
  EXPECT_EQ(id->selector(), "vorn.dev/agent-pubkey=" + id->pubkey.substr(0, 32) +
                                ",app.kubernetes.io/managed-by=vorn-backend-kubernetes");
  std::string broken = test_nsec();
  // Swaps the last character for another one of the bech32 alphabet, so the text keeps its shape
  // and prefix and only the checksum is wrong.
  broken.back() = broken.back() == 'q' ? 'p' : 'q';
  // A well-formed key with a correct checksum but the public prefix: decoding alone is not enough,
  // the kind has to be nsec.
  const auto npub = platform::nostr::SecretKey::from_nsec(test_nsec())->public_key().to_npub();
  for (const std::string& bad : {std::string(), npub, broken}) {
    auto refused = AgentIdentity::from_nsec(bad);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "private_key_nsec is not a decodable nsec1 key");
  }
  // 255 is ff in hex; the zeros in front keep the width at eight digits.
  EXPECT_EQ(generation_of(255), "000000ff");
  // The value is random, so only its length and alphabet can be checked.
  const std::string g = new_generation();
  EXPECT_EQ(g.size(), 8u);
  EXPECT_EQ(g.find_first_not_of("0123456789abcdef"), std::string::npos);
}

// A payload that build_env accepts. The blanks around the relay URL and the key are there to show
// trimming, and each refusal case below changes this base in its own way.
kit::AgentPayload agent() {
  kit::AgentPayload a;
  a.relay_url = " wss://relay ";
  a.private_key_nsec = "  nsec1key\n";
  a.auth_tag = "tag";
  return a;
}

TEST(KubernetesEnv, HasItsOwnRulesAndTexts) {
  struct Case {
    std::string name;
    std::function<void(kit::AgentPayload&)> change;
    std::string error;
  };
  // The first case breaks two rules, an empty relay URL and a bad variable name, and expects the
  // text about the name: this pins the order of the checks.
  const std::vector<Case> cases = {
      {"bad name first",
       [](kit::AgentPayload& a) {
         a.relay_url = "";
         a.env_vars = {{"A-B", "1"}};
       },
       "env key \"A-B\" is not a POSIX environment variable name ([A-Za-z_][A-Za-z0-9_]*); Kubernetes would treat "
       "it inconsistently across cluster versions"},
      {"empty name", [](kit::AgentPayload& a) { a.env_vars = {{"", "1"}}; },
       "env key \"\" is not a POSIX environment variable name ([A-Za-z_][A-Za-z0-9_]*); Kubernetes would treat it "
       "inconsistently across cluster versions"},
      {"no presence in any case", [](kit::AgentPayload& a) { a.env_vars = {{"vorn_acp_No_Presence", "1"}}; },
       "VORN_ACP_NO_PRESENCE must not be set on a remote agent: presence is the only signal that a remote agent is "
       "alive"},
      {"relay", [](kit::AgentPayload& a) { a.relay_url = " "; },
       "deploy refused: relay_url is empty \u2014 the agent would have no relay to connect to"},
      {"unknown mode", [](kit::AgentPayload& a) { a.respond_to = "all"; },
       "deploy refused: respond_to \"all\" is not a mode the harness accepts (expected one of owner-only, allowlist, "
       "anyone, nobody) \u2014 the pod would fail to parse its arguments, be replaced, and leave a Secret behind on "
       "every attempt"},
      {"empty allowlist", [](kit::AgentPayload& a) { a.respond_to = "allowlist"; },
       "deploy refused: respond_to is \"allowlist\" but the allowlist is empty \u2014 the harness refuses this at "
       "startup, so the pod would fail, be replaced, and leave a Secret behind on every attempt"},
      {"comma in an agent argument",
       [](kit::AgentPayload& a) {
         // The launch block has to exist before its args can be set. Joined with commas, "-a" and
         // "b,c" would read "-a,b,c" and come apart as three arguments instead of two.
         a.launch = kit::LaunchBlock{};
         a.launch->args = {"-a", "b,c"};
       },
       "deploy refused: launch.args entry \"b,c\" contains \",\", which the harness would split into two "
       "arguments (VORN_ACP_AGENT_ARGS is comma-separated)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh payload for each case keeps one change from leaking into the next.
    kit::AgentPayload a = agent();
    c.change(a);
    auto env = build_env(a, 60, "00000001");
    ASSERT_FALSE(env);
    EXPECT_EQ(env.error(), c.error);
  }

  kit::AgentPayload a = agent();
  a.launch = kit::LaunchBlock{};
  a.launch->command = "  wisp  ";
  // The first name only begins like the forbidden one and must pass, so the match is on the whole
  // name. The second collides with a variable that the payload's own auth_tag sets.
  a.launch->env = {{"VORN_ACP_NO_PRESENCEX", "ok"}, {"VORN_AUTH_TAG", "user"}};
  auto env = build_env(a, 60, "00000001");
  ASSERT_TRUE(env) << env.error();
  EXPECT_EQ(env->at("VORN_PRIVATE_KEY"), "nsec1key");  // trimmed, as decoded
  EXPECT_EQ(env->at("NOSTR_PRIVATE_KEY"), "nsec1key");
  // The command keeps its blanks, unlike the key and the relay URL.
  EXPECT_EQ(env->at("VORN_ACP_AGENT_COMMAND"), "  wisp  ");
  // The payload's auth_tag wins over the value the launch block gave for the same name.
  EXPECT_EQ(env->at("VORN_AUTH_TAG"), "tag");
  EXPECT_EQ(env->at("VORN_RELAY_URL"), "wss://relay");
  EXPECT_EQ(env->at("VORN_ACP_EXIT_AFTER_INACTIVITY"), "60");
  EXPECT_EQ(env->at("VORN_MANAGED_AGENT_START_NONCE"), "00000001");
  // Without launch arguments the variable is absent, not empty.
  EXPECT_FALSE(env->contains("VORN_ACP_AGENT_ARGS"));

  // The cap counts values alone: fill up to it exactly, then one byte more.
  std::uint64_t harness = 0;
  // Sums the values of the finished environment, after trimming and merging, so the auth tag
  // counts as the 3 bytes of "tag".
  for (const auto& [k, v] : *env) harness += v.size();
  // The payloads below replace launch->env and drop this variable, so its 2 bytes ("ok") must not
  // be counted as part of the fixed share.
  harness -= env->at("VORN_ACP_NO_PRESENCEX").size();
  for (const std::uint64_t extra : {0u, 1u}) {
    kit::AgentPayload big = a;
    // With extra 0 the values add up to harness + (cap - harness), exactly 1048576; with extra 1
    // they reach 1048577. The overridden "user" stays in the map: if its bytes or the names were
    // counted, the exact fit would be refused.
    big.launch->env = {{"PAD", std::string(kit::kEnvCapBytes - harness + extra, 'x')}, {"VORN_AUTH_TAG", "user"}};
    auto sized = build_env(big, 60, "00000001");
    if (extra == 0) {
      EXPECT_TRUE(sized) << sized.error();
    } else {
      ASSERT_FALSE(sized);
      EXPECT_EQ(sized.error(), "agent environment is 1048577 bytes; Kubernetes caps Secret data at 1048576");
    }
  }
}

// Sets only the namespace and the image; the resource amounts expected by the tests below are the
// defaults of ProviderConfig.
ProviderConfig test_config() {
  ProviderConfig c;
  c.namespace_ = "agents";
  c.image = "reg/agent@sha256:" + std::string(64, 'b');
  return c;
}

TEST(IntentFingerprint, HoldsNamesNotValues) {
  const ProviderConfig c = test_config();
  // The names go in as B, A and must come out sorted.
  const IntentTemplate t = IntentTemplate::make(c, {"B", "A"});
  // Compared as exact text, so a changed member order fails too. The Secret's name is a fixed
  // placeholder, which keeps the text equal across creation attempts. An unset service account is
  // written as null, while an empty list of pull secrets is left out.
  EXPECT_EQ(t.canonical_text(),
            R"({"template_version":1,"namespace":"agents","image":"reg/agent@sha256:)" + std::string(64, 'b') +
                R"(","cpu_request":"1","memory_request":"2Gi","cpu_limit":"2","memory_limit":"4Gi",)"
                R"("service_account":null,"restart_policy":"Never","termination_grace_period_seconds":60,)"
                R"("env_keys":["A","B"],"env_from_secret":"<per-attempt-secret>","workspace_mount_path":"/home/agent",)"
                R"("run_as_user":10001,"run_as_group":10001})");
  EXPECT_EQ(t.fingerprint().hex.size(), 64u);
  // The order in which the names are given must not matter, but a missing name must.
  EXPECT_EQ(t.fingerprint(), IntentTemplate::make(c, {"A", "B"}).fingerprint());
  EXPECT_NE(t.fingerprint(), IntentTemplate::make(c, {"A"}).fingerprint());
  ProviderConfig with = c;
  with.image_pull_secrets = {"regcred"};
  with.service_account = "runner";
  const std::string text = IntentTemplate::make(with, {}).canonical_text();
  // When pull secrets are set, their member sits between the service account and the restart
  // policy.
  EXPECT_NE(text.find(R"("service_account":"runner","image_pull_secrets":["regcred"],"restart_policy")"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find(R"("env_keys":[])"), std::string::npos);
  std::string upper = t.fingerprint().hex;
  // The cast to unsigned char is needed because std::toupper is undefined for negative values
  // other than EOF.
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  // An annotation is taken as it stands: the same digits in upper case are a different
  // fingerprint.
  EXPECT_NE(Fingerprint::from_annotation(upper), t.fingerprint());
}

// Builds both objects from one identity and generation and checks the points where they must
// agree: the name in envFrom, the labels and the full key in the annotations.
TEST(PodAndSecret, AreBuiltToMatch) {
  const AgentIdentity id{std::string(64, 'd')};
  const ProviderConfig c = test_config();
  const Fingerprint f{std::string(64, 'e')};
  const Json secret = build_secret(id, c.namespace_, "0000000a", Env{{"B", "2"}, {"A", "1"}});
  const Json pod = build_pod(id, c, "0000000a", f);
  EXPECT_EQ(secret["metadata"]["name"], "vorn-agent-dddddddddddd-0000000a");
  // Kubernetes refuses changes to the data of an immutable Secret, so new values need a new
  // Secret.
  EXPECT_EQ(secret["immutable"], true);
  // The values go in as plain text under stringData; the API server does the base64 encoding that
  // the data member would need.
  EXPECT_EQ(secret["stringData"], (Json{{"A", "1"}, {"B", "2"}}));
  EXPECT_FALSE(secret.contains("data"));
  EXPECT_FALSE(secret.contains("type"));
  EXPECT_EQ(secret["metadata"]["annotations"], (Json{{"vorn.dev/agent-pubkey-full", id.pubkey}}));
  EXPECT_EQ(pod["metadata"]["name"], "vorn-agent-dddddddddddd");
  EXPECT_EQ(pod["metadata"]["labels"], secret["metadata"]["labels"]);
  EXPECT_EQ(pod["metadata"]["annotations"], (Json{{"vorn.dev/agent-pubkey-full", id.pubkey},
                                                  {"vorn.dev/create-intent", f.hex},
                                                  {"vorn.dev/image", c.image}}));
  const Json& spec = pod["spec"];
  EXPECT_FALSE(spec.contains("serviceAccountName"));
  EXPECT_FALSE(spec.contains("imagePullSecrets"));
  EXPECT_EQ(spec["containers"].size(), 1u);
  // With optional false, a missing Secret keeps the container from starting instead of letting it
  // run without its variables. decode_startup reads that situation as MissingSecret.
  EXPECT_EQ(spec["containers"][0]["envFrom"],
            Json::parse(R"([{"secretRef":{"name":"vorn-agent-dddddddddddd-0000000a","optional":false}}])"));
  EXPECT_EQ(spec["containers"][0]["resources"],
            Json::parse(R"({"limits":{"cpu":"2","memory":"4Gi"},"requests":{"cpu":"1","memory":"2Gi"}})"));
  // fsGroup matters for the emptyDir volume: it gives the group of the non-root user access to it.
  EXPECT_EQ(spec["securityContext"],
            Json::parse(R"({"fsGroup":10001,"runAsGroup":10001,"runAsNonRoot":true,"runAsUser":10001,)"
                        R"("seccompProfile":{"type":"RuntimeDefault"}})"));
  EXPECT_EQ(spec["volumes"], Json::parse(R"([{"emptyDir":{},"name":"workspace"}])"));
  EXPECT_EQ(spec["restartPolicy"], "Never");
  EXPECT_EQ(spec["terminationGracePeriodSeconds"], 60);
  EXPECT_EQ(spec["automountServiceAccountToken"], false);
  ProviderConfig with = c;
  with.service_account = "runner";
  with.image_pull_secrets = {"b", "a"};
  const Json other = build_pod(id, with, "0000000b", f);
  // Another generation leaves the pod name alone. Names are unique within a namespace, so two
  // attempts for one agent cannot both create a pod.
  EXPECT_EQ(other["metadata"]["name"], pod["metadata"]["name"]);
  EXPECT_EQ(other["spec"]["serviceAccountName"], "runner");
  // Pull secrets keep the order of the configuration (b, a); they are not sorted as the
  // environment names are.
  EXPECT_EQ(other["spec"]["imagePullSecrets"], Json::parse(R"([{"name":"b"},{"name":"a"}])"));
}

}  // namespace
}  // namespace vorn::backend_kubernetes
