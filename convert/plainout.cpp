// plainout: converts a KRO image to PNG.
#include <cstdio>
#include <cstdlib>

#include "../common/progress.h"
#include "kro.h"

int main(int argc, char **argv) {
  showProgress();
  if (argc != 3) {
    fprintf(stderr, "Usage: plainout filename.kro filename.png\n");
    exit(1);
  }

  FILE *in = fopen(argv[1], "rb");
  if (!in) {
    fprintf(stderr, "Input file does not exist!\n");
    exit(1);
  }
  kroImagePtr im = kroImageCreateFromKro(in);
  fclose(in);
  if (!im) {
    fprintf(stderr, "Input is not in KRO format!\n");
    exit(1);
  }

  // Written beside the target and moved over it only when complete.
  kroOutputPtr out = kroOutputOpen(argv[2]);
  if (!out) {
    // The input's pixels are not read yet: a bad input keeps its message.
    fprintf(stderr,
            kroImageCheck(im) ? "Output file cannot be written to!\n" : "Input is not in KRO format!\n");
    kroImageDestroy(im);
    exit(1);
  }
  kroImagePng(im, kroOutputFile(out));
  if (kroOutputClose(out) != 0) {
    // The pass stopped at damage in the input or for the output: the check
    // of the rest says which.
    fprintf(stderr,
            kroImageCheck(im) ? "Output file cannot be written to!\n" : "Input is not in KRO format!\n");
    kroImageDestroy(im);
    exit(1);
  }
  kroImageDestroy(im);
  return 0;
}
