// KRO2 region reads of valid files: an image from the input (a KRO2 file,
// or a description, kro_fuzz::imageFromBytes) written with a chunk side and
// format from the input, then read through rectangles from the input.
// Invariant: each region read, from a file and from a stream that cannot
// seek, is exactly the rectangle's crop of the whole read, clipped to the
// image, and NULL exactly when nothing of the rectangle lies inside.
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "fuzz_support.h"
#include "kro.h"

using namespace kro_fuzz;

namespace {

kroImagePtr readKro2(FILE *in) { return kroImageCreateFromKro2(in); }

bool sameCrop(kroImagePtr whole, int x, int y, kroImagePtr part) {
  if (!sameSettings(whole, part)) return false;
  for (int j = 0; j < part->sy; j++)
    for (int i = 0; i < part->sx; i++)
      if (kroImageGetPixel(whole, x + i, y + j) != kroImageGetPixel(part, i, j)) return false;
  return true;
}

void checkRegion(const char *buf, size_t len, kroImagePtr whole, int x, int y, int w, int h) {
  const int64_t x0 = x > 0 ? x : 0, y0 = y > 0 ? y : 0;
  const int64_t x1 = int64_t{x} + w < whole->sx ? int64_t{x} + w : whole->sx;
  const int64_t y1 = int64_t{y} + h < whole->sy ? int64_t{y} + h : whole->sy;
  const bool inside = w > 0 && h > 0 && x0 < x1 && y0 < y1;
  kroImagePtr part = decodeMemory(buf, len, [&](FILE *in) { return kroImageCreateFromKro2Part(in, x, y, w, h); });
  Bytes bytes{reinterpret_cast<const uint8_t *>(buf), len, 0};
  FILE *pipe = openUnseekable(&bytes);
  kroImagePtr piped = pipe ? kroImageCreateFromKro2Part(pipe, x, y, w, h) : nullptr;
  if (pipe) fclose(pipe);
  for (kroImagePtr p : {part, piped}) {
    if (inside != (p != nullptr)) abort();
    if (p && (p->sx != x1 - x0 || p->sy != y1 - y0 ||
              !sameCrop(whole, static_cast<int>(x0), static_cast<int>(y0), p)))
      abort();
  }
  kroImageDestroy(part);
  kroImageDestroy(piped);
}

int32_t s32(const uint8_t *p) { return static_cast<int32_t>(be32(p)); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  // The last 20 bytes: chunk side, format, and two rectangles, one near the
  // image and one of any 32-bit values.
  if (size < 24) return 0;
  const uint8_t *t = data + size - 20;
  const int cs = t[0] < 240 ? t[0] % 70 - 3 : 1000 + (t[0] - 240) * 4;
  const int fmt = t[1] % 3;

  const bool isKro2 = std::memcmp(data, "\x8bKR2\r\n\x1a\n", 8) == 0;
  if (isKro2 && uint64_t{be32(data + 12)} * be32(data + 16) > kMaxFuzzPixels) return 0;
  Reader r{data, size - 20};
  kroImagePtr src = isKro2 ? decodeMemory(data, size, readKro2) : imageFromBytes(&r);
  if (!src) return 0;
  char *buf = nullptr;
  const size_t len = encodeToMemory(&buf, [&](FILE *out) { kroImageKro2(src, out, cs, fmt); });
  kroImagePtr whole = decodeMemory(buf, len, readKro2);
  if (!whole) abort();

  const int sx = whole->sx, sy = whole->sy;
  checkRegion(buf, len, whole, static_cast<int8_t>(t[2]) % (sx + 8), static_cast<int8_t>(t[3]) % (sy + 8),
              t[4] % (sx + 4) - 1, t[5] % (sy + 4) - 1);
  checkRegion(buf, len, whole, t[6] % sx, t[7] % sy, 1, 1);
  checkRegion(buf, len, whole, s32(t + 8), s32(t + 12), s32(t + 16), static_cast<int8_t>(t[19]) * 1000003);
  checkRegion(buf, len, whole, INT_MIN + t[2], t[3], INT_MAX, INT_MAX - t[4]);

  free(buf);
  kroImageDestroy(whole);
  kroImageDestroy(src);
  return 0;
}
