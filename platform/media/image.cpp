/*
 * Reads the size of PNG, JPEG, GIF and WebP images, decodes them to packed 8-bit RGB or RGBA rows,
 * encodes such pixels as JPEG or PNG, and resizes them. Callers pick a format, usually from the
 * leading bytes, and the switches in read_image_size and decode_image pass the data to that
 * format's library. The decoders work out the size of the pixel buffer from the header and compare
 * it with the caller's limit before allocating it. libpng's writer and libjpeg report errors by
 * longjmp, so their state lives in structs owned by the caller's frame, and failures come back as
 * text in a Result.
 */
#include "platform/media/image.hpp"

// jpeglib.h needs FILE and size_t declared first.
#include <gif_lib.h>
#include <jpeglib.h>
#include <png.h>

#include <algorithm>
#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <utility>

#include <webp/decode.h>

#include "platform/media/sniff.hpp"
#include "platform/result/result.hpp"

namespace vorn::platform::media {

namespace {

// The first operand is widened before multiplying, so the product is formed in size_t rather than
// in 32 bits. A 4000 × 3000 RGBA image gives 48,000,000.
std::size_t pixel_bytes(std::uint32_t w, std::uint32_t h, std::size_t channels) {
  return static_cast<std::size_t>(w) * h * channels;
}

std::string too_large(std::size_t need, std::size_t limit) {
  return "memory limit exceeded (" + std::to_string(need) + " bytes needed, limit " + std::to_string(limit) + ")";
}

// ---- PNG: libpng's simplified API reports errors in the image record --

vorn::Result<ImageSize, std::string> png_size(std::string_view bytes) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, bytes.data(), bytes.size())) {
    // The message is copied out before the record is freed and goes out of scope.
    std::string message = image.message;
    png_image_free(&image);
    return std::unexpected(message);
  }
  ImageSize size{image.width, image.height};
  png_image_free(&image);
  return size;
}

vorn::Result<Image, std::string> png_decode(std::string_view bytes, std::size_t max_bytes) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, bytes.data(), bytes.size())) {
    std::string message = image.message;
    png_image_free(&image);
    return std::unexpected(message);
  }
  Image out;
  out.width = image.width;
  out.height = image.height;
  // After the header is read, format describes the file; writing to it below asks libpng to
  // convert. Palette, grey and 16-bit files thus all arrive as 8-bit RGB or RGBA, and because
  // alpha is kept whenever the file has it, no background colour is needed.
  out.alpha = (image.format & PNG_FORMAT_FLAG_ALPHA) != 0;
  image.format = out.alpha ? PNG_FORMAT_RGBA : PNG_FORMAT_RGB;
  const std::size_t need = pixel_bytes(out.width, out.height, out.channels());
  if (need > max_bytes) {
    png_image_free(&image);
    return std::unexpected(too_large(need, max_bytes));
  }
  out.pixels.resize(need);
  // A row stride of 0 means tightly packed rows, which is what pixel_bytes assumes. This call also
  // releases libpng's state when it succeeds, so the success path has no free of its own.
  if (!png_image_finish_read(&image, nullptr, out.pixels.data(), 0, nullptr)) {
    std::string message = image.message;
    png_image_free(&image);
    return std::unexpected(message);
  }
  return out;
}

// Both the output sink and the error state of one PNG encoding. libpng is handed a pointer to it
// twice, as I/O pointer and as error pointer, so it must stay in place until the write struct is
// destroyed.
struct PngWriter {
  std::string out;
  char message[256] = {};
  std::jmp_buf jump;
};

void png_write_bytes(png_structp png, png_bytep data, png_size_t length) {
  static_cast<PngWriter*>(png_get_io_ptr(png))->out.append(reinterpret_cast<const char*>(data), length);
}
void png_flush_nothing(png_structp) {}
// libpng requires that an error handler does not return. The text is copied first, cut to 255
// characters if longer, because it may not outlive the jump.
[[noreturn]] void png_fail(png_structp png, png_const_charp message) {
  auto* w = static_cast<PngWriter*>(png_get_error_ptr(png));
  std::snprintf(w->message, sizeof w->message, "%s", message);
  std::longjmp(w->jump, 1);
}
void png_warn(png_structp, png_const_charp) {}

