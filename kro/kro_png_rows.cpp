// PNG rows one at a time through libpng's row reader, set up as the
// whole-image decoder sets it up, so both give the same pixels and refuse
// the same files.
#include "kro_png_rows.h"

#include <png.h>

#include <cstring>

namespace kro::detail {
namespace {

[[noreturn]] void rowsError(png_structp png, png_const_charp) { png_longjmp(png, 1); }
void rowsWarning(png_structp, png_const_charp) {}

constexpr png_byte kKeptChunks[] = "gAMA\0cHRM\0sRGB\0iCCP\0pHYs\0tEXt\0zTXt\0iTXt";
constexpr int kKeptCount = 8;
constexpr png_uint_32 kIdat = 0x49444154;

}  // namespace

struct PngRowReader::State {
  png_structp png = nullptr;
  png_infop info = nullptr;
  FILE *in = nullptr;
  bool finalRow = false;   // the last row's read, which also drains the stream
  size_t finalBudget = 0;  // compressed image data that read may still take
  bool failed = false, opened = false, finished = false;
  int sx = 0, sy = 0, colorType = 0, depth = 0;
  bool interlaced = false, palette = false;
  int passes = 1;
  int row = 0;
  int maxIndex = 0;
  int alphaBits[256];
  // The palette as kroImageCreateFromPng fills it.
  int colors = 0, transparent = -1;
  int red[256], green[256], blue[256], alpha[256];
  // Interlaced: every pass decoded into the whole image on the first read.
  unsigned char *whole = nullptr;
  MemoryCharge wholeCharge;

  ~State() {
    std::free(whole);
    if (png) png_destroy_read_struct(&png, info ? &info : nullptr, nullptr);
  }

  size_t pixelBytes() const { return palette ? 1 : 4; }

  void pack(int *row, size_t n) const {
    const unsigned char *b = reinterpret_cast<const unsigned char *>(row);
    for (size_t x = 0; x < n; x++, b += 4) row[x] = alphaBits[b[3]] | (b[0] << 16) | (b[1] << 8) | b[2];
  }

  // One libpng row of the current pass into dst (png_read_row's layout).
  void readRow(unsigned char *dst, bool last) {
    finalRow = last;
    png_read_row(png, dst, nullptr);
    finalRow = false;
  }
};

namespace {

// Runs f, which must hold nothing with a destructor, with a landing place
// for libpng's errors.
template <class F>
bool guarded(png_structp png, F &&f) {
  if (setjmp(png_jmpbuf(png))) return false;
  f();
  return true;
}

void readData(png_structp png, png_bytep out, size_t n) {
  auto *s = static_cast<PngRowReader::State *>(png_get_io_ptr(png));
  if (s->finalRow && png_get_io_chunk_type(png) == kIdat) {
    if (n > s->finalBudget) png_error(png, "too much image data");
    s->finalBudget -= n;
  }
  if (std::fread(out, 1, n, s->in) != n) png_error(png, "read error");
}

// Unknown critical chunks are refused; every ancillary one is dropped once
// libpng has checked its CRC.
int dropChunk(png_structp, png_unknown_chunkp chunk) { return (chunk->name[0] & 0x20) ? 1 : 0; }

}  // namespace

PngRowReader::PngRowReader() : s_(std::make_unique<State>()) {}
PngRowReader::~PngRowReader() = default;

int PngRowReader::width() const { return s_->sx; }
int PngRowReader::height() const { return s_->sy; }
int PngRowReader::colorType() const { return s_->colorType; }
int PngRowReader::bitDepth() const { return s_->depth; }
bool PngRowReader::interlaced() const { return s_->interlaced; }
bool PngRowReader::isTrueColor() const { return !s_->palette; }
int PngRowReader::rowsRead() const { return s_->row; }

bool PngRowReader::open(FILE *in) {
  State &s = *s_;
  if (s.opened || s.failed || !in) {
    s.failed = true;
    return false;
  }
  s.opened = true;
  s.failed = true;
  s.in = in;
  for (int a = 0; a < 256; a++) s.alphaBits[a] = alphaFrom8(a) << 24;
  s.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, rowsError, rowsWarning);
  if (!s.png) return false;
  s.info = png_create_info_struct(s.png);
  if (!s.info) return false;
  png_structp png = s.png;
  png_infop info = s.info;
  State *sp = &s;
  const bool ok = guarded(png, [png, info, sp] {
    png_set_user_limits(png, KRO_MAX_DIM, KRO_MAX_DIM);
    png_set_chunk_malloc_max(png, kPngMaxChunkBytes);
    png_set_chunk_cache_max(png, kPngMaxChunkCount);
    png_set_keep_unknown_chunks(png, PNG_HANDLE_CHUNK_NEVER, nullptr, -1);
    png_set_keep_unknown_chunks(png, PNG_HANDLE_CHUNK_ALWAYS, kKeptChunks, kKeptCount);
    png_set_read_user_chunk_fn(png, sp, dropChunk);
    png_set_crc_action(png, PNG_CRC_DEFAULT, PNG_CRC_ERROR_QUIT);
    png_set_read_fn(png, sp, readData);
    png_read_info(png, info);

    png_uint_32 width = 0, height = 0;
    int depth = 0, colorType = 0, interlaceType = 0;
    png_get_IHDR(png, info, &width, &height, &depth, &colorType, &interlaceType, nullptr, nullptr);
    sp->sx = static_cast<int>(width);
    sp->sy = static_cast<int>(height);
    sp->colorType = colorType;
    sp->depth = depth;
    sp->interlaced = interlaceType != PNG_INTERLACE_NONE;
    if (sp->sx < 1 || sp->sy < 1 || sp->sx > KRO_MAX_DIM || sp->sy > KRO_MAX_DIM ||
        (sp->interlaced && !validSize(sp->sx, sp->sy)))
      png_error(png, "image too large");

    sp->palette = colorType == PNG_COLOR_TYPE_PALETTE;
    const bool hasTrns = png_get_valid(png, info, PNG_INFO_tRNS) != 0;
    if (sp->palette) {
      png_set_packing(png);
    } else {
      if (depth == 16) png_set_scale_16(png);
      if (colorType == PNG_COLOR_TYPE_GRAY && depth < 8) png_set_expand_gray_1_2_4_to_8(png);
      if (hasTrns) png_set_tRNS_to_alpha(png);
      if (colorType == PNG_COLOR_TYPE_GRAY || colorType == PNG_COLOR_TYPE_GRAY_ALPHA)
        png_set_gray_to_rgb(png);
      if (!(colorType & PNG_COLOR_MASK_ALPHA) && !hasTrns) png_set_filler(png, 0xFF, PNG_FILLER_AFTER);
    }
    const size_t fileRow = png_get_rowbytes(png, info) + 1;
    sp->finalBudget = fileRow + 5 * (fileRow / 65535 + 1) + kPngMaxSurplusImageData;
    sp->passes = png_set_interlace_handling(png);
    png_read_update_info(png, info);
    if (png_get_rowbytes(png, info) != static_cast<size_t>(sp->sx) * sp->pixelBytes())
      png_error(png, "unexpected row layout");

    if (sp->palette) {
      png_colorp colors = nullptr;
      int count = 0;
      png_get_PLTE(png, info, &colors, &count);
      png_bytep trans = nullptr;
      int transCount = 0;
      if (hasTrns) png_get_tRNS(png, info, &trans, &transCount, nullptr);
      sp->colors = count;
      for (int i = 0; i < count; i++) {
        sp->red[i] = colors[i].red;
        sp->green[i] = colors[i].green;
        sp->blue[i] = colors[i].blue;
        sp->alpha[i] = i < transCount ? alphaFrom8(trans[i]) : KRO_ALPHA_OPAQUE;
        if (sp->transparent < 0 && i < transCount && trans[i] == 0) sp->transparent = i;
      }
    }
  });
  s.failed = !ok;
  return ok;
}

