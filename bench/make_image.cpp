// kro_make_image: writes deterministic sample pictures (photo-like,
// smooth, palette) as PNG, KRO, KRO2 or JPEG for the demo and the
// benchmarks.
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "kro.h"
#include "sample_image.h"

namespace {

// Turns a command line into one picture file. The small helpers check the numbers and match the
// path's suffix, which picks the encoder; makeSample then draws the picture and the encoder writes
// it through a kroOutput handle. The output is opened only after the arguments have passed and the
// picture exists, so a refused call never gets as far as the target path.
bool parseInt(const char *s, long lo, long hi, int *out) {
  if (!*s) return false;
  // strtol signals overflow through errno but does not clear it on success, so an old error would
  // otherwise refuse a good number.
  errno = 0;
  char *end = nullptr;
  const long v = std::strtol(s, &end, 10);
  // "64x" stops at the x and is refused. The range is tested while the value is still a long,
  // before it is narrowed to int.
  if (errno != 0 || *end != '\0' || v < lo || v > hi) return false;
  *out = static_cast<int>(v);
  return true;
}

bool endsWith(const char *s, const char *suffix) {
  const size_t n = std::strlen(s), m = std::strlen(suffix);
  // The length test comes first, so s + n - m cannot point before the string.
  return n >= m && std::strcmp(s + n - m, suffix) == 0;
}

}  // namespace

int main(int argc, char **argv) {
  const char *usage =
      "Usage: kro_make_image photo|smooth|palette width height out.png|out.kro|out.kro2 [cs fmt]\n"
      "       kro_make_image photo|smooth|palette width height out.jpg [quality]\n";
  int width = 0, height = 0, cs = KRO2_DEFAULT_CHUNK, fmt = KRO2_FMT_COMPRESSED, quality = 95;
  if (argc < 5 || argc > 7 || !parseInt(argv[2], 1, KRO_MAX_DIM, &width) ||
      !parseInt(argv[3], 1, KRO_MAX_DIM, &height)) {
    fputs(usage, stderr);
    return 1;
  }
  const char *kind = argv[1];
  const char *path = argv[4];
  // At most one of these flags holds: "a.kro2" does not end in ".kro". Case counts, so "a.PNG"
  // matches none.
  const bool isKro2 = endsWith(path, ".kro2");
  const bool isKro = endsWith(path, ".kro");
  const bool isPng = endsWith(path, ".png");
  const bool isJpeg = endsWith(path, ".jpg");
  const bool known = std::strcmp(kind, "photo") == 0 || std::strcmp(kind, "smooth") == 0 ||
                     std::strcmp(kind, "palette") == 0;
  // cs and fmt go to the KRO2 writer as they are: it brings any value into range.
  const bool settings = argc == 5 ||
                        (argc == 7 && isKro2 && parseInt(argv[5], INT_MIN, INT_MAX, &cs) &&
                         parseInt(argv[6], INT_MIN, INT_MAX, &fmt)) ||
                        (argc == 6 && isJpeg && parseInt(argv[5], 0, 100, &quality));
  // Extra arguments must suit the suffix: "out.png 90" is refused, since a sixth argument is taken
  // only for .jpg.
  if (!known || !(isKro2 || isKro || isPng || isJpeg) || !settings) {
    fputs(usage, stderr);
    return 1;
  }

  kroImagePtr im = kro_sample::makeSample(kind, width, height);
  if (!im) {
    fprintf(stderr, "kro_make_image: cannot make a %dx%d image (at most %d pixels)\n", width, height,
            KRO_MAX_PIXELS);
    return 1;
  }

  kroOutputPtr out = kroOutputOpen(path);
  if (!out) {
    fprintf(stderr, "kro_make_image: cannot write %s\n", path);
    kroImageDestroy(im);
    return 1;
  }
  if (isKro2)
    kroImageKro2(im, kroOutputFile(out), cs, fmt);
  else if (isKro)
    kroImageKro(im, kroOutputFile(out));
  else if (isJpeg)
    kroImageJpeg(im, kroOutputFile(out), quality);
  else
    kroImagePng(im, kroOutputFile(out));
  kroImageDestroy(im);
  if (kroOutputClose(out) != 0) {
    fprintf(stderr, "kro_make_image: cannot write %s\n", path);
    return 1;
  }
  return 0;
}
