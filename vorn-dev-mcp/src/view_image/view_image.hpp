#pragma once
// The "view_image" tool: one still image from a file, an http(s) URL or a
// data: URL, scaled into the size budget and returned as an image block.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/nostr/keys.hpp"
#include "platform/result/result.hpp"
#include "vorn-dev-mcp/src/lib/tool.hpp"

namespace vorn::dev_mcp::view_image {

inline constexpr std::uint64_t kMaxSourceBytes = 20971520;
inline constexpr std::size_t kMaxDataUrlChars = 27962032;
inline constexpr std::uint64_t kMaxPixels = 67108864;
inline constexpr std::size_t kMaxOutputBytes = 3145728;
inline constexpr std::uint32_t kDefaultEdge = 1568;
inline constexpr std::uint32_t kMinEdge = 64;
inline constexpr std::uint32_t kMaxEdge = 2048;
inline constexpr std::size_t kDecodeMemoryLimit = 268435456;
inline constexpr std::int64_t kAuthLifetimeSecs = 600;

struct ViewImageParams {
  std::string source;
  std::optional<std::uint32_t> max_dim;
  std::optional<std::string> workdir;
};

[[nodiscard]] vorn::Result<ViewImageParams, ParamError> read_params(const ToolCall& call);

// `max_dim` clamped into [64, 2048], or 1568.
std::uint32_t edge_target(std::optional<std::uint32_t> max_dim);

struct PreparedImage {
  std::string bytes;
  std::string mime_type;
  std::string note;
};

// Checks the image and scales it down to `target` on its longer side when
// it does not already fit; the error is the user-facing text.
[[nodiscard]] vorn::Result<PreparedImage, std::string> prepare(std::string bytes, std::uint32_t target);

[[nodiscard]] vorn::Result<std::string, std::string> decode_data_url(std::string_view url);

// "512 B", "200.0 KiB", "3.00 MiB".
std::string human_bytes(std::uint64_t n);

// The "Authorization" value for a GET of `image_url`, when the URL lies on
// the relay's own origin (VORN_RELAY_URL) under /media/ and VORN_PRIVATE_KEY
// holds a key; nothing otherwise.
std::optional<std::string> relay_media_get_auth(std::string_view image_url);

// "Nostr " and the URL-safe Base64 of a signed kind-24242 "get" event for
// `authority`, valid for 600 seconds.
[[nodiscard]] vorn::Result<std::string, std::string> sign_media_get_auth(const platform::nostr::SecretKey& keys,
                                                                         std::string_view authority);

// The body of a GET of `url` (blocking), within the source cap.
[[nodiscard]] vorn::Result<std::string, ToolError> fetch_url(std::string_view url);

// The whole call, given the server's working directory; the image source is
// fetched synchronously.
[[nodiscard]] vorn::Result<CallResult, ToolError> run(const std::filesystem::path& server_workdir,
                                                      const ViewImageParams& params);

extern const ToolSpec kTool;

}  // namespace vorn::dev_mcp::view_image
