/*
 * Maps the first bytes of some content to a MIME type through a chain of signature tests in which
 * the first match wins. Most formats are settled by a prefix at offset 0, while RIFF and ISO base
 * media files need a second look at the name stored at offset 8. Nothing past byte 12 is examined,
 * and input that is too short for a signature simply fails that test.
 */
#include "platform/media/sniff.hpp"

#include <array>

namespace vorn::platform::media {

namespace {

// The length check comes first because substr throws when the offset lies past the end. Testing
// "WEBP" at 8 therefore needs at least 12 bytes.
bool starts(std::string_view s, std::size_t at, std::string_view magic) {
  return s.size() >= at + magic.size() && s.substr(at, magic.size()) == magic;
}

// ISO base media brands that name an MP4 video.
bool is_mp4_brand(std::string_view brand) {
  static constexpr std::array<std::string_view, 28> kBrands = {
      "avc1", "dash", "iso2", "iso3", "iso4", "iso5", "iso6", "isom", "mmp4", "mp41", "mp42", "mp4v", "mp71", "MSNV",
      "NDAS", "NDSC", "NDSH", "NDSM", "NDSP", "NDSS", "NDXC", "NDXH", "NDXM", "NDXP", "NDXS", "F4V ", "F4P ", "XAVC"};
  for (auto b : kBrands) {
    if (brand == b) return true;
  }
  return false;
}

}  // namespace

std::string detect_mime_type(std::string_view h) {
  using namespace std::string_view_literals;
  if (starts(h, 0, "\xFF\xD8\xFF"sv)) return "image/jpeg";
  if (starts(h, 0, "\x89PNG\r\n\x1A\n"sv)) return "image/png";
  if (starts(h, 0, "GIF87a") || starts(h, 0, "GIF89a")) return "image/gif";
  if (starts(h, 0, "RIFF") && starts(h, 8, "WEBP")) return "image/webp";
  if (starts(h, 0, "RIFF") && starts(h, 8, "WAVE")) return "audio/x-wav";
  if (starts(h, 0, "RIFF") && starts(h, 8, "AVI ")) return "video/x-msvideo";
  // This has to stay ahead of the icon test: the four bytes before "ftyp" are a box size, and a
  // size of 256 is 00 00 01 00, the icon signature.
  if (starts(h, 4, "ftyp") && h.size() >= 12) {
    const std::string_view brand = h.substr(8, 4);
    if (is_mp4_brand(brand)) return "video/mp4";
    if (brand == "qt  ") return "video/quicktime";
    if (brand == "M4V " || brand == "M4VH" || brand == "M4VP") return "video/x-m4v";
    if (brand == "M4A ") return "audio/m4a";
    if (brand == "avif" || brand == "avis") return "image/avif";
    if (brand == "heic" || brand == "heix" || brand == "mif1" || brand == "msf1") return "image/heif";
    if (brand.starts_with("3g")) return "video/3gpp";
    return "application/octet-stream";
  }
  if (starts(h, 0, "\x1A\x45\xDF\xA3"sv)) return "video/webm";
  if (starts(h, 0, "BM")) return "image/bmp";
  // The sv suffix keeps the zero bytes; a plain literal would end at the first one and match a
  // shorter prefix.
  if (starts(h, 0, "II*\0"sv) || starts(h, 0, "MM\0*"sv)) return "image/tiff";
  if (starts(h, 0, "\0\0\1\0"sv)) return "image/x-icon";
  if (starts(h, 0, "%PDF-")) return "application/pdf";
  if (starts(h, 0, "PK\x03\x04"sv)) return "application/zip";
  if (starts(h, 0, "\x1F\x8B"sv)) return "application/gzip";
  if (starts(h, 0, "OggS")) return "audio/ogg";
  if (starts(h, 0, "fLaC")) return "audio/x-flac";
  if (starts(h, 0, "ID3")) return "audio/mpeg";
  return "application/octet-stream";
}

}  // namespace vorn::platform::media
