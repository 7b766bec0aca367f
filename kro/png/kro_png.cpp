// PNG: decoding through libpng, encoding with our own filtering and chunk
// writer over libdeflate.
#include "kro_internal.h"
#include "kro_png_internal.h"
#include "kro_stream.h"

#include <libdeflate.h>
#include <png.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace kro::detail {
using namespace png;  // the encoder's layout types, shared with kro_png_deflate.cpp
namespace {

// ---- Decoding -------------------------------------------------------------

// libpng's errors end here, in the one convention: a code, then the jump
// back to decodeInto's setjmp, which returns false. Our own png_error calls
// record their code first; libpng's own are corrupt data, but for its
// allocations and the size limits set below.
[[noreturn]] void pngError(png_structp png, png_const_charp message) {
  const auto says = [&](const char *word) { return message && std::strstr(message, word); };
  fail(says("memory") ? KRO_E_NOMEM : says("limit") || says("too large") ? KRO_E_LIMIT : KRO_E_CORRUPT);
  png_longjmp(png, 1);
}
// A size past the limits set below is only warned about, before the error
// that then refuses the file ("Invalid IHDR data").
void pngWarning(png_structp, png_const_charp message) {
  if (message && std::strstr(message, "exceeds user limit")) fail(KRO_E_LIMIT);
}

// Every libpng reader here: ours, with sizes up to KRO_MAX_DIM a side
// (libpng's default stops at a million).
png_structp newPngReader() {
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, pngError, pngWarning);
  if (png) png_set_user_limits(png, KRO_MAX_DIM, KRO_MAX_DIM);
  return png;
}

struct PngDecode {
  png_structp png;
  png_infop info;
  kroImagePtr im;  // owned here until handed to the caller
  FILE *in;
  PngSamples *samples;   // the file's samples, when the image cannot hold them
  uint64_t bytesLeft;    // in a file, what follows the decoder's start; else 0
  bool finalRow;       // the last row's read, which also drains the stream
  size_t finalBudget;  // compressed image data that read may still take
  int colorType, depth;  // the file's, from IHDR
  size_t keptBytes;      // of the chunks kept so far
  unsigned seen;         // bit k: a chunk of kKeptChunks[k] was kept
  bool packLater;        // truecolour rows are packed after the decode, on threads
  MemoryCharge rows;     // libpng's row buffers, against the memory ceiling
  Progress *progress;
};

// 8-bit alpha to the packed colour's alpha field.
struct AlphaBits {
  int bits[256];
  AlphaBits() {
    for (int a = 0; a < 256; a++) bits[a] = alphaFrom8(a) << 24;
  }
};

// In place: pixel x's four RGBA bytes become pixel x's packed colour.
void packRgba(int *row, size_t n, const AlphaBits &alpha) {
  const unsigned char *b = reinterpret_cast<const unsigned char *>(row);
  for (size_t x = 0; x < n; x++, b += 4) row[x] = alpha.bits[b[3]] | (b[0] << 16) | (b[1] << 8) | b[2];
}

// The ancillary chunks a rewrite carries over: known ones whose meaning
// does not depend on how the pixels are compressed or interlaced. The first
// thirteen may appear once; a second copy would only contradict the first.
// sBIT, bKGD and hIST describe the samples or the palette, and are written
// only while those stay the file's (see writeKept).
constexpr png_byte kKeptChunks[] =
    "gAMA\0cHRM\0sRGB\0iCCP\0pHYs\0bKGD\0sBIT\0hIST\0oFFs\0sCAL\0pCAL\0eXIf\0tIME\0"
    "sPLT\0tEXt\0zTXt\0iTXt";
constexpr int kKeptCount = 17, kKeptSingle = 13;

// libpng hands every ancillary chunk here, read and CRC-checked. 1 drops
// it; 0 lets libpng store it (kept ones) or refuse it (unknown critical).
// An unknown chunk is kept when its name says it is safe to copy whatever
// else changes, and dropped when not, as PNG asks of an editor that
// rewrites the image data.
int keepChunk(png_structp png, png_unknown_chunkp chunk) {
  auto *d = static_cast<PngDecode *>(png_get_user_chunk_ptr(png));
  if (!(chunk->name[0] & 0x20)) return 0;
  int kind = 0;
  while (kind < kKeptCount && std::memcmp(chunk->name, kKeptChunks + 5 * kind, 4) != 0) kind++;
  if (kind == kKeptCount && !(chunk->name[3] & 0x20)) return 1;
  if (kind < kKeptSingle && (d->seen & (1U << kind))) return 1;
  if (chunk->size > kPngMaxKeptBytes - d->keptBytes) return 1;
  if (kind < kKeptCount) d->seen |= 1U << kind;
  d->keptBytes += chunk->size;
  return 0;
}

// Whether the 8-bit, 7-bit-alpha image loses some of a file's samples: 16
// bits, grey of 1, 2 or 4 bits (a rewrite would write 8), alpha samples
// (255 levels in 127), a tRNS colour (its pixels are told apart only by
// it). Palette indexes and colours always fit; their tRNS is kept apart.
bool samplesNeedKeeping(int colorType, int depth, bool hasTrns) {
  if (colorType == PNG_COLOR_TYPE_PALETTE) return false;
  return depth != 8 || (colorType & PNG_COLOR_MASK_ALPHA) || hasTrns;
}

// Adds n bytes of IDAT data to what the image keeps, within the memory
// ceiling: when refused, the stream is dropped and marked lost. In a file
// the first room taken is the rest of the file, which holds all the data,
// so it is never copied to grow (doubling held up to three times the data
// at a copy); a pipe's grows by doubling.
void keepImageData(PngSamples *s, const unsigned char *data, size_t n, uint64_t bytesLeft) {
  if (s->lost) return;
  size_t need = 0;
  if (!addSize(s->idat.size(), n, &need)) need = SIZE_MAX;
  if (need > s->charged) {
    const size_t rest = s->charged == 0 && bytesLeft < SIZE_MAX ? static_cast<size_t>(bytesLeft) : 0;
    const size_t want = std::max({need, rest, 2 * s->charged, size_t{1} << 16});
    if (need == SIZE_MAX || !memoryReserve(want - s->charged)) {
      s->lost = true;
      std::vector<unsigned char>().swap(s->idat);
      return;
    }
    s->charged = want;
    s->idat.reserve(want);
  }
  s->idat.insert(s->idat.end(), data, data + n);
}

