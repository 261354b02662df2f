/*
 * Talks to the envd process service inside a sandbox over HTTPS, to launch the harness and to ask
 * whether it is still running. A launch wraps a JSON message in a five-byte header, posts it to a
 * streaming endpoint, and judges success from the first message that comes back. The running check
 * is one plain JSON request whose reply is searched for the command. Both paths refuse an unusable
 * sandbox id, build their request the same way, and pass it through a watch check before sending.
 * Failures come back as substrate errors in the result.
 */
#include "tarvel/vorn-backend-e2b/src/envd.hpp"

#include "platform/held/registry.hpp"
#include "platform/http/status.hpp"
#include "platform/json/json.hpp"
#include "platform/result/result.hpp"
#include "platform/text/ascii.hpp"
#include "platform/text/text.hpp"
#include "tarvel/vorn-backend-e2b/src/https.hpp"
#include "tarvel/vorn-backend-e2b/src/rest.hpp"
#include "tarvel/vorn-connector-kit/redact.hpp"

namespace vorn::backend_e2b {

namespace http = vorn::platform::http;
namespace json = vorn::platform::json;
using json::Json;

namespace {

std::unexpected<ConnectorError> envd_failure(std::string text) {
  return std::unexpected(ConnectorError::substrate(std::move(text)));
}

std::unexpected<ConnectorError> status_failure(const std::string& path, int status, std::string_view body) {
  return envd_failure("envd " + path + " returned " + http::status_text(status) + ": " +
                      sandbox_connector::quoted_body(body));
}

}  // namespace

// Frames a message for the streaming endpoint: one zero byte, then the length as four bytes, most
// significant first, then the message itself. A 300-byte message starts with 0, 0, 0, 1, 44, since
// 300 is 1 * 256 + 44. The header parsing in envd_stream_first mirrors this layout.
std::string envelope(std::string_view message) {
  std::string out(5, '\0');
  const auto n = static_cast<std::uint32_t>(message.size());
  out[1] = static_cast<char>((n >> 24) & 0xff);
  out[2] = static_cast<char>((n >> 16) & 0xff);
  out[3] = static_cast<char>((n >> 8) & 0xff);
  out[4] = static_cast<char>(n & 0xff);
  out.append(message);
  return out;
}

// The environment travels inside the message body, so any secrets in it must be allowed for the
// body as well as for the token header.
Json start_message(const std::string& command, const std::vector<std::string>& args, const Env& env) {
  return Json{{"process", Json{{"args", args}, {"cmd", command}, {"cwd", "/home/user"}, {"envs", env}}}};
}

vorn::Result<HttpDataPlane, ConnectorError> HttpDataPlane::make(std::string envd_domain, std::uint64_t timeout_secs) {
  return HttpDataPlane(std::move(envd_domain), https_client(timeout_secs));
}

// Builds the part both calls share and leaves the body to the caller. The sandbox id becomes part
// of the host name, so callers must check it with is_plain_sandbox_id first. An empty token sends
// no X-Access-Token header at all.
http::Request HttpDataPlane::request(const std::string& sandbox_id, const std::string& token, const std::string& path,
                                     const char* content_type) const {
  http::Request r;
  r.method = http::Method::Post;
  r.url = "https://" + std::to_string(kEnvdPort) + "-" + sandbox_id + "." + envd_domain_ + path;
  r.headers = {{"Connect-Protocol-Version", "1"}, {"Content-Type", content_type}};
  if (!token.empty()) r.headers.push_back({"X-Access-Token", token});
  r.allowed_secrets = platform::held::allowance_for(token);
  return r;
}

// Expects a body already framed by envelope and returns only the first message of the reply,
// parsed. Anything the stream would send later is dropped.
vorn::Result<Json, ConnectorError> HttpDataPlane::envd_stream_first(const std::string& sandbox_id,
                                                                    const std::string& token, const std::string& path,
                                                                    std::string body) {
  if (!is_plain_sandbox_id(sandbox_id)) return envd_failure("refusing to reach envd of " + unusable_id(sandbox_id));
  http::Request r = request(sandbox_id, token, path, "application/connect+json");
  r.body = std::move(body);
  // The harness's environment goes to the process it starts.
  const auto carried = platform::held::allowance_for(r.body);
  // Appended rather than assigned, because request has already put the token's allowance in this
  // list. It has to happen after the body is set and before the watch check sees the request.
  r.allowed_secrets.insert(r.allowed_secrets.end(), carried.begin(), carried.end());
  if (auto refused = watch_request(r, watch_, client_.options().timeout,
                                   "envd in sandbox " + sandbox_id + " to start the harness")) {
    return envd_failure("envd request to " + path + " failed: " + refused->message());
  }
  // The stream stays open while the process runs: take the envelope head and
  // the first message, then stop reading.
  std::string head;
  std::string message;
  std::string error_body;
  // Meaningful only once head holds all five bytes.
  std::uint32_t length = 0;
  bool too_large = false;
  bool complete = false;
  // Called for each piece of the body, which may split the header or message anywhere. With 3
  // header bytes held, a 10-byte chunk gives 2 to the header and 8 to the message. Returning false
  // stops the transfer, which send then reports as an Aborted error.
  r.body_sink = [&](const http::Response& answer, std::string_view chunk) {
    if (answer.status < 200 || answer.status > 299) {
      // Keeps at most 65536 bytes of an error body: with 65000 held, a 1000-byte chunk adds 536.
      // Reading goes on past the cap, so the failure is still reported by its status and not as an
      // abort.
      if (error_body.size() < 65536) error_body.append(chunk.substr(0, 65536 - error_body.size()));
      return true;
    }
    while (!chunk.empty()) {
      if (head.size() < 5) {
        const std::size_t take = std::min<std::size_t>(5 - head.size(), chunk.size());
        head.append(chunk.substr(0, take));
        chunk.remove_prefix(take);
        if (head.size() < 5) return true;
        // The casts to uint8_t matter where char is signed: a byte of 0x80 or more would otherwise
        // widen to a negative value and spoil the upper bits.
        length = (std::uint32_t(std::uint8_t(head[1])) << 24) | (std::uint32_t(std::uint8_t(head[2])) << 16) |
                 (std::uint32_t(std::uint8_t(head[3])) << 8) | std::uint32_t(std::uint8_t(head[4]));
        // Checked before the reserve below, so a huge claimed length never turns into an
        // allocation.
        if (length > kMaxFirstMessage) {
          too_large = true;
          return false;
        }
        message.reserve(length);
      }
      // message never grows beyond length, so this subtraction cannot wrap, and bytes after the
      // first message are left out.
      const std::size_t take = std::min<std::size_t>(length - message.size(), chunk.size());
      message.append(chunk.substr(0, take));
      chunk.remove_prefix(take);
      if (message.size() == length) {
        complete = true;
        return false;
      }
    }
    return true;
  };
  auto answer = client_.send(r);
  if (!answer) {
    const http::HttpError& e = answer.error();
    // An abort is the normal outcome here, because the sink ends the read itself. It counts as
    // ours only if the sink set one of its flags; other errors are real failures.
    const bool stopped_by_us = e.kind == http::ErrorKind::Aborted && (too_large || complete);
    if (!stopped_by_us) {
      if (e.status == 0)
        return envd_failure("envd request to " + path + " failed: " + sandbox_connector::redact(e.message()));
      if (e.status < 200 || e.status > 299) return status_failure(path, e.status, error_body);
      if (head.size() < 5)
        return envd_failure("envd " + path +
                            ": stream ended before a message: " + sandbox_connector::redact(e.message()));
      return envd_failure("envd " + path + ": short first message: " + sandbox_connector::redact(e.message()));
    }
  } else {
    if (answer->status < 200 || answer->status > 299) return status_failure(path, answer->status, error_body);
    if (head.size() < 5) {
      return envd_failure("envd " + path + ": stream ended before a message: the body ended after " +
                          std::to_string(head.size()) + " of 5 header bytes");
    }
    if (!complete) {
      return envd_failure("envd " + path + ": short first message: the body ended after " +
                          std::to_string(message.size()) + " of " + std::to_string(length) + " bytes");
    }
  }
  // A stop by the sink can mean either flag, so the oversized case is sorted out before parsing,
  // while message is still empty.
  if (too_large) {
    return envd_failure("envd " + path + ": first message claims " + std::to_string(length) +
                        " bytes, refusing to read it");
  }
  json::ParseOptions lenient;
  std::vector<std::string> duplicates;
  lenient.duplicate_keys = &duplicates;
  auto parsed = json::parse(message, lenient);
  if (!parsed)
    return envd_failure("envd " + path +
                        " first message was not JSON: " + sandbox_connector::redact(parsed.error().message()));
  return std::move(*parsed);
}

// A first message holding /event/start/pid means success; one holding /event/end means the process
// is already gone. Anything else is an error that quotes the message.
vorn::Result<void, ConnectorError> HttpDataPlane::start_harness(const std::string& sandbox_id, const std::string& token,
                                                                const std::string& command,
                                                                const std::vector<std::string>& args, const Env& env) {
  const std::string message = json::dump(start_message(command, args, env));
  auto first = envd_stream_first(sandbox_id, token, kStartPath, envelope(message));
  if (!first) return std::unexpected(std::move(first.error()));
  const Json& m = *first;
  const Json::json_pointer end_ptr("/event/end");
  if (m.contains(end_ptr)) {
    const Json& end = m.at(end_ptr);
    // find is used only on an object; otherwise the end iterator stands in, and named tests
    // is_object again before looking at status.
    auto status = end.is_object() ? end.find("status") : end.end();
    const bool named = end.is_object() && status != end.end() && status->is_string();
    return envd_failure("harness exited immediately: " +
                        (named ? sandbox_connector::quoted_body(status->get<std::string>()) : "no status reported"));
  }
  // Only the presence of a pid counts; its value is not read.
  if (m.contains(Json::json_pointer("/event/start/pid"))) return {};
  return envd_failure("envd did not report a started process; first message was " +
                      sandbox_connector::quoted_body(json::dump(m)));
}

// Matches by exact command string, so command must equal the one given to start_harness.
// Transport, status and JSON errors are returned as errors, never as false, so a caller can tell
// "not running" from "could not find out".
vorn::Result<bool, ConnectorError> HttpDataPlane::harness_running(const std::string& sandbox_id,
                                                                  const std::string& token,
                                                                  const std::string& command) {
  if (!is_plain_sandbox_id(sandbox_id)) return envd_failure("refusing to reach envd of " + unusable_id(sandbox_id));
  http::Request r = request(sandbox_id, token, kListPath, "application/json");
  // This call is not streamed, so the body is bare JSON without the envelope header.
  r.body = "{}";
  if (auto refused = watch_request(r, watch_, client_.options().timeout,
                                   "envd in sandbox " + sandbox_id + " to list its processes")) {
    return envd_failure(std::string("envd request to ") + kListPath + " failed: " + refused->message());
  }
  auto answer = client_.send(r);
  if (!answer)
    return envd_failure(std::string("envd request to ") + kListPath +
                        " failed: " + sandbox_connector::redact(answer.error().message()));
  if (answer->status < 200 || answer->status > 299) return status_failure(kListPath, answer->status, answer->body);
  json::ParseOptions lenient;
  std::vector<std::string> duplicates;
  lenient.duplicate_keys = &duplicates;
  auto parsed = json::parse(answer->body, lenient);
  if (!parsed) {
    return envd_failure(std::string("envd ") + kListPath +
                        " response was not valid JSON: " + sandbox_connector::redact(parsed.error().message()));
  }
  auto processes = parsed->is_object() ? parsed->find("processes") : parsed->end();
  // A valid reply without a processes array counts as nothing running, not as a failure.
  if (!parsed->is_object() || processes == parsed->end() || !processes->is_array()) return false;
  const Json::json_pointer cmd_ptr("/config/cmd");
  for (const Json& process : *processes) {
    if (!process.is_object() || !process.contains(cmd_ptr)) continue;
    const Json& cmd = process.at(cmd_ptr);
    if (!cmd.is_string() || cmd.get_ref<const std::string&>() != command) continue;
    auto status = process.find("status");
    // A matching process with no textual status is taken as running, since being listed is the
    // only evidence there is.
    if (status == process.end() || !status->is_string()) return true;
    // Case is ignored, so "Running" and "RUNNING" both match. A matching entry with another status
    // does not end the search, as a later entry may have the same command.
    if (platform::text::ascii::to_lower(status->get_ref<const std::string&>()).find("run") != std::string::npos)
      return true;
  }
  return false;
}

}  // namespace vorn::backend_e2b
