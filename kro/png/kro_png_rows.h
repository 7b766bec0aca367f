// A PNG read row by row, for the tools that stream: the rows and palette
// are exactly those of kroImageCreateFromPng, with its checks, in memory
// bounded by a 256 KiB window of the compressed stream and about 256 KiB
// of file rows (at least two, or three with the inflating thread), under
// 1 MiB with the inflater's state for any image whose file row is under
// 128 KiB.
#ifndef KRO_PNG_ROWS_H
#define KRO_PNG_ROWS_H

#include "kro_internal.h"

#include <cstdio>
#include <memory>

namespace kro::detail {

// Reads a PNG's rows in order. Sizes up to KRO_MAX_DIM a side, past
// KRO_MAX_PIXELS too, except for interlaced files: their seven passes are
// decoded whole into a buffer of the image, so open() refuses one larger
// than KRO_MAX_PIXELS. Any failure is final: every later call fails.
//
// With threadCount() above 1, a big picture that is not interlaced (see
// setPngRowPipelineMinimum) is inflated on a thread of the reader's own,
// ahead of the calling thread, which unfilters and converts: from the
// first readRows or checkRows until the last row, a failure or the
// reader's end, the stream is read on that thread, so the caller leaves
// it alone. Rows, verdicts and error codes are those of one thread; a
// failed read may have read further into the stream.
class PngRowReader {
 public:
  PngRowReader();
  ~PngRowReader();
  PngRowReader(const PngRowReader &) = delete;
  PngRowReader &operator=(const PngRowReader &) = delete;

  // Reads the signature and every chunk up to the first IDAT; false on
  // anything the whole-image decoder refuses there (bad signature, CRC,
  // IHDR, a size past KRO_MAX_DIM, the chunk limits of kro_internal.h).
  // Reads nothing before the stream's current position and closes nothing.
  bool open(FILE *in);

  int width() const;
  int height() const;
  // The file's own IHDR colour type and bit depth.
  int colorType() const;
  int bitDepth() const;
  bool interlaced() const;

  // True: rows are packed colours, one int per pixel, alpha mapped as
  // kroImageCreateFromPng maps it. False: rows are palette indexes, one
  // byte per pixel.
  bool isTrueColor() const;
  // Fills colorsTotal, red, green, blue, alpha and transparent as
  // kroImageCreateFromPng does. colorsTotal also counts indexes past the
  // palette that the rows use, so it is final only after the last row;
  // before that it counts the rows read so far.
  void palette(kroImageStruct *into) const;

  // The next n rows into out (n * width ints or bytes); false on corrupt
  // or truncated data, a bad filter byte, a CRC error, more rows than the
  // image has, or image data past the last row beyond
  // kPngMaxSurplusImageData (a decompression bomb).
  bool readRows(void *out, int n);
  // The next n rows as readRows would take them, checked the same way
  // (inflate, CRCs, filter bytes) but neither unfiltered nor converted, so
  // palette() does not count their indexes. Not for interlaced files.
  bool checkRows(int n);
  int rowsRead() const;

  // After the last row: reads and checks the rest of the file up to IEND;
  // false when it is corrupt or rows are left unread.
  bool finish();

  struct State;

 private:
  std::unique_ptr<State> s_;
};

// The reader's unfiltering: `cur` (its filter byte first) over the
// unfiltered row above, `prev` (its n bytes only), both with a byte to
// spare after the row. With `next`, the row after `cur` (filter byte
// first), two Paeth rows of 3- or 4-byte pixels are unfiltered side by
// side. Returns the rows unfiltered, 1 or 2; 0 on a bad filter byte.
int pngUnfilterRows(unsigned char *cur, const unsigned char *prev, unsigned char *next, size_t n, size_t bpp);

// Where the reader keeps the buffers its inflater and unfilterer read with
// wide loads: the compressed window and the rows. Null restores the heap.
// For tests, which put each buffer's end against a page that may not be
// read; not safe while a reader is open on another thread.
struct PngRowStorage {
  void *(*allocate)(size_t n);
  void (*release)(void *p, size_t n);
};
void setPngRowStorage(const PngRowStorage *storage);

// With more than one thread (threadCount()), a picture that is not
// interlaced and whose file rows add up to at least this many bytes is
// inflated on a thread of the reader's own while the calling thread
// unfilters; smaller ones are read on the calling thread alone. For tests,
// which set it to 0 to send every picture that way; returns the setting
// it replaces (256 KiB at first).
size_t setPngRowPipelineMinimum(size_t bytes);

}  // namespace kro::detail

#endif  // KRO_PNG_ROWS_H