// No C++ object lives in this frame between setjmp and the library calls.
bool png_encode_into(PngWriter& w, const Image& image) {
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &w, png_fail, png_warn);
  if (png == nullptr) {
    std::snprintf(w.message, sizeof w.message, "cannot create the PNG writer");
    return false;
  }
  png_infop info = png_create_info_struct(png);
  // A failed png_create_info_struct skips setjmp and enters the same cleanup. Later libpng errors
  // land here a second time through png_fail; png and info were set before setjmp and are not
  // changed until they are destroyed, so their values are still valid after the jump.
  if (info == nullptr || setjmp(w.jump) != 0) {
    png_destroy_write_struct(&png, &info);
    // A jump has already left its own text; the general one is for the case where info could not
    // be created and no handler ran.
    if (w.message[0] == '\0') std::snprintf(w.message, sizeof w.message, "cannot create the PNG writer");
    return false;
  }
  png_set_write_fn(png, &w, png_write_bytes, png_flush_nothing);
  png_set_IHDR(png, info, image.width, image.height, 8, image.alpha ? PNG_COLOR_TYPE_RGBA : PNG_COLOR_TYPE_RGB,
               PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  // Level 1 is the fastest deflate setting that still compresses. With all filters allowed, libpng
  // chooses one for each row, which wins back part of the size at some cost in time.
  png_set_compression_level(png, 1);
  png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_ALL_FILTERS);
  png_write_info(png, info);
  // Rows lie back to back, so row y starts at y × stride. The caller must supply height × stride
  // bytes, as nothing here compares that with pixels.size().
  const std::size_t stride = static_cast<std::size_t>(image.width) * image.channels();
  for (std::uint32_t y = 0; y < image.height; ++y)
    png_write_row(png, const_cast<png_bytep>(image.pixels.data() + y * stride));
  png_write_end(png, info);
  png_destroy_write_struct(&png, &info);
  return true;
}

// ---- JPEG ----------------------------------------------------------------

struct JpegError {
  // Must stay the first member: libjpeg knows just the jpeg_error_mgr, and jpeg_fail casts that
  // pointer back to the whole struct.
  jpeg_error_mgr mgr;
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
};

// Takes the place of libjpeg's default error_exit, which would end the process. The message is
// formatted while the library object still exists, then control returns to the setjmp in jpeg_read
// or jpeg_write.
[[noreturn]] void jpeg_fail(j_common_ptr c) {
  auto* e = reinterpret_cast<JpegError*>(c->err);
  (*c->err->format_message)(c, e->message);
  std::longjmp(e->jump, 1);
}
// libjpeg reports recoverable damage, such as data that ends early, through this hook. Ignoring it
// keeps stderr quiet and lets such an image decode with whatever the library fills in.
void jpeg_quiet(j_common_ptr, int) {}

void jpeg_errors(JpegError& e) {
  // Fills in every hook with its default, so the two replacements have to come after it.
  jpeg_std_error(&e.mgr);
  e.mgr.error_exit = jpeg_fail;
  e.mgr.emit_message = jpeg_quiet;
  e.message[0] = '\0';
}

struct JpegRead {
  std::uint32_t width = 0, height = 0;
  bool cmyk = false;
  JpegError error;
};

