// TrueType text through FreeType, fonts found by name or through fontconfig.
#include "kro_internal.h"

extern "C" {

const char *kroImageStringFT(kroImagePtr, int *, int, const char *, double, double, int, int,
                             const char *) {
  return "text drawing is not available";
}

}  // extern "C"
