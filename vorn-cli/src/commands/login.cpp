/*
 * Signs the user in with the OAuth device flow: obtain a code, show it, poll the token endpoint
 * until it is approved or refused, and store the token in a cache file. sign_in drives this and
 * depends on its order: room for the cache is reserved before a code is requested, a code left by
 * an earlier --no-wait run is picked up before a new one is asked for, and the pending file is
 * removed once the token is stored or the sign-in refused. classify turns a token answer into the
 * outcome that poll acts on.
 */
#include "vorn-cli/src/commands/login.hpp"

#include <unistd.h>

#include <cstdio>

#include "platform/fs/fs.hpp"
#include "platform/http/http.hpp"
#include "platform/http/status.hpp"
#include "platform/json/json.hpp"
#include "platform/result/result.hpp"
#include "platform/secret/secret.hpp"
#include "platform/text/text.hpp"
#include "platform/time/time.hpp"
#include "vorn-cli/src/commands/arg_helpers.hpp"
#include "vorn-cli/src/file_errors.hpp"
#include "vorn-cli/src/ivra_provision.hpp"
#include "vorn-cli/src/output.hpp"

namespace vorn::cli::commands::login {

namespace {

namespace args = platform::args;
namespace http = platform::http;
using platform::json::Json;

void out(const std::string& text) { write_stdout(text); }

// A device code being polled: from the service just now, or kept from an
// earlier `--no-wait` run.
struct DeviceCode {
  std::string device_code;
  std::string user_code;
  std::string verification_uri;
  std::optional<std::string> verification_uri_complete;
  // Seconds from the moment of issue, so it has meaning just for a code fetched in this run;
  // sign_in derives expires_at from it and clears it for a kept code.
  std::optional<std::uint64_t> expires_in;
  std::optional<std::uint64_t> interval;
  std::int64_t expires_at = 0;  // unix seconds, for a kept one
};

template <class T>
using Read = vorn::Result<T, std::string>;

std::unexpected<std::string> invalid_type(const Json& v, std::string_view expected) {
  return std::unexpected("invalid type: " + platform::json::describe(v) + ", expected " + std::string(expected));
}

// Members of `object` read into optionals; a wrong type names what was expected.
std::optional<std::string> read_optional_text(const Json& object, const char* key, std::optional<std::string>& slot) {
  // The returned optional holds the error, so nullopt means success. An absent key and a null both
  // leave the slot as it was; whether that is allowed is up to the caller.
  const auto it = object.find(key);
  if (it == object.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) return invalid_type(*it, "a string").error();
  slot = it->get<std::string>();
  return std::nullopt;
}

// Same contract as read_optional_text. The unsigned test takes the ordinary case first, so a
// signed integer such as -5 gets the message about its value, while "5" or 5.5 gets the one about
// its type.
std::optional<std::string> read_optional_u64(const Json& object, const char* key, std::optional<std::uint64_t>& slot) {
  const auto it = object.find(key);
  if (it == object.end() || it->is_null()) return std::nullopt;
  if (it->is_number_unsigned()) {
    slot = it->get<std::uint64_t>();
    return std::nullopt;
  }
  if (it->is_number_integer()) return "invalid value: integer `" + platform::json::dump(*it) + "`, expected u64";
  return invalid_type(*it, "u64").error();
}

// Used both for the service's answer and, in load_pending, for the kept file, so keep_pending has
// to write the same key names. Other keys are ignored.
Read<DeviceCode> read_device_authorization(std::string_view body) {
  auto parsed = platform::json::parse(body);
  if (!parsed) return std::unexpected(parsed.error().message());
  if (!parsed->is_object()) return invalid_type(*parsed, "struct DeviceAuthorization");
  DeviceCode d;
  std::optional<std::string> code, user, uri;
  for (const auto& [key, slot] : {std::pair{"device_code", &code}, {"user_code", &user}, {"verification_uri", &uri}}) {
    if (auto failed = read_optional_text(*parsed, key, *slot)) return std::unexpected(*failed);
    if (!*slot) return std::unexpected("missing field `" + std::string(key) + "`");
  }
  d.device_code = std::move(*code);
  d.user_code = std::move(*user);
  d.verification_uri = std::move(*uri);
  if (auto failed = read_optional_text(*parsed, "verification_uri_complete", d.verification_uri_complete))
    return std::unexpected(*failed);
  if (auto failed = read_optional_u64(*parsed, "expires_in", d.expires_in)) return std::unexpected(*failed);
  if (auto failed = read_optional_u64(*parsed, "interval", d.interval)) return std::unexpected(*failed);
  return d;
}

// The fields are optional here, even token and error together; classify is what rejects an answer
// with neither.
Read<TokenResponse> read_token_response(std::string_view body) {
  auto parsed = platform::json::parse(body);
  if (!parsed) return std::unexpected(parsed.error().message());
  if (!parsed->is_object()) return invalid_type(*parsed, "struct TokenResponse");
  TokenResponse t;
  for (const auto& [key, slot] :
       {std::pair{"access_token", &t.access_token}, {"error", &t.error}, {"error_description", &t.error_description}})
    if (auto failed = read_optional_text(*parsed, key, *slot)) return std::unexpected(*failed);
  if (const auto it = parsed->find("expires_in"); it != parsed->end() && !it->is_null()) {
    if (!it->is_number_integer()) return invalid_type(*it, "i64");
    // A value past INT64_MAX would turn negative in the conversion below, and cache_text would
    // then take it for no lifetime.
    if (it->is_number_unsigned() && it->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX))
      return std::unexpected("invalid value: integer `" + platform::json::dump(*it) + "`, expected i64");
    t.expires_in = it->get<std::int64_t>();
  }
  return t;
}

http::Request form_post(std::string url, const std::vector<std::pair<std::string, std::string>>& fields) {
  http::Request request;
  request.method = http::Method::Post;
  request.url = std::move(url);
  request.headers.push_back({"Content-Type", "application/x-www-form-urlencoded"});
  request.body = form_body(fields);
  request.max_body_bytes = kAnswerMaxBytes;
  return request;
}

// ---- the kept device code ----

// A code is polled only at the service that issued it: one kept for
// another base (or kept without one) is left alone and a new sign-in starts.
// A file that cannot be read is an error: a new code would overwrite it.
Result<std::optional<DeviceCode>> load_pending(const std::string& path, const std::string& base, std::int64_t now) {
  // Having nothing to read and having contents that do not fit both give an empty success; a
  // failed read alone is an error.
  auto read = read_user_file(path, 64 * 1024, platform::fs::Links::refuse);
  if (!read) return std::unexpected(std::move(read.error()));
  if (!*read) return std::nullopt;
  const std::string& text = **read;
  auto parsed = platform::json::parse(text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  if (const auto issuer = parsed->find("base");
      issuer == parsed->end() || !issuer->is_string() || issuer->get<std::string>() != base)
    return std::nullopt;
  auto d = read_device_authorization(text);
  const auto at = parsed->find("expires_at");
  if (!d || at == parsed->end() || !at->is_number_integer()) return std::nullopt;
  d->expires_at = at->get<std::int64_t>();
  // The second of expiry itself counts as expired. The file is removed since its code can no
  // longer be redeemed.
  if (d->expires_at <= now) {
    ::unlink(path.c_str());
    return std::nullopt;
  }
  return std::move(*d);
}

// Success is nullopt. The absolute expires_at is written in place of expires_in, because seconds
// counted from the issue would mislead a later run; base lets load_pending tell whose code it is.
// The modes 0700 and 0600 keep the file to the user, since the device code is what the token is
// polled with.
std::optional<CliError> keep_pending(const std::string& path, const std::string& base, const DeviceCode& d) {
  platform::json::OrderedJson j = platform::json::OrderedJson::object();
  j["base"] = base;
  j["device_code"] = d.device_code;
  j["user_code"] = d.user_code;
  j["verification_uri"] = d.verification_uri;
  if (d.verification_uri_complete) j["verification_uri_complete"] = *d.verification_uri_complete;
  if (d.interval) j["interval"] = *d.interval;
  j["expires_at"] = d.expires_at;
  const std::string folder = path.substr(0, path.rfind('/') == std::string::npos ? 0 : path.rfind('/'));
  if (auto made = platform::fs::create_directories(folder, 0700); !made)
    return CliError::other("could not create " + made.error().dir + ": " +
                           platform::fs::os_error_reason(made.error().err));
  if (auto written = platform::fs::write_file_atomic(path, platform::json::dump(j, 2), 0600); !written)
    return CliError::other("could not write " + path + ": " + platform::fs::os_error_reason(written.error().err));
  return std::nullopt;
}

// Uses the complete address when the service sent one. Minutes are rounded down, so 899 seconds
// shows 14. sign_in clears expires_in for a kept code, and the line is then left out.
void show_code(const DeviceCode& d) {
  std::string text = "To sign in, open:\n\n    " + d.verification_uri_complete.value_or(d.verification_uri) +
                     "\n\nand enter the code:\n\n    " + d.user_code + "\n\n";
  if (d.expires_in) text += "This code expires in about " + std::to_string(*d.expires_in / 60) + " minutes.\n";
  out(text);
}

// Polls until a token, a refusal or the deadline.
Result<PollOutcome> poll(const http::Client& client, const std::string& base, const DeviceCode& d,
                         std::int64_t interval, std::int64_t deadline, const platform::time::Clock& clock) {
  const std::vector<std::pair<std::string, std::string>> fields = {
      {"grant_type", std::string(kGrantType)}, {"device_code", d.device_code}, {"client_id", std::string(kClientId)}};
  while (true) {
    if (clock.now_unix() >= deadline)
      return std::unexpected(CliError::auth("gave up waiting for approval after " + std::to_string(kMaxWaitSecs) +
                                            "s \xE2\x80\x94 run `vorn login` again"));
    // The wait comes before the first request as well, which gives the user time to approve and
    // keeps to the service's spacing.
    clock.sleep(std::chrono::seconds(interval));
    auto answer = client.send(form_post(base + "/oauth/token", fields));
    if (!answer) return std::unexpected(CliError::network(std::move(answer.error())));
    // Error answers carry their code in the body, whatever the status.
    auto token = read_token_response(answer->body);
    // The raw body may hold the token, so it is wiped before the parse result is looked at; the
    // error path is covered too.
    platform::secret::secure_wipe(answer->body);
    if (!token) return std::unexpected(CliError::other("Ivra's token response was not valid JSON: " + token.error()));
    PollOutcome outcome = classify(*token);
    // classify has copied the token into the outcome, so this copy is no longer needed.
    if (token->access_token) platform::secret::secure_wipe(*token->access_token);
    if (outcome.kind != PollOutcome::Kind::keep_polling) return outcome;
    // The longer interval stays for the remaining rounds, and a further slow_down adds to it
    // again.
    if (outcome.slow_down) interval += kSlowDownStepSecs;
  }
}

}  // namespace

args::Command command() {
  return args::Command("login").arg(arg_helpers::flag(
      "no_wait",
      "Print the verification URL and code, then exit without polling. For scripted setups that complete the approval "
      "out of band"));
}

MatchResult<LoginCmd> from_matches(const args::Matches& matches) { return LoginCmd{matches.flag("no_wait")}; }

CommandResult dispatch(LoginCmd cmd) {
  auto cache = ivra_provision::token_cache_path();
  if (!cache) return std::unexpected(std::move(cache.error()));
  return sign_in(ivra_provision::ivra_base(), *cache, cmd.no_wait, platform::time::system_clock());
}

std::string pending_path(const std::string& cache_path) { return cache_path + ".pending"; }

// Encodes pairs as application/x-www-form-urlencoded: letters, digits and * - . _ stand, a space
// becomes +, and other bytes become % with two hex digits. For example "a b+" turns into "a+b%2B",
// since + is byte 0x2B and would otherwise read back as a space.
std::string form_body(const std::vector<std::pair<std::string, std::string>>& pairs) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  const auto encode = [](std::string& o, std::string_view s) {
    // unsigned char matters for bytes above 0x7F: 0xC3 gives the indexes 12 and 3 and so %C3,
    // where a negative char would index before the table.
    for (const unsigned char c : s) {
      if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '*' || c == '-' ||
          c == '.' || c == '_') {
        o += static_cast<char>(c);
      } else if (c == ' ') {
        o += '+';
      } else {
        o += '%';
        o += kHex[c >> 4];
        o += kHex[c & 15];
      }
    }
  };
  std::string body;
  for (const auto& [name, value] : pairs) {
    // An empty body marks the first pair; after it the body holds at least an equals sign, so a
    // pair with an empty name is separated too.
    if (!body.empty()) body += '&';
    encode(body, name);
    body += '=';
    encode(body, value);
  }
  return body;
}