// Reads the header; with `pixels` set also the whole image into it, which
// the caller has sized for width × height × 3 (or × 4 for CMYK) bytes.
bool jpeg_read(JpegRead& r, std::string_view bytes, std::vector<std::uint8_t>* pixels, std::size_t max_bytes) {
  // cinfo.err is set before jpeg_create_decompress because that call keeps the pointer while it
  // clears the rest of the struct. Results go into r, which belongs to the caller and so survives
  // a jump.
  jpeg_decompress_struct cinfo;
  jpeg_errors(r.error);
  cinfo.err = &r.error.mgr;
  jpeg_create_decompress(&cinfo);
  if (setjmp(r.error.jump) != 0) {
    jpeg_destroy_decompress(&cinfo);
    return false;
  }
  jpeg_mem_src(&cinfo, reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<unsigned long>(bytes.size()));
  jpeg_read_header(&cinfo, TRUE);
  r.width = cinfo.image_width;
  r.height = cinfo.image_height;
  // libjpeg converts YCCK to CMYK but neither of them to RGB, so both are requested as CMYK here
  // and decode_image does the last step.
  r.cmyk = cinfo.jpeg_color_space == JCS_CMYK || cinfo.jpeg_color_space == JCS_YCCK;
  // The header-only path ends before the limit is looked at, so max_bytes has no effect on it.
  if (pixels == nullptr) {
    jpeg_destroy_decompress(&cinfo);
    return true;
  }
  const std::size_t channels = r.cmyk ? 4 : 3;
  // Checked before decompression starts and before the buffer grows. A 400 × 300 image needs
  // 360,000 bytes as RGB but 480,000 as CMYK.
  if (pixel_bytes(r.width, r.height, channels) > max_bytes) {
    std::snprintf(r.error.message, sizeof r.error.message, "%s",
                  too_large(pixel_bytes(r.width, r.height, channels), max_bytes).c_str());
    jpeg_destroy_decompress(&cinfo);
    return false;
  }
  cinfo.out_color_space = r.cmyk ? JCS_CMYK : JCS_RGB;
  cinfo.mem->max_memory_to_use = static_cast<long>(max_bytes);
  jpeg_start_decompress(&cinfo);
  pixels->resize(pixel_bytes(r.width, r.height, channels));
  const std::size_t stride = static_cast<std::size_t>(r.width) * channels;
  // jpeg_read_scanlines advances output_scanline itself, so the row pointer is worked out afresh
  // from it on each turn. No scaling is requested, so the output has the size stored in r.
  while (cinfo.output_scanline < cinfo.output_height) {
    JSAMPROW row = pixels->data() + cinfo.output_scanline * stride;
    jpeg_read_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_decompress(&cinfo);
  jpeg_destroy_decompress(&cinfo);
  return true;
}

// The compressed bytes end up in buffer, which libjpeg allocates because it starts as null;
// encode_jpeg copies them and frees the buffer.
struct JpegWrite {
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  JpegError error;
};

// Expects rows of width × 3 bytes with no padding; encode_jpeg removes alpha first.
bool jpeg_write(JpegWrite& w, const std::uint8_t* rgb, std::uint32_t width, std::uint32_t height, int quality) {
  jpeg_compress_struct cinfo;
  jpeg_errors(w.error);
  cinfo.err = &w.error.mgr;
  jpeg_create_compress(&cinfo);
  if (setjmp(w.error.jump) != 0) {
    jpeg_destroy_compress(&cinfo);
    return false;
  }
  jpeg_mem_dest(&cinfo, &w.buffer, &w.size);
  cinfo.image_width = width;
  cinfo.image_height = height;
  // The input description has to precede jpeg_set_defaults, which derives the file's colour space
  // from it. Quality comes after, since the defaults would overwrite its tables; TRUE keeps those
  // tables within the 8-bit range of baseline JPEG.
  cinfo.input_components = 3;
  cinfo.in_color_space = JCS_RGB;
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, quality, TRUE);
  jpeg_start_compress(&cinfo, TRUE);
  const std::size_t stride = static_cast<std::size_t>(width) * 3;
  while (cinfo.next_scanline < cinfo.image_height) {
    JSAMPROW row = const_cast<JSAMPROW>(rgb + cinfo.next_scanline * stride);
    jpeg_write_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  return true;
}

// ---- GIF -----------------------------------------------------------------

struct GifSource {
  std::string_view bytes;
  std::size_t at = 0;
};

// giflib's read callback. It copies no more than what is left, so at never passes the end; a count
// shorter than n is how giflib learns that the data ran out.
int gif_read(GifFileType* gif, GifByteType* buf, int n) {
  auto* src = static_cast<GifSource*>(gif->UserData);
  const std::size_t take = std::min<std::size_t>(static_cast<std::size_t>(n), src->bytes.size() - src->at);
  std::memcpy(buf, src->bytes.data() + src->at, take);
  src->at += take;
  return static_cast<int>(take);
}

std::string gif_error(int code) {
  const char* text = GifErrorString(code);
  // GifErrorString returns null for codes it does not know, and a std::string must not be built
  // from null.
  return text != nullptr ? text : "GIF error " + std::to_string(code);
}

// Owns one open giflib decoder and closes it exactly once: a move empties the source, which its
// destructor then skips. The move constructor is what lets gif_open return the handle inside a
// Result.
struct GifHandle {
  GifFileType* gif = nullptr;
  GifHandle() = default;
  GifHandle(GifHandle&& o) noexcept : gif(std::exchange(o.gif, nullptr)) {}
  GifHandle& operator=(GifHandle&&) = delete;
  ~GifHandle() {
    if (gif != nullptr) {
      int ignored = 0;
      DGifCloseFile(gif, &ignored);
    }
  }
};

// DGifOpen already reads the signature and the screen descriptor, so the screen size is known on
// return. giflib keeps the address of src, which must therefore outlive the handle.
vorn::Result<GifHandle, std::string> gif_open(GifSource& src) {
  int error = 0;
  GifHandle h;
  h.gif = DGifOpen(&src, gif_read, &error);
  if (h.gif == nullptr) return std::unexpected(gif_error(error));
  return h;
}

vorn::Result<Image, std::string> gif_decode(std::string_view bytes, std::size_t max_bytes) {
  // giflib allocates every frame as the frame declares it, which may be far
  // larger than the logical screen.
  const GifLayout layout = gif_layout(bytes);
  // giflib stores a frame as one byte per pixel, so a pixel count can be compared with a byte
  // limit. A 10 × 10 screen needs 400 bytes of output, yet a 20000 × 20000 frame on it would take
  // 400,000,000.
  if (layout.largest_frame_pixels > max_bytes)
    return std::unexpected(too_large(static_cast<std::size_t>(layout.largest_frame_pixels), max_bytes));
  GifSource src{bytes};
  auto h = gif_open(src);
  if (!h) return std::unexpected(h.error());
  GifFileType* gif = h->gif;
  Image out;
  out.width = static_cast<std::uint32_t>(gif->SWidth);
  out.height = static_cast<std::uint32_t>(gif->SHeight);
  out.alpha = true;
  const std::size_t need = pixel_bytes(out.width, out.height, 4);
  if (need > max_bytes) return std::unexpected(too_large(need, max_bytes));
  // Reads the frames to the end of the file, though just the first is drawn; an error in a later
  // frame therefore refuses the image.
  if (DGifSlurp(gif) != GIF_OK) return std::unexpected(gif_error(gif->Error));
  if (gif->ImageCount < 1) return std::unexpected("no image in the GIF");
  const SavedImage& frame = gif->SavedImages[0];
  // A frame's own colour table takes precedence over the one shared by the file.
  const ColorMapObject* map = frame.ImageDesc.ColorMap != nullptr ? frame.ImageDesc.ColorMap : gif->SColorMap;
  if (map == nullptr) return std::unexpected("GIF without a colour table");
  GraphicsControlBlock gcb{};
  // Without a graphics control extension the next call leaves gcb as it is. The zero from the
  // initialiser would then make colour 0 transparent, whereas this value equals no index.
  gcb.TransparentColor = NO_TRANSPARENT_COLOR;
  DGifSavedExtensionToGCB(gif, 0, &gcb);
  // What the first frame does not cover stays transparent.
  out.pixels.assign(need, 0);
  const GifImageDesc& d = frame.ImageDesc;
  for (int y = 0; y < d.Height; ++y) {
    const int sy = d.Top + y;
    // A frame may reach beyond the screen, so rows and columns outside it are skipped. On a
    // 10-wide screen, a frame at Left 8 with Width 5 draws columns 8 and 9 and drops 10 to 12.
    if (sy < 0 || sy >= gif->SHeight) continue;
    for (int x = 0; x < d.Width; ++x) {
      const int sx = d.Left + x;
      if (sx < 0 || sx >= gif->SWidth) continue;
      const int index = frame.RasterBits[static_cast<std::size_t>(y) * d.Width + x];
      // An index past the end of the table is treated like the transparent one, which also keeps
      // the reads of map->Colors in bounds.
      if (index == gcb.TransparentColor || index >= map->ColorCount) continue;
      std::uint8_t* p = &out.pixels[(static_cast<std::size_t>(sy) * out.width + sx) * 4];
      p[0] = map->Colors[index].Red;
      p[1] = map->Colors[index].Green;
      p[2] = map->Colors[index].Blue;
      p[3] = 255;
    }
  }
  return out;
}

// Skips the data sub-blocks starting at `at` up to and past the
// zero-length terminator; the end of the data when they run out.
std::size_t skip_sub_blocks(std::string_view b, std::size_t at) {
  // Each sub-block is a length byte and that many bytes of data. For 3, a, b, c, 0 starting at 0,
  // the first turn moves to 4, the second reads the 0 and returns 5. A length that points past the
  // end leaves the loop and yields b.size().
  while (at < b.size()) {
    const std::size_t len = static_cast<unsigned char>(b[at]);
    ++at;
    if (len == 0) return at;
    at += len;
  }
  return b.size();
}

// The top bit says whether a table follows; the low three bits n give 2^(n+1) colours of three
// bytes each. 0x91 has the top bit and n = 1, so 4 colours and 12 bytes; 0xF7 gives 256 colours
// and 768 bytes.
std::size_t colour_table_bytes(unsigned char packed) {
  return (packed & 0x80) != 0 ? 3u * (1u << (1 + (packed & 0x07))) : 0;
}

// ---- WebP ----------------------------------------------------------------

std::string webp_error(VP8StatusCode status) {
  switch (status) {
    case VP8_STATUS_OUT_OF_MEMORY:
      return "out of memory";
    case VP8_STATUS_INVALID_PARAM:
      return "invalid parameter";
    case VP8_STATUS_BITSTREAM_ERROR:
      return "bitstream error";
    case VP8_STATUS_UNSUPPORTED_FEATURE:
      return "unsupported feature";
    case VP8_STATUS_NOT_ENOUGH_DATA:
      return "not enough data";
    default:
      return "WebP error " + std::to_string(static_cast<int>(status));
  }
}

}  // namespace

