/*
 * Implements the sidecar's Modal client as JSON calls posted to a configured server. Settings come
 * from the environment, and the server URL is judged once when the client is built; a refusal is
 * kept and returned by later calls. The operations go through call(), which checks the client's
 * state and the deadline, sends the request and turns bad statuses into redacted errors, after
 * which the operation picks out the members it needs. Listings are lazy: the first page is fetched
 * at once and further ones as the caller asks, under the same deadline and through the same
 * client, which must outlive them.
 */
#include "tarvel/vorn-backend-modal/sidecar/http_client.hpp"

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <utility>

#include "platform/held/registry.hpp"
#include "platform/http/http.hpp"
#include "platform/http/status.hpp"
#include "platform/json/json.hpp"
#include "platform/json/lenient.hpp"
#include "platform/text/text.hpp"
#include "platform/time/deadline.hpp"
#include "platform/time/time.hpp"
#include "platform/url/url.hpp"
#include "tarvel/vorn-connector-kit/redact.hpp"

namespace vorn::modal_sidecar {

namespace http = vorn::platform::http;
namespace json = vorn::platform::json;
using json::Json;

Deadline Deadline::after(std::chrono::seconds budget) { return Deadline(Clock::now() + budget); }

Deadline::Clock::duration Deadline::remaining() const {
  // An expired deadline gives zero, so callers do not have to handle a negative duration.
  const auto left = at_ - Clock::now();
  return left > Clock::duration::zero() ? left : Clock::duration::zero();
}

namespace {

std::optional<std::string> env_text(const char* name) {
  const char* v = std::getenv(name);
  // A variable that is set but empty counts as unset.
  if (v == nullptr || *v == '\0') return std::nullopt;
  return std::string(v);
}

ModalError fail(std::string text) { return ModalError{std::move(text)}; }

// Declared ahead because the listing refers to the client and the client creates listings. The
// listing's methods that need the full type are defined further down.
class HttpModalClient;

// Hands out sandboxes one at a time, with one page buffered. It keeps a reference to the client
// but its own copy of the deadline, so the caller's deadline object may go away while the client
// may not.
class PagedListing : public SandboxListing {
 public:
  PagedListing(HttpModalClient& client, Json query, const Deadline& deadline, Json first_page)
      : client_(client), query_(std::move(query)), deadline_(deadline) {
    // The first page arrives already fetched, so its failure is reported by list_sandboxes and not
    // by next().
    take(first_page);
  }
  std::optional<Result<Sandbox>> next() override;

 private:
  void take(const Json& page);

  HttpModalClient& client_;
  Json query_;
  Deadline deadline_;
  // The current page, read from at_ onwards. It holds results and not plain sandboxes, so that a
  // bad entry can be reported in its place.
  std::vector<Result<Sandbox>> pending_;
  std::size_t at_ = 0;
  // Set by take() and used up by next(). Whenever done_ is false after a take(), this holds a
  // value, and next() relies on that.
  std::optional<std::string> cursor_;
  bool done_ = false;
};

class HttpModalClient : public ModalClient {
 public:
  // A refused URL does not make construction fail; its reason is stored and comes back from each
  // call. The initializers read settings_, so it must stay the first of the data members.
  explicit HttpModalClient(ClientSettings settings)
      : settings_(std::move(settings)), refusal_(refuse_server_url(settings_.server_url)), http_(options(settings_)) {
    // Plain http goes to the loopback address the check judged, not to a
    // name the resolver could answer otherwise.
    if (auto pinned = platform::url::plain_http_loopback_url(settings_.server_url); pinned && !refusal_)
      settings_.server_url = std::move(*pinned);
  }

