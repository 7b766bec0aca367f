// png_decode_bench: PNG decoding against inflate alone, side by side in
// one run. Each round runs every mode once, in turn, so a busy machine
// slows them alike; the figures are each mode's best and median of the
// rounds and its ratio to the first mode.
//
//   png_decode_bench FILE.png ROUNDS MODE...
//
// Modes: zlib, isal, libdeflate (inflate of the file's image data alone,
// from memory: zlib and ISA-L streamed through a 1 MiB window, libdeflate
// into one buffer of every row), unfilter (ISA-L's inflate and the
// unfiltering of every row, on one thread: the least a row reader does),
// rows (kro's PngRowReader, 16 rows a call; KRO_THREADS above 1 lets it
// inflate on a thread of its own), rows1 (the same on one thread, whatever
// KRO_THREADS says),
// check (the same, rows inflated and checked but not unfiltered), whole
// (kroImageCreateFromPng and kroImageLoad), spng (libspng's progressive row decode to
// 8-bit RGBA), libpng (libpng's row reader to 8-bit RGBA, no packing).
#include <isa-l/igzip_lib.h>
#include <libdeflate.h>
#include <png.h>
#include <spng.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "kro.h"
#include "kro_png_rows.h"

namespace {

using Bytes = std::vector<unsigned char>;

Bytes readAll(const char *path) {
  Bytes b;
  FILE *f = std::fopen(path, "rb");
  if (!f) return b;
  unsigned char buf[1 << 16];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) b.insert(b.end(), buf, buf + n);
  std::fclose(f);
  return b;
}

uint32_t be32(const unsigned char *p) { return uint32_t{p[0]} << 24 | p[1] << 16 | p[2] << 8 | p[3]; }

// The zlib stream of the IDAT chunks, and the rows' size.
Bytes idatStream(const Bytes &png, size_t *rawSize) {
  Bytes z;
  const uint32_t w = be32(&png[16]), h = be32(&png[20]);
  const int depth = png[24], type = png[25];
  const int channels[7] = {1, 0, 3, 1, 2, 0, 4};
  *rawSize = (size_t{w} * depth * channels[type] + 7) / 8 * h + h;
  for (size_t at = 8; at + 12 <= png.size();) {
    const uint32_t len = be32(&png[at]);
    if (std::memcmp(&png[at + 4], "IDAT", 4) == 0) z.insert(z.end(), &png[at + 8], &png[at + 8 + len]);
    at += 12 + len;
  }
  return z;
}

constexpr size_t kWindow = size_t{1} << 20;

bool inflateZlib(const Bytes &z, size_t raw) {
  z_stream s{};
  if (inflateInit(&s) != Z_OK) return false;
  Bytes out(kWindow);
  s.next_in = const_cast<Bytef *>(z.data());
  s.avail_in = static_cast<uInt>(z.size());
  size_t total = 0;
  int ret = Z_OK;
  while (ret == Z_OK) {
    s.next_out = out.data();
    s.avail_out = static_cast<uInt>(out.size());
    ret = inflate(&s, Z_NO_FLUSH);
    total += out.size() - s.avail_out;
  }
  inflateEnd(&s);
  return ret == Z_STREAM_END && total == raw;
}

bool inflateIsal(const Bytes &z, size_t raw) {
  auto *s = new inflate_state;
  isal_inflate_init(s);
  s->crc_flag = ISAL_ZLIB;
  Bytes out(kWindow);
  s->next_in = const_cast<uint8_t *>(z.data());
  s->avail_in = static_cast<uint32_t>(z.size());
  size_t total = 0;
  int ret = ISAL_DECOMP_OK;
  while (ret == ISAL_DECOMP_OK && s->block_state != ISAL_BLOCK_FINISH) {
    s->next_out = out.data();
    s->avail_out = static_cast<uint32_t>(out.size());
    ret = isal_inflate(s);
    total += out.size() - s->avail_out;
    if (s->avail_in == 0 && s->avail_out != 0 && s->block_state != ISAL_BLOCK_FINISH) break;
  }
  const bool ok = ret == ISAL_DECOMP_OK && s->block_state == ISAL_BLOCK_FINISH && total == raw;
  delete s;
  return ok;
}

