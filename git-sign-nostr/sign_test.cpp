/*
 * Checks the command line, key ids, dates, signing and verifying of the program by running it
 * inside the test process. The fixture turns an argument list and a payload into an exit status
 * and captured output, and a signature made by one run is fed back through a file to the next.
 * Status lines go to a real descriptor or to stderr, so most expectations compare whole texts,
 * where a stray or missing line fails the test. Signatures with a chosen time or a bad attestation
 * are built here from the same hashing and armor functions. The tests change environment variables
 * and descriptors of the whole process, so they cannot run in parallel threads.
 */
#include "git-sign-nostr/sign.hpp"

#include <csignal>

#include <gtest/gtest.h>

#include "git-sign-nostr/envelope.hpp"
#include "git-sign-nostr/test_support.hpp"
#include "platform/encoding/hex.hpp"
#include "platform/nostr/schnorr.hpp"
#include "platform/text/ascii.hpp"
#include "vorn-core/test_keys.hpp"
#include "vorn-sdk/nip_oa.hpp"

namespace vorn::git_sign {
namespace {

using namespace git_programs_testing;
namespace nostr = platform::nostr;

// These constants are initialized from top to bottom, and the two hex forms are derived from
// kAgent, so it has to stay first.
const nostr::SecretKey kAgent = core::testing::agent_key();
const std::string kSignKeyHex = kAgent.to_hex();
const std::string kSignPk = kAgent.public_key().to_hex();
// Expected as the key id in ERRSIG when verification fails before a public key could be read from
// the signature.
const std::string kZeros = "0000000000000000";

// A file opened for the status lines; its descriptor number goes on the
// command line as git passes it.
class StatusFile {
 public:
  // The file is opened in this process because the program runs here too and inherits nothing: the
  // number in flag() is valid only while this object lives.
  StatusFile() : path_(dir_.file("status")) { fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600); }
  ~StatusFile() { ::close(fd_); }
  std::string flag() const { return "--status-fd=" + std::to_string(fd_); }
  // Reads through the path with a separate stream, so the write position of fd_ is left alone.
  std::string lines() const { return read_file(path_); }

 private:
  // Declared before path_, which is built from it. On destruction the descriptor is closed first,
  // then the directory is removed. TempDir cannot be copied, so neither can this class, and the
  // descriptor is not closed twice.
  TempDir dir_;
  std::string path_;
  int fd_ = -1;
};

std::string status_lines(std::initializer_list<std::string> lines) {
  std::string out;
  for (const auto& line : lines) out += "[GNUPG:] " + line + "\n";
  return out;
}

// The owner signs the agent's public key together with the conditions. Changing either afterwards
// breaks the signature, which is how the tests make forged attestations.
Attestation attestation_for(const nostr::SecretKey& owner, std::string conditions) {
  // The digest has to be computed before the return statement moves the conditions away.
  const auto digest = nostr::sha256(sdk::nip_oa::signed_message(kAgent.public_key(), conditions));
  return {owner.public_key().to_hex(), std::move(conditions),
          platform::encoding::hex_encode(*nostr::sign_digest(owner, digest))};
}

// Joins the parts without JSON escaping, so the conditions must hold no quote or backslash.
std::string auth_tag_json(const Attestation& oa) {
  return R"(["auth",")" + oa.owner + R"(",")" + oa.conditions + R"(",")" + oa.signature + R"("])";
}

// An armored signature made here, for times and attestations the program
// would not produce now.
std::string signature_of(std::string_view payload, std::uint32_t t, const std::optional<Attestation>& oa) {
  // The time and attestation hashed here must be the same ones put in the envelope below, or the
  // signature would not verify.
  auto sig = nostr::sign_digest(kAgent, compute_signing_hash(t, oa, payload));
  return armor(build_envelope(kSignPk, platform::encoding::hex_encode(*sig), t, oa));
}

class SignProgram : public ::testing::Test {
 protected:
  // Sets process-wide variables that are not put back, so each fixture test points HOME at its own
  // directory again.
  void SetUp() override { isolate_git_config(home_.path().string()); }

