// Our deflate coders on any bytes. The first three bytes set the row
// stride and pixel width the LZ77 coder tries as distances and where the
// history ends; the rest is the data. Invariants: the LZ77 piece (from no
// prior, then from the counts of the first coding), the literal piece, and
// an LZ77 piece coded after the history each stay within deflateBound and
// inflate, strictly and completely, to their bytes.
#include <zlib.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "kro_png_internal.h"

namespace png = kro::detail::png;

namespace {

// `prefix` is a stream (without its final block) of the bytes before data.
void mustInflateTo(const unsigned char *z, size_t zn, const uint8_t *data, size_t n,
                   const std::vector<unsigned char> &prefix = {}, const uint8_t *before = nullptr,
                   size_t beforeLen = 0) {
  std::vector<unsigned char> in(prefix);
  in.insert(in.end(), z, z + zn);
  in.push_back(0x03);  // the final empty block
  in.push_back(0x00);
  std::vector<unsigned char> out(beforeLen + n + 1);
  z_stream zs{};
  if (inflateInit2(&zs, -15) != Z_OK) abort();
  zs.next_in = in.data();
  zs.avail_in = static_cast<uInt>(in.size());
  zs.next_out = out.data();
  zs.avail_out = static_cast<uInt>(out.size());
  const int ret = inflate(&zs, Z_FINISH);
  const bool ok = ret == Z_STREAM_END && zs.avail_in == 0 && zs.total_out == beforeLen + n &&
                  (beforeLen == 0 || std::memcmp(out.data(), before, beforeLen) == 0) &&
                  (n == 0 || std::memcmp(out.data() + beforeLen, data, n) == 0);
  inflateEnd(&zs);
  if (!ok) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 3) return 0;
  const size_t stride = 1 + (data[0] | (data[1] & 0x7F) << 8);
  const size_t bpp = 1 + (data[1] >> 7) * 3;
  const unsigned split = data[2];
  data += 3, size -= 3;
  size_t bound = 0;
  if (!png::deflateBound(size, &bound)) abort();
  std::vector<unsigned char> z(bound);
  png::LzModel seen{};
  size_t n = static_cast<size_t>(png::lzDeflate(data, size, 0, stride, bpp, nullptr, z.data(), &seen) - z.data());
  if (n > bound) abort();
  mustInflateTo(z.data(), n, data, size);
  n = static_cast<size_t>(png::lzDeflate(data, size, 0, stride, bpp, &seen, z.data(), nullptr) - z.data());
  if (n > bound) abort();
  mustInflateTo(z.data(), n, data, size);
  n = static_cast<size_t>(png::literalDeflate(data, size, z.data()) - z.data());
  if (n > bound) abort();
  mustInflateTo(z.data(), n, data, size);
  // The bytes cut in two: the second part coded after the first.
  const size_t cut = size * split / 255;
  std::vector<unsigned char> first(bound);
  first.resize(static_cast<size_t>(png::lzDeflate(data, cut, 0, stride, bpp, nullptr, first.data(), nullptr) -
                                   first.data()));
  n = static_cast<size_t>(
      png::lzDeflate(data + cut, size - cut, cut, stride, bpp, &seen, z.data(), nullptr) - z.data());
  if (n > bound) abort();
  mustInflateTo(z.data(), n, data + cut, size - cut, first, data, cut);
  return 0;
}
