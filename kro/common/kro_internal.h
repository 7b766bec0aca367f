// Shared internals of the kro library, one header a role; this one brings
// them all, with the codec entry points.
#ifndef KRO_INTERNAL_H
#define KRO_INTERNAL_H

#include "kro.h"
#include "kro_bytes.h"
#include "kro_error.h"
#include "kro_guard.h"
#include "kro_image_internal.h"
#include "kro_limits.h"
#include "kro_memory.h"
#include "kro_output_internal.h"
#include "kro_signals.h"
#include "kro_threads.h"

#include <cstdio>

// The SIMD kernels: SSE2 where the target has it, AVX2 (built with its
// own target attribute, taken where the processor has it) on x86-64 with
// GCC or Clang. A build with KRO_SIMD off defines KRO_NO_SIMD, so that the
// scalar twins, which x86-64 never takes otherwise, are built and tested.
#if defined(__SSE2__) && !defined(KRO_NO_SIMD)
#define KRO_SSE2 1
#endif
#if defined(__x86_64__) && defined(__GNUC__) && !defined(KRO_NO_SIMD)
#define KRO_AVX2 1
#endif

namespace kro::detail {

// ---- Codecs -------------------------------------------------------------
// Each returns nullptr on failure, with the reason recorded (fail), and may
// throw std::bad_alloc; the public wrappers (decodeEntry, encodeEntry),
// which live in the codec's own file so that a program links only the
// codecs it calls, catch. Writers may throw or return early after
// markStreamFailed.
// The whole-image decode, and the streamed one (a regular file, not
// interlaced: checked whole, its rows read again by an encoder); the
// latter sets *whole when the file is one it leaves to the former.
kroImagePtr pngReadWhole(FILE *in);
kroImagePtr pngStreamRead(FILE *in, bool *whole);
void pngWrite(kroImagePtr im, FILE *out);

kroImagePtr kroRead(FILE *in);
void kroWrite(kroImagePtr im, FILE *out);

struct Rect {
  int x, y, w, h;
};
// region == nullptr reads the whole image.
kroImagePtr kro2Read(FILE *in, const Rect *region);
void kro2Write(kroImagePtr im, FILE *out, int chunkSize, int fmt);

}  // namespace kro::detail

#endif  // KRO_INTERNAL_H
