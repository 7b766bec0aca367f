// What encoders tell the crash-safe output path about its streams.
#ifndef KRO_OUTPUT_INTERNAL_H
#define KRO_OUTPUT_INTERNAL_H

#include <cstdio>

namespace kro::detail {

// A stream of kroOutputOpen whose file fd is flushed to disk on close;
// encoders call startWriteback between large writes so that the bytes
// already written start going to disk (a no-op on any other stream).
// forgetDurable before the stream closes.
void markDurable(FILE *f, int fd);
void startWriteback(FILE *f);
void forgetDurable(FILE *f);

}  // namespace kro::detail

#endif  // KRO_OUTPUT_INTERNAL_H
