// PNG files that stream: the decoding call reads the chunks before the
// first row; the encoder's pass then reads, checks and converts every row
// once, in order, through the row reader, and the chunks after the last
// row when it is done (or kroImageCheck does, for a run that failed).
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
    if (whole_) return copyWhole(b, out);
    // A reader that threw (its memory refused) is in no state to go on.
    try {
      return readBand(b, out);
    } catch (...) {
      reader_.reset();
      throw;
    }
  }

  // The reader at the first row (its windows allocated).
  bool restart() {
    reader_ = std::make_unique<PngRowReader>();
    next_ = 0;
    ended_ = false;
    if (std::fseek(f_, start_, SEEK_SET) != 0 || !reader_->open(f_) || reader_->width() != width() ||
        reader_->height() != height() || reader_->isTrueColor() != trueColor()) {
      reader_.reset();
      return false;
    }
    return true;
  }

  // A pass begins: the reader's windows are taken now, on the calling
  // thread, with the pass's other reservations, so that a ceiling that has
  // no room for them refuses the pass on that many threads (which then
  // runs on fewer) rather than the first band.
  bool prepareThreads(int threads) override {
    (void)threads;
    const std::lock_guard<std::mutex> hold(lock_);
    if (whole_ || (reader_ && next_ == 0)) return true;
    try {
      return restart();
    } catch (const std::bad_alloc &) {
      reader_.reset();
      return false;
    }
  }

  bool readBand(int b, void *out) {
    if ((!reader_ || b < next_) && !restart()) return false;
    std::vector<unsigned char> skip;
    for (; next_ < b; next_++) {
      skip.resize(static_cast<size_t>(width()) * pixelBytes() * static_cast<size_t>(rowsOf(next_)));
      if (!reader_->readRows(skip.data(), rowsOf(next_))) return refused(b, out);
    }
    if (!reader_->readRows(out, rowsOf(b))) return refused(b, out);
    next_ = b + 1;
    return true;
  }

  const char *checkName() const override { return "PNG rows read"; }
  // The chunks after the last row, as the whole decoder reads them; a
  // file the row reader refuses there gets the whole decoder's verdict, as
  // one it refuses in its rows does (see refused()).
  bool checkEnd() override {
    const std::lock_guard<std::mutex> hold(lock_);
    if (whole_ || ended_) return true;
    if (!reader_ || next_ != bands()) return false;
    ended_ = reader_->finish() || wholeOnce() != nullptr;
    return ended_;
  }

 private:
  // The row reader refused the rest of the file: libpng stops reading at
  // the last row and so passes damage past it that the reader, reading
  // ahead, meets with the rows (a wrong zlib checksum in IDAT chunks of one
  // byte). The whole decoder's verdict is the one a pipe gets, so the file
  // goes to it (within KRO_MAX_PIXELS), and the bands come from its image.
  bool refused(int b, void *out) {
    reader_.reset();
    whole_ = wholeOnce();
    return whole_ && copyWhole(b, out);
  }
  // The whole decoder's image of the file, the first time it is asked for
  // (its failure is no one's verdict but this call's); null when it
  // refuses the file, was asked before, or decodes another picture.
  OwnedImage wholeOnce() {
    if (wholeTried_) return nullptr;
    wholeTried_ = true;
    const ErrorRecord before = takeError();
    OwnedImage im;
    if (std::fseek(f_, start_, SEEK_SET) == 0) im.reset(pngReadWhole(f_));
    takeError();
    mergeError(before);
    if (!im || im->sx != width() || im->sy != height() || (im->trueColor != 0) != trueColor()) return nullptr;
    return im;
  }
  bool copyWhole(int b, void *out) const {
    const size_t rowBytes = static_cast<size_t>(width()) * pixelBytes();
    const unsigned char *px = trueColor() ? reinterpret_cast<const unsigned char *>(whole_->tpixels) : whole_->pixels;
    std::memcpy(out, px + static_cast<size_t>(top(b)) * rowBytes, static_cast<size_t>(rowsOf(b)) * rowBytes);
    return true;
  }
  FILE *f_;
  const long start_;
  std::mutex lock_;
  std::unique_ptr<PngRowReader> reader_;
  int next_ = 0;
  bool ended_ = false, wholeTried_ = false;
  OwnedImage whole_;
};

// Where the PNG that starts at `start` of fd ends: just past its IEND
// chunk, found from the chunks' lengths alone (8 bytes read a chunk), so
// that the stream stands where a whole read leaves it. 0 when the chunks
// run past the file's end without one: the pass then meets the damage.
uint64_t pngEnd(int fd, uint64_t start, uint64_t fileSize) {
  uint64_t at = start + 8;
  unsigned char head[8];
  while (at + 12 <= fileSize) {
    if (pread(fd, head, sizeof head, static_cast<off_t>(at)) != static_cast<ssize_t>(sizeof head)) return 0;
    const uint64_t len = getU32(head);
    at += 12 + len;
    if (std::memcmp(head + 4, "IEND", 4) == 0) return at <= fileSize ? at : 0;
  }
  return 0;
}

}  // namespace

kroImagePtr pngStreamRead(FILE *in, bool *whole) {
  *whole = false;
  long start = 0;
  uint64_t left = 0;
  bool seekable = false;
  struct stat st;
  if (!probeStream(in, &start, &left, &seekable)) return nullptr;
  if (!seekable || fstat(fileno(in), &st) != 0 || !S_ISREG(st.st_mode)) {
    *whole = true;  // a pipe cannot be read again
    return nullptr;
  }
  // A file whose first chunks the row reader refuses goes to the whole
  // decoder, whose verdict is the one a pipe gets.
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
  const int fd = fcntl(fileno(in), F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return failNull(KRO_E_IO);
  FILE *f = fdopen(fd, "rb");
  if (!f) {
    close(fd);
    return failNull(KRO_E_NOMEM);
  }
  auto source = std::make_shared<PngSource>(f, start, sx, sy, trueColor);
  source->watch(fd, FileIdentity::of(st));
  if (!source->unchanged()) return nullptr;
  const uint64_t end = pngEnd(fd, static_cast<uint64_t>(start), static_cast<uint64_t>(st.st_size));
  if (std::fseek(in, end ? static_cast<long>(end) : 0, end ? SEEK_SET : SEEK_END) != 0) return failNull(KRO_E_IO);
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
