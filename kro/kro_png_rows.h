// A PNG's rows in order, in bounded memory.
#ifndef KRO_PNG_ROWS_H
#define KRO_PNG_ROWS_H

#include "kro_internal.h"

#include <cstdio>
#include <memory>

namespace kro::detail {

// Reads a PNG's rows in order, in bounded memory (a window of the
// compressed stream and two rows).
class PngRowReader {
 public:
  PngRowReader();
  ~PngRowReader();
  PngRowReader(const PngRowReader &) = delete;
  PngRowReader &operator=(const PngRowReader &) = delete;

  // Reads the signature and every chunk up to the first IDAT; false on
  // anything a strict reader refuses (bad signature, CRC, IHDR, a size
  // past KRO_MAX_DIM, limits of kro_internal.h).
  bool open(FILE *in);
  int width() const;
  int height() const;
  int colorType() const;
  int bitDepth() const;
  bool interlaced() const;
  // The rows as kro pixels, exactly those kroImageCreateFromPng gives:
  // truecolour rows as packed colours, palette rows as indexes.
  bool isTrueColor() const;
  // Fills colorsTotal, red/green/blue/alpha and transparent as the
  // whole-image decoder does.
  void palette(kroImageStruct *into) const;
  // The next n rows into out (n * width ints or bytes); false on corrupt
  // data, truncation, a bad filter byte, a bomb, a CRC error.
  bool readRows(void *out, int n);
  // After the last row: reads and checks the rest of the file up to IEND.
  bool finish();

 private:
  struct State;
  std::unique_ptr<State> s_;
};

}  // namespace kro::detail

#endif  // KRO_PNG_ROWS_H