// Steps from block to block without decompressing, to find the largest declared frame before
// giflib allocates anything. It does not check the signature, and on truncated or unknown data it
// returns what it has counted so far.
GifLayout gif_layout(std::string_view b) {
  GifLayout out;
  if (b.size() < 13) return out;
  // The signature takes 6 bytes and the screen descriptor 7; its flags at offset 10 tell whether a
  // global colour table comes next.
  std::size_t at = 13 + colour_table_bytes(static_cast<unsigned char>(b[10]));
  while (at < b.size()) {
    const char c = b[at];
    if (c == ',') {
      // An image descriptor is 10 bytes with its comma: width at offset 5, height at 7, flags at
      // 9. One that is cut short is not counted.
      if (at + 10 > b.size()) break;
      const auto u16 = [&](std::size_t i) {
        // GIF numbers are little-endian: bytes 0x2C, 0x01 make 44 + 256 = 300.
        return static_cast<std::uint32_t>(static_cast<unsigned char>(b[i])) |
               static_cast<std::uint32_t>(static_cast<unsigned char>(b[i + 1])) << 8;
      };
      const std::uint64_t pixels = static_cast<std::uint64_t>(u16(at + 5)) * u16(at + 7);
      out.largest_frame_pixels = std::max(out.largest_frame_pixels, pixels);
      ++out.images;
      at += 10 + colour_table_bytes(static_cast<unsigned char>(b[at + 9]));
      at = skip_sub_blocks(b, at + 1);  // past the code-size byte
    } else if (c == '!') {
      at = skip_sub_blocks(b, at + 2);  // past the label byte
    } else {
      // The trailer byte ends the walk here, as does anything that is neither an image nor an
      // extension.
      break;
    }
  }
  return out;
}

