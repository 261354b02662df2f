#pragma once
// The sidecar's one operation per run: the request read from standard input,
// routed by "op" to find, create, status or terminate over a ModalClient, and
// the response line written back.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result/result.hpp"
#include "tarvel/vorn-backend-modal/sidecar/modal_client.hpp"

namespace vorn::modal_sidecar {

struct CreateSpec {
  std::string name, image, app, environment, region;
  std::uint32_t cpu_milli = 0;
  std::uint32_t memory_mib = 0;
  std::uint64_t timeout_secs = 0;
  std::map<std::string, std::string> env;
  std::map<std::string, std::string> tags;
};

// Absent and null texts read as empty.
struct Request {
  std::string op, pubkey, app, environment, id;
  std::optional<CreateSpec> spec;
};

struct Instance {
  std::string id;
  std::string state;
  std::optional<int> exit_code;
  std::string created_at;  // as the service wrote it; empty: it did not say
};

struct Response {
  bool ok = false;
  std::string error;
  std::string id;
  std::vector<Instance> instances;
  std::string state;
  std::optional<int> exit_code;
};

inline constexpr const char* kPubkeyTag = "vorn.agent-pubkey";

// The first JSON value of the input (what follows it is ignored); unknown
// keys are ignored. Failure: "request is not valid JSON: " and the reason.
[[nodiscard]] vorn::Result<Request, std::string> parse_request(std::string_view input);

Response failure(std::string text);

// Routes by "op". The answer's error keeps the held credentials out; the
// service's texts in it are redacted where they came in, with the Modal
// tokens and, for a create, the values of the sandbox's environment (from
// six characters on; an nsec also as hex), which create holds first.
Response dispatch(ModalClient& client, const Request& request, const Deadline& deadline);
Response find(ModalClient& client, const Request& request, const Deadline& deadline);
Response create(ModalClient& client, const Request& request, const Deadline& deadline);
// Its "state": "running", "exited" with the code, or "gone" once the
// service no longer knows the sandbox (a deploy tells that from a read that
// failed).
Response status(ModalClient& client, const Request& request, const Deadline& deadline);
Response terminate(ModalClient& client, const Request& request, const Deadline& deadline);

// "running", or "exited" with the code.
[[nodiscard]] Result<std::pair<std::string, std::optional<int>>> poll_state(ModalClient& client, const Sandbox& sandbox,
                                                                            const Deadline& deadline);

// The response line: keys "ok", "error", "id", "instances" (each "id",
// "state", "exit_code", "created_at"), "state", "exit_code", the empty ones
// left out, and "<", ">", "&" (and U+2028, U+2029) escaped inside strings
// so the line is safe to embed in markup.
std::string encode_response(const Response& response);

}  // namespace vorn::modal_sidecar
