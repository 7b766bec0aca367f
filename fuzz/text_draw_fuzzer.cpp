// Text drawing fuzz target: fuzzed text bytes, point size, position,
// colour and angle, drawn in DejaVu Sans into a small truecolour or palette
// image. Invariant: the call returns nothing or a printable error text;
// unturned text on a truecolour image changes only pixels inside the box
// the measuring call gives; nothing crashes, leaks or reads outside.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz_support.h"
#include "kro.h"

namespace {

constexpr const char *kFont = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";
constexpr int kW = 64, kH = 48;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 9) return 0;
  // 0: point size, 1-2: x, 3-4: y (signed, around the image), 5-7: colour
  // and alpha, 8: flags (bit 0 palette image, bits 1-3 angle); the rest text.
  const double points = 1 + data[0] % 96 + (data[0] >= 250 ? 0.5 : 0);
  const int x = static_cast<int16_t>(data[1] | data[2] << 8) % 200;
  const int y = static_cast<int16_t>(data[3] | data[4] << 8) % 200;
  const int flags = data[8];
  const bool palette = flags & 1;
  const double angle = ((flags >> 1) & 7) * 0.7;
  const int color = palette ? data[5] % 4
                            : kroTrueColorAlpha(data[5], data[6], data[7], data[7] % 128);
  const std::string text(reinterpret_cast<const char *>(data + 9), size - 9);

  kroImagePtr im = palette ? kroImageCreate(kW, kH) : kroImageCreateTrueColor(kW, kH);
  if (!im) abort();
  if (palette)
    for (int i = 0; i < 4; i++) kroImageColorAllocateAlpha(im, i * 80, 255 - i * 80, i * 40, 0);
  const int white = kroTrueColorAlpha(255, 255, 255, 0);
  if (!palette)
    for (int i = 0; i < kW * kH; i++) im->tpixels[i] = white;

  int box[8];
  const char *measured = kroImageStringFT(nullptr, box, color, kFont, points, angle, x, y, text.c_str());
  const char *drawn = kroImageStringFT(im, nullptr, color, kFont, points, angle, x, y, text.c_str());
  if (measured && !kro_fuzz::printableText(measured)) abort();
  if (drawn && !kro_fuzz::printableText(drawn)) abort();
  if (!measured && !drawn && !palette && angle == 0) {
    for (int py = 0; py < kH; py++)
      for (int px = 0; px < kW; px++)
        if (kroImageGetPixel(im, px, py) != white &&
            (px < box[0] || px >= box[2] || py < box[7] || py >= box[1]))
          abort();
  }
  kroImageDestroy(im);
  return 0;
}
