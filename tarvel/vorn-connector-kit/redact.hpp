#pragma once
// The one redaction of the connectors and the Modal sidecar: what a peer or
// a child wrote is shown only as text and only when no secret the run holds
// stands in it in any form; a secret that can be cut out exactly is
// replaced by "[redacted]".
//
// What a peer or a child process wrote (an error body, a service's message,
// a child's standard error) goes through redact() or quoted_body(), whole,
// never line by line:
// - its ANSI colour codes are removed (8-bit ones and escaped ones too:
//   "\u009b31m", a JSON body's "\u001b[31m"), and a Latin-1 body is read as its UTF-8; a text that is
//   then not valid UTF-8, or holds NUL or another control character but
//   tab and line breaks, is described, not quoted ("an answer of 1,204
//   bytes that is not text");
// - every held secret that stands where it can be cut out exactly (as
//   written; in JSON, JavaScript, HTML, percent or quoted-printable escapes
//   up to two layers deep; in Base64, standard or URL-safe, alone or at any
//   offset inside a longer Base64 text) is replaced: the agent's key (nsec
//   and hex, either case), its auth tag and the tag's signature, the
//   credentials a program adds as it reads them (API keys, tokens,
//   passwords, client keys, connection strings). A launch value whose name
//   does not say it is a credential is no secret. Overlapping finds merge
//   into one "[redacted]", so no part of a secret is left standing;
// - then what is left is searched by the one finder of held secrets
//   (platform/held/finder.hpp: every form and every decoding, four layers
//   deep and more): a secret found there could not be cut out, and the
//   whole text is withheld ("the service's answer held one of this
//   deploy's secrets and is not shown; 1,204 bytes").
// The program's own text (a reply's error, a standard-error line) goes
// through redact_credentials(), which replaces only the credentials of at
// least six characters: a value the text quotes stays out when it holds
// one, and the program's fixed words stand.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "platform/held/finder.hpp"
#include "platform/held/pattern_index.hpp"
#include "platform/held/views.hpp"

namespace vorn::sandbox_connector {

using platform::held::is_quotable_text;

inline constexpr std::string_view kRedacted = "[redacted]";
// Shorter values of the environment stay: a count or a flag would garble
// every text it occurs in. Credentials shorter than this are replaced only
// in what a peer wrote, and never in Base64.
inline constexpr std::size_t kShortestRedactedValue = 6;
// The most of a peer's answer that a failure text quotes.
inline constexpr std::size_t kMostQuotedBytes = 4096;

// Whose text a quote is, for the words said in its place when it cannot be
// shown: "<whose> held one of this deploy's secrets and is not shown; <n>
// bytes", "<what> of <n> bytes that is not text".
struct PeerText {
  std::string_view whose;
  std::string_view what;
};
inline constexpr PeerText kServiceAnswer{"the service's answer", "an answer"};
inline constexpr PeerText kSidecarAnswer{"the sidecar's answer", "an answer"};
inline constexpr PeerText kSidecarStderr{"the sidecar's standard error", "a standard error"};
inline constexpr PeerText kPluginStderr{"the credential plugin's standard error", "a standard error"};

// What is shown of a peer's text: the text with its secrets replaced, or
// (not shown) the words said in its place.
struct Quote {
  std::string text;
  bool shown = true;
};

// Whether a launch value is a credential by its variable's name (a key, a
// token, a password, a DSN…) or by its form (a URL with a password, an
// nsec).
bool is_credential(std::string_view name, std::string_view value);

class Redactor {
 public:
  // A credential: replaced whatever its length; empty is skipped.
  void add_secret(std::string_view secret);
  // A launch value that may be a secret: replaced from six characters on,
  // in what a peer wrote. A value that is an nsec counts as a key.
  void add_value(std::string_view value);
  // A launch value by its name: a credential (with the password of a
  // connection string) when is_credential says so; any other launch value
  // is no secret and is never replaced.
  void add_launch_value(std::string_view name, std::string_view value);
  // A Nostr secret key given as nsec: the nsec and its hex, in either case,
  // and every form of its bytes.
  void add_key(std::string_view nsec);

