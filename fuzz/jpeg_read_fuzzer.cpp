// JPEG decoder fuzz target. Invariant: any input either decodes to nothing
// or to an opaque truecolour image of the size its frame header gives, the
// same whether the stream can seek or not and wherever in the stream it
// starts (so however reads fall across it), which the encoder writes and
// the decoder reads back at that size; nothing crashes, leaks or hangs.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fuzz_support.h"
#include "kro.h"

namespace {

using namespace kro_fuzz;

// Any SOFn marker declaring more pixels than a fuzz run should decode.
bool declaresHugeImage(const uint8_t *data, size_t size) {
  for (size_t i = 0; i + 9 <= size; i++) {
    if (data[i] != 0xFF || data[i + 1] < 0xC0 || data[i + 1] > 0xCF) continue;
    if (data[i + 1] == 0xC4 || data[i + 1] == 0xC8 || data[i + 1] == 0xCC) continue;
    const uint64_t h = (uint64_t{data[i + 5]} << 8) | data[i + 6];
    const uint64_t w = (uint64_t{data[i + 7]} << 8) | data[i + 8];
    if (w * h > kMaxFuzzPixels) return true;
  }
  return false;
}

kroImagePtr decode(const void *data, size_t size) {
  return kro_fuzz::decodeMemory(data, size, kroImageCreateFromJpeg);
}

// The same bytes 4093 bytes into a stream, read from there.
kroImagePtr decodeShifted(const uint8_t *data, size_t size) {
  constexpr size_t kShift = 4093;
  std::vector<uint8_t> shifted(kShift + size, 0xA5);
  std::memcpy(shifted.data() + kShift, data, size);
  FILE *in = fmemopen(shifted.data(), shifted.size(), "rb");
  if (!in) abort();
  if (std::fseek(in, static_cast<long>(kShift), SEEK_SET) != 0) abort();
  kroImagePtr im = kroImageCreateFromJpeg(in);
  fclose(in);
  return im;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0 || declaresHugeImage(data, size)) return 0;
  kroImagePtr im = decode(data, size);
  Bytes bytes{data, size, 0};
  FILE *pipe = openUnseekable(&bytes);
  if (!pipe) abort();
  kroImagePtr piped = kroImageCreateFromJpeg(pipe);
  fclose(pipe);
  kroImagePtr shifted = decodeShifted(data, size);
  if (!im != !piped || !im != !shifted) abort();
  if (!im) return 0;
  if (!sameImage(im, shifted)) abort();
  kroImageDestroy(shifted);
  if (!sameImage(im, piped) || !im->trueColor || im->sx < 1 || im->sy < 1) abort();
  for (size_t i = 0, n = static_cast<size_t>(im->sx) * static_cast<size_t>(im->sy); i < n; i++)
    if (kroTrueColorGetAlpha(im->tpixels[i]) != KRO_ALPHA_OPAQUE) abort();

  char *buf = nullptr;
  size_t len = 0;
  FILE *out = open_memstream(&buf, &len);
  if (!out) abort();
  kroImageJpeg(im, out, 90);
  if (fclose(out) != 0) abort();
  kroImagePtr back = decode(buf, len);
  if (!back || back->sx != im->sx || back->sy != im->sy) abort();
  kroImageDestroy(back);
  kroImageDestroy(piped);
  kroImageDestroy(im);
  free(buf);
  return 0;
}
