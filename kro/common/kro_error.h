// The library's one error path: a code for the calling thread's last
// failure (kroLastError), recorded where the failure is found and kept up
// to the public entry, which returns NULL, 0 or -1 or marks the stream.
//
// Inside, functions keep their bool and pointer returns; the site that
// finds a failure says why once, `return fail(KRO_E_CORRUPT);`, and every
// caller on the way out just passes the false on (zstd's RETURN_ERROR_IF
// and FORWARD_IF_ERROR, libspng's decode_err). The first code recorded in
// an entry wins, so a later "the write stopped" does not hide "past a
// limit".
#ifndef KRO_ERROR_H
#define KRO_ERROR_H

#include "kro.h"

#include <cstddef>

namespace kro::detail {

// The calling thread's last code.
void setError(int code);
int lastError();
// Records `code` unless an earlier failure of this entry already did, and
// returns false (nullptr for failNull), so a failure site is one line.
bool fail(int code);
inline std::nullptr_t failNull(int code) {
  fail(code);
  return nullptr;
}
// The memory ceiling refused a reservation. Not a failure by itself (some
// callers fall back to smaller work): it names the failure only when
// nothing more precise was recorded (see settle).
void noteRefusal();

// One public entry on this thread: the outermost one starts the record
// afresh (KRO_OK), so that an entry called by another keeps its caller's.
class ErrorScope {
 public:
  ErrorScope() noexcept;
  ~ErrorScope();
  ErrorScope(const ErrorScope &) = delete;
  ErrorScope &operator=(const ErrorScope &) = delete;
};
// At the end of an entry: KRO_OK when it succeeded; else the code recorded,
// or KRO_E_LIMIT when only the ceiling refused something, or `otherwise`.
// An entry called by another leaves success to its caller.
void settle(bool ok, int otherwise);
// std::bad_alloc caught: out of memory, unless the ceiling said no first.
void failAlloc();

// What a worker thread recorded in its share of a loop, handed to the
// thread that waits for the loop (parallelFor), so that a code found on a
// worker reaches the caller.
struct ErrorRecord {
  int code = KRO_OK;
  bool refused = false;
};
ErrorRecord takeError();  // this thread's record, which starts afresh
void mergeError(const ErrorRecord &r);

}  // namespace kro::detail

#endif  // KRO_ERROR_H
