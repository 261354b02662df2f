#include "platform/held/registry.hpp"

#include <algorithm>
#include <mutex>
#include <unordered_map>

#include "platform/encoding/hex.hpp"
#include "platform/encoding/key_shape.hpp"
#include "platform/encoding/nip19.hpp"
#include "platform/held/views.hpp"
#include "platform/secret/secret.hpp"
#include "platform/text/ascii.hpp"
#include "platform/text/text.hpp"

namespace vorn::platform::held {

namespace {

namespace ascii = platform::text::ascii;
namespace encoding = platform::encoding;

struct Registry {
  std::mutex mutex;
  // The finder a write is judged by is the one of when it began: taken
  // under a lock of its own, held only to copy the pointer (the sanitizer
  // does not see the lock inside the library's atomic shared_ptr).
  std::mutex finder_mutex;
  std::shared_ptr<const Finder> finder_now = std::make_shared<const Finder>();
  std::shared_ptr<const Finder> finder() {
    std::lock_guard lock(finder_mutex);
    return finder_now;
  }
  void set_finder(std::shared_ptr<const Finder> next) {
    {
      std::lock_guard lock(finder_mutex);
      finder_now.swap(next);
    }
    // The old finder, if no search still holds it, is freed here, outside
    // the lock.
  }
  std::unordered_map<std::string, SecretId> ids;  // by text, lower case for keys
  std::vector<SecretId> keys;
  // The credentials held from a URL, by the origin (scheme, host and port)
  // they belong to.
  std::unordered_map<std::string, std::vector<SecretId>> by_origin;
};

// The runs of key shape the user typed, by the forms they may be quoted in.
struct Typed {
  struct Run {
    std::size_t first = 0;  // forms[first, first + count)
    std::size_t count = 0;
    bool key = false;
  };
  std::mutex mutex;
  std::vector<std::string> forms;  // an accepted run's are left empty in place
  std::vector<Run> runs;
  std::vector<std::string> accepted;
};

Typed& typed() {
  static Typed t;
  return t;
}

Registry& registry() {
  static Registry r;
  return r;
}

template <class Add>
SecretId add_to_finder(Add add, std::initializer_list<std::string> texts) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  for (const std::string& t : texts) {
    if (auto found = r.ids.find(t); found != r.ids.end()) return found->second;
  }
  auto next = std::make_shared<Finder>(*r.finder());
  const SecretId id = add(*next);
  for (const std::string& t : texts) r.ids.emplace(t, id);
  r.set_finder(std::shared_ptr<const Finder>(std::move(next)));
  return id;
}

bool is_token_char(char c) { return ascii::is_alnum(c) || c == '-' || c == '_' || c == '.' || c == '~'; }

bool is_uuid(std::string_view s) {
  if (s.size() != 36) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? s[i] != '-' : !ascii::is_hex_digit(s[i])) return false;
  }
  return true;
}

// A path segment that reads as a token rather than a name: not a UUID nor
// a 64-digit id or public key, which paths name things by.
bool reads_as_token(std::string_view segment) {
  if (segment.size() < 16 || !std::ranges::all_of(segment, is_token_char)) return false;
  if (is_uuid(segment) || (segment.size() == 64 && std::ranges::all_of(segment, ascii::is_hex_digit))) return false;
  return std::ranges::any_of(segment, ascii::is_digit) && std::ranges::any_of(segment, ascii::is_alpha);
}

struct UrlParts {
  std::string_view scheme;     // "ws://"
  std::string_view user_info;  // before "@"
  std::string_view host;       // host and port
  std::string_view path;
  std::string_view query;  // after "?"
  bool has_scheme = false;
};

