/*
 * Checks the parts of `vorn onboard` that come to a result without a live relay: the choice of
 * relay and of folder, the wording of the verification outcome, and the early exits of the probe.
 * The first three are plain calls on values. The probe is a coroutine, so its test drives it to
 * the end on an io_context, with identities whose key or tag is malformed.
 */
#include "vorn-cli/src/commands/onboard.hpp"

#include <gtest/gtest.h>

#include "platform/async/block_on.hpp"
#include "platform/testing/env.hpp"

namespace vorn::cli::commands::onboard {
namespace {

TEST(ResolveOnboardRelay, OnlyALoopbackRelayNobodyChoseIsReplaced) {
  struct Case {
    RelayChoice relay;
    bool allow_local;
    std::string url;
    bool replaced;
  };
  const std::string prod(agent::kProdRelay);
  // The inner pair is the relay's url and whether it was given. The same localhost url is replaced
  // when it was not given and allow_local is off, and kept once either holds.
  const Case cases[] = {
      {{"http://localhost:3000", false}, false, prod, true},
      {{"http://localhost:3000", false}, true, "http://localhost:3000", false},
      {{"http://localhost:3000", true}, false, "http://localhost:3000", false},
      {{"http://127.0.0.1:7777", true}, false, "http://127.0.0.1:7777", false},
      {{"https://relay.example", false}, false, "https://relay.example", false},
  };
  for (const auto& c : cases) {
    const auto [url, replaced] = resolve_onboard_relay(c.relay, c.allow_local);
    EXPECT_EQ(url, c.url) << c.relay.url << c.relay.given;
    EXPECT_EQ(replaced, c.replaced) << c.relay.url << c.relay.given;
  }
}

TEST(ResolveOnboardDir, GivenAsItIsElseUnderTheHome) {
  platform::testing::EnvVar home("HOME", "/home/u");
  EXPECT_EQ(*resolve_onboard_dir(std::string("rel/dir"), "n"), "rel/dir");
  // A leading ~ comes back unexpanded, though HOME is set.
  EXPECT_EQ(*resolve_onboard_dir(std::string("~/x"), "n"), "~/x");
  EXPECT_EQ(*resolve_onboard_dir(std::nullopt, "ada"), "/home/u/vorn-agents/ada");
}

TEST(VerifyOutcome, Summaries) {
  EXPECT_EQ(summary(Verified{}), "verified: the relay answered as this agent");
  EXPECT_EQ(summary(NotVerified{"relay error 401: no"}),
            "NOT verified: the relay did not answer as this agent \xE2\x80\x94 relay error 401: no");
  EXPECT_EQ(summary(Skipped{"nothing was wired"}), "not verified (nothing was wired)");
  EXPECT_TRUE(std::holds_alternative<Verified>(verify_outcome_from({})));
  const auto failed = verify_outcome_from(std::unexpected(CliError::auth("denied")));
  EXPECT_EQ(std::get<NotVerified>(failed).reason, "auth error: denied");
}

TEST(ProbeAgentReachable, SkipsWhatCannotRun) {
  asio::io_context io(1);
  const auto probe = [&](mcp_config::WiredIdentity id) {
    // An io_context that ran out of work stays stopped, so without restart() the second probe
    // would not run.
    io.restart();
    return platform::async::block_on(io, probe_agent_reachable(std::move(id)));
  };
  const auto bad_key = probe({"http://127.0.0.1:9", "zz", std::nullopt});
  EXPECT_TRUE(summary(bad_key).starts_with("not verified (the key written to the config did not parse: "))
      << summary(bad_key);
  // The key has to parse here, or the probe would stop at it and not reach the tag.
  const auto bad_tag = probe({"http://127.0.0.1:9", std::string(63, '0') + "1", std::string("[\"auth\"]")});
  EXPECT_TRUE(summary(bad_tag).starts_with("not verified (owner auth tag did not parse: ")) << summary(bad_tag);
}

}  // namespace
}  // namespace vorn::cli::commands::onboard
