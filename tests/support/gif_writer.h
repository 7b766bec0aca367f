// GIF files for the tests, written with giflib's encoder: any screen,
// frames at offsets, local or global tables, interlace, transparency and
// the GIF87a stamp; plus giflib's own decode of a file, for comparison.
#ifndef KRO_GIF_WRITER_H
#define KRO_GIF_WRITER_H

#include <gif_lib.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

#include "test_util.h"

namespace kt {

using Rgb = std::array<unsigned char, 3>;

struct GifFrame {
  int left = 0, top = 0, w = 1, h = 1;
  bool interlace = false;
  std::vector<Rgb> local;             // empty: use the global table
  std::vector<unsigned char> pixels;  // w * h indexes, top row first
  int transparent = -1;               // graphic control block when >= 0
};

struct GifFile {
  int sw = 1, sh = 1;
  bool gif89 = true;
  std::vector<Rgb> global;  // empty: no global table
  int background = 0;
  std::vector<GifFrame> frames;
};

// The rows of an h-row frame in the order a GIF stores them.
inline std::vector<int> gifRowOrder(int h, bool interlace) {
  std::vector<int> rows;
  if (!interlace) {
    for (int r = 0; r < h; r++) rows.push_back(r);
    return rows;
  }
  const int start[4] = {0, 4, 2, 1}, step[4] = {8, 8, 4, 2};
  for (int p = 0; p < 4; p++)
    for (int r = start[p]; r < h; r += step[p]) rows.push_back(r);
  return rows;
}

namespace detail {
inline int putBytes(::GifFileType *gif, const GifByteType *buf, int len) {
  auto *out = static_cast<std::vector<unsigned char> *>(gif->UserData);
  out->insert(out->end(), buf, buf + len);
  return len;
}
// giflib's tables hold a power of two of entries: pad with black.
inline ColorMapObject *makeMap(const std::vector<Rgb> &colors) {
  if (colors.empty()) return nullptr;
  int n = 2;
  while (n < static_cast<int>(colors.size())) n *= 2;
  std::vector<GifColorType> c(static_cast<size_t>(n), GifColorType{0, 0, 0});
  for (size_t i = 0; i < colors.size(); i++) c[i] = GifColorType{colors[i][0], colors[i][1], colors[i][2]};
  return GifMakeMapObject(n, c.data());
}
}  // namespace detail

// The bytes of the file; empty when giflib refuses it.
inline std::vector<unsigned char> writeGif(const GifFile &spec) {
  std::vector<unsigned char> out;
  int err = 0;
  ::GifFileType *gif = EGifOpen(&out, detail::putBytes, &err);
  if (!gif) return {};
  EGifSetGifVersion(gif, spec.gif89);
  ColorMapObject *global = detail::makeMap(spec.global);
  bool ok = EGifPutScreenDesc(gif, spec.sw, spec.sh, 8, spec.background, global) == GIF_OK;
  GifFreeMapObject(global);
  for (const GifFrame &f : spec.frames) {
    if (!ok) break;
    if (f.transparent >= 0) {
      GraphicsControlBlock gcb{};
      gcb.DisposalMode = DISPOSAL_UNSPECIFIED;
      gcb.TransparentColor = f.transparent;
      GifByteType ext[4];
      const size_t len = EGifGCBToExtension(&gcb, ext);
      ok = EGifPutExtension(gif, GRAPHICS_EXT_FUNC_CODE, static_cast<int>(len), ext) == GIF_OK;
    }
    ColorMapObject *local = detail::makeMap(f.local);
    ok = ok && EGifPutImageDesc(gif, f.left, f.top, f.w, f.h, f.interlace, local) == GIF_OK;
    GifFreeMapObject(local);
    std::vector<unsigned char> row(static_cast<size_t>(f.w));
    for (int r : gifRowOrder(f.h, f.interlace)) {
      if (!ok) break;
      std::copy_n(f.pixels.begin() + static_cast<long>(r) * f.w, f.w, row.begin());
      ok = EGifPutLine(gif, row.data(), f.w) == GIF_OK;
    }
  }
  if (EGifCloseFile(gif, &err) != GIF_OK) ok = false;
  return ok ? out : std::vector<unsigned char>{};
}

// A palette image as a one-frame GIF covering the screen.
inline std::vector<unsigned char> gifOf(kroImagePtr im, bool interlace = false, bool gif89 = true) {
  GifFile f;
  f.sw = im->sx;
  f.sh = im->sy;
  f.gif89 = gif89;
  for (int i = 0; i < im->colorsTotal; i++)
    f.global.push_back(Rgb{static_cast<unsigned char>(im->red[i]), static_cast<unsigned char>(im->green[i]),
                           static_cast<unsigned char>(im->blue[i])});
  GifFrame fr;
  fr.w = im->sx;
  fr.h = im->sy;
  fr.interlace = interlace;
  fr.transparent = im->transparent;
  for (int y = 0; y < im->sy; y++)
    for (int x = 0; x < im->sx; x++)
      fr.pixels.push_back(static_cast<unsigned char>(kroImageGetPixel(im, x, y)));
  f.frames.push_back(fr);
  return writeGif(f);
}

// What giflib's own complete decode (DGifSlurp) of the file shows as its
// first image on the screen, built with the library's documented rules:
// the background index around the frame, the frame clipped to the
// screen, indexes past the table counted as black entries, the graphic
// control block's transparent index. Null when giflib refuses the file.
inline Image giflibFirstImage(const std::vector<unsigned char> &bytes) {
  struct Src {
    const std::vector<unsigned char> *b;
    size_t pos;
  } src{&bytes, 0};
  auto get = [](::GifFileType *g, GifByteType *buf, int len) -> int {
    auto *s = static_cast<Src *>(g->UserData);
    const size_t n = std::min(static_cast<size_t>(len), s->b->size() - s->pos);
    std::memcpy(buf, s->b->data() + s->pos, n);
    s->pos += n;
    return static_cast<int>(n);
  };
  int err = 0;
  ::GifFileType *gif = DGifOpen(&src, get, &err);
  if (!gif) return nullptr;
  if (DGifSlurp(gif) != GIF_OK || gif->ImageCount < 1) {
    DGifCloseFile(gif, &err);
    return nullptr;
  }
  const SavedImage &si = gif->SavedImages[0];
  const GifImageDesc &d = si.ImageDesc;
  const ColorMapObject *map = d.ColorMap ? d.ColorMap : gif->SColorMap;
  Image im(map ? kroImageCreate(gif->SWidth, gif->SHeight) : nullptr);
  if (im) {
    const int bg = gif->SColorMap && gif->SBackGroundColor < map->ColorCount ? gif->SBackGroundColor : 0;
    int top = 0;
    for (int y = 0; y < im->sy; y++)
      for (int x = 0; x < im->sx; x++) {
        const int fx = x - d.Left, fy = y - d.Top;
        const int v = fx >= 0 && fy >= 0 && fx < d.Width && fy < d.Height
                          ? si.RasterBits[static_cast<size_t>(fy) * d.Width + fx]
                          : bg;
        kroImageSetPixel(im.get(), x, y, v);
        top = std::max(top, v);
      }
    for (int i = 0; i < std::max(map->ColorCount, top + 1); i++) {
      const bool in = i < map->ColorCount;
      kroImageColorAllocateAlpha(im.get(), in ? map->Colors[i].Red : 0, in ? map->Colors[i].Green : 0,
                                 in ? map->Colors[i].Blue : 0, 0);
    }
    GraphicsControlBlock gcb{};
    gcb.TransparentColor = NO_TRANSPARENT_COLOR;
    for (int k = 0; k < si.ExtensionBlockCount; k++)
      if (si.ExtensionBlocks[k].Function == GRAPHICS_EXT_FUNC_CODE)
        DGifExtensionToGCB(si.ExtensionBlocks[k].ByteCount, si.ExtensionBlocks[k].Bytes, &gcb);
    if (gcb.TransparentColor >= 0 && gcb.TransparentColor < im->colorsTotal) {
      kroImageColorTransparent(im.get(), gcb.TransparentColor);
      im->alpha[gcb.TransparentColor] = KRO_ALPHA_TRANSPARENT;
    }
    kroImageInterlace(im.get(), d.Interlace);
  }
  DGifCloseFile(gif, &err);
  return im;
}

}  // namespace kt

#endif  // KRO_GIF_WRITER_H
