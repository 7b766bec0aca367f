// Deterministic sample pictures (photo-like, smooth, palette) drawn into
// kro images; shared by kro_make_image and the benchmarks.
#ifndef KRO_BENCH_SAMPLE_IMAGE_H
#define KRO_BENCH_SAMPLE_IMAGE_H

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <thread>
#include <utility>
#include <vector>

#include "kro.h"

namespace kro_sample {


// Every value comes from a hash of its coordinates, never from a running
// generator, so a pixel is the same whatever the image size, the band it is
// made in or the thread that makes it: the 4096x4096 photo is exactly the
// top-left corner of the 16384x16384 one.
inline uint32_t mix32(uint32_t x) {
  x ^= x >> 16;
  x *= 0x7feb352dU;
  x ^= x >> 15;
  x *= 0x846ca68bU;
  x ^= x >> 16;
  return x;
}

inline uint32_t hash3(uint32_t a, uint32_t b, uint32_t seed) {
  return mix32(a * 0x9e3779b1U ^ mix32(b + seed * 0x85ebca6bU));
}

// Lattice value in [-1, 1).
inline float lattice(int ix, int iy, uint32_t seed) {
  return static_cast<float>(hash3(static_cast<uint32_t>(ix), static_cast<uint32_t>(iy), seed) >> 8) *
             (2.0f / 16777216.0f) -
         1.0f;
}

// One octave of value noise: cell side 2^shift, smoothstep between lattice
// points, amp times [-1, 1) added to one row.
struct Octave {
  int shift;
  float amp;
  uint32_t seed;
};

class Field {
 public:
  Field(std::vector<Octave> octaves, int width) : octaves_(std::move(octaves)), width_(width) {
    for (const Octave &o : octaves_) {
      const int side = 1 << o.shift;
      std::vector<float> w(static_cast<size_t>(side));
      for (int i = 0; i < side; i++) {
        const float t = static_cast<float>(i) / static_cast<float>(side);
        w[static_cast<size_t>(i)] = t * t * (3.0f - 2.0f * t);
      }
      weights_.push_back(std::move(w));
    }
  }

  // Writes the field's values along row y into out[0 .. width).
  void row(int y, float *out, std::vector<float> &scratch) const {
    std::fill(out, out + width_, 0.0f);
    for (size_t k = 0; k < octaves_.size(); k++) {
      const Octave &o = octaves_[k];
      const int side = 1 << o.shift;
      const int iy = y >> o.shift;
      const float ty = weights_[k][static_cast<size_t>(y & (side - 1))];
      const int columns = (width_ >> o.shift) + 2;
      scratch.resize(static_cast<size_t>(columns));
      for (int ix = 0; ix < columns; ix++) {
        const float a = lattice(ix, iy, o.seed);
        const float b = lattice(ix, iy + 1, o.seed);
        scratch[static_cast<size_t>(ix)] = o.amp * (a + (b - a) * ty);
      }
      const float *v = scratch.data();
      const float *wx = weights_[k].data();
      const int mask = side - 1;
      for (int x = 0; x < width_; x++) {
        const int i = x >> o.shift;
        out[x] += v[i] + (v[i + 1] - v[i]) * wx[x & mask];
      }
    }
  }

