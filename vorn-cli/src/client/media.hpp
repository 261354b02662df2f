#pragma once
// The pure side of the media store: the upload descriptor, the "imeta" tag,
// type detection and limits, the media URL rules and the kind-24242
// authorisations.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json/json_fwd.hpp"
#include "platform/media/sniff.hpp"
#include "platform/nostr/event.hpp"
#include "platform/nostr/keys.hpp"
#include "platform/result/result.hpp"
#include "vorn-cli/src/error.hpp"

namespace vorn::cli::client {

inline constexpr std::uint16_t kBlossomKind = 24242;

struct BlobDescriptor {
  std::string url;
  std::string sha256;
  std::uint64_t size = 0;
  std::string type;
  std::int64_t uploaded = 0;
  std::optional<std::string> dim;
  std::optional<std::string> blurhash;
  std::optional<std::string> thumb;
  std::optional<double> duration;

  bool operator==(const BlobDescriptor&) const = default;
};

// Unknown keys are ignored; "missing field `url`" and the like on failure.
[[nodiscard]] vorn::Result<BlobDescriptor, std::string> parse_blob_descriptor(std::string_view json);
// Keys in declared order, absent optional keys left out.
platform::json::OrderedJson blob_descriptor_json(const BlobDescriptor& blob);
std::string blob_descriptor_to_json(const BlobDescriptor& blob);

// ["imeta", "url …", "m …", "x …", "size …", then dim, blurhash, thumb and
// duration when present].
platform::nostr::Tag build_imeta_tag(const BlobDescriptor& blob);
// Shortest decimal that reads back the same, no exponent, "3" for 3.0.
std::string format_duration_value(double seconds);

using platform::media::detect_mime_type;
using platform::media::kSniffBytes;

struct UploadLimits {
  std::uint64_t max_bytes = 0;
  std::chrono::seconds timeout{0};
  std::chrono::seconds auth_lifetime{0};
};
// Nothing for a type the store does not take.
std::optional<UploadLimits> upload_limits(std::string_view mime_type);
// The largest file of any accepted type (video/mp4); it bounds downloads too.
inline constexpr std::uint64_t kMaxUploadBytes = 524'288'000;

// A file to upload, read and checked: a regular file of an accepted type
// within its size limit. The size is checked before reading, and no more
// than the limit plus one byte is ever read.
struct UploadFile {
  std::shared_ptr<const std::string> content;
  std::string mime_type;
  UploadLimits limits;
};
[[nodiscard]] Result<UploadFile> read_upload_file(const std::string& path);

bool is_lower_hex_sha256(std::string_view text);
// sha256, sha256.<1-8 of a-z0-9>, or sha256.thumb.jpg.
bool is_safe_media_path_segment(std::string_view text);
// The URL to fetch: a media URL on the relay's own origin, or the base URL
// + "/media/" + a bare segment.
[[nodiscard]] Result<std::string> media_url_from_input(std::string_view base_url, std::string_view input);

// "Nostr " + URL-safe unpadded Base64 of a signed kind-24242 event with
// these tags and content, created now.
[[nodiscard]] Result<std::string> sign_blossom_event(const platform::nostr::SecretKey& keys,
                                                     std::vector<platform::nostr::Tag> tags, std::string content);
// The upload and read authorisations built on it.
[[nodiscard]] Result<std::string> sign_blossom_upload(const platform::nostr::SecretKey& keys,
                                                      std::string_view sha256_hex, std::string_view mime_type,
                                                      std::string_view base_url);
[[nodiscard]] Result<std::string> sign_blossom_get(const platform::nostr::SecretKey& keys, std::string_view media_url);

}  // namespace vorn::cli::client