UrlParts url_parts(std::string_view url) {
  UrlParts p;
  std::string_view rest = url.substr(0, url.find('#'));
  if (const std::size_t scheme = rest.find("://"); scheme != std::string_view::npos) {
    p.scheme = rest.substr(0, scheme + 3);
    p.has_scheme = true;
    rest.remove_prefix(scheme + 3);
    const std::size_t end = rest.find_first_of("/?");
    std::string_view authority = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
    if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
      p.user_info = authority.substr(0, at);
      authority.remove_prefix(at + 1);
    }
    p.host = authority;
  }
  const std::size_t q = rest.find('?');
  p.path = rest.substr(0, q);
  if (q != std::string_view::npos) p.query = rest.substr(q + 1);
  return p;
}

}  // namespace

SecretId hold_credential(std::string_view credential) {
  return add_to_finder([&](Finder& f) { return f.add_credential(credential); }, {std::string(credential)});
}

SecretId hold_key(std::span<const std::uint8_t, 32> key) {
  encoding::Bytes32 bytes{};
  std::ranges::copy(key, bytes.begin());
  std::string hex = encoding::hex_encode(bytes);
  std::string nsec = encoding::encode_nsec(bytes);
  const SecretId id = add_to_finder([&](Finder& f) { return f.add_key(key); }, {hex, nsec});
  {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    if (std::ranges::find(r.keys, id) == r.keys.end()) r.keys.push_back(id);
  }
  secret::secure_wipe(std::span<std::uint8_t>(bytes));
  secret::secure_wipe(hex);
  secret::secure_wipe(nsec);
  return id;
}

std::optional<SecretId> hold_key_text(std::string_view text) {
  const std::string lower = ascii::to_lower(platform::text::trim(text));
  encoding::Bytes32 bytes{};
  bool read = false;
  if (lower.starts_with("nsec1")) {
    if (auto decoded = encoding::decode_nsec(lower)) {
      bytes = *decoded;
      read = true;
    }
  } else if (encoding::is_hex(lower, 64)) {
    read = static_cast<bool>(encoding::hex_decode_into(lower, bytes));
  }
  if (!read) return std::nullopt;
  const SecretId id = hold_key(bytes);
  secret::secure_wipe(std::span<std::uint8_t>(bytes));
  return id;
}

