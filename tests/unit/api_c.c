/* Compiled as C so the public header stays C. */
#include "kro.h"

int kroApiCompilesAsC(void) {
  kroImagePtr im = kroImageCreate(1, 1);
  int ok = im != NULL && im->sx == 1 && im->transparent == -1;
  kroImageDestroy(im);
  return ok;
}
