// recolor_baseline: recolor's reads and rewrite without the palette copy,
// the yardstick bench/recolor_bench.sh measures recolor against.
#include <cstdio>
#include <cstdlib>

#include "kro.h"

namespace {

// Reads two KRO2 files and writes the second back over its own path; the first is loaded and freed
// but takes no part in the output.
kroImagePtr readKro2(const char *path) {
  FILE *in = fopen(path, "rb");
  if (!in) return nullptr;
  kroImagePtr im = kroImageCreateFromKro2(in);
  fclose(in);
  return im;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc != 3) {
    fprintf(stderr, "Usage: recolor_baseline palettefile.kro2 filename.kro2\n");
    return 1;
  }
  kroImagePtr pal = readKro2(argv[1]);
  // Each step runs only if the one before succeeded, so testing out alone covers all three.
  kroImagePtr im = pal ? readKro2(argv[2]) : nullptr;
  kroOutputPtr out = im ? kroOutputOpen(argv[2]) : nullptr;
  if (!out) {
    fprintf(stderr, "recolor_baseline: cannot read or write the files\n");
    // Either image may be null here, depending on which step failed.
    kroImageDestroy(pal);
    kroImageDestroy(im);
    return 1;
  }
  kroImageKro2(im, kroOutputFile(out), 128, 2);
  const int rc = kroOutputClose(out);
  kroImageDestroy(pal);
  kroImageDestroy(im);
  if (rc != 0) {
    fprintf(stderr, "recolor_baseline: cannot write %s\n", argv[2]);
    return 1;
  }
  return 0;
}
