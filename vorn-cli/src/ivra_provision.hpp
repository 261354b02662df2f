#pragma once
// The identity service's records as the command line keeps and sends them:
// its base URL, the token cache with its checks, the owner named by the
// access token, the provisioning request and answer, and the two requests
// of provisioning (the agent's identity and the read of its wire key).

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "platform/http/http.hpp"
#include "platform/json/json.hpp"
#include "vorn-cli/src/error.hpp"

namespace vorn::cli::ivra_provision {

// The operator's service, used when IVRA_BASE is not set.
inline constexpr std::string_view kDefaultIvraBase = "https://ivra.vorn.chat";
inline constexpr std::string_view kTokenCacheRelative = ".config/ivra/cli/token.json";

// IVRA_BASE exactly as set (when valid UTF-8), else the default.
std::string ivra_base();

// The base URL is refused unless it is https, or plain http to a loopback
// host decided on the parsed URL (platform::url::is_plain_http_to_loopback):
// its requests carry the user's bearer token and bring back the agent's
// secret key. A user_error that says why. Else the base to send the
// requests to: an https one as given, a plain http one naming the judged
// address (platform::url::plain_http_loopback_url).
[[nodiscard]] Result<std::string> check_ivra_base(std::string_view base);

// $HOME, else the password database's home; none when neither is known.
std::optional<std::string> home_dir();
// The home directory joined with .config/ivra/cli/token.json.
[[nodiscard]] Result<std::string> token_cache_path();

// Whether two base URLs name one service: compared as parsed URLs (scheme,
// host, port, path), trailing "/" left aside; as texts when either does not
// parse.
bool same_service(std::string_view a, std::string_view b);

// The access token of the cache (as stored), or an auth_error asking to run
// `vorn login`. The cache's "issuer" names the service that issued the
// token (a cache written before it was kept counts as the default
// service's); a token is given only to the service at `base`. Never
// changes the file.
[[nodiscard]] Result<std::string> load_cached_token(const std::string& path, std::string_view base,
                                                    std::int64_t now_unix);
[[nodiscard]] Result<std::string> load_cached_token(const std::string& path, std::string_view base);

// The "owner", "owner_id" or "sub" claim of the token's JWT payload, the
// first present deciding; absent on any failure.
std::optional<std::string> owner_from_token(std::string_view token);

struct ProvisionRequest {
  std::string agent_name;
  std::string platform;
  std::string owner;
  std::string budget_ref;
  std::string relay_audience;

  static ProvisionRequest make(std::string agent_name, std::string platform, std::string owner,
                               std::optional<std::string> budget_ref, std::string relay_audience);
  // agent_name, platform, owner, budget_ref, relay_audience, audiences.
  platform::json::OrderedJson to_json() const;
};

// The provisioning answer as received, read through its accessors: the
// first candidate present decides (a wrong type does not let a later one
// be tried).
class ProvisionResponse {
 public:
  explicit ProvisionResponse(platform::json::Json value) : value_(std::move(value)) {}
  std::optional<std::string> nsec() const;
  std::optional<std::string> pubkey() const;
  std::optional<std::string> auth_tag() const;
  std::optional<platform::json::Json> nip_oa_auth_tag() const;
  const platform::json::Json& value() const { return value_; }

 private:
  platform::json::Json value_;
};

// One HTTP client for a command's requests to the service.
platform::http::Client make_client();

[[nodiscard]] Result<ProvisionResponse> provision(const platform::http::Client& client, const std::string& base,
                                                  const std::string& access_token, const ProvisionRequest& request);
// The secret key text of the wire-key answer.
[[nodiscard]] Result<std::string> fetch_wire_key(const platform::http::Client& client, const std::string& base,
                                                 const std::string& auth_tag);

struct ResolvedKeys {
  std::string secret_hex;  // 64 lowercase hex
  std::string pubkey_hex;  // derived from the secret
  std::optional<std::string> named_pubkey;
  std::optional<std::string> auth_tag_json;  // the owner attestation, compact
};

// The agent's verified key pair from a provisioning answer, fetching the
// wire key when the answer carries only a read credential.
[[nodiscard]] Result<ResolvedKeys> resolve_keys(const platform::http::Client& client, const std::string& base,
                                                const ProvisionResponse& response);

}  // namespace vorn::cli::ivra_provision
