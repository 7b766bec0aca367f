// IIIF request paths, as a client may send them, against a picture size
// from the input. Invariants: parsing never fails but by 400 or 501; a
// plan lies inside the picture, has a size of at least 1x1 within the
// limits, and never enlarges without ^.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "iiif.h"

using namespace kro::serve;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 4) return 0;
  const int width = 1 + ((data[0] << 8 | data[1]) % 70000);
  const int height = 1 + ((data[2] << 8 | data[3]) % 70000);
  const std::string path(reinterpret_cast<const char *>(data + 4), size - 4);
  Request r;
  const Verdict v = parseRequest(path, &r);
  if (!v.ok()) {
    if (v.status != 400 && v.status != 501) abort();
    return 0;
  }
  if (r.kind != Request::kImage) return 0;
  const Limits limits;
  Plan p;
  const Verdict planned = planRequest(r, width, height, limits, &p);
  if (!planned.ok()) {
    if (planned.status != 400) abort();
    return 0;
  }
  if (p.x < 0 || p.y < 0 || p.w < 1 || p.h < 1 || p.x + p.w > width || p.y + p.h > height) abort();
  if (p.outW < 1 || p.outH < 1 || p.outW > limits.maxWidth || p.outH > limits.maxHeight ||
      static_cast<long long>(p.outW) * p.outH > limits.maxArea)
    abort();
  if (!r.upscale && (p.outW > p.w || p.outH > p.h)) abort();
  if (p.quarterTurns < 0 || p.quarterTurns > 3) abort();
  return 0;
}
