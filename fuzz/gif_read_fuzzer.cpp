// GIF decoder fuzz target. Invariant: any input either decodes to nothing
// or to a palette image the size of the declared logical screen, with 2 to
// 256 entries in use, every pixel inside them, a transparent index that is
// an entry with alpha 127 (all others opaque), the same image again when
// read from a stream that cannot seek, no difference from itself, and the
// same pixels as giflib's own LZW decoder (DGifGetLine) gives the first
// frame, placed by the same rules (a file with no colour table at all has
// the grey ramp of its code size); the decoder never crashes, leaks or
// hangs. giflib may accept more (undefined codes, odd code sizes), never
// less.
#include <gif_lib.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "fuzz_support.h"
#include "kro.h"

namespace {

using namespace kro_fuzz;

// The logical screen's width and height, little-endian, follow "GIF89a".
bool declaresHugeImage(const uint8_t *data, size_t size) {
  if (size < 10) return false;
  const uint64_t w = data[6] | (data[7] << 8), h = data[8] | (data[9] << 8);
  return w * h > kMaxFuzzPixels;
}

bool wellFormed(kroImagePtr im, const uint8_t *data) {
  if (im->trueColor || im->sx != (data[6] | (data[7] << 8)) || im->sy != (data[8] | (data[9] << 8)))
    return false;
  if (im->colorsTotal < 2 || im->colorsTotal > KRO_MAX_COLORS) return false;
  if (im->transparent < -1 || im->transparent >= im->colorsTotal) return false;
  for (int i = 0; i < KRO_MAX_COLORS; i++)
    if (im->alpha[i] != (i == im->transparent ? KRO_ALPHA_TRANSPARENT : KRO_ALPHA_OPAQUE)) return false;
  const size_t n = static_cast<size_t>(im->sx) * static_cast<size_t>(im->sy);
  for (size_t i = 0; i < n; i++)
    if (im->pixels[i] >= im->colorsTotal) return false;
  return kroImageCompare(im, im) == 0;
}

struct Mem {
  const uint8_t *data;
  size_t size, pos;
};

int readMem(GifFileType *gif, GifByteType *buf, int len) {
  auto *m = static_cast<Mem *>(gif->UserData);
  const size_t n = std::min(static_cast<size_t>(len), m->size - m->pos);
  std::memcpy(buf, m->data + m->pos, n);
  m->pos += n;
  return static_cast<int>(n);
}

// The first frame decoded by giflib, on the screen: false when giflib
// refuses it; *tooBig (and true) when the frame is too big to bother with.
bool giflibFirstFrame(const uint8_t *data, size_t size, std::vector<unsigned char> *screen, int *colors,
                      int *transparent, bool *noTable, bool *tooBig) {
  Mem mem{data, size, 0};
  int err = 0;
  GifFileType *gif = DGifOpen(&mem, readMem, &err);
  if (!gif) return false;
  bool ok = false;
  int t = -1;
  for (;;) {
    GifRecordType type;
    if (DGifGetRecordType(gif, &type) == GIF_ERROR) break;
    if (type == IMAGE_DESC_RECORD_TYPE) {
      ok = true;
      break;
    }
    if (type != EXTENSION_RECORD_TYPE) break;
    int code = 0;
    GifByteType *block = nullptr;
    if (DGifGetExtension(gif, &code, &block) == GIF_ERROR) break;
    if (code == GRAPHICS_EXT_FUNC_CODE && block && block[0] >= 4) t = (block[1] & 1) ? block[4] : -1;
    while (block && DGifGetExtensionNext(gif, &block) != GIF_ERROR) {
    }
    if (block) break;
  }
  ok = ok && DGifGetImageHeader(gif) != GIF_ERROR;
  const GifImageDesc d = gif->Image;
  const ColorMapObject *map = ok ? (d.ColorMap ? d.ColorMap : gif->SColorMap) : nullptr;
  // giflib reads no further than it must: the header ends with the LZW
  // code size byte.
  const int codeSize = ok && mem.pos > 0 ? data[mem.pos - 1] : 0;
  *noTable = !map;
  ok = ok && (map || (codeSize >= 1 && codeSize <= 8)) && d.Width > 0 && d.Height > 0;
  *tooBig = ok && uint64_t(d.Width) * d.Height > kMaxFuzzPixels;
  ok = ok && !*tooBig;
  std::vector<unsigned char> frame;
  if (ok) {
    frame.resize(size_t(d.Width) * d.Height);
    for (int k = 0; ok && k < d.Height; k++)
      ok = DGifGetLine(gif, frame.data() + size_t(k) * d.Width, d.Width) == GIF_OK;
  }
  if (ok) {
    const int sw = gif->SWidth, sh = gif->SHeight;
    const int entries = map ? map->ColorCount : 1 << codeSize;
    const int bg = map && gif->SColorMap && gif->SBackGroundColor < entries ? gif->SBackGroundColor : 0;
    screen->assign(size_t(sw) * sh, static_cast<unsigned char>(bg));
    std::vector<int> order;
    const int start[4] = {0, 4, 2, 1}, step[4] = {8, 8, 4, 2};
    for (int pass = 0; pass < (d.Interlace ? 4 : 1); pass++)
      for (int r = d.Interlace ? start[pass] : 0; r < d.Height; r += d.Interlace ? step[pass] : 1)
        order.push_back(r);
    for (int k = 0; k < d.Height; k++)
      for (int x = 0; x < d.Width; x++) {
        const int sx = d.Left + x, sy = d.Top + order[size_t(k)];
        if (sx < sw && sy < sh) (*screen)[size_t(sy) * sw + sx] = frame[size_t(k) * d.Width + x];
      }
    const int top = screen->empty() ? 0 : *std::max_element(screen->begin(), screen->end());
    *colors = std::max(entries, top + 1);
    *transparent = t >= 0 && t < *colors ? t : -1;
  }
  DGifCloseFile(gif, &err);
  return ok || *tooBig;
}

bool sameAsGiflib(kroImagePtr im, const uint8_t *data, size_t size) {
  std::vector<unsigned char> screen;
  int colors = 0, transparent = -1;
  bool noTable = false, tooBig = false;
  if (!giflibFirstFrame(data, size, &screen, &colors, &transparent, &noTable, &tooBig)) return false;
  if (tooBig) return true;
  for (int i = 0; noTable && i < colors; i++) {
    const int grey = i * 255 / (colors - 1);
    if (im->red[i] != grey || im->green[i] != grey || im->blue[i] != grey) return false;
  }
  const size_t n = static_cast<size_t>(im->sx) * static_cast<size_t>(im->sy);
  return screen.size() == n && std::memcmp(screen.data(), im->pixels, n) == 0 && colors == im->colorsTotal &&
         transparent == im->transparent;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0 || declaresHugeImage(data, size)) return 0;
  FILE *in = fmemopen(const_cast<uint8_t *>(data), size, "rb");
  if (!in) return 0;
  kroImagePtr im = kroImageCreateFromGif(in);
  fclose(in);

  Bytes bytes{data, size, 0};
  FILE *pipe = openUnseekable(&bytes);
  if (!pipe) abort();
  kroImagePtr again = kroImageCreateFromGif(pipe);
  fclose(pipe);

  if (!im != !again) abort();
  if (im && (!wellFormed(im, data) || !sameImage(im, again) || !sameAsGiflib(im, data, size))) abort();
  kroImageDestroy(again);
  kroImageDestroy(im);
  return 0;
}
