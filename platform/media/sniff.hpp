#pragma once
// File types by their leading bytes (magic numbers), for uploads and for
// the images a tool is handed.

#include <cstddef>
#include <string>
#include <string_view>

namespace vorn::platform::media {

// Bytes detect_mime_type looks at.
inline constexpr std::size_t kSniffBytes = 64;

// The MIME type of the content by its leading bytes;
// "application/octet-stream" when not recognised.
std::string detect_mime_type(std::string_view head);

}  // namespace vorn::platform::media
