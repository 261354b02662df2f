#pragma once
// Test fixture: GIFs written with giflib itself. Only tests include it.

#include <gif_lib.h>

#include <string>
#include <vector>

namespace vorn::platform::media::fixture {

inline int gif_write(GifFileType* gif, const GifByteType* data, int n) {
  static_cast<std::string*>(gif->UserData)->append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
  return n;
}

// `frames` frames of w × h, each behind a comment and a graphics control
// extension; colour index = column % 4 (red, green, blue, grey), index 3
// transparent.
inline std::string make_gif(int w, int h, int frames) {
  std::string out;
  int error = 0;
  GifFileType* gif = EGifOpen(&out, gif_write, &error);
  if (gif == nullptr) return out;
  const GifColorType colours[4] = {{255, 0, 0}, {0, 255, 0}, {0, 0, 255}, {9, 9, 9}};
  ColorMapObject* map = GifMakeMapObject(4, colours);
  EGifSetGifVersion(gif, true);
  EGifPutScreenDesc(gif, w, h, 2, 0, map);
  std::vector<GifPixelType> row(static_cast<std::size_t>(w));
  for (int x = 0; x < w; ++x) row[static_cast<std::size_t>(x)] = static_cast<GifPixelType>(x % 4);
  for (int f = 0; f < frames; ++f) {
    EGifPutComment(gif, "frame");
    GraphicsControlBlock gcb{};
    gcb.TransparentColor = 3;
    GifByteType ext[4];
    EGifPutExtension(gif, GRAPHICS_EXT_FUNC_CODE, static_cast<int>(EGifGCBToExtension(&gcb, ext)), ext);
    EGifPutImageDesc(gif, 0, 0, w, h, false, nullptr);
    for (int y = 0; y < h; ++y) EGifPutLine(gif, row.data(), w);
  }
  EGifCloseFile(gif, &error);
  GifFreeMapObject(map);
  return out;
}

}  // namespace vorn::platform::media::fixture
