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
// | sandboxes/list        | tags, environment, cursor (null: first page)   | sandboxes [{sandbox_id}],    |
// |                       |                                                | next_cursor (null: last page)|
// | sandboxes/get         | sandbox_id                                     | sandbox_id                   |
// | sandboxes/poll        | sandbox_id                                     | exit_code (null: running)    |
// | sandboxes/terminate   | sandbox_id                                     | {}                           |
//
// Each call is sent once, with the time the operation's deadline leaves it.

#include <memory>
#include <optional>
#include <string>

#include "tarvel/vorn-backend-modal/sidecar/modal_client.hpp"

namespace vorn::modal_sidecar {

struct ClientSettings {
  std::string server_url;  // no trailing "/"
  std::string token_id;
  std::string token_secret;
  std::string ca_file;  // empty: the system's trust store
};

inline constexpr const char* kDefaultServerUrl = "https://api.modal.com";

// The settings from the environment: MODAL_TOKEN_ID and MODAL_TOKEN_SECRET
// (both required), MODAL_SERVER_URL (default kDefaultServerUrl) and
// SSL_CERT_FILE (a trust store of the operator's choosing).
[[nodiscard]] Result<ClientSettings> settings_from_environment();

std::unique_ptr<ModalClient> make_http_client(ClientSettings settings);

}  // namespace vorn::modal_sidecar
