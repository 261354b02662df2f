/*
 * Signs a git object read from stdin, or checks a signature file against such an object, talking
 * to git the way GnuPG does: signature on stdout, "[GNUPG:]" lines on the status descriptor,
 * messages on stderr. run parses the command line and hands over to sign_mode or verify_mode,
 * whose return value is the exit status, 0 or 1. Signing goes from the secret key through payload,
 * time and attestation to an armored envelope, and verifying starts from the envelope and works
 * back. Both get their digest from compute_signing_hash over the time, the attestation and the
 * payload, so the two sides must feed it the same values.
 */
#include "git-sign-nostr/sign.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>

#include <sys/stat.h>

#include "git-sign-nostr/envelope.hpp"
#include "git-sign-nostr/keys.hpp"
#include "platform/encoding/hex.hpp"
#include "platform/encoding/key_forms.hpp"
#include "platform/encoding/key_shape.hpp"
#include "platform/fs/fs.hpp"
#include "platform/held/registry.hpp"
#include "platform/nostr/event.hpp"
#include "platform/nostr/keys.hpp"
#include "platform/nostr/schnorr.hpp"
#include "platform/result/result.hpp"
#include "platform/text/ascii.hpp"
#include "platform/text/text.hpp"

namespace vorn::git_sign {

namespace nostr = platform::nostr;
using platform::fs::os_error_reason;

namespace {

// Keeps the key field of ERRSIG filled when the envelope gave no key id.
constexpr std::string_view kNoKeyId = "0000000000000000";

std::unexpected<std::string> fail_sign(std::string text) { return std::unexpected(std::move(text)); }

// The whole text, retried on short writes and interruptions; errno on failure.
int write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    // Without this a write that takes nothing would repeat forever.
    if (n == 0) return EIO;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

void print_stderr(std::string_view line) {
  // Warnings and errors pass through here, so shown_text sees each one before it is printed. A
  // message written straight to the descriptor would skip that step.
  std::string out = platform::held::shown_text(line);
  out += '\n';
  (void)write_all(STDERR_FILENO, out);
}

int report_failure(std::string_view text) {
  print_stderr("error: " + std::string(text));
  return 1;
}

// F_GETFD only reads the descriptor's flags, so asking changes nothing; on a closed descriptor it
// fails.
bool is_open_fd(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

// An argument as a message quotes it: each run in it that has the shape of
// a secret key (a key typed in the wrong place, whole or with a few digits
// lost or added) written "[redacted]" (platform/encoding/key_shape.hpp).
std::string shown_argument(std::string_view word) {
  return platform::encoding::redact_key_shaped(platform::text::to_valid_utf8(word));
}

// Needs cl.key to hold a value, which run makes sure of. Every check comes before the first byte
// on stdout, so a refusal leaves no partial signature there.
int sign_mode(const CommandLine& cl) {
  int fd = STDERR_FILENO;
  if (cl.status_fd) {
    // Stdout carries the signature, and status lines would mix with it. Signing can go on with
    // stderr instead.
    if (*cl.status_fd == STDOUT_FILENO) {
      print_stderr("warning: --status-fd=1 in sign mode would corrupt output, using stderr");
    } else if (!is_open_fd(*cl.status_fd)) {
      print_stderr("warning: --status-fd=" + std::to_string(*cl.status_fd) + " is not a valid open fd, using stderr");
    } else {
      fd = *cl.status_fd;
    }
  }
  const StatusWriter status(fd);

  // A key from the environment is already held by run; one from the key file becomes known only
  // here. It is held at once, before a later message can quote an argument.
  auto key = load_signing_key();
  if (!key) return report_failure(key.error());
  (void)platform::held::hold_key(key->secret_bytes());
  const std::string pk = key->public_key().to_hex();

  // An empty -bsau argument names no key, and the loaded one is used without a comparison.
  if (!cl.key->empty()) {
    auto named = normalize_key_id(*cl.key);
    if (!named) {
      return report_failure("signing key argument (" + shown_argument(*cl.key) +
                            ") is not a recognized key format (expected 64-char hex or npub1...)");
    }
    if (*named != pk) {
      return report_failure("signing key argument (" + shown_argument(*cl.key) + ") does not match loaded key (" + pk +
                            ")");
    }
  }

  auto payload = read_payload_stdin();
  if (!payload) return report_failure(payload.error());
  // The signed object is published with its signature, as an event is.
  if (auto refusal = nostr::secret_refusal(*payload, "the commit or tag to sign", *key))
    return report_failure(*refusal);

  // The clock is read once. The same t goes into the condition check, the digest, the envelope and
  // SIG_CREATED; a second reading could differ, and the envelope would no longer match its
  // signature.
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  // Has to come before the cast below, where -1 would turn into 18446744073709551615 and be
  // reported as too large.
  if (seconds < 0) return report_failure("system clock is before Unix epoch");
  if (static_cast<std::uint64_t>(seconds) > 4294967295u) {
    return report_failure("timestamp " + std::to_string(seconds) + " exceeds NIP-GS u32 range (max 4294967295)");
  }
  const auto t = static_cast<std::uint32_t>(seconds);

  auto oa = load_auth_tag();
  if (!oa) return report_failure(oa.error());
  if (*oa) {
    const Attestation& tag = **oa;
    // The loader has checked only for 64 lowercase hex digits, and not every such number is the x
    // coordinate of a curve point.
    if (!nostr::PublicKey::from_hex(tag.owner)) {
      return report_failure("auth tag owner (oa[0]) is not a valid BIP-340 public key");
    }
    if (tag.owner == pk) return report_failure("auth tag owner (oa[0]) must not equal signing key (self-attestation)");
    if (!verify_oa(pk, tag)) {
      return report_failure(
          "auth tag owner signature (oa[2]) verification failed \u2014 the configured VORN_AUTH_TAG is invalid or "
          "stale");
    }
    // Judged at the time being signed, just as verify_mode judges at the envelope's time and not
    // at its own.
    if (auto held = enforce_conditions(tag.conditions, t); !held) {
      return report_failure("auth tag conditions not satisfied: " + held.error());
    }
    if (has_kind_clause(tag.conditions)) {
      print_stderr("warning: auth tag contains kind= constraints which are not enforced in git signing context");
    }
  }

  // The attestation is part of what is signed, so a tag cannot be added to or taken from a
  // finished envelope without breaking the signature.
  const nostr::Digest digest = compute_signing_hash(t, *oa, *payload);
  auto signature = nostr::sign_digest(*key, digest);
  if (!signature) return report_failure(signature.error().text);
  const std::string armored = armor(build_envelope(pk, platform::encoding::hex_encode(*signature), t, *oa));
  if (const int err = write_all(STDOUT_FILENO, armored); err != 0) {
    return report_failure("failed to write signature to stdout: " + os_error_reason(err));
  }
  // Announced only after the whole signature is out. A failed status write from here on gives a
  // warning, and the exit status stays 0.
  status.write_line("BEGIN_SIGNING");
  status.write_line("SIG_CREATED D 8 1 00 " + std::to_string(t) + " " + pk);
  return 0;
}

// The signature file's text: a regular file of at most kMaxArmorBytes.
vorn::Result<std::string, std::string> read_signature_file(const std::string& file) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  // Saved before shown_argument runs, since its string work may change errno. It is looked at only
  // when the open failed.
  const int open_error = errno;
  const std::string path = shown_argument(file);
  if (fd < 0) return fail_sign("cannot open signature file " + path + ": " + os_error_reason(open_error));
  struct Close {
    int fd;
    ~Close() { ::close(fd); }
  } close_fd{fd};
  struct stat st{};
  if (::fstat(fd, &st) != 0) return fail_sign("cannot stat signature file " + path + ": " + os_error_reason(errno));
  if (!S_ISREG(st.st_mode)) return fail_sign("signature file " + path + " is not a regular file");
  const std::string limit = std::to_string(kMaxArmorBytes);
  // Turns a large file away before anything is read.
  if (static_cast<std::uint64_t>(st.st_size) > kMaxArmorBytes) {
    return fail_sign("signature file " + path + " exceeds " + limit + " byte limit");
  }
  if (const int flags = ::fcntl(fd, F_GETFL); flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  // The extra byte catches a file that grew after fstat: filled can then reach kMaxArmorBytes + 1,
  // and the last check refuses it.
  std::string text(kMaxArmorBytes + 1, '\0');
  auto read = platform::fs::read_up_to(fd, text);
  if (!read) return fail_sign("cannot read signature file " + path + ": " + os_error_reason(read.error()));
  const std::size_t filled = *read;
  text.resize(filled);
  if (!platform::text::is_valid_utf8(text)) {
    return fail_sign("cannot read signature file " + path + ": stream did not contain valid UTF-8");
  }
  if (filled > kMaxArmorBytes)
    return fail_sign("signature file " + path + " exceeds " + limit + " byte limit (grew during read)");
  return text;
}

int verify_mode(const CommandLine& cl) {
  int fd = STDERR_FILENO;
  if (cl.status_fd) {
    // When verifying, the status lines are the answer itself, so a closed descriptor is refused
    // and not replaced by stderr as in sign_mode.
    if (!is_open_fd(*cl.status_fd)) {
      return report_failure("--status-fd=" + std::to_string(*cl.status_fd) +
                            " is not a valid open fd (required for verify)");
    }
    fd = *cl.status_fd;
  }
  const StatusWriter status(fd);
  // For the cases where the signature could not be judged at all: git gets ERRSIG, the user the
  // message, and the exit status is 1. The key id is passed as soon as the envelope yields one.
  auto errsig = [&](const std::optional<std::string>& key_id, std::string_view text) {
    write_errsig(status, key_id);
    return report_failure(text);
  };

  auto armored = read_signature_file(*cl.verify_file);
  if (!armored) return errsig(std::nullopt, armored.error());
  auto envelope = read_armored(*armored);
  if (!envelope) return errsig(envelope.error().key_id, envelope.error().text);
  const std::string& pk = envelope->pk;
  auto key = nostr::PublicKey::from_hex(pk);
  if (!key) return errsig(pk, "pk is not a valid BIP-340 public key: " + key.error().text);

  auto payload = read_payload_stdin();
  if (!payload) return errsig(pk, payload.error());

  const nostr::Digest digest = compute_signing_hash(envelope->t, envelope->oa, *payload);
  auto signature = platform::encoding::hex_decode_fixed<64>(envelope->sig);
  // A sig field that does not decode to 64 bytes counts as a bad signature, the same as one that
  // fails the check.
  if (!signature || !nostr::verify_digest(*key, digest, *signature)) {
    status.write_line("NEWSIG");
    status.write_line("BADSIG " + pk + " " + pk);
    return report_failure("BIP-340 signature verification failed");
  }

  // The signature is good by now, and the attestation no longer affects the exit status: a failed
  // one is reported as a notation and a warning. Sign mode refuses in the same situation.
  std::string oa_status = "none";
  if (envelope->oa) {
    const Attestation& oa = *envelope->oa;
    // The owner's signature is checked first, as conditions that the owner did not sign mean
    // nothing.
    if (!verify_oa(pk, oa)) {
      oa_status = "invalid_signature";
      print_stderr("warning: NIP-OA owner attestation verification failed (signature still valid)");
    } else if (auto held = enforce_conditions(oa.conditions, envelope->t); !held) {
      // Stands for every failure of enforce_conditions.
      oa_status = "expired";
      print_stderr("warning: NIP-OA conditions not satisfied: " + held.error());
    } else {
      oa_status = "valid";
      if (has_kind_clause(oa.conditions)) {
        print_stderr("warning: auth tag contains kind= constraints which are not enforced in git signing context");
      }
    }
  }

  const std::string trust = determine_trust(pk);
  const std::string t = std::to_string(envelope->t);
  // Each NOTATION_DATA belongs to the NOTATION_NAME just before it, so the pairs must stay
  // together.
  std::vector<std::string> lines = {
      "NEWSIG",
      "GOODSIG " + pk + " " + pk,
      "VALIDSIG " + pk + " " + timestamp_to_date(envelope->t) + " " + t + " 0 - - - - - " + pk,
      trust + " 0 shell",
      "NOTATION_NAME nostr-trust-model",
      "NOTATION_DATA advisory-config-match-only",
      "NOTATION_NAME nostr-oa-status",
      "NOTATION_DATA " + oa_status,
  };
  // The owner is listed even when the attestation failed, so the line has meaning only together
  // with nostr-oa-status.
  if (envelope->oa) {
    lines.push_back("NOTATION_NAME nostr-oa-owner");
    lines.push_back("NOTATION_DATA " + envelope->oa->owner);
  }
  for (const auto& line : lines) {
    // A lost line would leave git with half a verdict, so it fails the run. The ERRSIG and BADSIG
    // paths can use the tolerant write_line, because they return 1 anyway.
    if (auto written = status.write_line_critical(line); !written) return report_failure(written.error());
  }
  return 0;
}

}  // namespace

vorn::Result<int, std::string> parse_status_fd(std::string_view value) {
  std::string_view digits = value;
  // from_chars does not accept a leading plus, so "+2" is cut to "2" first.
  if (digits.starts_with('+')) digits.remove_prefix(1);
  int fd = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), fd);
  // from_chars takes "-" itself; a second sign after "+" is refused.
  const bool signed_twice = digits.size() != value.size() && digits.starts_with('-');
  // The end test refuses trailing text: "2x" parses as 2 but stops at the x. A bare "+" leaves
  // digits empty, and a number too large for int sets ec.
  if (digits.empty() || ec != std::errc{} || end != digits.data() + digits.size() || signed_twice) {
    return fail_sign("invalid --status-fd value: " + platform::text::quoted(shown_argument(value)));
  }
  // "-1" is a well-formed number and gets this far, so it is refused for its range and not for its
  // form.
  if (fd < 1) return fail_sign("--status-fd must be >= 1 (fd 0 is stdin), got " + std::to_string(fd));
  return fd;
}

