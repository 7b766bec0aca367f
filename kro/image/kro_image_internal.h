// Image records inside the library: new images, pixel buffers, and what
// a decoder keeps with an image for its own format's encoder.
#ifndef KRO_IMAGE_INTERNAL_H
#define KRO_IMAGE_INTERNAL_H

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <vector>

#include "kro.h"
#include "kro_memory.h"

namespace kro::detail {

// True when sx x sy is a size a decoded image may have.
bool validSize(int sx, int sy);

// New image with uninitialised pixels, or nullptr (size out of range, out
// of memory). Pixels are set by the caller.
kroImagePtr newImage(int sx, int sy, bool trueColor);
// malloc for a big buffer that is written whole (pixels, filtered rows):
// large blocks come in huge pages where the system gives them. Freed with
// free(); nullptr when out of memory.
void *allocPixels(size_t bytes);

struct ImageDeleter {
  void operator()(kroImagePtr im) const { kroImageDestroy(im); }
};
// An image a decoder is still filling: freed unless released to the caller.
using OwnedImage = std::unique_ptr<kroImageStruct, ImageDeleter>;

// What kroImageStruct::extra points at: what a decoder keeps for its own
// format's encoder. No codec types, so kroImageDestroy frees it without
// pulling a codec library into every program.
struct PngKeptChunk {
  // Where the chunk stood in the file.
  enum Place : unsigned char { kBeforePlte, kBeforeIdat, kAfterIdat };
  char type[4];
  Place place;
  std::vector<unsigned char> data;
};
struct JpegKeptMarker {
  unsigned char code;  // JPEG_APP0 + n or JPEG_COM
  std::vector<unsigned char> data;
};
// The samples of a PNG file whose pixels the 8-bit, 7-bit-alpha image cannot
// hold exactly (16 bits, grey below 8 bits, 8-bit alpha, a tRNS colour): its
// compressed image data, decoded again when the image is written with its
// pixels as the decoder left them, and a fingerprint of those pixels.
struct PngSamples {
  int width = 0, height = 0, interlace = 0;  // the file's IHDR
  // The IDAT chunks' data joined: one zlib stream, no larger than the file.
  std::vector<unsigned char> idat;
  // What the stream holds against the memory ceiling, released with it.
  size_t charged = 0;
  // pixelSum() of the pixels as decoded, kept up to date by
  // kroImageColorTransparent's changes to an image without alpha samples.
  uint64_t pixels = 0;
  // The colour kroImageColorTransparent made transparent since, if any.
  bool keySet = false;
  uint32_t key = 0;
  // The memory ceiling refused the stream: a rewrite of the pixels as
  // decoded fails rather than lose the samples.
  bool lost = false;
  PngSamples() = default;
  PngSamples(const PngSamples &) = delete;
  PngSamples &operator=(const PngSamples &) = delete;
  ~PngSamples() { memoryRelease(charged); }
};
// One pixel's share of an image's fingerprint: a sum of these over every
// pixel, so that a change of a few pixels updates it without a new scan.
inline uint64_t pixelMark(size_t i, uint32_t pixel) {
  uint64_t k = uint64_t{i} * 0x9E3779B97F4A7C15U ^ pixel;  // murmur3's finaliser after
  k ^= k >> 33;
  k *= 0xFF51AFD7ED558CCDU;
  k ^= k >> 33;
  k *= 0xC4CEB9FE1A85EC53U;
  return k ^ (k >> 33);
}
class PixelSource;  // kro_stream.h
struct ImageExtra {
  // Set when the pixels stay in the file (a streamed image): sx, sy and the
  // palette are filled, pixels and tpixels are null.
  std::shared_ptr<PixelSource> source;
  // The file's IHDR colour type and bit depth; -1 when not from a PNG.
  int pngColorType = -1;
  int pngDepth = 0;
  // The ancillary chunks a rewrite carries over (the known ones whose
  // meaning survives it, unknown safe-to-copy ones) as read, in file order.
  std::vector<PngKeptChunk> pngChunks;

  // The file's PLTE entries and tRNS data as read (palette alphas, or the
  // grey or RGB colour's samples), so that a rewrite gives them back exactly.
  int pngPlteCount = 0;
  std::vector<unsigned char> pngTrns;
  // A truecolour file's suggested palette (PLTE), as read.
  std::vector<unsigned char> pngSuggested;
  // Set when the file's samples need keeping (see PngSamples).
  std::unique_ptr<PngSamples> pngSamples;

  // JPEG: APP1 (Exif, XMP), APP2 (ICC profile, in its pieces) and COM
  // markers as read, in file order, written back after the encoder's JFIF
  // marker; the JFIF density. The bytes count against the memory ceiling.
  std::vector<JpegKeptMarker> jpegMarkers;
  bool jpegJfif = false;
  unsigned char jpegDensityUnit = 0;
  unsigned short jpegXDensity = 1, jpegYDensity = 1;
  MemoryCharge jpegCharge;
};

}  // namespace kro::detail

#endif  // KRO_IMAGE_INTERNAL_H
