/*
 * Exercises the image functions end to end on inputs built in memory, so no sample files are
 * needed. PNG and JPEG inputs come from the encoders under test, GIF from a fixture and WebP from
 * libwebp directly. The bytes then go through format detection, the size reader and the decoder.
 * Separate tests cover damaged input, the GIF block walk and resampling.
 */
#include "platform/media/image.hpp"

#include <cstdlib>
#include <cstring>

#include <gtest/gtest.h>
#include <webp/encode.h>

#include "platform/media/gif_fixture.hpp"

namespace vorn::platform::media {
namespace {

// A smooth gradient, with alpha falling from left to right when asked.
Image gradient(std::uint32_t w, std::uint32_t h, bool alpha) {
  // The pixel vector starts empty because its size depends on channels(), which follows the alpha
  // flag set here.
  Image img{w, h, alpha, {}};
  img.pixels.resize(static_cast<std::size_t>(w) * h * img.channels());
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x) {
      // Rows carry no padding, so pixel (3, 2) of a 40-wide RGBA image starts at byte (2 * 40 + 3)
      // * 4 = 332.
      std::uint8_t* p = &img.pixels[(static_cast<std::size_t>(y) * w + x) * img.channels()];
      // The divisor is the last column's index, so the right edge reaches exactly 255: at width
      // 40, x = 39 gives 39 * 255 / 39. The floor of 1 avoids dividing by zero when the image is
      // one pixel wide.
      p[0] = static_cast<std::uint8_t>(x * 255 / std::max<std::uint32_t>(w - 1, 1));
      p[1] = static_cast<std::uint8_t>(y * 255 / std::max<std::uint32_t>(h - 1, 1));
      p[2] = 128;
      if (alpha) p[3] = static_cast<std::uint8_t>(255 - p[0]);
    }
  return img;
}

using fixture::make_gif;

// RGBA goes through the lossless encoder and RGB through the lossy one at quality 80, so one
// helper yields both kinds of WebP.
std::string make_webp(const Image& img) {
  std::uint8_t* data = nullptr;
  // The stride is in bytes, not pixels: 40 RGBA pixels make 160.
  const int stride = static_cast<int>(img.width * img.channels());
  const std::size_t n = img.alpha ? WebPEncodeLosslessRGBA(img.pixels.data(), static_cast<int>(img.width),
                                                           static_cast<int>(img.height), stride, &data)
                                  : WebPEncodeRGB(img.pixels.data(), static_cast<int>(img.width),
                                                  static_cast<int>(img.height), stride, 80, &data);
  std::string out(reinterpret_cast<const char*>(data), n);
  // libwebp allocated the output, so its own free function releases it, and only after the string
  // has taken a copy.
  WebPFree(data);
  return out;
}

TEST(Image, EncodeDecodeEveryFormat) {
  const Image rgb = gradient(40, 30, false);
  const Image rgba = gradient(40, 30, true);
  struct Case {
    const char* name;
    std::string bytes;
    ImageFormat format;
    // What the decoded image should report, not what the source was given: GIF comes out as RGBA.
    bool alpha;
  };
  const Case cases[] = {
      {"png rgb", *encode_png(rgb), ImageFormat::png, false},
      {"png rgba", *encode_png(rgba), ImageFormat::png, true},
      {"jpeg", *encode_jpeg(rgb, 85), ImageFormat::jpeg, false},
      {"gif", make_gif(40, 30, 1), ImageFormat::gif, true},
      {"webp lossy", make_webp(rgb), ImageFormat::webp, false},
      {"webp lossless alpha", make_webp(rgba), ImageFormat::webp, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(image_format_of(c.bytes), c.format);
    const auto size = read_image_size(c.bytes, c.format);
    ASSERT_TRUE(size.has_value()) << size.error();
    EXPECT_EQ(size->width, 40u);
    EXPECT_EQ(size->height, 30u);
    // 1 << 20 bytes is ample for the largest case, 40 * 30 * 4 = 4800, while the limit of 100
    // further down is below even the RGB size of 3600.
    const auto img = decode_image(c.bytes, c.format, 1 << 20);
    ASSERT_TRUE(img.has_value()) << img.error();
    EXPECT_EQ(img->alpha, c.alpha);
    EXPECT_EQ(img->pixels.size(), 40u * 30u * img->channels());
    // Too little memory: refused before decoding.
    EXPECT_FALSE(decode_image(c.bytes, c.format, 100).has_value());
  }
  // The lossless formats give the pixels back exactly.
  EXPECT_EQ(decode_image(*encode_png(rgba), ImageFormat::png, 1 << 20)->pixels, rgba.pixels);
  // GIF: colour index 3 is transparent, the others opaque.
  const auto gif = decode_image(make_gif(8, 2, 1), ImageFormat::gif, 1 << 20);
  ASSERT_TRUE(gif.has_value());
  EXPECT_EQ(gif->pixels[0 * 4 + 0], 255);  // red, opaque
  EXPECT_EQ(gif->pixels[0 * 4 + 3], 255);
  // The fourth pixel of the top row starts at byte 12, which makes byte 15 its alpha.
  EXPECT_EQ(gif->pixels[3 * 4 + 3], 0);  // transparent
}

TEST(Image, BrokenInputsFailWithAMessage) {
  const std::string png = *encode_png(gradient(10, 10, false));
  const std::string cut = png.substr(0, png.size() / 2);
  // The format is passed in, so detection plays no part here; the decoder itself has to notice
  // that the data ends early.
  const auto r = decode_image(cut, ImageFormat::png, 1 << 20);
  ASSERT_FALSE(r.has_value());
  EXPECT_FALSE(r.error().empty());
  EXPECT_FALSE(read_image_size("\xFF\xD8\xFF garbage", ImageFormat::jpeg).has_value());
  EXPECT_FALSE(read_image_size("RIFF\0\0\0\0WEBPjunk", ImageFormat::webp).has_value());
  // The signature alone is six bytes, and the logical screen size would only come after it.
  EXPECT_FALSE(read_image_size("GIF89a", ImageFormat::gif).has_value());
}

TEST(GifLayout, CountsImagesPastExtensions) {
  EXPECT_EQ(gif_layout(make_gif(5, 4, 1)).images, 1u);
  // One frame of 5 by 4 is 20 pixels.
  EXPECT_EQ(gif_layout(make_gif(5, 4, 1)).largest_frame_pixels, 20u);
  EXPECT_EQ(gif_layout(make_gif(5, 4, 3)).images, 3u);
  EXPECT_EQ(gif_layout("GIF89a").images, 0u);
  // A frame declared far larger than the screen is refused before giflib
  // allocates it.
  std::string huge = make_gif(2, 2, 1);
  // The search starts past the 13 bytes of signature and screen descriptor and a colour table of
  // four 3-byte entries, so a colour value equal to ',' can't be mistaken for the start of an
  // image descriptor.
  const std::size_t desc = huge.find(',', 13 + 3 * 4);
  ASSERT_NE(desc, std::string::npos);
  // After the comma come two bytes each for left and top, so the width is at 5 and 6 and the
  // height at 7 and 8. All ones makes both 65535.
  huge[desc + 5] = huge[desc + 6] = huge[desc + 7] = huge[desc + 8] = '\xFF';
  // The ull suffix matters, since 65535 * 65535 overflows a 32-bit int.
  EXPECT_EQ(gif_layout(huge).largest_frame_pixels, 65535ull * 65535ull);
  // The logical screen is still 2 by 2, which would fit the limit easily, so the refusal has to
  // come from the frame's declared size.
  EXPECT_FALSE(decode_image(huge, ImageFormat::gif, 1 << 20).has_value());
}

TEST(Image, LanczosResize) {
  // A flat colour stays flat (the weights are normalised), in both
  // directions and at the extremes of size.
  Image flat{50, 20, true, std::vector<std::uint8_t>(50 * 20 * 4, 0)};
  for (std::size_t i = 0; i < flat.pixels.size(); i += 4) {
    flat.pixels[i] = 200;
    flat.pixels[i + 1] = 10;
    flat.pixels[i + 2] = 99;
    flat.pixels[i + 3] = 255;
  }
  // Halved, shrunk to one pixel, doubled, narrowed while made taller, and left at the same size.
  const std::pair<std::uint32_t, std::uint32_t> sizes[] = {{25, 10}, {1, 1}, {100, 40}, {1, 64}, {50, 20}};
  for (auto [w, h] : sizes) {
    const Image out = resize_lanczos3(flat, w, h);
    ASSERT_EQ(out.width, w);
    ASSERT_EQ(out.height, h);
    ASSERT_EQ(out.pixels.size(), static_cast<std::size_t>(w) * h * 4);
    for (std::size_t i = 0; i < out.pixels.size(); i += 4) {
      ASSERT_EQ(out.pixels[i], 200) << w << "x" << h;
      ASSERT_EQ(out.pixels[i + 1], 10);
      ASSERT_EQ(out.pixels[i + 2], 99);
      ASSERT_EQ(out.pixels[i + 3], 255);
    }
  }
  // A gradient keeps its direction: left darker than right.
  const Image g = resize_lanczos3(gradient(300, 10, false), 30, 5);
  // Compares the red of the first and last pixels in the top row; the last of 30 columns starts at
  // byte 87.
  EXPECT_LT(g.pixels[0], g.pixels[(30 - 1) * 3]);
}

}  // namespace
}  // namespace vorn::platform::media