  // What may be shown of what a peer or a child wrote.
  Quote quote(std::string_view text, PeerText whose) const;
  // The same as a text (for what a peer or a child wrote).
  std::string apply(std::string_view text) const;
  // `text` with the credentials of six characters on replaced (for the
  // program's own text and the values it quotes).
  std::string apply_credentials(std::string_view text) const;

  // `text` with every held secret that stands where it can be cut out
  // exactly replaced; nullopt when a credential stands in a view of what is
  // left. Whether it is text is the caller's to judge (`is_text`: it is).
  std::optional<std::string> cut_out(std::string_view text, bool is_text = false) const;
  // Whether a held secret stands in `text` in any form, text or not.
  bool holds(std::string_view text) const;

  // How many distinct secrets are held.
  std::size_t size() const { return secrets_; }

 private:
  void add(std::string_view secret, bool any_case, bool credential);
  void add_pattern(std::string bytes, bool any_case, bool credential);
  // What a replacing pass leaves for the search of the views: the text
  // with what was found left out, when anything was; else its layers of
  // escapes decoded (all of them: all_decoded).
  struct Scan {
    std::optional<std::string> without;
    std::vector<std::string> decoded;
    bool all_decoded = false;
  };
  // `text` with what is found replaced.
  std::string run(std::string_view text, bool credentials_only, Scan* scan) const;
  // Appends to `spans` the [begin, end) of every pattern found in `view`.
  void find_all(std::string_view view, bool credentials_only,
                std::vector<std::pair<std::size_t, std::size_t>>& spans) const;

  platform::held::PatternIndex patterns_;
  std::vector<bool> credential_;          // by pattern
  std::unordered_set<std::string> seen_;  // each secret added, after its kind
  std::size_t secrets_ = 0;
  platform::held::Finder views_;  // the credentials, for the views of a whole text
};

// The secrets this run holds (one request per process); safe from any
// thread.
void hold_secret(std::string_view secret);
void hold_value(std::string_view value);
void hold_launch_value(std::string_view name, std::string_view value);
void hold_key(std::string_view nsec);
// The credentials of a URL the agent is given (its relay's): the password
// of its user information, its query values and token path segments.
void hold_url(std::string_view url);
// What a peer or a child wrote, through every held secret.
std::string redact(std::string_view text);
// The program's own text, through the held credentials.
std::string redact_credentials(std::string_view text);
// Whether a held secret stands in `text` in any form (a name a peer gave).
bool holds_held_secret(std::string_view text);
// A peer's name (a sandbox id) in the quoted form, with the held secrets cut
// out, or "[redacted]" whole when one stands in it where it cannot be; cut
// at kMostNameBytes.
inline constexpr std::size_t kMostNameBytes = 256;
std::string shown_name(std::string_view name);
// A copy of the held secrets, to add more for one text.
Redactor held_secrets();
// Forgets them all (for tests).
void forget_held_secrets();

// A peer's answer as a failure text quotes it: what quote() shows, trimmed
// and cut at a character boundary to kMostQuotedBytes with "… (<n> bytes in
// all)" after a cut (after the redaction, which must not leave part of a
// secret).
std::string quoted_body(std::string_view body, const Redactor& secrets, PeerText whose = kServiceAnswer);
// The same with the held secrets.
std::string quoted_body(std::string_view body, PeerText whose = kServiceAnswer);
// A child's stream as lines to show: judged and redacted as one text, then
// each line trimmed and cut as a quoted body is; one line of the words said
// in its place when it cannot be shown.
std::vector<std::string> quoted_lines(std::string_view stream, const Redactor& secrets, PeerText whose);

// One line of the program's own on standard error, through the held
// credentials, with its newline; what it quotes of a peer is redacted by
// the caller.
void warn_line(std::string_view line);

}  // namespace vorn::sandbox_connector
