/*
 * Tests the request parsing, the key and auth tag sources, and whole runs of the helper. The
 * parsing functions are driven by tables of input and expected result. The CredentialHelper tests
 * call run() in this process with redirected streams and compare status, output and error text.
 * Key, relay and auth tag reach the code through the environment and git configuration, which are
 * shared by the whole process, so each test sets them with scoped objects, and the order and scope
 * of those objects decide what a run sees.
 */
#include "git-credential-nostr/src/lib/credential.hpp"

#include <stdio_ext.h>
#include <unistd.h>

#include <csignal>

#include <gtest/gtest.h>

#include "git-credential-nostr/src/lib/sources.hpp"
#include "git-sign-nostr/test_support.hpp"
#include "platform/encoding/base64.hpp"
#include "platform/nostr/event.hpp"
#include "vorn-core/test_keys.hpp"

namespace vorn::git_credential {
namespace {

using namespace git_programs_testing;
namespace nostr = platform::nostr;

const std::string kKeyHex = core::testing::agent_key().to_hex();
const std::string kPk = core::testing::agent_key().public_key().to_hex();

// The path argument is a whole line, the challenge only a value. A Basic challenge always stands
// before the given one, so the tests that get an answer also show that other schemes are skipped.
// The host line carries its port, as the origin and URL checks expect.
std::string request(std::string_view path_line = "path=org/repo.git/info/refs",
                    std::string_view challenge = R"(Nostr realm="vorn", method="GET")") {
  return "capability[]=authtype\nprotocol=https\nhost=relay.example:8443\n" + std::string(path_line) +
         "\nwwwauth[]=Basic realm=\"x\"\nwwwauth[]=" + std::string(challenge) + "\n\n";
}

// The event inside an answer, after checking the answer's other lines.
nostr::Event credential_event(const std::string& answer) {
  const std::string head = "capability[]=authtype\nauthtype=Nostr\ncredential=";
  const std::string tail = "\nephemeral=true\nquit=true\n\n";
  EXPECT_TRUE(answer.starts_with(head)) << answer;
  EXPECT_TRUE(answer.ends_with(tail)) << answer;
  // The EXPECTs above do not stop the function. For an answer shorter than head and tail together,
  // the length computed below would wrap around, so an empty event is returned instead.
  if (!answer.starts_with(head) || !answer.ends_with(tail)) return {};
  auto json = platform::encoding::base64_decode_to_string(
      std::string_view(answer).substr(head.size(), answer.size() - head.size() - tail.size()));
  EXPECT_TRUE(json.has_value());
  auto event = nostr::event_from_json(*json);
  EXPECT_TRUE(event.has_value()) << *json;
  // Decoding alone would accept an event with a wrong id or signature; this is what shows that the
  // helper really signed it.
  EXPECT_TRUE(nostr::verify(*event).has_value());
  return *event;
}

// Runs the helper without any outside settings: tests that need a key, relay or auth tag add it
// themselves.
class CredentialHelper : public ::testing::Test {
 protected:
  // Some cases expect that no key is found, so the git configuration of whoever runs the tests
  // must not be seen.
  void SetUp() override { isolate_git_config(home_.path().string()); }
  Ran helper(std::vector<std::string> args, const std::string& input) {
    Ran ran = run_redirected([&] { return run(args); }, input);
    // Checked here so that each run through helper(), failed or not, also shows that the secret
    // key's hex form is in neither stream.
    EXPECT_EQ(ran.out.find(kKeyHex), std::string::npos);
    EXPECT_EQ(ran.err.find(kKeyHex), std::string::npos);
    return ran;
  }
  // Members are built in this order and destroyed in reverse, so the home directory outlasts the
  // configuration and environment objects.
  TempDir home_;
  GitConfig no_config_{{}};
  // A relay URL left in the tester's environment would make run() refuse relay.example without a
  // word, and the answer tests would fail.
  ScopedEnv env_{{"VORN_RELAY_URL", std::nullopt}};
};

TEST(Request, ChallengeMethod) {
  // The parameter may stand first or after another one. The refused rows include the wrong case,
  // an empty value and, in the last, a missing closing quote.
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {R"(Nostr realm="vorn", method="POST")", "POST"},
      {R"(Nostr method="PATCH",realm="x")", "PATCH"},
      {R"(Nostr method="PUT")", "PUT"},
      {R"(Nostr realm="vorn")", std::nullopt},
      {R"(Nostr method="GETX")", std::nullopt},
      {R"(Nostr method="get")", std::nullopt},
      {R"(Nostr method="")", std::nullopt},
      {R"(Nostr method="GET)", std::nullopt},
  };
  for (const auto& [challenge, method] : cases) EXPECT_EQ(challenge_method(challenge), method) << challenge;