// On success exactly one of key and verify_file is set, and run and the two modes rely on that
// when they read the optionals. Words that match no branch, such as "--keyid-format=long", are
// passed over in silence.
vorn::Result<CommandLine, std::string> parse_command_line(const std::vector<std::string>& args) {
  CommandLine cl;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    const bool has_next = i + 1 < args.size();
    if (arg == "-bsau") {
      if (cl.key) return fail_sign("-bsau specified more than once");
      if (cl.verify_file) return fail_sign("cannot specify both -bsau and --verify");
      if (!has_next) return fail_sign("-bsau requires a key argument");
      cl.key = args[++i];
    } else if (arg == "--verify") {
      if (cl.verify_file) return fail_sign("--verify specified more than once");
      if (cl.key) return fail_sign("cannot specify both -bsau and --verify");
      if (!has_next) return fail_sign("--verify requires a file argument");
      // The next word is taken whatever it is. In "--verify -" the dash becomes the file name,
      // does not count as the stdin marker, and the command line is refused below.
      cl.verify_file = args[++i];
    } else if (arg == "--status-fd" || arg.starts_with("--status-fd=")) {
      std::string_view value;
      if (arg == "--status-fd") {
        if (!has_next) return fail_sign("--status-fd requires a value");
        value = args[++i];
      } else {
        // 12 is the length of "--status-fd=". With nothing after it the value is empty, and
        // parse_status_fd refuses it.
        value = std::string_view(arg).substr(12);
      }
      auto fd = parse_status_fd(value);
      if (!fd) return std::unexpected(std::move(fd.error()));
      // Unlike the mode options this one may be repeated, and the last value wins.
      cl.status_fd = *fd;
    } else if (arg == "-") {
      cl.stdin_marker = true;
    }
  }
  if (cl.verify_file && !cl.stdin_marker) return fail_sign("--verify requires a trailing `-` argument (stdin marker)");
  if (!cl.key && !cl.verify_file)
    return fail_sign("must specify either -bsau <key> (sign) or --verify <file> (verify)");
  return cl;
}

