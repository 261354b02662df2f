#pragma once
// The one redaction of the connectors: every error text of a reply and every
// standard-error line goes through redact(), which replaces each secret this
// run holds by "[redacted]". The run holds the agent's key (nsec and hex, in
// either case), its auth tag and the tag's signature, every value of at
// least six characters of the request's environment maps, and every
// credential a connector adds as it reads it (API keys, access tokens,
// passwords, client keys); each also in its JSON-escaped form, since a peer
// that echoes a request quotes it as JSON.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "tarvel/vorn-connector-kit/protocol.hpp"

namespace vorn::sandbox_connector {

inline constexpr std::string_view kRedacted = "[redacted]";
// Shorter values of the environment stay: a count or a flag would garble
// every text it occurs in.
inline constexpr std::size_t kShortestRedactedValue = 6;
// The most of a peer's answer that a failure text quotes.
inline constexpr std::size_t kMostQuotedBytes = 4096;

class Redactor {
 public:
  // A credential: replaced whatever its length; empty is skipped.
  void add_secret(std::string_view secret);
  // A value that may be a secret: replaced from six characters on.
  void add_value(std::string_view value);
  // The agent's key in both forms; as values (six characters on), its auth
  // tag with the tag's signature and the values of its environment maps
  // (env_vars, launch env and policy_env).
  void add_agent(const AgentPayload& agent);

  // `text` with every secret replaced, longest first, in one pass (a
  // replacement is not searched again).
  std::string apply(std::string_view text) const;

  std::size_t size() const { return entries_.size(); }

 private:
  struct Entry {
    std::string text;
    bool any_case = false;  // the key's encodings read alike in either case
  };
  void add(std::string_view text, bool any_case);

  std::vector<Entry> entries_;
};

// The secrets this run holds (one request per process); safe from any
// thread.
void hold_secret(std::string_view secret);
void hold_agent(const AgentPayload& agent);
// `text` through the held secrets.
std::string redact(std::string_view text);
// A copy of the held secrets, to add more for one text.
Redactor held_secrets();
// Forgets them all (for tests).
void forget_held_secrets();

// A peer's answer as a failure text quotes it: valid UTF-8, redacted with
// the held secrets, trimmed, cut at a character boundary to
// kMostQuotedBytes with "… (<n> bytes in all)" after a cut.
std::string quoted_body(std::string_view body);

// One line on standard error, redacted, with its newline.
void warn_line(std::string_view line);

}  // namespace vorn::sandbox_connector
