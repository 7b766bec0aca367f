// KRO round trip. The input is a KRO file, or else the description of an
// image made through the public calls (kro_fuzz::imageFromBytes), which
// reaches images no decoder returns: pixels past colorsTotal, palette alpha
// over 127, transparent values outside the palette, bit 31 in truecolour
// pixels. Invariants: the image written as KRO reads back as the writer
// documents (sameAsWritten); that image written again reads back exactly
// and in exactly the same bytes; a stream that cannot seek reads the same.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "fuzz_support.h"
#include "kro.h"

using namespace kro_fuzz;

namespace {

kroImagePtr readKro(FILE *in) { return kroImageCreateFromKro(in); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const bool isKro = size >= 8 && std::memcmp(data, "\x8bKRO\r\n\x1a\n", 8) == 0;
  if (isKro && size >= 20 && uint64_t{be32(data + 12)} * be32(data + 16) > kMaxFuzzPixels) return 0;
  Reader r{data, size};
  kroImagePtr src = isKro ? decodeMemory(data, size, readKro) : imageFromBytes(&r);
  if (!src) return 0;

  char *first = nullptr;
  const size_t firstLen = encodeToMemory(&first, [&](FILE *out) { kroImageKro(src, out); });
  kroImagePtr a = decodeMemory(first, firstLen, readKro);
  if (!a || !sameAsWritten(src, a)) abort();

  Bytes bytes{reinterpret_cast<const uint8_t *>(first), firstLen, 0};
  FILE *pipe = openUnseekable(&bytes);
  kroImagePtr piped = pipe ? kroImageCreateFromKro(pipe) : nullptr;
  if (pipe) fclose(pipe);
  if (!piped || !sameImage(a, piped)) abort();

  char *second = nullptr;
  const size_t secondLen = encodeToMemory(&second, [&](FILE *out) { kroImageKro(a, out); });
  kroImagePtr b = decodeMemory(second, secondLen, readKro);
  if (!b || !sameImage(a, b)) abort();
  if (secondLen != firstLen || std::memcmp(first, second, firstLen) != 0) abort();

  free(first);
  free(second);
  kroImageDestroy(piped);
  kroImageDestroy(b);
  kroImageDestroy(a);
  kroImageDestroy(src);
  return 0;
}
