// PNG decoder fuzz target. Invariant: any input either decodes to nothing
// or to an image that, encoded as PNG and decoded again, comes back with
// the same size, type, interlace flag, palette and pixels, and with the
// same transparent index, the first fully transparent palette entry; the
// decoder never crashes, leaks or hangs.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "fuzz_support.h"
#include "kro.h"
#include "png_mutator.h"

namespace {

using namespace kro_fuzz;

// IHDR must come first, so its width and height sit at bytes 16-23.
bool declaresHugeImage(const uint8_t *data, size_t size) {
  return size >= 24 && uint64_t{be32(data + 16)} * be32(data + 20) > kMaxFuzzPixels;
}

int firstClearEntry(kroImagePtr im) {
  for (int i = 0; i < im->colorsTotal; i++)
    if (im->alpha[i] == KRO_ALPHA_TRANSPARENT) return i;
  return -1;
}

bool sameAfterRoundTrip(kroImagePtr a, kroImagePtr b) {
  return sameImage(a, b) && a->transparent == (a->trueColor ? -1 : firstClearEntry(a));
}

kroImagePtr decode(const void *data, size_t size) {
  return kro_fuzz::decodeMemory(data, size, kroImageCreateFromPng);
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
  if (!back || !sameAfterRoundTrip(im, back)) abort();
  kroImageDestroy(back);
  kroImageDestroy(im);
  free(buf);
  return 0;
}
