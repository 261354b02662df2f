#pragma once
// The one redaction of the connectors and the Modal sidecar: it replaces each
// secret the run holds by "[redacted]" in every form a peer writes it in.
//
// What a peer or a child process wrote (an error body, a service's message,
// a child's standard error) goes through redact(), which replaces every held
// secret: the agent's key (nsec and hex, in either case), its auth tag and the
// tag's signature, the credentials a program adds as it reads them (API keys,
// access tokens, passwords, client keys) and every launch value of at least
// six characters. The program's own text (a reply's error, a standard-error
// line) goes through redact_credentials(), which replaces only the
// credentials of at least six characters: a value the text quotes stays out
// when it holds one, and the program's fixed words stand even when a launch
// value such as "sandbox" or "OpenRouter" occurs in them.
//
// A secret is found as written, and also where the text escapes it: JSON
// escapes of any writer (Go's \u0026 \u003c \u003e, Python's \uXXXX for
// non-ASCII, \/), up to two layers deep, and percent-encoding (either case);
// in Base64, standard and URL-safe, padded or not, alone or at any offset
// inside a longer Base64 text (secrets of six characters on). Overlapping
// finds merge into one "[redacted]", so no part of a secret is left standing.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace vorn::sandbox_connector {

inline constexpr std::string_view kRedacted = "[redacted]";
// Shorter values of the environment stay: a count or a flag would garble
// every text it occurs in. Credentials shorter than this are replaced only
// in what a peer wrote, and never in Base64.
inline constexpr std::size_t kShortestRedactedValue = 6;
// The most of a peer's answer that a failure text quotes.
inline constexpr std::size_t kMostQuotedBytes = 4096;

class Redactor {
 public:
  // A credential: replaced whatever its length; empty is skipped.
  void add_secret(std::string_view secret);
  // A launch value that may be a secret: replaced from six characters on,
  // in what a peer wrote. A value that is an nsec counts as a key.
  void add_value(std::string_view value);
  // A Nostr secret key given as nsec: the nsec and its hex, in either case.
  void add_key(std::string_view nsec);

  // `text` with every secret replaced (for what a peer or a child wrote).
  std::string apply(std::string_view text) const;
  // `text` with the credentials of six characters on replaced (for the
  // program's own text and the values it quotes).
  std::string apply_credentials(std::string_view text) const;

  // How many distinct secrets are held.
  std::size_t size() const { return secrets_; }

 private:
  struct Pattern {
    std::string bytes;  // lower case when any_case
    bool any_case = false;
    bool credential = false;
  };
  // Patterns by their first bytes: an exact key of 8 (or 4) bytes, with a
  // bit filter in front so that most places of a text cost one probe.
  struct Index {
    std::vector<std::uint64_t> filter;  // empty: nothing indexed
    std::unordered_map<std::uint64_t, std::vector<std::uint32_t>> by_key;
  };
  void add(std::string_view secret, bool any_case, bool credential);
  void add_pattern(std::string bytes, bool any_case, bool credential);
  std::string run(std::string_view text, bool credentials_only) const;
  // Appends to `spans` the [begin, end) of every pattern found in `view`.
  void find_all(std::string_view view, bool credentials_only,
                std::vector<std::pair<std::size_t, std::size_t>>& spans) const;

  std::vector<Pattern> patterns_;
  std::unordered_map<std::string, std::size_t> pattern_at_;
  std::unordered_set<std::string> seen_;  // each secret added, after its kind
  std::size_t secrets_ = 0;
  Index long_exact_, long_folded_, mid_exact_, mid_folded_;
  std::vector<std::uint32_t> short_;  // patterns under 4 bytes
};

// The secrets this run holds (one request per process); safe from any
// thread.
void hold_secret(std::string_view secret);
void hold_value(std::string_view value);
void hold_key(std::string_view nsec);
// What a peer or a child wrote, through every held secret.
std::string redact(std::string_view text);
// The program's own text, through the held credentials.
std::string redact_credentials(std::string_view text);
// A copy of the held secrets, to add more for one text.
Redactor held_secrets();
// Forgets them all (for tests).
void forget_held_secrets();

// A peer's answer as a failure text quotes it: valid UTF-8, redacted with
// `secrets` (before the cut, which must not leave part of a secret), trimmed,
// cut at a character boundary to kMostQuotedBytes with "… (<n> bytes in
// all)" after a cut.
std::string quoted_body(std::string_view body, const Redactor& secrets);
// The same with the held secrets.
std::string quoted_body(std::string_view body);

// One line of the program's own on standard error, through the held
// credentials, with its newline; what it quotes of a peer is redacted by
// the caller.
void warn_line(std::string_view line);

}  // namespace vorn::sandbox_connector