  Result<Json> call(const std::string& path, const Json& body, const Deadline& deadline) {
    // This and the two checks below run before a request is built, so a closed client, a refused
    // URL or a spent deadline sends nothing, and the token does not leave.
    if (closed_) return std::unexpected(fail("client is closed"));
    if (refusal_) return std::unexpected(fail(*refusal_));
    // Rounded up: a request cut short by the deadline is then seen as such.
    const auto left = platform::time::limit_until(deadline.at(), Deadline::Clock::now());
    if (left.count() <= 0) return std::unexpected(fail(kDeadlineExceeded));
    http::Request request;
    request.method = http::Method::Post;
    request.url = settings_.server_url + "/v1/" + path;
    request.headers = {{"Authorization", "Bearer " + settings_.token_id + ":" + settings_.token_secret},
                       {"Content-Type", "application/json"},
                       {"Accept", "application/json"}};
    request.body = json::dump(body);
    // Modal's own token goes in its header, and a sandbox's environment in
    // the body that creates it.
    request.allowed_secrets = platform::held::allowance_for(request.headers.front().value);
    const auto carried = platform::held::allowance_for(request.body);
    // Appended to the token's allowance, not put in its place, since the request needs both.
    request.allowed_secrets.insert(request.allowed_secrets.end(), carried.begin(), carried.end());
    // The client's own limits are zero, so these two lines are what bounds the call.
    request.timeout = left;
    request.connect_timeout = left;
    // 16 << 20 is 16,777,216 bytes, or 16 MiB.
    request.max_body_bytes = 16u << 20;
    auto answer = http_.send(request);
    if (!answer) {
      // Once the time is up, the fixed deadline text replaces whatever the transport said, so
      // callers see the same error however the call was cut off.
      if (deadline.expired()) return std::unexpected(fail(kDeadlineExceeded));
      return std::unexpected(fail(path + ": " + sandbox_connector::redact(answer.error().message())));
    }
    // Parsed before the status is judged because an error answer may carry JSON as well. A failed
    // parse matters by itself just for a 2xx status.
    auto parsed = json::parse(answer->body);
    if (answer->status < 200 || answer->status > 299) {
      auto failure = [&](std::string text) {
        ModalError e = fail(std::move(text));
        // A 404 marks the error as not found whatever the body says; a "not_found" code in the
        // body does the same below for any other failing status.
        e.not_found = answer->status == 404;
        return std::unexpected(std::move(e));
      };
      if (parsed && parsed->is_object()) {
        auto error = parsed->find("error");
        if (error != parsed->end() && error->is_object()) {
          auto message = error->find("message");
          auto code = error->find("code");
          std::string text = message != error->end() && message->is_string() ? message->get<std::string>() : "";
          const bool not_found = code != error->end() && code->is_string() && code->get<std::string>() == "not_found";
          // Code not_found with the message "no such sandbox" becomes "not_found: no such
          // sandbox".
          if (code != error->end() && code->is_string()) text = code->get<std::string>() + ": " + text;
          // The service may quote what it was sent (the sandbox's
          // environment): redacted before the cut, which would otherwise
          // leave the start of a secret that no longer matches.
          if (!text.empty()) {
            auto e = failure(sandbox_connector::quoted_body(text));
            e.error().not_found = e.error().not_found || not_found;
            return e;
          }
        }
      }
      // A few KiB say what went wrong; the rest is the peer's to keep.
      return failure(path + ": " + http::status_text(answer->status) + ": " +
                     sandbox_connector::quoted_body(answer->body));
    }
    if (!parsed || !parsed->is_object())
      return std::unexpected(fail(path + ": the service's answer is not a JSON object"));
    return std::move(*parsed);
  }

  // The answer's non-empty text member `key`, or an error naming it.
  static Result<std::string> required_text(const Json& answer, const char* key, const std::string& path) {
    auto v = json::text_member(answer, key);
    // An empty id is as useless to the later calls as a missing one, so both end in the same
    // error.
    if (!v || v->empty()) return std::unexpected(fail(path + ": the service's answer has no " + key));
    return std::move(*v);
  }

  Result<std::string> app_get_or_create(const std::string& name, const std::string& environment,
                                        const Deadline& deadline) override {
    auto answer = call("apps/get-or-create", Json{{"name", name}, {"environment", environment}}, deadline);
    if (!answer) return std::unexpected(std::move(answer.error()));
    return required_text(*answer, "app_id", "apps/get-or-create");
  }

  Result<std::string> image_from_registry(const std::string& reference, const Deadline& deadline) override {
    auto answer = call("images/from-registry", Json{{"reference", reference}}, deadline);
    if (!answer) return std::unexpected(std::move(answer.error()));
    return required_text(*answer, "image_id", "images/from-registry");
  }

  Result<Sandbox> create_sandbox(const std::string& app_id, const std::string& image_id, const SandboxParams& p,
                                 const Deadline& deadline) override {
    Json body{{"app_id", app_id},
              {"image_id", image_id},
              {"cpu", p.cpu},
              {"memory_mib", p.memory_mib},
              {"timeout_secs", p.timeout_secs},
              {"env", p.env},
              {"name", p.name},
              {"tags", p.tags},
              {"regions", p.regions}};
    auto answer = call("sandboxes/create", body, deadline);
    if (!answer) return std::unexpected(std::move(answer.error()));
    auto id = required_text(*answer, "sandbox_id", "sandboxes/create");
    if (!id) return std::unexpected(std::move(id.error()));
    // The creation time stays empty, as it is filled in for listed sandboxes alone.
    return Sandbox{std::move(*id), {}};
  }