  // The common path for sign and verify runs. The environment is whatever the caller has set at
  // that moment, so a ScopedEnv or GitConfig has to be alive around the call.
  Ran run_with(std::vector<std::string> args, const std::string& input) {
    Ran ran = run_redirected([&] { return run(args); }, input);
    // Whatever happened, the secret key shows nowhere.
    EXPECT_EQ(ran.out.find(kSignKeyHex), std::string::npos);
    EXPECT_EQ(ran.err.find(kSignKeyHex), std::string::npos);
    return ran;
  }
  // The key is in the environment only for this run; a test of a missing key has to call run_with
  // directly.
  Ran sign(std::vector<std::string> args, const std::string& payload) {
    ScopedEnv key{{"NOSTR_PRIVATE_KEY", kSignKeyHex}};
    return run_with(std::move(args), payload);
  }
  // Verifies `armored` against `payload`; the status lines come back in err.
  Ran verify(const std::string& armored, const std::string& payload) {
    const std::string path = write_file(scratch_.file("sig"), armored);
    // Opened before run_redirected swaps descriptors 0, 1 and 2, so with those three already open
    // it gets another number and keeps pointing at its file during the run.
    StatusFile status;
    Ran ran = run_with({status.flag(), "--verify", path, "-"}, payload);
    // The status text replaces the captured stdout: callers find the status lines in out, and err
    // holds only warnings and errors.
    ran.out = status.lines();
    return ran;
  }

  TempDir home_;
  TempDir scratch_;
};

TEST(CommandLine, Failures) {
  // The expected text also fixes which check comes first. "--status-fd=0" names no mode, yet the
  // descriptor is what gets reported, so values are checked while parsing and the missing mode
  // only at the end. An unknown argument such as "-a" is skipped, not refused. A value too large
  // for an int counts as invalid, and one shaped like a key is redacted.
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"-bsau", "k", "-bsau", "k"}, "-bsau specified more than once"},
      {{"--verify", "f", "-bsau", "k"}, "cannot specify both -bsau and --verify"},
      {{"-bsau"}, "-bsau requires a key argument"},
      {{"--verify", "f", "--verify", "g"}, "--verify specified more than once"},
      {{"-bsau", "k", "--verify", "f"}, "cannot specify both -bsau and --verify"},
      {{"--verify"}, "--verify requires a file argument"},
      {{"-bsau", "k", "--status-fd"}, "--status-fd requires a value"},
      {{"--status-fd=abc", "-bsau", "k"}, "invalid --status-fd value: \"abc\""},
      {{"--status-fd", "1\"x", "-bsau", "k"}, "invalid --status-fd value: \"1\\\"x\""},
      {{"--status-fd=0"}, "--status-fd must be >= 1 (fd 0 is stdin), got 0"},
      {{"--status-fd=-3"}, "--status-fd must be >= 1 (fd 0 is stdin), got -3"},
      {{"--status-fd=+-3"}, "invalid --status-fd value: \"+-3\""},
      {{"--status-fd=99999999999"}, "invalid --status-fd value: \"99999999999\""},
      {{"--status-fd", std::string(64, 'a')}, "invalid --status-fd value: \"[redacted]\""},
      {{"--verify", "f"}, "--verify requires a trailing `-` argument (stdin marker)"},
      {{"-a", "x"}, "must specify either -bsau <key> (sign) or --verify <file> (verify)"},
      {{}, "must specify either -bsau <key> (sign) or --verify <file> (verify)"},
  };
  for (const auto& [args, error] : cases) {
    auto cl = parse_command_line(args);
    // Stops the test at once, because error() may be read only on a failed result.
    ASSERT_FALSE(cl.has_value()) << error;
    EXPECT_EQ(cl.error(), error);
  }
  // One line with several allowances: the marker may come first, "-a" is ignored, "+7" is a valid
  // number, and both spellings of --status-fd are accepted, so 7 is replaced by 9.
  auto cl = parse_command_line({"-", "-a", "--status-fd", "+7", "--verify", "sig", "--status-fd=9"});
  ASSERT_TRUE(cl.has_value()) << cl.error();
  EXPECT_EQ(cl->status_fd, 9);  // the later one
  EXPECT_EQ(cl->verify_file, "sig");
  EXPECT_TRUE(cl->stdin_marker);
  // The value of -bsau is consumed, even when it looks like the marker.
  EXPECT_FALSE(parse_command_line({"-bsau", "-"})->stdin_marker);
}