// libpng's reads. The last row's read goes on to inflate whatever image
// data follows it, and a few KiB of surplus inflate to gigabytes: that read
// may take the last row's own data (stored, at worst) and the stream's end,
// and fails past that instead of inflating a bomb.
constexpr png_uint_32 kIdat = 0x49444154;  // "IDAT" as libpng names chunks
// Only chunk data counts: the framing of the next chunk is read while the
// one before is still named, and tiny chunks would count it many times.
void readData(png_structp png, png_bytep out, size_t n) {
  auto *d = static_cast<PngDecode *>(png_get_io_ptr(png));
  const bool idatData = png_get_io_chunk_type(png) == kIdat &&
                        png_get_io_state(png) == (PNG_IO_READING | PNG_IO_CHUNK_DATA);
  if (d->finalRow && idatData) {
    if (n > d->finalBudget) fail(KRO_E_LIMIT), png_error(png, "too much image data");
    d->finalBudget -= n;
  }
  if (std::fread(out, 1, n, d->in) != n) {
    fail(std::ferror(d->in) ? KRO_E_IO : KRO_E_CORRUPT);
    png_error(png, "read error");
  }
  if (d->samples && idatData) {
    try {
      keepImageData(d->samples, out, n, d->bytesLeft);
    } catch (const std::bad_alloc &) {
      failAlloc();
      png_error(png, "out of memory");
    }
  }
}

// The sum of pixelMark over a truecolour image's pixels, in blocks side by
// side with threads (a 4096x4096 image's 16.8 M pixels take about 20 ms on
// one). The sum does not depend on how the blocks fall.
uint64_t pixelSum(const kroImageStruct &im) {
  const size_t count = static_cast<size_t>(im.sx) * static_cast<size_t>(im.sy);
  constexpr size_t kBlock = size_t{1} << 18;
  const size_t blocks = (count + kBlock - 1) / kBlock;
  std::vector<uint64_t> sums(blocks);
  parallelFor(blocks, blocks > 1 ? threadCount() : 1, [&](size_t b, int) {
    uint64_t sum = 0;
    for (size_t i = b * kBlock, end = std::min(count, i + kBlock); i < end; i++)
      sum += pixelMark(i, static_cast<uint32_t>(im.tpixels[i]));
    sums[b] = sum;
  });
  uint64_t sum = 0;
  for (uint64_t v : sums) sum += v;
  return sum;
}

// What a rewrite needs of the file's palette and tRNS to give them back
// exactly: the entry count, and tRNS as it stood (palette alphas, or the
// colour's 16-bit samples).
void keepPaletteAndTrns(png_structp png, png_infop info, ImageExtra *extra) {
  png_colorp colors = nullptr;
  if (png_get_PLTE(png, info, &colors, &extra->pngPlteCount) == 0) extra->pngPlteCount = 0;
  if (extra->pngColorType != PNG_COLOR_TYPE_PALETTE)
    for (int i = 0; i < extra->pngPlteCount; i++)
      extra->pngSuggested.insert(extra->pngSuggested.end(), {colors[i].red, colors[i].green, colors[i].blue});
  if (!png_get_valid(png, info, PNG_INFO_tRNS)) return;
  png_bytep trans = nullptr;
  int count = 0;
  png_color_16p colour = nullptr;
  png_get_tRNS(png, info, &trans, &count, &colour);
  if (extra->pngColorType == PNG_COLOR_TYPE_PALETTE) {
    if (trans && count > 0) extra->pngTrns.assign(trans, trans + count);
  } else if (colour) {
    const bool grey = extra->pngColorType == PNG_COLOR_TYPE_GRAY;
    extra->pngTrns.resize(grey ? 2 : 6);
    if (grey) {
      putU16(extra->pngTrns.data(), colour->gray);
    } else {
      putU16(extra->pngTrns.data(), colour->red);
      putU16(extra->pngTrns.data() + 2, colour->green);
      putU16(extra->pngTrns.data() + 4, colour->blue);
    }
  }
}

