// KRO2 round trip, raw and compressed, with the chunk side and format code
// taken from the input. The input is a KRO2 file, or else the description
// of an image made through the public calls (kro_fuzz::imageFromBytes).
// Invariants: the image written as KRO2 reads back as the writer documents
// (sameAsWritten), with the chunk side and format code it documents in the
// header; that image written again with another chunk side and the other
// format reads back exactly; a stream that cannot seek reads the same.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "fuzz_support.h"
#include "kro.h"

using namespace kro_fuzz;

namespace {

kroImagePtr readKro2(FILE *in) { return kroImageCreateFromKro2(in); }

// The side the writer stores for `cs`: the documented clamp, then doubled
// until the chunk count fits.
uint32_t storedSide(int cs, int sx, int sy) {
  uint64_t side = cs < 1 ? KRO2_DEFAULT_CHUNK : cs > KRO2_MAX_CHUNK ? KRO2_MAX_CHUNK : cs;
  while (((sx + side - 1) / side) * ((sy + side - 1) / side) > (uint64_t{1} << 20)) side *= 2;
  return static_cast<uint32_t>(side);
}

// Writes `im` with (cs, fmt), checks the header and reads it back.
kroImagePtr throughKro2(kroImagePtr im, int cs, int fmt) {
  char *buf = nullptr;
  const size_t len = encodeToMemory(&buf, [&](FILE *out) { kroImageKro2(im, out, cs, fmt); });
  const auto *b = reinterpret_cast<const uint8_t *>(buf);
  if (len < 36 || b[11] != (fmt == KRO2_FMT_RAW ? 1 : 2) || be32(b + 20) != storedSide(cs, im->sx, im->sy))
    abort();
  kroImagePtr back = decodeMemory(buf, len, readKro2);
  Bytes bytes{b, len, 0};
  FILE *pipe = openUnseekable(&bytes);
  kroImagePtr piped = pipe ? kroImageCreateFromKro2(pipe) : nullptr;
  if (pipe) fclose(pipe);
  if (!back || !piped || !sameImage(back, piped)) abort();
  kroImageDestroy(piped);
  free(buf);
  return back;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 4) return 0;
  // The last four bytes choose the two chunk sides and format codes: small
  // sides mostly (many edge chunks), the out-of-range ones sometimes.
  const uint8_t *t = data + size - 4;
  const int cs1 = t[0] < 240 ? t[0] % 70 - 3 : 1000 + (t[0] - 240) * 4;
  const int cs2 = t[1] < 240 ? t[1] % 70 - 3 : 1000 + (t[1] - 240) * 4;
  const int fmt1 = t[2] % 4, fmt2 = fmt1 == KRO2_FMT_RAW ? KRO2_FMT_COMPRESSED : KRO2_FMT_RAW;
  (void)t[3];

  const bool isKro2 = size >= 8 && std::memcmp(data, "\x8bKR2\r\n\x1a\n", 8) == 0;
  if (isKro2 && size >= 20 && uint64_t{be32(data + 12)} * be32(data + 16) > kMaxFuzzPixels) return 0;
  Reader r{data, size - 4};
  kroImagePtr src = isKro2 ? decodeMemory(data, size, readKro2) : imageFromBytes(&r);
  if (!src) return 0;

  kroImagePtr a = throughKro2(src, cs1, fmt1);
  if (!sameAsWritten(src, a)) abort();
  kroImagePtr b = throughKro2(a, cs2, fmt2);
  if (!sameImage(a, b)) abort();

  kroImageDestroy(b);
  kroImageDestroy(a);
  kroImageDestroy(src);
  return 0;
}
