#pragma once
// `vorn login`: the OAuth 2.0 device authorisation grant (RFC 8628) with the
// identity service. It shows an address and a code to approve in a browser,
// polls until the approval arrives and keeps the access token in the token
// cache. `onboard` runs the same sign-in.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/fs/fs.hpp"
#include "platform/time/time.hpp"
#include "vorn-cli/src/lib/command.hpp"

namespace vorn::cli::commands::login {

inline constexpr std::string_view kClientId = "vorn-cli";
inline constexpr std::string_view kScope = "openid offline_access agents:provision";
inline constexpr std::string_view kGrantType = "urn:ietf:params:oauth:grant-type:device_code";
inline constexpr std::int64_t kDefaultIntervalSecs = 5;
inline constexpr std::int64_t kMinIntervalSecs = 1;
inline constexpr std::int64_t kSlowDownStepSecs = 5;
inline constexpr std::int64_t kMaxWaitSecs = 900;

struct LoginCmd {
  bool no_wait = false;
};

[[gnu::cold]] platform::args::Command command();
[[nodiscard]] MatchResult<LoginCmd> from_matches(const platform::args::Matches& matches);
[[nodiscard]] CommandResult dispatch(LoginCmd cmd);

// The token endpoint's answer; every member optional.
struct TokenResponse {
  std::optional<std::string> access_token;
  std::optional<std::int64_t> expires_in;
  std::optional<std::string> error;
  std::optional<std::string> error_description;
};

struct PollOutcome {
  enum class Kind { token, keep_polling, failed };
  Kind kind = Kind::keep_polling;
  std::string access_token;              // token
  std::optional<std::int64_t> lifetime;  // token
  bool slow_down = false;                // keep_polling
  std::optional<CliError> error;         // failed
};

PollOutcome classify(const TokenResponse& answer);

// application/x-www-form-urlencoded: "+" for a blank, %XX for every byte
// but ASCII letters, digits, "*", "-", "." and "_".
std::string form_body(const std::vector<std::pair<std::string, std::string>>& pairs);

// The token cache, pretty-printed, "expires_at" = now + lifetime less the
// margin (30 s, half the lifetime below 60 s), "issuer" = the base URL of
// the service that issued the token. Written 0600 through a temporary file
// and a rename, its new folders 0700.
[[nodiscard]] CommandResult write_cache(const std::string& path, std::string_view access_token,
                                        std::optional<std::int64_t> lifetime, std::int64_t now_unix,
                                        std::string_view issuer);

// The largest answer the service may give a sign-in's request; a larger
// one is refused.
inline constexpr std::size_t kAnswerMaxBytes = 64 * 1024;

// The access token a prepared cache is sized for, in bytes of JSON text:
// the whole of an answer of the largest size. JSON text is written no
// wider than an answer carried it, so every token an answer that is not
// refused can carry has its room.
inline constexpr std::size_t kTokenRoom = kAnswerMaxBytes;

// What writing the cache at `path` needs, made before the device flow
// starts, so that a sign-in approved in the browser has its place: its
// folders (0700), the new file beside it with room for a cache of a token
// up to kTokenRoom bytes from `issuer`, and the token's own file
// ("token.kept.json" there, platform::fs::KeptFile) with the same room,
// which the token goes into first and which is removed once the cache
// holds it. "could not create {}: {}" or the texts of a failed write.
struct PreparedCache {
  platform::fs::Reservation room;
  platform::fs::KeptFile token_file;
};
[[nodiscard]] Result<PreparedCache> prepare_cache(const std::string& path, std::string_view issuer);

// The device code of a `--no-wait` sign-in, kept beside the cache so that
// the next run polls it while it is valid: "<cache>.pending".
std::string pending_path(const std::string& cache_path);

// The whole sign-in against `base`, writing `cache_path`; it waits between
// polls on `clock`.
[[nodiscard]] CommandResult sign_in(const std::string& base, const std::string& cache_path, bool no_wait,
                                    const platform::time::Clock& clock);

}  // namespace vorn::cli::commands::login
