// Helpers shared by the fuzz targets.
#ifndef KRO_FUZZ_SUPPORT_H
#define KRO_FUZZ_SUPPORT_H

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "kro.h"

namespace kro_fuzz {

// Decoding more than this many pixels only slows the fuzzer down.
constexpr uint64_t kMaxFuzzPixels = uint64_t{1} << 22;

inline uint32_t be32(const uint8_t *p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

// Same type, palette, transparent index and interlace flag.
inline bool sameSettings(kroImagePtr a, kroImagePtr b) {
  if (a->trueColor != b->trueColor || a->colorsTotal != b->colorsTotal ||
      a->transparent != b->transparent || a->interlace != b->interlace)
    return false;
  for (int i = 0; i < a->colorsTotal; i++)
    if (a->red[i] != b->red[i] || a->green[i] != b->green[i] || a->blue[i] != b->blue[i] ||
        a->alpha[i] != b->alpha[i])
      return false;
  return true;
}

// Same settings, size and pixels.
inline bool sameImage(kroImagePtr a, kroImagePtr b) {
  if (a->sx != b->sx || a->sy != b->sy || !sameSettings(a, b)) return false;
  const size_t n = static_cast<size_t>(a->sx) * static_cast<size_t>(a->sy);
  return a->trueColor ? std::memcmp(a->tpixels, b->tpixels, n * sizeof(int)) == 0
                      : std::memcmp(a->pixels, b->pixels, n) == 0;
}

// The same bytes as a stream that cannot seek, like a pipe.
struct Bytes {
  const uint8_t *data;
  size_t size, pos;
};

inline FILE *openUnseekable(Bytes *b) {
  cookie_io_functions_t io{};
  io.read = [](void *c, char *buf, size_t n) -> ssize_t {
    auto *s = static_cast<Bytes *>(c);
    n = n < s->size - s->pos ? n : s->size - s->pos;
    std::memcpy(buf, s->data + s->pos, n);
    s->pos += n;
    return static_cast<ssize_t>(n);
  };
  return fopencookie(b, "r", io);
}

}  // namespace kro_fuzz

#endif  // KRO_FUZZ_SUPPORT_H
