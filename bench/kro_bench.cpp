// KRO (plain, uncompressed) encode and decode speed on generated pictures.
#include "bench_support.h"

namespace {

using namespace kro_bench;

// Both functions take the picture kind captured at registration and the side from the benchmark
// argument, then pass the cached square picture, with the KRO writer and reader, to the shared
// timing helpers.
void kroEncode(benchmark::State &state, const char *kind) {
  const int side = static_cast<int>(state.range(0));
  timeEncode(state, sample(kind, side, side), kroImageKro);
}

void kroDecode(benchmark::State &state, const char *kind) {
  const int side = static_cast<int>(state.range(0));
  // The writer runs once, before the timed loop, so its cost stays out of the figure.
  timeDecode(state, sample(kind, side, side), kroImageKro, kroImageCreateFromKro);
}

BENCHMARK_CAPTURE(kroEncode, photo, "photo")->Arg(256)->Arg(1024)->Arg(4096)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(kroDecode, photo, "photo")->Arg(256)->Arg(1024)->Arg(4096)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(kroEncode, palette, "palette")->Arg(1024)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(kroDecode, palette, "palette")->Arg(1024)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