bool inflateLibdeflate(const Bytes &z, size_t raw) {
  libdeflate_decompressor *d = libdeflate_alloc_decompressor();
  auto *out = static_cast<unsigned char *>(std::malloc(raw));
  size_t got = 0;
  const bool ok = libdeflate_zlib_decompress(d, z.data(), z.size(), out, raw, &got) == LIBDEFLATE_SUCCESS;
  std::free(out);
  libdeflate_free_decompressor(d);
  return ok && got == raw;
}

// The least a row reader must do, on one thread: ISA-L's inflate of the
// image data from memory, as `isal`, into a window of 256 KiB of rows,
// each unfiltered as it comes with the reader's own kernels (Paeth rows
// in pairs). No CRCs, no conversion to pixels. `unfilter` mode; the aim
// for `rows` is 1.3x of it.
bool inflateUnfilter(const Bytes &z, const Bytes &png) {
  const uint32_t w = be32(&png[16]), h = be32(&png[20]);
  const int depth = png[24], type = png[25];
  const int channels[7] = {1, 0, 3, 1, 2, 0, 4};
  const size_t rowBytes = (size_t{w} * depth * channels[type] + 7) / 8, stride = rowBytes + 1;
  const size_t bpp = std::max<size_t>(1, static_cast<size_t>(depth * channels[type] / 8));
  const size_t batch = std::max<size_t>(1, (size_t{256} << 10) / stride);
  Bytes rows((batch + 1) * stride + 64);  // slot 0: the row above the batch
  auto *s = new inflate_state;
  isal_inflate_init(s);
  s->crc_flag = ISAL_ZLIB;
  s->next_in = const_cast<uint8_t *>(z.data());
  s->avail_in = static_cast<uint32_t>(z.size());
  bool ok = true;
  for (uint32_t y = 0; ok && y < h;) {
    const size_t k = std::min<size_t>(batch, h - y);
    s->next_out = rows.data() + stride;
    s->avail_out = static_cast<uint32_t>(k * stride);
    while (ok && s->avail_out) ok = isal_inflate(s) == ISAL_DECOMP_OK && (s->avail_in || s->avail_out == 0);
    for (size_t i = 1; ok && i <= k;) {
      unsigned char *r = rows.data() + i * stride;
      const int done = kro::detail::pngUnfilterRows(r, r + 1 - stride, i < k ? r + stride : nullptr, rowBytes, bpp);
      ok = done > 0;
      i += static_cast<size_t>(done);
    }
    std::memcpy(rows.data(), rows.data() + k * stride, stride);
    y += static_cast<uint32_t>(k);
  }
  delete s;
  return ok;
}

// PngRowReader over the file, 16 rows a call: read, or (check) only
// inflated and checked, not unfiltered, as the decoding call of a streamed
// truecolour file reads it.
bool readRows(const char *path, bool check) {
  FILE *f = std::fopen(path, "rb");
  if (!f) return false;
  kro::detail::PngRowReader rd;
  bool ok = rd.open(f);
  if (ok) {
    const int batch = 16;
    std::vector<int> rows(check ? 0 : static_cast<size_t>(rd.width()) * batch);
    for (int y = 0; ok && y < rd.height(); y += batch) {
      const int n = std::min(batch, rd.height() - y);
      ok = check ? rd.checkRows(n) : rd.readRows(rows.data(), n);
    }
    ok = ok && rd.finish();
  }
  std::fclose(f);
  return ok;
}

// The pixels in memory: the decoding call (from a file it streams), then
// the load.
bool decodeWhole(const char *path) {
  FILE *f = std::fopen(path, "rb");
  if (!f) return false;
  kroImagePtr im = kroImageCreateFromPng(f);
  std::fclose(f);
  const bool ok = im && kroImageLoad(im);
  kroImageDestroy(im);
  return ok;
}

bool decodeSpng(const char *path) {
  FILE *f = std::fopen(path, "rb");
  if (!f) return false;
  spng_ctx *ctx = spng_ctx_new(0);
  spng_set_png_file(ctx, f);
  spng_set_image_limits(ctx, KRO_MAX_DIM, KRO_MAX_DIM);
  spng_set_crc_action(ctx, SPNG_CRC_ERROR, SPNG_CRC_ERROR);
  size_t outSize = 0;
  bool ok = spng_decoded_image_size(ctx, SPNG_FMT_RGBA8, &outSize) == 0 &&
            spng_decode_image(ctx, nullptr, 0, SPNG_FMT_RGBA8, SPNG_DECODE_PROGRESSIVE) == 0;
  if (ok) {
    spng_ihdr ihdr{};
    spng_get_ihdr(ctx, &ihdr);
    Bytes row(size_t{ihdr.width} * 4);
    int ret = 0;
    do {
      ret = spng_decode_row(ctx, row.data(), row.size());
    } while (ret == 0);
    ok = ret == SPNG_EOI;
  }
  spng_ctx_free(ctx);
  std::fclose(f);
  return ok;
}