 private:
  std::vector<Octave> octaves_;
  std::vector<std::vector<float>> weights_;
  int width_;
};

// Fractal noise from cell side 2^top down to 2^bottom, each octave half the
// amplitude of the one above: roughly the 1/f falloff of natural scenes.
inline std::vector<Octave> fractal(int top, int bottom, float amp, uint32_t seed, float gain = 0.5f) {
  std::vector<Octave> o;
  for (int s = top; s >= bottom; s--) {
    o.push_back({s, amp, seed + static_cast<uint32_t>(s) * 7919U});
    amp *= gain;
  }
  return o;
}

inline int clampByte(float v) {
  const int i = static_cast<int>(v + 0.5f);
  return i < 0 ? 0 : (i > 255 ? 255 : i);
}

// Sensor-like noise from 16 random bits: the sum of two uniform bytes, a
// triangular distribution of standard deviation ~0.5 levels, cheap and bounded.
inline float triangle(uint32_t bits) {
  return static_cast<float>(static_cast<int>(bits & 0xff) + static_cast<int>((bits >> 8) & 0xff) - 255) *
         (0.6f / 128.0f);
}

// A photo-like picture: a luminance of fractal noise with regions of other
// brightness and tint behind sharp borders (objects and their edges),
// smooth colour differences correlated with it, and per-pixel sensor noise.
// The amplitudes are tuned so that, as for photographs, the raw RGB bytes
// keep ~85% of their size under zstd -3 (~80% under zlib -6) while PNG
// with prediction filters comes to ~37% (ImageMagick, 4096x4096: 18.6 MB).
inline void makePhoto(kroImagePtr im, int y0, int y1) {
  const int w = im->sx;
  const Field luma(fractal(10, 1, 80.0f, 1), w);
  const Field texture(fractal(6, 2, 45.0f, 5, 0.6f), w);
  const Field tintA(fractal(10, 3, 40.0f, 2), w);
  const Field tintB(fractal(10, 3, 40.0f, 3), w);
  const Field regions(fractal(9, 5, 1.0f, 4), w);
  // Brightness and tint of each region band; fixed so the picture is fixed.
  static const float kRegionLuma[8] = {-45, 20, -10, 50, -30, 35, 5, -55};
  static const float kRegionTintA[8] = {12, -8, 20, -15, 4, -20, 10, 0};
  static const float kRegionTintB[8] = {-10, 15, -5, 18, -18, 6, -12, 8};
  static const float kRegionTexture[8] = {0.3f, 1.4f, 0.6f, 0.2f, 1.0f, 1.8f, 0.5f, 1.2f};

  std::vector<float> l(static_cast<size_t>(w)), ta(static_cast<size_t>(w)),
      tb(static_cast<size_t>(w)), rg(static_cast<size_t>(w)), tx(static_cast<size_t>(w)), scratch;
  for (int y = y0; y < y1; y++) {
    luma.row(y, l.data(), scratch);
    tintA.row(y, ta.data(), scratch);
    tintB.row(y, tb.data(), scratch);
    regions.row(y, rg.data(), scratch);
    texture.row(y, tx.data(), scratch);
    for (int x = 0; x < w; x++) {
      int band = static_cast<int>((rg[x] + 2.0f) * 3.0f);
      band = band < 0 ? 0 : (band > 7 ? 7 : band);
      const float lum = 118.0f + l[x] + kRegionLuma[band] + kRegionTexture[band] * tx[x];
      const float ca = ta[x] + kRegionTintA[band];
      const float cb = tb[x] + kRegionTintB[band];
      // Sensor noise: a part shared by the channels and one of their own.
      const uint32_t n = hash3(static_cast<uint32_t>(x), static_cast<uint32_t>(y), 99);
      const uint32_t m = mix32(n);
      const float shared = triangle(n), nr = triangle(n >> 16), ng = triangle(m), nb = triangle(m >> 16);
      const int r = clampByte(lum + ca + shared + nr);
      const int g = clampByte(lum - 0.5f * (ca + cb) + shared + ng);
      const int b = clampByte(lum + cb + shared + nb);
      kroImageSetPixel(im, x, y, kroTrueColorAlpha(r, g, b, 0));
    }
  }
}

// A gentle gradient with a soft round highlight: compresses well.
inline void makeSmooth(kroImagePtr im, int y0, int y1) {
  const int w = im->sx, h = im->sy;
  const double cx = w * 0.35, cy = h * 0.4, radius2 = (double(w) * w + double(h) * h) * 0.25;
  for (int y = y0; y < y1; y++) {
    for (int x = 0; x < w; x++) {
      const double fx = w > 1 ? double(x) / (w - 1) : 0.0;
      const double fy = h > 1 ? double(y) / (h - 1) : 0.0;
      const double d2 = ((x - cx) * (x - cx) + (y - cy) * (y - cy)) / radius2;
      const double glow = d2 < 1.0 ? (1.0 - d2) * (1.0 - d2) * 70.0 : 0.0;
      const int r = clampByte(static_cast<float>(40.0 + 150.0 * fx + glow));
      const int g = clampByte(static_cast<float>(70.0 + 110.0 * fy + glow));
      const int b = clampByte(static_cast<float>(200.0 - 120.0 * fx * fy + glow * 0.5));
      kroImageSetPixel(im, x, y, kroTrueColorAlpha(r, g, b, 0));
    }
  }
}

// 256 colours around the hue circle, drawn as rings over a checkerboard.
inline void makePalette(kroImagePtr im, int y0, int y1) {
  const int w = im->sx, h = im->sy;
  const int64_t cx = w / 2, cy = h / 2;
  for (int y = y0; y < y1; y++) {
    for (int x = 0; x < w; x++) {
      const int64_t d2 = (x - cx) * (x - cx) + (y - cy) * (y - cy);
      const int ring = static_cast<int>((d2 >> 6) & 127);
      const int check = (((x >> 4) + (y >> 4)) & 1) << 7;
      kroImageSetPixel(im, x, y, ring | check);
    }
  }
}

inline void allocateHuePalette(kroImagePtr im) {
  for (int i = 0; i < KRO_MAX_COLORS; i++) {
    const int hue = (i & 127) * 6 * 256 / 128;  // 0 .. 6*256
    const int sector = hue >> 8, f = hue & 255;
    int r = 0, g = 0, b = 0;
    switch (sector) {
      case 0: r = 255, g = f, b = 0; break;
      case 1: r = 255 - f, g = 255, b = 0; break;
      case 2: r = 0, g = 255, b = f; break;
      case 3: r = 0, g = 255 - f, b = 255; break;
      case 4: r = f, g = 0, b = 255; break;
      default: r = 255, g = 0, b = 255 - f; break;
    }
    if (i >= 128) r = r * 3 / 5, g = g * 3 / 5, b = b * 3 / 5;  // the darker checker squares
    kroImageColorAllocateAlpha(im, r, g, b, KRO_ALPHA_OPAQUE);
  }
}

// Splits the rows into bands, one per hardware thread: a 16384x16384 photo
// is 2^28 pixels of noise. Each pixel depends only on its coordinates, so
// the result does not depend on the split.
inline void fillRows(kroImagePtr im, void (*fill)(kroImagePtr, int, int)) {
  const int64_t pixels = int64_t{im->sx} * im->sy;
  unsigned threads = std::thread::hardware_concurrency();
  if (threads < 1 || pixels < (int64_t{1} << 18)) threads = 1;
  if (threads > 64) threads = 64;
  if (static_cast<int64_t>(threads) > im->sy) threads = static_cast<unsigned>(im->sy);
  std::vector<std::thread> workers;
  for (unsigned t = 1; t < threads; t++) {
    const int y0 = static_cast<int>(int64_t{im->sy} * t / threads);
    const int y1 = static_cast<int>(int64_t{im->sy} * (t + 1) / threads);
    workers.emplace_back(fill, im, y0, y1);
  }
  fill(im, 0, static_cast<int>(int64_t{im->sy} / threads));
  for (std::thread &worker : workers) worker.join();
}

// A new image of the named kind ("photo", "smooth" or "palette"), owned by
// the caller; NULL for an unknown kind or a size kro cannot hold.
inline kroImagePtr makeSample(const char *kind, int width, int height) {
  const bool palette = std::strcmp(kind, "palette") == 0;
  void (*fill)(kroImagePtr, int, int) = nullptr;
  if (palette)
    fill = makePalette;
  else if (std::strcmp(kind, "photo") == 0)
    fill = makePhoto;
  else if (std::strcmp(kind, "smooth") == 0)
    fill = makeSmooth;
  else
    return nullptr;
  kroImagePtr im = palette ? kroImageCreate(width, height) : kroImageCreateTrueColor(width, height);
  if (!im) return nullptr;
  if (palette) allocateHuePalette(im);
  fillRows(im, fill);
  return im;
}

}  // namespace kro_sample

#endif  // KRO_BENCH_SAMPLE_IMAGE_H