// A token that is not blank wins, even if an error field came with it. authorization_pending and
// slow_down return the outcome with its default kind, which poll has to see as keep_polling for
// the loop to go on. Other codes end the sign-in.
PollOutcome classify(const TokenResponse& t) {
  PollOutcome o;
  if (t.access_token && !platform::text::trim(*t.access_token).empty()) {
    o.kind = PollOutcome::Kind::token;
    o.access_token = *t.access_token;
    o.lifetime = t.expires_in;
    return o;
  }
  const auto fail = [&](CliError e) {
    o.kind = PollOutcome::Kind::failed;
    o.error = std::move(e);
    return o;
  };
  if (!t.error || t.error->empty())
    return fail(CliError::other("Ivra returned neither an access token nor an error code"));
  if (*t.error == "authorization_pending") return o;
  if (*t.error == "slow_down") {
    o.slow_down = true;
    return o;
  }
  if (*t.error == "expired_token")
    return fail(CliError::auth("the sign-in code expired before it was approved \xE2\x80\x94 run `vorn login` again"));
  if (*t.error == "access_denied") return fail(CliError::auth("sign-in was denied in the browser"));
  std::string message = "Ivra refused the sign-in (" + *t.error + ")";
  if (t.error_description) message += " \xE2\x80\x94 " + *t.error_description;
  return fail(CliError::auth(std::move(message)));
}