// Fills d->im from the stream. Holds nothing but d and scalars across
// setjmp, so a libpng error can jump straight back here; on false the
// caller frees what d holds.
bool decodeInto(PngDecode *d, FILE *in) {
  png_structp png = d->png;
  png_infop info = d->info;
  if (setjmp(png_jmpbuf(png))) return false;

  png_set_chunk_malloc_max(png, kPngMaxChunkBytes);
  png_set_chunk_cache_max(png, kPngMaxChunkCount);
  // IHDR, PLTE, tRNS, IDAT and IEND make the image; the chunks a rewrite
  // carries over are kept as raw bytes, never parsed (no profile or text
  // to decompress), and the rest dropped (keepChunk). Every chunk's CRC is still
  // checked, so a damaged file is refused as a whole.
  png_set_keep_unknown_chunks(png, PNG_HANDLE_CHUNK_ALWAYS, nullptr, -1);
  png_set_read_user_chunk_fn(png, d, keepChunk);
  png_set_crc_action(png, PNG_CRC_DEFAULT, PNG_CRC_ERROR_QUIT);
  d->in = in;
  png_set_read_fn(png, d, readData);
  png_read_info(png, info);

  png_uint_32 width = 0, height = 0;
  int depth = 0, colorType = 0, interlaceType = 0;
  png_get_IHDR(png, info, &width, &height, &depth, &colorType, &interlaceType, nullptr, nullptr);
  const int sx = static_cast<int>(width), sy = static_cast<int>(height);
  if (!validSize(sx, sy)) fail(KRO_E_LIMIT), png_error(png, "image too large");
  d->colorType = colorType;
  d->depth = depth;

  const bool palette = colorType == PNG_COLOR_TYPE_PALETTE;
  const bool hasTrns = png_get_valid(png, info, PNG_INFO_tRNS) != 0;
  if (d->samples && samplesNeedKeeping(colorType, depth, hasTrns)) {
    d->samples->width = sx;
    d->samples->height = sy;
    d->samples->interlace = interlaceType;
  } else {
    d->samples = nullptr;
  }
  if (palette) {
    png_set_packing(png);
  } else {
    // Every other type becomes 8-bit RGBA, the byte layout of a packed
    // colour, so rows decode straight into the image's own pixels.
    if (depth == 16) png_set_scale_16(png);
    if (colorType == PNG_COLOR_TYPE_GRAY && depth < 8) png_set_expand_gray_1_2_4_to_8(png);
    if (hasTrns) png_set_tRNS_to_alpha(png);
    if (colorType == PNG_COLOR_TYPE_GRAY || colorType == PNG_COLOR_TYPE_GRAY_ALPHA)
      png_set_gray_to_rgb(png);
    if (!(colorType & PNG_COLOR_MASK_ALPHA) && !hasTrns) png_set_filler(png, 0xFF, PNG_FILLER_AFTER);
  }
  // The file's own row, the most the last row's data can take as stored
  // deflate blocks (5 bytes per block of at most 65535).
  const size_t fileRow = png_get_rowbytes(png, info) + 1;
  d->finalBudget = fileRow + 5 * (fileRow / 65535 + 1) + kPngMaxSurplusImageData;
  const int passes = png_set_interlace_handling(png);
  png_read_update_info(png, info);
  const size_t rowBytes = static_cast<size_t>(sx) * (palette ? 1 : 4);
  if (png_get_rowbytes(png, info) != rowBytes) png_error(png, "unexpected row layout");
  d->rows = MemoryCharge(2 * std::max(fileRow, rowBytes + 1));  // the row and the one before it
  if (!d->rows.ok()) fail(KRO_E_LIMIT), png_error(png, "out of memory");

  d->im = newImage(sx, sy, !palette);
  if (!d->im) png_error(png, "out of memory");
  kroImagePtr im = d->im;
  im->interlace = interlaceType != PNG_INTERLACE_NONE ? 1 : 0;

  const AlphaBits alphaBits;

  d->progress->setTotal(static_cast<uint64_t>(passes) * static_cast<uint64_t>(sy));
  int maxIndex = 0;
  for (int pass = 0; pass < passes; pass++) {
    const bool last = pass == passes - 1;
    for (int y = 0; y < sy; y++) {
      const size_t at = static_cast<size_t>(y) * static_cast<size_t>(sx);
      d->finalRow = last && y == sy - 1;
      if (palette) {
        unsigned char *row = im->pixels + at;
        png_read_row(png, row, nullptr);
        if (last)
          for (int x = 0; x < sx; x++) maxIndex = row[x] > maxIndex ? row[x] : maxIndex;
      } else {
        int *row = im->tpixels + at;
        png_read_row(png, reinterpret_cast<png_bytep>(row), nullptr);
        if (last && !d->packLater) packRgba(row, static_cast<size_t>(sx), alphaBits);
      }
      d->progress->step();
    }
  }
  d->finalRow = false;
  png_read_end(png, info);  // with info, so chunks after IDAT are kept

  if (palette) {
    png_colorp colors = nullptr;
    int count = 0;
    png_get_PLTE(png, info, &colors, &count);
    png_bytep trans = nullptr;
    int transCount = 0;
    if (hasTrns) png_get_tRNS(png, info, &trans, &transCount, nullptr);
    for (int i = 0; i < count; i++) {
      im->red[i] = colors[i].red;
      im->green[i] = colors[i].green;
      im->blue[i] = colors[i].blue;
      im->alpha[i] = i < transCount ? alphaFrom8(trans[i]) : KRO_ALPHA_OPAQUE;
      if (im->transparent < 0 && i < transCount && trans[i] == 0) im->transparent = i;
    }
    // libpng passes indexes past the palette through untouched; the
    // entries beyond it are already opaque black, as libpng shows them when
    // it expands such a file, so counting them makes every index valid.
    im->colorsTotal = maxIndex >= count ? maxIndex + 1 : count;
  }
  return true;
}

// ---- Encoding -------------------------------------------------------------

uint32_t chunkCrc(const char *type, const unsigned char *data, size_t n) {
  // libdeflate_crc32 restarts from 0 on a null buffer, even for n == 0.
  const uint32_t crc = libdeflate_crc32(0, type, 4);
  return n ? libdeflate_crc32(crc, data, n) : crc;
}

bool writeChunk(FILE *out, const char *type, const unsigned char *data, size_t n, uint32_t crc) {
  unsigned char head[8], tail[4];
  putU32(head, static_cast<uint32_t>(n));
  std::memcpy(head + 4, type, 4);
  putU32(tail, crc);
  return writeExact(out, head, 8) && writeExact(out, data, n) && writeExact(out, tail, 4);
}

bool writeChunk(FILE *out, const char *type, const unsigned char *data, size_t n) {
  return writeChunk(out, type, data, n, chunkCrc(type, data, n));
}

// IDAT chunks are split so no reader needs one huge chunk buffer.
constexpr size_t kIdatBytes = size_t{1} << 20;

// The PNG type for an image and the chunks that describe its colours.
struct Plan {
  Layout lay{kPalette, 8, 1};
  unsigned char plte[3 * 256];
  size_t plteCount = 0;
  unsigned char trns[256];
  size_t trnsCount = 0;
  bool iccpFits = true;  // the image's grey or colour space is its file's
  // The colour type and depth are the file's (for a palette, the type): the
  // chunks that describe samples or entries still do.
  bool fileLayout = false;
  // The file's suggested palette goes out with it (RGB files).
  bool suggested = false;
};

// What a stretch of truecolour pixels says about the PNG type they need.
// keyed: every pixel that is not opaque is fully transparent and of one
// colour, `key`; then tRNS says the same in an opaque type.
struct Scan {
  bool opaque = true, grey = true, keyed = true, hasKey = false;
  uint32_t key = 0;
};

constexpr uint32_t kAlphaBits = 0x7F000000U;