std::optional<ImageFormat> image_format_of(std::string_view bytes) {
  // Judges by content, from at most kSniffBytes leading bytes; types without a decoder here give
  // nullopt.
  const std::string type = detect_mime_type(bytes.substr(0, kSniffBytes));
  if (type == "image/png") return ImageFormat::png;
  if (type == "image/jpeg") return ImageFormat::jpeg;
  if (type == "image/gif") return ImageFormat::gif;
  if (type == "image/webp") return ImageFormat::webp;
  return std::nullopt;
}

std::string_view mime_type_of(ImageFormat format) {
  switch (format) {
    case ImageFormat::png:
      return "image/png";
    case ImageFormat::jpeg:
      return "image/jpeg";
    case ImageFormat::gif:
      return "image/gif";
    case ImageFormat::webp:
      return "image/webp";
  }
  // Reached just for a value outside the enumerators.
  return "application/octet-stream";
}

vorn::Result<ImageSize, std::string> read_image_size(std::string_view bytes, ImageFormat format) {
  switch (format) {
    case ImageFormat::png:
      return png_size(bytes);
    case ImageFormat::jpeg: {
      JpegRead r;
      if (!jpeg_read(r, bytes, nullptr, 0)) return std::unexpected(std::string(r.error.message));
      return ImageSize{r.width, r.height};
    }
    case ImageFormat::gif: {
      // src is declared before h, so it is destroyed after it and the decoder closes while its
      // source still exists.
      GifSource src{bytes};
      auto h = gif_open(src);
      if (!h) return std::unexpected(h.error());
      return ImageSize{static_cast<std::uint32_t>(h->gif->SWidth), static_cast<std::uint32_t>(h->gif->SHeight)};
    }
    case ImageFormat::webp: {
      WebPBitstreamFeatures f{};
      const VP8StatusCode status =
          WebPGetFeatures(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size(), &f);
      if (status != VP8_STATUS_OK) return std::unexpected(webp_error(status));
      return ImageSize{static_cast<std::uint32_t>(f.width), static_cast<std::uint32_t>(f.height)};
    }
  }
  return std::unexpected("unknown format");
}