  // One request takes all the lines in turn: "https" replaces "http", while the bare "Nostr " is
  // kept and shuts out the POST challenge after it.
  CredRequest r;
  for (const char* line : {"protocol=http", "protocol=https", "host=a", "path=p", "wwwauth[]=nostr method=\"GET\"",
                           "wwwauth[]=Nostr ", "wwwauth[]=Nostr method=\"POST\"", "capability[]=other", "junk"}) {
    read_request_line(r, line);
  }
  EXPECT_EQ(r.protocol, "https");
  EXPECT_EQ(r.host, "a");
  EXPECT_EQ(r.path, "p");
  EXPECT_EQ(r.challenge, "Nostr ");  // the first Nostr challenge is kept, the lower-case one is not one
  EXPECT_FALSE(r.authtype);
  read_request_line(r, "capability[]=authtype");
  EXPECT_TRUE(r.authtype);
}

TEST(Request, RepositoryPathAndUrl) {
  // The fourth row has both endings: cutting only the service endpoint would leave
  // "org/repo.git/info/refs".
  const std::pair<const char*, const char*> paths[] = {
      {"org/repo.git/info/refs", "org/repo.git"},
      {"org/repo.git/git-receive-pack", "org/repo.git"},
      {"org/repo.git/git-upload-pack", "org/repo.git"},
      {"org/repo.git/info/refs/git-upload-pack", "org/repo.git"},
      {"org/repo.git", "org/repo.git"},
      {"", ""},
  };
  for (const auto& [path, repo] : paths) EXPECT_EQ(repository_path(path), repo) << path;

  // The result is what the signed "u" tag carries, so the exact spelling matters: the host is
  // lower-cased, a default port dropped and "/a/../b.git" resolved to "/b.git". A space is escaped
  // in a path but refused in a host.
  const std::pair<const char*, std::optional<std::string>> urls[] = {
      {"https://relay.example:8443/org/repo.git", "https://relay.example:8443/org/repo.git"},
      {"HTTPS://Relay.Example:443/a/../b.git", "https://relay.example/b.git"},
      {"http://relay.example:80/", "http://relay.example/"},
      {"http://[::1]:3000/r", "http://[::1]:3000/r"},
      {"https://relay.example", "https://relay.example/"},
      {"https://relay example/r", std::nullopt},
      // Paths and hosts a WHATWG parser takes: spaces, non-ASCII letters,
      // backslashes, "#", "%zz", IDN hosts.
      {"https://relay.example/a b/r", "https://relay.example/a%20b/r"},
      {"https://relay.example/caf\xc3\xa9/r", "https://relay.example/caf%C3%A9/r"},
      {"https://relay.example/a\\b/r", "https://relay.example/a/b/r"},
      {"https://relay.example/a#b/r", "https://relay.example/a#b/r"},
      {"https://relay.example/%zz/r", "https://relay.example/%zz/r"},
      {"https://B\xc3\x9c"
       "CHER.example/r",
       "https://xn--bcher-kva.example/r"},
  };
  for (const auto& [url, serialized] : urls) EXPECT_EQ(serialize_url(url), serialized) << url;
}

TEST(Request, RelayOrigin) {
  // A ws relay stands for http and wss for https, and a base path plays no part. The host
  // "relay.example.evil.example" shows that hosts are compared whole, not by prefix. A relay text
  // without a scheme gives no value, which is not the same as false.
  const struct {
    const char* relay;
    const char* protocol;
    const char* host;
    std::optional<bool> ours;
  } cases[] = {
      {"wss://relay.example", "https", "relay.example", true},
      {"wss://Relay.Example/", "https", "relay.example:443", true},
      {"https://relay.example:8443/base", "https", "relay.example:8443", true},
      {"ws://localhost:3000", "http", "localhost:3000", true},
      {"ws://[::1]:3000", "http", "[::1]:3000", true},
      {"wss://relay.example", "http", "relay.example", false},
      {"wss://relay.example", "https", "relay.example:8443", false},
      {"wss://relay.example", "https", "evil.example", false},
      {"wss://relay.example", "https", "relay.example.evil.example", false},
      {"relay.example", "https", "relay.example", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_relay_origin(c.relay, c.protocol, c.host), c.ours) << c.relay << " " << c.protocol << " " << c.host;
  }
}

TEST(Sources, KeyFileAndAuthTag) {
  TempDir home;
  isolate_git_config(home.path().string());
  TempDir dir;
  // The space and line feed around the key must be gone from what read_keyfile() returns.
  const std::string target = write_file(dir.file("key"), " " + kKeyHex + "\n", 0600);
  std::filesystem::create_symlink(target, dir.file("link"));
  EXPECT_EQ(read_keyfile(dir.file("link")).value(), kKeyHex);  // links are followed here
  EXPECT_EQ(read_keyfile(write_file(dir.file("ro"), kKeyHex, 0400)).value(), kKeyHex);
  const std::string path640 = write_file(dir.file("640"), kKeyHex, 0640);
  EXPECT_EQ(read_keyfile(path640).error(), "keyfile " + path640 + " has insecure permissions (expected 0600)");
  // Mode 0700 gives nothing to group or others and is refused all the same, while 0400 passed
  // above: the owner's execute bit is enough for a refusal.
  const std::string path700 = write_file(dir.file("700"), kKeyHex, 0700);
  EXPECT_EQ(read_keyfile(path700).error(), "keyfile " + path700 + " has insecure permissions (expected 0600)");
  // The limit is inclusive: 257 bytes are refused, 256 are read. Those 256 spaces trim to an empty
  // key, which is no error at this level.
  const std::string big = write_file(dir.file("big"), std::string(257, ' '), 0600);
  EXPECT_EQ(read_keyfile(big).error(), "keyfile " + big + " exceeds 256-byte size limit");
  EXPECT_EQ(read_keyfile(write_file(dir.file("256"), std::string(256, ' '), 0600)).value(), "");
  // The directory is tried with two modes to fix the order of the checks: 0700 fails on
  // permissions, and only with 0600 is the file type reported.
  std::filesystem::create_directory(dir.file("d"));
  ::chmod(dir.file("d").c_str(), 0700);
  EXPECT_EQ(read_keyfile(dir.file("d")).error(),
            "keyfile " + dir.file("d") + " has insecure permissions (expected 0600)");
  ::chmod(dir.file("d").c_str(), 0600);
  EXPECT_EQ(read_keyfile(dir.file("d")).error(), "keyfile " + dir.file("d") + " is not a regular file");
  EXPECT_EQ(read_keyfile(dir.file("none")).error(),
            "cannot stat keyfile " + dir.file("none") + ": No such file or directory (os error 2)");

  {
    GitConfig git({});
    EXPECT_EQ(load_key().error(), "no nostr key configured. Set $NOSTR_PRIVATE_KEY or git config nostr.keyfile");
    // Unlike keyfile text, a key from the environment is not trimmed, so blanks count as a
    // configured key.
    ScopedEnv spaces{{"NOSTR_PRIVATE_KEY", "  "}};
    EXPECT_EQ(load_key().value(), "  ");  // as given
  }
  {
    // The blank variable has gone out of scope with the block above; otherwise the keyfile would
    // not be what this case tests.
    GitConfig git({{"nostr.keyfile", target}});
    EXPECT_EQ(load_key().value(), kKeyHex);
  }
  // An owner that is not hex is passed on as it is; only the tag's frame is checked.
  const std::pair<std::string, std::string> tags[] = {
      {R"(["auth","x","","y"])", ""},
      {R"(["auth","a","b","c","d"])", "invalid NIP-OA auth tag: expected [auth, owner, conditions, signature]"},
      {R"(["Auth","a","b","c"])", "invalid NIP-OA auth tag: expected [auth, owner, conditions, signature]"},
      {R"(["auth",1,"b","c"])", "invalid NIP-OA auth tag: expected an array of strings"},
      {"", "invalid NIP-OA auth tag: "},
  };
  for (const auto& [text, error] : tags) {
    auto tag = parse_auth_tag_text(text);
    if (error.empty()) {
      EXPECT_EQ(tag.value(), (nostr::Tag{"auth", "x", "", "y"}));
    } else {
      ASSERT_FALSE(tag.has_value()) << text;
      EXPECT_TRUE(tag.error().starts_with(error)) << tag.error();
    }
  }
  {
    // No tag is a success with an empty optional, and run() then signs without one. An empty
    // configured value, tested below, is an error that makes run() fail, so the two must stay
    // apart.
    GitConfig git({});
    EXPECT_EQ(load_auth_tag().value(), std::nullopt);
    ScopedEnv bogus{{"GIT_CONFIG_COUNT", "bogus"}};  // git fails: no attestation
    EXPECT_EQ(load_auth_tag().value(), std::nullopt);
  }
  {
    GitConfig git({{"nostr.authtag", std::string()}});  // configured but empty: refused
    EXPECT_TRUE(load_auth_tag().error().starts_with("invalid NIP-OA auth tag: "));
  }
}

TEST_F(CredentialHelper, RequestsItDoesNotAnswer) {
  // With a usable key in place, the missing answer can only come from the request itself.
  ScopedEnv key{{"NOSTR_PRIVATE_KEY", kKeyHex}};
  // A lone line feed is expected where the authtype capability was not announced, and nothing at
  // all where only the challenge is unsuitable. The last input holds a line of exactly 1048576
  // bytes and its CR, so 1048577 bytes may be pending before the line feed arrives, and the early
  // length check must let them by.
  const struct {
    std::vector<std::string> args;
    std::string input;
    std::string out;
  } cases[] = {
      {{"store"}, request(), ""},
      {{"erase"}, request(), ""},
      {{"get"}, "protocol=https\nhost=relay.example\npath=r\nwwwauth[]=Nostr method=\"GET\"\n\n", "\n"},
      {{"get"}, "capability[]=authtype\nprotocol=https\nhost=h\npath=r\n\n", ""},
      {{}, request("path=r", R"(nostr method="GET")"), ""},
      {{"get"}, request("path=r", R"(Nostr realm="vorn")"), ""},
      {{"get"}, request("path=r", R"(Nostr method="GETX")"), ""},
      // A line at the bound (its CR dropped) is read as any other.
      {{"get"}, "x=" + std::string(kMaxRequestLine - 2, 'y') + "\r\nprotocol=https\n\n", "\n"},
  };
  for (const auto& c : cases) {
    const Ran r = helper(c.args, c.input);
    EXPECT_EQ(r.status, 0) << c.input;
    EXPECT_EQ(r.out, c.out) << c.input;
    EXPECT_EQ(r.err, "") << c.input;
  }
}

TEST_F(CredentialHelper, Failures) {
  const std::string challenge = "wwwauth[]=Nostr method=\"GET\"\n";
  // No key is configured, so the first three rows also show that the request is checked before a
  // key is looked for. They have no closing empty line: the end of input ends the request. Of the
  // long lines, "path=" with 1048576 letters is 5 bytes over the bound, and the other is never
  // ended, so it must be refused while still incomplete.
  const struct {
    std::string input;
    std::string err;
  } cases[] = {
      {"capability[]=authtype\nhost=h\npath=r\n" + challenge, "error: missing protocol in credential request\n"},
      {"capability[]=authtype\nprotocol=https\npath=r\n" + challenge, "error: missing host in credential request\n"},
      {"capability[]=authtype\nprotocol=https\nhost=h\n" + challenge,
       "error: credential.useHttpPath must be true for NIP-98 auth\n"},
      {request(), "error: no nostr key configured. Set $NOSTR_PRIVATE_KEY or git config nostr.keyfile\n"},
      // A line past the bound, ended or still open at the end of the input.
      {"capability[]=authtype\npath=" + std::string(kMaxRequestLine, 'r') + "\n" + challenge,
       "error: credential request line longer than 1048576 bytes\n"},
      {"capability[]=authtype\n" + std::string(20 * kMaxRequestLine, 'z'),
       "error: credential request line longer than 1048576 bytes\n"},
  };
  for (const auto& c : cases) {
    const Ran r = helper({"get"}, c.input);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
  }
  ScopedEnv bad_key{{"NOSTR_PRIVATE_KEY", "nsec1nope"}};
  const Ran r = helper({"get"}, request());
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.err.starts_with("error: invalid nostr private key: ")) << r.err;
  // A URL is serialized only after the key has parsed, so the bad key must be replaced before the
  // bad host can be reached.
  ScopedEnv key{{"NOSTR_PRIVATE_KEY", kKeyHex}};
  const Ran bad_url = helper({"get"}, "capability[]=authtype\nprotocol=https\nhost=bad host\npath=r\n" + challenge);
  EXPECT_EQ(bad_url.status, 1);
  // The reason is taken from serialize_url() itself, so the test fixes the message around it but
  // not the URL parser's wording.
  EXPECT_EQ(
      bad_url.err, "error: invalid URL \"https://bad host/r\": " + [] {
        std::string reason;
        serialize_url("https://bad host/r", &reason);
        return reason;
      }() + "\n");
}