namespace {

// A bare name and a name directly under the root have no folder to create: "token.json" has no
// slash, and "/token.json" has it at index 0.
CommandResult make_cache_folder(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos || slash == 0) return {};
  if (auto made = platform::fs::create_directories(path.substr(0, slash), 0700); !made)
    return std::unexpected(CliError::other("could not create " + made.error().dir + ": " +
                                           platform::fs::os_error_reason(made.error().err)));
  return {};
}

// The returned text contains the token, so the caller has to wipe it. A lifetime that is absent,
// zero or negative leaves out expires_at.
std::string cache_text(std::string_view access_token, std::optional<std::int64_t> lifetime, std::int64_t now_unix,
                       std::string_view issuer) {
  platform::json::OrderedJson cache = platform::json::OrderedJson::object();
  cache["access_token"] = std::string(access_token);
  if (lifetime && *lifetime > 0) {
    // Expiry is recorded early: 3600 seconds lose 30 and are stored as now + 3570, 40 lose 20, and
    // 1 loses 0 by integer division. The test below subtracts now from the limit instead of adding
    // to now, so a huge lifetime does not overflow.
    const std::int64_t margin = *lifetime >= 60 ? 30 : *lifetime / 2;
    // A lifetime past the calendar's end leaves the token without an expiry.
    if (*lifetime - margin <= platform::time::kMaxRepresentableUnix - now_unix)
      cache["expires_at"] = platform::time::format_rfc3339(now_unix + *lifetime - margin, platform::time::kSecondsZ);
  }
  cache["issuer"] = std::string(issuer);
  std::string text = platform::json::dump(cache, 2);
  // dump has copied the token into text, so the JSON object's own copy is wiped here.
  platform::secret::secure_wipe(cache["access_token"].get_ref<std::string&>());
  return text;
}