// max_bytes limits the decoded pixel buffer, not the compressed input. JPEG results never have
// alpha, GIF results always do, and PNG and WebP follow the file.
vorn::Result<Image, std::string> decode_image(std::string_view bytes, ImageFormat format, std::size_t max_bytes) {
  switch (format) {
    case ImageFormat::png:
      return png_decode(bytes, max_bytes);
    case ImageFormat::jpeg: {
      JpegRead r;
      std::vector<std::uint8_t> pixels;
      if (!jpeg_read(r, bytes, &pixels, max_bytes)) return std::unexpected(std::string(r.error.message));
      Image out{r.width, r.height, false, {}};
      if (!r.cmyk) {
        out.pixels = std::move(pixels);
        return out;
      }
      // Adobe writes CMYK inverted: each channel is already 255 - ink.
      out.pixels.resize(pixel_bytes(r.width, r.height, 3));
      // With stored values of 255 - ink, colour times black over 255 gives the RGB value: 200 with
      // k = 128 is 25600 / 255 = 100. No ink, 255 and 255, stays 255, and full black, k = 0, gives
      // 0.
      for (std::size_t i = 0, j = 0; i < pixels.size(); i += 4, j += 3) {
        const unsigned k = pixels[i + 3];
        for (int c = 0; c < 3; ++c) out.pixels[j + c] = static_cast<std::uint8_t>(pixels[i + c] * k / 255);
      }
      return out;
    }
    case ImageFormat::gif:
      return gif_decode(bytes, max_bytes);
    case ImageFormat::webp: {
      WebPBitstreamFeatures f{};
      const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data());
      VP8StatusCode status = WebPGetFeatures(data, bytes.size(), &f);
      if (status != VP8_STATUS_OK) return std::unexpected(webp_error(status));
      // The simple decoding calls below handle still images only, so an animation is refused by
      // name before any buffer is made.
      if (f.has_animation) return std::unexpected("animated WebP");
      Image out{static_cast<std::uint32_t>(f.width), static_cast<std::uint32_t>(f.height), f.has_alpha != 0, {}};
      const std::size_t need = pixel_bytes(out.width, out.height, out.channels());
      if (need > max_bytes) return std::unexpected(too_large(need, max_bytes));
      out.pixels.resize(need);
      // Rows are packed, so a 5-pixel RGBA row has a stride of 20. The buffer size is passed along
      // too, and libwebp returns null rather than write past it.
      const int stride = static_cast<int>(out.width * out.channels());
      const std::uint8_t* ok = out.alpha ? WebPDecodeRGBAInto(data, bytes.size(), out.pixels.data(), need, stride)
                                         : WebPDecodeRGBInto(data, bytes.size(), out.pixels.data(), need, stride);
      if (ok == nullptr) return std::unexpected("WebP decoding failed");
      return out;
    }
  }
  return std::unexpected("unknown format");
}

