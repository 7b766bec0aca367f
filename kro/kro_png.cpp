// PNG: decoding through libpng, encoding with our own filtering and chunk
// writer over libdeflate.
#include "kro_internal.h"
#include "kro_png_internal.h"
#include "kro_stream.h"

#include <libdeflate.h>
#include <png.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace kro::detail {
using namespace png;  // the encoder's layout types, shared with kro_png_deflate.cpp
namespace {

// ---- Decoding -------------------------------------------------------------

[[noreturn]] void pngError(png_structp png, png_const_charp) { png_longjmp(png, 1); }
void pngWarning(png_structp, png_const_charp) {}

struct PngDecode {
  png_structp png;
  png_infop info;
  kroImagePtr im;  // owned here until handed to the caller
  FILE *in;
  bool finalRow;       // the last row's read, which also drains the stream
  size_t finalBudget;  // compressed image data that read may still take
  int colorType, depth;  // the file's, from IHDR
  size_t keptBytes;      // of the chunks kept so far
  unsigned seen;         // bit k: a chunk of kKeptChunks[k] was kept
  bool packLater;        // truecolour rows are packed after the decode, on threads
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

// The ancillary chunks a rewrite carries over: colour space, pixel size and
// text. Their meaning does not depend on how the pixels are stored. The
// first five may appear once; a second copy would only contradict the first.
constexpr png_byte kKeptChunks[] = "gAMA\0cHRM\0sRGB\0iCCP\0pHYs\0tEXt\0zTXt\0iTXt";
constexpr int kKeptCount = 8, kKeptSingle = 5;

// libpng hands every ancillary chunk here, read and CRC-checked. 1 drops
// it; 0 lets libpng store it (kept ones) or refuse it (unknown critical).
int keepChunk(png_structp png, png_unknown_chunkp chunk) {
  auto *d = static_cast<PngDecode *>(png_get_user_chunk_ptr(png));
  if (!(chunk->name[0] & 0x20)) return 0;
  int kind = 0;
  while (kind < kKeptCount && std::memcmp(chunk->name, kKeptChunks + 5 * kind, 4) != 0) kind++;
  if (kind == kKeptCount) return 1;
  if (kind < kKeptSingle && (d->seen & (1U << kind))) return 1;
  if (chunk->size > kPngMaxKeptBytes - d->keptBytes) return 1;
  d->seen |= 1U << kind;
  d->keptBytes += chunk->size;
  return 0;
}

// libpng's reads. The last row's read goes on to inflate whatever image
// data follows it, and a few KiB of surplus inflate to gigabytes: that read
// may take the last row's own data (stored, at worst) and the stream's end,
// and fails past that instead of inflating a bomb.
constexpr png_uint_32 kIdat = 0x49444154;  // "IDAT" as libpng names chunks
void readData(png_structp png, png_bytep out, size_t n) {
  auto *d = static_cast<PngDecode *>(png_get_io_ptr(png));
  if (d->finalRow && png_get_io_chunk_type(png) == kIdat) {
    if (n > d->finalBudget) png_error(png, "too much image data");
    d->finalBudget -= n;
  }
  if (std::fread(out, 1, n, d->in) != n) png_error(png, "read error");
}

// Fills d->im from the stream. Holds nothing but d and scalars across
// setjmp, so a libpng error can jump straight back here; on false the
// caller frees what d holds.
bool decodeInto(PngDecode *d, FILE *in) {
  png_structp png = d->png;
  png_infop info = d->info;
  if (setjmp(png_jmpbuf(png))) return false;

  png_set_user_limits(png, KRO_MAX_DIM, KRO_MAX_DIM);
  png_set_chunk_malloc_max(png, kPngMaxChunkBytes);
  png_set_chunk_cache_max(png, kPngMaxChunkCount);
  // IHDR, PLTE, tRNS, IDAT and IEND make the image; the chunks a rewrite
  // carries over are kept as raw bytes, never parsed (no profile or text
  // to decompress), and the rest dropped. Every chunk's CRC is still
  // checked, so a damaged file is refused as a whole.
  png_set_keep_unknown_chunks(png, PNG_HANDLE_CHUNK_NEVER, nullptr, -1);
  png_set_keep_unknown_chunks(png, PNG_HANDLE_CHUNK_ALWAYS, kKeptChunks, kKeptCount);
  png_set_read_user_chunk_fn(png, d, keepChunk);
  png_set_crc_action(png, PNG_CRC_DEFAULT, PNG_CRC_ERROR_QUIT);
  d->in = in;
  png_set_read_fn(png, d, readData);
  png_read_info(png, info);

  png_uint_32 width = 0, height = 0;
  int depth = 0, colorType = 0, interlaceType = 0;
  png_get_IHDR(png, info, &width, &height, &depth, &colorType, &interlaceType, nullptr, nullptr);
  const int sx = static_cast<int>(width), sy = static_cast<int>(height);
  if (!validSize(sx, sy)) png_error(png, "image too large");
  d->colorType = colorType;
  d->depth = depth;

  const bool palette = colorType == PNG_COLOR_TYPE_PALETTE;
  const bool hasTrns = png_get_valid(png, info, PNG_INFO_tRNS) != 0;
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

  d->im = newImage(sx, sy, !palette);
  if (!d->im) png_error(png, "out of memory");
  kroImagePtr im = d->im;
  im->interlace = interlaceType != PNG_INTERLACE_NONE ? 1 : 0;

  const AlphaBits alphaBits;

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
  // A streamed image was summed up when its file was checked.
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
  if (!opaque && keyed && src) {  // the same test, a second pass over the file's rows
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

// Writes the kept chunks that belong at `place`. Colour space chunks go
// before PLTE and pHYs before IDAT, as PNG requires, wherever a file had
// them.
bool writeKept(FILE *out, const kroImageStruct &im, const Plan &plan, PngKeptChunk::Place place) {
  const auto *extra = static_cast<const ImageExtra *>(im.extra);
  if (!extra) return true;
  const auto is = [](const PngKeptChunk &c, const char *type) { return std::memcmp(c.type, type, 4) == 0; };
  for (const PngKeptChunk &c : extra->pngChunks) {
    PngKeptChunk::Place at = c.place;
    if (is(c, "gAMA") || is(c, "cHRM") || is(c, "sRGB") || is(c, "iCCP"))
      at = PngKeptChunk::kBeforePlte;
    else if (is(c, "pHYs") && at == PngKeptChunk::kAfterIdat)
      at = PngKeptChunk::kBeforeIdat;
    if (at != place || (is(c, "iCCP") && !plan.iccpFits)) continue;
    if (!writeChunk(out, c.type, c.data.data(), c.data.size())) return false;
  }
  return true;
}

}  // namespace

kroImagePtr pngRead(FILE *in) {
  bool whole = false;
  kroImagePtr im = pngStreamRead(in, &whole);
  return whole ? pngReadWhole(in) : im;
}

kroImagePtr pngReadWhole(FILE *in) {
  PngDecode d{};
  d.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, pngError, pngWarning);
  if (!d.png) return nullptr;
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
  const bool ok = d.info && decodeInto(&d, in);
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
  // A streamed image's rows come from its file, a band at a time, and
  // may be more than KRO_MAX_PIXELS.
  PixelSource *src = sourceOf(*im);
  if (src && src->rewritesWhole) {
    if (!loadPixels(im)) {
      markStreamFailed(out);
      return;
    }
    src = nullptr;
  }
  const bool hasPixels = src || (im->trueColor ? im->tpixels != nullptr : im->pixels != nullptr);
  const bool sizeOk = src ? im->sx >= 1 && im->sy >= 1 && im->sx <= KRO_MAX_DIM && im->sy <= KRO_MAX_DIM
                          : validSize(im->sx, im->sy);
  size_t count = 0;
  if (!sizeOk || !hasPixels ||
      !mulSize(static_cast<size_t>(im->sx), static_cast<size_t>(im->sy), &count)) {
    markStreamFailed(out);
    return;
  }
  const int sx = im->sx, sy = im->sy;
  const Plan plan = planFor(*im, count);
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
  IdatWriter idat(out, head);
  ZlibStream z;
  z.sink = &idat;
  const bool coded = compressImage(*im, lay, interlaced, &z);
  if (src) src->release();
  if (!coded || (src && src->failed())) {
    markStreamFailed(out);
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

kroImagePtr kroImageCreateFromPng(FILE *in) {
  return in ? guard<kroImagePtr>(nullptr, [&] { return pngRead(in); }) : nullptr;
}

void kroImagePng(kroImagePtr im, FILE *out) {
  if (!out) return;
  if (!im || !guard(false, [&] { pngWrite(im, out); return true; })) markStreamFailed(out);
}

}  // extern "C"