// Writes the cache into the token's own file first, then into its
// prepared place; when that fails the token is still in its own file, and
// the error says where.
CommandResult store_cache(PreparedCache& prepared, const std::string& path, std::string_view access_token,
                          std::optional<std::int64_t> lifetime, std::int64_t now_unix, std::string_view issuer) {
  // kept and kept_note follow what became of the token's own file, for the message at the end. A
  // failed put does not stop here, because the commit below may still succeed.
  std::string text = cache_text(access_token, lifetime, now_unix, issuer);
  platform::fs::KeptFile& own = prepared.token_file;
  std::string kept_note;
  bool kept = true;
  if (auto put = own.put(text); !put) {
    kept = false;
    kept_note = ", but its token could not be kept either: it needed more room than there was (" +
                platform::fs::os_error_reason(put.error()) + ")";
  } else if (auto flushed = own.flush(); !flushed) {
    // The write went through but may not survive a restart, so kept stays true and just the note
    // changes.
    kept_note = " (which could not be flushed to disk: " + platform::fs::os_error_reason(flushed.error()) +
                "; copy it somewhere safe before the machine restarts)";
  }
  const auto written = prepared.room.commit(text);
  platform::secret::secure_wipe(text);
  if (written) {
    if (auto discarded = own.discard(); !discarded && kept)
      write_stderr("warning: the signed-in token is also in " + own.path() + ", which could not be removed (" +
                   platform::fs::os_error_reason(discarded.error()) + "): delete it\n");
    return {};
  }
  // The message leads with the cache failure and then says where the token is, or that it could
  // not be kept, so the user can move the file instead of signing in again.
  std::string message = write_failure(path, written.error()).message() + "; the sign-in succeeded";
  if (kept)
    message += ", and its token is kept in " + own.path() + " (mode 0600, readable only by you)" + kept_note +
               ": move it to " + path + " once there is room";
  else
    message += kept_note;
  return std::unexpected(CliError::other(std::move(message)));
}

}  // namespace