Scan scanPixels(const int *px, size_t n) {
  // Most pictures are opaque: a first pass over alpha and the colour
  // differences alone runs at memory speed (the compiler vectorises it),
  // and only a stretch with alpha in it is looked at pixel by pixel.
  uint32_t alpha = 0, colour = 0;
  for (size_t i = 0; i < n; i++) {
    const auto c = static_cast<uint32_t>(px[i]);
    alpha |= c & kAlphaBits;
    colour |= (c ^ (c >> 8)) & 0xFFFFU;
  }
  Scan s;
  s.grey = colour == 0;
  if (!alpha) return s;
  s.opaque = false;
  for (size_t i = 0; i < n && s.keyed; i++) {
    const auto c = static_cast<uint32_t>(px[i]);
    if (!(c & kAlphaBits)) continue;
    if ((c & kAlphaBits) != kAlphaBits || (s.hasKey && (c & 0xFFFFFFU) != s.key)) s.keyed = false;
    s.key = c & 0xFFFFFFU;
    s.hasKey = true;
  }
  return s;
}

// The pixel scans go in blocks of this many, side by side with threads (on
// one thread a 4096x4096 image's scan is 64 MiB read once).
constexpr size_t kScanBlock = size_t{1} << 16;

// fn(begin, end, block) over the blocks of count pixels.
template <class F>
void forScanBlocks(size_t count, int threads, F &&fn) {
  const size_t blocks = (count + kScanBlock - 1) / kScanBlock;
  parallelFor(blocks, threads, [&](size_t b, int) {
    const size_t begin = b * kScanBlock;
    fn(begin, std::min(count, begin + kScanBlock), b);
  });
}

// One scan picks the smallest type that holds every pixel exactly. An
// image read from a PNG keeps its file's palette depth while the entries
// fit it, and a colour file stays colour (its ICC profile describes RGB).
Plan planFor(const kroImageStruct &im, size_t count) {
  Plan plan;
  const auto *extra = static_cast<const ImageExtra *>(im.extra);
  const int fileType = extra ? extra->pngColorType : -1;
  const int threads = count > kScanBlock ? threadCount() : 1;
  // A streamed image's summary comes from its file's index or a pass.
  PixelSource *const src = sourceOf(im);
  if (!im.trueColor) {
    int maxIndex = src ? src->summary.maxIndex : 0;
    if (!src) {
      std::vector<unsigned char> maxima((count + kScanBlock - 1) / kScanBlock);
      forScanBlocks(count, threads, [&](size_t begin, size_t end, size_t b) {
        unsigned char m = 0;
        for (size_t i = begin; i < end; i++) m = std::max(m, im.pixels[i]);
        maxima[b] = m;
      });
      maxIndex = maxima.empty() ? 0 : *std::max_element(maxima.begin(), maxima.end());
    }
    const int colors = im.colorsTotal < 0 ? 0 : (im.colorsTotal > 256 ? 256 : im.colorsTotal);
    const int entries = colors > maxIndex + 1 ? colors : maxIndex + 1;
    plan.lay.depth = entries <= 2 ? 1 : entries <= 4 ? 2 : entries <= 16 ? 4 : 8;
    if (fileType == kPalette && extra->pngDepth > plan.lay.depth && extra->pngDepth <= 8)
      plan.lay.depth = extra->pngDepth;
    for (int i = 0; i < entries; i++) {
      const bool used = i < colors;
      plan.plte[3 * i] = static_cast<unsigned char>(used ? im.red[i] : 0);
      plan.plte[3 * i + 1] = static_cast<unsigned char>(used ? im.green[i] : 0);
      plan.plte[3 * i + 2] = static_cast<unsigned char>(used ? im.blue[i] : 0);
      const int a7 = used ? im.alpha[i] : KRO_ALPHA_OPAQUE;
      plan.trns[i] = i == im.transparent && used
                         ? 0
                         : static_cast<unsigned char>(alphaTo8(a7 < 0 ? 0 : (a7 > 127 ? 127 : a7)));
      if (plan.trns[i] != 255) plan.trnsCount = static_cast<size_t>(i) + 1;
    }
    plan.plteCount = static_cast<size_t>(entries);
    plan.iccpFits = fileType != kGrey && fileType != kGreyAlpha;
    return plan;
  }

  bool opaque = true, grey = true, keyed = true, hasKey = false;
  uint32_t key = 0;
  if (src) {
    opaque = src->summary.opaque;
    grey = src->summary.grey;
    keyed = src->summary.keyed;
    key = src->summary.key;
  } else {
    std::vector<Scan> scans((count + kScanBlock - 1) / kScanBlock);
    forScanBlocks(count, threads, [&](size_t begin, size_t end, size_t b) {
      scans[b] = scanPixels(im.tpixels + begin, end - begin);
    });
    for (const Scan &s : scans) {
      grey = grey && s.grey;
      if (s.opaque) continue;
      opaque = false;
      if (!s.keyed || (hasKey && s.key != key)) keyed = false;
      key = s.key;
      hasKey = true;
    }
  }
  if (!opaque && keyed && src && src->summary.keyShown >= 0) {  // answered by the check
    keyed = src->summary.keyShown == 0;
  } else if (!opaque && keyed && src) {  // the same test, a second pass over the file's rows
    RowReader rows(im);
    bool hit = false;
    for (int y = 0; y < im.sy && !hit; y++) {
      const int *row = rows.trueRow(y);
      for (int x = 0; x < im.sx; x++) hit |= (static_cast<uint32_t>(row[x]) & 0x7FFFFFFFU) == key;
    }
    keyed = !hit;
  } else if (!opaque && keyed) {  // no opaque pixel may show the key
    std::atomic<bool> shown{false};
    forScanBlocks(count, threads, [&](size_t begin, size_t end, size_t) {
      bool hit = false;
      for (size_t i = begin; i < end; i++)
        hit |= (static_cast<uint32_t>(im.tpixels[i]) & 0x7FFFFFFFU) == key;
      if (hit) shown = true;
    });
    keyed = !shown;
  }
  if (fileType == kRgb || fileType == kRgba) grey = false;
  const bool asOpaque = opaque || keyed;
  plan.lay = asOpaque ? (grey ? Layout{kGrey, 8, 1} : Layout{kRgb, 8, 3})
                      : (grey ? Layout{kGreyAlpha, 8, 2} : Layout{kRgba, 8, 4});
  plan.iccpFits = fileType < 0 || (fileType == kGrey || fileType == kGreyAlpha) == grey;
  if (opaque && im.transparent != -1)
    key = static_cast<uint32_t>(im.transparent) & 0xFFFFFFU;
  else if (opaque || !keyed)
    return plan;
  const int tr = static_cast<int>(key >> 16), tg = static_cast<int>((key >> 8) & 0xFF),
            tb = static_cast<int>(key & 0xFF);
  // A grey image cannot name a non-grey colour, and no pixel has one.
  if (!grey) {
    const int rgb[3] = {tr, tg, tb};
    for (int k = 0; k < 3; k++) putU16(plan.trns + 2 * k, static_cast<uint32_t>(rgb[k]));
    plan.trnsCount = 6;
  } else if (tr == tg && tg == tb) {
    putU16(plan.trns, static_cast<uint32_t>(tb));
    plan.trnsCount = 2;
  }
  return plan;
}

