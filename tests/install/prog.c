/* A user's program: a pixel through PNG and KRO2 files and back, and one
 * call into each of the other codecs so a static link needs every library
 * the archive depends on. Prints "kro ok" and exits 0 when all is well. */
#include <stdio.h>
#include <stdlib.h>

#include <kro.h>

static int roundTrip(const char *path, int kro2) {
  const int color = kroTrueColorAlpha(12, 200, 34, 0);
  kroImagePtr im = kroImageCreateTrueColor(40, 30);
  if (!im) return 0;
  kroImageSetPixel(im, 7, 5, color);
  FILE *f = fopen(path, "wb");
  if (!f) {
    kroImageDestroy(im);
    return 0;
  }
  if (kro2)
    kroImageKro2(im, f, 16, KRO2_FMT_COMPRESSED);
  else
    kroImagePng(im, f);
  kroImageDestroy(im);
  if (fclose(f) != 0) return 0;

  f = fopen(path, "rb");
  if (!f) return 0;
  im = kro2 ? kroImageCreateFromKro2Part(f, 4, 4, 8, 8) : kroImageCreateFromPng(f);
  fclose(f);
  if (!im) return 0;
  const int ok = kro2 ? im->sx == 8 && im->sy == 8 && kroImageGetPixel(im, 3, 1) == color
                      : im->sx == 40 && im->sy == 30 && kroImageGetPixel(im, 7, 5) == color;
  kroImageDestroy(im);
  return ok;
}

int main(int argc, char **argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: prog DIR\n");
    return 2;
  }
  char png[4096], kro2[4096];
  snprintf(png, sizeof png, "%s/p.png", argv[1]);
  snprintf(kro2, sizeof kro2, "%s/p.kro2", argv[1]);
  if (!roundTrip(png, 0) || !roundTrip(kro2, 1)) {
    fprintf(stderr, "round trip failed\n");
    return 1;
  }

  /* A PNG file is neither JPEG nor GIF. */
  FILE *f = fopen(png, "rb");
  if (!f) return 1;
  kroImagePtr none = kroImageCreateFromJpeg(f);
  rewind(f);
  if (!none) none = kroImageCreateFromGif(f);
  fclose(f);
  if (none) {
    fprintf(stderr, "PNG decoded as JPEG or GIF\n");
    return 1;
  }
  int bounds[8];
  const char *err = kroImageStringFT(NULL, bounds, 0, "/nonexistent/font.ttf", 12.0, 0.0, 0, 0, "x");
  if (!err) {
    fprintf(stderr, "a missing font measured\n");
    return 1;
  }
  kroImagePtr a = kroImageCreate(4, 4), b = kroImageCreate(4, 4);
  const int same = a && b && kroImageCompare(a, a) == 0;
  if (a && b) kroImagePaletteCopy(a, b);
  kroImageDestroy(a);
  kroImageDestroy(b);
  if (!same) {
    fprintf(stderr, "an image differs from itself\n");
    return 1;
  }
  printf("kro ok\n");
  return 0;
}