// JPEG has no alpha, so that channel is dropped without blending: a fully transparent pixel
// appears in whatever colour it stores. libjpeg itself brings a quality outside 1 to 100 back into
// that range.
vorn::Result<std::string, std::string> encode_jpeg(const Image& image, int quality) {
  std::vector<std::uint8_t> rgb;
  const std::uint8_t* source = image.pixels.data();
  if (image.alpha) {
    rgb.resize(pixel_bytes(image.width, image.height, 3));
    for (std::size_t i = 0, j = 0; j < rgb.size(); i += 4, j += 3) std::memcpy(&rgb[j], &image.pixels[i], 3);
    source = rgb.data();
  }
  JpegWrite w;
  const bool ok = jpeg_write(w, source, image.width, image.height, quality);
  std::string out;
  if (ok) out.assign(reinterpret_cast<const char*>(w.buffer), w.size);
  // libjpeg allocated this with malloc, so it is released with free, after the bytes have been
  // copied out.
  std::free(w.buffer);
  if (!ok) return std::unexpected(std::string(w.error.message));
  return out;
}

vorn::Result<std::string, std::string> encode_png(const Image& image) {
  // The writer, with its growing string, lives in this frame and not in png_encode_into, so a jump
  // there does not skip its destructor.
  PngWriter w;
  if (!png_encode_into(w, image)) return std::unexpected(std::string(w.message));
  return std::move(w.out);
}

namespace {

// Lanczos with a = 3.
float lanczos3(float x) {
  x = std::fabs(x);
  // At 0 the formula would divide zero by zero; its limit there is 1. At 3 and beyond the filter
  // is zero. Between 1 and 2 it is negative, about -0.135 at 1.5, so weighted sums can leave the 0
  // to 255 range.
  if (x < 1e-6f) return 1.0f;
  if (x >= 3.0f) return 0.0f;
  const float pi_x = static_cast<float>(M_PI) * x;
  return 3.0f * std::sin(pi_x) * std::sin(pi_x / 3.0f) / (pi_x * pi_x);
}

// For each output position: the first source index and its normalised
// weights. Downscaling widens the filter by the scale factor.
struct Taps {
  std::vector<std::uint32_t> first;
  std::vector<std::uint32_t> count;
  std::vector<float> weights;  // `window` per output position
  std::size_t window = 0;
};

// Halving 100 to 50 gives ratio 2, support 6 and a window of 13; output 10 is centred on 21 and
// reads sources 15 to 26. When enlarging, scale stays at 1, so the support is 3 and the window 7.
// dst must not be 0, which resize_lanczos3 ensures.
Taps taps_for(std::uint32_t src, std::uint32_t dst) {
  const double ratio = static_cast<double>(src) / dst;
  const double scale = std::max(ratio, 1.0);
  const double support = 3.0 * scale;
  Taps t;
  t.window = static_cast<std::size_t>(std::ceil(support)) * 2 + 1;
  t.first.resize(dst);
  t.count.resize(dst);
  t.weights.assign(static_cast<std::size_t>(dst) * t.window, 0.0f);
  for (std::uint32_t i = 0; i < dst; ++i) {
    const double center = (i + 0.5) * ratio;
    // The range is clipped to the source, so positions near an edge get fewer taps: in the same
    // example output 0 is centred on 1 and reads just 0 to 6.
    const auto lo = static_cast<std::int64_t>(std::max(0.0, std::floor(center - support)));
    const auto hi = static_cast<std::int64_t>(std::min<double>(src, std::ceil(center + support)));
    float* w = &t.weights[static_cast<std::size_t>(i) * t.window];
    float sum = 0;
    std::size_t n = 0;
    for (std::int64_t j = lo; j < hi && n < t.window; ++j, ++n) {
      // Distances are taken between pixel centres, hence the halves, and divided by scale to
      // stretch the filter.
      w[n] = lanczos3(static_cast<float>((j + 0.5 - center) / scale));
      sum += w[n];
    }
    // Clipping and sampling leave a sum other than 1. Dividing by it keeps a flat area of value
    // 200 at 200, right up to the borders.
    if (sum != 0)
      for (std::size_t k = 0; k < n; ++k) w[k] /= sum;
    t.first[i] = static_cast<std::uint32_t>(lo);
    t.count[i] = static_cast<std::uint32_t>(n);
  }
  return t;
}

// Clamps before the cast, since the negative filter weights can give -12 or 270, which become 0
// and 255. lround rounds halves away from zero, so 127.5 becomes 128.
std::uint8_t clamp_byte(float v) { return static_cast<std::uint8_t>(std::lround(std::clamp(v, 0.0f, 255.0f))); }

}  // namespace

