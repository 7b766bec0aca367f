// Helpers shared by the tests: images made in code, in-memory streams,
// pixel comparison and temporary directories.
#ifndef KRO_TEST_UTIL_H
#define KRO_TEST_UTIL_H

#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <csignal>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "kro.h"

namespace kt {

struct ImageDeleter {
  void operator()(kroImagePtr im) const { kroImageDestroy(im); }
};
using Image = std::unique_ptr<kroImageStruct, ImageDeleter>;

struct Kro2FileDeleter {
  void operator()(kroKro2Ptr f) const { kroKro2Close(f); }
};
// A KRO2 file handle, closed when it goes.
using Kro2File = std::unique_ptr<kroKro2Struct, Kro2FileDeleter>;

// Sets an environment variable for one scope, restoring what was there.
class ScopedEnv {
 public:
  ScopedEnv(const char *name, const char *value) : name_(name) {
    if (const char *old = getenv(name)) old_ = std::make_unique<std::string>(old);
    if (value)
      setenv(name, value, 1);
    else
      unsetenv(name);
  }
  ~ScopedEnv() {
    if (old_)
      setenv(name_.c_str(), old_->c_str(), 1);
    else
      unsetenv(name_.c_str());
  }
  ScopedEnv(const ScopedEnv &) = delete;
  ScopedEnv &operator=(const ScopedEnv &) = delete;

