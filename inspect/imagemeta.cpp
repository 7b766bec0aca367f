// imagemeta: reports on a PNG image and switches its interlace flag or
// transparent index, rewriting the file in place (or standard input to
// standard output).
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "../common/progress.h"
#include "kro.h"

int main(int argc, char **argv) {
  FILE *in;
  FILE *out;
  char outFn[32];  // "imagemeta.tmp", a minus sign, ten digits, the terminator
  int useStdinStdout = 0;
  kroImagePtr im = nullptr;
  int i;
  int no = 1;
  int write = 0;

  // A report of millions of lines must not cost a write call per line.
  static char outBuf[1 << 16];
  setvbuf(stdout, outBuf, isatty(1) ? _IOLBF : _IOFBF, sizeof outBuf);

  if (argc >= 2 && strcmp(argv[1], "--help") != 0) {
    const char *inName = argv[argc - 1];
    if (strcmp(inName, "-") == 0) {
      useStdinStdout = 1;
      in = stdin;
    } else {
      in = fopen(inName, "rb");
      if (!in) {
        fprintf(stderr, "Error: can't open file %s.\n", inName);
        exit(1);
      }
    }
    im = kroImageCreateFromPng(in);
    fclose(in);
    // The reports come from the file's first chunks: its rows are checked
    // here, before anything is reported.
    if (!im || !kroImageCheck(im)) {
      fprintf(stderr, "Error: %s is not a valid PNG file.\n", inName);
      exit(1);
    }

    for (i = 1; i < argc - 1; i++) {
      if (strcmp(argv[i], "--help") == 0) {
        no = 1;
        break;
      } else if (strcmp(argv[i], "-i") == 0) {
        if (i == argc - 2) {
          fprintf(stderr, "Error: -i specified without y or n.\n");
          no = 1;
          break;
        }
        if (strcmp(argv[i + 1], "y") == 0) {
          kroImageInterlace(im, 1);
        } else if (strcmp(argv[i + 1], "n") == 0) {
          kroImageInterlace(im, 0);
        } else {
          fprintf(stderr, "Error: -i specified without y or n.\n");
          no = 1;
          break;
        }
        i++;
        no = 0;
        write = 1;
      } else if (strcmp(argv[i], "-t") == 0) {
        if (i == argc - 2) {
          fprintf(stderr, "Error: -t specified without a color table index.\n");
          no = 1;
          break;
        }
        if (strcmp(argv[i + 1], "none") == 0) {
          kroImageColorTransparent(im, -1);
        } else {
          int index = atoi(argv[i + 1]);
          kroImageColorTransparent(im, index);
        }
        i++;
        write = 1;
        no = 0;
      } else if (strcmp(argv[i], "-l") == 0) {
        if (im->trueColor) {
          printf("Truecolor image, no palette entries to list.\n");
        } else {
          printf("Index\tRed\tGreen\tBlue Alpha\n");
          for (int j = 0; j < im->colorsTotal; j++)
            printf("%d\t%d\t%d\t%d\t%d\n", j, im->red[j], im->green[j], im->blue[j], im->alpha[j]);
        }
        no = 0;
      } else if (strcmp(argv[i], "-d") == 0) {
        printf("Width: %d Height: %d Colors: %d\n", im->sx, im->sy, im->colorsTotal);
        int t = im->transparent;
        if (t != -1)
          printf("First 100%% transparent index: %d\n", t);
        else
          printf("First 100%% transparent index: none\n");
        if (im->interlace)
          printf("Interlaced: yes\n");
        else
          printf("Interlaced: no\n");
        no = 0;
      } else if (strcmp(argv[i], "-a") == 0) {
        int nalpha = 0;
        int maxx = im->sx;
        int maxy = im->sy;
        printf("alpha channel information:\n");
        if (im->trueColor) {
          for (int y = 0; y < maxy; y++) {
            for (int x = 0; x < maxx; x++) {
              int pix = kroImageGetPixel(im, x, y);
              int alpha = (pix >> 24) & 0x7F;
              if (alpha > 0) {
                printf("%d\t%d\t%d\t%d\n", (pix >> 16) & 0xFF, (pix >> 8) & 0xFF, pix & 0xFF, alpha);
                nalpha++;
              }
            }
          }
        } else {
          printf("NOT a true color image\n");
        }
        no = 0;
        printf("%d alpha channels\n", nalpha);
      } else {
        fprintf(stderr, "Unknown argument: %s\n", argv[i]);
        break;
      }
    }
  }

  if (no) {
    fprintf(stderr,
            "Usage: imagemeta [-i y|n ] [-l] [-t index|none ] [-d] pngname.png\n"
            "  -i [y|n]   Turns on/off interlace\n"
            "  -l         Prints the table of color indexes\n"
            "  -t [index] Set the transparent color to the specified index (0-255 or \"none\")\n"
            "  -d         Reports the dimensions and other characteristics of the image.\n"
            "  -a         Prints all alpha channels that are not 100%% opaque.\n"
            "\n"
            "If you specify '-' as the input file, stdin/stdout will be used input/output.\n");
  }

  if (write) {
    showProgress();
    if (useStdinStdout) {
      // The image follows the reports on the same stream. Bytes already
      // sent cannot be taken back: a picture that is not whole must at
      // least not end in status 0.
      kroImagePng(im, stdout);
      if (kroLastError() != KRO_OK) {
        fprintf(stderr, "Unable to write to standard output -- exiting\n");
        exit(1);
      }
    } else {
      // Created exclusively in the working directory (a planted link or a
      // taken name is refused), with the input's permission bits, and
      // renamed over the input only once everything was written.
      snprintf(outFn, sizeof outFn, "imagemeta.tmp%d", static_cast<int>(getpid()));
      kroOutputPtr tmp = kroOutputOpenTemp(argv[argc - 1], outFn);
      if (!tmp) {
        fprintf(stderr, "Unable to write to %s -- exiting\n", outFn);
        exit(1);
      }
      out = kroOutputFile(tmp);
      kroImagePng(im, out);
      const int closed = kroOutputClose(tmp);
      if (closed == KRO_OUTPUT_RENAME_FAILED) {
        perror("rename");
        exit(1);
      }
      if (closed != 0) {
        fprintf(stderr, "Unable to write to %s -- exiting\n", outFn);
        exit(1);
      }
    }
  }

  // Reports and a "-" image are only written once flushed; a full disk or
  // a closed pipe must not end in status 0.
  if (fflush(stdout) != 0 || ferror(stdout)) {
    fprintf(stderr, "Unable to write to standard output -- exiting\n");
    exit(1);
  }
  if (im) kroImageDestroy(im);
  return 0;
}