// The key in the environment is held before the arguments are read, in
// verify mode too: a file name or status fd that spells it is never quoted.
TEST(CommandLine, ArgumentsSpellingTheKeyAreNotQuoted) {
  const std::string hex = "7f7ff03d123792d6ac594bfa67bf6d0c0ab55b6b1fdb6249303fe861f1ccba9a";
  const std::string base64 =
      "N2Y3ZmYwM2QxMjM3OTJkNmFjNTk0YmZhNjdiZjZkMGMwYWI1NWI2YjFmZGI2MjQ5MzAzZmU4NjFmMWNjYmE5YQ==";  // of the hex text
  const std::string url_safe = "f3_wPRI3ktasWUv6Z79tDAq1W2sf22JJMD_oYfHMupo";
  const std::vector<std::vector<std::string>> cases = {
      {"--status-fd=2", "--verify", "/nonexistent/" + base64, "-"},
      {"--verify", "/nonexistent/" + url_safe, "-"},
      {"--status-fd=" + base64, "--verify", "f", "-"},
      {"--status-fd=" + url_safe, "-bsau", "x"},
  };
  for (const auto& args : cases) {
    // Unsetting the second variable leaves the first as the only key in the environment.
    const ScopedEnv env{{"NOSTR_PRIVATE_KEY", hex}, {"VORN_PRIVATE_KEY", std::nullopt}};
    ::testing::internal::CaptureStderr();
    // Calls run directly, so stdin is not redirected here.
    EXPECT_EQ(run(args), 1) << args[0];
    const std::string err = ::testing::internal::GetCapturedStderr();
    // Without this, a run that printed nothing would pass the searches below.
    EXPECT_FALSE(err.empty()) << args[0];
    // The first 40 characters are searched for as well, so a message that redacts or cuts off only
    // the end of the key still fails.
    for (const std::string& form : {base64, url_safe, base64.substr(0, 40), url_safe.substr(0, 40)})
      EXPECT_EQ(err.find(form), std::string::npos) << args[0] << "\n" << err;
  }
}

TEST(KeyIds, NormalizedForms) {
  const std::string npub = kAgent.public_key().to_npub();
  // Case and surrounding whitespace are forgiven, length is not: dropping one digit leaves 63 and
  // gives no id. In the altered npub, "x" is a legal bech32 character, so it is the checksum that
  // has to reject it.
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {kSignPk, kSignPk},
      {platform::text::ascii::to_upper(kSignPk), kSignPk},
      {"  " + kSignPk + "\n", kSignPk},
      {npub, kSignPk},
      {npub.substr(0, npub.size() - 1) + "x", std::nullopt},
      {"npub1", std::nullopt},
      {kSignPk.substr(1), std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [text, id] : cases) EXPECT_EQ(normalize_key_id(text), id) << text;
}

TEST(Dates, UtcCalendarDay) {
  EXPECT_EQ(timestamp_to_date(0), "1970-01-01");
  // Exactly 11016 days after the epoch: 10957 up to 2000-01-01, then 31 and 28 more. It covers the
  // leap day of a century year and the first second of a day.
  EXPECT_EQ(timestamp_to_date(951782400), "2000-02-29");
  // This is 22:13:20 UTC, so a local time zone two hours ahead would give the 15th.
  EXPECT_EQ(timestamp_to_date(1700000000), "2023-11-14");
  // The largest value of the type; a signed 32-bit time would have wrapped in 2038.
  EXPECT_EQ(timestamp_to_date(4294967295u), "2106-02-07");
}

