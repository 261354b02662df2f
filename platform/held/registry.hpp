#pragma once
// The secrets this process holds, and the one gate every exit passes.
//
// Each secret is held where it is read (the run's key, the auth tag's
// signature, tokens, API keys, client keys, passwords, connection strings'
// passwords, a relay URL's credentials); every text that leaves the process
// (a signed event, a relay frame, an HTTP request, a log record, a line on
// standard error, a quote of a peer's text, the git programs' signing
// input) is judged by the one finder over them (finder.hpp). A write that
// is meant to carry a secret (its own service's header, the sandbox's
// environment) names that secret as allowed, for that write alone.
//
// Safe from any thread; the finder is rebuilt when a secret is added (rare)
// and read without a lock.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/held/finder.hpp"

namespace vorn::platform::held {

// A credential read from its source; its id, for an allowance.
SecretId hold_credential(std::string_view credential);
// A Nostr secret key by its bytes, or by its text (nsec or 64 hex digits,
// either case, blanks around it): nullopt when the text is neither.
SecretId hold_key(std::span<const std::uint8_t, 32> key);
std::optional<SecretId> hold_key_text(std::string_view text);
// The credentials of a URL (a relay's, a service's): the password of its
// user information (as written and percent-decoded), the value of each
// query parameter, and each part of a path segment (its name, its
// parameters' values: ";token=T") that reads as a token (sixteen
// characters or more of letters, digits and "-_.~", with both letters and
// digits), as written or in the parts its percent-decoding spells
// ("T%2Fx").
void hold_url_credentials(std::string_view url);
// The ids of the credentials held from URLs of `url`'s origin (scheme,
// host and port): a request to that origin may carry them, as its own
// service's; never a key.
[[nodiscard]] std::vector<SecretId> url_allowance(std::string_view url);
// `url` as it may be shown: without its user information, query and
// fragment, and each part of a path segment that a credential is taken
// from written "[redacted]".
[[nodiscard]] std::string shown_url(std::string_view url);

// The id of a held credential or key by its exact text, for an allowance;
// nullopt when it is not held.
[[nodiscard]] std::optional<SecretId> held_id(std::string_view text);

// Every held secret that stands in `text`, for an allowance of a write that
// is meant to carry what `text` holds (the sandbox's environment, a
// service's own key in its header).
[[nodiscard]] std::vector<SecretId> allowance_for(std::string_view text);

// The finder over what is held now.
[[nodiscard]] std::shared_ptr<const Finder> held_finder();
// The first held secret, but those allowed, in any form in `text`.
[[nodiscard]] std::optional<SecretId> find_held(std::string_view text, std::span<const SecretId> allowed = {});
[[nodiscard]] inline bool holds_secret(std::string_view text, std::span<const SecretId> allowed = {}) {
  return find_held(text, allowed).has_value();
}

// The words a user typed (a command line's): each run of key shape in them
// (platform/encoding/key_shape.hpp) may be a key typed in the wrong place,
// and what the process shows (shown_text, shown_lines) writes it
// "[redacted]" in every form it may be quoted in (hex in either case, nsec,
// npub, note) until the program accepts it as the public id it asks for
// (accept_public_id). With `key`, the word is the run's own key, held too
// (hold_key_text): no acceptance lets it out.
void withhold_typed(std::string_view word, bool key = false);
// `value` (either case) was accepted as a public id (an event id, a pubkey,
// a digest): each typed run it is a form of is quoted whole from now on, in
// all its forms, and stays so inside a longer withheld run; a run no check
// accepted (a near-key, a key inside a path) stays withheld, and so does
// the key.
void accept_public_id(std::string_view value);
// Forgets the typed runs (a run's end); their copies are wiped.
void forget_typed();

// A text the program writes (a log record) as it may leave: its typed runs
// withheld, and itself when no held secret stands in it, else the words
// said in its place: "[withheld: 1,204 bytes that held a secret]".
[[nodiscard]] std::string shown_text(std::string_view text);
// Lines (standard error) as they may leave: their typed runs withheld, and
// each line that holds a secret said by its size; when the secret stands
// only across lines, the whole is.
[[nodiscard]] std::string shown_lines(std::string_view text);
// "1,204 bytes".
[[nodiscard]] std::string size_text(std::size_t bytes);

// Forgets everything held (tests).
void forget_held();

}  // namespace vorn::platform::held
