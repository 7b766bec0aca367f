// The overview levels' reduction as docs/formats.md states it, written
// apart from the library's, for the tests to hold levels against.
#ifndef KRO_LEVELS_REFERENCE_H
#define KRO_LEVELS_REFERENCE_H

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "kro.h"

namespace kt {

// A picture as packed colours (kro alpha, 0 opaque).
struct Pixels {
  int w = 0, h = 0;
  std::vector<uint32_t> px;
  uint32_t at(int x, int y) const { return px[static_cast<size_t>(y) * w + x]; }
};

inline Pixels colours(kroImagePtr im) {
  Pixels p{im->sx, im->sy, {}};
  for (int y = 0; y < im->sy; y++)
    for (int x = 0; x < im->sx; x++) {
      const int c = kroImageGetPixel(im, x, y);
      if (im->trueColor) {
        p.px.push_back(static_cast<uint32_t>(c));
        continue;
      }
      const int a = c == im->transparent ? 127 : im->alpha[c];
      p.px.push_back(static_cast<uint32_t>(kroTrueColorAlpha(im->red[c], im->green[c], im->blue[c], a)));
    }
  return p;
}

// The documented reduction, written from formats.md: each pixel of the
// level below covers the 2x2 (at an odd edge 2x1, 1x2 or 1x1) pixels
// above; weight = 127 - alpha; colour = weighted mean, alpha = 127 - mean
// weight, both rounded to nearest; no weight at all: plain mean colour,
// alpha 127.
inline Pixels reduce(const Pixels &a) {
  Pixels b{(a.w + 1) / 2, (a.h + 1) / 2, {}};
  for (int y = 0; y < b.h; y++)
    for (int x = 0; x < b.w; x++) {
      double n = 0, w = 0, sum[3] = {0, 0, 0}, plain[3] = {0, 0, 0};
      for (int dy = 0; dy < 2; dy++)
        for (int dx = 0; dx < 2; dx++) {
          if (2 * x + dx >= a.w || 2 * y + dy >= a.h) continue;
          const uint32_t c = a.at(2 * x + dx, 2 * y + dy);
          const double weight = 127 - kroTrueColorGetAlpha(c);
          const double ch[3] = {double(kroTrueColorGetRed(c)), double(kroTrueColorGetGreen(c)),
                                double(kroTrueColorGetBlue(c))};
          n++;
          w += weight;
          for (int k = 0; k < 3; k++) {
            sum[k] += weight * ch[k];
            plain[k] += ch[k];
          }
        }
      long out[3];
      for (int k = 0; k < 3; k++) out[k] = w > 0 ? std::lround(sum[k] / w) : std::lround(plain[k] / n);
      const long alpha = w > 0 ? 127 - std::lround(w / n) : 127;
      b.px.push_back(static_cast<uint32_t>(kroTrueColorAlpha(out[0], out[1], out[2], alpha)));
    }
  return b;
}

inline ::testing::AssertionResult samePixels(const Pixels &want, kroImagePtr got) {
  if (!got) return ::testing::AssertionFailure() << "no image";
  if (!got->trueColor || got->sx != want.w || got->sy != want.h)
    return ::testing::AssertionFailure() << "got " << got->sx << "x" << got->sy << " tc " << got->trueColor;
  for (int y = 0; y < want.h; y++)
    for (int x = 0; x < want.w; x++)
      if (static_cast<uint32_t>(kroImageGetPixel(got, x, y)) != want.at(x, y))
        return ::testing::AssertionFailure() << "pixel (" << x << ", " << y << ") " << std::hex
                                             << kroImageGetPixel(got, x, y) << " want " << want.at(x, y);
  return ::testing::AssertionSuccess();
}

}  // namespace kt

#endif  // KRO_LEVELS_REFERENCE_H
