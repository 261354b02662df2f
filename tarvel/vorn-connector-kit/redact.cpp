#include "tarvel/vorn-connector-kit/redact.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/encoding/base64.hpp"
#include "platform/encoding/hex.hpp"
#include "platform/held/decoders.hpp"
#include "platform/held/registry.hpp"
#include "platform/json/json.hpp"
#include "platform/nostr/keys.hpp"
#include "platform/text/ascii.hpp"
#include "platform/text/text.hpp"

namespace vorn::sandbox_connector {

namespace text = vorn::platform::text;
namespace hs = vorn::platform::held;
using hs::base64_core;
using hs::decode_escapes;
using hs::DecodedLayer;

namespace {

std::mutex& held_mutex() {
  static std::mutex m;
  return m;
}

Redactor& held() {
  static Redactor r;
  return r;
}

std::string base64_padded(std::string_view bytes, bool url_safe) {
  std::string out = url_safe ? platform::encoding::base64url_encode(bytes) : platform::encoding::base64_encode(bytes);
  if (url_safe) out.append((4 - out.size() % 4) % 4, '=');
  return out;
}

std::string unpadded(std::string text) {
  while (!text.empty() && text.back() == '=') text.pop_back();
  return text;
}

// 1,204
std::string grouped(std::size_t n) {
  std::string digits = std::to_string(n);
  for (std::size_t at = digits.size(); at > 3; at -= 3) digits.insert(at - 3, 1, ',');
  return digits;
}

std::string bytes_text(std::size_t n) { return grouped(n) + (n == 1 ? " byte" : " bytes"); }

// The password of a URL's user information ("postgres://app:pw@db/x"), as
// written and percent-decoded.
std::vector<std::string> url_passwords(std::string_view value) {
  const std::size_t scheme = value.find("://");
  if (scheme == std::string_view::npos) return {};
  std::string_view authority = value.substr(scheme + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  const std::size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return {};
  const std::string_view user_info = authority.substr(0, at);
  const std::size_t colon = user_info.find(':');
  if (colon == std::string_view::npos || colon + 1 == user_info.size()) return {};
  std::vector<std::string> out{std::string(user_info.substr(colon + 1))};
  if (auto decoded = decode_escapes(out.front(), false)) out.push_back(std::move(decoded->bytes));
  return out;
}

// The signature of an auth tag given as a launch value
// (`["auth","<owner>","<conditions>","<signature>"]`): a secret of its own,
// which a peer may quote without the rest of the tag.
std::optional<std::string> auth_tag_signature(std::string_view value) {
  auto parsed = platform::json::parse(text::trim(value));
  if (!parsed || !parsed->is_array() || parsed->size() != 4 || !(*parsed)[0].is_string() ||
      (*parsed)[0].get<std::string>() != "auth" || !(*parsed)[3].is_string())
    return std::nullopt;
  return (*parsed)[3].get<std::string>();
}

// The words of a variable's name that say its value is a secret.
// The words of a variable's name that say its value is a credential, each
// a word of its own (MONKEY, AUTHOR and TOKENIZER say nothing of the kind).
constexpr std::string_view kSecretWords[] = {
    "key",  "keys",    "token",         "tokens", "secret",  "secrets", "pwd",     "pass", "passphrase",
    "auth", "oauth",   "authorization", "cookie", "cookies", "session", "private", "dsn",  "signature",
    "pat",  "webhook", "jwt",           "bearer", "apikey",  "privkey", "creds",   "cred"};
// A word that ends in one of these after one of the usual qualifiers is one
// word written as two: APIKEY, GHTOKEN, SECRETKEY.
constexpr std::string_view kSecretEndings[] = {"key", "token", "secret", "pass", "pwd", "cookie", "creds"};
constexpr std::string_view kQualifiers[] = {"api",     "priv",   "private", "pg",         "gh",      "db",   "access",
                                            "refresh", "auth",   "client",  "app",        "master",  "root", "admin",
                                            "service", "secret", "signing", "encryption", "ssh",     "gpg",  "pgp",
                                            "hmac",    "jwt",    "bot",     "user",       "session", "npm",  "pypi"};

// The words of a variable's name, lower-cased: split at what is neither a
// letter nor a digit and where a lower-case letter meets an upper-case one.
std::vector<std::string> name_words(std::string_view name) {
  std::vector<std::string> words;
  std::string word;
  char before = 0;
  for (const char c : name) {
    const bool alnum = text::ascii::is_alnum(c);
    const bool camel = text::ascii::is_upper(c) && text::ascii::is_lower(before);
    if ((!alnum || camel) && !word.empty()) words.push_back(std::exchange(word, {}));
    if (alnum) word += text::ascii::to_lower(c);
    before = c;
  }
  if (!word.empty()) words.push_back(std::move(word));
  return words;
}

// A last word that names a property of a credential, not the credential
// (SESSION_TIMEOUT, AUTH_PROVIDER), and a first word that counts
// (MAX_TOKENS, a model's limit).
constexpr std::string_view kPropertyWords[] = {
    "timeout", "ttl",   "expiry", "expires", "lifetime", "duration", "provider",  "type",  "method",   "mode",
    "count",   "limit", "length", "size",    "enabled",  "version",  "algorithm", "level", "interval", "retries"};
constexpr std::string_view kCountWords[] = {"max", "min", "num"};

bool says_credential(const std::string& word) {
  // Stems no other word holds: password, passwd, PGPASSWORD, credentials.
  if (word.find("passw") != std::string::npos || word.find("credential") != std::string::npos) return true;
  if (std::ranges::find(kSecretWords, word) != std::end(kSecretWords)) return true;
  for (const std::string_view ending : kSecretEndings) {
    if (word.size() <= ending.size() || !word.ends_with(ending)) continue;
    const std::string_view qualifier = std::string_view(word).substr(0, word.size() - ending.size());
    if (std::ranges::find(kQualifiers, qualifier) != std::end(kQualifiers)) return true;
  }
  return false;
}

}  // namespace

void Redactor::add_pattern(std::string bytes, bool any_case, bool credential) {
  if (bytes.empty()) return;
  const std::uint32_t id = patterns_.add(std::move(bytes), any_case);
  if (id >= credential_.size()) credential_.resize(id + 1, false);
  credential_[id] = credential_[id] || credential;
}

void Redactor::add(std::string_view secret, bool any_case, bool credential) {
  if (secret.empty()) return;
  if (!seen_.insert((any_case ? "i" : credential ? "c" : "v") + std::string(secret)).second) return;
  ++secrets_;
  const bool encoded = secret.size() >= kShortestRedactedValue;
  // A short credential would garble the program's own words.
  const bool everywhere = credential && encoded;
  const std::string base = any_case ? text::ascii::to_lower(secret) : std::string(secret);
  add_pattern(base, any_case, everywhere);
  // A query string written as a form writes a blank as "+".
  if (base.find(' ') != std::string::npos) {
    std::string form = base;
    std::ranges::replace(form, ' ', '+');
    add_pattern(std::move(form), any_case, everywhere);
  }
  if (!encoded) return;
  for (const bool url_safe : {false, true}) {
    add_pattern(base64_padded(base, url_safe), false, everywhere);
    add_pattern(unpadded(base64_padded(base, url_safe)), false, everywhere);
    for (std::size_t offset = 0; offset < 3; ++offset)
      add_pattern(base64_core(base, offset, url_safe), false, everywhere);
  }
}

void Redactor::add_secret(std::string_view secret) {
  add(secret, false, true);
  views_.add_credential(secret);
}

void Redactor::add_value(std::string_view value) {
  if (value.size() < kShortestRedactedValue) return;
  add(value, false, false);
  if (platform::nostr::SecretKey::from_nsec(text::trim(value))) add_key(value);
}

void Redactor::add_launch_value(std::string_view name, std::string_view value) {
  // Only credentials are secrets: a region, a team or a level is a word
  // the service's own texts use.
  if (!is_credential(name, value)) return;
  add_secret(value);
  if (auto sig = auth_tag_signature(value)) add_secret(*sig);
  for (const std::string& password : url_passwords(value)) add_secret(password);
  if (platform::nostr::SecretKey::from_nsec(text::trim(value))) add_key(value);
}

bool is_credential(std::string_view name, std::string_view value) {
  const std::vector<std::string> words = name_words(name);
  const bool of_a_credential =
      !words.empty() && (std::ranges::find(kPropertyWords, words.back()) != std::end(kPropertyWords) ||
                         std::ranges::find(kCountWords, words.front()) != std::end(kCountWords));
  if (!of_a_credential && std::ranges::any_of(words, says_credential)) return true;
  return !url_passwords(value).empty() || platform::nostr::SecretKey::from_nsec(text::trim(value)).has_value();
}

void Redactor::add_key(std::string_view nsec) {
  const std::string_view trimmed = text::trim(nsec);
  add(nsec, false, true);
  add(trimmed, true, true);
  views_.add_credential(trimmed);
  if (auto key = platform::nostr::SecretKey::from_nsec(trimmed)) {
    const std::string hex = key->to_hex();
    add(hex, true, true);
    views_.add_credential(hex);
    if (auto bytes = platform::encoding::hex_decode_fixed<32>(hex)) views_.add_key(*bytes);
  }
}

void Redactor::find_all(std::string_view view, bool credentials_only,
                        std::vector<std::pair<std::size_t, std::size_t>>& spans) const {
  patterns_.each(view, [&](std::uint32_t id, std::size_t at) {
    if (!credentials_only || credential_[id]) spans.emplace_back(at, at + patterns_.length(id));
    return true;
  });
}

std::string Redactor::run(std::string_view input, bool credentials_only, Scan* scan) const {
  if (patterns_.empty() || input.empty()) return std::string(input);
  std::vector<std::pair<std::size_t, std::size_t>> spans;
  find_all(input, credentials_only, spans);
  // The same text with its escapes decoded, and once more for a JSON text
  // quoted inside a JSON string: what is found there maps back to the
  // escapes that spell it.
  if (auto once = decode_escapes(input, true)) {
    std::vector<std::pair<std::size_t, std::size_t>> found;
    find_all(once->bytes, credentials_only, found);
    std::optional<DecodedLayer> twice = decode_escapes(once->bytes, true);
    if (twice) {
      std::vector<std::pair<std::size_t, std::size_t>> deeper;
      find_all(twice->bytes, credentials_only, deeper);
      for (const auto& [b, e] : deeper) found.push_back(twice->span_below(b, e));
    }
    for (const auto& [b, e] : found) spans.push_back(once->span_below(b, e));
    if (spans.empty() && scan != nullptr) {
      scan->decoded.push_back(std::move(once->bytes));
      if (twice) scan->decoded.push_back(std::move(twice->bytes));
      scan->all_decoded = !twice;
    }
  }
  if (spans.empty()) return std::string(input);
  std::ranges::sort(spans);
  std::string out;
  out.reserve(input.size());
  std::string* const without = scan != nullptr ? &scan->without.emplace() : nullptr;
  std::size_t done = 0;
  for (const auto& [begin, end] : spans) {
    if (end <= done) continue;
    if (begin >= done) {
      out.append(input.substr(done, begin - done));
      out += kRedacted;
      if (without != nullptr) without->append(input.substr(done, begin - done));
    }
    // An overlapping find widens the one before.
    done = end;
  }
  out.append(input.substr(done));
  if (without != nullptr) without->append(input.substr(done));
  return out;
}

std::optional<std::string> Redactor::cut_out(std::string_view input, bool is_text) const {
  Scan scan;
  std::string out = run(input, false, &scan);
  // What could not be cut out exactly is in a view that does not map back
  // to the text. The replaced secrets are left out of what is searched, so
  // that the two halves of one around another are found too.
  (void)is_text;
  if (views_.found_in(scan.without ? std::string_view(*scan.without) : input)) return std::nullopt;
  return out;
}

namespace {

// Latin-1 text: no control but tab and line breaks, none of C1.
bool is_latin1_text(std::string_view t) {
  return std::ranges::all_of(t, [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return b == '\t' || b == '\n' || b == '\r' || (b >= 0x20 && b != 0x7f && (b < 0x80 || b >= 0xa0));
  });
}

// What a peer wrote as it is judged and quoted: without its colour codes,
// and a Latin-1 body as its UTF-8.
std::string readable(std::string_view input) {
  std::string plain = hs::without_sgr(input);
  if (!text::is_valid_utf8(plain) && is_latin1_text(plain)) plain = hs::latin1_as_utf8(plain);
  return plain;
}

}  // namespace

Quote Redactor::quote(std::string_view raw, PeerText whose) const {
  const std::string input = readable(raw);
  if (!is_quotable_text(input)) {
    return {std::string(whose.what) + " of " + bytes_text(raw.size()) + " that is not text", false};
  }
  if (auto out = cut_out(input, true)) return {std::move(*out), true};
  // None of it is shown.
  return {std::string(whose.whose) + " held one of this deploy's secrets and is not shown; " + bytes_text(raw.size()),
          false};
}

bool Redactor::holds(std::string_view input) const {
  const auto out = cut_out(input);
  return !out || *out != input;
}

std::string Redactor::apply(std::string_view input) const { return quote(input, kServiceAnswer).text; }

std::string Redactor::apply_credentials(std::string_view input) const { return run(input, true, nullptr); }

void hold_secret(std::string_view secret) {
  hs::hold_credential(secret);
  std::lock_guard lock(held_mutex());
  held().add_secret(secret);
}

void hold_value(std::string_view value) {
  std::lock_guard lock(held_mutex());
  held().add_value(value);
}

void hold_launch_value(std::string_view name, std::string_view value) {
  if (is_credential(name, value)) {
    hs::hold_credential(value);
    if (auto sig = auth_tag_signature(value)) hs::hold_credential(*sig);
    for (const std::string& password : url_passwords(value)) hs::hold_credential(password);
    (void)hs::hold_key_text(value);
  }
  std::lock_guard lock(held_mutex());
  held().add_launch_value(name, value);
}

void hold_url(std::string_view url) {
  for (const std::string& password : url_passwords(url)) hold_secret(password);
  hs::hold_url_credentials(url);
}

void hold_key(std::string_view nsec) {
  (void)hs::hold_key_text(nsec);
  std::lock_guard lock(held_mutex());
  held().add_key(nsec);
}

std::string redact(std::string_view t) {
  std::lock_guard lock(held_mutex());
  return held().apply(t);
}

std::string redact_credentials(std::string_view t) {
  std::lock_guard lock(held_mutex());
  return held().apply_credentials(t);
}

bool holds_held_secret(std::string_view t) {
  std::lock_guard lock(held_mutex());
  return held().holds(t);
}

std::string shown_name(std::string_view name) {
  const std::string valid = text::to_valid_utf8(name);
  std::lock_guard lock(held_mutex());
  // Cut after the secrets are, which could otherwise leave the start of one.
  const std::string shown = held().cut_out(valid).value_or(std::string(kRedacted));
  return text::quoted(text::truncate_bytes(shown, kMostNameBytes));
}

Redactor held_secrets() {
  std::lock_guard lock(held_mutex());
  return held();
}

void forget_held_secrets() {
  hs::forget_held();
  std::lock_guard lock(held_mutex());
  held() = Redactor();
}

namespace {

// `shown` no longer than a quote may be.
std::string cut_quote(std::string_view shown) {
  if (shown.size() <= kMostQuotedBytes) return std::string(shown);
  std::string_view kept = text::truncate_bytes(shown, kMostQuotedBytes);
  // A cut through a replacement would leave a word that reads as neither.
  const std::size_t marker = shown.rfind(kRedacted, kept.size() - 1);
  if (marker != std::string_view::npos && marker + kRedacted.size() > kept.size()) kept = kept.substr(0, marker);
  return std::string(kept) + "\u2026 (" + std::to_string(shown.size()) + " bytes in all)";
}

}  // namespace

// Redacted before the cut, which could otherwise leave the start of a
// secret standing.
std::string quoted_body(std::string_view body, const Redactor& secrets, PeerText whose) {
  Quote q = secrets.quote(body, whose);
  return q.shown ? cut_quote(text::trim(q.text)) : std::move(q.text);
}

std::string quoted_body(std::string_view body, PeerText whose) {
  Quote q = [&] {
    std::lock_guard lock(held_mutex());
    return held().quote(body, whose);
  }();
  return q.shown ? cut_quote(text::trim(q.text)) : std::move(q.text);
}

std::vector<std::string> quoted_lines(std::string_view stream, const Redactor& secrets, PeerText whose) {
  Quote q = secrets.quote(stream, whose);
  if (!q.shown) return {std::move(q.text)};
  std::vector<std::string> lines;
  std::string_view rest = q.text;
  while (true) {
    const std::size_t end = rest.find('\n');
    // Each line as written: a stack trace's indent is part of it.
    lines.push_back(cut_quote(rest.substr(0, end)));
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return lines;
}

void warn_line(std::string_view line) {
  std::string out = redact_credentials(line);
  out += '\n';
  std::string_view rest = out;
  while (!rest.empty()) {
    const ssize_t n = ::write(STDERR_FILENO, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace vorn::sandbox_connector
