/*
 * Drives whole command lines through parse_args and run, and judges them by error category, text
 * and exit status. The key and the attestation are set on the parsed Cli, so the cases do not
 * depend on the environment of the test process. The tests follow the order of the checks in run:
 * key required or ignored, key and attestation refused, attestation accepted. The last one checks
 * the header text by itself.
 */
#include "vorn-cli/src/lib/run.hpp"

#include <gtest/gtest.h>

#include "platform/async/block_on.hpp"
#include "platform/testing/env.hpp"
#include "vorn-sdk/nip_oa.hpp"

namespace vorn::cli {
namespace {

// Owner and agent keys with attestations signed by an independent BIP-340
// implementation (@noble/curves) over sha256("nostr:agent-auth:<agent>:<conditions>").
constexpr const char* kAgentSecret = "7f7214f54b9d3cf6fc3f0d55392826736fa01f5109ea820a83ec9812bfbac0a9";
// The public key of kAgentSecret, which the verification failure message has to name.
constexpr const char* kAgentPub = "17162c921dc4d2518f9a101db33695df1afb56ab82f5ff3e5da6eec3ca5cd917";
constexpr const char* kOwnerPub = "d41b22899549e1f3d335a31002cfd382174006e166d3e658e3a5eecdb6463573";
// Valid only with an empty conditions string.
constexpr const char* kSigNoConditions =
    "ff271104b01c4eb5374a82249f9dc6d786dd79acc815d924142f837fdc6d77b6ec4559f257c20cc6e93af6fb05b6e03cf28684ef"
    "50fadbd3ae758f3b32bd11c1";
// Valid only with the conditions "kind=1"; the conditions are part of the signed text, so changing
// them breaks the signature.
constexpr const char* kSigKind1 =
    "c8591c719bf44c09e3d2322eabfd3070264c49cc3651f3e2abbbb47309e135cb82b471aa577153d6f6a2a7abcb229c76f3a41fec"
    "fec2e0ee31b786686a191243";
// Another valid key, for which the attestations above were not made.
constexpr const char* kOtherSecret = "0000000000000000000000000000000000000000000000000000000000000003";

// Writes the array without blanks, which is also the exact form expected of auth_tag_header_text.
// Nothing is escaped, so the arguments must not contain quotes or backslashes.
std::string tag_json(const char* conditions, const char* sig) {
  return std::string("[\"auth\",\"") + kOwnerPub + "\",\"" + conditions + "\",\"" + sig + "\"]";
}

// The key and the tag default to absent, which is the case of a user who has set neither.
CommandResult run_line(std::vector<std::string> argv, std::optional<std::string> key = std::nullopt,
                       std::optional<std::string> tag = std::nullopt) {
  argv.insert(argv.begin(), "vorn");
  // The lookup finds nothing, so a key set in the developer's own environment cannot change a
  // result.
  auto cli = parse_args(argv, [](const std::string&) -> std::optional<std::string> { return std::nullopt; });
  // EXPECT and not ASSERT, since ASSERT needs a function returning void; the early return below
  // stops the run instead.
  EXPECT_TRUE(cli.has_value()) << (cli ? "" : cli.error().text());
  if (!cli) return std::unexpected(CliError::other("parse failed"));
  cli->private_key = std::move(key);
  cli->auth_tag = std::move(tag);
  asio::io_context runtime(1);
  return platform::async::block_on(runtime, run(std::move(*cli)));
}

// Must match the text in run letter for letter, as it is compared whole.
constexpr const char* kMissingKey = "VORN_PRIVATE_KEY is required (use --private-key or set env var)";

TEST(Run, CommandsThatSignNeedTheKey) {
  // The values only have to parse: "c" is no UUID, but the key is asked for before a handler could
  // look at it.
  for (std::vector<std::string> argv : {std::vector<std::string>{"messages", "get", "--channel", "c"},
                                        {"messages", "send", "--channel", "c", "--content", "x"},
                                        {"channels", "list"},
                                        {"users", "get"},
                                        {"mem", "ls"},
                                        {"pr", "get", "--event", "x"}}) {
    auto result = run_line(argv);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().category(), CliError::Category::Auth);
    EXPECT_EQ(result.error().text(), kMissingKey);
    EXPECT_EQ(result.error().exit_status(), 3);
  }
}

TEST(Run, CommandsWithoutIdentityNeverLookAtTheKey) {
  // No request may leave: the identity service is refused (plain http to a
  // host that is not loopback) and there is no token to provision with.
  platform::testing::EnvVar base("IVRA_BASE", "http://ivra.invalid");
  platform::testing::EnvVar home("HOME", "/nonexistent-home");
  for (std::vector<std::string> argv : {std::vector<std::string>{"login"},
                                        {"agent", "add", "x"},
                                        {"onboard", "x", "--no-login", "--dir", "/nonexistent-home/x", "--dry-run"},
                                        {"pack", "validate", "/nonexistent"},
                                        {"pack", "inspect", "/nonexistent"}}) {
    // Tries no key and a malformed one. If run parsed the key for these commands, the second would
    // come back with category Key.
    for (std::optional<std::string> key : {std::optional<std::string>{}, std::optional<std::string>{"not a key"}}) {
      auto result = run_line(argv, key);
      // Success is allowed as well; the test only rules out failures that concern the key.
      if (result) continue;
      EXPECT_EQ(result.error().message().find("VORN_PRIVATE_KEY"), std::string::npos) << argv[0];
      EXPECT_NE(result.error().category(), CliError::Category::Key) << argv[0];
    }
  }
}

TEST(Run, KeyAndAttestationFailures) {
  struct Case {
    const char* name;
    std::string key;
    std::optional<std::string> tag;
    CliError::Category category;
    std::string prefix;
  };
  // Computed and not written out, because the message names the key in use, not the one the
  // attestation was made for.
  const std::string other_pub = platform::nostr::SecretKey::from_hex(kOtherSecret)->public_key().to_hex();
  // Each row breaks one thing. In "conditions changed" the tag says "kind=2" over the signature
  // made for "kind=1": it parses well and fails only at verification, so the prefix differs from
  // that of the malformed tags.
  const Case cases[] = {
      {"key not hex", "zz", std::nullopt, CliError::Category::Key, "invalid VORN_PRIVATE_KEY: "},
      {"key empty", "", std::nullopt, CliError::Category::Key, "invalid VORN_PRIVATE_KEY: "},
      {"tag not JSON", kAgentSecret, "nope", CliError::Category::Auth, "VORN_AUTH_TAG is malformed: "},
      {"tag of blanks", kAgentSecret, "   ", CliError::Category::Auth, "VORN_AUTH_TAG is malformed: "},
      {"tag with three elements", kAgentSecret, std::string("[\"auth\",\"") + kOwnerPub + "\",\"\"]",
       CliError::Category::Auth, "VORN_AUTH_TAG is malformed: "},
      {"tag for another agent", kOtherSecret, tag_json("", kSigNoConditions), CliError::Category::Auth,
       "VORN_AUTH_TAG verification failed for pubkey " + other_pub + ": "},
      {"conditions changed", kAgentSecret, tag_json("kind=2", kSigKind1), CliError::Category::Auth,
       std::string("VORN_AUTH_TAG verification failed for pubkey ") + kAgentPub + ": "},
  };
  for (const Case& c : cases) {
    auto result = run_line({"messages", "get", "--channel", "c"}, c.key, c.tag);
    ASSERT_FALSE(result.has_value()) << c.name;
    EXPECT_EQ(result.error().category(), c.category) << c.name;
    // Finding the prefix at position 0 means the text starts with it; the detail after it comes
    // from the parser or verifier and is left open.
    EXPECT_EQ(result.error().text().rfind(c.prefix, 0), 0u) << c.name << ": " << result.error().text();
    // Category Key and category Auth share exit status 3.
    EXPECT_EQ(result.error().exit_status(), 3) << c.name;
  }
}

TEST(Run, AcceptedAttestationsReachTheHandler) {
  // Past the key and attestation checks the command reaches its group; an
  // error, if any, is no longer about the identity.
  const std::optional<std::string> accepted[] = {
      std::nullopt,
      "",  // empty counts as absent
      tag_json("", kSigNoConditions),
      tag_json("kind=1", kSigKind1),
      std::string("[auth, ") + kOwnerPub + ", , " + kSigNoConditions + "]",  // quotes lost in a shell
      std::string("\n [ \"auth\" ,\n \"") + kOwnerPub + "\", \"kind=1\", \"" + kSigKind1 + "\" ]\n",
  };
  for (const auto& tag : accepted) {
    // A channel that is no UUID ends the command before any request.
    auto result = run_line({"messages", "get", "--channel", "not-a-uuid"}, std::string(kAgentSecret), tag);
    // A success would also show that the identity was accepted.
    if (result) continue;
    EXPECT_NE(result.error().category(), CliError::Category::Auth)
        << tag.value_or("(none)") << ": " << result.error().message();
    // Together with the check above this leaves errors raised after the identity checks, such as
    // the one for the bad channel.
    EXPECT_NE(result.error().category(), CliError::Category::Key);
  }
}

TEST(Run, HeaderTextIsTheCompactArrayOfTheParsedTag) {
  // The same spelling as the last accepted tag above, with blanks and line breaks between the
  // elements.
  const std::string spaced =
      std::string("\n [ \"auth\" ,\n \"") + kOwnerPub + "\", \"kind=1\", \"" + kSigKind1 + "\" ]\n";
  auto parsed = sdk::nip_oa::parse_auth_tag(normalize_auth_tag_input(spaced));
  ASSERT_TRUE(parsed.has_value());
  // Compares every byte, so the order of the elements and the absence of blanks are both fixed.
  EXPECT_EQ(auth_tag_header_text(*parsed), tag_json("kind=1", kSigKind1));
}

}  // namespace
}  // namespace vorn::cli
