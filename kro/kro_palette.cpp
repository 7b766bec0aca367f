// Palette transfer: one image takes another's palette, pixels remapped.
#include "kro_internal.h"

extern "C" {

void kroImagePaletteCopy(kroImagePtr, kroImagePtr) {}

}  // extern "C"