// Whether a chunk that describes the samples or the palette (sBIT, bKGD,
// hIST) still does in the file being written.
bool stillDescribes(const PngKeptChunk &c, const Plan &plan, const ImageExtra &extra) {
  const auto is = [&](const char *type) { return std::memcmp(c.type, type, 4) == 0; };
  if (!is("sBIT") && !is("bKGD") && !is("hIST")) return true;
  if (!plan.fileLayout) return false;
  if (plan.lay.colorType != kPalette) return !is("hIST") || plan.suggested;
  if (is("hIST")) return static_cast<int>(plan.plteCount) == extra.pngPlteCount;
  return !is("bKGD") || (c.data.size() == 1 && c.data[0] < plan.plteCount);
}

// Writes the kept chunks that belong at `place`. Colour space chunks and
// sBIT go before PLTE, bKGD and hIST after it, and the chunks that describe
// the picture (pHYs, oFFs, sCAL, pCAL, sPLT) before IDAT, as PNG requires,
// wherever a file had them. The rest stay where they stood.
bool writeKept(FILE *out, const kroImageStruct &im, const Plan &plan, PngKeptChunk::Place place) {
  const auto *extra = static_cast<const ImageExtra *>(im.extra);
  if (!extra) return true;
  const auto is = [](const PngKeptChunk &c, const char *type) { return std::memcmp(c.type, type, 4) == 0; };
  for (const PngKeptChunk &c : extra->pngChunks) {
    PngKeptChunk::Place at = c.place;
    if (is(c, "gAMA") || is(c, "cHRM") || is(c, "sRGB") || is(c, "iCCP") || is(c, "sBIT"))
      at = PngKeptChunk::kBeforePlte;
    else if ((is(c, "bKGD") || is(c, "hIST")) && (at == PngKeptChunk::kAfterIdat || plan.plteCount))
      at = PngKeptChunk::kBeforeIdat;
    else if ((is(c, "pHYs") || is(c, "oFFs") || is(c, "sCAL") || is(c, "pCAL") || is(c, "sPLT")) &&
             at == PngKeptChunk::kAfterIdat)
      at = PngKeptChunk::kBeforeIdat;
    if (at != place || (is(c, "iCCP") && !plan.iccpFits) || !stillDescribes(c, plan, *extra)) continue;
    if (!writeChunk(out, c.type, c.data.data(), c.data.size())) return false;
  }
  return true;
}

// ---- Rewrites of pixels as decoded ------------------------------------------

int channelsOf(int colorType) {
  return colorType == kRgb ? 3 : colorType == kGreyAlpha ? 2 : colorType == kRgba ? 4 : 1;
}

// The samples kept with an image whose pixels are still the ones its
// decoder produced from them, or null.
const PngSamples *unchangedSamples(const kroImageStruct &im) {
  const auto *extra = static_cast<const ImageExtra *>(im.extra);
  if (!extra || !extra->pngSamples || !im.trueColor || !im.tpixels) return nullptr;
  const PngSamples &s = *extra->pngSamples;
  if (im.sx != s.width || im.sy != s.height || pixelSum(im) != s.pixels) return nullptr;
  return &s;
}

// A PNG stream in memory made of parts: IHDR, the kept IDAT data, IEND.
struct Parts {
  std::vector<std::pair<const unsigned char *, size_t>> list;
  size_t part = 0, at = 0;
  bool lastRow = false;  // the last row's read has begun
};

void readParts(png_structp png, png_bytep out, size_t n) {
  auto *p = static_cast<Parts *>(png_get_io_ptr(png));
  while (n) {
    if (p->part == p->list.size()) png_error(png, "end of data");
    const auto [data, size] = p->list[p->part];
    const size_t take = std::min(n, size - p->at);
    std::memcpy(out, data + p->at, take);
    out += take, n -= take, p->at += take;
    if (p->at == size) p->part++, p->at = 0;
  }
}

// libpng's decode of the parts without transformations but the interlace:
// the file's own rows, `stride` bytes each. Nothing but scalars and
// pointers across setjmp.
bool inflateRows(png_structp png, png_infop info, Parts *parts, unsigned char *rows, size_t stride, int sy) {
  // The last row's read fails only past its row, which is then in place:
  // after the last row libpng reads on while each read gives output, so
  // the file's small IDAT chunks hid a stream that stops short, which one
  // chunk of it all shows ("Not enough image data").
  if (setjmp(png_jmpbuf(png))) return parts->lastRow;
  // The stream was checked when it was read; its chunk checksums are not
  // the file's and are not looked at. Nor is its Adler-32: the first read,
  // fed the file's IDAT chunks, stops at the last row, before a checksum
  // that one chunk of it all would reach within the same inflate call.
  png_set_crc_action(png, PNG_CRC_QUIET_USE, PNG_CRC_QUIET_USE);
#ifdef PNG_IGNORE_ADLER32
  png_set_option(png, PNG_IGNORE_ADLER32, PNG_OPTION_ON);
#endif
  png_set_read_fn(png, parts, readParts);
  png_read_info(png, info);
  const int passes = png_set_interlace_handling(png);
  png_read_update_info(png, info);
  if (png_get_rowbytes(png, info) != stride) return false;
  for (int pass = 0; pass < passes; pass++)
    for (int y = 0; y < sy; y++) {
      parts->lastRow = pass == passes - 1 && y == sy - 1;
      png_read_row(png, rows + static_cast<size_t>(y) * stride, nullptr);
    }
  return true;
}

