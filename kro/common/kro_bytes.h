// Byte order, exact reads and writes, and the 8-bit to 7-bit alpha
// conversions every codec shares.
#ifndef KRO_BYTES_H
#define KRO_BYTES_H

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "kro_error.h"

namespace kro::detail {

// ---- Byte order ---------------------------------------------------------
inline void putU16(unsigned char *p, uint32_t v) {
  p[0] = static_cast<unsigned char>(v >> 8);
  p[1] = static_cast<unsigned char>(v);
}
inline void putU32(unsigned char *p, uint32_t v) {
  p[0] = static_cast<unsigned char>(v >> 24);
  p[1] = static_cast<unsigned char>(v >> 16);
  p[2] = static_cast<unsigned char>(v >> 8);
  p[3] = static_cast<unsigned char>(v);
}
inline void putU64(unsigned char *p, uint64_t v) {
  putU32(p, static_cast<uint32_t>(v >> 32));
  putU32(p + 4, static_cast<uint32_t>(v));
}
inline uint32_t getU16(const unsigned char *p) {
  return (uint32_t{p[0]} << 8) | p[1];
}
inline uint32_t getU32(const unsigned char *p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}
inline uint64_t getU64(const unsigned char *p) {
  return (uint64_t{getU32(p)} << 32) | getU32(p + 4);
}

// Reads exactly n bytes; false on a short read, which is a read error
// (KRO_E_IO) or data that ends early (KRO_E_CORRUPT).
inline bool readExact(FILE *f, void *buf, size_t n) {
  return n == 0 || std::fread(buf, 1, n, f) == n || fail(std::ferror(f) ? KRO_E_IO : KRO_E_CORRUPT);
}
// Writes exactly n bytes; false on a short write (KRO_E_IO).
inline bool writeExact(FILE *f, const void *buf, size_t n) {
  return n == 0 || std::fwrite(buf, 1, n, f) == n || fail(KRO_E_IO);
}

// Where a decoder starts (*start) and how many bytes follow it (*left),
// so declared sizes can be checked against the file before allocating.
// *seekable is false for a stream that cannot seek (a pipe), which is then
// read forward only. False when the stream broke while probing.
bool probeStream(FILE *f, long *start, uint64_t *left, bool *seekable);

// ---- Alpha --------------------------------------------------------------
// 8-bit PNG alpha (255 opaque) to the 7-bit kro alpha (0 opaque) and back,
// each to the nearest value, except that only fully opaque and fully
// transparent map to each other's ends: a barely visible pixel stays
// visible, and the first fully transparent palette entry is the same one
// before and after a round trip. 7 -> 8 -> 7 is exact.
inline int alphaFrom8(int a8) {
  if (a8 <= 0) return 127;
  if (a8 >= 255) return 0;
  const int a7 = ((255 - a8) * 127 + 127) / 255;
  return a7 < 1 ? 1 : (a7 > 126 ? 126 : a7);
}
inline int alphaTo8(int a7) {
  if (a7 <= 0) return 255;
  if (a7 >= 127) return 0;
  const int a8 = 255 - (a7 * 255 + 63) / 127;
  return a8 < 1 ? 1 : (a8 > 254 ? 254 : a8);
}

}  // namespace kro::detail

#endif  // KRO_BYTES_H
