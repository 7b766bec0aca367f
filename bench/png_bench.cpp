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

// Each Arg is a side, so the pixel count grows sixteenfold per step: 256 gives 65,536 pixels, 1024
// gives 1,048,576.
BENCHMARK_CAPTURE(pngEncode, photo, "photo")->Arg(256)->Arg(1024)->Arg(4096)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(pngDecode, photo, "photo")->Arg(256)->Arg(1024)->Arg(4096)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(pngEncode, smooth, "smooth")->Arg(1024)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(pngDecode, smooth, "smooth")->Arg(1024)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(pngEncode, palette, "palette")->Arg(1024)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(pngDecode, palette, "palette")->Arg(1024)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
