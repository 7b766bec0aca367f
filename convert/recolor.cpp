// recolor: gives a KRO2 image the palette of another and rewrites its file.
#include <cstdio>
#include <cstdlib>

#include "../common/progress.h"
#include "kro.h"

int main(int argc, char **argv) {
  showProgress();
  if (argc != 3) {
    fprintf(stderr, "Usage: recolor palettefile.kro2 filename.kro2\n");
    exit(1);
  }

  FILE *in = fopen(argv[1], "rb");
  if (!in) {
    fprintf(stderr, "Palette file does not exist!\n");
    exit(1);
  }
  kroImagePtr pal = kroImageCreateFromKro2(in);
  fclose(in);
  // Only the palette is used: its chunks are checked here, as no encoder
  // reads them.
  if (!pal || !kroImageCheck(pal)) {
    fprintf(stderr, "Palette is not in KRO2 format!\n");
    exit(1);
  }

  in = fopen(argv[2], "rb");
  if (!in) {
    fprintf(stderr, "Input file does not exist!\n");
    kroImageDestroy(pal);
    exit(1);
  }
  kroImagePtr im = kroImageCreateFromKro2(in);
  fclose(in);
  if (!im) {
    fprintf(stderr, "Input is not in KRO2 format!\n");
    kroImageDestroy(pal);
    exit(1);
  }

  kroImagePaletteCopy(im, pal);

  // Written beside the target and moved over it only when complete: the
  // target is also the input, so a failed write must not have truncated it.
  kroOutputPtr out = kroOutputOpen(argv[2]);
  if (!out) {
    // The input's pixels are not read yet: a bad input keeps its message.
    fprintf(stderr,
            kroImageCheck(im) ? "Output file cannot be written to!\n" : "Input is not in KRO2 format!\n");
    kroImageDestroy(pal);
    kroImageDestroy(im);
    exit(1);
  }
  kroImageKro2(im, kroOutputFile(out), 128, 2);
  if (kroOutputClose(out) != 0) {
    // The pass stopped at damage in the input or for the output: the check
    // of the rest says which.
    fprintf(stderr,
            kroImageCheck(im) ? "Output file cannot be written to!\n" : "Input is not in KRO2 format!\n");
    kroImageDestroy(pal);
    kroImageDestroy(im);
    exit(1);
  }
  kroImageDestroy(pal);
  kroImageDestroy(im);
  return 0;
}