TEST_F(CredentialHelper, AnswersWithASignedAuthorisation) {
  TempDir dir;
  const std::string keyfile = write_file(dir.file(".nostr-key"), kKeyHex, 0600);
  GitConfig git({{"nostr.keyfile", keyfile}});
  // Cut to whole seconds just as run() does it, so the comparison below also holds when both fall
  // within the same second.
  const auto before =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  const Ran r = helper({"get"}, request("path=org/repo.git/git-receive-pack", R"(Nostr realm="vorn", method="POST")"));
  ASSERT_EQ(r.status, 0) << r.err;
  const nostr::Event event = credential_event(r.out);
  EXPECT_EQ(event.kind, 27235u);
  EXPECT_EQ(event.pubkey, kPk);
  EXPECT_EQ(event.content, "");
  EXPECT_GE(event.created_at, before);
  // Comparing the whole list fixes the order of the tags and shows that nothing is added when no
  // auth tag is configured. The "u" value has lost the "/git-receive-pack" of the request.
  EXPECT_EQ(event.tags,
            (std::vector<nostr::Tag>{{"u", "https://relay.example:8443/org/repo.git"}, {"method", "POST"}}));

  ScopedEnv tag{{"VORN_AUTH_TAG", R"(["auth","x","kind=1","y"])"}};
  const Ran attested = helper({"get"}, request());
  ASSERT_EQ(attested.status, 0) << attested.err;
  const nostr::Event with_tag = credential_event(attested.out);
  // An ASSERT, because the next line indexes the third tag. The auth tag comes after "u" and
  // "method", with its elements unchanged.
  ASSERT_EQ(with_tag.tags.size(), 3u);
  EXPECT_EQ(with_tag.tags[2], (nostr::Tag{"auth", "x", "kind=1", "y"}));
}

