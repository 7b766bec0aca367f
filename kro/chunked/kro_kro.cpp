// KRO: the plain, uncompressed kro format (layout in docs/formats.md).
#include "kro_internal.h"
#include "kro_stream.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>

namespace kro::detail {
namespace {

constexpr unsigned char kMagic[8] = {0x8B, 'K', 'R', 'O', '\r', '\n', 0x1A, '\n'};
constexpr size_t kHeaderSize = 32;
// Truecolour pixels go through a buffer of this many, read or written at once.
constexpr size_t kBlockPixels = 16384;

// Palette images keep the invariant of kroImageColorTransparent; a
// truecolour transparent is any packed colour.
bool validTransparent(bool trueColor, int32_t t) {
  return trueColor || (t >= -1 && t < KRO_MAX_COLORS);
}

bool readPixels(FILE *in, kroImagePtr im, size_t count) {
  if (!im->trueColor) {
    if (!readExact(in, im->pixels, count)) return false;
    const unsigned char top = count ? *std::max_element(im->pixels, im->pixels + count) : 0;
    return top < static_cast<unsigned>(im->colorsTotal);
  }
  unsigned char buf[kBlockPixels * 4];
  int *dst = im->tpixels;
  for (size_t done = 0; done < count;) {
    const size_t n = std::min(kBlockPixels, count - done);
    if (!readExact(in, buf, n * 4)) return false;
    unsigned alphaBits = 0;
    for (size_t i = 0; i < n; i++) {
      alphaBits |= buf[i * 4];
      dst[done + i] = static_cast<int>(getU32(buf + i * 4));
    }
    if (alphaBits & 0x80) return false;
    done += n;
  }
  return true;
}

// Rows per band of a streamed KRO file.
constexpr int kBandRows = 16;

// The pixels of a KRO file, read again at their offsets through a
// descriptor of the source's own.
class KroSource final : public PixelSource {
 public:
  KroSource(int fd, off_t pixelsAt, int sx, int sy, bool trueColor, unsigned colors)
      : PixelSource(sx, sy, trueColor, kBandRows, kBandRows), fd_(fd), at_(pixelsAt), colors_(colors) {}
  ~KroSource() override { close(fd_); }

  // Band b's rows as the file holds them, read straight into out and
  // turned into pixels there (4-byte big-endian pixels are as wide as
  // ints): a buffer of its own per band, mapped and faulted in by every
  // thread of a check at once, cost more than the reads.
  bool decode(int b, void *out) const {
    const size_t px = trueColor() ? 4 : 1, n = static_cast<size_t>(width()) * static_cast<size_t>(rowsOf(b));
    auto *raw = static_cast<unsigned char *>(out);
    auto at = static_cast<off_t>(static_cast<size_t>(at_) + static_cast<size_t>(top(b)) * static_cast<size_t>(width()) * px);
    for (size_t done = 0; done < n * px;) {
      const ssize_t got = pread(fd_, raw + done, n * px - done, at + static_cast<off_t>(done));
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) return false;
      done += static_cast<size_t>(got);
    }
    if (!trueColor()) return n == 0 || *std::max_element(raw, raw + n) < colors_;
    int *dst = static_cast<int *>(out);
    unsigned alphaBits = 0;
    for (size_t i = 0; i < n; i++) {
      alphaBits |= raw[i * 4];
      dst[i] = static_cast<int>(getU32(raw + i * 4));
    }
    return (alphaBits & 0x80) == 0;
  }

