/* make_keyed IN.kro2 OUT.kro2: IN's picture with every fourth 5x3 block
 * fully transparent magenta (a picture the PNG writer keys), chunks of 64,
 * compressed. For bench/summary_bench.sh. */
#include <stdio.h>

#include "kro.h"

int main(int argc, char **argv) {
  if (argc != 3) return 2;
  FILE *in = fopen(argv[1], "rb");
  kroImagePtr im = in ? kroImageCreateFromKro2(in) : NULL;
  if (in) fclose(in);
  if (!im || !kroImageLoad(im)) return 1;
  for (int y = 0; y < im->sy; y++)
    for (int x = 0; x < im->sx; x++)
      if ((x / 5 + y / 3) % 4 == 0) kroImageSetPixel(im, x, y, kroTrueColorAlpha(255, 0, 255, 127));
  FILE *out = fopen(argv[2], "wb");
  if (!out) return 1;
  kroImageKro2(im, out, 64, 2);
  kroImageDestroy(im);
  return fclose(out) != 0;
}
