// annotate_make_jpeg: writes a sample picture (see sample_image.h) as a
// JPEG, for the annotate benchmark and the demo.
#include <cstdio>
#include <cstdlib>

#include "kro.h"
#include "sample_image.h"

int main(int argc, char **argv) {
  if (argc != 5 && argc != 6) {
    fputs("Usage: annotate_make_jpeg photo|smooth width height out.jpg [quality]\n", stderr);
    return 1;
  }
  kroImagePtr im = kro_sample::makeSample(argv[1], atoi(argv[2]), atoi(argv[3]));
  if (!im) {
    fputs("annotate_make_jpeg: cannot make that picture\n", stderr);
    return 1;
  }
  kroOutputPtr out = kroOutputOpen(argv[4]);
  if (!out) {
    fprintf(stderr, "annotate_make_jpeg: cannot create %s\n", argv[4]);
    return 1;
  }
  kroImageJpeg(im, kroOutputFile(out), argc == 6 ? atoi(argv[5]) : 95);
  kroImageDestroy(im);
  if (kroOutputClose(out) != 0) {
    fprintf(stderr, "annotate_make_jpeg: cannot write %s\n", argv[4]);
    return 1;
  }
  return 0;
}