// Brings both spellings of a public key to lowercase hex, so that callers can compare strings.
std::optional<std::string> normalize_key_id(std::string_view key) {
  const std::string_view text = platform::text::trim(key);
  if (text.starts_with("npub1") && text.size() >= 5) {
    auto parsed = nostr::PublicKey::from_npub(text);
    if (!parsed) return std::nullopt;
    return parsed->to_hex();
  }
  // Only the shape is checked here. Callers in this file compare the result with a key that has
  // been parsed, so 64 digits that are no key simply fail to match.
  if (!platform::encoding::is_hex(text, 64)) return std::nullopt;
  return platform::text::ascii::to_lower(text);
}

std::string determine_trust(std::string_view pk) {
  // The tolerant reader fits here, as a failing git then lowers the trust line and does not fail
  // the verification.
  auto configured = git_config("user.signingkey");
  if (configured) {
    if (auto id = normalize_key_id(*configured); id && *id == pk) return "TRUST_FULLY";
  }
  return "TRUST_UNDEFINED";
}

std::string timestamp_to_date(std::uint32_t t) {
  // Counts whole days in UTC, whatever the local time zone: 86399 is still 1970-01-01, 86400 is
  // 1970-01-02.
  const std::chrono::sys_days day =
      std::chrono::floor<std::chrono::days>(std::chrono::sys_seconds(std::chrono::seconds(t)));
  const std::chrono::year_month_day ymd(day);
  char out[16];
  std::snprintf(out, sizeof out, "%04d-%02u-%02u", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                static_cast<unsigned>(ymd.day()));
  return out;
}

