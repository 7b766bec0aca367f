// KRO2 encode, whole decode and region read speed on generated pictures.
#include "bench_support.h"

namespace {

using namespace kro_bench;

// Args: image side, chunk side, format (1 raw, 2 compressed).
void kro2Encode(benchmark::State &state) {
  const int side = static_cast<int>(state.range(0));
  const int cs = static_cast<int>(state.range(1)), fmt = static_cast<int>(state.range(2));
  timeEncode(state, sample("photo", side, side), [&](kroImagePtr im, FILE *f) { kroImageKro2(im, f, cs, fmt); });
}

void kro2Decode(benchmark::State &state) {
  const int side = static_cast<int>(state.range(0));
  const int cs = static_cast<int>(state.range(1)), fmt = static_cast<int>(state.range(2));
  timeDecode(state, sample("photo", side, side),
             [&](kroImagePtr im, FILE *f) { kroImageKro2(im, f, cs, fmt); }, kroImageCreateFromKro2);
}

// A 512x512 region of an 8192x8192 photo, at a place that meets chunk
// borders as a real request does (not aligned to any chunk side).
// Args: chunk side, format.
void kro2Region(benchmark::State &state) {
  const int cs = static_cast<int>(state.range(0)), fmt = static_cast<int>(state.range(1));
  kroImagePtr im = sample("photo", 8192, 8192);
  const std::vector<unsigned char> kro2 = encodeToMemory([&](FILE *f) { kroImageKro2(im, f, cs, fmt); });
  for (auto _ : state) {
    FILE *f = openBytes(kro2);
    kroImagePtr part = kroImageCreateFromKro2Part(f, 5000, 3000, 512, 512);
    std::fclose(f);
    if (!part) state.SkipWithError("region read failed");
    kroImageDestroy(part);
  }
  state.SetItemsProcessed(state.iterations() * 512 * 512);
}

void photoSizes(benchmark::internal::Benchmark *b) {
  for (int side : {256, 1024, 4096}) b->Args({side, 64, 2});
  b->Args({4096, 256, 2});
  b->Args({4096, 64, 1});
}

BENCHMARK(kro2Encode)->Apply(photoSizes)->ArgNames({"side", "cs", "fmt"})->Unit(benchmark::kMillisecond);
BENCHMARK(kro2Decode)->Apply(photoSizes)->ArgNames({"side", "cs", "fmt"})->Unit(benchmark::kMillisecond);
BENCHMARK(kro2Region)
    ->Args({64, 2})
    ->Args({128, 2})
    ->Args({256, 2})
    ->Args({64, 1})
    ->ArgNames({"cs", "fmt"})
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