  Result<std::unique_ptr<SandboxListing>> list_sandboxes(const std::map<std::string, std::string>& tags,
                                                         const std::string& environment,
                                                         const Deadline& deadline) override {
    // The null cursor asks for the first page; the listing overwrites it in this same object for
    // each further one, so tags and environment stay the same throughout.
    Json query{{"tags", tags}, {"environment", environment}, {"cursor", nullptr}};
    auto first = call("sandboxes/list", query, deadline);
    if (!first) return std::unexpected(std::move(first.error()));
    // The query is moved into the listing, so the call above, which reads it, has to come first.
    return std::make_unique<PagedListing>(*this, std::move(query), deadline, *first);
  }

  Result<Sandbox> lookup_sandbox(const std::string& id, const Deadline& deadline) override {
    auto answer = call("sandboxes/get", Json{{"sandbox_id", id}}, deadline);
    if (!answer) return std::unexpected(std::move(answer.error()));
    auto found = required_text(*answer, "sandbox_id", "sandboxes/get");
    if (!found) return std::unexpected(std::move(found.error()));
    // The id is taken from the answer, not from the argument.
    return Sandbox{std::move(*found), {}};
  }

  Result<std::optional<int>> poll(const Sandbox& sandbox, const Deadline& deadline) override {
    auto answer = call("sandboxes/poll", Json{{"sandbox_id", sandbox.id}}, deadline);
    if (!answer) return std::unexpected(std::move(answer.error()));
    auto code = answer->find("exit_code");
    // Success with an empty optional: the service gave no exit code. Callers must keep this apart
    // from an error.
    if (code == answer->end() || code->is_null()) return std::optional<int>{};
    // A number written with a fraction, such as 1.0, is refused too.
    if (!code->is_number_integer()) return std::unexpected(fail("sandboxes/poll: exit_code is not an integer"));
    return std::optional<int>{code->get<int>()};
  }

  Result<void> terminate(const Sandbox& sandbox, const Deadline& deadline) override {
    auto answer = call("sandboxes/terminate", Json{{"sandbox_id", sandbox.id}}, deadline);
    if (!answer) return std::unexpected(std::move(answer.error()));
    // The answer's members are not looked at. A sandbox the service does not know comes back as an
    // error with not_found set.
    return {};
  }

  // Forgets the id locally and sends nothing, so the sandbox itself is left as it is.
  void detach(Sandbox& sandbox) override { sandbox.id.clear(); }
  // Just sets a flag that call() tests, so a listing still in use fails at its next page fetch.
  void close() override { closed_ = true; }

 private:
  static http::ClientOptions options(const ClientSettings& s) {
    http::ClientOptions o;
    o.ca_file = s.ca_file;
    o.user_agent = "vorn-modal-sidecar";
    // Each call carries its own limits from the deadline.
    o.timeout = std::chrono::milliseconds(0);
    o.connect_timeout = std::chrono::milliseconds(0);
    return o;
  }

