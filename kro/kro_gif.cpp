// GIF: the first image of a file, decoded through giflib.
#include "kro_internal.h"

#include <gif_lib.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

namespace kro::detail {
namespace {

// giflib reads through this, so nothing depends on the stream having a
// file descriptor, and the data budget can stop a stream that never ends.
struct Source {
  FILE *in;
  uint64_t used = 0;
  uint64_t limit = UINT64_MAX;
  unsigned char head[6] = {};
};

int readSource(GifFileType *gif, GifByteType *buf, int len) {
  auto *s = static_cast<Source *>(gif->UserData);
  if (len <= 0) return 0;
  const uint64_t room = s->limit - s->used;
  const size_t want = static_cast<uint64_t>(len) < room ? static_cast<size_t>(len) : static_cast<size_t>(room);
  const size_t got = want ? std::fread(buf, 1, want, s->in) : 0;
  for (size_t i = 0; i < got && s->used + i < sizeof s->head; i++) s->head[s->used + i] = buf[i];
  s->used += got;
  return static_cast<int>(got);
}

struct GifCloser {
  void operator()(GifFileType *gif) const {
    int err = 0;
    DGifCloseFile(gif, &err);
  }
};
using Gif = std::unique_ptr<GifFileType, GifCloser>;

// Walks the records before the first image descriptor, keeping the
// transparent index of the last graphic control extension (-1 when it has
// none). False when the file ends, breaks or exceeds the extension limits
// before an image.
bool skipToImage(GifFileType *gif, int *transparent) {
  *transparent = -1;
  uint64_t bytes = 0;
  for (unsigned records = 0;; records++) {
    GifRecordType type = UNDEFINED_RECORD_TYPE;
    if (DGifGetRecordType(gif, &type) == GIF_ERROR) return false;
    if (type == IMAGE_DESC_RECORD_TYPE) return true;
    if (type != EXTENSION_RECORD_TYPE || records >= kGifMaxExtensions) return false;
    int code = 0;
    GifByteType *block = nullptr;
    if (DGifGetExtension(gif, &code, &block) == GIF_ERROR) return false;
    // Graphic control block: packed flags, delay (2 bytes), transparent index.
    if (code == GRAPHICS_EXT_FUNC_CODE && block && block[0] >= 4)
      *transparent = (block[1] & 0x01) ? block[4] : -1;
    while (block) {
      bytes += block[0] + 1u;
      if (bytes > kGifMaxExtensionBytes) return false;
      if (DGifGetExtensionNext(gif, &block) == GIF_ERROR) return false;
    }
  }
}

// Decodes the frame's rows onto the screen-sized image. Rows arrive in
// interlace order when the frame is interlaced; a row that lies wholly on
// the screen is decoded in place, others go through `scratch` and only the
// part on the screen is kept.
bool readFrame(GifFileType *gif, kroImagePtr im, const GifImageDesc &d) {
  const int sx = im->sx, sy = im->sy;
  const size_t stride = static_cast<size_t>(sx);
  unsigned char *const px = im->pixels;
  if (!d.Interlace && d.Left == 0 && d.Width == sx && d.Top + d.Height <= sy)
    return DGifGetLine(gif, px + static_cast<size_t>(d.Top) * stride, d.Width * d.Height) == GIF_OK;

  const bool fitsX = d.Left + d.Width <= sx;
  const int visible = d.Left >= sx ? 0 : std::min(d.Width, sx - d.Left);
  std::vector<unsigned char> scratch;
  static const int kPassStart[4] = {0, 4, 2, 1}, kPassStep[4] = {8, 8, 4, 2};
  const int passes = d.Interlace ? 4 : 1;
  for (int p = 0; p < passes; p++) {
    const int start = d.Interlace ? kPassStart[p] : 0, step = d.Interlace ? kPassStep[p] : 1;
    for (int r = start; r < d.Height; r += step) {
      const int y = d.Top + r;
      unsigned char *row = y < sy ? px + static_cast<size_t>(y) * stride : nullptr;
      if (row && fitsX) {
        if (DGifGetLine(gif, row + d.Left, d.Width) == GIF_ERROR) return false;
        continue;
      }
      if (scratch.empty()) scratch.resize(static_cast<size_t>(d.Width));
      if (DGifGetLine(gif, scratch.data(), d.Width) == GIF_ERROR) return false;
      if (row && visible > 0) std::memcpy(row + d.Left, scratch.data(), static_cast<size_t>(visible));
    }
  }
  return true;
}

kroImagePtr gifRead(FILE *in) {
  Source src{in};
  int err = 0;
  Gif gif(DGifOpen(&src, readSource, &err));
  if (!gif) return nullptr;
  if (std::memcmp(src.head, "GIF87a", 6) != 0 && std::memcmp(src.head, "GIF89a", 6) != 0)
    return nullptr;
  const int sx = gif->SWidth, sy = gif->SHeight;
  if (!validSize(sx, sy)) return nullptr;

  int transparent = -1;
  if (!skipToImage(gif.get(), &transparent)) return nullptr;
  // The header only: DGifGetImageDesc would also start a saved-image list.
  if (DGifGetImageHeader(gif.get()) == GIF_ERROR) return nullptr;
  const GifImageDesc d = gif->Image;
  const ColorMapObject *map = d.ColorMap ? d.ColorMap : gif->SColorMap;
  if (!map || !map->Colors || map->ColorCount < 2 || map->ColorCount > KRO_MAX_COLORS) return nullptr;
  if (d.Width < 1 || d.Height < 1 || d.Left < 0 || d.Top < 0) return nullptr;
  const uint64_t frame = static_cast<uint64_t>(d.Width) * static_cast<uint64_t>(d.Height);
  if (frame > KRO_MAX_PIXELS) return nullptr;
  src.limit = src.used + frame * kGifDataBytesPerPixel + kGifDataSlack;

  OwnedImage im(newImage(sx, sy, false));
  if (!im) return nullptr;
  const size_t count = static_cast<size_t>(sx) * static_cast<size_t>(sy);
  const bool covers = d.Left == 0 && d.Top == 0 && d.Width >= sx && d.Height >= sy;
  if (!covers) {
    // The background index names an entry of the global table; it is used
    // when the frame's table has that entry too.
    const int bg = gif->SColorMap && gif->SBackGroundColor < map->ColorCount ? gif->SBackGroundColor : 0;
    std::memset(im->pixels, bg, count);
  }
  if (!readFrame(gif.get(), im.get(), d)) return nullptr;

  unsigned char top = 0;
  for (size_t i = 0; i < count; i++) top = std::max(top, im->pixels[i]);
  // Indexes past the colour table count as entries (opaque black, as
  // newImage left them), so every pixel has a colour.
  im->colorsTotal = std::max(map->ColorCount, top + 1);
  for (int i = 0; i < map->ColorCount; i++) {
    im->red[i] = map->Colors[i].Red;
    im->green[i] = map->Colors[i].Green;
    im->blue[i] = map->Colors[i].Blue;
  }
  // An index no pixel can have names nothing and is dropped.
  if (transparent >= 0 && transparent < im->colorsTotal) {
    im->transparent = transparent;
    im->alpha[transparent] = KRO_ALPHA_TRANSPARENT;
  }
  im->interlace = d.Interlace ? 1 : 0;
  return im.release();
}

}  // namespace
}  // namespace kro::detail

using namespace kro::detail;

extern "C" {

kroImagePtr kroImageCreateFromGif(FILE *in) {
  if (!in) return nullptr;
  return guard<kroImagePtr>(nullptr, [&] { return gifRead(in); });
}

}  // extern "C"
