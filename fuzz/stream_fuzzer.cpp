// Fuzz target for the streamed decoders, the path every conversion takes
// from a file. Invariant: the PNG, KRO and KRO2 decoders given the bytes in
// a regular file (read, checked and encoded in the encoder's one pass,
// kroImageCheck for the verdict) and in a memory stream (decoded whole)
// agree: a file the whole decoder refuses fails every encoder's pass and
// the check; one it takes gives the same size, settings and pixels, and
// the same PNG and KRO2 files. Nothing crashes, leaks or hangs.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "fuzz_support.h"
#include "kro.h"

namespace {

using namespace kro_fuzz;

// The bytes in a file of their own, at offset 0.
FILE *openFile(const uint8_t *data, size_t size) {
  const int fd = memfd_create("stream_fuzzer", MFD_CLOEXEC);
  if (fd < 0) abort();
  for (size_t at = 0; at < size;) {
    const ssize_t n = write(fd, data + at, size - at);
    if (n <= 0) abort();
    at += static_cast<size_t>(n);
  }
  if (lseek(fd, 0, SEEK_SET) != 0) abort();
  FILE *f = fdopen(fd, "rb");
  if (!f) abort();
  return f;
}

// What an encoder wrote, or "failed" when it failed its stream.
std::string encoded(kroImagePtr im, bool png) {
  char *buf = nullptr;
  size_t len = 0;
  FILE *out = open_memstream(&buf, &len);
  if (!out) abort();
  if (png)
    kroImagePng(im, out);
  else
    kroImageKro2(im, out, 32, KRO2_FMT_COMPRESSED);
  const bool failed = kroLastError() != KRO_OK || ferror(out);
  if (fclose(out) != 0 && !failed) abort();
  std::string s = failed ? std::string("failed") : std::string(buf, len);
  free(buf);
  return s;
}

struct Decoder {
  kroImagePtr (*read)(FILE *);
  size_t sizeAt;  // where the header's width and height stand
};

const Decoder kDecoders[] = {{kroImageCreateFromPng, 16}, {kroImageCreateFromKro, 12}, {kroImageCreateFromKro2, 12}};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0) return 0;
  for (const Decoder &d : kDecoders) {
    if (size >= d.sizeAt + 8 && uint64_t{be32(data + d.sizeAt)} * be32(data + d.sizeAt + 4) > kMaxFuzzPixels)
      continue;
    kroImagePtr whole = decodeMemory(data, size, d.read);
    FILE *f = openFile(data, size);
    kroImagePtr streamed = d.read(f);
    fclose(f);
    if (whole && !streamed) abort();
    if (streamed) {
      if (whole && (whole->sx != streamed->sx || whole->sy != streamed->sy)) abort();
      // The writers' passes first, while the streamed image's pixels are in its file.
      for (const bool png : {true, false}) {
        const std::string got = encoded(streamed, png);
        if (whole ? got != encoded(whole, png) : got != "failed") abort();
      }
      if (kroImageCheck(streamed) != (whole != nullptr)) abort();
      if (whole && (!sameSettings(whole, streamed) || !kroImageLoad(streamed) || !sameImage(whole, streamed)))
        abort();
    }
    kroImageDestroy(streamed);
    kroImageDestroy(whole);
  }
  return 0;
}
