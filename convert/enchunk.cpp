// enchunk: converts a PNG image to KRO2 with a given chunk size and format.
#include <cstdio>
#include <cstdlib>

#include "../common/progress.h"
#include "kro.h"

int main(int argc, char **argv) {
  showProgress();
  if (argc != 5) {
    fprintf(stderr, "Usage: enchunk filename.png filename.kro2 cs fmt\n");
    fprintf(stderr, "    where cs is the chunk size\n");
    fprintf(stderr, "          fmt is 1 for raw, 2 for compressed\n");
    exit(1);
  }

  FILE *in = fopen(argv[1], "rb");
  if (!in) {
    fprintf(stderr, "Input file does not exist!\n");
    exit(1);
  }
  kroImagePtr im = kroImageCreateFromPng(in);
  fclose(in);
  if (!im) {
    fprintf(stderr, "Input is not in PNG format!\n");
    exit(1);
  }

  // Written beside the target and moved over it only when complete.
  kroOutputPtr out = kroOutputOpen(argv[2]);
  if (!out) {
    // The input's pixels are not read yet: a bad input keeps its message.
    fprintf(stderr,
            kroImageCheck(im) ? "Output file cannot be written to!\n" : "Input is not in PNG format!\n");
    kroImageDestroy(im);
    exit(1);
  }
  int cs = atoi(argv[3]);
  int fmt = atoi(argv[4]);
  kroImageKro2(im, kroOutputFile(out), cs, fmt);
  if (kroOutputClose(out) != 0) {
    // The pass stopped at damage in the input or for the output: the check
    // of the rest says which.
    fprintf(stderr,
            kroImageCheck(im) ? "Output file cannot be written to!\n" : "Input is not in PNG format!\n");
    kroImageDestroy(im);
    exit(1);
  }
  kroImageDestroy(im);
  return 0;
}