// The file's samples, decoded again from the kept stream: rows of *stride
// bytes, top to bottom, counted against the memory ceiling in *charge.
// Empty on failure.
Buffer fileSamples(const PngSamples &s, const Layout &lay, size_t *stride, MemoryCharge *charge) {
  size_t bytes = 0;
  if (s.idat.empty() || !lay.rowBytes(s.width, stride) ||
      !mulSize(*stride, static_cast<size_t>(s.height), &bytes))
    return Buffer();
  // Counted here once, not again by the allocation.
  *charge = MemoryCharge(bytes);
  if (!charge->ok()) return Buffer();
  Buffer rows(static_cast<unsigned char *>(std::malloc(bytes ? bytes : 1)));
  if (!rows) throw std::bad_alloc();

  static const unsigned char kSignature[8] = {137, 'P', 'N', 'G', '\r', '\n', 26, '\n'};
  static const unsigned char kNoCrc[4] = {0, 0, 0, 0};
  static const unsigned char kIend[12] = {0, 0, 0, 0, 'I', 'E', 'N', 'D', 0xAE, 0x42, 0x60, 0x82};
  unsigned char ihdr[25];
  putU32(ihdr, 13);
  std::memcpy(ihdr + 4, "IHDR", 4);
  putU32(ihdr + 8, static_cast<uint32_t>(s.width));
  putU32(ihdr + 12, static_cast<uint32_t>(s.height));
  ihdr[16] = static_cast<unsigned char>(lay.depth);
  ihdr[17] = static_cast<unsigned char>(lay.colorType);
  ihdr[18] = ihdr[19] = 0;
  ihdr[20] = static_cast<unsigned char>(s.interlace);
  putU32(ihdr + 21, chunkCrc("IHDR", ihdr + 8, 13));
  constexpr size_t kPart = size_t{1} << 30;  // under PNG's 2^31 - 1 chunk bytes
  std::vector<std::array<unsigned char, 8>> heads((s.idat.size() + kPart - 1) / kPart);
  Parts parts;
  parts.list.push_back({kSignature, 8});
  parts.list.push_back({ihdr, sizeof ihdr});
  for (size_t i = 0; i < heads.size(); i++) {
    const size_t n = std::min(kPart, s.idat.size() - i * kPart);
    putU32(heads[i].data(), static_cast<uint32_t>(n));
    std::memcpy(heads[i].data() + 4, "IDAT", 4);
    parts.list.push_back({heads[i].data(), 8});
    parts.list.push_back({s.idat.data() + i * kPart, n});
    parts.list.push_back({kNoCrc, 4});
  }
  parts.list.push_back({kIend, sizeof kIend});

  png_structp png = newPngReader();
  if (!png) return Buffer();
  png_infop info = png_create_info_struct(png);
  struct Structs {
    png_structp &png;
    png_infop &info;
    ~Structs() { png_destroy_read_struct(&png, info ? &info : nullptr, nullptr); }
  } structs{png, info};
  if (!info || !inflateRows(png, info, &parts, rows.get(), *stride, s.height)) return Buffer();
  return rows;
}

// The samples of a tRNS colour naming packed colour `key` in a grey or RGB
// file of `depth` bits (2 or 6 bytes), or false when that file cannot name
// it: no pixel there shows it either.
bool keySamples(uint32_t key, int colorType, int depth, unsigned char *out, size_t *n) {
  const uint32_t rgb[3] = {key >> 16 & 0xFF, key >> 8 & 0xFF, key & 0xFF};
  const uint32_t top = (1U << depth) - 1;
  const auto scaled = [&](uint32_t v, uint32_t *s) {
    if (v * top % 255 != 0) return false;
    *s = v * top / 255;
    return true;
  };
  uint32_t v[3] = {};
  if (colorType == kGrey) {
    if (rgb[0] != rgb[1] || rgb[1] != rgb[2] || !scaled(rgb[0], &v[0])) return false;
    putU16(out, v[0]);
    *n = 2;
    return true;
  }
  for (int k = 0; k < 3; k++) {
    if (!scaled(rgb[k], &v[k])) return false;
    putU16(out + 2 * k, v[k]);
  }
  *n = 6;
  return true;
}

// The plan for the file's own samples: its colour type and depth, its tRNS
// colour, or the one kroImageColorTransparent named since when the file can
// name it.
Plan planForSamples(const ImageExtra &extra, const PngSamples &s, const unsigned char *rows, size_t stride) {
  Plan plan;
  const int type = extra.pngColorType;
  plan.lay = Layout{type, extra.pngDepth, channelsOf(type)};
  plan.lay.samples = rows;
  plan.lay.sampleStride = stride;
  plan.fileLayout = true;
  if (type != kGrey && type != kRgb) return plan;
  size_t n = 0;
  if (s.keySet && keySamples(s.key, type, extra.pngDepth, plan.trns, &n)) {
    plan.trnsCount = n;
  } else {
    plan.trnsCount = std::min(extra.pngTrns.size(), sizeof plan.trns);
    std::copy_n(extra.pngTrns.begin(), plan.trnsCount, plan.trns);
  }
  return plan;
}

// In a file with alpha samples, the pixels kroImageColorTransparent made
// clear get alpha 0; every other sample stays the file's.
void clearKeyedAlpha(const kroImageStruct &im, const Layout &lay, const PngSamples &s, unsigned char *rows,
                     size_t stride) {
  if (!s.keySet || (lay.colorType != kGreyAlpha && lay.colorType != kRgba)) return;
  const size_t sampleBytes = static_cast<size_t>(lay.depth / 8), pixelBytes = lay.bpp();
  const size_t alphaAt = pixelBytes - sampleBytes, sx = static_cast<size_t>(im.sx);
  const int clear = static_cast<int>(s.key | uint32_t{KRO_ALPHA_TRANSPARENT} << 24);
  for (size_t y = 0; y < static_cast<size_t>(im.sy); y++)
    for (size_t x = 0; x < sx; x++)
      if (im.tpixels[y * sx + x] == clear) std::memset(rows + y * stride + x * pixelBytes + alphaAt, 0, sampleBytes);
}

