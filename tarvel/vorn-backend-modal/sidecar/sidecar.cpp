/*
 * Turns one JSON request into calls on a ModalClient and the outcome into one JSON line.
 * parse_request reads the text into a typed Request, dispatch passes it to find, create, status or
 * terminate, and encode_response writes the Response they fill. The same Deadline is handed to the
 * client calls of an operation, so they share one time budget. Failures travel as text in
 * Response.error, and dispatch redacts that text last; an operation called directly returns it
 * without that pass.
 */
#include "tarvel/vorn-backend-modal/sidecar/sidecar.hpp"

#include <utility>

#include "platform/json/json.hpp"
#include "platform/result/result.hpp"
#include "platform/text/text.hpp"
#include "tarvel/vorn-connector-kit/redact.hpp"

namespace vorn::modal_sidecar {

namespace json = vorn::platform::json;
namespace text = vorn::platform::text;
using json::Json;

namespace {

// An absent or null text reads as "", so callers cannot tell the two apart and test with empty().
// A value of another type is an error that names its path.
vorn::Result<std::string, json::JsonError> text_field(const Json& object, std::string_view key, std::string_view path) {
  auto v = json::get_optional_string(object, key, path);
  if (!v) return std::unexpected(std::move(v.error()));
  return v->value_or("");
}

// An absent or null object gives an empty map. A value that is neither a string nor null is
// refused, so {"env":{"A":1}} fails as `spec.env.A`.
vorn::Result<std::map<std::string, std::string>, json::JsonError> map_field(const Json& object, std::string_view key,
                                                                            std::string_view path) {
  std::map<std::string, std::string> out;
  auto v = json::get_optional_object(object, key, path);
  if (!v) return std::unexpected(std::move(v.error()));
  // A null pointer stands for "no object here" and must be ruled out before the loop dereferences
  // it.
  if (*v == nullptr) return out;
  const std::string own = json::join_path(path, key);
  for (const auto& [name, value] : (*v)->items()) {
    // A null value keeps its name with an empty text instead of dropping the entry.
    if (value.is_null()) {
      out[name] = "";
      continue;
    }
    auto s = json::as_string(value, json::join_path(own, name));
    if (!s) return std::unexpected(std::move(s.error()));
    out[name] = std::move(*s);
  }
  return out;
}

// T sets the accepted range: -1 for an unsigned field is an error, not a wrapped large number. An
// absent number becomes 0, which create passes on to the service as it is.
template <class T>
vorn::Result<T, json::JsonError> number_field(const Json& object, std::string_view key, std::string_view path) {
  auto v = json::get_optional_int<T>(object, key, path);
  if (!v) return std::unexpected(std::move(v.error()));
  return v->value_or(T{});
}

// Reads the fields in the order below and stops at the first bad one, so an error names a single
// field. None is required: `{}` gives a spec of empty texts, empty maps and zeros.
vorn::Result<CreateSpec, json::JsonError> read_spec(const Json& v) {
  CreateSpec spec;
  const std::string path = "spec";
  if (!v.is_object()) return std::unexpected(json::JsonError{"field `spec` must be an object"});
// The member's name doubles as the JSON key, so renaming a CreateSpec member also changes the
// request format.
#define VORN_TAKE(field, reader)                          \
  {                                                       \
    auto r = reader(v, #field, path);                     \
    if (!r) return std::unexpected(std::move(r.error())); \
    spec.field = std::move(*r);                           \
  }
  VORN_TAKE(name, text_field)
  VORN_TAKE(image, text_field)
  VORN_TAKE(app, text_field)
  VORN_TAKE(environment, text_field)
  VORN_TAKE(region, text_field)
  VORN_TAKE(cpu_milli, number_field<std::uint32_t>)
  VORN_TAKE(memory_mib, number_field<std::uint32_t>)
  VORN_TAKE(timeout_secs, number_field<std::uint64_t>)
  VORN_TAKE(env, map_field)
  VORN_TAKE(tags, map_field)
#undef VORN_TAKE
  return spec;
}

vorn::Result<Request, json::JsonError> read_request(const Json& v) {
  if (!v.is_object()) return std::unexpected(json::JsonError{"the request must be a JSON object"});
  Request r;
  for (auto [key, field] : {std::pair{"op", &r.op}, std::pair{"pubkey", &r.pubkey}, std::pair{"app", &r.app},
                            std::pair{"environment", &r.environment}, std::pair{"id", &r.id}}) {
    // With an empty path, errors name the bare key, such as `op`.
    auto t = text_field(v, key, "");
    if (!t) return std::unexpected(std::move(t.error()));
    *field = std::move(*t);
  }
  auto spec = v.find("spec");
  // A null or absent spec stays unset, which lets create refuse it; an empty object counts as a
  // spec.
  if (spec != v.end() && !spec->is_null()) {
    auto s = read_spec(*spec);
    if (!s) return std::unexpected(std::move(s.error()));
    r.spec = std::move(*s);
  }
  return r;
}

Response answer_ok() {
  Response r;
  r.ok = true;
  return r;
}

// Writes s as a JSON string the way a markup-safe encoder does; bytes that
// are not UTF-8 become U+FFFD.
void append_safe_string(std::string& out, std::string_view s) {
  json::append_string(out, text::to_valid_utf8(s), json::StringEscape::MarkupSafe);
}

}  // namespace

// Works in two stages, syntax first and then field types. Both failures carry the same prefix, so
// a wrong type is reported as invalid JSON too.
vorn::Result<Request, std::string> parse_request(std::string_view input) {
  json::ParseOptions options;
  options.first_value_only = true;
  std::vector<std::string> duplicates;  // the later member wins
  options.duplicate_keys = &duplicates;
  auto value = json::parse(input, options);
  if (!value) return std::unexpected("request is not valid JSON: " + value.error().message());
  auto request = read_request(*value);
  if (!request) return std::unexpected("request is not valid JSON: " + request.error().message());
  return std::move(*request);
}

Response failure(std::string text) {
  Response r;
  r.ok = false;
  r.error = std::move(text);
  return r;
}

namespace {

// The match is exact and case-sensitive. An unknown or empty op fails without a call on the
// client.
Response route(ModalClient& client, const Request& request, const Deadline& deadline) {
  if (request.op == "find") return find(client, request, deadline);
  if (request.op == "create") return create(client, request, deadline);
  if (request.op == "status") return status(client, request, deadline);
  if (request.op == "terminate") return terminate(client, request, deadline);
  return failure("unknown op " + text::quoted(request.op));
}

}  // namespace

// The redaction has to follow route, because create registers the environment's values while it
// runs.
Response dispatch(ModalClient& client, const Request& request, const Deadline& deadline) {
  Response r = route(client, request, deadline);
  // What the service wrote is redacted where it came in; the values the
  // answer quotes (an app name, an id) keep the credentials out.
  r.error = sandbox_connector::redact_credentials(r.error);
  return r;
}

// Folds two levels into one: a failed poll stays an error, while a successful poll without a code
// means the sandbox still runs.
Result<std::pair<std::string, std::optional<int>>> poll_state(ModalClient& client, const Sandbox& sandbox,
                                                              const Deadline& deadline) {
  auto code = client.poll(sandbox, deadline);
  if (!code) return std::unexpected(std::move(code.error()));
  // Tests that a code is present, not its value: exit code 0 gives "exited" with 0.
  if (*code) return std::pair<std::string, std::optional<int>>{"exited", *code};
  return std::pair<std::string, std::optional<int>>{"running", std::nullopt};
}

// Lists by the pubkey tag alone and polls each sandbox as it comes, all against the same deadline.
// A listing error fails the whole operation, while a poll error only marks the one sandbox.
Response find(ModalClient& client, const Request& request, const Deadline& deadline) {
  if (request.pubkey.empty()) return failure("find requires a pubkey");
  auto listing = client.list_sandboxes({{kPubkeyTag, request.pubkey}}, request.environment, deadline);
  if (!listing) return failure("could not list sandboxes: " + listing.error().message());
  Response r = answer_ok();
  // The outer optional ends the loop; the inner Result says whether this item is a sandbox or an
  // error.
  while (auto item = (*listing)->next()) {
    // Drops the instances gathered so far, so that a partial list cannot pass for the full one.
    if (!*item) return failure("sandbox listing failed: " + item->error().message());
    Instance instance;
    instance.id = (*item)->id;
    instance.created_at = (*item)->created_at;
    auto state = poll_state(client, **item, deadline);
    if (state) {
      instance.state = state->first;
      instance.exit_code = state->second;
    } else if (state.error().not_found) {
      // Listed, so not ended: a poll that does not find it comes from a
      // store behind the listing (one terminated meanwhile, the next
      // listing leaves out). It is not running yet as far as anyone can
      // tell.
      instance.state = "provisioning";
    } else {
      // Other poll failures, a passed deadline among them, keep the sandbox in the answer, so the
      // caller still learns its id.
      instance.state = "unknown";
    }
    r.instances.push_back(std::move(instance));
  }
  return r;
}

// The order is fixed by the data: create_sandbox needs the ids of both the app and the image. The
// first failure ends the operation, and the steps already done are not undone.
Response create(ModalClient& client, const Request& request, const Deadline& deadline) {
  if (!request.spec) return failure("create requires a spec");
  const CreateSpec& spec = *request.spec;
  // The service may quote the sandbox's environment back.
  for (const auto& [name, value] : spec.env) sandbox_connector::hold_launch_value(name, value);
  auto app = client.app_get_or_create(spec.app, spec.environment, deadline);
  if (!app) return failure("could not resolve app " + text::quoted(spec.app) + ": " + app.error().message());
  auto image = client.image_from_registry(spec.image, deadline);
  if (!image) return failure("could not create the sandbox: " + image.error().message());
  SandboxParams params;
  // Modal counts a core as 2000 millicores' worth here: the default 1000 asks
  // for half a core.
  params.cpu = static_cast<double>(spec.cpu_milli) / 2000.0;
  params.memory_mib = spec.memory_mib;
  params.timeout_secs = spec.timeout_secs;
  params.env = spec.env;
  params.name = spec.name;
  params.tags = spec.tags;
  // An empty region must leave the list empty, which means unpinned; a list holding "" would name
  // a region.
  if (!spec.region.empty()) params.regions = {spec.region};
  auto sandbox = client.create_sandbox(*app, *image, params, deadline);
  if (!sandbox) return failure("could not create the sandbox: " + sandbox.error().message());
  Response r = answer_ok();
  // The id is copied before detach, which takes the handle by mutable reference.
  r.id = sandbox->id;
  client.detach(*sandbox);
  return r;
}

// Looks up first, then polls. The sandbox may vanish between the two calls, so either one's
// not_found is answered as "gone" with ok true.
Response status(ModalClient& client, const Request& request, const Deadline& deadline) {
  if (request.id.empty()) return failure("status requires an id");
  // One the service no longer knows (terminated, then forgotten) is gone,
  // which a deploy tells from a read that failed.
  Response gone = answer_ok();
  gone.state = "gone";
  auto sandbox = client.lookup_sandbox(request.id, deadline);
  // Must come before the general check below, which would report a vanished sandbox as a failure.
  if (!sandbox && sandbox.error().not_found) return gone;
  if (!sandbox) return failure("could not load sandbox " + request.id + ": " + sandbox.error().message());
  auto state = poll_state(client, *sandbox, deadline);
  if (!state) {
    // The handle is released on this path as well, before either answer is chosen.
    client.detach(*sandbox);
    if (state.error().not_found) return gone;
    return failure("could not poll sandbox " + request.id + ": " + state.error().message());
  }
  Response r = answer_ok();
  r.state = state->first;
  r.exit_code = state->second;
  client.detach(*sandbox);
  return r;
}

// Unlike status, a lookup that does not find the sandbox is a failure here, not a success.
Response terminate(ModalClient& client, const Request& request, const Deadline& deadline) {
  if (request.id.empty()) return failure("terminate requires an id");
  auto sandbox = client.lookup_sandbox(request.id, deadline);
  if (!sandbox) return failure("could not load sandbox " + request.id + ": " + sandbox.error().message());
  auto done = client.terminate(*sandbox, deadline);
  // Runs before the result is checked, so the handle is released whether or not the call
  // succeeded.
  client.detach(*sandbox);
  if (!done) return failure("could not terminate sandbox " + request.id + ": " + done.error().message());
  return answer_ok();
}

// The keys are appended by hand in a fixed order, and the tests compare whole lines. Empty fields
// are left out, so a find without matches answers {"ok":true}, and a reader must take a missing
// "instances" as none.
std::string encode_response(const Response& r) {
  std::string out = "{\"ok\":";
  out += r.ok ? "true" : "false";
  if (!r.error.empty()) {
    out += ",\"error\":";
    append_safe_string(out, r.error);
  }
  if (!r.id.empty()) {
    out += ",\"id\":";
    append_safe_string(out, r.id);
  }
  if (!r.instances.empty()) {
    out += ",\"instances\":[";
    bool first = true;
    for (const auto& i : r.instances) {
      if (!first) out += ',';
      first = false;
      out += "{\"id\":";
      append_safe_string(out, i.id);
      out += ",\"state\":";
      append_safe_string(out, i.state);
      // Presence decides, so an exit code of 0 is written.
      if (i.exit_code) out += ",\"exit_code\":" + std::to_string(*i.exit_code);
      if (!i.created_at.empty()) {
        out += ",\"created_at\":";
        append_safe_string(out, i.created_at);
      }
      out += '}';
    }
    out += ']';
  }
  if (!r.state.empty()) {
    out += ",\"state\":";
    append_safe_string(out, r.state);
  }
  if (r.exit_code) out += ",\"exit_code\":" + std::to_string(*r.exit_code);
  // The newline ends the one response line.
  out += "}\n";
  return out;
}

}  // namespace vorn::modal_sidecar
