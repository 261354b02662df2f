/*
 * Feeds short, hand-written heads to the MIME detection and checks that the narrower image format
 * detection agrees with it on a few cases.
 */
#include "platform/media/sniff.hpp"

#include <string>

#include <gtest/gtest.h>

#include "platform/media/image.hpp"

namespace vorn::platform::media {
namespace {

using namespace std::string_literals;

// The image formats need their whole signature; one byte short is not
// enough.
TEST(Sniff, ImageSignatures) {
  struct Case {
    std::string head;
    const char* type;
  };
  // The s suffix keeps embedded zeros, without which the RIFF heads would shrink to four
  // characters.
  const Case cases[] = {
      {"\x89PNG\r\n\x1A\n"s, "image/png"},
      {"\x89PNG\r\n\x1A"s, "application/octet-stream"},
      {"\xFF\xD8\xFF"s, "image/jpeg"},
      {"\xFF\xD8"s, "application/octet-stream"},
      {"GIF87a", "image/gif"},
      {"GIF89a", "image/gif"},
      {"GIF89", "application/octet-stream"},
      {"RIFF\0\0\0\0WEBP"s, "image/webp"},
      {"RIFF\0\0\0\0WEB"s, "application/octet-stream"},
      {"RIFF\0\0\0\0WAVE"s, "audio/x-wav"},
      {"BM....", "image/bmp"},
      {"", "application/octet-stream"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    EXPECT_EQ(detect_mime_type(c.head), c.type);
  }
  EXPECT_EQ(image_format_of("GIF89a...."), ImageFormat::gif);
  // BMP has a MIME type above but no ImageFormat value, so this lookup comes back empty.
  EXPECT_EQ(image_format_of("BM...."), std::nullopt);
  EXPECT_EQ(mime_type_of(ImageFormat::webp), "image/webp");
}

}  // namespace
}  // namespace vorn::platform::media
