// Stand-in for the streaming PNG row reader: libpng's row API with the
// whole-image decoder's settings, so the rows are the same pixels and the
// same files are refused. Interlaced files are left to the whole decoder.
#include "kro_png_rows.h"

#include <png.h>

#include <csetjmp>
#include <cstring>
#include <vector>

namespace kro::detail {

namespace {
// Decodes a non-interlaced PNG strictly forward, turning each row into palette indexes or packed
// colours in the caller's buffer. One heap-held State carries libpng's structs, the next row and
// the highest index seen from call to call. open() must succeed first, then readRows() takes the
// rows in batches, and finish() checks the tail once the last row is read. palette() uses the
// indexes seen so far, so its count is final only after that row. Those three reading methods each
// set their own setjmp, so a libpng error makes the running one return false.
[[noreturn]] void rowsError(png_structp png, png_const_charp) { png_longjmp(png, 1); }
void rowsWarning(png_structp, png_const_charp) {}
constexpr png_uint_32 kIdatName = 0x49444154;
}  // namespace

struct PngRowReader::State {
  png_structp png = nullptr;
  png_infop info = nullptr;
  FILE *in = nullptr;
  int sx = 0, sy = 0, colorType = 0, depth = 0, y = 0, maxIndex = 0;
  bool interlaced = false, palette = false, hasTrns = false, finalRow = false;
  size_t finalBudget = 0;
  int alphaBits[256];

  // Charges n, in compressed bytes, only while the last row is read, because that same
  // png_read_row call also inflates image data left after it.
  static void read(png_structp png, png_bytep out, size_t n) {
    auto *s = static_cast<State *>(png_get_io_ptr(png));
    if (s->finalRow && png_get_io_chunk_type(png) == kIdatName) {
      if (n > s->finalBudget) png_error(png, "too much image data");
      s->finalBudget -= n;
    }
    if (std::fread(out, 1, n, s->in) != n) png_error(png, "read error");
  }
  // Does nothing while png is null, so a reader whose open() never ran can still be destroyed.
  ~State() { png_destroy_read_struct(&png, info ? &info : nullptr, nullptr); }
};

PngRowReader::PngRowReader() : s_(std::make_unique<State>()) {
  for (int a = 0; a < 256; a++) s_->alphaBits[a] = alphaFrom8(a) << 24;
}
// Defined here because unique_ptr needs the complete State to delete it.
PngRowReader::~PngRowReader() = default;

bool PngRowReader::open(FILE *in) {
  State &s = *s_;
  s.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, rowsError, rowsWarning);
  if (!s.png) return false;
  s.info = png_create_info_struct(s.png);
  if (!s.info) return false;
  png_structp png = s.png;
  png_infop info = s.info;
  if (setjmp(png_jmpbuf(png))) return false;
  png_set_user_limits(png, KRO_MAX_DIM, KRO_MAX_DIM);
  png_set_chunk_malloc_max(png, kPngMaxChunkBytes);
  png_set_chunk_cache_max(png, kPngMaxChunkCount);
  // Ancillary chunks are CRC-checked and dropped: the streamed path keeps
  // none (a PNG rewrite decodes whole).
  png_set_keep_unknown_chunks(png, PNG_HANDLE_CHUNK_NEVER, nullptr, -1);
  png_set_crc_action(png, PNG_CRC_DEFAULT, PNG_CRC_ERROR_QUIT);
  s.in = in;
  png_set_read_fn(png, &s, State::read);
  png_read_info(png, info);
  png_uint_32 width = 0, height = 0;
  int interlaceType = 0;
  png_get_IHDR(png, info, &width, &height, &s.depth, &s.colorType, &interlaceType, nullptr, nullptr);
  s.sx = static_cast<int>(width);
  s.sy = static_cast<int>(height);
  s.interlaced = interlaceType != PNG_INTERLACE_NONE;
  s.palette = s.colorType == PNG_COLOR_TYPE_PALETTE;
  s.hasTrns = png_get_valid(png, info, PNG_INFO_tRNS) != 0;
  if (s.palette) {
    png_set_packing(png);
  } else {
    if (s.depth == 16) png_set_scale_16(png);
    if (s.colorType == PNG_COLOR_TYPE_GRAY && s.depth < 8) png_set_expand_gray_1_2_4_to_8(png);
    if (s.hasTrns) png_set_tRNS_to_alpha(png);
    if (s.colorType == PNG_COLOR_TYPE_GRAY || s.colorType == PNG_COLOR_TYPE_GRAY_ALPHA) png_set_gray_to_rgb(png);
    if (!(s.colorType & PNG_COLOR_MASK_ALPHA) && !s.hasTrns) png_set_filler(png, 0xFF, PNG_FILLER_AFTER);
  }
  // Must come before png_read_update_info(), while the row size is still the file's own; the 1 is
  // the filter byte. A 40000-pixel 8-bit RGB row gives 120001, so two stored blocks add 5 * 2 = 10
  // bytes to the budget.
  const size_t fileRow = png_get_rowbytes(png, info) + 1;
  s.finalBudget = fileRow + 5 * (fileRow / 65535 + 1) + kPngMaxSurplusImageData;
  if (s.interlaced) return true;  // the caller decodes it whole
  png_read_update_info(png, info);
  // readRows() steps through the caller's buffer by this size, so a longer row would run into the
  // next one.
  return png_get_rowbytes(png, info) == static_cast<size_t>(s.sx) * (s.palette ? 1 : 4);
}

