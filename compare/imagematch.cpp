// imagematch: compares two GIF images and prints a verdict with the kinds
// of difference found. The status says whether the comparison ran, not
// whether the images match.
#include <cstdio>
#include <cstdlib>

#include "kro.h"

// Verdict line, then the detail lines, in the order scripts match them.
static void CompareImages(const char *msg, kroImagePtr im1, kroImagePtr im2) {
  int cmpRes = kroImageCompare(im1, im2);
  if (cmpRes & KRO_CMP_IMAGE) {
    printf("%%%s: ERROR images differ: BAD\n", msg);
  } else if (cmpRes) {
    printf("%%%s: WARNING images differ: WARNING - Probably OK\n", msg);
  } else {
    printf("%%%s: OK\n", msg);
    return;
  }
  if (cmpRes & (KRO_CMP_SIZE_X | KRO_CMP_SIZE_Y)) printf("-%s: INFO image sizes differ\n", msg);
  if (cmpRes & KRO_CMP_NUM_COLORS)
    printf("-%s: INFO number of pallette entries differ %d Vs. %d\n", msg, im1->colorsTotal,
           im2->colorsTotal);
  if (cmpRes & KRO_CMP_COLOR) printf("-%s: INFO actual colours of pixels differ\n", msg);
}

int main(int argc, char **argv) {
  const char *usage = "Usage: imagematch filename.gif filename.gif\n";
  if (argc != 3) {
    fputs(usage, stderr);
    exit(1);
  }

  FILE *in = fopen(argv[1], "rb");
  if (!in) {
    fputs("Input file does not exist!\n", stderr);
    exit(1);
  }
  kroImagePtr im1 = kroImageCreateFromGif(in);
  fclose(in);
  if (!im1) {
    fputs("Input is not in GIF format!\n", stderr);
    exit(1);
  }

  // The first image is released before these exits only so that leak
  // checkers stay quiet; the process ends either way.
  in = fopen(argv[2], "rb");
  if (!in) {
    fputs("Input file 2 does not exist!\n", stderr);
    kroImageDestroy(im1);
    exit(1);
  }
  kroImagePtr im2 = kroImageCreateFromGif(in);
  fclose(in);
  if (!im2) {
    fputs("Input 2 is not in GIF format!\n", stderr);
    kroImageDestroy(im1);
    exit(1);
  }

  CompareImages("imagematch", im1, im2);
  kroImageDestroy(im1);
  kroImageDestroy(im2);
  // A report that never arrived must not pass for a finished comparison.
  if (fflush(stdout) != 0 || ferror(stdout)) {
    fputs("Report cannot be written!\n", stderr);
    exit(1);
  }
  return 0;
}
