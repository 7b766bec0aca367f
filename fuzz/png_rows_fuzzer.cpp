// PNG row reader fuzz target. Invariant: the row reader and
// kroImageCreateFromPng take and refuse the same inputs, and give the same
// size, type, interlace flag, palette and pixels; rows come in batches of
// a size the input picks. Neither crashes, leaks or hangs.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fuzz_support.h"
#include "kro.h"
#include "kro_png_rows.h"
#include "png_mutator.h"

namespace {

using namespace kro_fuzz;

bool declaresHugeImage(const uint8_t *data, size_t size) {
  return size >= 24 && uint64_t{be32(data + 16)} * be32(data + 20) > kMaxFuzzPixels;
}

// The whole image through the row reader, or null where it refuses.
kroImagePtr readByRows(const uint8_t *data, size_t size, int batch) {
  FILE *in = fmemopen(const_cast<uint8_t *>(data), size, "rb");
  if (!in) abort();
  kro::detail::PngRowReader rd;
  kroImagePtr im = nullptr;
  if (rd.open(in)) {
    const int sx = rd.width(), sy = rd.height();
    im = rd.isTrueColor() ? kroImageCreateTrueColor(sx, sy) : kroImageCreate(sx, sy);
    if (!im) abort();  // within kMaxFuzzPixels
    im->interlace = rd.interlaced() ? 1 : 0;
    const size_t rowBytes = static_cast<size_t>(sx) * (im->trueColor ? sizeof(int) : 1);
    auto *px = im->trueColor ? reinterpret_cast<unsigned char *>(im->tpixels) : im->pixels;
    bool ok = true;
    for (int y = 0; y < sy && ok; y += batch) {
      const int n = batch < sy - y ? batch : sy - y;
      ok = rd.readRows(px + static_cast<size_t>(y) * rowBytes, n);
    }
    if (ok && rd.finish()) {
      rd.palette(im);
    } else {
      kroImageDestroy(im);
      im = nullptr;
    }
  }
  fclose(in);
  return im;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0 || declaresHugeImage(data, size)) return 0;
  kroImagePtr whole = decodeMemory(data, size, kroImageCreateFromPng);
  const int batch = 1 + data[size - 1] % 9;
  kroImagePtr rows = readByRows(data, size, batch);
  if (!whole != !rows) abort();
  if (whole && !sameImage(whole, rows)) abort();
  kroImageDestroy(whole);
  kroImageDestroy(rows);
  return 0;
}
