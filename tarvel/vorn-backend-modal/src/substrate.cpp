/*
 * Turns sandbox operations into single JSON requests, runs the sidecar program once per request
 * with that JSON on its standard input, and reads one JSON reply from its output. Sidecar::make
 * settles the program's path first; find, create, status and terminate then build a request with
 * the free functions and pass it to Sidecar::call. That method sets the time limit, spawns the
 * child, checks the reply's types and turns failures into substrate errors. The operations read
 * reply members with few tests of their own because they rely on check_reply having passed.
 * Secrets from the object, the request and the environment are redacted from the sidecar's quoted
 * failure text.
 */
#include "tarvel/vorn-backend-modal/src/substrate.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>

#include <sys/stat.h>

#include "platform/json/json.hpp"
#include "platform/process/process.hpp"
#include "platform/result/result.hpp"
#include "platform/text/ascii.hpp"
#include "platform/text/text.hpp"
#include "tarvel/vorn-connector-kit/redact.hpp"

namespace vorn::backend_modal {

namespace json = vorn::platform::json;
namespace text = vorn::platform::text;
namespace process = vorn::platform::process;
using json::Json;
using json::OrderedJson;

namespace {

// Returns the bare unexpected value, so functions with different result types can all fail with
// the same one-line return.
std::unexpected<ConnectorError> substrate(std::string t) {
  return std::unexpected(ConnectorError::substrate(std::move(t)));
}

// An absent value goes out as an explicit null, so the key is present in the request either way.
OrderedJson optional_text(const std::optional<std::string>& v) { return v ? OrderedJson(*v) : OrderedJson(nullptr); }

// stat follows symbolic links, so a link to a regular file counts. A failed stat reads as false,
// whatever the cause.
bool is_regular_file(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Directories usually carry the execute bit too, so access alone would accept a directory of the
// right name.
bool is_executable_file(const std::string& path) { return is_regular_file(path) && ::access(path.c_str(), X_OK) == 0; }

// A variable that is set but empty gives an empty string, not nullopt. The copy matters because a
// later change to the environment may invalidate the pointer from getenv.
std::optional<std::string> env_value(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

// In bytes. It serves twice in stderr_detail: as the length the detail is cut to, and as the
// longest secret with which any detail is given.
constexpr std::size_t kDetailCut = 4096;

// Missing and null both give a successful result holding an empty optional; a value that does not
// convert to int gives an error. Callers must therefore test the result first and the optional
// second.
vorn::Result<std::optional<int>, std::string> optional_int32(const Json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return std::optional<int>{};
  auto v = json::as_int<int>(*it, key);
  if (!v) return std::unexpected(v.error().message());
  return std::optional<int>{*v};
}

// The reply's members, type-checked; unknown keys are ignored.
vorn::Result<void, std::string> check_reply(const Json& reply) {
  if (!reply.is_object()) return std::unexpected("the reply is not a JSON object");
  // Sidecar::call later reads this member with get<bool>() and no test of its own, so it has to be
  // settled here.
  auto ok = json::get_bool(reply, "ok");
  if (!ok) return std::unexpected(ok.error().message());
  // These are optional for every operation at this point; create insists on its id afterwards.
  for (const char* key : {"error", "id", "state"}) {
    auto t = json::get_optional_string(reply, key);
    if (!t) return std::unexpected(t.error().message());
  }
  if (auto code = optional_int32(reply, "exit_code"); !code) return std::unexpected(code.error());
  auto instances = json::get_optional_array(reply, "instances");
  if (!instances) return std::unexpected(instances.error().message());
  // A null pointer means the reply has no list, which is accepted.
  if (*instances != nullptr) {
    for (std::size_t i = 0; i < (*instances)->size(); ++i) {
      const Json& entry = (**instances)[i];
      const std::string path = json::index_path("instances", i);
      if (!entry.is_object()) return std::unexpected("field `" + path + "` must be an object");
      // Unlike the top-level members, both are required in each entry: Sidecar::find indexes them
      // directly and converts them to strings without looking first.
      for (const char* key : {"id", "state"}) {
        auto t = json::get_string(entry, key, path);
        if (!t) return std::unexpected(t.error().message());
      }
      if (auto made = json::get_optional_string(entry, "created_at", path); !made) {
        return std::unexpected(made.error().message());
      }
      if (auto code = optional_int32(entry, "exit_code"); !code) return std::unexpected(code.error());
    }
  }
  return {};
}

// What a deploy waits for while the sidecar carries out `request`.
std::string waited_for(const OrderedJson& request) {
  // A missing or non-string member becomes an empty string, so building the progress text cannot
  // fail.
  const auto text = [&](const char* key) {
    auto it = request.find(key);
    return it != request.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  const std::string op = text("op");
  const std::string prefix = std::string(kSidecarName) + " to ";
  if (op == "find") return prefix + "list the agent's sandboxes";
  if (op == "create") return prefix + "create the sandbox";
  if (op == "status") return prefix + "read the state of sandbox " + text("id");
  if (op == "terminate") return prefix + "terminate sandbox " + text("id");
  return prefix + "answer";
}

// A sandbox id the sidecar gave that holds a secret would carry it into
// every text that names the sandbox, and into the reply.
std::optional<ConnectorError> secret_in_id(const std::string& id, std::string_view what) {
  if (!sandbox_connector::holds_held_secret(id)) return std::nullopt;
  return ConnectorError::substrate("sidecar " + std::string(what) + " a sandbox whose id holds one of this deploy's " +
                                   "secrets: " + sandbox_connector::shown_name(id));
}

// The sidecar's own words at the start of its failure texts for this
// request (the table of its protocol), before what it quotes of the service.
std::vector<std::string> own_words(const OrderedJson& request) {
  // These two leads can precede a failure of any operation, so they are listed before the
  // operation is looked at.
  std::vector<std::string> out = {
      "could not create the Modal client (are MODAL_TOKEN_ID/MODAL_TOKEN_SECRET set?): ",
      "request is not valid JSON: ",
  };
  const auto text_of = [](const OrderedJson& v) { return v.is_string() ? v.get<std::string>() : std::string(); };
  const std::string op = text_of(request.value("op", OrderedJson()));
  if (op == "find") {
    out.insert(out.end(), {"could not list sandboxes: ", "sandbox listing failed: "});
  } else if (op == "create") {
    const auto spec = request.find("spec");
    const std::string app =
        spec != request.end() && spec->is_object() ? text_of(spec->value("app", OrderedJson())) : "";
    // The match in redact_error is exact, so the quoting of the app name here must stay the same
    // as in the sidecar's message.
    out.insert(out.end(), {"could not resolve app " + text::quoted(app) + ": ", "could not create the sandbox: "});
  } else {
    // Covers status and terminate. The id is part of the lead: for id "sb-1" one entry is "could
    // not poll sandbox sb-1: ", which would not match a message about another id.
    const std::string id = text_of(request.value("id", OrderedJson()));
    for (const char* w : {"could not load sandbox ", "could not poll sandbox ", "could not terminate sandbox "})
      out.push_back(w + id + ": ");
  }
  return out;
}

// The sidecar's "error": its own words stand (a launch value such as
// "sandbox" must not garble them), what follows is redacted.
std::string redact_error(std::string_view error, const OrderedJson& request, std::vector<std::string> secrets) {
  // The first matching lead wins. With "could not list sandboxes: denied for abc", the first 26
  // characters are kept as they are and only "denied for abc" is redacted. Text with no known lead
  // is redacted in full.
  for (const std::string& own : own_words(request)) {
    if (error.starts_with(own)) return own + redact(error.substr(own.size()), std::move(secrets));
  }
  return redact(error, std::move(secrets));
}

}  // namespace

OrderedJson find_request(const std::string& pubkey, const std::string& app,
                         const std::optional<std::string>& environment) {
  OrderedJson r = OrderedJson::object();
  r["op"] = "find";
  r["pubkey"] = pubkey;
  r["app"] = app;
  r["environment"] = optional_text(environment);
  return r;
}

OrderedJson create_request(const CreateRequest& s) {
  OrderedJson spec = OrderedJson::object();
  spec["name"] = s.name;
  spec["image"] = s.image;
  spec["app"] = s.app;
  spec["environment"] = optional_text(s.environment);
  spec["region"] = optional_text(s.region);
  spec["cpu_milli"] = s.cpu_milli;
  spec["memory_mib"] = s.memory_mib;
  spec["timeout_secs"] = s.timeout_secs;
  // Both maps start as empty objects, so a sandbox without variables or tags sends {} and not
  // null.
  spec["env"] = OrderedJson::object();
  for (const auto& [k, v] : s.env) spec["env"][k] = v;
  spec["tags"] = OrderedJson::object();
  for (const auto& [k, v] : s.tags) spec["tags"][k] = v;
  OrderedJson r = OrderedJson::object();
  r["op"] = "create";
  r["spec"] = std::move(spec);
  return r;
}

OrderedJson id_request(const char* op, const std::string& id, const std::optional<std::string>& environment) {
  OrderedJson r = OrderedJson::object();
  r["op"] = op;
  r["id"] = id;
  r["environment"] = optional_text(environment);
  return r;
}

// Reads the link Linux keeps to the running executable, so the result is the binary's real
// directory even when it was started through a symbolic link. An empty string means the link could
// not be read, and locate_sidecar then skips that place.
std::string own_directory() {
  std::error_code ec;
  const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::string() : self.parent_path().string();
}

// Tries three places in order: the configured path, the connector's own directory, then PATH. The
// first hit wins.
vorn::Result<std::string, ConnectorError> locate_sidecar(const std::string& own_dir) {
  // A configured path that is not a regular file is an error and does not fall back to the search,
  // so a mistyped setting cannot silently run another copy. A value that is not valid UTF-8 is
  // treated as unset. Execute permission is not tested here, unlike in the other two places.
  if (auto configured = env_value("VORN_MODAL_SIDECAR"); configured && text::is_valid_utf8(*configured)) {
    if (!is_regular_file(*configured)) {
      return substrate("VORN_MODAL_SIDECAR points at " + *configured + " which does not exist");
    }
    return *configured;
  }
  if (!own_dir.empty()) {
    const std::string beside = (std::filesystem::path(own_dir) / kSidecarName).string();
    if (is_executable_file(beside)) return beside;
  }
  if (auto path = env_value("PATH")) {
    std::size_t start = 0;
    // For "/a:/b" (size 5), the first piece ends at 2 and start becomes 3; the second ends at 5
    // and start becomes 6, which ends the loop. Setting start before the `continue` below is what
    // keeps a skipped entry from looping forever.
    while (start <= path->size()) {
      std::size_t end = path->find(':', start);
      if (end == std::string::npos) end = path->size();
      const std::string dir = path->substr(start, end - start);
      start = end + 1;
      // Empty and relative entries would be resolved against the current directory, so they are
      // passed over and the working directory does not decide which program runs.
      if (dir.empty() || dir[0] != '/') continue;
      const std::string candidate = (std::filesystem::path(dir) / kSidecarName).string();
      if (is_executable_file(candidate)) return candidate;
    }
  }
  return substrate(std::string(kSidecarName) +
                   " not found (set VORN_MODAL_SIDECAR, or install it next to vorn-backend-modal or on PATH)");
}

// Judges by the name alone, with an empty value; secret_values passes the real value as well, so
// the two can differ for the same variable.
bool is_secret_name(std::string_view name) { return sandbox_connector::is_credential(name, ""); }

// Empty values are left out, since there is no text in them to hide.
std::vector<std::string> secret_values(const Env& env) {
  std::vector<std::string> out;
  for (const auto& [name, value] : env) {
    if (!value.empty() && sandbox_connector::is_credential(name, value)) out.push_back(value);
  }
  return out;
}

// Read from the process environment at each call. Either token may be unset, so the result holds
// zero to two values.
std::vector<std::string> modal_tokens() {
  std::vector<std::string> out;
  for (const char* token : {"MODAL_TOKEN_ID", "MODAL_TOKEN_SECRET"}) {
    if (auto v = env_value(token)) out.push_back(std::move(*v));
  }
  return out;
}

namespace {

// The connector's one redaction, with these secrets on top of what the run
// holds (the agent's key and tag, the request's values, the tokens).
sandbox_connector::Quote quote(std::string_view input, const std::vector<std::string>& secrets,
                               sandbox_connector::PeerText whose) {
  sandbox_connector::Redactor redactor = sandbox_connector::held_secrets();
  for (const auto& s : secrets) redactor.add_secret(s);
  return redactor.quote(input, whose);
}

}  // namespace

// Returns the quoted text without looking at the `shown` flag, which stderr_detail does examine.
std::string redact(std::string_view input, std::vector<std::string> secrets) {
  return quote(input, secrets, sandbox_connector::kSidecarAnswer).text;
}

// Redaction comes before trimming and cutting: a cut made first could split a secret at the edge,
// and the remaining piece would no longer match. `whole` lifts only the cut.
std::string stderr_detail(std::string_view stderr_text, std::vector<std::string> secrets, bool whole) {
  // One secret of 4097 bytes withholds the detail altogether, even when `whole` is set; one of
  // 4096 does not.
  for (const auto& s : secrets)
    if (s.size() > kDetailCut) return "";
  sandbox_connector::Quote shown = quote(stderr_text, secrets, sandbox_connector::kSidecarStderr);
  // When the quote is not shown, its text is returned as it stands, neither trimmed nor cut.
  if (!shown.shown) return std::move(shown.text);
  std::string trimmed(text::trim(shown.text));
  if (!whole) trimmed = std::string(text::truncate_bytes(trimmed, kDetailCut));
  return trimmed;
}

// An exit code takes precedence over a signal. Code 3 gives "exit status: 3"; signal 9 gives
// "signal: 9 (SIGKILL)". sigabbrev_np returns the name without its SIG prefix, and null for a
// number it does not know, in which case only the number is printed.
std::string exit_status_text(std::optional<int> code, std::optional<int> signal, bool core_dumped) {
  if (code) return "exit status: " + std::to_string(*code);
  if (signal) {
    std::string t = "signal: " + std::to_string(*signal);
    if (const char* abbrev = sigabbrev_np(*signal)) t += std::string(" (SIG") + abbrev + ")";
    if (core_dumped) t += " (core dumped)";
    return t;
  }
  return "unknown status";
}

// The sidecar is located once, here, and the same path serves each later call. A missing sidecar
// therefore fails before any request is built. The deadline is applied to each call afresh, not to
// their sum.
vorn::Result<Sidecar, ConnectorError> Sidecar::make(std::string app, std::optional<std::string> environment,
                                                    std::uint64_t deadline_secs, std::vector<std::string> secrets) {
  auto program = locate_sidecar(own_directory());
  if (!program) return std::unexpected(std::move(program.error()));
  return Sidecar(std::move(*program), std::move(app), std::move(environment), deadline_secs, std::move(secrets));
}

// Runs one sidecar process for one request. A reply is returned only after a successful exit, a
// passed check_reply and a true "ok", so callers need not test those again. `secrets` adds values
// to hide for this request alone, on top of the object's own and the Modal tokens.
vorn::Result<Json, ConnectorError> Sidecar::call(const OrderedJson& request, const std::vector<std::string>& secrets) {
  const std::string input = json::dump(request);
  std::vector<std::string> hidden = secrets_;
  hidden.insert(hidden.end(), secrets.begin(), secrets.end());
  for (auto& token : modal_tokens()) hidden.push_back(std::move(token));
  // A hundred years of 365 days, 3,153,600,000 seconds. Capping the unsigned deadline here keeps
  // the conversions to signed chrono durations and to milliseconds from overflowing.
  constexpr std::uint64_t kLongest = 100ull * 365 * 24 * 3600;
  std::uint64_t deadline_secs = std::min(deadline_secs_, kLongest);
  std::function<void()> every_second;
  if (watch_ != nullptr) {
    // Whole seconds, rounded up: the first call of a deploy keeps the full
    // deadline.
    const auto limit = watch_->call_limit(std::chrono::seconds(deadline_secs));
    // With the budget spent, the call fails before a process is started, so the request has had no
    // effect.
    if (limit <= std::chrono::milliseconds::zero()) {
      return substrate(std::string(kSidecarName) + " was not run: " + watch_->no_time_left());
    }
    // 1500 ms becomes (1500 + 999) / 1000 = 2 seconds, and 1 ms becomes 1, so a positive limit
    // never reaches the sidecar as a deadline of zero.
    deadline_secs = static_cast<std::uint64_t>((limit.count() + 999) / 1000);
    // The wording is built once and kept in the callback. Without a watch the callback stays
    // empty.
    every_second = [watch = watch_, what = waited_for(request)] { watch->waiting_for(what); };
  }
  process::SpawnOptions options;
  options.program = program_;
  // The sidecar is told the bare deadline, while the wait below adds grace_, leaving it time to
  // answer once its deadline has passed. A deadline of 60 seconds with a grace of 5 would start
  // the limit at 65,000 ms.
  options.args = {"--deadline-secs=" + std::to_string(deadline_secs)};
  // The child has no limit of the connector's own beyond its deadline, but
  // one that overruns it is not waited for without end, and none outlives
  // the connector.
  options.die_with_parent = true;
  // Its grace too ends with the budget.
  auto limit = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::seconds(deadline_secs) + grace_);
  if (watch_ != nullptr) limit = watch_->left(limit);
  auto run = process::run_capture(options, input, limit, every_second);
  if (!run) {
    const auto& e = run.error();
    // Each stage must return, because the code after this block dereferences `run`. A start
    // failure prefers the system's message when there is an error number and uses the library's
    // text when it is zero.
    switch (e.stage) {
      case process::CaptureError::Stage::Start:
        return substrate(std::string("could not start ") + kSidecarName + " at " + program_ + ": " +
                         (e.error.os_error != 0 ? std::string(std::strerror(e.error.os_error)) : e.error.text));
      case process::CaptureError::Stage::Write:
        return substrate("sidecar stdin write failed: " + e.error.text);
      case process::CaptureError::Stage::Wait:
        return substrate("sidecar did not finish: " + e.error.text);
    }
  }
  if (!run->status.success()) {
    // Only the exact values "true" and "1" turn the cut off; an unset variable compares unequal to
    // both.
    const auto detail_flag = env_value("VORN_MODAL_SIDECAR_STDERR_DETAIL");
    const bool whole = detail_flag == "true" || detail_flag == "1";
    const std::string detail = stderr_detail(run->err, std::move(hidden), whole);
    std::string message =
        "sidecar exited with " + exit_status_text(run->status.code, run->status.signal, run->status.core_dumped);
    if (!detail.empty()) message += ": " + detail;
    return substrate(std::move(message));
  }
  json::ParseOptions lenient;
  std::vector<std::string> duplicates;
  lenient.duplicate_keys = &duplicates;
  auto reply = json::parse(run->out, lenient);
  // A parser's message can quote part of the input, so it is redacted like the sidecar's own text.
  if (!reply) return substrate("sidecar response is not valid JSON: " + redact(reply.error().message(), hidden));
  if (auto ok = check_reply(*reply); !ok) {
    return substrate("sidecar response is not valid JSON: " + redact(ok.error(), hidden));
  }
  // This is a failure reported by a sidecar that exited successfully. After a failing exit status,
  // its standard output is not read at all.
  if (!(*reply)["ok"].get<bool>()) {
    // The service may have echoed what it was sent.
    auto error = reply->find("error");
    if (error != reply->end() && error->is_string()) {
      return substrate(redact_error(error->get<std::string>(), request, std::move(hidden)));
    }
    return substrate("sidecar reported an unnamed failure");
  }
  return std::move(*reply);
}

// Returns the instances listed for this key within the object's app and environment, in the order
// the sidecar gave them.
vorn::Result<std::vector<SidecarInstance>, ConnectorError> Sidecar::find(const std::string& pubkey_hex) {
  auto reply = call(find_request(pubkey_hex, app_, environment_), {});
  if (!reply) return std::unexpected(std::move(reply.error()));
  std::vector<SidecarInstance> out;
  auto instances = reply->find("instances");
  // A successful reply with no list means nothing was found, which is an empty result and not an
  // error.
  if (instances == reply->end() || instances->is_null()) return out;
  for (const Json& entry : *instances) {
    SidecarInstance i;
    i.id = entry["id"].get<std::string>();
    // One refused id fails the whole listing, so the caller does not mistake a shortened list for
    // a complete one.
    if (auto refused = secret_in_id(i.id, "listed")) return std::unexpected(std::move(*refused));
    i.state = entry["state"].get<std::string>();
    // check_reply has already established that a non-null code fits an int. An absent or null one
    // leaves the field unset.
    if (auto code = entry.find("exit_code"); code != entry.end() && !code->is_null()) i.exit_code = code->get<int>();
    if (auto made = entry.find("created_at"); made != entry.end() && made->is_string()) {
      i.created_at = made->get<std::string>();
    }
    out.push_back(std::move(i));
  }
  return out;
}

// The launch variables travel in the request, so those that count as credentials are handed to
// call as well, to be hidden if a failure text repeats them.
vorn::Result<std::string, ConnectorError> Sidecar::create(const CreateRequest& request) {
  auto reply = call(create_request(request), secret_values(request.env));
  if (!reply) return std::unexpected(std::move(reply.error()));
  auto id = reply->find("id");
  // check_reply accepts a reply without an id, since other operations need none, so create has to
  // test for it.
  if (id == reply->end() || !id->is_string()) return substrate("sidecar create returned no id");
  if (auto refused = secret_in_id(id->get<std::string>(), "created")) return std::unexpected(std::move(*refused));
  return id->get<std::string>();
}

// Maps the sidecar's state word to a kind. A missing or unrecognised word is not an error: the
// kind keeps the default that SandboxState gives it. The exit code is taken only for "exited" and
// may be unset even then.
vorn::Result<SandboxState, ConnectorError> Sidecar::status(const std::string& id) {
  auto reply = call(id_request("status", id, environment_), {});
  if (!reply) return std::unexpected(std::move(reply.error()));
  SandboxState state;
  auto s = reply->find("state");
  const std::string t = s != reply->end() && s->is_string() ? s->get<std::string>() : "";
  if (t == "running") {
    state.kind = SandboxState::Kind::Running;
  } else if (t == "provisioning") {
    state.kind = SandboxState::Kind::Provisioning;
  } else if (t == "gone") {
    state.kind = SandboxState::Kind::Gone;
  } else if (t == "exited") {
    state.kind = SandboxState::Kind::Exited;
    if (auto code = reply->find("exit_code"); code != reply->end() && !code->is_null())
      state.exit_code = code->get<int>();
  }
  return state;
}

// Success rests on the reply's "ok" alone; its other members are type-checked by call but not
// used.
vorn::Result<void, ConnectorError> Sidecar::terminate(const std::string& id) {
  auto reply = call(id_request("terminate", id, environment_), {});
  if (!reply) return std::unexpected(std::move(reply.error()));
  return {};
}

}  // namespace vorn::backend_modal
