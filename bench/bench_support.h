// In-memory streams and cached sample images for the benchmarks, so that
// they time the codecs and not the disk or the picture generator.
#ifndef KRO_BENCH_SUPPORT_H
#define KRO_BENCH_SUPPORT_H

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "kro.h"
#include "sample_image.h"

namespace kro_bench {

struct ImageDeleter {
  void operator()(kroImageStruct *im) const { kroImageDestroy(im); }
};
using Image = std::unique_ptr<kroImageStruct, ImageDeleter>;

// The sample picture of that kind and size, made once per process and kept
// for its lifetime.
inline kroImagePtr sample(const char *kind, int width, int height) {
  static std::map<std::pair<std::string, std::pair<int, int>>, Image> cache;
  Image &slot = cache[{kind, {width, height}}];
  if (!slot) slot.reset(kro_sample::makeSample(kind, width, height));
  if (!slot) std::abort();
  return slot.get();
}

// Runs an encoder into a growing memory buffer and returns the bytes.
template <class Encode>
std::vector<unsigned char> encodeToMemory(Encode &&encode) {
  char *data = nullptr;
  size_t size = 0;
  FILE *f = open_memstream(&data, &size);
  if (!f) std::abort();
  encode(f);
  if (std::fclose(f) != 0) std::abort();
  std::vector<unsigned char> bytes(data, data + size);
  std::free(data);
  return bytes;
}

// A read-only stream over bytes that outlive it.
inline FILE *openBytes(const std::vector<unsigned char> &bytes) {
  FILE *f = fmemopen(const_cast<unsigned char *>(bytes.data()), bytes.size(), "rb");
  if (!f) std::abort();
  return f;
}

inline int64_t pixels(kroImagePtr im) { return int64_t{im->sx} * im->sy; }

// Items are pixels, so the report reads as pixels per second; "ratio" is
// the encoded size over the 4-byte pixels (1 byte for palette images).
inline void report(benchmark::State &state, kroImagePtr im, size_t encodedBytes) {
  state.SetItemsProcessed(state.iterations() * pixels(im));
  const double raw = static_cast<double>(pixels(im)) * (im->trueColor ? 4 : 1);
  state.counters["ratio"] = static_cast<double>(encodedBytes) / raw;
}

// Times `encode` writing `im` into memory.
template <class Encode>
void timeEncode(benchmark::State &state, kroImagePtr im, Encode &&encode) {
  size_t bytes = 0;
  for (auto _ : state) {
    std::vector<unsigned char> out = encodeToMemory([&](FILE *f) { encode(im, f); });
    bytes = out.size();
    benchmark::DoNotOptimize(out.data());
  }
  report(state, im, bytes);
}

// Times `decode` reading back what `encode` made of `im`.
template <class Encode, class Decode>
void timeDecode(benchmark::State &state, kroImagePtr im, Encode &&encode, Decode &&decode) {
  const std::vector<unsigned char> bytes = encodeToMemory([&](FILE *f) { encode(im, f); });
  for (auto _ : state) {
    FILE *f = openBytes(bytes);
    kroImagePtr back = decode(f);
    std::fclose(f);
    if (!back) state.SkipWithError("decode failed");
    kroImageDestroy(back);
  }
  report(state, im, bytes.size());
}

}  // namespace kro_bench

#endif  // KRO_BENCH_SUPPORT_H
