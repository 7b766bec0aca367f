// Helpers shared by the fuzz targets.
#ifndef KRO_FUZZ_SUPPORT_H
#define KRO_FUZZ_SUPPORT_H

#include <cstdint>
#include <cstdio>
#include <cstdlib>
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


// Reads the fuzz input from the front, then zeros once it runs out.
struct Reader {
  const uint8_t *data;
  size_t size, pos = 0;
  uint8_t u8() { return pos < size ? data[pos++] : 0; }
  uint32_t u16() { return uint32_t{u8()} << 8 | u8(); }
  uint32_t u32() { return u16() << 16 | u16(); }
  bool empty() const { return pos >= size; }
};

// An image made through the public calls from the fuzz input: kind, size,
// palette (alpha up to 255, which the calls clamp), pixels that may use
// entries at or past colorsTotal, any transparent value and the interlace
// flag. Sizes stay small so runs stay fast; long thin images meet the
// edge cases of chunking and filtering. NULL for an input
// too short to say anything.
inline kroImagePtr imageFromBytes(Reader *r) {
  if (r->size < 4) return nullptr;
  const uint8_t mode = r->u8();
  const bool trueColor = mode & 1;
  int sx = 1 + r->u8() % 32, sy = 1 + r->u8() % 32;
  // Long and thin, past the largest chunk side, one time in four.
  if ((mode & 6) == 2) sx = 1 + static_cast<int>(r->u16() % 1100), sy = 1 + sy % 2;
  if ((mode & 6) == 4) sy = 1 + static_cast<int>(r->u16() % 1100), sx = 1 + sx % 2;
  kroImagePtr im = trueColor ? kroImageCreateTrueColor(sx, sy) : kroImageCreate(sx, sy);
  if (!im) return nullptr;
  const int colors = trueColor ? 0 : 1 + r->u8();
  for (int i = 0; i < colors && i < KRO_MAX_COLORS; i++) {
    const uint8_t red = r->u8(), green = r->u8(), blue = r->u8(), a = r->u8();
    kroImageColorAllocateAlpha(im, red, green, blue, a);
  }
  // Pixels repeat the rest of the input, so a short input still fills a
  // large image with a pattern.
  const size_t start = r->pos;
  const size_t left = r->size > start ? r->size - start : 0;
  size_t at = 0;
  auto next = [&]() -> uint8_t { return left ? r->data[start + at++ % left] : 0; };
  for (int y = 0; y < sy; y++)
    for (int x = 0; x < sx; x++) {
      if (trueColor) {
        const uint32_t c = uint32_t{next()} << 24 | uint32_t{next()} << 16 | uint32_t{next()} << 8 | next();
        // Mostly valid alpha; sometimes bit 31 and alpha 128..255, which a
        // writer must store as documented.
        kroImageSetPixel(im, x, y, static_cast<int>((mode & 8) ? c : c & 0x7FFFFFFFu));
      } else {
        const int index = next();
        kroImageSetPixel(im, x, y, (mode & 8) ? index : index % colors);
      }
    }
  if (mode & 16) kroImageInterlace(im, 1);
  if (mode & 32) {
    const uint8_t t = r->data[(start + 1) % r->size];
    kroImageColorTransparent(im, trueColor ? kroImageGetPixel(im, 0, 0) : (mode & 64) ? t * 3 - 300 : t);
  }
  return im;
}

// The bytes an encoder writes to a memory stream; the caller frees *buf.
template <class Encode>
size_t encodeToMemory(char **buf, Encode &&fn) {
  size_t len = 0;
  *buf = nullptr;
  FILE *out = open_memstream(buf, &len);
  if (!out) abort();
  fn(out);
  if (fclose(out) != 0) abort();
  return len;
}

// An error text the library hands out must be printable, for the tools
// print it as it is.
inline bool printableText(const char *s) {
  for (; *s; s++)
    if (*s < 0x20 || *s > 0x7e) return false;
  return true;
}

// Runs a decoder on bytes through a seekable memory stream.
template <class Decode>
kroImagePtr decodeMemory(const void *data, size_t size, Decode &&fn) {
  if (size == 0) return nullptr;  // fmemopen needs at least one byte
  FILE *in = fmemopen(const_cast<void *>(data), size, "rb");
  if (!in) return nullptr;
  kroImagePtr im = fn(in);
  fclose(in);
  return im;
}

// What the KRO and KRO2 writers promise: `got`, read back from what they
// wrote for `src`, holds `src` as documented in docs/formats.md: the
// palette grown to cover every index used, a transparent index outside
// -1 .. 255 dropped, palette alpha clamped to 0 .. 127, and truecolour
// pixels without bit 31.
inline bool sameAsWritten(kroImagePtr src, kroImagePtr got) {
  if (got->sx != src->sx || got->sy != src->sy || !got->trueColor != !src->trueColor ||
      !got->interlace != !src->interlace)
    return false;
  const size_t n = static_cast<size_t>(src->sx) * static_cast<size_t>(src->sy);
  if (src->trueColor) {
    for (size_t i = 0; i < n; i++)
      if (got->tpixels[i] != (src->tpixels[i] & 0x7FFFFFFF)) return false;
    return got->colorsTotal == 0 && got->transparent == src->transparent;
  }
  int used = 0;
  for (size_t i = 0; i < n; i++) used = src->pixels[i] + 1 > used ? src->pixels[i] + 1 : used;
  const int colors = src->colorsTotal > used ? src->colorsTotal : used > 0 ? used : 1;
  if (got->colorsTotal != colors) return false;
  auto clamp = [](int a) { return a < 0 ? 0 : a > 127 ? 127 : a; };
  for (int i = 0; i < colors; i++)
    if (got->red[i] != src->red[i] || got->green[i] != src->green[i] ||
        got->blue[i] != src->blue[i] || got->alpha[i] != clamp(src->alpha[i]))
      return false;
  const int t = src->transparent >= -1 && src->transparent <= 255 ? src->transparent : -1;
  return got->transparent == t && std::memcmp(got->pixels, src->pixels, n) == 0;
}

}  // namespace kro_fuzz

#endif  // KRO_FUZZ_SUPPORT_H
