// Image comparison: the difference mask of two images.
#include "kro_internal.h"

extern "C" {

int kroImageCompare(kroImagePtr, kroImagePtr) { return KRO_CMP_IMAGE; }

}  // extern "C"