namespace {

// Calls `visit` with each part of a path segment that is read as a plain
// segment is, and where it starts: its name and each of its parameters'
// values (";token=T", "x;jsessionid=T").
template <class Visit>
void each_segment_part(std::string_view segment, Visit visit) {
  std::size_t from = 0;
  while (true) {
    const std::size_t semicolon = segment.find(';', from);
    const std::size_t end = semicolon == std::string_view::npos ? segment.size() : semicolon;
    std::size_t begin = from;
    if (from > 0) {
      const std::size_t eq = segment.find('=', from);
      if (eq < end) begin = eq + 1;
    }
    visit(segment.substr(begin, end - begin), begin);
    if (semicolon == std::string_view::npos) break;
    from = semicolon + 1;
  }
}

// The tokens a part of a path segment stands for: itself when it reads as
// one, or those its percent-decoding spells as the parts of a path ("T%2Fx"
// is "T" and "x"): an escape changes how a token is written, not whether
// it is one.
std::vector<std::string> part_tokens(std::string_view part) {
  if (reads_as_token(part)) return {std::string(part)};
  if (part.find('%') == std::string_view::npos) return {};
  const auto decoded = decode_escapes(part, false);
  if (!decoded) return {};
  std::vector<std::string> tokens;
  std::string_view path = decoded->bytes;
  while (true) {
    const std::size_t slash = path.find('/');
    each_segment_part(path.substr(0, slash), [&](std::string_view inner, std::size_t) {
      if (reads_as_token(inner)) tokens.emplace_back(inner);
    });
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return tokens;
}

// Calls `visit` with each credential of `url` as written and, where it
// differs, percent-decoded; a path's tokens also as the parts its
// decoding spells.
template <class Visit>
void each_url_credential(std::string_view url, Visit visit) {
  const auto with_decoded = [&](std::string_view value) {
    if (value.empty()) return;
    visit(value);
    if (auto decoded = decode_escapes(value, false); decoded && decoded->bytes != value) visit(decoded->bytes);
  };
  const UrlParts p = url_parts(url);
  if (const std::size_t colon = p.user_info.find(':'); colon != std::string_view::npos) {
    with_decoded(p.user_info.substr(colon + 1));
  }
  std::string_view path = p.path;
  while (!path.empty()) {
    const std::size_t slash = path.find('/');
    each_segment_part(path.substr(0, slash), [&](std::string_view part, std::size_t) {
      const std::vector<std::string> tokens = part_tokens(part);
      if (tokens.empty()) return;
      with_decoded(part);
      for (const std::string& token : tokens) visit(token);
    });
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  std::string_view query = p.query;
  while (!query.empty()) {
    const std::size_t amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    if (const std::size_t eq = pair.find('='); eq != std::string_view::npos) with_decoded(pair.substr(eq + 1));
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
}

}  // namespace

namespace {

// A relay serves its HTTP API on the origin of its WebSocket: the two
// schemes of one transport are one origin.
std::string origin_of(std::string_view url) {
  const UrlParts p = url_parts(url);
  std::string scheme = ascii::to_lower(p.scheme);
  if (scheme == "ws://") scheme = "http://";
  if (scheme == "wss://") scheme = "https://";
  return scheme + ascii::to_lower(p.host);
}

}  // namespace

void hold_url_credentials(std::string_view url) {
  std::vector<SecretId> ids;
  each_url_credential(url, [&](std::string_view credential) { ids.push_back(hold_credential(credential)); });
  if (ids.empty()) return;
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  std::vector<SecretId>& of_origin = r.by_origin[origin_of(url)];
  for (const SecretId id : ids) {
    // A key is no URL's credential, wherever it stands.
    if (std::ranges::find(r.keys, id) == r.keys.end() && std::ranges::find(of_origin, id) == of_origin.end())
      of_origin.push_back(id);
  }
}

std::vector<SecretId> url_allowance(std::string_view url) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  const auto found = r.by_origin.find(origin_of(url));
  return found == r.by_origin.end() ? std::vector<SecretId>{} : found->second;
}

std::string shown_url(std::string_view url) {
  const UrlParts p = url_parts(url);
  if (!p.has_scheme) return std::string(url.substr(0, url.find_first_of("?#")));
  std::string out(p.scheme);
  out += p.host;
  std::string_view path = p.path;
  while (!path.empty()) {
    const std::size_t slash = path.find('/');
    const std::string_view segment = path.substr(0, slash);
    // The parts a credential is taken from are the parts hidden; a
    // segment that holds a secret besides them is hidden whole.
    std::string shown;
    std::size_t copied = 0;
    each_segment_part(segment, [&](std::string_view part, std::size_t at) {
      if (part_tokens(part).empty() && !holds_secret(part)) return;
      shown += segment.substr(copied, at - copied);
      shown += "[redacted]";
      copied = at + part.size();
    });
    shown += segment.substr(copied);
    out += holds_secret(shown) ? std::string_view("[redacted]") : std::string_view(shown);
    if (slash == std::string_view::npos) break;
    out += '/';
    path.remove_prefix(slash + 1);
  }
  return out;
}

std::optional<SecretId> held_id(std::string_view text) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  for (const std::string& t : {std::string(text), ascii::to_lower(platform::text::trim(text))}) {
    if (auto found = r.ids.find(t); found != r.ids.end()) return found->second;
  }
  return std::nullopt;
}

std::vector<SecretId> allowance_for(std::string_view text) {
  const auto finder = held_finder();
  std::vector<SecretId> ids;
  while (auto found = finder->find(text, ids)) {
    if (*found == kUnsearched) break;
    ids.push_back(*found);
  }
  return ids;
}

std::shared_ptr<const Finder> held_finder() { return registry().finder(); }

std::optional<SecretId> find_held(std::string_view text, std::span<const SecretId> allowed) {
  return held_finder()->find(text, allowed);
}

std::string size_text(std::size_t n) {
  std::string digits = std::to_string(n);
  for (std::size_t at = digits.size(); at > 3; at -= 3) digits.insert(at - 3, 1, ',');
  return digits + (n == 1 ? " byte" : " bytes");
}

void withhold_typed(std::string_view word, bool key) {
  if (key) (void)hold_key_text(word);
  Typed& t = typed();
  std::lock_guard lock(t.mutex);
  for (const encoding::KeyRun& run : encoding::key_shaped_runs(word)) {
    std::vector<std::string> forms = encoding::key_run_forms(word.substr(run.pos, run.size));
    if (t.forms.size() + forms.size() > t.forms.capacity()) {
      // Grown by hand: a vector that grows leaves the short texts it moved
      // (kept inside the string objects) in its old storage, unwiped.
      std::vector<std::string> bigger;
      bigger.reserve(2 * (t.forms.size() + forms.size()));
      for (std::string& form : t.forms) bigger.push_back(std::move(form));
      secret::secure_wipe(t.forms);
      t.forms = std::move(bigger);
    }
    t.runs.push_back({t.forms.size(), forms.size(), key});
    for (std::string& form : forms) t.forms.push_back(std::move(form));
    secret::secure_wipe(forms);
  }
}

void accept_public_id(std::string_view value) {
  if (value.empty()) return;
  Typed& t = typed();
  std::lock_guard lock(t.mutex);
  for (const Typed::Run& run : t.runs) {
    if (run.key) continue;
    const auto forms = std::span(t.forms).subspan(run.first, run.count);
    if (std::ranges::none_of(forms, [&](const std::string& form) { return ascii::iequals(form, value); })) continue;
    // Emptied in place: the other runs' forms do not move.
    for (std::string& form : forms) {
      if (form.empty()) continue;
      t.accepted.push_back(form);
      secret::secure_wipe(form);
    }
  }
}

void forget_typed() {
  Typed& t = typed();
  std::lock_guard lock(t.mutex);
  secret::secure_wipe(t.forms);
  secret::secure_wipe(t.accepted);
  t.runs.clear();
}

namespace {

std::string without_typed(std::string_view text) {
  Typed& t = typed();
  std::lock_guard lock(t.mutex);
  if (t.runs.empty()) return std::string(text);
  return encoding::redact_texts(text, t.forms, t.accepted);
}

std::string withheld_words(std::size_t bytes) { return "[withheld: " + size_text(bytes) + " that held a secret]"; }

}  // namespace

std::string shown_text(std::string_view text) {
  std::string shown = without_typed(text);
  if (!holds_secret(shown)) return shown;
  return withheld_words(shown.size());
}

std::string shown_lines(std::string_view text) {
  std::string shown = without_typed(text);
  if (!holds_secret(shown)) return shown;
  std::string out;
  bool any = false;
  std::string_view rest = shown;
  while (!rest.empty()) {
    const std::size_t eol = rest.find('\n');
    const std::string_view line = rest.substr(0, eol);
    if (holds_secret(line)) {
      out += withheld_words(line.size());
      any = true;
    } else {
      out += line;
    }
    if (eol == std::string_view::npos) break;
    out += '\n';
    rest.remove_prefix(eol + 1);
  }
  // A dump or a wrapped text spells it across its lines.
  if (!any) return withheld_words(shown.size()) + (shown.ends_with('\n') ? "\n" : "");
  // Lines kept beside withheld ones may still spell it together.
  if (holds_secret(out)) return withheld_words(shown.size()) + (shown.ends_with('\n') ? "\n" : "");
  return out;
}

void forget_held() {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  r.ids.clear();
  r.keys.clear();
  r.by_origin.clear();
  r.set_finder(std::make_shared<const Finder>());
  forget_typed();
}

}  // namespace vorn::platform::held
