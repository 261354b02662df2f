#pragma once
// Still images: reading the size and the first frame of PNG, JPEG, GIF and
// WebP (libpng, libjpeg-turbo, giflib, libwebp), Lanczos resampling, and
// JPEG and PNG encoding. Pixels are 8-bit RGB or RGBA.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result/result.hpp"

namespace vorn::platform::media {

enum class ImageFormat { png, jpeg, gif, webp };

// By the leading bytes; nothing for anything else.
std::optional<ImageFormat> image_format_of(std::string_view bytes);
std::string_view mime_type_of(ImageFormat format);

struct ImageSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// The dimensions from the header alone (GIF: the logical screen).
[[nodiscard]] vorn::Result<ImageSize, std::string> read_image_size(std::string_view bytes, ImageFormat format);

struct Image {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  // RGBA when the source has an alpha channel (PNG with alpha or tRNS,
  // GIF, WebP with alpha); RGB otherwise.
  bool alpha = false;
  std::vector<std::uint8_t> pixels;  // rows top to bottom, no padding

  std::size_t channels() const { return alpha ? 4 : 3; }
};

// The block structure of a GIF: how many image descriptors it holds and
// the largest frame they declare. The walk ends at the trailer, at a byte
// that starts no block, or at the end of the data.
struct GifLayout {
  std::size_t images = 0;
  std::uint64_t largest_frame_pixels = 0;
};
GifLayout gif_layout(std::string_view bytes);

// The first frame, on the logical screen for GIF. Fails without decoding
// when the pixels would take more than `max_bytes`.
[[nodiscard]] vorn::Result<Image, std::string> decode_image(std::string_view bytes, ImageFormat format,
                                                            std::size_t max_bytes);

// Lanczos resampling with a radius of 3 to exactly `width` × `height`
// (each at least 1).
Image resize_lanczos3(const Image& image, std::uint32_t width, std::uint32_t height);

// Baseline JPEG of the colour channels (alpha, if any, is dropped).
[[nodiscard]] vorn::Result<std::string, std::string> encode_jpeg(const Image& image, int quality);
// PNG at zlib's fastest level with the adaptive choice of row filter.
[[nodiscard]] vorn::Result<std::string, std::string> encode_png(const Image& image);

}  // namespace vorn::platform::media