 protected:
  bool decodeBand(int b, void *out) override { return decode(b, out); }
  // A check or summary pass reads its bands side by side: preads at the
  // bands' offsets, up to 8 MiB of rows at a time.
  int checkGroup(int threads) const override {
    const size_t bandBytes = static_cast<size_t>(width()) * pixelBytes() * kBandRows;
    const size_t most = std::min<size_t>(static_cast<size_t>(bands()), size_t{4} * static_cast<size_t>(std::max(threads, 1)));
    return static_cast<int>(std::clamp<size_t>((size_t{8} << 20) / std::max<size_t>(bandBytes, 1), 1, most));
  }
  bool decodeGroup(int b0, int b1, unsigned char *const *out, int threads, Progress *progress) override {
    std::atomic<bool> bad{false};
    parallelFor(static_cast<size_t>(b1 - b0), std::min(threads, b1 - b0), [&](size_t k, int) {
      if (bad) return;
      const int b = b0 + static_cast<int>(k);
      if (!decode(b, out[k])) bad = true;
      else if (progress) progress->step(static_cast<uint64_t>(rowsOf(b)));
    });
    return !bad;
  }

 private:
  const int fd_;
  const off_t at_;
  const unsigned colors_;
};

}  // namespace

kroImagePtr kroRead(FILE *in) {
  bool sized = false;
  long start = 0;
  uint64_t left = 0;
  if (!probeStream(in, &start, &left, &sized)) return nullptr;

  unsigned char h[kHeaderSize];
  if (!readExact(in, h, sizeof h)) return nullptr;
  if (std::memcmp(h, kMagic, sizeof kMagic) != 0 || getU16(h + 8) != 1) return nullptr;
  const unsigned kind = h[10];
  const uint32_t width = getU32(h + 12), height = getU32(h + 16), flags = getU32(h + 20);
  const auto transparent = static_cast<int32_t>(getU32(h + 24));
  const unsigned colors = getU16(h + 28);
  if (kind > 1 || h[11] != 0 || getU16(h + 30) != 0 || (flags & ~1u) != 0) return nullptr;
  if (width > KRO_MAX_DIM || height > KRO_MAX_DIM) return failNull(KRO_E_LIMIT);
  const int sx = static_cast<int>(width), sy = static_cast<int>(height);
  if (sx < 1 || sy < 1) return nullptr;
  const bool trueColor = kind == 1;
  if (trueColor ? colors != 0 : (colors < 1 || colors > KRO_MAX_COLORS)) return nullptr;
  if (!validTransparent(trueColor, transparent)) return nullptr;

  size_t count = 0, pixelBytes = 0, body = 0;
  if (!mulSize(width, height, &count) || !mulSize(count, trueColor ? 4 : 1, &pixelBytes) ||
      !addSize(pixelBytes, size_t{4} * colors, &body))
    return nullptr;
  if (sized && (left < kHeaderSize || body > left - kHeaderSize)) return nullptr;

  unsigned char pal[4 * KRO_MAX_COLORS];
  if (!readExact(in, pal, size_t{4} * colors)) return nullptr;
  for (unsigned i = 0; i < colors; i++)
    if (pal[i * 4 + 3] > KRO_ALPHA_TRANSPARENT) return nullptr;
  // The record's palette and settings, streamed or whole.
  const auto describe = [&](kroImagePtr im) {
    im->colorsTotal = static_cast<int>(colors);
    for (unsigned i = 0; i < colors; i++) {
      im->red[i] = pal[i * 4];
      im->green[i] = pal[i * 4 + 1];
      im->blue[i] = pal[i * 4 + 2];
      im->alpha[i] = pal[i * 4 + 3];
    }
    im->transparent = transparent;
    im->interlace = flags & 1;
  };

  // A file streams: its pixels are read, checked and encoded in the
  // encoder's pass. Other streams (a pipe) decode whole.
  struct stat st;
  if (sized && fstat(fileno(in), &st) == 0 && S_ISREG(st.st_mode)) {
    const int fd = fcntl(fileno(in), F_DUPFD_CLOEXEC, 0);
    if (fd < 0) return failNull(KRO_E_IO);
    const off_t pixelsAt = static_cast<off_t>(start) + static_cast<off_t>(kHeaderSize + size_t{4} * colors);
    auto source = std::make_shared<KroSource>(fd, pixelsAt, sx, sy, trueColor, colors);
    source->watch(fd, FileIdentity::of(st));
    if (!source->unchanged()) return nullptr;
    // The stream stands after the pixels, as a reading in turn leaves it.
    if (std::fseek(in, static_cast<long>(pixelsAt) + static_cast<long>(pixelBytes), SEEK_SET) != 0) return nullptr;
    kroImagePtr im = newStreamedImage(sx, sy, trueColor, std::move(source));
    if (!im) return nullptr;
    describe(im);
    return im;
  }
  if (!validSize(sx, sy)) return failNull(KRO_E_LIMIT);
  OwnedImage im(newImage(sx, sy, trueColor));
  if (!im) return nullptr;
  describe(im.get());
  if (!readPixels(in, im.get(), count)) return nullptr;
  return im.release();
}