// Claims space for both files that store_cache writes. The sample text has kTokenRoom filler
// characters and a positive lifetime, so that it includes an expires_at line; just its size is
// used. A token longer than kTokenRoom may need more than was reserved.
Result<PreparedCache> prepare_cache(const std::string& path, std::string_view issuer) {
  if (auto made = make_cache_folder(path); !made) return std::unexpected(std::move(made.error()));
  const std::string widest = cache_text(std::string(kTokenRoom, 'x'), kMaxWaitSecs, 0, issuer);
  auto room = platform::fs::reserve_replacement(path, widest.size(), 0600);
  if (!room) return std::unexpected(write_failure(path, room.error()));
  const std::string dir = room->dir();
  auto own = platform::fs::make_kept_file(dir, "token.kept.json", widest.size());
  if (!own) return std::unexpected(write_failure(dir + "/token.kept.json", own.error()));
  return PreparedCache{std::move(*room), std::move(*own)};
}

// Stores a token in one atomic write, without the reservation and second file that prepare_cache
// and store_cache work with. The text is wiped before the result is looked at, so a failed write
// is covered too.
CommandResult write_cache(const std::string& path, std::string_view access_token, std::optional<std::int64_t> lifetime,
                          std::int64_t now_unix, std::string_view issuer) {
  if (auto made = make_cache_folder(path); !made) return made;
  std::string text = cache_text(access_token, lifetime, now_unix, issuer);
  auto written = platform::fs::write_file_atomic(path, text, 0600);
  platform::secret::secure_wipe(text);
  if (!written) return std::unexpected(write_failure(path, written.error()));
  return {};
}

