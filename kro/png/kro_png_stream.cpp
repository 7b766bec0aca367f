// PNG files that stream: the decoding call reads every row once, through
// the row reader, to check the file as the whole decoder would; the pixels
// stay in the file and are read again in order when an encoder asks.
#include "kro_png_rows.h"
#include "kro_stream.h"

#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <mutex>

namespace kro::detail {
namespace {

// Rows per band: a band is read in one go by one thread.
constexpr int kBandRows = 16;

class PngSource final : public PixelSource {
 public:
  PngSource(FILE *f, long start, int sx, int sy, bool trueColor)
      : PixelSource(sx, sy, trueColor, kBandRows, kBandRows), f_(f), start_(start) {
    setRewritesWhole();
  }
  ~PngSource() override { std::fclose(f_); }

  kroImagePtr decodeWhole() override {
    const std::lock_guard<std::mutex> hold(lock_);
    reader_.reset();
    if (std::fseek(f_, start_, SEEK_SET) != 0) return nullptr;
    return pngReadWhole(f_);
  }

 protected:
  // Bands come in order from the encoders; an earlier one starts the file
  // again.
  bool decodeBand(int b, void *out) override {
    const std::lock_guard<std::mutex> hold(lock_);
    if (!reader_ || b < next_) {
      reader_ = std::make_unique<PngRowReader>();
      next_ = 0;
      if (std::fseek(f_, start_, SEEK_SET) != 0 || !reader_->open(f_) || reader_->width() != width() ||
          reader_->height() != height() || reader_->isTrueColor() != trueColor()) {
        reader_.reset();
        return false;
      }
    }
    std::vector<unsigned char> skip;
    for (; next_ < b; next_++) {
      skip.resize(static_cast<size_t>(width()) * pixelBytes() * static_cast<size_t>(rowsOf(next_)));
      if (!reader_->readRows(skip.data(), rowsOf(next_))) return fail();
    }
    if (!reader_->readRows(out, rowsOf(b))) return fail();
    next_ = b + 1;
    return true;
  }

 private:
  bool fail() {
    reader_.reset();
    return false;
  }
  FILE *f_;
  const long start_;
  std::mutex lock_;
  std::unique_ptr<PngRowReader> reader_;
  int next_ = 0;
};

}  // namespace

kroImagePtr pngStreamRead(FILE *in, bool *whole) {
  *whole = false;
  long start = 0;
  uint64_t left = 0;
  bool seekable = false;
  struct stat st;
  if (!probeStream(in, &start, &left, &seekable)) return nullptr;
  if (!seekable || fstat(fileno(in), &st) != 0 || !S_ISREG(st.st_mode)) {
    *whole = true;  // a pipe cannot be read twice
    return nullptr;
  }
  // A file the row reader refuses goes to the whole decoder, whose verdict
  // is the one a pipe gets: libpng stops reading at the last row, so it
  // passes damage past it that the reader, reading ahead, can meet with the
  // rows (a wrong zlib checksum in one-byte IDAT chunks). Such a file is
  // then held whole, within KRO_MAX_PIXELS.
  const auto refused = [&] {
    *whole = std::fseek(in, start, SEEK_SET) == 0;
    return nullptr;
  };
  PngRowReader reader;
  if (!reader.open(in)) return refused();
  if (reader.interlaced()) {
    // Adam7 needs every pass: decoded whole, within KRO_MAX_PIXELS.
    *whole = std::fseek(in, start, SEEK_SET) == 0;
    return nullptr;
  }
  const int sx = reader.width(), sy = reader.height();
  const bool trueColor = reader.isTrueColor();
  // A rewrite as PNG decodes the file whole again (rewritesWhole), so the
  // check leaves the pixel summary alone; truecolour rows need not even be
  // unfiltered. Palette rows are: colorsTotal counts the indexes they use.
  Progress progress("PNG rows read", static_cast<uint64_t>(sy));
  if (trueColor) {
    for (int y = 0; y < sy; y += kBandRows) {
      const int n = std::min(kBandRows, sy - y);
      if (!reader.checkRows(n)) return refused();
      progress.step(static_cast<uint64_t>(n));
    }
  } else {
    const size_t rowBytes = static_cast<size_t>(sx);
    const MemoryCharge charge(rowBytes * kBandRows);
    if (!charge.ok()) return nullptr;
    std::vector<unsigned char> band(rowBytes * kBandRows);
    for (int y = 0; y < sy; y += kBandRows) {
      const int n = std::min(kBandRows, sy - y);
      if (!reader.readRows(band.data(), n)) return refused();
      progress.step(static_cast<uint64_t>(n));
    }
  }
  if (!reader.finish()) return refused();

  const int fd = fcntl(fileno(in), F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return failNull(KRO_E_IO);
  FILE *f = fdopen(fd, "rb");
  if (!f) {
    close(fd);
    return failNull(KRO_E_NOMEM);
  }
  auto source = std::make_shared<PngSource>(f, start, sx, sy, trueColor);
  // Its last read of the file done: the check vouches for what it read.
  source->watch(fd, FileIdentity::of(st));
  if (!source->unchanged()) return nullptr;
  kroImagePtr im = newStreamedImage(sx, sy, trueColor, std::move(source));
  if (!im) return nullptr;
  reader.palette(im);
  auto *extra = static_cast<ImageExtra *>(im->extra);
  extra->pngColorType = reader.colorType();
  extra->pngDepth = reader.bitDepth();
  return im;
}

}  // namespace kro::detail

// Here rather than beside the writer, so that a program that only writes
// PNG does not link the row reader and its inflater.
extern "C" kroImagePtr kroImageCreateFromPng(FILE *in) {
  using namespace kro::detail;
  return decodeEntry(in, [&] {
    bool whole = false;
    kroImagePtr im = pngStreamRead(in, &whole);
    if (!whole) return im;
    // The check's verdict was only a hand-over: the whole decode gives its own.
    takeError();
    return pngReadWhole(in);
  });
}