void kroWrite(kroImagePtr im, FILE *out) {
  if (im) loadPixels(im);
  if (!im || !validSize(im->sx, im->sy) ||
      !(im->trueColor ? im->tpixels != nullptr : im->pixels != nullptr)) {
    markStreamFailed(out, im && sourceOf(*im) ? KRO_OK : KRO_E_ARGUMENT);
    return;
  }
  const bool trueColor = im->trueColor != 0;
  const size_t count = static_cast<size_t>(im->sx) * static_cast<size_t>(im->sy);

  // A palette image may index entries past colorsTotal (kroImageSetPixel
  // allows it); the file carries them so that every pixel stays readable.
  unsigned colors = 0;
  int32_t transparent = im->transparent;
  if (!trueColor) {
    colors = static_cast<unsigned>(std::clamp(im->colorsTotal, 1, KRO_MAX_COLORS));
    colors = std::max(colors, unsigned{*std::max_element(im->pixels, im->pixels + count)} + 1);
    if (!validTransparent(false, transparent)) transparent = -1;
  }

  unsigned char h[kHeaderSize + 4 * KRO_MAX_COLORS] = {};
  std::memcpy(h, kMagic, sizeof kMagic);
  putU16(h + 8, 1);
  h[10] = trueColor ? 1 : 0;
  putU32(h + 12, static_cast<uint32_t>(im->sx));
  putU32(h + 16, static_cast<uint32_t>(im->sy));
  putU32(h + 20, im->interlace ? 1 : 0);
  putU32(h + 24, static_cast<uint32_t>(transparent));
  putU16(h + 28, colors);
  for (unsigned i = 0; i < colors; i++) {
    unsigned char *e = h + kHeaderSize + i * 4;
    e[0] = static_cast<unsigned char>(im->red[i]);
    e[1] = static_cast<unsigned char>(im->green[i]);
    e[2] = static_cast<unsigned char>(im->blue[i]);
    e[3] = static_cast<unsigned char>(std::clamp(im->alpha[i], 0, KRO_ALPHA_TRANSPARENT));
  }
  if (!writeExact(out, h, kHeaderSize + 4 * colors)) {
    markStreamFailed(out);
    return;
  }

  if (!trueColor) {
    if (!writeExact(out, im->pixels, count)) markStreamFailed(out);
    return;
  }
  unsigned char buf[kBlockPixels * 4];
  for (size_t done = 0; done < count;) {
    const size_t n = std::min(kBlockPixels, count - done);
    // Only 7 alpha bits exist; kroTrueColorGetAlpha reads the same ones.
    for (size_t i = 0; i < n; i++)
      putU32(buf + i * 4, static_cast<uint32_t>(im->tpixels[done + i]) & 0x7FFFFFFFu);
    if (!writeExact(out, buf, n * 4)) {
      markStreamFailed(out);
      return;
    }
    done += n;
  }
}

}  // namespace kro::detail

using namespace kro::detail;

extern "C" {

kroImagePtr kroImageCreateFromKro(FILE *in) {
  return decodeEntry(in, [&] { return kroRead(in); });
}

void kroImageKro(kroImagePtr im, FILE *out) {
  encodeEntry(im, out, [&] { kroWrite(im, out); });
}

}  // extern "C"