  ClientSettings settings_;
  std::optional<std::string> refusal_;
  http::Client http_;
  bool closed_ = false;
};

namespace {

// When a listed sandbox was made, as RFC 3339 text: the service's text as
// it stands, or its seconds since the epoch (a number, perhaps with a
// fraction) written so; empty when it says neither.
std::string made_text(const Json& entry) {
  auto created = entry.find("created_at");
  if (created == entry.end()) return {};
  if (created->is_string()) return created->get<std::string>();
  // Up to the last second of the year 9999.
  constexpr double kLatest = 253402300799.0;
  // Anything that is not a number becomes -1, which the range test below turns into an empty text.
  const double at = created->is_number() ? created->get<double>() : -1.0;
  // Written as a negated range so that a NaN, for which every comparison is false, is refused as
  // well.
  if (!(at >= 0.0 && at <= kLatest)) return {};
  const double whole = std::floor(at);
  platform::time::Timestamp t{static_cast<std::int64_t>(whole), 0};
  // 1700000000.25 gives 1700000000 seconds and 250000000 nanoseconds. Rounding can reach a full
  // second: 0.9999999999 gives 1000000000, which is carried into the seconds below because nanos
  // must stay under that.
  const auto nanos = std::llround((at - whole) * 1e9);
  if (nanos >= 1'000'000'000) {
    t.seconds += 1;
  } else {
    t.nanos = static_cast<std::uint32_t>(nanos);
  }
  return platform::time::format_rfc3339(t, {platform::time::kAutoFraction, platform::time::UtcSuffix::z});
}

}  // namespace

// Queues a page's entries and decides whether another page follows. A page without a "sandboxes"
// array counts as empty, and its cursor is still followed.
void PagedListing::take(const Json& page) {
  auto list = page.find("sandboxes");
  if (list != page.end() && list->is_array()) {
    for (const auto& entry : *list) {
      auto id = entry.is_object() ? entry.find("sandbox_id") : entry.end();
      if (!entry.is_object() || id == entry.end() || !id->is_string()) {
        pending_.push_back(std::unexpected(fail("sandboxes/list: an entry has no sandbox_id")));
        // A bad entry ends the listing. With three entries and the second one bad, the caller gets
        // the first, then this error, then the end; the third and the next cursor are ignored.
        done_ = true;
        return;
      }
      pending_.push_back(Sandbox{id->get<std::string>(), made_text(entry)});
    }
  }
  auto cursor = page.find("next_cursor");
  // An empty cursor means the same as none. Following it would send a cursor that points nowhere.
  if (cursor != page.end() && cursor->is_string() && !cursor->get<std::string>().empty()) {
    cursor_ = cursor->get<std::string>();
  } else {
    done_ = true;
  }
}

std::optional<Result<Sandbox>> PagedListing::next() {
  // A loop and not a single test, because a page may be empty and still name a next one.
  while (at_ == pending_.size()) {
    if (done_) return std::nullopt;
    pending_.clear();
    at_ = 0;
    // The cursor is present here because done_ is false. It is cleared on the next line, so that
    // the new page alone decides whether the listing goes on.
    query_["cursor"] = *cursor_;
    cursor_.reset();
    auto page = client_.call("sandboxes/list", query_, deadline_);
    if (!page) {
      // The error is returned once; the next call finds the buffer empty and done_ set, and
      // reports the end.
      done_ = true;
      return std::unexpected(std::move(page.error()));
    }
    take(*page);
  }
  // The entry is moved out and at_ steps past it, so the emptied slot is not read again.
  return std::move(pending_[at_++]);
}

}  // namespace

Result<ClientSettings> settings_from_environment() {
  ClientSettings s;
  auto id = env_text("MODAL_TOKEN_ID");
  auto secret = env_text("MODAL_TOKEN_SECRET");
  if (!id || !secret) return std::unexpected(fail("MODAL_TOKEN_ID and MODAL_TOKEN_SECRET must both be set"));
  s.token_id = std::move(*id);
  s.token_secret = std::move(*secret);
  // Held as they are read, so that no text of the service's shows them.
  sandbox_connector::hold_secret(s.token_id);
  sandbox_connector::hold_secret(s.token_secret);
  s.server_url = env_text("MODAL_SERVER_URL").value_or("");
  while (!s.server_url.empty() && s.server_url.back() == '/') s.server_url.pop_back();
  s.ca_file = env_text("SSL_CERT_FILE").value_or("");
  return s;
}

// Returns the reason the URL must not be used, or nullopt when it may be. The token travels in a
// header of each call, so plain http is accepted for a loopback address alone.
std::optional<std::string> refuse_server_url(const std::string& server_url) {
  if (server_url.empty()) {
    return std::string("MODAL_SERVER_URL is not set, and vorn-modal-sidecar cannot talk to ") + kModalServiceUrl +
           ": it speaks its own JSON-over-HTTPS protocol (POST <server>/v1/<call>), not Modal's; set "
           "MODAL_SERVER_URL to the base URL of a service that speaks it";
  }
  auto parsed = platform::url::parse(server_url);
  // Covers both a text that does not parse and one that parses without a host; the second test
  // keeps the host read below from touching an empty optional.
  if (!parsed || !parsed->host) {
    return "MODAL_SERVER_URL is not a URL (" + (parsed ? std::string("it has no host") : parsed.error().message()) +
           ")";
  }
  if (parsed->scheme == "https") return std::nullopt;
  if (parsed->scheme != "http") return "MODAL_SERVER_URL must be an https URL, or http to a loopback address";
  if (platform::url::is_plain_http_to_loopback(server_url)) return std::nullopt;
  // A "\" makes curl read another host than the parsed one: name the URL.
  const bool named = server_url.find('\\') == std::string::npos;
  return "MODAL_SERVER_URL would send the Modal token unencrypted to " + (named ? *parsed->host : server_url) +
         ", which is not this machine; use https (plain http is accepted only for a loopback address)";
}

// Returns a client even for a refused URL, so the caller learns of the refusal from its first
// call.
std::unique_ptr<ModalClient> make_http_client(ClientSettings settings) {
  return std::make_unique<HttpModalClient>(std::move(settings));
}

}  // namespace vorn::modal_sidecar