int PngRowReader::width() const { return s_->sx; }
int PngRowReader::height() const { return s_->sy; }
int PngRowReader::colorType() const { return s_->colorType; }
int PngRowReader::bitDepth() const { return s_->depth; }
bool PngRowReader::interlaced() const { return s_->interlaced; }
bool PngRowReader::isTrueColor() const { return !s_->palette; }

void PngRowReader::palette(kroImageStruct *into) const {
  State &s = *s_;
  into->transparent = -1;
  into->colorsTotal = 0;
  if (!s.palette) return;
  png_colorp colors = nullptr;
  int count = 0;
  png_get_PLTE(s.png, s.info, &colors, &count);
  png_bytep trans = nullptr;
  int transCount = 0;
  if (s.hasTrns) png_get_tRNS(s.png, s.info, &trans, &transCount, nullptr);
  // With four colours and tRNS 255, 0, 0, entry 3 becomes opaque and transparent is 1, the first
  // zero. Entries from count on are not written, so the caller's arrays must already hold opaque
  // black there.
  for (int i = 0; i < count; i++) {
    into->red[i] = colors[i].red;
    into->green[i] = colors[i].green;
    into->blue[i] = colors[i].blue;
    into->alpha[i] = i < transCount ? alphaFrom8(trans[i]) : KRO_ALPHA_OPAQUE;
    if (into->transparent < 0 && i < transCount && trans[i] == 0) into->transparent = i;
  }
  // Indexes past the palette count as opaque black entries, as whole.
  into->colorsTotal = s.maxIndex >= count ? s.maxIndex + 1 : count;
}

bool PngRowReader::readRows(void *out, int n) {
  State &s = *s_;
  // Subtracting keeps the check from overflowing for a large n; n == 0 succeeds and reads nothing.
  if (s.interlaced || n < 0 || n > s.sy - s.y) return false;
  png_structp png = s.png;
  // Set again because open()'s frame is gone and jumping into it would be undefined. After an
  // error, s.y stays at the row that failed.
  if (setjmp(png_jmpbuf(png))) return false;
  for (int k = 0; k < n; k++, s.y++) {
    s.finalRow = s.y == s.sy - 1;
    if (s.palette) {
      unsigned char *row = static_cast<unsigned char *>(out) + static_cast<size_t>(k) * static_cast<size_t>(s.sx);
      png_read_row(png, row, nullptr);
      for (int x = 0; x < s.sx; x++) s.maxIndex = row[x] > s.maxIndex ? row[x] : s.maxIndex;
    } else {
      int *row = static_cast<int *>(out) + static_cast<size_t>(k) * static_cast<size_t>(s.sx);
      png_read_row(png, reinterpret_cast<png_bytep>(row), nullptr);
      const unsigned char *b = reinterpret_cast<const unsigned char *>(row);
      // Converts in place: a pixel's four bytes are all read before its int overwrites them. Bytes
      // 10 20 30 FF (hex) become alphaBits[255] | 0x102030.
      for (int x = 0; x < s.sx; x++, b += 4)
        row[x] = s.alphaBits[b[3]] | (b[0] << 16) | (b[1] << 8) | b[2];
    }
  }
  s.finalRow = false;
  return true;
}

bool PngRowReader::finish() {
  State &s = *s_;
  // Also refuses interlaced files, whose s.y never leaves 0.
  if (s.y != s.sy) return false;
  png_structp png = s.png;
  if (setjmp(png_jmpbuf(png))) return false;
  // With a null info, libpng checks the CRCs of trailing chunks but stores nothing.
  png_read_end(png, nullptr);
  return true;
}

}  // namespace kro::detail
