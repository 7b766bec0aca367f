// PNG files built byte by byte in tests: chunks with their lengths and CRCs.
#ifndef KRO_PNG_BYTES_H
#define KRO_PNG_BYTES_H

#include <zlib.h>

#include <cstdint>
#include <vector>

namespace kt {

inline void put32(std::vector<unsigned char> &b, uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<unsigned char>(v >> s));
}

// Appends a chunk: length, type, data, CRC of type and data.
inline void addChunk(std::vector<unsigned char> &png, const char *type, const std::vector<unsigned char> &data) {
  put32(png, static_cast<uint32_t>(data.size()));
  png.insert(png.end(), type, type + 4);
  png.insert(png.end(), data.begin(), data.end());
  uLong crc = crc32(0, reinterpret_cast<const Bytef *>(type), 4);
  if (!data.empty()) crc = crc32(crc, data.data(), static_cast<uInt>(data.size()));  // null restarts
  put32(png, static_cast<uint32_t>(crc));
}

}  // namespace kt

#endif  // KRO_PNG_BYTES_H