 private:
  std::string name_;
  std::unique_ptr<std::string> old_;
};

// Deterministic noise, so tests and benchmarks see the same pictures.
inline uint32_t hash32(uint32_t x) {
  x ^= x >> 16;
  x *= 0x7feb352dU;
  x ^= x >> 15;
  x *= 0x846ca68bU;
  x ^= x >> 16;
  return x;
}

// Truecolour image: smooth gradients plus noise; `alpha` gives a
// translucent ramp (0 .. 127 across the width) instead of opaque pixels.
inline Image makeTrueColor(int sx, int sy, bool alpha = false, uint32_t seed = 1) {
  Image im(kroImageCreateTrueColor(sx, sy));
  for (int y = 0; y < sy; y++)
    for (int x = 0; x < sx; x++) {
      const uint32_t n = hash32(seed * 0x9E3779B9U + static_cast<uint32_t>(y * sx + x));
      const int r = (x * 255 / (sx > 1 ? sx - 1 : 1) + static_cast<int>(n & 15)) & 0xFF;
      const int g = (y * 255 / (sy > 1 ? sy - 1 : 1) + static_cast<int>((n >> 4) & 15)) & 0xFF;
      const int b = ((x + y) * 3 + static_cast<int>((n >> 8) & 31)) & 0xFF;
      const int a = alpha ? (x * 127 / (sx > 1 ? sx - 1 : 1)) : 0;
      kroImageSetPixel(im.get(), x, y, kroTrueColorAlpha(r, g, b, a));
    }
  return im;
}

// Palette image with `colors` entries (every fifth one translucent) and a
// noise pattern that uses all of them.
inline Image makePalette(int sx, int sy, int colors = 16, uint32_t seed = 1) {
  Image im(kroImageCreate(sx, sy));
  for (int i = 0; i < colors; i++)
    kroImageColorAllocateAlpha(im.get(), (i * 37) & 0xFF, (i * 91) & 0xFF, (i * 13) & 0xFF,
                               i % 5 == 4 ? (i * 7) % 128 : 0);
  for (int y = 0; y < sy; y++)
    for (int x = 0; x < sx; x++)
      kroImageSetPixel(im.get(), x, y,
                       static_cast<int>(hash32(seed + static_cast<uint32_t>(y * sx + x)) % colors));
  return im;
}

// Every public field and every pixel equal; reports the first difference.
inline ::testing::AssertionResult sameImage(kroImagePtr a, kroImagePtr b) {
  if (!a || !b) return ::testing::AssertionFailure() << "null image";
  if (a->sx != b->sx || a->sy != b->sy)
    return ::testing::AssertionFailure()
           << "size " << a->sx << "x" << a->sy << " vs " << b->sx << "x" << b->sy;
  if (a->trueColor != b->trueColor) return ::testing::AssertionFailure() << "trueColor differs";
  if (!a->trueColor) {
    if (a->colorsTotal != b->colorsTotal)
      return ::testing::AssertionFailure()
             << "colorsTotal " << a->colorsTotal << " vs " << b->colorsTotal;
    for (int i = 0; i < a->colorsTotal; i++)
      if (a->red[i] != b->red[i] || a->green[i] != b->green[i] || a->blue[i] != b->blue[i] ||
          a->alpha[i] != b->alpha[i])
        return ::testing::AssertionFailure() << "palette entry " << i << " differs";
  }
  for (int y = 0; y < a->sy; y++)
    for (int x = 0; x < a->sx; x++)
      if (kroImageGetPixel(a, x, y) != kroImageGetPixel(b, x, y))
        return ::testing::AssertionFailure()
               << "pixel (" << x << ", " << y << ") " << std::hex << kroImageGetPixel(a, x, y)
               << " vs " << kroImageGetPixel(b, x, y);
  return ::testing::AssertionSuccess();
}

// The bytes an encoder writes, through a real FILE.
template <class Encode>
std::vector<unsigned char> encode(Encode &&fn) {
  char *buf = nullptr;
  size_t len = 0;
  FILE *f = open_memstream(&buf, &len);
  fn(f);
  fclose(f);
  std::vector<unsigned char> out(buf, buf + len);
  free(buf);
  return out;
}

// Runs a decoder on bytes, through a real, seekable FILE, and gives the
// file's verdict: a file decodes when the decoding call and the check of
// its pixels (kroImageCheck, which a streamed image leaves to its caller)
// both pass.
template <class Decode>
Image decode(const std::vector<unsigned char> &bytes, Decode &&fn) {
  FILE *f = tmpfile();
  if (!bytes.empty()) fwrite(bytes.data(), 1, bytes.size(), f);
  rewind(f);
  Image im(fn(f));
  fclose(f);
  if (im && !kroImageCheck(im.get())) im.reset();
  return im;
}

// Runs read on bytes fed through a pipe, which cannot seek, and returns
// what it returns; `failed` when no pipe could be made.
template <class Read, class Result>
Result readPipe(const std::vector<unsigned char> &bytes, Read &&read, Result failed) {
  int fds[2];
  if (pipe(fds) != 0) return failed;
  std::signal(SIGPIPE, SIG_IGN);  // the reader may stop early
  std::thread feed([&] {
    for (size_t at = 0; at < bytes.size();) {
      const ssize_t n = write(fds[1], bytes.data() + at, bytes.size() - at);
      if (n <= 0) break;
      at += static_cast<size_t>(n);
    }
    close(fds[1]);
  });
  FILE *in = fdopen(fds[0], "rb");
  Result r = read(in);
  fclose(in);
  feed.join();
  return r;
}

// Runs a decoder on bytes fed through a pipe.
template <class Decode>
Image decodePipe(const std::vector<unsigned char> &bytes, Decode &&fn) {
  return readPipe(bytes, [&](FILE *in) { return Image(fn(in)); }, Image());
}

inline std::vector<unsigned char> readFile(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Chunk types of a PNG in file order.
inline std::vector<std::string> pngChunkTypes(const std::vector<unsigned char> &png) {
  std::vector<std::string> types;
  for (size_t at = 8; at + 12 <= png.size();) {
    const uint32_t len = (uint32_t{png[at]} << 24) | (uint32_t{png[at + 1]} << 16) |
                         (uint32_t{png[at + 2]} << 8) | png[at + 3];
    types.emplace_back(reinterpret_cast<const char *>(&png[at + 4]), 4);
    if (len > png.size() - at - 12) break;
    at += 12 + len;
  }
  return types;
}

inline void writeFile(const std::string &path, const std::vector<unsigned char> &bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// The bytes a KRO2 file's level 0 index summaries take (4 a chunk in
// version 2, none in version 1): a fixture that names a place in the chunk
// data as version 1 laid it out adds them.
inline size_t kro2SummaryBytes(const std::vector<unsigned char> &f) {
  if (f.size() < 36 || ((f[8] << 8) | f[9]) != 2) return 0;
  const auto u32 = [&](size_t at) {
    return (uint32_t{f[at]} << 24) | (uint32_t{f[at + 1]} << 16) | (uint32_t{f[at + 2]} << 8) | f[at + 3];
  };
  const uint64_t w = u32(12), h = u32(16), cs = u32(20);
  return static_cast<size_t>(4 * ((w + cs - 1) / cs) * ((h + cs - 1) / cs));
}

// A version 2 file of the picture alone (as kroImageKro2 writes it)
// rewritten as version 1: 12-byte index entries without the summary, the
// data moved up behind them; its bytes otherwise the same.
inline std::vector<unsigned char> kro2AsVersion1(const std::vector<unsigned char> &v2) {
  const auto get = [&](size_t at, int n) {
    uint64_t v = 0;
    for (int k = 0; k < n; k++) v = v << 8 | v2[at + static_cast<size_t>(k)];
    return v;
  };
  const auto put = [](unsigned char *p, uint64_t v, int n) {
    for (int k = n; k-- > 0; v >>= 8) p[k] = static_cast<unsigned char>(v);
  };
  const size_t index = 36 + 4 * static_cast<size_t>(get(32, 2)), n = kro2SummaryBytes(v2) / 4;
  std::vector<unsigned char> out(v2.begin(), v2.begin() + static_cast<long>(index));
  put(&out[8], 1, 2);
  put(&out[34], 0, 2);
  for (size_t k = 0; k < n; k++) {
    unsigned char e[12];
    put(e, get(index + k * 16, 8) - 4 * n, 8);
    put(e + 8, get(index + k * 16 + 8, 4), 4);
    out.insert(out.end(), e, e + 12);
  }
  out.insert(out.end(), v2.begin() + static_cast<long>(index + 16 * n), v2.end());
  return out;
}

// A fresh directory, removed with everything in it.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "kro-test-XXXXXX").string();
    path_ = mkdtemp(tmpl.data());
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  TempDir(const TempDir &) = delete;
  TempDir &operator=(const TempDir &) = delete;
  const std::string &path() const { return path_; }
  std::string operator/(const std::string &name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

}  // namespace kt

#endif  // KRO_TEST_UTIL_H
