// PNG decoder fuzz target. Invariant: any input either decodes to nothing
// or to an image that, encoded as PNG and decoded again, comes back with
// the same size, type, interlace flag, palette and pixels, and with the
// same transparent index, the first fully transparent palette entry; the
// decoder never crashes, leaks or hangs.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "kro.h"

namespace {

// The decoder accepts up to 2^28 pixels; a tiny input declaring that many
// would spend each run on a 1 GiB image, so such headers are skipped.
constexpr uint64_t kMaxFuzzPixels = uint64_t{1} << 22;

uint32_t be32(const uint8_t *p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

// IHDR must come first, so its width and height sit at bytes 16-23.
bool declaresHugeImage(const uint8_t *data, size_t size) {
  return size >= 24 && uint64_t{be32(data + 16)} * be32(data + 20) > kMaxFuzzPixels;
}

int firstClearEntry(kroImagePtr im) {
  for (int i = 0; i < im->colorsTotal; i++)
    if (im->alpha[i] == KRO_ALPHA_TRANSPARENT) return i;
  return -1;
}

bool sameImage(kroImagePtr a, kroImagePtr b) {
  if (a->sx != b->sx || a->sy != b->sy || a->trueColor != b->trueColor || a->interlace != b->interlace)
    return false;
  if (b->transparent != a->transparent) return false;
  if (a->transparent != (a->trueColor ? -1 : firstClearEntry(a))) return false;
  const size_t count = static_cast<size_t>(a->sx) * static_cast<size_t>(a->sy);
  if (a->trueColor) return std::memcmp(a->tpixels, b->tpixels, count * sizeof(int)) == 0;
  if (a->colorsTotal != b->colorsTotal) return false;
  for (int i = 0; i < a->colorsTotal; i++)
    if (a->red[i] != b->red[i] || a->green[i] != b->green[i] || a->blue[i] != b->blue[i] ||
        a->alpha[i] != b->alpha[i])
      return false;
  return std::memcmp(a->pixels, b->pixels, count) == 0;
}

kroImagePtr decode(const void *data, size_t size) {
  FILE *in = fmemopen(const_cast<void *>(data), size, "rb");
  if (!in) return nullptr;
  kroImagePtr im = kroImageCreateFromPng(in);
  fclose(in);
  return im;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0 || declaresHugeImage(data, size)) return 0;
  kroImagePtr im = decode(data, size);
  if (!im) return 0;

  char *buf = nullptr;
  size_t len = 0;
  FILE *out = open_memstream(&buf, &len);
  if (!out) abort();
  kroImagePng(im, out);
  if (fclose(out) != 0) abort();
  kroImagePtr back = decode(buf, len);
  if (!back || !sameImage(im, back)) abort();
  kroImageDestroy(back);
  kroImageDestroy(im);
  free(buf);
  return 0;
}
