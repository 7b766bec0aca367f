// Error codes for the calling thread (kro.h, "Errors").
#include "kro_error.h"

#include <cstddef>

namespace kro::detail {

namespace {
thread_local int threadError = KRO_OK;
thread_local bool threadRefused = false;  // the ceiling said no in this entry
// Number of ErrorScope objects alive on this thread, so the constructor that finds 0 belongs to
// the outermost entry.
thread_local int entryDepth = 0;
}  // namespace

void setError(int code) { threadError = code; }
int lastError() { return threadError; }

bool fail(int code) {
  if (threadError == KRO_OK) threadError = code;
  return false;
}

void noteRefusal() { threadRefused = true; }

ErrorScope::ErrorScope() noexcept {
  if (entryDepth++ == 0) {
    threadError = KRO_OK;
    threadRefused = false;
  }
}
ErrorScope::~ErrorScope() { entryDepth--; }

void settle(bool ok, int otherwise) {
  if (ok) {
    // With its scope still open, the outermost entry sees depth 1; at depth 2 a nested success
    // leaves a code its caller recorded earlier.
    if (entryDepth <= 1) threadError = KRO_OK;
    return;
  }
  // fail keeps a code already present, so this choice counts only when none was recorded.
  fail(threadRefused ? KRO_E_LIMIT : otherwise);
}

void failAlloc() { fail(threadRefused ? KRO_E_LIMIT : KRO_E_NOMEM); }

ErrorRecord takeError() {
  const ErrorRecord r{threadError, threadRefused};
  threadError = KRO_OK;
  threadRefused = false;
  return r;
}

void mergeError(const ErrorRecord &r) {
  // Going through fail lets the receiving thread's earlier code stand. The refusal is carried
  // separately, even with KRO_OK, so that settle can still turn it into KRO_E_LIMIT.
  if (r.code != KRO_OK) fail(r.code);
  if (r.refused) threadRefused = true;
}

}  // namespace kro::detail

extern "C" KRO_API int kroLastError(void) { return kro::detail::lastError(); }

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
