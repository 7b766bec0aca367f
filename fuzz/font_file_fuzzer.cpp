// Font file fuzz target: the input is the font file handed to the text
// call, which measures and draws a few lines with it. Invariant: a broken
// font gives an error text, never a crash, a leak, a hang or a read past
// its end; when it works, unturned text changes only pixels inside the box.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "fuzz_support.h"
#include "kro.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  // A new name each time: the library caches fonts by name and file.
  static unsigned serial = 0;
  // In a directory of our own, so no planted name in /tmp redirects the write.
  static char dir[] = "/tmp/kro-font-fuzz-XXXXXX";
  static const bool made = [] {
    if (!mkdtemp(dir)) abort();
    atexit([] { rmdir(dir); });
    return true;
  }();
  (void)made;
  const std::string path = std::string(dir) + "/" + std::to_string(serial++ % 64) + ".ttf";
  FILE *f = fopen(path.c_str(), "wb");
  if (!f) return 0;
  if (size && fwrite(data, 1, size, f) != size) abort();
  if (fclose(f) != 0) abort();

  constexpr int kW = 80, kH = 40;
  kroImagePtr im = kroImageCreateTrueColor(kW, kH);
  if (!im) abort();
  const int white = kroTrueColorAlpha(255, 255, 255, 0);
  for (int i = 0; i < kW * kH; i++) im->tpixels[i] = white;
  static const char *const kTexts[] = {"Hello AV", "caf\xc3\xa9 \xe2\x82\xac fi", "\xe9\x01\x7f"};
  static const double kSizes[] = {12, 7.5, 30};
  for (int i = 0; i < 3; i++) {
    int box[8];
    const char *measured = kroImageStringFT(nullptr, box, 0, path.c_str(), kSizes[i], 0, 5, 25, kTexts[i]);
    const char *drawn = kroImageStringFT(im, nullptr, 0, path.c_str(), kSizes[i], 0, 5, 25, kTexts[i]);
    if ((measured && !kro_fuzz::printableText(measured)) || (drawn && !kro_fuzz::printableText(drawn))) abort();
    if (!measured != !drawn) abort();
    if (drawn) break;
    for (int py = 0; py < kH; py++)
      for (int px = 0; px < kW; px++)
        if (kroImageGetPixel(im, px, py) != white &&
            (px < box[0] || px >= box[2] || py < box[7] || py >= box[1]))
          abort();
    for (int k = 0; k < kW * kH; k++) im->tpixels[k] = white;
  }
  kroImageSetPixel(im, 0, 0, 0);
  kroImageStringFT(im, nullptr, 0, path.c_str(), 12, 0.5, 10, 30, "Turned");
  kroImageDestroy(im);
  unlink(path.c_str());
  return 0;
}