[[noreturn]] void onError(png_structp png, png_const_charp) { png_longjmp(png, 1); }

bool libpngRows(png_structp png, png_infop info, FILE *f, Bytes *row) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_init_io(png, f);
  png_read_info(png, info);
  png_set_expand(png);
  png_set_scale_16(png);
  png_set_gray_to_rgb(png);
  png_set_filler(png, 0xFF, PNG_FILLER_AFTER);
  png_read_update_info(png, info);
  const png_uint_32 h = png_get_image_height(png, info);
  row->resize(png_get_rowbytes(png, info));
  for (png_uint_32 y = 0; y < h; y++) png_read_row(png, row->data(), nullptr);
  png_read_end(png, nullptr);
  return true;
}

bool decodeLibpng(const char *path) {
  FILE *f = std::fopen(path, "rb");
  if (!f) return false;
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, onError, nullptr);
  png_infop info = png_create_info_struct(png);
  png_set_user_limits(png, KRO_MAX_DIM, KRO_MAX_DIM);
  Bytes row;
  const bool ok = libpngRows(png, info, f, &row);
  png_destroy_read_struct(&png, &info, nullptr);
  std::fclose(f);
  return ok;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 4) {
    std::fputs("Usage: png_decode_bench FILE.png ROUNDS MODE...\n", stderr);
    return 1;
  }
  const char *path = argv[1];
  const int rounds = std::atoi(argv[2]);
  std::vector<std::string> modes(argv + 3, argv + argc);
  // The image data is held in memory only for the inflate modes, so that
  // a run of the decoders alone shows their peak memory.
  const bool inflateOnly = std::any_of(modes.begin(), modes.end(), [](const std::string &m) {
    return m == "zlib" || m == "isal" || m == "libdeflate" || m == "unfilter";
  });
  size_t raw = 0;
  Bytes z, png;
  if (inflateOnly) {
    png = readAll(path);
    if (png.size() < 33) return 1;
    z = idatStream(png, &raw);
    png.resize(33);  // the header is all `unfilter` reads of it
    png.shrink_to_fit();
    std::printf("%s: %zu bytes of image data, %zu bytes of rows\n", path, z.size(), raw);
  }
  std::vector<std::vector<double>> times(modes.size());
  for (int r = 0; r < rounds; r++)
    for (size_t m = 0; m < modes.size(); m++) {
      const auto t0 = std::chrono::steady_clock::now();
      const std::string &mode = modes[m];
      bool ok = false;
      if (mode == "zlib") ok = inflateZlib(z, raw);
      else if (mode == "isal") ok = inflateIsal(z, raw);
      else if (mode == "libdeflate") ok = inflateLibdeflate(z, raw);
      else if (mode == "unfilter") ok = inflateUnfilter(z, png);
      else if (mode == "rows") ok = readRows(path, false);
      else if (mode == "rows1") {
        kroSetThreads(1);
        ok = readRows(path, false);
        kroSetThreads(-1);
      }
      else if (mode == "check") ok = readRows(path, true);
      else if (mode == "whole") ok = decodeWhole(path);
      else if (mode == "spng") ok = decodeSpng(path);
      else if (mode == "libpng") ok = decodeLibpng(path);
      const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      if (!ok) {
        std::fprintf(stderr, "%s failed\n", mode.c_str());
        return 1;
      }
      times[m].push_back(s);
    }
  double base = 0;
  for (size_t m = 0; m < modes.size(); m++) {
    std::vector<double> t = times[m];
    std::sort(t.begin(), t.end());
    const double best = t.front(), median = t[t.size() / 2];
    if (m == 0) base = median;
    std::printf("%-10s best %.3f s  median %.3f s  x%.2f of %s\n", modes[m].c_str(), best, median,
                median / base, modes[0].c_str());
  }
  return 0;
}