// A palette file's tRNS values come back as they were for the entries whose
// alpha is still the one read from them (255 levels do not fit in 127).
void keepFileAlphas(const kroImageStruct &im, Plan *plan) {
  const auto *extra = static_cast<const ImageExtra *>(im.extra);
  if (!extra || extra->pngColorType != kPalette || plan->lay.colorType != kPalette) return;
  const size_t n = std::min(plan->plteCount, extra->pngTrns.size());
  for (size_t i = 0; i < n; i++)
    if (static_cast<int>(i) != im.transparent && im.alpha[i] == alphaFrom8(extra->pngTrns[i]))
      plan->trns[i] = extra->pngTrns[i];
  plan->trnsCount = 0;
  for (size_t i = 0; i < plan->plteCount; i++)
    if (plan->trns[i] != 255) plan->trnsCount = i + 1;
}

// An RGB file's suggested palette stays while the file stays RGB.
void keepSuggestedPalette(const kroImageStruct &im, Plan *plan) {
  const auto *extra = static_cast<const ImageExtra *>(im.extra);
  if (!extra || extra->pngSuggested.empty() || plan->plteCount ||
      (plan->lay.colorType != kRgb && plan->lay.colorType != kRgba))
    return;
  plan->plteCount = std::min(extra->pngSuggested.size(), sizeof plan->plte) / 3;
  std::copy_n(extra->pngSuggested.begin(), 3 * plan->plteCount, plan->plte);
  plan->suggested = true;
}

// Whether a plan made from the pixels writes the file's colour type and
// depth (a palette: its type) after all.
bool sameLayoutAsFile(const kroImageStruct &im, const Plan &plan) {
  const auto *extra = static_cast<const ImageExtra *>(im.extra);
  if (!extra || plan.lay.colorType != extra->pngColorType) return false;
  return plan.lay.colorType == kPalette || plan.lay.depth == extra->pngDepth;
}

}  // namespace

kroImagePtr pngReadWhole(FILE *in) {
  PngDecode d{};
  // Kept only for a file whose samples the image cannot hold (decodeInto).
  auto samples = std::make_unique<PngSamples>();
  d.samples = samples.get();
  long start = 0;
  bool seekable = false;
  if (!probeStream(in, &start, &d.bytesLeft, &seekable)) return nullptr;
  d.png = newPngReader();
  if (!d.png) return failNull(KRO_E_NOMEM);
  d.info = png_create_info_struct(d.png);
  // libpng's state goes on every way out, a bad_alloc below included.
  struct Structs {
    PngDecode &d;
    ~Structs() { png_destroy_read_struct(&d.png, d.info ? &d.info : nullptr, nullptr); }
  } structs{d};
  // libpng's decode is one thread's work; with threads, the packing of
  // the rows (15 ms of a 4096x4096 picture) is taken off it.
  const int threads = threadCount();
  d.packLater = threads > 1;
  Progress progress("PNG rows read");
  d.progress = &progress;
  const bool ok = (d.info || fail(KRO_E_NOMEM)) && decodeInto(&d, in);
  OwnedImage im(d.im);
  if (!ok) return nullptr;
  if (d.packLater && im->trueColor) {
    const AlphaBits alphaBits;
    const size_t sx = static_cast<size_t>(im->sx), rowsPerBand = std::max<size_t>(1, 65536 / sx);
    const size_t bands = (static_cast<size_t>(im->sy) + rowsPerBand - 1) / rowsPerBand;
    parallelFor(bands, threads, [&](size_t b, int) {
      const size_t y1 = std::min(static_cast<size_t>(im->sy), (b + 1) * rowsPerBand);
      for (size_t y = b * rowsPerBand; y < y1; y++) packRgba(im->tpixels + y * sx, sx, alphaBits);
    });
  }

  auto extra = std::make_unique<ImageExtra>();
  extra->pngColorType = d.colorType;
  extra->pngDepth = d.depth;
  keepPaletteAndTrns(d.png, d.info, extra.get());
  if (d.samples) {
    // The stream grew by doubling: what it does not use is given back.
    std::vector<unsigned char> &idat = samples->idat;
    if (idat.capacity() - idat.size() > idat.size() / 8) idat.shrink_to_fit();
    if (samples->charged > idat.capacity()) {
      memoryRelease(samples->charged - idat.capacity());
      samples->charged = idat.capacity();
    }
    samples->pixels = pixelSum(*im);
    extra->pngSamples = std::move(samples);
  }
  png_unknown_chunkp chunks = nullptr;
  const int count = png_get_unknown_chunks(d.png, d.info, &chunks);
  for (int i = 0; i < count; i++) {
    const png_unknown_chunk &c = chunks[i];
    PngKeptChunk kept;
    std::memcpy(kept.type, c.name, 4);
    kept.place = (c.location & PNG_AFTER_IDAT)  ? PngKeptChunk::kAfterIdat
                 : (c.location & PNG_HAVE_PLTE) ? PngKeptChunk::kBeforeIdat
                                                : PngKeptChunk::kBeforePlte;
    if (c.size) kept.data.assign(c.data, c.data + c.size);
    extra->pngChunks.push_back(std::move(kept));
  }
  im->extra = extra.release();
  return im.release();
}

namespace {

// IDAT chunks of the stream's pieces as the coder hands them over: the
// checksums on the coder's threads, the writing while later pieces are
// coded. The file's head goes first, with the first chunk, so a stream
// that fails before any piece leaves nothing written.
class IdatWriter final : public PieceSink {
 public:
  IdatWriter(FILE *out, const std::function<bool()> &head) : out_(out), head_(head) {}

