// Fuzz target for the KRO2 decoder, whole and region reads. Invariants: any
// input decodes to NULL or to an image; when the whole image decodes, a
// region read gives exactly its crop (clipped), a stream that cannot seek
// gives the same image as a file, and the image written as KRO2 again, raw
// and compressed, decodes to the same image. The decoder never crashes,
// leaks or reads out of bounds.
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "fuzz_support.h"
#include "kro.h"

namespace {

using namespace kro_fuzz;

// b equals the part of a at (x, y).
bool sameCrop(kroImagePtr a, int x, int y, kroImagePtr b) {
  if (!sameSettings(a, b)) return false;
  for (int j = 0; j < b->sy; j++)
    for (int i = 0; i < b->sx; i++)
      if (kroImageGetPixel(a, x + i, y + j) != kroImageGetPixel(b, i, j)) return false;
  return true;
}

kroImagePtr decode(const void *data, size_t size, const int *rect) {
  FILE *in = fmemopen(const_cast<void *>(data), size, "rb");
  if (!in) return nullptr;
  kroImagePtr im = rect ? kroImageCreateFromKro2Part(in, rect[0], rect[1], rect[2], rect[3])
                        : kroImageCreateFromKro2(in);
  fclose(in);
  return im;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 24) {
    if (size > 0) kroImageDestroy(decode(data, size, nullptr));
    return 0;
  }
  const uint32_t width = be32(data + 12), height = be32(data + 16);
  const bool small = uint64_t{width} * height <= kMaxFuzzPixels;
  kroImagePtr whole = small ? decode(data, size, nullptr) : nullptr;
  if (small) {
    Bytes bytes{data, size, 0};
    FILE *pipe = openUnseekable(&bytes);
    kroImagePtr piped = pipe ? kroImageCreateFromKro2(pipe) : nullptr;
    if (pipe) fclose(pipe);
    if ((whole != nullptr) != (piped != nullptr) ||
        (whole &&
         (piped->sx != whole->sx || piped->sy != whole->sy || !sameCrop(whole, 0, 0, piped))))
      abort();
    kroImageDestroy(piped);
  }

  // Rectangles from the last bytes: one near the image, the edges, and
  // corners that would overflow x + w.
  const uint8_t *t = data + size - 8;
  const int w = static_cast<int>(width > INT_MAX ? INT_MAX : width);
  const int h = static_cast<int>(height > INT_MAX ? INT_MAX : height);
  const int rects[][4] = {
      {t[0] % (w < 200 ? w + 2 : 200) - 1, t[1] % (h < 200 ? h + 2 : 200) - 1, t[2] + 1, t[3] + 1},
      {w - 1 - t[4] % 8, h - 1 - t[5] % 8, t[6] % 16 - 2, t[7] % 16 - 2},
      {INT_MIN + t[0], t[1], INT_MAX, t[2] + 1},
      {t[3], INT_MAX - t[4], t[5] + 1, INT_MAX},
  };
  for (const int *r : rects) {
    kroImagePtr part = decode(data, size, r);
    if (whole) {
      // Clipped as kroImageCreateFromKro2Part documents.
      const int64_t x0 = r[0] > 0 ? r[0] : 0, y0 = r[1] > 0 ? r[1] : 0;
      const int64_t x1 = int64_t{r[0]} + r[2] < w ? int64_t{r[0]} + r[2] : w;
      const int64_t y1 = int64_t{r[1]} + r[3] < h ? int64_t{r[1]} + r[3] : h;
      const bool inside = r[2] > 0 && r[3] > 0 && x0 < x1 && y0 < y1;
      if (inside != (part != nullptr)) abort();
      if (part && (part->sx != x1 - x0 || part->sy != y1 - y0 ||
                   !sameCrop(whole, static_cast<int>(x0), static_cast<int>(y0), part)))
        abort();
    }
    kroImageDestroy(part);
  }
  if (!whole) return 0;

  for (int fmt : {KRO2_FMT_RAW, KRO2_FMT_COMPRESSED}) {
    char *buf = nullptr;
    size_t len = 0;
    FILE *out = open_memstream(&buf, &len);
    kroImageKro2(whole, out, static_cast<int>(t[0] % 80) - 4, fmt);
    fclose(out);
    kroImagePtr again = decode(buf, len, nullptr);
    free(buf);
    if (!again || again->sx != whole->sx || again->sy != whole->sy || !sameCrop(whole, 0, 0, again))
      abort();
    kroImageDestroy(again);
  }
  kroImageDestroy(whole);
  return 0;
}
