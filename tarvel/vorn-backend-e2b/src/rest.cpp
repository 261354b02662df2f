/*
 * Sends the control-plane requests and turns their JSON answers into sandbox records or error
 * texts. An operation builds its request with the API key, lets the attached watch shorten or
 * refuse it, sends it, judges the status and then reads the body. How strictly the body is read
 * differs: one bad entry fails a whole listing, a create that cannot be read still tries to report
 * the sandbox it made, and a lookup just drops the fields it cannot use. Ids are checked before
 * they go into a path, and keys and tokens are registered as secrets when read, so that later
 * texts can be redacted.
 */
#include "tarvel/vorn-backend-e2b/src/rest.hpp"

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <string_view>
#include <vector>

#include "platform/held/registry.hpp"
#include "platform/http/status.hpp"
#include "platform/json/json.hpp"
#include "platform/result/result.hpp"
#include "platform/text/text.hpp"
#include "tarvel/vorn-backend-e2b/src/https.hpp"
#include "tarvel/vorn-connector-kit/redact.hpp"

namespace vorn::backend_e2b {

namespace http = vorn::platform::http;
namespace json = vorn::platform::json;
using json::Json;

namespace {

std::unexpected<ConnectorError> substrate(std::string text) {
  return std::unexpected(ConnectorError::substrate(std::move(text)));
}

// What the transport or a reader says of a peer's answer may quote it.
std::string peer(std::string_view text) { return sandbox_connector::redact(text); }

}  // namespace

// The secret case is tested first, so an id that is both malformed and secret-bearing is reported
// as the latter. Both texts show the id through shown_id, never raw.
std::string unusable_id(std::string_view id) {
  if (holds_secret(id)) return "the sandbox id " + shown_id(id) + ", which holds one of this deploy's secrets";
  return "the sandbox id " + shown_id(id) + ", which is not a plain identifier (letters, digits, \"-\" and \"_\")";
}

namespace {

// "sandboxID" (text, required, a plain id) and an optional text member.
// `unusable`: the id is text but cannot be used.
vorn::Result<E2bSandbox, std::string> read_sandbox(const Json& entry, const char* optional_key, std::string path,
                                                   bool* unusable = nullptr) {
  // An empty path means the entry is the whole answer, so there is no field to name.
  if (!entry.is_object()) {
    return std::unexpected(path.empty() ? std::string("expected an object") : "field `" + path + "` must be an object");
  }
  auto id = json::get_string(entry, "sandboxID", path);
  if (!id) return std::unexpected(id.error().message());
  // An id that holds a secret would carry it into every text that names
  // the sandbox, and into the reply.
  if (!is_plain_sandbox_id(*id) || holds_secret(*id)) {
    // Lets the caller tell a refused id, whose text is already fit to show, from a malformed
    // entry, whose text still has to pass through peer().
    if (unusable != nullptr) *unusable = true;
    return std::unexpected(unusable_id(*id));
  }
  auto extra = json::get_optional_string(entry, optional_key, path);
  if (!extra) return std::unexpected(extra.error().message());
  E2bSandbox sandbox;
  sandbox.id = std::move(*id);
  // The key decides the field: "startedAt" fills started_at, and any other key is treated as an
  // access token and held as a secret.
  if (std::string_view(optional_key) == "startedAt") {
    sandbox.started_at = std::move(*extra);
  } else {
    // Must come before the move on the next line, which leaves the string's content unspecified.
    if (*extra) sandbox_connector::hold_secret(**extra);
    sandbox.envd_access_token = std::move(*extra);
  }
  return sandbox;
}

// The agent key an entry's metadata names, "" when it names none: read
// leniently, as an entry that does not prove it is this agent's is skipped
// whatever is wrong with its metadata.
std::string listed_agent(const Json& entry) {
  // Each step checks presence and type before it goes deeper, so metadata that is missing, of
  // another type or without the key gives "" and does not fail the listing.
  const auto metadata = entry.find("metadata");
  if (metadata == entry.end() || !metadata->is_object()) return {};
  const auto key = metadata->find("vorn.agent-pubkey");
  if (key == metadata->end() || !key->is_string()) return {};
  return key->get<std::string>();
}

// The sandbox that a create answer which cannot be read names, read
// leniently and only so that it is killed: from the answer's first JSON
// value when that much is whole (trailing bytes after it), else from the
// first "sandboxID" member whose text the bytes hold (an answer cut short).
std::optional<std::string> named_sandbox(std::string_view body) {
  json::ParseOptions options;
  // The options keep a pointer to this vector, so it has to live until the parse is done.
  std::vector<std::string> duplicates;
  options.duplicate_keys = &duplicates;
  options.first_value_only = true;
  // Once a first value parses, its verdict is final: an object without a usable id gives nullopt,
  // and the text scan below is not tried.
  if (auto first = json::parse(body, options)) {
    if (!first->is_object()) return std::nullopt;
    const auto id = first->find("sandboxID");
    if (id == first->end() || !id->is_string() || !is_plain_sandbox_id(id->get<std::string>())) return std::nullopt;
    return id->get<std::string>();
  }
  constexpr std::string_view kKey = "\"sandboxID\"";
  const auto key = body.find(kKey);
  if (key == std::string_view::npos) return std::nullopt;
  // For a body cut to {"sandboxID": "ab-1","envd the rest starts at the colon; the steps below
  // remove the colon, the space and the opening quote, and the text up to the next quote gives
  // ab-1.
  std::string_view rest = body.substr(key + kKey.size());
  const auto skip_space = [&] {
    while (!rest.empty() &&
           (rest.front() == ' ' || rest.front() == '\t' || rest.front() == '\n' || rest.front() == '\r')) {
      rest.remove_prefix(1);
    }
  };
  skip_space();
  // Without a colon the match was not a member name. The search stops here and does not go on to a
  // later match.
  if (!rest.starts_with(':')) return std::nullopt;
  rest.remove_prefix(1);
  skip_space();
  if (!rest.starts_with('"')) return std::nullopt;
  rest.remove_prefix(1);
  // Stops at whichever comes first, a quote or a backslash, so an escaped quote is not taken for
  // the end of the id.
  const auto end = rest.find_first_of("\"\\");
  // An id with escapes is not guessed at.
  if (end == std::string_view::npos || rest[end] != '"' || !is_plain_sandbox_id(rest.substr(0, end))) {
    return std::nullopt;
  }
  return std::string(rest.substr(0, end));
}

}  // namespace

bool holds_secret(std::string_view id) { return sandbox_connector::holds_held_secret(id); }

bool is_plain_sandbox_id(std::string_view id) {
  // all_of is true for an empty range, hence the separate empty test. The ranges are spelled out
  // because std::isalnum depends on the locale and is undefined for negative char values.
  return !id.empty() && std::ranges::all_of(id, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
}

std::string shown_id(std::string_view id) { return sandbox_connector::shown_name(id); }

vorn::Result<http::Response, ConnectorError> error_for_status(http::Response response, const std::string& op) {
  // Redirects count as failures too. Callers for which a 404 is an outcome must test for it before
  // they come here.
  if (response.status >= 200 && response.status <= 299) return response;
  return substrate("E2B " + op + " returned " + http::status_text(response.status) + ": " +
                   sandbox_connector::quoted_body(response.body));
}

vorn::Result<HttpControlPlane, ConnectorError> HttpControlPlane::make(std::string host, std::uint64_t timeout_secs) {
  const char* key = std::getenv("E2B_API_KEY");
  // The null test must come first, as a string view cannot be built from a null pointer. A key
  // that is not valid UTF-8 ends with the same text as a missing one.
  if (key == nullptr || !platform::text::is_valid_utf8(key)) {
    return substrate("E2B_API_KEY is not set \u2014 E2B credentials are ambient-only (invariant I2)");
  }
  // Registered before the client exists, so the key is already known as a secret when the first
  // error text is made.
  sandbox_connector::hold_secret(key);
  return HttpControlPlane(std::move(host), key, https_client(timeout_secs));
}

std::optional<http::HttpError> watch_request(http::Request& request, sandbox_connector::DeployWatch* watch,
                                             std::chrono::milliseconds own_limit, std::string what) {
  if (watch == nullptr) return std::nullopt;
  // The caller's own limit goes in and the time this call may take comes out; zero or less means
  // that the request must not be sent.
  const auto limit = watch->call_limit(own_limit);
  if (limit <= std::chrono::milliseconds::zero()) {
    http::HttpError refused;
    refused.kind = http::ErrorKind::Timeout;
    refused.detail = watch->no_time_left();
    refused.url = request.url.substr(0, request.url.find_first_of("?#"));
    return refused;
  }
  request.timeout = limit;
  // Connecting gets the same limit as the whole request, so a slow connect cannot outlast what the
  // deadline leaves.
  request.connect_timeout = limit;
  // Used for its side effect alone: it tells the watch what is being waited for and returns false,
  // so it does not stop the request. It holds the raw pointer, so the watch must outlive the
  // request.
  request.stop_when = [watch, what = std::move(what)] {
    watch->waiting_for(what);
    return false;
  };
  return std::nullopt;
}

vorn::Result<http::Response, http::HttpError> HttpControlPlane::send(http::Request r, std::string what) const {
  // A refusal leaves by the same error channel as a transport failure, so callers handle both
  // alike, and in that case nothing is sent.
  if (auto refused = watch_request(r, watch_, client_.options().timeout, std::move(what))) {
    return std::unexpected(std::move(*refused));
  }
  return client_.send(r);
}

http::Request HttpControlPlane::request(http::Method method, const std::string& path) const {
  http::Request r;
  r.method = method;
  // The path is appended as it is, so callers must pass it already percent-encoded or made of
  // checked ids.
  r.url = "https://" + host_ + path;
  r.headers = {{"X-API-Key", api_key_}};
  // The key is a held secret, so the request has to name it as one it may carry.
  r.allowed_secrets = platform::held::allowance_for(api_key_);
  return r;
}

vorn::Result<std::vector<E2bSandbox>, ConnectorError> HttpControlPlane::find(const std::string& pubkey_hex) {
  // %3D is an encoded "=", which keeps the pair of metadata key and value inside the single
  // `metadata` parameter.
  auto answer =
      send(request(http::Method::Get, "/v2/sandboxes?metadata=vorn.agent-pubkey%3D" + pubkey_hex + "&state=running"),
           "E2B to list the agent's sandboxes");
  if (!answer) return substrate("could not list sandboxes: " + peer(answer.error().message()));
  auto ok = error_for_status(std::move(*answer), "list");
  if (!ok) return std::unexpected(std::move(ok.error()));
  auto parsed = json::parse(ok->body);
  if (!parsed) return substrate("list response was not valid JSON: " + peer(parsed.error().message()));
  if (!parsed->is_array()) return substrate("list response was not valid JSON: expected an array of sandboxes");
  std::vector<E2bSandbox> out;
  for (std::size_t i = 0; i < parsed->size(); ++i) {
    bool unusable = false;
    auto sandbox = read_sandbox((*parsed)[i], "startedAt", json::index_path("", i), &unusable);
    // One refused id fails the whole listing. Its text comes from unusable_id, which has already
    // dealt with the id, so it does not go through peer().
    if (unusable) return substrate("list response names " + sandbox.error());
    if (!sandbox) return substrate("list response was not valid JSON: " + peer(sandbox.error()));
    // Set for each entry, so that the caller can compare it with its own key and need not trust
    // the filter in the query.
    sandbox->agent = listed_agent((*parsed)[i]);
    out.push_back(std::move(*sandbox));
  }
  return out;
}

vorn::Result<E2bSandbox, CreateFailure> HttpControlPlane::create(const CreateRequest& c) {
  // `created` stays empty unless a caller of this lambda passes an id, so a failure names a
  // sandbox just where the answer named one.
  const auto failure = [](std::string text, std::optional<std::string> created = std::nullopt) {
    return std::unexpected(CreateFailure{ConnectorError::substrate(std::move(text)), std::move(created)});
  };
  http::Request r = request(http::Method::Post, "/sandboxes");
  r.headers.push_back({"Content-Type", "application/json"});
  Json body{{"envVars", c.env_vars},
            {"metadata", c.metadata},
            {"secure", true},
            {"templateID", c.template_id},
            {"timeout", c.timeout}};
  r.body = json::dump(body);
  // The sandbox's environment goes to it.
  const auto carried = platform::held::allowance_for(r.body);
  r.allowed_secrets.insert(r.allowed_secrets.end(), carried.begin(), carried.end());
  auto answer = send(std::move(r), "E2B to create the sandbox");
  // Without an answer there is no id to report, so `created` stays empty here and for a refused
  // status below.
  if (!answer) return failure("could not create the sandbox: " + peer(answer.error().message()));
  auto ok = error_for_status(std::move(*answer), "create");
  if (!ok) return std::unexpected(CreateFailure{std::move(ok.error()), std::nullopt});
  json::ParseOptions lenient;
  std::vector<std::string> duplicates;
  lenient.duplicate_keys = &duplicates;
  // The sandbox an answer names exists even when the rest cannot be read.
  auto parsed = json::parse(ok->body, lenient);
  if (!parsed) {
    // The body may be cut short or have bytes after it, so the id is looked for in the raw text to
    // let the caller kill the sandbox.
    return failure("create response was not valid JSON: " + peer(parsed.error().message()), named_sandbox(ok->body));
  }
  bool unusable = false;
  auto sandbox = read_sandbox(*parsed, "envdAccessToken", "", &unusable);
  // A refused id is described in the text but not passed on in `created`.
  if (unusable) return failure("create response names " + sandbox.error());
  // Here the JSON was whole but a member was wrong. If the id was good and the token was not,
  // named_sandbox finds the id again, so the sandbox is not lost.
  if (!sandbox) return failure("create response was not valid JSON: " + peer(sandbox.error()), named_sandbox(ok->body));
  return std::move(*sandbox);
}

vorn::Result<KillOutcome, ConnectorError> HttpControlPlane::kill(const std::string& sandbox_id) {
  // The id becomes part of the path, where a "/" or "?" in it would address something else, so it
  // is checked before anything is sent.
  if (!is_plain_sandbox_id(sandbox_id)) return substrate("refusing to kill " + unusable_id(sandbox_id));
  auto answer = send(request(http::Method::Delete, "/sandboxes/" + sandbox_id), "E2B to kill sandbox " + sandbox_id);
  if (!answer) return substrate("could not kill sandbox " + sandbox_id + ": " + peer(answer.error().message()));
  // Must come before error_for_status, which would turn the 404 into an error.
  if (answer->status == 404) return KillOutcome::Gone;
  auto ok = error_for_status(std::move(*answer), "kill");
  if (!ok) return std::unexpected(std::move(ok.error()));
  return KillOutcome::Killed;
}

vorn::Result<std::optional<E2bSandbox>, ConnectorError> HttpControlPlane::get(const std::string& sandbox_id) {
  if (!is_plain_sandbox_id(sandbox_id)) return substrate("refusing to read " + unusable_id(sandbox_id));
  auto answer = send(request(http::Method::Get, "/sandboxes/" + sandbox_id), "E2B to look up sandbox " + sandbox_id);
  if (!answer) return substrate("could not read sandbox " + sandbox_id + ": " + peer(answer.error().message()));
  // An empty optional inside a successful result: the lookup worked and the sandbox does not
  // exist.
  if (answer->status == 404) return std::optional<E2bSandbox>{};
  auto ok = error_for_status(std::move(*answer), "get");
  if (!ok) return std::unexpected(std::move(ok.error()));
  // An answer without a token in text form leaves the sandbox without one:
  // its harness cannot be reached, which the deploy answers by replacing it.
  // One without a start time in text form leaves it without one.
  E2bSandbox sandbox{sandbox_id, std::nullopt, std::nullopt};
  json::ParseOptions lenient;
  std::vector<std::string> duplicates;
  lenient.duplicate_keys = &duplicates;
  // The status has already shown that the sandbox exists, so a body that does not parse, or is no
  // object, still ends in success with both fields empty.
  if (auto parsed = json::parse(ok->body, lenient); parsed && parsed->is_object()) {
    if (auto token = parsed->find("envdAccessToken"); token != parsed->end() && token->is_string()) {
      sandbox.envd_access_token = token->get<std::string>();
      // Held at once, before the sandbox reaches a caller that could put the token into a text.
      sandbox_connector::hold_secret(*sandbox.envd_access_token);
    }
    if (auto started = parsed->find("startedAt"); started != parsed->end() && started->is_string()) {
      sandbox.started_at = started->get<std::string>();
    }
  }
  return std::optional<E2bSandbox>(std::move(sandbox));
}

}  // namespace vorn::backend_e2b