  void coded(size_t k, const unsigned char *data, size_t n) override {
    std::vector<uint32_t> crcs;
    for (size_t at = 0; at < n; at += kIdatBytes) crcs.push_back(chunkCrc("IDAT", data + at, std::min(kIdatBytes, n - at)));
    const std::lock_guard<std::mutex> hold(lock_);
    if (crcs_.size() <= k) crcs_.resize(k + 1);
    crcs_[k] = std::move(crcs);
  }

  // Nothing went to the file yet.
  bool untouched() const { return !started_; }

  bool write(size_t k, const unsigned char *data, size_t n) override {
    if (!started_ && !(started_ = true, head_())) return false;
    std::vector<uint32_t> crcs;
    {
      const std::lock_guard<std::mutex> hold(lock_);
      if (k < crcs_.size()) crcs.swap(crcs_[k]);
    }
    if (crcs.size() != (n + kIdatBytes - 1) / kIdatBytes) return false;  // never coded(): no file of it
    for (size_t at = 0, i = 0; at < n; at += kIdatBytes, i++) {
      if (!writeChunk(out_, "IDAT", data + at, std::min(kIdatBytes, n - at), crcs[i])) return false;
      startWriteback(out_);
    }
    return true;
  }

 private:
  FILE *out_;
  const std::function<bool()> &head_;
  bool started_ = false;
  std::mutex lock_;
  std::vector<std::vector<uint32_t>> crcs_;
};

}  // namespace

void pngWrite(kroImagePtr im, FILE *out) {
  EncoderInput input(im, /*pngRewrite=*/true);
  size_t count = 0;
  if (!input.usable() || !mulSize(static_cast<size_t>(im->sx), static_cast<size_t>(im->sy), &count)) {
    markStreamFailed(out);
    return;
  }
  // A source whose file says nothing of its pixels is summed up first; a
  // small one is decoded into the cache for the trials and the write.
  if (PixelSource *src = input.source(); src && (!src->summarise() || !src->prefetch())) {
    markStreamFailed(out, src->failure());
    return;
  }
  const int sx = im->sx, sy = im->sy;
  // Pixels as their decoder left them go out as the file's own samples.
  const PngSamples *kept = unchangedSamples(*im);
  Buffer samples;
  MemoryCharge samplesCharge;
  Plan plan;
  if (kept) {
    size_t stride = 0;
    const auto &extra = *static_cast<const ImageExtra *>(im->extra);
    const Layout file{extra.pngColorType, extra.pngDepth, channelsOf(extra.pngColorType)};
    if (!kept->lost) samples = fileSamples(*kept, file, &stride, &samplesCharge);
    // Rather no file than one that silently lost them.
    if (!samples) {
      markStreamFailed(out, kept->lost ? KRO_E_LIMIT : KRO_OK);
      return;
    }
    clearKeyedAlpha(*im, file, *kept, samples.get(), stride);
    plan = planForSamples(extra, *kept, samples.get(), stride);
  } else {
    plan = planFor(*im, count);
    keepFileAlphas(*im, &plan);
    plan.fileLayout = sameLayoutAsFile(*im, plan);
  }
  keepSuggestedPalette(*im, &plan);
  const Layout &lay = plan.lay;
  const bool interlaced = im->interlace != 0;

  static const unsigned char kSignature[8] = {137, 'P', 'N', 'G', '\r', '\n', 26, '\n'};
  unsigned char ihdr[13];
  putU32(ihdr, static_cast<uint32_t>(sx));
  putU32(ihdr + 4, static_cast<uint32_t>(sy));
  ihdr[8] = static_cast<unsigned char>(lay.depth);
  ihdr[9] = static_cast<unsigned char>(lay.colorType);
  ihdr[10] = 0;  // deflate
  ihdr[11] = 0;  // adaptive filtering
  ihdr[12] = interlaced ? 1 : 0;
  // A short write stops the file; the caller sees it in ferror().
  const std::function<bool()> head = [&] {
    return writeExact(out, kSignature, sizeof kSignature) && writeChunk(out, "IHDR", ihdr, sizeof ihdr) &&
           writeKept(out, *im, plan, PngKeptChunk::kBeforePlte) &&
           (!plan.plteCount || writeChunk(out, "PLTE", plan.plte, 3 * plan.plteCount)) &&
           (!plan.trnsCount || writeChunk(out, "tRNS", plan.trns, plan.trnsCount)) &&
           writeKept(out, *im, plan, PngKeptChunk::kBeforeIdat);
  };
  std::optional<IdatWriter> idat;
  ZlibStream z;
  const bool coded = input.untilItFits(
      [&] {
        idat.emplace(out, head);
        z = ZlibStream{};
        z.sink = &*idat;
        return compressImage(*im, lay, interlaced, input.threads(), kMinBandBytes, &z);
      },
      [&] { return idat->untouched(); });
  if (!coded || input.failed()) {
    markStreamFailed(out, input.failure());
    return;
  }
  if (!z.streamed) {
    // Only libdeflate's stream (palette images) comes back whole here, in
    // one run: IDAT chunks of kIdatBytes, their checksums side by side with
    // threads (0.2 ms per chunk, 4 ms of a 22 MB file on one thread).
    if (!head()) return;
    const size_t idats = (z.size + kIdatBytes - 1) / kIdatBytes;
    const auto idatBytes = [&](size_t i) { return std::min(kIdatBytes, z.size - i * kIdatBytes); };
    std::vector<uint32_t> crcs(idats);
    parallelFor(idats, idats > 1 ? threadCount() : 1, [&](size_t i, int) {
      crcs[i] = chunkCrc("IDAT", z.data.get() + i * kIdatBytes, idatBytes(i));
    });
    for (size_t i = 0; i < idats; i++) {
      if (!writeChunk(out, "IDAT", z.data.get() + i * kIdatBytes, idatBytes(i), crcs[i])) return;
      startWriteback(out);
    }
  }
  if (!writeKept(out, *im, plan, PngKeptChunk::kAfterIdat)) return;
  writeChunk(out, "IEND", nullptr, 0);
}

}  // namespace kro::detail

using namespace kro::detail;

extern "C" {

void kroImagePng(kroImagePtr im, FILE *out) {
  encodeEntry(im, out, [&] { pngWrite(im, out); });
}

}  // extern "C"