Image resize_lanczos3(const Image& image, std::uint32_t width, std::uint32_t height) {
  // A requested size of 0 becomes 1, which also keeps taps_for from dividing by zero.
  width = std::max<std::uint32_t>(width, 1);
  height = std::max<std::uint32_t>(height, 1);
  const std::size_t ch = image.channels();
  // Horizontal pass into 8-bit rows of the new width, then the vertical
  // pass: the intermediate never holds more than one reduced dimension.
  const Taps h = taps_for(image.width, width);
  std::vector<std::uint8_t> mid(static_cast<std::size_t>(width) * image.height * ch);
  for (std::uint32_t y = 0; y < image.height; ++y) {
    const std::uint8_t* row = &image.pixels[static_cast<std::size_t>(y) * image.width * ch];
    std::uint8_t* out = &mid[static_cast<std::size_t>(y) * width * ch];
    for (std::uint32_t x = 0; x < width; ++x) {
      const float* w = &h.weights[static_cast<std::size_t>(x) * h.window];
      float acc[4] = {0, 0, 0, 0};
      for (std::uint32_t k = 0; k < h.count[x]; ++k) {
        // Source pixel first[x] + k of this row; channels are summed separately, alpha like the
        // others.
        const std::uint8_t* p = row + (static_cast<std::size_t>(h.first[x]) + k) * ch;
        for (std::size_t c = 0; c < ch; ++c) acc[c] += w[k] * p[c];
      }
      for (std::size_t c = 0; c < ch; ++c) out[static_cast<std::size_t>(x) * ch + c] = clamp_byte(acc[c]);
    }
  }
  const Taps v = taps_for(image.height, height);
  Image result{width, height, image.alpha, std::vector<std::uint8_t>(static_cast<std::size_t>(width) * height * ch)};
  const std::size_t stride = static_cast<std::size_t>(width) * ch;
  // The vertical pass adds whole rows of mid, weighted, into one row of sums instead of walking
  // down columns, so memory is read in order. The sums must be cleared for each output row.
  std::vector<float> acc(stride);
  for (std::uint32_t y = 0; y < height; ++y) {
    std::fill(acc.begin(), acc.end(), 0.0f);
    const float* w = &v.weights[static_cast<std::size_t>(y) * v.window];
    for (std::uint32_t k = 0; k < v.count[y]; ++k) {
      const std::uint8_t* row = &mid[(static_cast<std::size_t>(v.first[y]) + k) * stride];
      for (std::size_t i = 0; i < stride; ++i) acc[i] += w[k] * row[i];
    }
    std::uint8_t* out = &result.pixels[static_cast<std::size_t>(y) * stride];
    for (std::size_t i = 0; i < stride; ++i) out[i] = clamp_byte(acc[i]);
  }
  return result;
}

}  // namespace vorn::platform::media