TEST_F(CredentialHelper, WithARelayConfiguredOnlyItsOriginGetsALogin) {
  // The key is valid throughout, so a run without an answer is due to the relay check alone.
  ScopedEnv key{{"NOSTR_PRIVATE_KEY", kKeyHex}};
  {
    ScopedEnv relay{{"VORN_RELAY_URL", "wss://relay.example:8443"}};
    const Ran ours = helper({"get"}, request());
    EXPECT_EQ(ours.status, 0);
    EXPECT_EQ(credential_event(ours.out).tags[0], (nostr::Tag{"u", "https://relay.example:8443/org/repo.git"}));
  }
  // Each URL differs from the request's origin in one part: the port (443 by default against
  // 8443), the scheme, then the host. A mismatch is silent, unlike the unusable URL further down,
  // which gives a warning but still status 0.
  for (const char* other : {"wss://relay.example", "ws://relay.example:8443", "wss://elsewhere.example:8443"}) {
    ScopedEnv relay{{"VORN_RELAY_URL", other}};
    const Ran r = helper({"get"}, request());
    EXPECT_EQ(r.status, 0) << other;
    EXPECT_EQ(r.out, "") << other;
    EXPECT_EQ(r.err, "") << other;
  }
  ScopedEnv relay{{"VORN_RELAY_URL", "not a url"}};
  const Ran r = helper({"get"}, request());
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "warning: VORN_RELAY_URL is not a URL with a host; no credential given\n");
}

TEST_F(CredentialHelper, AReaderThatWentAwayIsNoFailure) {
  ScopedEnv key{{"NOSTR_PRIVATE_KEY", kKeyHex}, {"VORN_AUTH_TAG", R"(["auth","x","","y"])"}};
  // Needed because run() ignores the signal for the whole process: after an earlier test it would
  // still be ignored, and this one would pass even if run() no longer did so.
  std::signal(SIGPIPE, SIG_DFL);  // as a freshly started program has it
  const Ran r = run_redirected(
      [] {
        // The read end is closed before run() writes, so flushing the answer meets a pipe without
        // a reader. If no pipe can be made, -1 fails the status check.
        int fds[2];
        if (::pipe(fds) != 0) return -1;
        ::close(fds[0]);
        ::dup2(fds[1], STDOUT_FILENO);
        ::close(fds[1]);
        const int status = run({"get"});
        // The stream may still hold the answer after the failed flush, and a later flush would
        // write it to whatever standard output is by then.
        __fpurge(stdout);  // the answer that could not be written
        return status;
      },
      request());
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
}

}  // namespace
}  // namespace vorn::git_credential