TEST_F(SignProgram, SignsAndVerifiesWithTheStatusLinesGitReads) {
  const std::string payload = "tree 4b825dc642cb6eb9a060e54bf8d69288fbee4904\nauthor a\n\nmsg\n";
  // Descriptor 2 puts the status lines in err, apart from the signature in out.
  const Ran signed_ = sign({"--status-fd=2", "-bsau", kSignPk}, payload);
  ASSERT_EQ(signed_.status, 0) << signed_.err;
  auto envelope = read_armored(signed_.out);
  ASSERT_TRUE(envelope.has_value()) << envelope.error().text;
  EXPECT_EQ(envelope->pk, kSignPk);
  EXPECT_EQ(envelope->oa, std::nullopt);
  // The program takes the time from the clock, so the expected lines are built from the time found
  // in the envelope.
  const std::string t = std::to_string(envelope->t);
  EXPECT_EQ(signed_.err, status_lines({"BEGIN_SIGNING", "SIG_CREATED D 8 1 00 " + t + " " + kSignPk}));

  const Ran undefined = verify(signed_.out, payload);
  ASSERT_EQ(undefined.status, 0) << undefined.err;
  // The status lines have their own file, so an empty err means that no warning was given.
  EXPECT_EQ(undefined.err, "");
  EXPECT_EQ(undefined.out,
            status_lines(
                {"NEWSIG", "GOODSIG " + kSignPk + " " + kSignPk,
                 "VALIDSIG " + kSignPk + " " + timestamp_to_date(envelope->t) + " " + t + " 0 - - - - - " + kSignPk,
                 "TRUST_UNDEFINED 0 shell", "NOTATION_NAME nostr-trust-model",
                 "NOTATION_DATA advisory-config-match-only", "NOTATION_NAME nostr-oa-status", "NOTATION_DATA none"}));
  {
    // The configured key is an npub while the signature carries hex, so TRUST_FULLY shows that
    // both are normalized before they are compared.
    GitConfig git({{"user.signingkey", kAgent.public_key().to_npub()}});
    EXPECT_NE(verify(signed_.out, payload).out.find("[GNUPG:] TRUST_FULLY 0 shell\n"), std::string::npos);
  }

  // Two signatures of one payload differ (fresh auxiliary randomness).
  EXPECT_NE(sign({"-bsau", kSignPk}, payload).out, signed_.out);

  // One added byte changes the signed hash. The key id is still readable from the envelope, so the
  // answer is BADSIG with that id, not ERRSIG, and no trust or notation lines follow.
  const Ran tampered = verify(signed_.out, payload + "x");
  EXPECT_EQ(tampered.status, 1);
  EXPECT_EQ(tampered.out, status_lines({"NEWSIG", "BADSIG " + kSignPk + " " + kSignPk}));
  EXPECT_EQ(tampered.err, "error: BIP-340 signature verification failed\n");
}

