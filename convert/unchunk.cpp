// unchunk: converts a KRO2 image, or a rectangle of it, to PNG.
#include <cstdio>
#include <cstdlib>

#include "../common/progress.h"
#include "kro.h"

int main(int argc, char **argv) {
  showProgress();
  if (argc != 3 && argc != 7) {
    fprintf(stderr, "Usage: unchunk filename.kro2 filename.png [srcx srcy width height]\n");
    fprintf(stderr, "If the coordinates are absent,t he entire image is converted.\n");
    exit(1);
  }
  int x = 0, y = 0, w = 0, h = 0;
  if (argc == 7) {
    x = atoi(argv[3]);
    y = atoi(argv[4]);
    w = atoi(argv[5]);
    h = atoi(argv[6]);
  }

  FILE *in = fopen(argv[1], "rb");
  if (!in) {
    fprintf(stderr, "Input file does not exist!\n");
    exit(1);
  }
  kroImagePtr im = argc == 7 ? kroImageCreateFromKro2Part(in, x, y, w, h) : kroImageCreateFromKro2(in);
  fclose(in);
  if (!im) {
    fprintf(stderr, "Input is not in KRO2 format!\n");
    exit(1);
  }

  // Written beside the target and moved over it only when complete, so a
  // failed write never destroys the input when both paths are the same.
  kroOutputPtr out = kroOutputOpen(argv[2]);
  if (!out) {
    // The input's pixels are not read yet: a bad input keeps its message.
    fprintf(stderr,
            kroImageCheck(im) ? "Output file cannot be written to!\n" : "Input is not in KRO2 format!\n");
    kroImageDestroy(im);
    exit(1);
  }
  kroImagePng(im, kroOutputFile(out));
  if (kroOutputClose(out) != 0) {
    // The pass stopped at damage in the input or for the output: the check
    // of the rest says which.
    fprintf(stderr,
            kroImageCheck(im) ? "Output file cannot be written to!\n" : "Input is not in KRO2 format!\n");
    kroImageDestroy(im);
    exit(1);
  }
  kroImageDestroy(im);
  return 0;
}
