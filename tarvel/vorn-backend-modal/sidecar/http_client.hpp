#pragma once
// The sidecar's transport to the Modal service: one JSON POST per call.
//
//   POST <server>/v1/<call>      Authorization: Bearer <token id>:<token secret>
//   body and answer: JSON objects; an answer outside 200-299 carries
//   {"error": {"code": "...", "message": "..."}}
//
// | call                  | body                                           | answer                       |
// |-----------------------|------------------------------------------------|------------------------------|
// | apps/get-or-create    | name, environment                              | app_id                       |
// | images/from-registry  | reference                                      | image_id                     |
// | sandboxes/create      | app_id, image_id, cpu, memory_mib,             | sandbox_id                   |
// |                       | timeout_secs, env, name, tags, regions         |                              |
// | sandboxes/list        | tags, environment, cursor (null: first page)   | sandboxes [{sandbox_id,      |
// |                       |                                                | created_at}], next_cursor    |
// |                       |                                                | (null: last page)            |
// | sandboxes/get         | sandbox_id                                     | sandbox_id                   |
// | sandboxes/poll        | sandbox_id                                     | exit_code (null: running)    |
// | sandboxes/terminate   | sandbox_id                                     | {}                           |
//
// sandboxes/list gives the sandboxes page after page, each with when it was
// created (RFC 3339 text, optional), in no order that counts: the connector
// ranks them by that time, then id, so every deploy of an agent keeps the
// same one. An answer of 404, or one whose error code is "not_found", says
// the thing asked for does not exist.
//
// Each call is sent once, with the time the operation's deadline leaves it.
//
// This is not Modal's own wire protocol, so the real service cannot answer
// it: with MODAL_SERVER_URL unset every call is refused with a text that
// says so, and nothing is sent. The token goes over https, or over plain
// http only to a loopback address (127.0.0.0/8, ::1, "localhost").

#include <memory>
#include <optional>
#include <string>

#include "tarvel/vorn-backend-modal/sidecar/modal_client.hpp"

namespace vorn::modal_sidecar {

struct ClientSettings {
  std::string server_url;  // no trailing "/"; empty: none was given
  std::string token_id;
  std::string token_secret;
  std::string ca_file;  // empty: the system's trust store
};

// The Modal service's own address, which does not speak this transport.
inline constexpr const char* kModalServiceUrl = "https://api.modal.com";

// The settings from the environment: MODAL_TOKEN_ID and MODAL_TOKEN_SECRET
// (both required), MODAL_SERVER_URL and SSL_CERT_FILE (a trust store of the
// operator's choosing).
[[nodiscard]] Result<ClientSettings> settings_from_environment();

// Why no call may be sent to `server_url`, if none may: none was given, it
// is not a URL, it is neither https nor http, or it is http to a host that
// is not a loopback address (the token would cross the network in clear).
std::optional<std::string> refuse_server_url(const std::string& server_url);

std::unique_ptr<ModalClient> make_http_client(ClientSettings settings);

}  // namespace vorn::modal_sidecar
