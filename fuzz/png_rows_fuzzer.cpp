// PNG row reader fuzz target. Invariant: the row reader and
// kroImageCreateFromPng take and refuse the same inputs, and give the same
// size, type, interlace flag, palette and pixels; rows come in batches of
// a size the input picks. Neither crashes, leaks or hangs. One difference
// is allowed: a zlib stream whose only fault comes after the last row, a
// wrong checksum or an end that never comes, which the reader refuses and
// libpng may not see. Read again through the reader's inflating thread
// (two threads, every picture), the verdict and pixels are the same.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <zlib.h>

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

// Whether the IDAT stream inflates without damage but for its end: a
// wrong Adler-32, or data that stops before the stream does. After the
// last row libpng reads on only while each read gives output, so tiny IDAT
// chunks (a 2-byte last chunk, or a byte that completes no symbol) hide
// either; the row reader reads on to the end and refuses such a file,
// which the tools then take to the whole decoder.
bool onlyTheEndIsWrong(const uint8_t *data, size_t size) {
  std::vector<unsigned char> idat;
  for (size_t at = 8; at + 12 <= size;) {
    const uint32_t len = be32(data + at);
    if (len > size - at - 12) break;
    if (std::memcmp(data + at + 4, "IDAT", 4) == 0) idat.insert(idat.end(), data + at + 8, data + at + 8 + len);
    at += 12 + len;
  }
  z_stream z{};
  if (idat.empty() || inflateInit(&z) != Z_OK) return false;
  unsigned char sink[1 << 14];
  z.next_in = idat.data();
  z.avail_in = static_cast<uInt>(idat.size());
  int ret = Z_OK;
  while (ret == Z_OK) {
    z.next_out = sink;
    z.avail_out = sizeof sink;
    ret = inflate(&z, Z_NO_FLUSH);
  }
  const bool checksum = ret == Z_DATA_ERROR && z.msg && std::strcmp(z.msg, "incorrect data check") == 0;
  const bool cut = ret == Z_BUF_ERROR && z.avail_in == 0;
  inflateEnd(&z);
  return checksum || cut;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0 || declaresHugeImage(data, size)) return 0;
  kroImagePtr whole = decodeMemory(data, size, kroImageCreateFromPng);
  const int batch = 1 + data[size - 1] % 9;
  kroImagePtr rows = readByRows(data, size, batch);
  if (!whole != !rows && !(whole && onlyTheEndIsWrong(data, size))) abort();
  if (whole && rows && !sameImage(whole, rows)) abort();
  kroSetThreads(2);
  const size_t minimum = kro::detail::setPngRowPipelineMinimum(0);
  kroImagePtr overlapped = readByRows(data, size, batch);
  kro::detail::setPngRowPipelineMinimum(minimum);
  kroSetThreads(-1);
  if (!rows != !overlapped || (rows && !sameImage(rows, overlapped))) abort();
  kroImageDestroy(whole);
  kroImageDestroy(rows);
  kroImageDestroy(overlapped);
  return 0;
}
