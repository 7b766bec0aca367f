// Error codes for the calling thread (kro.h, "Errors").
#include "kro_error.h"

namespace kro::detail {

namespace {
// Holds one error code per thread; reading it does not clear it, so an old code stays until
// setError replaces it.
thread_local int threadError = KRO_OK;
}

void setError(int code) { threadError = code; }
int lastError() { return threadError; }

bool fail(int code) {
  // The first failure wins: after fail(KRO_E_IO), a later fail(KRO_E_CORRUPT) leaves KRO_E_IO in
  // place until setError(KRO_OK) resets it.
  if (threadError == KRO_OK) threadError = code;
  return false;
}

}  // namespace kro::detail

extern "C" KRO_API int kroLastError(void) { return kro::detail::lastError(); }

// Returns string literals, which callers must not free; unlisted codes still get text, not null.
extern "C" KRO_API const char *kroErrorText(int code) {
  switch (code) {
    case KRO_OK: return "success";
    case KRO_E_CORRUPT: return "corrupt input";
    case KRO_E_LIMIT: return "past a limit";
    case KRO_E_NOMEM: return "out of memory";
    case KRO_E_IO: return "input or output error";
    case KRO_E_CHANGED: return "the file changed while it was read";
    case KRO_E_ARGUMENT: return "bad argument";
    default: return "unknown error";
  }
}
