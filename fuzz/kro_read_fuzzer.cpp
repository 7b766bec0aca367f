// Fuzz target for the KRO decoder. Invariants: any input decodes to NULL or
// to an image that, written as KRO again, decodes to the same image; a
// stream that cannot seek gives the same result as a file; the decoder
// never crashes, leaks or reads out of bounds.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "kro.h"

namespace {

// Decoding more than this many pixels only slows the fuzzer down.
constexpr uint64_t kMaxFuzzPixels = uint64_t{1} << 22;

bool sameImage(kroImagePtr a, kroImagePtr b) {
  if (a->sx != b->sx || a->sy != b->sy || a->trueColor != b->trueColor ||
      a->colorsTotal != b->colorsTotal || a->transparent != b->transparent ||
      a->interlace != b->interlace)
    return false;
  for (int i = 0; i < a->colorsTotal; i++)
    if (a->red[i] != b->red[i] || a->green[i] != b->green[i] || a->blue[i] != b->blue[i] ||
        a->alpha[i] != b->alpha[i])
      return false;
  const size_t n = static_cast<size_t>(a->sx) * static_cast<size_t>(a->sy);
  return a->trueColor ? std::memcmp(a->tpixels, b->tpixels, n * sizeof(int)) == 0
                      : std::memcmp(a->pixels, b->pixels, n) == 0;
}

uint32_t be32(const uint8_t *p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

// The same bytes as a stream that cannot seek, like a pipe.
struct Bytes {
  const uint8_t *data;
  size_t size, pos;
};

FILE *openUnseekable(Bytes *b) {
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0) return 0;  // fmemopen needs at least one byte
  if (size >= 20 && uint64_t{be32(data + 12)} * be32(data + 16) > kMaxFuzzPixels) return 0;

  FILE *in = fmemopen(const_cast<uint8_t *>(data), size, "rb");
  if (!in) return 0;
  kroImagePtr im = kroImageCreateFromKro(in);
  fclose(in);
  Bytes bytes{data, size, 0};
  FILE *pipe = openUnseekable(&bytes);
  kroImagePtr piped = pipe ? kroImageCreateFromKro(pipe) : nullptr;
  if (pipe) fclose(pipe);
  if ((im != nullptr) != (piped != nullptr) || (im && !sameImage(im, piped))) abort();
  kroImageDestroy(piped);
  if (!im) return 0;

  char *buf = nullptr;
  size_t len = 0;
  FILE *out = open_memstream(&buf, &len);
  kroImageKro(im, out);
  fclose(out);
  in = fmemopen(buf, len, "rb");
  kroImagePtr again = in ? kroImageCreateFromKro(in) : nullptr;
  if (in) fclose(in);
  free(buf);
  if (!again || !sameImage(im, again)) abort();
  kroImageDestroy(again);
  kroImageDestroy(im);
  return 0;
}
