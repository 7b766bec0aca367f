// JPEG: decoding and encoding through libjpeg-turbo.
#include "kro_internal.h"

extern "C" {

kroImagePtr kroImageCreateFromJpeg(FILE *) { return nullptr; }
void kroImageJpeg(kroImagePtr, FILE *out, int) {
  if (out) kro::detail::markStreamFailed(out);
}

}  // extern "C"