TEST_F(SignProgram, SignModeStatusDestinationAndKeyArgument) {
  {
    // Stdout carries the signature in sign mode, so a status line there would end up inside what
    // git stores. The program moves the lines to stderr and still succeeds.
    const Ran r = sign({"--status-fd=1", "-bsau", kSignPk}, "p");
    ASSERT_EQ(r.status, 0);
    EXPECT_TRUE(r.out.starts_with("-----BEGIN SIGNED MESSAGE-----\n"));
    EXPECT_EQ(r.out.find("[GNUPG:]"), std::string::npos);
    EXPECT_TRUE(
        r.err.starts_with("warning: --status-fd=1 in sign mode would corrupt output, using stderr\n"
                          "[GNUPG:] BEGIN_SIGNING\n"));
  }
  {
    // 987 is a number not expected to be open in the test process. Signing falls back to stderr,
    // while verifying with the same number is an error, as a later test shows.
    const Ran r = sign({"--status-fd=987", "-bsau", ""}, "p");
    ASSERT_EQ(r.status, 0);
    EXPECT_TRUE(
        r.err.starts_with("warning: --status-fd=987 is not a valid open fd, using stderr\n[GNUPG:] BEGIN_SIGNING\n"));
  }
  for (const std::string& accepted :
       std::vector<std::string>{kAgent.public_key().to_npub(), platform::text::ascii::to_upper(kSignPk)}) {
    EXPECT_EQ(sign({"-a", "-bsau", accepted}, "p").status, 0) << accepted;
  }
  // A secret key typed where the key id goes is never echoed; neither is
  // any other text of its shape (a 64-hex id may be a secret, too).
  const std::string other = core::testing::owner_key().public_key().to_hex();
  // Which of the two refusals appears depends on the form: 64 hex digits count as a key id and
  // fail the comparison, anything else fails the format check. With 63 or 65 digits the format is
  // wrong, but the text is still redacted; "ABC" and 40 digits are quoted as given.
  const std::string unknown_format =
      "error: signing key argument ([redacted]) is not a recognized key format (expected 64-char hex or npub1...)\n";
  const std::string mismatch = "error: signing key argument ([redacted]) does not match loaded key (" + kSignPk + ")\n";
  const std::pair<std::string, std::string> refused[] = {
      {"ABC", "error: signing key argument (ABC) is not a recognized key format (expected 64-char hex or npub1...)\n"},
      {other, mismatch},
      {kSignKeyHex, mismatch},
      {platform::text::ascii::to_upper(kSignKeyHex), mismatch},
      {kAgent.to_nsec(), unknown_format},
      {platform::text::ascii::to_upper(kAgent.to_nsec()), unknown_format},
      {core::testing::owner_key().to_nsec(), unknown_format},
      // Near-keys and keys inside a longer argument: the key-shaped run goes,
      // what stands around it stays; a git object id stays readable.
      {kSignKeyHex.substr(1), unknown_format},
      {kSignKeyHex + "f", unknown_format},
      {" " + kAgent.to_nsec() + " ",
       "error: signing key argument ( [redacted] ) is not a recognized key format "
       "(expected 64-char hex or npub1...)\n"},
      {"key:" + kAgent.to_nsec(),
       "error: signing key argument (key:[redacted]) is not a recognized key format "
       "(expected 64-char hex or npub1...)\n"},
      {std::string(40, 'c'), "error: signing key argument (" + std::string(40, 'c') +
                                 ") is not a recognized key format (expected 64-char hex or npub1...)\n"},
  };
  for (const auto& [arg, error] : refused) {
    const Ran r = sign({"-bsau", arg}, "p");
    EXPECT_EQ(r.status, 1) << arg;
    // A refused key must leave stdout empty, or git could take the output for a signature. The
    // exact err also shows that BEGIN_SIGNING is not written before the key argument is accepted.
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, error);
  }
  // Has no entries, but its constructor removes the key variables and sets the config count to 0,
  // so no key source is left.
  GitConfig nothing({});
  const Ran no_key = run_with({"-bsau", kSignPk}, "p");
  EXPECT_EQ(no_key.status, 1);
  EXPECT_EQ(no_key.err,
            "error: no key available: set NOSTR_PRIVATE_KEY, VORN_PRIVATE_KEY, or git config nostr.keyfile\n");
}

TEST_F(SignProgram, OwnerAttestationWhenSigning) {
  const auto owner = core::testing::owner_key();
  // Both conditions matter: the time bound holds for any present clock, and the kind bound draws
  // the warning without stopping the signing.
  const Attestation good = attestation_for(owner, "kind=1&created_at>1000");
  {
    ScopedEnv tag{{"VORN_AUTH_TAG", auth_tag_json(good)}};
    const Ran r = sign({"-bsau", kSignPk}, "payload");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(r.err.starts_with(
        "warning: auth tag contains kind= constraints which are not enforced in git signing context\n"));
    auto envelope = read_armored(r.out);
    ASSERT_TRUE(envelope.has_value());
    EXPECT_EQ(envelope->oa, good);
    const Ran v = verify(r.out, "payload");
    ASSERT_EQ(v.status, 0) << v.err;
    EXPECT_TRUE(v.out.ends_with(status_lines({"NOTATION_NAME nostr-oa-status", "NOTATION_DATA valid",
                                              "NOTATION_NAME nostr-oa-owner", "NOTATION_DATA " + good.owner})));
    // Four lines up to the trust level, two for the trust model, and four for the attestation
    // status and owner. Without an attestation the owner pair is absent and there are 8.
    EXPECT_EQ(std::count(v.out.begin(), v.out.end(), '\n'), 10);
  }
  Attestation forged = good;
  // The signature still covers the old conditions. The new ones have no time bound, so only the
  // signature check can refuse it, and since no kind= warning is expected, that check comes before
  // the warning.
  forged.conditions = "kind=2";
  const Attestation expired = attestation_for(owner, "created_at<1000");
  // Signed correctly by the agent itself, so the refusal rests on owner and signer being equal,
  // not on a bad signature.
  const Attestation self = attestation_for(kAgent, "");
  Attestation off_curve = good;
  off_curve.owner = core::testing::off_curve_hex();
  const std::pair<Attestation, std::string> refused[] = {
      {off_curve, "error: auth tag owner (oa[0]) is not a valid BIP-340 public key\n"},
      {self, "error: auth tag owner (oa[0]) must not equal signing key (self-attestation)\n"},
      {forged,
       "warning: NIP-OA owner attestation signature verification failed\n"
       "error: auth tag owner signature (oa[2]) verification failed \u2014 the configured VORN_AUTH_TAG is "
       "invalid or stale\n"},
  };
  for (const auto& [oa, error] : refused) {
    ScopedEnv tag{{"VORN_AUTH_TAG", auth_tag_json(oa)}};
    const Ran r = sign({"-bsau", kSignPk}, "payload");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, error);
  }
  // This one stays out of the table because its message contains the current time, so only the
  // text around it can be compared.
  ScopedEnv tag{{"VORN_AUTH_TAG", auth_tag_json(expired)}};
  const Ran r = sign({"-bsau", kSignPk}, "payload");
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.err.starts_with("error: auth tag conditions not satisfied: timestamp ")) << r.err;
  EXPECT_TRUE(r.err.ends_with(" violates auth tag constraint created_at<1000\n")) << r.err;
}

