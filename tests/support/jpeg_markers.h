// The APPn and COM markers of a JPEG file as libjpeg itself reads them:
// an independent reader for what the library keeps and writes back.
#ifndef KRO_JPEG_MARKERS_H
#define KRO_JPEG_MARKERS_H

#include <setjmp.h>
#include <stdio.h>

#include <jpeglib.h>

#include <ostream>
#include <vector>

namespace kt {

struct JpegMarker {
  int code;  // JPEG_APP0 + n or JPEG_COM
  std::vector<unsigned char> data;
  bool operator==(const JpegMarker &o) const { return code == o.code && data == o.data; }
};
inline void PrintTo(const JpegMarker &m, std::ostream *os) {
  *os << "marker " << m.code << ", " << m.data.size() << " bytes";
}

namespace detail {
struct JpegJump {
  jpeg_error_mgr pub;
  jmp_buf jump;
};
inline void jpegJumpOut(j_common_ptr c) { longjmp(reinterpret_cast<JpegJump *>(c->err)->jump, 1); }
inline void jpegQuiet(j_common_ptr, int) {}
}  // namespace detail

// Every marker before the first scan, in file order, and the JFIF density;
// empty when libjpeg cannot read the header.
inline std::vector<JpegMarker> jpegMarkers(const std::vector<unsigned char> &bytes, int *densityUnit = nullptr,
                                           int *xDensity = nullptr) {
  jpeg_decompress_struct c;
  detail::JpegJump err;
  c.err = jpeg_std_error(&err.pub);
  err.pub.error_exit = detail::jpegJumpOut;
  err.pub.emit_message = detail::jpegQuiet;
  auto *out = new std::vector<JpegMarker>;  // outlives a longjmp
  if (setjmp(err.jump)) {
    jpeg_destroy_decompress(&c);
    delete out;
    return {};
  }
  jpeg_create_decompress(&c);
  jpeg_mem_src(&c, bytes.data(), static_cast<unsigned long>(bytes.size()));
  jpeg_save_markers(&c, JPEG_COM, 0xFFFF);
  for (int n = 0; n < 16; n++) jpeg_save_markers(&c, JPEG_APP0 + n, 0xFFFF);
  jpeg_read_header(&c, TRUE);
  for (jpeg_saved_marker_ptr m = c.marker_list; m; m = m->next)
    out->push_back({m->marker, std::vector<unsigned char>(m->data, m->data + m->data_length)});
  if (densityUnit) *densityUnit = c.density_unit;
  if (xDensity) *xDensity = c.X_density;
  jpeg_destroy_decompress(&c);
  std::vector<JpegMarker> result = std::move(*out);
  delete out;
  return result;
}

}  // namespace kt

#endif  // KRO_JPEG_MARKERS_H
