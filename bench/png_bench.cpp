// PNG encode and decode speed on generated pictures.
#include "bench_support.h"

namespace {

using namespace kro_bench;

// Both functions fetch the cached square picture of the captured kind and hand it to the shared
// timing helpers with the PNG writer and, for decoding, the PNG reader.
void pngEncode(benchmark::State &state, const char *kind) {
  const int side = static_cast<int>(state.range(0));
  timeEncode(state, sample(kind, side, side), kroImagePng);
}

void pngDecode(benchmark::State &state, const char *kind) {
  const int side = static_cast<int>(state.range(0));
  timeDecode(state, sample(kind, side, side), kroImagePng, kroImageCreateFromPng);
}

// The writer alone on the 4096x4096 photo in memory, at one thread and at
// `threads`, wall time: its scaling (bench/README.md, "PNG writer:
// thread scaling"). The file goes into a buffer faulted in beforehand, so
// neither a growing memory stream nor the disk takes part.
void pngEncodeThreads(benchmark::State &state, const char *kind) {
  const int side = static_cast<int>(state.range(0));
  kroImagePtr im = sample(kind, side, side);
  static std::vector<unsigned char> room(size_t{96} << 20, 1);
  kroSetThreads(static_cast<int>(state.range(1)));
  size_t bytes = 0;
  for (auto _ : state) {
    FILE *f = fmemopen(room.data(), room.size(), "wb");
    if (!f) std::abort();
    kroImagePng(im, f);
    bytes = static_cast<size_t>(std::ftell(f));
    if (std::fclose(f) != 0 || kroLastError() != KRO_OK) state.SkipWithError("encode failed");
  }
  kroSetThreads(-1);
  report(state, im, bytes);
}

BENCHMARK_CAPTURE(pngEncodeThreads, photo, "photo")
    ->Args({4096, 1})
    ->Args({4096, 15})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(pngEncode, photo, "photo")->Arg(256)->Arg(1024)->Arg(4096)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(pngDecode, photo, "photo")->Arg(256)->Arg(1024)->Arg(4096)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(pngEncode, smooth, "smooth")->Arg(1024)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(pngDecode, smooth, "smooth")->Arg(1024)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(pngEncode, palette, "palette")->Arg(1024)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(pngDecode, palette, "palette")->Arg(1024)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