void PngRowReader::palette(kroImageStruct *into) const {
  const State &s = *s_;
  if (!s.palette) {
    into->colorsTotal = 0;
    into->transparent = -1;
    return;
  }
  for (int i = 0; i < KRO_MAX_COLORS; i++) {
    const bool used = i < s.colors;
    into->red[i] = used ? s.red[i] : 0;
    into->green[i] = used ? s.green[i] : 0;
    into->blue[i] = used ? s.blue[i] : 0;
    into->alpha[i] = used ? s.alpha[i] : KRO_ALPHA_OPAQUE;
  }
  into->colorsTotal = s.maxIndex >= s.colors ? s.maxIndex + 1 : s.colors;
  into->transparent = s.transparent;
}

bool PngRowReader::readRows(void *out, int n) {
  State &s = *s_;
  if (s.failed || !s.opened || n < 0 || n > s.sy - s.row) {
    s.failed = true;
    return false;
  }
  const size_t sx = static_cast<size_t>(s.sx), rowBytes = sx * s.pixelBytes();
  State *sp = &s;
  bool ok = true;
  if (s.interlaced && !s.whole && n > 0) {
    size_t bytes = 0;
    mulSize(rowBytes, static_cast<size_t>(s.sy), &bytes);  // within KRO_MAX_PIXELS * 4
    s.wholeCharge = MemoryCharge(bytes);
    if (!s.wholeCharge.ok() || !(s.whole = static_cast<unsigned char *>(allocPixels(bytes)))) {
      s.failed = true;
      return false;
    }
    unsigned char *whole = s.whole;
    ok = guarded(s.png, [sp, whole, rowBytes] {
      for (int pass = 0; pass < sp->passes; pass++)
        for (int y = 0; y < sp->sy; y++)
          sp->readRow(whole + static_cast<size_t>(y) * rowBytes, pass == sp->passes - 1 && y == sp->sy - 1);
    });
  }
  auto *dst = static_cast<unsigned char *>(out);
  if (ok && s.interlaced) {
    std::memcpy(dst, s.whole + static_cast<size_t>(s.row) * rowBytes, rowBytes * static_cast<size_t>(n));
  } else if (ok) {
    ok = guarded(s.png, [sp, dst, rowBytes, n] {
      for (int i = 0; i < n; i++) sp->readRow(dst + static_cast<size_t>(i) * rowBytes, sp->row + i == sp->sy - 1);
    });
  }
  if (!ok) {
    s.failed = true;
    return false;
  }
  for (int i = 0; i < n; i++) {
    unsigned char *row = dst + static_cast<size_t>(i) * rowBytes;
    if (s.palette) {
      int m = s.maxIndex;
      for (size_t x = 0; x < sx; x++) m = row[x] > m ? row[x] : m;
      s.maxIndex = m;
    } else {
      s.pack(reinterpret_cast<int *>(row), sx);
    }
  }
  s.row += n;
  return true;
}

bool PngRowReader::finish() {
  State &s = *s_;
  if (s.failed || !s.opened || s.finished || s.row != s.sy) {
    s.failed = true;
    return false;
  }
  s.finished = true;
  png_structp png = s.png;
  png_infop info = s.info;
  if (!guarded(png, [png, info] { png_read_end(png, info); })) s.failed = true;
  return !s.failed;
}

}  // namespace kro::detail