CommandResult sign_in(const std::string& given_base, const std::string& cache_path, bool no_wait,
                      const platform::time::Clock& clock) {
  // From here on the checked address is used, as request prefix, as issuer in the cache and as the
  // base that load_pending compares, so the three stay the same text.
  auto checked = ivra_provision::check_ivra_base(given_base);
  if (!checked) return std::unexpected(std::move(checked.error()));
  const std::string& base = *checked;
  // Before a code is asked for: a sign-in approved in the browser and then
  // not stored is a sign-in lost.
  auto room = prepare_cache(cache_path, base);
  if (!room) return std::unexpected(std::move(room.error()));
  const http::Client client = ivra_provision::make_client();
  const std::string pending_file = pending_path(cache_path);
  // Taken before the request, so the time the answer takes counts against the code's life and
  // expires_at errs on the early side.
  const std::int64_t start = clock.now_unix();

  auto pending = load_pending(pending_file, base, start);
  if (!pending) return std::unexpected(std::move(pending.error()));
  std::optional<DeviceCode> kept = std::move(*pending);
  DeviceCode device;
  if (kept) {
    device = std::move(*kept);
    out("Continuing the sign-in started earlier (code " + device.user_code + ").\n\n");
    device.expires_in.reset();
    show_code(device);
  } else {
    auto answer = client.send(form_post(base + "/device_authorization",
                                        {{"client_id", std::string(kClientId)}, {"scope", std::string(kScope)}}));
    if (!answer) return std::unexpected(CliError::network(std::move(answer.error())));
    if (answer->status < 200 || answer->status > 299)
      return std::unexpected(CliError::auth("Ivra would not start a sign-in (" + http::status_text(answer->status) +
                                            "): " + std::string(platform::text::trim(answer->body))));
    auto read = read_device_authorization(answer->body);
    if (!read)
      return std::unexpected(CliError::other("Ivra's device-authorization response was not the expected shape: " +
                                             read.error() + " (needs device_code/user_code/verification_uri)"));
    device = std::move(*read);
    // The cap is applied while the value is still unsigned, so a huge expires_in cannot overflow
    // the cast; without one, kMaxWaitSecs is assumed.
    device.expires_at = start + static_cast<std::int64_t>(
                                    std::min<std::uint64_t>(device.expires_in.value_or(kMaxWaitSecs), kMaxWaitSecs));
    show_code(device);
  }

  // A code that was already kept is not written again, so its stored expires_at stands.
  if (no_wait) {
    if (!kept)
      if (auto failed = keep_pending(pending_file, base, device)) return std::unexpected(std::move(*failed));
    out("\nNot waiting (--no-wait). Re-run `vorn login` after approving to store the token.\n");
    return {};
  }
  out("Waiting for approval\xE2\x80\xA6\n");
  // The service's interval is cut to 3600 while still unsigned and then raised to at least
  // kMinIntervalSecs, so an interval of 0 does not make poll spin.
  const std::int64_t interval =
      device.interval
          ? std::max<std::int64_t>(static_cast<std::int64_t>(std::min<std::uint64_t>(*device.interval, 3600)),
                                   kMinIntervalSecs)
          : kDefaultIntervalSecs;
  // A kept code stops at its own expiry if that comes sooner. A fresh one runs to start +
  // kMaxWaitSecs, and an earlier expiry shows up as the service's expired_token answer.
  const std::int64_t deadline = kept ? std::min(device.expires_at, start + kMaxWaitSecs) : start + kMaxWaitSecs;
  auto outcome = poll(client, base, device, interval, deadline, clock);
  if (!outcome) return std::unexpected(std::move(outcome.error()));
  // The deadline, a network failure and an unreadable answer have returned just above and left the
  // pending file for another run; a failed outcome is the service's final word on this code.
  if (outcome->kind == PollOutcome::Kind::failed) {
    // A refused or expired code is no use to the next run.
    ::unlink(pending_file.c_str());
    return std::unexpected(std::move(*outcome->error));
  }
  auto written = store_cache(*room, cache_path, outcome->access_token, outcome->lifetime, clock.now_unix(), base);
  // The wipe comes before the result is checked so that it happens when storing failed as well.
  platform::secret::secure_wipe(outcome->access_token);
  if (!written) return written;
  ::unlink(pending_file.c_str());
  out("\nSigned in. Token cached at " + cache_path + "\nNext: vorn agent add <name>\n");
  return {};
}

}  // namespace vorn::cli::commands::login
