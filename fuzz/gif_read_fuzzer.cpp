// GIF decoder fuzz target. Invariant: any input either decodes to nothing
// or to a palette image the size of the declared logical screen, with 2 to
// 256 entries in use, every pixel inside them, a transparent index that is
// an entry with alpha 127 (all others opaque), the same image again when
// read from a stream that cannot seek, and no difference from itself; the
// decoder never crashes, leaks or hangs.
#include <cstdint>
#include <cstdio>
#include <cstdlib>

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
  if (im && (!wellFormed(im, data) || !sameImage(im, again))) abort();
  kroImageDestroy(again);
  kroImageDestroy(im);
  return 0;
}
