// Public entries: the guard that keeps exceptions inside the API, the
// decoder and encoder entries and how an encoder marks a failed stream.
#ifndef KRO_GUARD_H
#define KRO_GUARD_H

#include <cstdio>
#include <new>

#include "kro.h"
#include "kro_error.h"

namespace kro::detail {

// ---- Guard --------------------------------------------------------------
// Runs f inside a public entry (kro_error.h); an escaping exception becomes
// `fallback`, with KRO_E_NOMEM recorded for std::bad_alloc (KRO_E_LIMIT
// when the memory ceiling refused first). Exported functions are thin
// wrappers around this so nothing but C crosses the API.
template <class R, class F>
R guard(R fallback, F &&f) noexcept {
  const ErrorScope scope;
  try {
    return f();
  } catch (const std::bad_alloc &) {
    failAlloc();
  } catch (...) {
    // Only std::bad_alloc is thrown on purpose; the rest (a thread that
    // could not start, a length_error) are the system's refusals too.
    failAlloc();
  }
  return fallback;
}

// A decoder's entry: NULL when `in` is NULL or the decode fails, with
// KRO_OK or the failure's code (KRO_E_CORRUPT when the site named none).
template <class F>
kroImagePtr decodeEntry(FILE *in, F &&f) noexcept {
  const ErrorScope scope;
  if (!in) return failNull(KRO_E_ARGUMENT);
  kroImagePtr im = guard<kroImagePtr>(nullptr, f);
  settle(im != nullptr, KRO_E_CORRUPT);
  return im;
}

// An encoder that gave up part-way (a refused allocation, an image it
// cannot write, a write error) marks the stream: ferror(f) tells every
// caller, kroOutputClose included, and the calling thread's code says why
// (`code`, unless the failure's site recorded one; with none, KRO_E_LIMIT
// when the memory ceiling refused something, else KRO_E_IO).
void markStreamFailed(FILE *f, int code = KRO_OK);

// An encoder's entry: f writes im to out. Afterwards kroLastError() is
// KRO_OK exactly when the whole image went to the stream and the stream
// shows no error; else the stream is marked.
template <class F>
void encodeEntry(kroImagePtr im, FILE *out, F &&f) noexcept {
  const ErrorScope scope;
  if (!out) {
    fail(KRO_E_ARGUMENT);
    return;
  }
  const auto run = [&] {
    f();
    return true;
  };
  const bool ran = im ? guard(false, run) : fail(KRO_E_ARGUMENT);
  if (!ran || std::ferror(out)) markStreamFailed(out);
  settle(!std::ferror(out), KRO_E_IO);
}

}  // namespace kro::detail

#endif  // KRO_GUARD_H
