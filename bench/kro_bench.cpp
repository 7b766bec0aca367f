// KRO (plain, uncompressed) encode and decode speed on generated pictures.
#include "bench_support.h"

namespace {

using namespace kro_bench;

void kroEncode(benchmark::State &state, const char *kind) {
  kroImagePtr im = sample(kind, static_cast<int>(state.range(0)), static_cast<int>(state.range(0)));
  size_t bytes = 0;
  for (auto _ : state) {
    std::vector<unsigned char> out = encodeToMemory([&](FILE *f) { kroImageKro(im, f); });
    bytes = out.size();
    benchmark::DoNotOptimize(out.data());
  }
  report(state, im, bytes);
}

void kroDecode(benchmark::State &state, const char *kind) {
  kroImagePtr im = sample(kind, static_cast<int>(state.range(0)), static_cast<int>(state.range(0)));
  const std::vector<unsigned char> kro = encodeToMemory([&](FILE *f) { kroImageKro(im, f); });
  for (auto _ : state) {
    FILE *f = openBytes(kro);
    kroImagePtr back = kroImageCreateFromKro(f);
    std::fclose(f);
    if (!back) state.SkipWithError("decode failed");
    kroImageDestroy(back);
  }
  report(state, im, kro.size());
}

BENCHMARK_CAPTURE(kroEncode, photo, "photo")->Arg(256)->Arg(1024)->Arg(4096)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(kroDecode, photo, "photo")->Arg(256)->Arg(1024)->Arg(4096)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(kroEncode, palette, "palette")->Arg(1024)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(kroDecode, palette, "palette")->Arg(1024)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
