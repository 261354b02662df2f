/*
 * Exercises the sign-in from its plain functions up to the whole flow. Form encoding and answer
 * classification are compared with fixed results, and the cache writer works in a temporary folder
 * where both the file's bytes and its mode bits are checked. The sign_in tests combine a scripted
 * HTTP server, a new TempHome for the cache and a ManualClock, so a 900-second wait costs no real
 * time. Expected error texts are compared whole, so a changed wording in the command needs the
 * same change here.
 */
#include "vorn-cli/src/commands/login.hpp"

#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "platform/testing/http_server.hpp"
#include "platform/time/time.hpp"

namespace vorn::cli::commands::login {
namespace {

namespace fs = std::filesystem;
namespace pt = platform::testing;

// A character outside ASCII is escaped byte by byte, so "é" becomes %C3%A9, and keys are encoded
// like values ("a b" to "a+b"). No pairs give an empty body, without a stray "=" or "&".
TEST(FormBody, EncodesAsFormsDo) {
  EXPECT_EQ(form_body({{"scope", "openid offline_access agents:provision"}, {"a b", "*-._~/é"}}),
            "scope=openid+offline_access+agents%3Aprovision&a+b=*-._%7E%2F%C3%A9");
  EXPECT_EQ(form_body({}), "");
}

TEST(Classify, TokensKeepPollingAndRefusals) {
  struct Case {
    TokenResponse answer;
    PollOutcome::Kind kind;
    bool slow_down = false;
    std::string message = {};
    CliError::Category category = CliError::Category::Auth;
  };
  // The first row carries a token and an error together, and the token wins. A token of blanks
  // counts as none and an empty error as no code, so both end in the "neither" text. Codes are
  // matched by exact case: "slow_down" keeps polling, "Slow_Down" is an unknown code and fails. A
  // description is appended for an unknown code but left out for access_denied.
  const Case cases[] = {
      {{"tok", 60, "authorization_pending", std::nullopt}, PollOutcome::Kind::token},
      {{"   ", std::nullopt, std::nullopt, std::nullopt},
       PollOutcome::Kind::failed,
       false,
       "Ivra returned neither an access token nor an error code",
       CliError::Category::Other},
      {{std::nullopt, std::nullopt, "", std::nullopt},
       PollOutcome::Kind::failed,
       false,
       "Ivra returned neither an access token nor an error code",
       CliError::Category::Other},
      {{std::nullopt, std::nullopt, "authorization_pending", std::nullopt}, PollOutcome::Kind::keep_polling},
      {{std::nullopt, std::nullopt, "slow_down", std::nullopt}, PollOutcome::Kind::keep_polling, true},
      {{std::nullopt, std::nullopt, "expired_token", std::nullopt},
       PollOutcome::Kind::failed,
       false,
       "the sign-in code expired before it was approved \xE2\x80\x94 run `vorn login` again"},
      {{std::nullopt, std::nullopt, "access_denied", "no"},
       PollOutcome::Kind::failed,
       false,
       "sign-in was denied in the browser"},
      {{std::nullopt, std::nullopt, "Slow_Down", std::nullopt},
       PollOutcome::Kind::failed,
       false,
       "Ivra refused the sign-in (Slow_Down)"},
      {{std::nullopt, std::nullopt, "bad", "why"},
       PollOutcome::Kind::failed,
       false,
       "Ivra refused the sign-in (bad) \xE2\x80\x94 why"},
  };
  for (const auto& c : cases) {
    const PollOutcome o = classify(c.answer);
    EXPECT_EQ(o.kind, c.kind) << c.message;
    EXPECT_EQ(o.slow_down, c.slow_down);
    // The literals hold for the one row with a token; a second such row would need its own
    // expected values in Case.
    if (c.kind == PollOutcome::Kind::token) {
      EXPECT_EQ(o.access_token, "tok");
      EXPECT_EQ(o.lifetime, 60);
    }
    if (c.kind == PollOutcome::Kind::failed) {
      // Stops the test here, since the next two lines dereference the error.
      ASSERT_TRUE(o.error);
      EXPECT_EQ(o.error->text(), c.message);
      EXPECT_EQ(o.error->category(), c.category);
    }
  }
}

// A private folder for one test, removed with its contents when the object goes out of scope, also
// after a failed ASSERT. Keep it alive as long as paths below it are in use.
struct TempHome {
  fs::path dir;
  TempHome() {
    // mkdtemp replaces the six X characters in place, so the template has to be a writable string
    // and not a literal.
    std::string tmpl = (fs::temp_directory_path() / "vorn-login-XXXXXX").string();
    dir = ::mkdtemp(tmpl.data());
  }
  ~TempHome() { fs::remove_all(dir); }
};

// Returns the file's whole text. A file that cannot be opened reads as empty, so a missing cache
// shows up as a failed comparison.
std::string read(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(WriteCache, ExpiryLessTheMarginPrettyAndPrivate) {
  TempHome home;
  const std::int64_t now = 1'700'000'000;
  struct Case {
    std::optional<std::int64_t> lifetime;
    std::optional<std::int64_t> expires_in;  // seconds after now
  };
  // From 60 s up the margin is 30 s: 3600 gives 3570. Below that it is half the lifetime in whole
  // seconds: 40 gives 20, and 1 gives 1 because 1 / 2 is 0. Zero, negative and absent lifetimes
  // leave "expires_at" out, and so does INT64_MAX, whose sum with now would not fit the type.
  const Case cases[] = {{3600, 3570},
                        {60, 30},
                        {40, 20},
                        {1, 1},
                        {0, std::nullopt},
                        {-5, std::nullopt},
                        {std::nullopt, std::nullopt},
                        {INT64_MAX, std::nullopt}};
  // Neither "a" nor "b" exists yet: the first write has to create them, and the later ones replace
  // a cache that is already there.
  const fs::path path = home.dir / "a" / "b" / "token.json";
  for (const auto& c : cases) {
    ASSERT_TRUE(write_cache(path.string(), "the-token", c.lifetime, now, "https://ivra.example"));
    std::string expected = "{\n  \"access_token\": \"the-token\"";
    if (c.expires_in)
      expected += ",\n  \"expires_at\": \"" + platform::time::format_rfc3339(now + *c.expires_in) + "\"";
    EXPECT_EQ(read(path), expected + ",\n  \"issuer\": \"https://ivra.example\"\n}") << c.lifetime.value_or(-1);
  }
  struct stat st{};
  ::stat(path.c_str(), &st);
  // The mask drops the file-type bits that st_mode also carries, leaving the permissions.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ::stat((home.dir / "a").c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // A folder in the way is named.
  std::ofstream(home.dir / "file") << "x";
  // The parent of this path is a regular file, so the error names that parent and not the token
  // file below it.
  const auto blocked =
      write_cache((home.dir / "file" / "token.json").string(), "t", std::nullopt, now, "https://ivra.example");
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().text(),
            "could not create " + (home.dir / "file").string() + ": Not a directory (os error 20)");
}

// The sign-in's pauses on a clock that moves only when it sleeps, in
// seconds.
std::vector<std::int64_t> slept_seconds(const platform::time::ManualClock& clock) {
  std::vector<std::int64_t> out;
  for (const auto d : clock.sleeps()) out.push_back(std::chrono::duration_cast<std::chrono::seconds>(d).count());
  return out;
}

pt::ScriptedAnswer json_answer(int status, const std::string& body) {
  return {pt::http_response(status, {{"Content-Type", "application/json"}}, body)};
}

TEST(SignIn, PollsAtTheIntervalSlowsDownAndGivesUpAfterTheWait) {
  struct Case {
    std::string device;                // the device-authorisation answer's extra members
    std::vector<std::string> polls;    // "slow" or "pending"; the last repeats
    std::vector<std::int64_t> sleeps;  // the first ones expected
    std::string message;
  };
  // An interval of 0 is raised to the minimum of 1 s, and a missing one means 5 s. Each slow_down
  // adds 5 s for good: 5, then 10, then 15, and the pending answers after that stay at 15.
  const Case cases[] = {
      {R"(,"interval":0)",
       {"pending"},
       {1, 1, 1},
       "gave up waiting for approval after 900s \xE2\x80\x94 run `vorn login` again"},
      {"", {"pending"}, {5, 5, 5}, "gave up waiting for approval after 900s \xE2\x80\x94 run `vorn login` again"},
      {R"(,"interval":5)",
       {"slow", "slow", "pending"},
       {5, 10, 15, 15},
       "gave up waiting for approval after 900s \xE2\x80\x94 run `vorn login` again"},
  };
  for (const auto& c : cases) {
    std::size_t poll = 0;
    pt::ScriptedHttpServer server([&](const pt::ReceivedRequest& r) {
      // The extra members are spliced in before the closing brace, which is why each non-empty
      // `device` starts with a comma.
      if (r.target == "/device_authorization")
        return json_answer(200, R"({"device_code":"d","user_code":"U","verification_uri":"v")" + c.device + "}");
      // The index stops at the last entry, so {"slow", "slow", "pending"} answers pending from the
      // third poll on.
      const std::string& what = c.polls[std::min(poll++, c.polls.size() - 1)];
      return json_answer(400, what == "slow" ? R"({"error":"slow_down"})" : R"({"error":"authorization_pending"})");
    });
    TempHome home;
    platform::time::ManualClock clock({1'700'000'000, 0});
    const std::int64_t start = clock.now_unix();
    testing::internal::CaptureStdout();
    const auto result = sign_in(server.url(""), (home.dir / "t.json").string(), false, clock);
    // Ends the capture before the first ASSERT, which could otherwise leave the test with stdout
    // still redirected.
    testing::internal::GetCapturedStdout();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().text(), c.message);
    const auto sleeps = slept_seconds(clock);
    // Has to hold before the iterator range below and sleeps.back(), which need that many pauses.
    ASSERT_GE(sleeps.size(), c.sleeps.size());
    EXPECT_EQ(std::vector<std::int64_t>(sleeps.begin(), sleeps.begin() + c.sleeps.size()), c.sleeps);
    // The deadline is tested before each wait: the last poll may come up
    // to one interval after it.
    EXPECT_GE(clock.now_unix(), start + kMaxWaitSecs);
    // With 5 s pauses the last one starts at 895 s and ends at 900 s: the end has reached the
    // deadline, its start had not.
    EXPECT_LT(clock.now_unix() - sleeps.back(), start + kMaxWaitSecs);
  }
}

TEST(SignIn, ReadsTheDeviceAnswerStrictly) {
  struct Case {
    int status;
    std::string body;
    std::string message;
  };
  // A negative interval is refused as malformed, unlike 0, which is only raised to the minimum.
  // For a refusal by status the body is quoted with its surrounding whitespace trimmed.
  const Case cases[] = {
      {200, R"({"device_code":"d","user_code":"U"})",
       "Ivra's device-authorization response was not the expected shape: missing field `verification_uri` (needs "
       "device_code/user_code/verification_uri)"},
      {200, R"({"device_code":"d","user_code":"U","verification_uri":"v","interval":-1})",
       "Ivra's device-authorization response was not the expected shape: invalid value: integer `-1`, expected u64 "
       "(needs device_code/user_code/verification_uri)"},
      {200, "[]",
       "Ivra's device-authorization response was not the expected shape: invalid type: sequence, expected struct "
       "DeviceAuthorization (needs device_code/user_code/verification_uri)"},
      {503, "\n busy \n", "Ivra would not start a sign-in (503 Service Unavailable): busy"},
  };
  for (const auto& c : cases) {
    pt::ScriptedHttpServer server([&](const pt::ReceivedRequest&) { return json_answer(c.status, c.body); });
    TempHome home;
    platform::time::ManualClock clock({1'700'000'000, 0});
    const auto result = sign_in(server.url(""), (home.dir / "t.json").string(), false, clock);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().text(), c.message);
  }
}

// A cache that could not be stored fails the sign-in before a code is
// asked for, not after the user approved it in the browser.
TEST(SignIn, ACacheThatCannotBeWrittenFailsBeforeTheDeviceFlow) {
  // Counts requests over all the runs below. The server would give a usable device answer, so a
  // flow started too early would show up in this count.
  std::size_t requests = 0;
  pt::ScriptedHttpServer server([&](const pt::ReceivedRequest&) {
    ++requests;
    return json_answer(200, R"({"device_code":"d","user_code":"U","verification_uri":"v","interval":1})");
  });
  TempHome home;
  std::ofstream(home.dir / ".config") << "a file where the folder goes";
  // A directory at the cache's own path: its parent is fine, so the failure comes from opening the
  // cache and not from creating folders.
  fs::create_directories(home.dir / "cache.json");
  struct Case {
    fs::path cache;
    std::string message;
  };
  const Case cases[] = {
      {home.dir / ".config/ivra/cli/token.json",
       "could not create " + (home.dir / ".config").string() + ": Not a directory (os error 20)"},
      {home.dir / "cache.json",
       "could not open " + (home.dir / "cache.json").string() + ": Is a directory (os error 21)"},
  };
  for (const auto& c : cases) {
    // Both modes must fail alike, since a --no-wait run asks for a device code too.
    for (const bool no_wait : {false, true}) {
      platform::time::ManualClock clock({1'700'000'000, 0});
      const auto result = sign_in(server.url(""), c.cache.string(), no_wait, clock);
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().text(), c.message);
      EXPECT_EQ(result.error().category(), CliError::Category::Other);
    }
  }
  EXPECT_EQ(requests, 0u);
}

}  // namespace
}  // namespace vorn::cli::commands::login