// The same problems that stop a signing are only reported here: the commit signature stands by
// itself, so the exit status stays 0 and the notation carries the attestation's state.
TEST_F(SignProgram, AttestationProblemsNeverFailAVerification) {
  const auto owner = core::testing::owner_key();
  Attestation forged = attestation_for(owner, "");
  forged.conditions = "kind=1";
  const struct {
    Attestation oa;
    std::string status;
    std::string warning;
  } cases[] = {
      {attestation_for(owner, "created_at<500"), "expired",
       "warning: NIP-OA conditions not satisfied: timestamp 500 violates auth tag constraint created_at<500\n"},
      {forged, "invalid_signature",
       "warning: NIP-OA owner attestation signature verification failed\n"
       "warning: NIP-OA owner attestation verification failed (signature still valid)\n"},
  };
  for (const auto& c : cases) {
    // The time is fixed at 500 and the first bound is created_at<500. Since 500 is not below 500,
    // this shows the comparison is strict.
    const Ran v = verify(signature_of("p", 500, c.oa), "p");
    EXPECT_EQ(v.status, 0) << v.err;
    EXPECT_EQ(v.err, c.warning);
    EXPECT_NE(v.out.find("[GNUPG:] NOTATION_DATA " + c.status + "\n"), std::string::npos) << v.out;
  }
}

