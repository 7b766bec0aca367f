// GIF: the first image of a file, decoded through giflib.
#include "kro_internal.h"

extern "C" {

kroImagePtr kroImageCreateFromGif(FILE *) { return nullptr; }

}  // extern "C"
