// The library's one error path: a code for the calling thread's last
// failure (kroLastError), set where the failure is found.
#ifndef KRO_ERROR_H
#define KRO_ERROR_H

#include "kro.h"

namespace kro::detail {

// The calling thread's last code; every public entry that can fail sets it.
void setError(int code);
int lastError();
// Sets `code` unless a more precise one was already recorded since the
// call began (KRO_OK), and returns false, so that a failure reads
// `return fail(KRO_E_CORRUPT);` where a bool is returned.
bool fail(int code);

}  // namespace kro::detail

#endif  // KRO_ERROR_H
