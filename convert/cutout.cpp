// cutout: converts a rectangle of a KRO2 image to PNG and reports it.
#include <cstdio>
#include <cstdlib>

#include "../common/progress.h"
#include "kro.h"

int main(int argc, char **argv) {
  showProgress();
  if (argc != 7) {
    fprintf(stderr, "Usage: cutout filename.kro2 filename.png x y w h\n");
    exit(1);
  }

  FILE *in = fopen(argv[1], "rb");
  if (!in) {
    fprintf(stderr, "Input file does not exist!\n");
    exit(1);
  }
  int x = atoi(argv[3]);
  int y = atoi(argv[4]);
  int w = atoi(argv[5]);
  int h = atoi(argv[6]);
  printf("Extracting from (%d, %d), size is %dx%d\n", x, y, w, h);
  fflush(stdout);  // ahead of the image when both go to standard output
  kroImagePtr im = kroImageCreateFromKro2Part(in, x, y, w, h);
  fclose(in);
  if (!im) {
    fprintf(stderr, "Input is not in KRO2 format!\n");
    exit(1);
  }

  // Written beside the target and moved over it only when complete.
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
