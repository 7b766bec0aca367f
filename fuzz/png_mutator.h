// A PNG-aware mutator for libFuzzer. Nearly every plain mutation of a PNG
// breaks a chunk CRC, and libpng stops there, so the fuzzer would barely
// reach the image data or the ancillary chunks. This mutator mutates, then
// mends the CRC of every chunk; one time in three it mutates the inflated
// image data instead and deflates it again as one IDAT chunk, which a byte
// mutation of compressed data almost never gets through.
//
// Only a libFuzzer build (KRO_LIBFUZZER) defines LLVMFuzzerCustomMutator;
// the helpers below build anywhere, so the standalone replay builds too.
#ifndef KRO_PNG_MUTATOR_H
#define KRO_PNG_MUTATOR_H

#include <zlib.h>

#include <cstdint>
#include <cstring>
#include <vector>

namespace kro_fuzz {

inline void putBe32(uint8_t *p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

inline uint32_t getBe32(const uint8_t *p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

// Rewrites the CRC of every whole chunk after the signature; stops at the
// first chunk that runs past the end.
inline void mendPngCrcs(uint8_t *data, size_t size) {
  for (size_t at = 8; at + 12 <= size;) {
    const uint32_t len = getBe32(data + at);
    if (len > size - at - 12) break;
    const uint32_t crc = static_cast<uint32_t>(crc32(0, data + at + 4, len + 4));
    putBe32(data + at + 8 + len, crc);
    at += 12 + size_t{len};
  }
}

// The PNG with its IDAT chunks' inflated data replaced by `mutate(raw)`,
// deflated again into one IDAT chunk where the first one stood. Empty when
// the input has no whole IDAT chunk or the result would not fit `maxSize`.
template <class Mutate>
std::vector<uint8_t> withMutatedImageData(const uint8_t *data, size_t size, size_t maxSize,
                                          Mutate &&mutate) {
  std::vector<uint8_t> before, after, stream;
  bool seen = false, done = false;
  size_t at = 8;
  for (; at + 12 <= size;) {
    const uint32_t len = getBe32(data + at);
    if (len > size - at - 12) break;
    const bool idat = std::memcmp(data + at + 4, "IDAT", 4) == 0;
    std::vector<uint8_t> &keep = seen ? after : before;
    if (idat && !done) {
      seen = true;
      stream.insert(stream.end(), data + at + 8, data + at + 8 + len);
    } else {
      if (seen) done = true;
      keep.insert(keep.end(), data + at, data + at + 12 + len);
    }
    at += 12 + size_t{len};
  }
  if (!seen) return {};
  after.insert(after.end(), data + at, data + size);  // a torn tail stays torn

  // Inflate what there is, up to 1 MiB: a damaged stream gives its start.
  std::vector<uint8_t> raw(1 << 20);
  z_stream z{};
  if (inflateInit(&z) != Z_OK) return {};
  z.next_in = stream.data();
  z.avail_in = static_cast<uInt>(stream.size());
  z.next_out = raw.data();
  z.avail_out = static_cast<uInt>(raw.size());
  inflate(&z, Z_FINISH);
  raw.resize(raw.size() - z.avail_out);
  inflateEnd(&z);
  if (raw.empty()) raw.push_back(0);

  raw = mutate(std::move(raw));
  uLongf packedLen = compressBound(static_cast<uLong>(raw.size()));
  std::vector<uint8_t> packed(packedLen);
  if (compress2(packed.data(), &packedLen, raw.data(), static_cast<uLong>(raw.size()), 6) != Z_OK)
    return {};
  packed.resize(packedLen);

  std::vector<uint8_t> out(data, data + 8);
  out.insert(out.end(), before.begin(), before.end());
  uint8_t head[8];
  putBe32(head, static_cast<uint32_t>(packed.size()));
  std::memcpy(head + 4, "IDAT", 4);
  out.insert(out.end(), head, head + 8);
  out.insert(out.end(), packed.begin(), packed.end());
  out.insert(out.end(), 4, 0);  // CRC, mended below
  out.insert(out.end(), after.begin(), after.end());
  if (out.size() > maxSize) return {};
  return out;
}

}  // namespace kro_fuzz

#ifdef KRO_LIBFUZZER
extern "C" size_t LLVMFuzzerMutate(uint8_t *data, size_t size, size_t maxSize);

extern "C" size_t LLVMFuzzerCustomMutator(uint8_t *data, size_t size, size_t maxSize,
                                          unsigned int seed) {
  const bool png = size >= 8 && std::memcmp(data, "\x89PNG\r\n\x1a\n", 8) == 0;
  if (png && seed % 3 == 0) {
    std::vector<uint8_t> out = kro_fuzz::withMutatedImageData(
        data, size, maxSize, [](std::vector<uint8_t> raw) {
          const size_t used = raw.size();
          raw.resize(used + used / 8 + 16);
          raw.resize(LLVMFuzzerMutate(raw.data(), used, raw.size()));
          return raw;
        });
    if (!out.empty()) {
      std::memcpy(data, out.data(), out.size());
      kro_fuzz::mendPngCrcs(data, out.size());
      return out.size();
    }
  }
  size = LLVMFuzzerMutate(data, size, maxSize);
  if (size >= 8 && std::memcmp(data, "\x89PNG\r\n\x1a\n", 8) == 0) kro_fuzz::mendPngCrcs(data, size);
  return size;
}
#endif

#endif  // KRO_PNG_MUTATOR_H
