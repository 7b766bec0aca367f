// JPEG: decoding and encoding through libjpeg-turbo, straight between the
// file and the image's packed pixels.
#include "kro_internal.h"

#include <csetjmp>
#include <cstring>
#include <vector>

// jpeglib.h needs FILE and size_t declared first.
#include <jerror.h>
#include <jpeglib.h>

namespace kro::detail {
namespace {

// A packed colour in memory is B, G, R, A on little-endian machines and
// A, R, G, B on big-endian ones; libjpeg reads and writes either layout
// itself, so no row is converted on the way. The fourth byte (alpha, which
// must end up 0 = opaque) is left undefined by libjpeg and cleared after.
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
constexpr J_COLOR_SPACE kPackedSpace = JCS_EXT_XRGB;
#else
constexpr J_COLOR_SPACE kPackedSpace = JCS_EXT_BGRX;
#endif
static_assert(sizeof(int) == 4, "a packed colour is four bytes");

// Rows handed to libjpeg per call; it uses at most what it can fill.
constexpr int kRowBatch = 16;

struct ErrorManager {
  jpeg_error_mgr pub;  // first, so libjpeg's pointer is ours too
  jmp_buf jump;
};

[[noreturn]] void jpegError(j_common_ptr cinfo) {
  std::longjmp(reinterpret_cast<ErrorManager *>(cinfo->err)->jump, 1);
}

// Nothing is printed. A warning about damaged data (a truncated file, a bad
// Huffman code, garbage between markers) fails the decode: libjpeg would
// otherwise pad the picture with grey and call it a success. Warnings that
// leave the pixels right stay harmless.
void jpegMessage(j_common_ptr cinfo, int level) {
  if (level >= 0) return;  // trace messages
  const int code = cinfo->err->msg_code;
  if (code == JWRN_JFIF_MAJOR || code == JWRN_ADOBE_XFORM || code == JWRN_BOGUS_ICC) return;
  jpegError(cinfo);
}
void jpegOutput(j_common_ptr) {}

// Called between scans while a multi-scan file is read: a file with more
// scans than any encoder writes is refused before it costs minutes.
void jpegProgress(j_common_ptr cinfo) {
  if (!cinfo->is_decompressor) return;
  auto *d = reinterpret_cast<j_decompress_ptr>(cinfo);
  const uint64_t scans = d->input_scan_number > 0 ? static_cast<uint64_t>(d->input_scan_number) : 0;
  if (scans > static_cast<uint64_t>(kJpegMaxScans) ||
      scans * d->image_width * d->image_height > kJpegMaxScanPixels)
    jpegError(cinfo);
}

void setupErrors(ErrorManager *err) {
  jpeg_std_error(&err->pub);
  err->pub.error_exit = jpegError;
  err->pub.emit_message = jpegMessage;
  err->pub.output_message = jpegOutput;
}

// ---- Decoding -------------------------------------------------------------

struct JpegDecode {
  jpeg_decompress_struct cinfo;
  ErrorManager err;
  jpeg_progress_mgr progress;
  bool created;
  kroImagePtr im;  // owned here until handed to the caller
};

// CMYK samples to a packed colour. Adobe's files (the only CMYK JPEGs in
// practice) store the samples inverted, 255 meaning no ink.
void cmykRowToPacked(int *row, int sx, bool inverted) {
  auto *b = reinterpret_cast<unsigned char *>(row);
  for (int x = 0; x < sx; x++, b += 4) {
    int c = b[0], m = b[1], y = b[2], k = b[3];
    if (!inverted) {
      c = 255 - c;
      m = 255 - m;
      y = 255 - y;
      k = 255 - k;
    }
    const int r = (c * k + 127) / 255, g = (m * k + 127) / 255, bl = (y * k + 127) / 255;
    row[x] = (r << 16) | (g << 8) | bl;
  }
}

// Fills d->im. Holds only d and scalars across setjmp; on false the caller
// frees what d holds.
bool decodeInto(JpegDecode *d, FILE *in) {
  j_decompress_ptr cinfo = &d->cinfo;
  setupErrors(&d->err);
  cinfo->err = &d->err.pub;
  if (setjmp(d->err.jump)) return false;
  jpeg_create_decompress(cinfo);
  d->created = true;
  d->progress.progress_monitor = jpegProgress;
  cinfo->progress = &d->progress;
  jpeg_stdio_src(cinfo, in);
  if (jpeg_read_header(cinfo, TRUE) != JPEG_HEADER_OK) return false;

  // The size is known now, before libjpeg allocates anything for pixels.
  if (cinfo->image_width > static_cast<JDIMENSION>(KRO_MAX_DIM) ||
      cinfo->image_height > static_cast<JDIMENSION>(KRO_MAX_DIM))
    return false;
  const int sx = static_cast<int>(cinfo->image_width), sy = static_cast<int>(cinfo->image_height);
  if (!validSize(sx, sy)) return false;

  const bool cmyk = cinfo->jpeg_color_space == JCS_CMYK || cinfo->jpeg_color_space == JCS_YCCK;
  if (cmyk)
    cinfo->out_color_space = JCS_CMYK;
  else if (cinfo->num_components == 1 || cinfo->num_components == 3)
    cinfo->out_color_space = kPackedSpace;
  else
    return false;
  jpeg_start_decompress(cinfo);
  if (cinfo->output_width != cinfo->image_width || cinfo->output_height != cinfo->image_height ||
      cinfo->output_components != 4)
    return false;

  d->im = newImage(sx, sy, true);
  if (!d->im) return false;
  int *pixels = d->im->tpixels;
  const bool inverted = cinfo->saw_Adobe_marker != 0;
  while (cinfo->output_scanline < cinfo->output_height) {
    const JDIMENSION first = cinfo->output_scanline;
    JSAMPROW rows[kRowBatch];
    int want = sy - static_cast<int>(first);
    want = want < kRowBatch ? want : kRowBatch;
    for (int i = 0; i < want; i++)
      rows[i] = reinterpret_cast<JSAMPROW>(pixels + (static_cast<size_t>(first) + i) * sx);
    const JDIMENSION got = jpeg_read_scanlines(cinfo, rows, static_cast<JDIMENSION>(want));
    if (got == 0) return false;
    for (JDIMENSION i = 0; i < got; i++) {
      int *row = pixels + (static_cast<size_t>(first) + i) * sx;
      if (cmyk) {
        cmykRowToPacked(row, sx, inverted);
      } else {
        for (int x = 0; x < sx; x++) row[x] &= 0x00FFFFFF;
      }
    }
  }
  jpeg_finish_decompress(cinfo);
  return true;
}

kroImagePtr jpegRead(FILE *in) {
  if (!in) return nullptr;
  JpegDecode d;
  std::memset(&d, 0, sizeof d);
  const bool ok = decodeInto(&d, in);
  if (d.created) jpeg_destroy_decompress(&d.cinfo);
  if (ok) return d.im;
  kroImageDestroy(d.im);
  return nullptr;
}

// ---- Encoding -------------------------------------------------------------

struct JpegEncode {
  jpeg_compress_struct cinfo;
  ErrorManager err;
  bool created;
};

// Writes im; `paletteRow` has room for one row and is used only for
// palette images. Holds only raw pointers and scalars across setjmp.
bool encodeInto(JpegEncode *e, kroImagePtr im, FILE *out, int quality, int *paletteRow) {
  j_compress_ptr cinfo = &e->cinfo;
  setupErrors(&e->err);
  cinfo->err = &e->err.pub;
  if (setjmp(e->err.jump)) return false;
  jpeg_create_compress(cinfo);
  e->created = true;
  jpeg_stdio_dest(cinfo, out);
  cinfo->image_width = static_cast<JDIMENSION>(im->sx);
  cinfo->image_height = static_cast<JDIMENSION>(im->sy);
  cinfo->input_components = 4;
  cinfo->in_color_space = kPackedSpace;
  jpeg_set_defaults(cinfo);
  jpeg_set_quality(cinfo, quality, TRUE);
  // At high quality thin coloured detail (text) must not bleed: no chroma
  // subsampling, as the common encoders do from 90 up. Optimised Huffman
  // tables are off: libjpeg would buffer the whole image's coefficients
  // (1.5 times the image's memory) and take twice as long, for files 2%
  // smaller.
  if (quality >= 90)
    for (int c = 0; c < cinfo->num_components; c++) {
      cinfo->comp_info[c].h_samp_factor = 1;
      cinfo->comp_info[c].v_samp_factor = 1;
    }
  jpeg_start_compress(cinfo, TRUE);
  const int sx = im->sx;
  while (cinfo->next_scanline < cinfo->image_height) {
    const JDIMENSION y = cinfo->next_scanline;
    if (im->trueColor) {
      JSAMPROW rows[kRowBatch];
      JDIMENSION n = cinfo->image_height - y;
      n = n < static_cast<JDIMENSION>(kRowBatch) ? n : kRowBatch;
      for (JDIMENSION i = 0; i < n; i++)
        rows[i] = reinterpret_cast<JSAMPROW>(im->tpixels + (static_cast<size_t>(y) + i) * sx);
      if (jpeg_write_scanlines(cinfo, rows, n) == 0) return false;
    } else {
      const unsigned char *src = im->pixels + static_cast<size_t>(y) * sx;
      for (int x = 0; x < sx; x++) {
        const int i = src[x];
        paletteRow[x] = (im->red[i] << 16) | (im->green[i] << 8) | im->blue[i];
      }
      JSAMPROW row = reinterpret_cast<JSAMPROW>(paletteRow);
      if (jpeg_write_scanlines(cinfo, &row, 1) == 0) return false;
    }
  }
  jpeg_finish_compress(cinfo);
  return true;
}

void jpegWrite(kroImagePtr im, FILE *out, int quality) {
  if (!out) return;
  if (!im || !validSize(im->sx, im->sy) || (im->trueColor ? !im->tpixels : !im->pixels)) {
    markStreamFailed(out);
    return;
  }
  if (quality < 0) quality = 75;
  if (quality > 100) quality = 100;
  std::vector<int> paletteRow(im->trueColor ? 0 : static_cast<size_t>(im->sx));
  JpegEncode e;
  std::memset(&e, 0, sizeof e);
  const bool ok = encodeInto(&e, im, out, quality, paletteRow.data());
  if (e.created) jpeg_destroy_compress(&e.cinfo);
  if (!ok || std::ferror(out)) markStreamFailed(out);
}

}  // namespace
}  // namespace kro::detail

extern "C" {

kroImagePtr kroImageCreateFromJpeg(FILE *in) {
  return kro::detail::guard<kroImagePtr>(nullptr, [&] { return kro::detail::jpegRead(in); });
}

void kroImageJpeg(kroImagePtr im, FILE *out, int quality) {
  const bool done = kro::detail::guard(false, [&] {
    kro::detail::jpegWrite(im, out, quality);
    return true;
  });
  if (!done && out) kro::detail::markStreamFailed(out);
}

}  // extern "C"
