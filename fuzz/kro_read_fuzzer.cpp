// Fuzz target for the KRO decoder. Invariants: any input decodes to NULL or
// to an image that, written as KRO again, decodes to the same image; a
// stream that cannot seek gives the same result as a file; the decoder
// never crashes, leaks or reads out of bounds.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "fuzz_support.h"
#include "kro.h"

using namespace kro_fuzz;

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