// For lines whose loss must not change the outcome; the others go through write_line_critical.
void StatusWriter::write_line(std::string_view line) const {
  if (auto written = write_line_critical(line); !written) {
    print_stderr("warning: " + written.error());
  }
}

vorn::Result<void, std::string> StatusWriter::write_line_critical(std::string_view line) const {
  // The line is put together with its prefix and newline first, so it goes out in one piece where
  // the descriptor takes it whole.
  std::string out = "[GNUPG:] ";
  out += line;
  out += '\n';
  if (const int err = write_all(fd_, out); err != 0)
    return fail_sign("failed to write status line: " + os_error_reason(err));
  return {};
}

void write_errsig(const StatusWriter& status, const std::optional<std::string>& key_id) {
  status.write_line("ERRSIG " + key_id.value_or(std::string(kNoKeyId)) + " 0 0 00 0 9");
}

vorn::Result<std::string, std::string> read_payload_stdin() {
  std::string payload;
  std::string chunk(65536, '\0');
  for (;;) {
    const ssize_t n = ::read(STDIN_FILENO, chunk.data(), chunk.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail_sign("failed to read payload from stdin: " + os_error_reason(errno));
    if (n == 0) break;
    payload.append(chunk.data(), static_cast<std::size_t>(n));
    // Tested after every chunk, so an endless input is dropped at most 65536 bytes past the limit.
    // An empty input is no error and gives an empty payload.
    if (payload.size() > kMaxPayloadBytes) return fail_sign("payload exceeds 100 MB limit");
  }
  return payload;
}

int run(const std::vector<std::string>& args) {
  // git may close the status pipe early: a write then fails and is reported,
  // instead of the signal ending the program in the middle of its answer.
  std::signal(SIGPIPE, SIG_IGN);
  // Held before the command line is read: a refused argument is quoted, and
  // a key typed in as the file or the status fd must not be shown.
  for (const char* name : {"NOSTR_PRIVATE_KEY", "VORN_PRIVATE_KEY"}) {
    // Only looked at here: load_signing_key takes the variables out later, and only in sign mode.
    const char* value = std::getenv(name);
    if (value != nullptr && platform::text::is_valid_utf8(value)) (void)platform::held::hold_key_text(value);
  }
  auto cl = parse_command_line(args);
  if (!cl) return report_failure(cl.error());
  if (cl->key) return sign_mode(*cl);
  // With no key given, parse_command_line has made sure that verify_file is set.
  return verify_mode(*cl);
}

}  // namespace vorn::git_sign