TEST_F(SignProgram, VerifyFailuresWriteErrsigWithTheKeyIdKnown) {
  const std::string good = signature_of("p", 7, std::nullopt);
  // Cuts out the middle line of the armor, without line breaks. The search from size - 2 skips the
  // final newline and finds the one before the END line. In "B\nabc\nE\n" the newlines are at 1
  // and 5, so 3 characters are taken from position 2.
  const std::string b64_line =
      good.substr(good.find('\n') + 1, good.rfind('\n', good.size() - 2) - good.find('\n') - 1);
  // One byte over the limit of 8192, so the size is what gets refused, not the content.
  const std::string path = write_file(scratch_.file("big"), std::string(8193, 'x'));
  StatusFile status;
  const Ran big = run_with({status.flag(), "--verify", path, "-"}, "p");
  EXPECT_EQ(big.status, 1);
  EXPECT_EQ(status.lines(), status_lines({"ERRSIG " + kZeros + " 0 0 00 0 9"}));
  EXPECT_EQ(big.err, "error: signature file " + path + " exceeds 8192 byte limit\n");

  // The key id shows how far reading got. The first two cases fail in the armor, so no key is
  // known. The space inserted after the first character of the envelope breaks the format, yet the
  // pk is still reported, as is one that is not on the curve. The made-up 128-digit signatures do
  // not matter, because these cases fail before the signature check.
  const struct {
    std::string armored;
    std::string key_id;
    std::string error;
  } cases[] = {
      {"nope", kZeros, "armor must end with a newline"},
      {"-----BEGIN SIGNED MESSAGE-----\r\n" + b64_line + "\r\n-----END SIGNED MESSAGE-----\r\n", kZeros,
       "missing or malformed BEGIN marker"},
      {armor(build_envelope(kSignPk, std::string(128, 'a'), 7, std::nullopt).insert(1, " ")), kSignPk,
       "JSON contains whitespace outside string values"},
      {armor(build_envelope(core::testing::off_curve_hex(), std::string(128, 'a'), 7, std::nullopt)),
       core::testing::off_curve_hex(), "pk is not a valid BIP-340 public key: "},
  };
  for (const auto& c : cases) {
    const Ran v = verify(c.armored, "p");
    EXPECT_EQ(v.status, 1);
    // ERRSIG is the only line: these failures come before NEWSIG is written.
    EXPECT_EQ(v.out, status_lines({"ERRSIG " + c.key_id + " 0 0 00 0 9"}));
    EXPECT_TRUE(v.err.starts_with("error: " + c.error)) << v.err;
  }
  // With no --status-fd the status line goes to stderr, ahead of the error text.
  const Ran missing = run_with({"--verify", scratch_.file("missing"), "-"}, "p");
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.err, "[GNUPG:] ERRSIG " + kZeros + " 0 0 00 0 9\nerror: cannot open signature file " +
                             scratch_.file("missing") + ": No such file or directory (os error 2)\n");
  // The descriptor is checked before the file is opened, so the missing file is not mentioned, and
  // there is no ERRSIG because there is nowhere to write it.
  const Ran closed_fd = run_with({"--status-fd=987", "--verify", scratch_.file("missing"), "-"}, "p");
  EXPECT_EQ(closed_fd.err, "error: --status-fd=987 is not a valid open fd (required for verify)\n");
  // A key given as the file name is not echoed as one.
  for (const std::string& named : {kAgent.to_nsec(), kSignKeyHex.substr(1), "/tmp/" + kSignKeyHex + ".sig"}) {
    const Ran key_file = run_with({"--verify", named, "-"}, "p");
    EXPECT_EQ(key_file.status, 1);
    // Needed besides the check in run_with, which looks only for the full hex key and would miss
    // the nsec and the 63-digit form.
    EXPECT_EQ(key_file.err.find(named), std::string::npos) << key_file.err;
    EXPECT_NE(key_file.err.find("error: cannot open signature file "), std::string::npos) << key_file.err;
  }
  // A directory can be opened for reading, so it needs a refusal of its own.
  const Ran dir = run_with({"--verify", scratch_.path().string(), "-"}, "p");
  EXPECT_TRUE(dir.err.ends_with("error: signature file " + scratch_.path().string() + " is not a regular file\n"));
}

// With the read end closed, each write to the pipe fails with EPIPE and raises SIGPIPE. The write
// end stays open, so the descriptor passes the check for an open one and the failure appears only
// on writing.
TEST_F(SignProgram, AStatusPipeClosedByItsReader) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::close(fds[0]);
  const std::string flag = "--status-fd=" + std::to_string(fds[1]);
  // Under the default action SIGPIPE would kill the whole test process, so reaching the checks
  // below shows that the program deals with the signal itself.
  std::signal(SIGPIPE, SIG_DFL);  // as a freshly started program has it
  const std::string warning = "warning: failed to write status line: Broken pipe (os error 32)\n";
  // Signing only warns: the signature is on stdout already. (With the key
  // and the attestation from the environment no git runs before the writes.)
  ScopedEnv tag{{"VORN_AUTH_TAG", auth_tag_json(attestation_for(core::testing::owner_key(), ""))}};
  const Ran signed_ = sign({flag, "-bsau", kSignPk}, "p");
  EXPECT_EQ(signed_.status, 0);
  EXPECT_TRUE(signed_.out.starts_with("-----BEGIN SIGNED MESSAGE-----\n"));
  // One warning each for BEGIN_SIGNING and SIG_CREATED: the second line is still tried after the
  // first has failed.
  EXPECT_EQ(signed_.err, warning + warning);
  // A good verification that cannot be reported is a failure.
  const std::string path = write_file(scratch_.file("sig"), signed_.out);
  const Ran verified = run_with({flag, "--verify", path, "-"}, "p");
  EXPECT_EQ(verified.status, 1);
  // A single error, unlike the two warnings above: the first status line that cannot be written
  // ends the verification.
  EXPECT_EQ(verified.err, "error: failed to write status line: Broken pipe (os error 32)\n");
  ::close(fds[1]);
}

}  // namespace
}  // namespace vorn::git_sign
