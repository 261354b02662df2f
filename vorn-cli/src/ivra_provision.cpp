/*
 * Obtains the secret key of a new agent from the identity service, using the token that an earlier
 * sign-in left in a cache file. The token is loaded and matched to the service, provision posts
 * the request, and resolve_keys takes the secret from the answer or fetches it with the answer's
 * auth_tag, then compares it with the announced public key. The request functions append their
 * path to the base as given, so check_ivra_base has to run before them. Raw texts that may hold a
 * token or key are wiped right after parsing.
 */
#include "vorn-cli/src/ivra_provision.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

#include "platform/encoding/base64.hpp"
#include "platform/fs/fs.hpp"
#include "platform/http/status.hpp"
#include "platform/nostr/keys.hpp"
#include "platform/secret/secret.hpp"
#include "platform/text/ascii.hpp"
#include "platform/text/text.hpp"
#include "platform/time/time.hpp"
#include "platform/url/url.hpp"
#include "vorn-cli/src/file_errors.hpp"

namespace vorn::cli::ivra_provision {

namespace {

using platform::json::Json;
namespace http = platform::http;

// A refusal of the service is small; a larger one is a fault, not a
// record. An answer of success is read whole, whatever its size: the
// identity it carries is minted already, and refusing it would lose the
// key.
constexpr std::uint64_t kRefusalMaxBytes = 1024 * 1024;
constexpr std::uint64_t kCacheMaxBytes = 1024 * 1024;

// The value of `name` (a member, or a JSON Pointer when it begins with
// "/"), or nullptr.
const Json* lookup(const Json& value, std::string_view name) {
  // Walks one object per part: "/nhi/auth_tag" looks up "nhi", then "auth_tag" inside it. Anything
  // on the way that is not an object, an array included, ends the search with nullptr. The result
  // points into `value`, which must outlive it.
  if (name.starts_with('/')) {
    const Json* at = &value;
    std::string_view rest = name.substr(1);
    while (true) {
      const std::size_t slash = rest.find('/');
      // Without a further slash the count is npos, so this takes all that is left, and the return
      // below ends the loop.
      const std::string part(rest.substr(0, slash));
      if (!at->is_object()) return nullptr;
      const auto it = at->find(part);
      if (it == at->end()) return nullptr;
      at = &*it;
      if (slash == std::string_view::npos) return at;
      rest.remove_prefix(slash + 1);
    }
  }
  if (!value.is_object()) return nullptr;
  const auto it = value.find(std::string(name));
  return it == value.end() ? nullptr : &*it;
}

// The order of `names` is the order of preference. A member that is present but null counts as
// found and ends the search.
const Json* first_present(const Json& value, std::initializer_list<std::string_view> names) {
  for (const auto name : names)
    if (const Json* found = lookup(value, name)) return found;
  return nullptr;
}

// Only the first member present is considered: if it is no string the result is nullopt, and later
// names are not tried.
std::optional<std::string> first_text(const Json& value, std::initializer_list<std::string_view> names) {
  const Json* found = first_present(value, names);
  if (found == nullptr || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

std::string trimmed_body(const http::Response& r) { return std::string(platform::text::trim(r.body)); }

http::Request bearer_request(http::Method method, std::string url, std::string_view token) {
  http::Request request;
  request.method = method;
  request.url = std::move(url);
  request.headers.push_back({"Authorization", "Bearer " + std::string(token)});
  request.max_error_body_bytes = kRefusalMaxBytes;
  return request;
}

}  // namespace

std::string ivra_base() {
  // A value that is not valid UTF-8 is treated as if the variable were unset. The result is not
  // checked here; that is the work of check_ivra_base.
  if (const char* set = std::getenv("IVRA_BASE"); set != nullptr && platform::text::is_valid_utf8(set)) return set;
  return std::string(kDefaultIvraBase);
}

// An https base comes back unchanged, but for a loopback base the result is the URL that
// plain_http_loopback_url hands back. Callers must therefore go on with the returned string, not
// with their argument.
Result<std::string> check_ivra_base(std::string_view base) {
  if (const auto parsed = platform::url::parse(base); parsed && parsed->scheme == "https") return std::string(base);
  if (auto pinned = platform::url::plain_http_loopback_url(base)) return std::move(*pinned);
  return std::unexpected(CliError::user(
      "refusing to use the identity service at " + std::string(base) +
      ": it must be reached over https, because its requests carry your sign-in token and bring back the new "
      "agent's secret key (plain http is accepted only for a loopback address such as 127.0.0.1)"));
}

std::optional<std::string> home_dir() {
  // An empty HOME counts as unset, otherwise the cache path would begin at the root directory.
  if (const char* home = std::getenv("HOME"); home != nullptr && home[0] != '\0') return std::string(home);
  // The entry lives in storage that a later getpwuid call may overwrite, so the directory is
  // copied out at once.
  if (const passwd* pw = ::getpwuid(::getuid()); pw != nullptr && pw->pw_dir != nullptr && pw->pw_dir[0] != '\0')
    return std::string(pw->pw_dir);
  return std::nullopt;
}

Result<std::string> token_cache_path() {
  const auto home = home_dir();
  if (!home) return std::unexpected(CliError::other("could not resolve the home directory"));
  std::string path = *home;
  if (!path.ends_with('/')) path += '/';
  return path + std::string(kTokenCacheRelative);
}

namespace {

// The parts of a base URL that decide which service it names.
std::string service_of(std::string_view base) {
  // User info, query and fragment are left out of the comparison, and so are trailing slashes. A
  // base that does not parse is compared as plain text.
  const auto parsed = platform::url::parse(base);
  std::string out = parsed ? parsed->scheme + "://" + parsed->host_port() + parsed->pathname() : std::string(base);
  while (out.ends_with('/')) out.pop_back();
  return out;
}

}  // namespace

bool same_service(std::string_view a, std::string_view b) { return service_of(a) == service_of(b); }

// The checks run from the outside in: file, JSON, token field, issuer, service, expiry, length.
// The first to fail decides the message. Apart from a failure to read the file, which keeps its
// own category, all of them are auth errors.
Result<std::string> load_cached_token(const std::string& path, std::string_view base, std::int64_t now_unix) {
  // A FIFO or device in the cache's place is refused, never read.
  auto read = read_user_file(path, kCacheMaxBytes);
  if (!read) return std::unexpected(std::move(read.error()));
  if (!*read)
    return std::unexpected(
        CliError::auth("not signed in \xE2\x80\x94 no token at " + path + " (run `vorn login` first)"));
  // A reference, not a copy, so the wipe below clears the very buffer the file was read into.
  auto& text = *read;
  const auto malformed = [&](const std::string& why) {
    return std::unexpected(
        CliError::auth("token cache at " + path + " is malformed: " + why + " (run `vorn login` again)"));
  };
  auto parsed = platform::json::parse(*text);
  // Done before the parse result is looked at, so the early returns below are covered too.
  platform::secret::secure_wipe(*text);
  if (!parsed) return malformed(parsed.error().message());
  if (!parsed->is_object())
    return malformed("invalid type: " + platform::json::describe(*parsed) + ", expected struct CachedToken");
  const auto token = parsed->find("access_token");
  if (token == parsed->end()) return malformed("missing field `access_token`");
  if (!token->is_string())
    return malformed("invalid type: " + platform::json::describe(*token) + ", expected a string");
  // A cache without an issuer, or with a null one, is taken to belong to the default service.
  std::string issuer(kDefaultIvraBase);
  if (const auto named = parsed->find("issuer"); named != parsed->end() && !named->is_null()) {
    if (!named->is_string())
      return malformed("invalid type: " + platform::json::describe(*named) + ", expected a string");
    issuer = named->get<std::string>();
    // Which service issued the token decides where it may go: a cache that
    // cannot say is no use to any.
    const auto url = platform::url::parse(issuer);
    if (!url || !url->host || url->host->empty())
      return malformed("\"issuer\" is " + platform::text::quoted(issuer) +
                       ", not the URL of the service that issued the token");
  }
  // Another service's token would reach it as a bearer credential.
  if (!same_service(issuer, base))
    return std::unexpected(CliError::auth("the cached sign-in is for " + issuer + ", not " + std::string(base) +
                                          " \xE2\x80\x94 run `vorn login` to sign in there"));
  // A missing or null expiry means no limit is applied. The comparison is strict: a token that
  // expires at second 1000 is still accepted when now is 1000 and refused at 1001.
  if (const auto expires = parsed->find("expires_at"); expires != parsed->end() && !expires->is_null()) {
    if (!expires->is_string())
      return malformed("invalid type: " + platform::json::describe(*expires) + ", expected a string");
    const std::string stored = expires->get<std::string>();
    // A value that is no date-time is ignored, as if absent.
    if (const auto at = platform::time::parse_rfc3339(stored); at && at->seconds < now_unix)
      return std::unexpected(
          CliError::auth("signed-in session expired (" + stored + ") \xE2\x80\x94 run `vorn login` again"));
  }
  std::string value = token->get<std::string>();
  // Blanks around the token do not count towards the length: 19 bytes after trimming are refused,
  // 20 pass.
  if (platform::text::trim(value).size() < 20)
    return std::unexpected(CliError::auth("cached token looks malformed \xE2\x80\x94 run `vorn login` again"));
  return value;
}

// Supplies the system clock; the overload above takes the time as an argument and so gives
// repeatable results.
Result<std::string> load_cached_token(const std::string& path, std::string_view base) {
  return load_cached_token(path, base, platform::time::now_unix());
}

// Reads the claims from the second dot-separated part of the token. The signature is not examined,
// so the result says what the token states, not that the statement is genuine. Any part that
// cannot be decoded gives nullopt instead of an error.
std::optional<std::string> owner_from_token(std::string_view token) {
  const std::size_t first = token.find('.');
  if (first == std::string_view::npos) return std::nullopt;
  std::string_view payload = token.substr(first + 1);
  // With no second dot, find returns npos and min turns it into the full length, so "a.b" and
  // "a.b.c" both yield "b".
  payload = payload.substr(0, std::min(payload.find('.'), payload.size()));
  auto bytes = platform::encoding::base64url_decode(payload);
  if (!bytes) return std::nullopt;
  auto claims = platform::json::parse(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
  if (!claims) return std::nullopt;
  return first_text(*claims, {"owner", "owner_id", "sub"});
}

ProvisionRequest ProvisionRequest::make(std::string agent_name, std::string platform, std::string owner,
                                        std::optional<std::string> budget_ref, std::string relay_audience) {
  // Must come before the return, which moves `owner` away. Without a budget, owner "ann" gives
  // "notional:ann".
  std::string budget = budget_ref ? std::move(*budget_ref) : "notional:" + owner;
  return {std::move(agent_name), std::move(platform), std::move(owner), std::move(budget), std::move(relay_audience)};
}

platform::json::OrderedJson ProvisionRequest::to_json() const {
  platform::json::OrderedJson out = platform::json::OrderedJson::object();
  out["agent_name"] = agent_name;
  out["platform"] = platform;
  out["owner"] = owner;
  out["budget_ref"] = budget_ref;
  out["relay_audience"] = relay_audience;
  // The same audience is sent twice, once as a plain string above and once as a list of one.
  out["audiences"] = platform::json::OrderedJson::array({relay_audience});
  return out;
}

// The secret may sit at the top level or inside "agent" or "key"; top-level names are tried first.
// No value here is what makes resolve_keys fetch the key separately.
std::optional<std::string> ProvisionResponse::nsec() const {
  return first_text(value_, {"nsec", "secret", "private_key", "/agent/nsec", "/key/nsec"});
}
std::optional<std::string> ProvisionResponse::pubkey() const {
  return first_text(value_, {"pubkey", "nostr_pub", "public_key", "/agent/pubkey", "/nhi/nostr_pub"});
}
std::optional<std::string> ProvisionResponse::auth_tag() const {
  return first_text(value_, {"auth_tag", "/nhi/auth_tag"});
}
// Returned as a JSON value of whatever type it has, unlike the text accessors, so a member that is
// null yields a JSON null and not nullopt.
std::optional<Json> ProvisionResponse::nip_oa_auth_tag() const {
  const Json* found = first_present(value_, {"nip_oa_auth_tag", "/nhi/nip_oa_auth_tag"});
  if (found == nullptr) return std::nullopt;
  return *found;
}

http::Client make_client() { return http::Client(); }

Result<ProvisionResponse> provision(const http::Client& client, const std::string& base,
                                    const std::string& access_token, const ProvisionRequest& request) {
  http::Request post = bearer_request(http::Method::Post, base + "/v1/agents/provision", access_token);
  post.headers.push_back({"Content-Type", "application/json"});
  post.body = platform::json::dump(request.to_json());
  auto answer = client.send(post);
  if (!answer) return std::unexpected(CliError::network(std::move(answer.error())));
  const std::string status = http::status_text(answer->status);
  // Tested before the general range check, since signing in again can help with these two statuses
  // and the error therefore belongs to the auth category.
  if (answer->status == 401 || answer->status == 403)
    return std::unexpected(
        CliError::auth("provisioning rejected by Ivra (" + status + ") \xE2\x80\x94 run `vorn login` again"));
  if (answer->status < 200 || answer->status > 299)
    return std::unexpected(CliError::other("Ivra provisioning failed (" + status + "): " + trimmed_body(*answer)));
  auto parsed = platform::json::parse(answer->body);
  // A successful answer may carry the new agent's secret, so its raw text is cleared whether or
  // not it parsed. The error below quotes the parser's message, not the body.
  platform::secret::secure_wipe(answer->body);
  if (!parsed)
    return std::unexpected(CliError::other("Ivra provision response was not valid JSON: " + parsed.error().message()));
  return ProvisionResponse(std::move(*parsed));
}

// Authenticates with the auth_tag from provisioning, not with the user's access token. Since that
// tag is short-lived, this has to follow provision without much delay.
Result<std::string> fetch_wire_key(const http::Client& client, const std::string& base, const std::string& auth_tag) {
  auto answer = client.send(bearer_request(http::Method::Get, base + "/v1/me/wire-key", auth_tag));
  if (!answer) return std::unexpected(CliError::network(std::move(answer.error())));
  const std::string status = http::status_text(answer->status);
  if (answer->status == 401 || answer->status == 403)
    return std::unexpected(
        CliError::auth("Ivra refused the wire-key read (" + status +
                       ") \xE2\x80\x94 the provision auth_tag is short-lived (~15m); re-run `vorn agent "
                       "add` to provision and fetch in one pass"));
  if (answer->status < 200 || answer->status > 299)
    return std::unexpected(CliError::other("Ivra wire-key read failed (" + status + "): " + trimmed_body(*answer)));
  auto parsed = platform::json::parse(answer->body);
  platform::secret::secure_wipe(answer->body);
  if (!parsed)
    return std::unexpected(CliError::other("Ivra wire-key response was not valid JSON: " + parsed.error().message()));
  if (const Json* key = first_present(*parsed, {"nsec", "secret", "private_key"}); key != nullptr && key->is_string())
    return key->get<std::string>();
  // Lists only the names of the members, because any of the values might be the key itself.
  std::string names = "[";
  if (parsed->is_object()) {
    bool first = true;
    for (const auto& [name, value] : parsed->items()) {  // sorted
      names += (first ? "\"" : ", \"") + name + "\"";
      first = false;
    }
  }
  names += "]";
  return std::unexpected(CliError::other(
      "Ivra wire-key response carried no recognizable key field (checked nsec/secret/private_key); keys present: " +
      names + " \xE2\x80\x94 update ivra_provision::fetch_wire_key"));
}

// Settles on one secret and derives the public key from it instead of relying on the one the
// service names. The latter is kept in named_pubkey and serves as a cross-check.
Result<ResolvedKeys> resolve_keys(const http::Client& client, const std::string& base,
                                  const ProvisionResponse& response) {
  ResolvedKeys out;
  out.named_pubkey = response.pubkey();
  std::optional<std::string> secret = response.nsec();
  // A secret in the provisioning answer saves the second request; only without one is the auth_tag
  // needed.
  if (!secret) {
    const auto tag = response.auth_tag();
    if (!tag)
      return std::unexpected(CliError::other(
          "provisioning returned no secret AND no auth_tag, so the wire key cannot be fetched \xE2\x80\x94 inspect the "
          "provision response shape"));
    auto fetched = fetch_wire_key(client, base, *tag);
    if (!fetched) return std::unexpected(std::move(fetched.error()));
    secret = std::move(*fetched);
  }
  auto keys = platform::nostr::SecretKey::parse(*secret);
  // Wiped before the result is tested, so a key that fails to parse is cleared as well.
  platform::secret::secure_wipe(*secret);
  if (!keys)
    return std::unexpected(CliError::other("provisioned key is not a valid secret key (expected hex or nsec bech32): " +
                                           keys.error().message()));
  // Whether the key arrived as hex or as nsec bech32, it is passed on as hex.
  out.secret_hex = keys->to_hex();
  out.pubkey_hex = keys->public_key().to_hex();
  // Upper-case hex from the service is no mismatch, as it is lowered before comparing. When the
  // service named no public key there is nothing to compare and the derived one stands.
  if (out.named_pubkey && platform::text::ascii::to_lower(*out.named_pubkey) != out.pubkey_hex)
    return std::unexpected(CliError::key("refusing to write config: the fetched wire key belongs to " + out.pubkey_hex +
                                         " but provisioning returned " + *out.named_pubkey +
                                         " \xE2\x80\x94 these must match (#104)"));
  // Stored as JSON text whatever its type, and left unset when the answer has no such tag.
  if (const auto tag = response.nip_oa_auth_tag()) out.auth_tag_json = platform::json::dump(*tag);
  return out;
}

}  // namespace vorn::cli::ivra_provision
