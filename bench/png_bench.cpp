// PNG encode and decode speed on generated pictures.
#include "bench_support.h"

namespace {

using namespace kro_bench;

void pngEncode(benchmark::State &state, const char *kind) {
  kroImagePtr im = sample(kind, static_cast<int>(state.range(0)), static_cast<int>(state.range(0)));
  size_t bytes = 0;
  for (auto _ : state) {
    std::vector<unsigned char> out = encodeToMemory([&](FILE *f) { kroImagePng(im, f); });
    bytes = out.size();
    benchmark::DoNotOptimize(out.data());
  }
  report(state, im, bytes);
}

void pngDecode(benchmark::State &state, const char *kind) {
  kroImagePtr im = sample(kind, static_cast<int>(state.range(0)), static_cast<int>(state.range(0)));
  const std::vector<unsigned char> png = encodeToMemory([&](FILE *f) { kroImagePng(im, f); });
  for (auto _ : state) {
    FILE *f = openBytes(png);
    kroImagePtr back = kroImageCreateFromPng(f);
    std::fclose(f);
    if (!back) state.SkipWithError("decode failed");
    kroImageDestroy(back);
  }
  report(state, im, png.size());
}

BENCHMARK_CAPTURE(pngEncode, photo, "photo")->Arg(256)->Arg(1024)->Arg(4096)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(pngDecode, photo, "photo")->Arg(256)->Arg(1024)->Arg(4096)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(pngEncode, smooth, "smooth")->Arg(1024)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(pngDecode, smooth, "smooth")->Arg(1024)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(pngEncode, palette, "palette")->Arg(1024)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(pngDecode, palette, "palette")->Arg(1024)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
