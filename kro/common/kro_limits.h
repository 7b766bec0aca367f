// Every limit of the library in one place: the number, where it came
// from and how to lift it.
#ifndef KRO_LIMITS_H
#define KRO_LIMITS_H

#include <cstddef>
#include <cstdint>

namespace kro::detail {

// ---- Limits -------------------------------------------------------------
// Image size: KRO_MAX_DIM and KRO_MAX_PIXELS in kro.h (a 16384x16384
// truecolour image is 1 GiB; lift KRO_MAX_PIXELS to decode larger ones).
//
// KRO2 chunk count: at most 2^20 chunks, an index of 12 MiB. The writer
// enlarges the chunk side until the count fits, so every file it writes
// reads back; the reader refuses a header that declares more.
inline constexpr uint64_t kKro2MaxChunks = uint64_t{1} << 20;
// libpng: no single ancillary chunk over 8 MiB (real files' metadata is
// kilobytes; ICC profiles stay far below), at most 1000 ancillary chunks.
inline constexpr size_t kPngMaxChunkBytes = size_t{8} << 20;
inline constexpr unsigned kPngMaxChunkCount = 1000;
// libpng: compressed image data read with the last row beyond what that row
// can need. Encoders leave the stream's last bytes (an end code and a
// checksum) and libpng reads ahead at most 8 KiB; 16 KiB of surplus inflates
// to at most 16 MiB, milliseconds, where an unbounded one is a
// decompression bomb (1 MiB inflating to 1 GiB took 4.4 s). Raise it only
// for files padded after their image data.
inline constexpr size_t kPngMaxSurplusImageData = size_t{16} << 10;
// PNG ancillary chunks kept for a rewrite (see ImageExtra):
// at most 32 MiB in all, four of the largest ICC profiles seen in the wild
// (printer profiles, 2-8 MiB) or text far beyond any real file's. Chunks
// past it, like those past the two limits above, are left out of the image
// (the pixels still decode). Raise it to carry more through a rewrite.
inline constexpr size_t kPngMaxKeptBytes = size_t{32} << 20;
// GIF, before the first image: at most 1000 extension records holding at
// most 8 MiB of sub-blocks (real files carry a loop block, a graphic
// control block, a comment or an XMP packet of kilobytes), so a stream of
// nothing but extensions ends. Raise both together to accept more.
inline constexpr unsigned kGifMaxExtensions = 1000;
inline constexpr uint64_t kGifMaxExtensionBytes = uint64_t{8} << 20;
// GIF image data: at most 4 bytes per frame pixel plus 64 KiB. An encoder
// that sends a clear code before every pixel needs 2.25 (two 9-bit codes);
// real files need under 1.5. Without it a pipe of clear codes, or of
// sub-blocks after the last pixel, would never end. The frame itself is
// capped at KRO_MAX_PIXELS. Raise the factor for files that need more.
inline constexpr uint64_t kGifDataBytesPerPixel = 4;
inline constexpr uint64_t kGifDataSlack = uint64_t{64} << 10;
// GIF screen: up to 2^24 pixels (4096x4096, 16 MiB) whatever the first
// frame covers; a larger screen only when the frame covers at least half of
// it. Around the frame the screen is background no data pays for: a 35-byte
// file of a 16384x16384 screen and a 1x1 frame was 256 MiB per decode.
// Raise it to read larger mostly empty screens.
inline constexpr uint64_t kGifFreeScreenPixels = uint64_t{1} << 24;
// JPEG: at most 500 scans (libjpeg-turbo's own bound for its "limit scans"
// flag), and at most 2^33 pixels swept by all scans together (32 scans of
// a 16384x16384 image, about a second). Encoders write 1 to about 12; a
// file of thousands of tiny scans would make the decoder sweep the whole
// coefficient buffer once per scan. Raise both to read such files.
// The decoder counts a file's scans before libjpeg allocates for the image,
// so a file past either bound costs no more than reading it.
inline constexpr int kJpegMaxScans = 500;
inline constexpr uint64_t kJpegMaxScanPixels = uint64_t{1} << 33;
// JPEG from a stream that cannot seek (a pipe) is read into memory to be
// counted first: at most 64 MiB of markers before the frame and 8 bytes
// per sample of the frame (Huffman data of pure noise at quality 100 needs
// under 3). Raise them for pipes of larger files.
inline constexpr uint64_t kJpegMaxPipeMarkerBytes = uint64_t{64} << 20;
inline constexpr uint64_t kJpegMaxBytesPerSample = 8;
// JPEG markers kept for the encoder (APP1, APP2, COM before the first
// scan, see ImageExtra): at most 32 MiB in all, an ICC profile of the
// format's largest (255 markers, 16 MiB) with room to spare. Markers past
// it are left out of the image (the pixels still decode), and so is every
// piece of an ICC profile that it cuts.
inline constexpr size_t kJpegMaxKeptBytes = size_t{32} << 20;
// Text: point sizes up to 1000 (1333-pixel glyphs at 96 dpi, a few MiB of
// bitmap each); at most 64 KiB of text bytes per call (a script line is
// 1023). Cached within a process: at most 8 open fonts and 32 MiB of
// glyphs, dropped whole when full; a glyph keeps its bitmap only up to
// 64 KiB, a larger one is rasterised again where it is drawn, only the part
// on the image. Raise them together with the memory a caller can afford.
inline constexpr double kTextMaxPoints = 1000.0;
inline constexpr size_t kTextMaxBytes = size_t{64} << 10;
inline constexpr size_t kTextMaxFaces = 8;
inline constexpr size_t kTextMaxCacheBytes = size_t{32} << 20;
// One glyph: at most 16384 pixels a side and 2^24 pixels (a 1000-point
// glyph is about 1333 pixels high, a wide ligature a few times as wide);
// a damaged font can declare outlines far past its em square. Larger
// glyphs are left out of the text.
inline constexpr int64_t kTextMaxGlyphSide = 16384;
inline constexpr int64_t kTextMaxGlyphPixels = int64_t{1} << 24;
// Zero-advance glyphs (combining marks) kept in a row after a base: real
// scripts stack at most four or five; the rest are dropped, as text
// shapers do, so stacked marks cannot multiply the drawing.
inline constexpr size_t kTextMaxMarks = 8;
// Threads: KRO_THREADS asks for workers inside one call, capped at the
// CPUs the process may use and at 256 (bands and chunk batches stop
// gaining well before; each worker keeps a compressor of up to 1 MiB).
// Raise it for machines with more cores.
inline constexpr int kMaxThreads = 256;

}  // namespace kro::detail

#endif  // KRO_LIMITS_H
