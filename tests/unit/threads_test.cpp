// Worker threads: the KRO_THREADS setting, the parallel loop, and the
// codecs that use it. For each thread count the PNG encoder must write a
// stream libpng reads with every check on, the same bytes every time, the
// same pixels as one thread and about the same size; KRO2 must write the
// same file and read the same pixels whatever the count.
#include <png.h>
#include <sched.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <mutex>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>

#include "kro_internal.h"
#include "kro_png_internal.h"
#include "test_util.h"

namespace {

using Bytes = std::vector<unsigned char>;
using kro::detail::parallelFor;
using kro::detail::threadSetting;

int usableCpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  return sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 1;
}

// KRO_THREADS for the life of the object.
class ThreadsEnv {
 public:
  explicit ThreadsEnv(int n) { setenv("KRO_THREADS", std::to_string(n).c_str(), 1); }
  ~ThreadsEnv() { unsetenv("KRO_THREADS"); }
};

// ---- The setting ------------------------------------------------------------

TEST(ThreadSetting, ValuesBelowOneOrUnparsableMeanOne) {
  const int cap = std::min(usableCpus(), kro::detail::kMaxThreads);
  const struct {
    const char *value;
    int want;
  } cases[] = {
      {nullptr, 1}, {"", 1},     {"0", 1},     {"-4", 1},  {"abc", 1},
      {"3x", 1},    {"1.5", 1},  {"1", 1},     {"2", std::min(2, cap)},
      {"99999999", cap},         {"99999999999999999999999", 1},
  };
  for (const auto &c : cases)
    EXPECT_EQ(threadSetting(c.value), c.want) << (c.value ? c.value : "(unset)");
}

TEST(ThreadSetting, UnsetIsOneThread) {
  unsetenv("KRO_THREADS");
  EXPECT_EQ(kro::detail::threadCount(), 1);
}

// ---- The loop ---------------------------------------------------------------

TEST(ParallelFor, EveryItemOnceOnWorkersBelowTheCount) {
  for (const int threads : {1, 2, 7, 15}) {
    for (const size_t count : {size_t{0}, size_t{1}, size_t{5}, size_t{1000}}) {
      std::vector<std::atomic<int>> seen(count);
      std::atomic<bool> badWorker{false};
      parallelFor(count, threads, [&](size_t i, int worker) {
        seen[i]++;
        if (worker < 0 || worker >= threads) badWorker = true;
      });
      for (size_t i = 0; i < count; i++) EXPECT_EQ(seen[i].load(), 1) << threads << " " << i;
      EXPECT_FALSE(badWorker);
    }
  }
}

TEST(ParallelFor, FirstExceptionReachesTheCaller) {
  for (const int threads : {1, 7}) {
    std::atomic<int> ran{0};
    EXPECT_THROW(parallelFor(10000, threads,
                             [&](size_t i, int) {
                               ran++;
                               if (i == 3) throw std::bad_alloc();
                             }),
                 std::bad_alloc);
    // One thread stops at once; with more, how far the others got before
    // they saw the failure depends on the scheduler.
    if (threads == 1) {
      EXPECT_EQ(ran.load(), 4);
    }
  }
}

// The workers are kept between calls; a call made while they are busy,
// from another thread or from inside a call, still runs every item, and
// a call that failed leaves them fit for the next.
TEST(ParallelFor, CallsThatOverlapOrFailStillRunEveryItem) {
  constexpr size_t kOuter = 40, kInner = 300;
  std::vector<std::atomic<int>> seen(kOuter * kInner);
  parallelFor(kOuter, 7, [&](size_t i, int) {
    parallelFor(kInner, 5, [&](size_t k, int worker) {
      if (worker >= 0 && worker < 5) seen[i * kInner + k]++;
    });
  });
  for (size_t i = 0; i < seen.size(); i++) ASSERT_EQ(seen[i].load(), 1) << i;

  std::vector<std::atomic<int>> a(5000), b(5000);
  std::thread other([&] {
    for (int r = 0; r < 20; r++) parallelFor(a.size(), 15, [&](size_t i, int) { a[i]++; });
  });
  for (int r = 0; r < 20; r++) parallelFor(b.size(), 15, [&](size_t i, int) { b[i]++; });
  other.join();
  for (size_t i = 0; i < a.size(); i++) ASSERT_TRUE(a[i] == 20 && b[i] == 20) << i;

  EXPECT_THROW(parallelFor(100, 15, [](size_t i, int) {
                 if (i == 50) throw std::runtime_error("item 50");
               }),
               std::runtime_error);
  std::vector<std::atomic<int>> after(1000);
  parallelFor(after.size(), 15, [&](size_t i, int) { after[i]++; });
  for (size_t i = 0; i < after.size(); i++) ASSERT_EQ(after[i].load(), 1) << i;
}

// ---- PNG --------------------------------------------------------------------

[[noreturn]] void refError(png_structp png, png_const_charp) { png_longjmp(png, 1); }

bool strictRead(png_structp png, png_infop info, FILE *f) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_set_crc_action(png, PNG_CRC_ERROR_QUIT, PNG_CRC_ERROR_QUIT);
#ifdef PNG_IGNORE_ADLER32
  png_set_option(png, PNG_IGNORE_ADLER32, PNG_OPTION_OFF);
#endif
  png_set_benign_errors(png, 0);
  png_init_io(png, f);
  png_read_png(png, info, PNG_TRANSFORM_EXPAND, nullptr);
  return true;
}

// True when libpng reads the whole stream with CRC and Adler-32 checks on
// and every warning an error.
bool libpngReads(const Bytes &bytes) {
  FILE *f = fmemopen(const_cast<unsigned char *>(bytes.data()), bytes.size(), "rb");
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, refError, refError);
  png_infop info = png_create_info_struct(png);
  const bool ok = strictRead(png, info, f);
  png_destroy_read_struct(&png, &info, nullptr);
  fclose(f);
  return ok;
}

Bytes pngWith(int threads, kroImagePtr im) {
  ThreadsEnv env(threads);
  return kt::encode([&](FILE *f) { kroImagePng(im, f); });
}

void chunk(Bytes *png, const char *type, const Bytes &data) {
  unsigned char head[8];
  kro::detail::putU32(head, static_cast<uint32_t>(data.size()));
  std::memcpy(head + 4, type, 4);
  png->insert(png->end(), head, head + 8);
  png->insert(png->end(), data.begin(), data.end());
  uLong crc = crc32(0, head + 4, 4);
  if (!data.empty()) crc = crc32(crc, data.data(), static_cast<uInt>(data.size()));
  unsigned char tail[4];
  kro::detail::putU32(tail, static_cast<uint32_t>(crc));
  png->insert(png->end(), tail, tail + 4);
}

// The image's rows compressed on `threads` threads in bands of any size
// (one row and up), in a PNG of their own.
Bytes pngBands(int threads, kroImagePtr im, const kro::detail::png::Layout &lay) {
  namespace png = kro::detail::png;
  png::ZlibStream z;
  EXPECT_TRUE(png::compressImage(*im, lay, im->interlace != 0, threads, 1, &z));
  Bytes out = {137, 'P', 'N', 'G', '\r', '\n', 26, '\n'};
  Bytes ihdr(13);
  kro::detail::putU32(ihdr.data(), static_cast<uint32_t>(im->sx));
  kro::detail::putU32(ihdr.data() + 4, static_cast<uint32_t>(im->sy));
  ihdr[8] = static_cast<unsigned char>(lay.depth);
  ihdr[9] = static_cast<unsigned char>(lay.colorType);
  ihdr[12] = im->interlace ? 1 : 0;
  chunk(&out, "IHDR", ihdr);
  if (lay.colorType == png::kPalette) {
    Bytes plte, trns;
    for (int i = 0; i < im->colorsTotal; i++) {
      plte.insert(plte.end(), {static_cast<unsigned char>(im->red[i]), static_cast<unsigned char>(im->green[i]),
                               static_cast<unsigned char>(im->blue[i])});
      trns.push_back(static_cast<unsigned char>(kro::detail::alphaTo8(im->alpha[i])));
    }
    chunk(&out, "PLTE", plte);
    chunk(&out, "tRNS", trns);
  }
  const Bytes stream = z.bytes();
  EXPECT_EQ(stream.size(), z.size);
  chunk(&out, "IDAT", stream);
  chunk(&out, "IEND", {});
  return out;
}

// A drawing: flat fills and repeated strokes, which the encoder sends to
// LZ77; the noisy truecolour images go to the literal coder.
kt::Image makeDrawing(int sx, int sy) {
  kt::Image im(kroImageCreateTrueColor(sx, sy));
  for (int y = 0; y < sy; y++)
    for (int x = 0; x < sx; x++) {
      int c = ((x / 40 + y / 30) % 3) * 0x405060;
      if ((x + 2 * y) % 97 < 3) c = 0x101010;
      if (y % 50 > 40 && x % 7 < 3) c = 0xF0E0D0;
      kroImageSetPixel(im.get(), x, y, c);
    }
  return im;
}

// A smooth photograph: slow waves and one sample in 64 off by one, which
// the encoder gives libdeflate (its bands start with an empty window).
kt::Image makeSmooth(int sx, int sy) {
  kt::Image im(kroImageCreateTrueColor(sx, sy));
  uint32_t h = 12345;
  for (int y = 0; y < sy; y++)
    for (int x = 0; x < sx; x++) {
      int c = 0;
      for (int k = 0; k < 3; k++) {
        double v = 128 + 60 * std::sin(x * (0.004 + 0.002 * k) + y * 0.003) + 50 * std::cos(y * (0.005 + 0.001 * k) - x * 0.002);
        h = h * 1103515245u + 12345u;
        const uint32_t r = (h >> 16) & 127;
        v += r == 0 ? -1 : r == 1 ? 1 : 0;
        c = (c << 8) | std::clamp(static_cast<int>(v), 0, 255);
      }
      kroImageSetPixel(im.get(), x, y, c);
    }
  return im;
}

kt::Image interlaced(kt::Image im) {
  kroImageInterlace(im.get(), 1);
  return im;
}

namespace png = kro::detail::png;
const png::Layout kRgb{png::kRgb, 8, 3}, kRgba{png::kRgba, 8, 4}, kIndex8{png::kPalette, 8, 1},
    kIndex1{png::kPalette, 1, 1};

struct PngCase {
  const char *name;
  kt::Image (*make)();
  const png::Layout *lay;
};
void PrintTo(const PngCase &c, std::ostream *os) { *os << c.name; }

const PngCase kPngCases[] = {
    {"photo", [] { return kt::makeTrueColor(700, 640); }, &kRgb},
    {"photo_alpha", [] { return kt::makeTrueColor(300, 257, true); }, &kRgba},
    {"drawing", [] { return makeDrawing(800, 600); }, &kRgb},
    {"smooth", [] { return makeSmooth(700, 600); }, &kRgb},
    {"interlaced_smooth", [] { return interlaced(makeSmooth(500, 400)); }, &kRgb},
    {"palette", [] { return kt::makePalette(640, 480, 200); }, &kIndex8},
    {"palette_1_bit", [] { return kt::makePalette(333, 100, 2); }, &kIndex1},
    // LZ77 bands whose last blocks libdeflate stores (noise) or codes with
    // its fixed code (rows of a few bytes): each kind must be reopened.
    {"palette_noise", [] { return kt::makePalette(600, 200, 256); }, &kIndex8},
    {"palette_narrow", [] { return kt::makePalette(5, 90, 256); }, &kIndex8},
    {"interlaced_photo", [] { return interlaced(kt::makeTrueColor(301, 203)); }, &kRgb},
    {"interlaced_palette", [] { return interlaced(kt::makePalette(97, 61, 16)); }, &kIndex8},
    {"one_pixel", [] { return kt::makeTrueColor(1, 1); }, &kRgb},
    {"interlaced_one_pixel", [] { return interlaced(kt::makeTrueColor(1, 1)); }, &kRgb},
    {"one_column", [] { return kt::makeTrueColor(1, 300); }, &kRgb},
    {"three_rows", [] { return kt::makeTrueColor(500, 3); }, &kRgb},
};

class PngThreads : public ::testing::TestWithParam<PngCase> {};

TEST_P(PngThreads, SamePixelsValidStreamDeterministic) {
  kt::Image im = GetParam().make();
  for (const int n : {1, 2, 7, 15}) {
    SCOPED_TRACE("threads " + std::to_string(n));
    const Bytes bytes = pngBands(n, im.get(), *GetParam().lay);
    EXPECT_TRUE(libpngReads(bytes));
    EXPECT_EQ(bytes, pngBands(n, im.get(), *GetParam().lay)) << "not deterministic";
    kt::Image back = kt::decode(bytes, kroImageCreateFromPng);
    EXPECT_TRUE(kt::sameImage(im.get(), back.get()));
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, PngThreads, ::testing::ValuesIn(kPngCases),
                         [](const auto &info) { return std::string(info.param.name); });

// An image too small to cut into bands is the same file on every count.
TEST(PngThreadsEnv, SmallImageIsOneThreadsFile) {
  kt::Image photo = kt::makeTrueColor(300, 200);
  kt::Image drawing = makeDrawing(300, 200);
  for (kroImagePtr im : {photo.get(), drawing.get()}) {
    const Bytes one = pngWith(1, im);
    for (const int n : {2, 7, 15}) EXPECT_EQ(pngWith(n, im), one) << n;
  }
}

// Through kroImagePng and KRO_THREADS, with the bands the library cuts:
// the size stays within 0.5% of one thread's.
TEST(PngThreadsEnv, SizeNearOneThread) {
  kt::Image photo = kt::makeTrueColor(1200, 1100);
  kt::Image drawing = makeDrawing(1300, 1100);
  kt::Image palette = kt::makePalette(2048, 2048, 256);
  for (kroImagePtr im : {photo.get(), drawing.get(), palette.get()}) {
    const Bytes one = pngWith(1, im);
    for (const int n : {2, 7, 15}) {
      const Bytes bytes = pngWith(n, im);
      EXPECT_TRUE(libpngReads(bytes)) << n;
      kt::Image back = kt::decode(bytes, kroImageCreateFromPng);
      EXPECT_TRUE(kt::sameImage(im, back.get()));
      EXPECT_LE(static_cast<double>(bytes.size()), 1.005 * static_cast<double>(one.size()))
          << n << " threads, " << im->sx << "x" << im->sy;
      EXPECT_GE(static_cast<double>(bytes.size()), 0.995 * static_cast<double>(one.size()))
          << n << " threads, " << im->sx << "x" << im->sy;
    }
  }
}

// Through kroImagePng, images of several bands, whose IDAT chunks are
// written while later bands are still coded: the same bytes for every
// count. The palette image is two of libdeflate's bands.
TEST(PngThreadsEnv, SameBytesForEveryCount) {
  kt::Image photo = kt::makeTrueColor(1200, 1100);
  kt::Image drawing = makeDrawing(1300, 1100);
  kt::Image laced = interlaced(kt::makeTrueColor(1100, 900, true));
  kt::Image palette = kt::makePalette(2600, 2000, 256);
  kt::Image smooth = makeSmooth(2000, 1500);
  for (kroImagePtr im : {photo.get(), drawing.get(), laced.get(), palette.get(), smooth.get()}) {
    const Bytes one = pngWith(1, im);
    EXPECT_TRUE(libpngReads(one));
    kt::Image back = kt::decode(one, kroImageCreateFromPng);
    EXPECT_TRUE(kt::sameImage(im, back.get()));
    for (const int n : {2, 7, 15}) EXPECT_EQ(pngWith(n, im), one) << n << " threads, " << im->sx << "x" << im->sy;
  }
}

// A sink that checks the order it is called in: coded(k) before write(k),
// writes one at a time in piece order, and none after it refused one.
class CheckingSink final : public png::PieceSink {
 public:
  explicit CheckingSink(size_t refuseAt = SIZE_MAX) : refuseAt_(refuseAt) {}
  void coded(size_t k, const unsigned char *data, size_t n) override {
    std::lock_guard<std::mutex> hold(lock_);
    if (codedPieces_.size() <= k) codedPieces_.resize(k + 1);
    if (!codedPieces_[k].empty()) faults_.push_back("coded twice: " + std::to_string(k));
    codedPieces_[k].assign(data, data + n);
    if (codedPieces_[k].empty()) codedPieces_[k].push_back(0);  // marks an empty piece as seen
  }
  bool write(size_t k, const unsigned char *data, size_t n) override {
    if (inWrite_.exchange(true)) faults_.push_back("writes at once");
    std::this_thread::yield();  // lets another writer show itself
    bool ok = true;
    {
      std::lock_guard<std::mutex> hold(lock_);
      if (refused_) faults_.push_back("written after a refusal: " + std::to_string(k));
      if (k != written_) faults_.push_back("out of order: " + std::to_string(k));
      if (k >= codedPieces_.size() || codedPieces_[k].empty()) faults_.push_back("not coded: " + std::to_string(k));
      else if (!std::equal(data, data + n, codedPieces_[k].begin())) faults_.push_back("changed: " + std::to_string(k));
      written_ = k + 1;
      if (k == refuseAt_) ok = false, refused_ = true;
      else stream_.insert(stream_.end(), data, data + n);
    }
    inWrite_ = false;
    return ok;
  }
  const Bytes &stream() const { return stream_; }
  size_t written() const { return written_; }
  const std::vector<std::string> &faults() const { return faults_; }

 private:
  size_t refuseAt_;
  std::mutex lock_;
  std::atomic<bool> inWrite_{false};
  bool refused_ = false;
  size_t written_ = 0;
  std::vector<Bytes> codedPieces_;
  std::vector<std::string> faults_;
  Bytes stream_;
};

// Bands of one row (hundreds of pieces) on many threads: the pieces reach
// the sink in order and make the stream the coder keeps when it has no
// sink; a refused piece stops the stream there.
TEST(PngThreadsSink, PiecesInOrderMakeTheSameStream) {
  kt::Image photo = kt::makeTrueColor(300, 257);
  kt::Image drawing = makeDrawing(400, 300);
  kt::Image laced = interlaced(kt::makeTrueColor(301, 203));
  for (kroImagePtr im : {photo.get(), drawing.get(), laced.get()}) {
    for (const int n : {1, 2, 15}) {
      SCOPED_TRACE(std::to_string(n) + " threads, " + std::to_string(im->sx) + "x" + std::to_string(im->sy));
      png::ZlibStream kept;
      ASSERT_TRUE(png::compressImage(*im, kRgb, im->interlace != 0, n, 1, &kept));
      CheckingSink sink;
      png::ZlibStream z;
      z.sink = &sink;
      ASSERT_TRUE(png::compressImage(*im, kRgb, im->interlace != 0, n, 1, &z));
      EXPECT_TRUE(z.streamed);
      EXPECT_EQ(sink.faults(), std::vector<std::string>{});
      EXPECT_GT(kept.pieces.size(), 200u);
      EXPECT_EQ(sink.written(), kept.pieces.size());
      EXPECT_EQ(sink.stream(), kept.bytes());
      EXPECT_EQ(z.size, kept.size);

      CheckingSink refusing(5);
      png::ZlibStream cut;
      cut.sink = &refusing;
      EXPECT_FALSE(png::compressImage(*im, kRgb, im->interlace != 0, n, 1, &cut));
      EXPECT_EQ(refusing.faults(), std::vector<std::string>{});
      EXPECT_EQ(refusing.written(), 6u);
    }
  }
}

// Runs of each case at each ceiling: fewer in the sanitizers' builds,
// twenty to fifty times slower, which check the same paths.
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
constexpr int kRuns = 4;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer) || __has_feature(address_sanitizer)
constexpr int kRuns = 4;
#else
constexpr int kRuns = 30;
#endif
#else
constexpr int kRuns = 30;
#endif

// Near the memory ceiling the writer's verdict follows the input and the
// thread count alone: what a pass holds (the workers' rows, the coded
// pieces waiting for the ones before them) is reserved when it begins,
// and a reservation refused takes fewer threads, the same bytes. Ceilings
// from too little up to room for every thread, each tried many times, on
// bands small enough that the pieces meet in a different order every run.
TEST(PngThreadsCeiling, OneVerdictAtEachCeiling) {
  constexpr size_t kBand = size_t{8} << 10, kStep = size_t{32} << 10, kSpan = size_t{640} << 10;
  const kt::Image photo = kt::makeTrueColor(256, 200), drawing = makeDrawing(256, 200);
  for (kroImagePtr im : {photo.get(), drawing.get()}) {
    kt::ScopedEnv none("KRO_MAX_MEMORY", nullptr);
    png::ZlibStream whole;
    ASSERT_TRUE(png::compressImage(*im, kRgb, false, 1, kBand, &whole));
    const Bytes want = whole.bytes();
    uint64_t held = 0;
    {
      kt::ScopedEnv probe("KRO_MAX_MEMORY", "1TiB");
      held = (uint64_t{1} << 40) - kro::detail::memoryLeft();
    }
    for (const int n : {3, 8}) {
      bool passed = false;
      for (size_t extra = 0; extra <= kSpan; extra += kStep) {
        const std::string ceiling = std::to_string(held + extra);
        SCOPED_TRACE(std::to_string(im->sx) + "x" + std::to_string(im->sy) + ", " + std::to_string(n) +
                     " threads, ceiling " + std::to_string(extra) + " past what is held");
        kt::ScopedEnv limit("KRO_MAX_MEMORY", ceiling.c_str());
        const uint64_t left = kro::detail::memoryLeft();
        int ok = 0;
        for (int run = 0; run < kRuns; run++) {
          {
            png::ZlibStream z;
            bool coded = false;
            try {
              coded = png::compressImage(*im, kRgb, false, n, kBand, &z);
            } catch (const std::bad_alloc &) {
            }
            if (coded) {
              ok++;
              if (z.bytes() != want) ADD_FAILURE() << "other bytes";
            }
          }
          ASSERT_EQ(kro::detail::memoryLeft(), left) << "not every byte given back";
        }
        EXPECT_TRUE(ok == 0 || ok == kRuns) << ok << " of " << kRuns << " runs succeeded";
        passed = passed || ok == kRuns;
      }
      EXPECT_TRUE(passed) << "never enough memory";
    }
  }
}

// A file that takes only its first `room` bytes, then fails every write.
struct ShortFile {
  Bytes bytes;
  size_t room;
};

ssize_t shortWrite(void *cookie, const char *data, size_t n) {
  auto *f = static_cast<ShortFile *>(cookie);
  const size_t take = std::min(n, f->room - f->bytes.size());
  if (take == 0) return -1;
  f->bytes.insert(f->bytes.end(), data, data + take);
  return static_cast<ssize_t>(take);
}

// The disk fills in the middle of the IDAT chunks: the stream reports the
// failure, and what reached the file is the start of the good one.
TEST(PngThreadsEnv, WriteFailureMidStreamIsReported) {
  kt::Image photo = kt::makeTrueColor(1200, 1100);
  const Bytes good = pngWith(1, photo.get());
  for (const int n : {1, 15}) {
    for (const size_t room : {size_t{0}, size_t{40}, good.size() / 3, good.size() - 20}) {
      SCOPED_TRACE(std::to_string(n) + " threads, room " + std::to_string(room));
      ThreadsEnv env(n);
      ShortFile sf{{}, room};
      cookie_io_functions_t io{};
      io.write = shortWrite;
      FILE *f = fopencookie(&sf, "w", io);
      ASSERT_NE(f, nullptr);
      kroImagePng(photo.get(), f);
      // As kroOutputClose sees it: the stream's own error, or the encoder's.
      const bool failed = std::fflush(f) != 0 || std::ferror(f) || kroLastError() != KRO_OK;
      std::fclose(f);
      EXPECT_TRUE(failed);
      ASSERT_LE(sf.bytes.size(), good.size());
      EXPECT_TRUE(std::equal(sf.bytes.begin(), sf.bytes.end(), good.begin()));
    }
  }
}

// The scan for the PNG type goes in blocks, side by side with threads:
// what decides the type may stand in any block, and only the whole image
// decides it. 400x400 is two and a half blocks.
TEST(PngThreadsEnv, TypeScanSeesEveryBlock) {
  constexpr int kSide = 400, kLast = kSide * kSide - 1;
  const int key = 0x123456, clear = static_cast<int>(0x7F000000u | 0x123456u);
  const struct {
    const char *name;
    int (*pixel)(int i, int key, int clear);
    int colorType;
    bool trns;
  } cases[] = {
      {"opaque colour", [](int i, int, int) { return i * 7919 & 0xFFFFFF; }, 2, false},
      {"grey", [](int i, int, int) { return (i & 0xFF) * 0x010101; }, 0, false},
      {"grey, one colour pixel last",
       [](int i, int, int) { return i == kLast ? 0x102030 : (i & 0xFF) * 0x010101; }, 2, false},
      {"keyed in the first and last blocks",
       [](int i, int, int c) { return i == 5 || i == kLast ? c : i & 0xFFFF; }, 2, true},
      {"two transparent colours",
       [](int i, int, int c) { return i == 5 ? c : i == kLast ? c ^ 1 : i & 0xFFFF; }, 6, false},
      {"an opaque pixel shows the key",
       [](int i, int k, int c) { return i == 5 ? c : i == kLast ? k : i & 0xFFFF; }, 6, false},
      {"translucent pixel last",
       [](int i, int, int) { return i == kLast ? 0x32000000 | 0x445566 : i & 0xFFFF; }, 6, false},
  };
  for (const auto &c : cases) {
    kt::Image im(kroImageCreateTrueColor(kSide, kSide));
    for (int i = 0; i <= kLast; i++) im->tpixels[i] = c.pixel(i, key, clear);
    for (const int n : {1, 2, 15}) {
      SCOPED_TRACE(std::string(c.name) + ", threads " + std::to_string(n));
      const Bytes bytes = pngWith(n, im.get());
      ASSERT_GT(bytes.size(), 33u);
      EXPECT_EQ(bytes[25], c.colorType);
      const unsigned char trns[] = {'t', 'R', 'N', 'S'};
      EXPECT_EQ(std::search(bytes.begin(), bytes.end(), trns, trns + 4) != bytes.end(), c.trns);
      kt::Image back = kt::decode(bytes, kroImageCreateFromPng);
      EXPECT_TRUE(kt::sameImage(im.get(), back.get()));
    }
  }
  // A palette image's depth follows its largest index, wherever it is.
  kt::Image pal(kroImageCreate(kSide, kSide));
  kroImageColorAllocateAlpha(pal.get(), 1, 2, 3, 0);
  kroImageColorAllocateAlpha(pal.get(), 4, 5, 6, 0);
  pal->pixels[kLast] = 200;
  for (const int n : {1, 15}) {
    const Bytes bytes = pngWith(n, pal.get());
    ASSERT_GT(bytes.size(), 33u);
    EXPECT_EQ(bytes[24], 8) << n;
    EXPECT_EQ(bytes[25], 3) << n;
  }
}

// The decoder packs truecolour rows after libpng's decode when it has
// threads: the same pixels on every count, interlaced files too.
TEST(PngThreadsEnv, DecodeSamePixelsForEveryCount) {
  kt::Image photo = kt::makeTrueColor(700, 301, true);
  kt::Image laced = interlaced(kt::makeTrueColor(333, 257));
  kt::Image palette = kt::makePalette(300, 200, 40);
  for (kroImagePtr im : {photo.get(), laced.get(), palette.get()}) {
    const Bytes bytes = pngWith(1, im);
    for (const int n : {1, 2, 15}) {
      ThreadsEnv env(n);
      kt::Image back = kt::decode(bytes, kroImageCreateFromPng);
      EXPECT_TRUE(kt::sameImage(im, back.get())) << n << " threads, " << im->sx << "x" << im->sy;
    }
  }
}

// The literal coder on its own, on the byte patterns that stress its code
// building: one symbol, all 256, counts skewed past 15-bit codes, noise
// that only a stored block holds, and lengths around the block sizes.
Bytes literalStream(const Bytes &data) {
  size_t bound = 0;
  EXPECT_TRUE(kro::detail::png::deflateBound(data.size(), &bound));
  Bytes out(bound + 2);
  unsigned char *end = kro::detail::png::literalDeflate(data.data(), data.size(), out.data());
  EXPECT_LE(static_cast<size_t>(end - out.data()), bound);
  *end++ = 0x03;  // the final empty block
  *end++ = 0x00;
  out.resize(static_cast<size_t>(end - out.data()));
  return out;
}

Bytes inflateRaw(const Bytes &z, size_t expect) {
  z_stream zs{};
  inflateInit2(&zs, -15);
  Bytes out(expect + 16);
  zs.next_in = const_cast<unsigned char *>(z.data());
  zs.avail_in = static_cast<uInt>(z.size());
  zs.next_out = out.data();
  zs.avail_out = static_cast<uInt>(out.size());
  const int ret = inflate(&zs, Z_FINISH);
  EXPECT_EQ(ret, Z_STREAM_END);
  EXPECT_EQ(zs.avail_in, 0u) << "bytes after the final block";
  out.resize(zs.total_out);
  inflateEnd(&zs);
  return out;
}

TEST(LiteralCoder, InflatesToItsInput) {
  std::vector<std::pair<std::string, Bytes>> cases;
  cases.push_back({"empty", {}});
  cases.push_back({"one byte", {42}});
  cases.push_back({"one symbol", Bytes(100000, 7)});
  Bytes all(256 * 40);
  for (size_t i = 0; i < all.size(); i++) all[i] = static_cast<unsigned char>(i);
  cases.push_back({"all symbols", all});
  // Fibonacci counts: an unlimited Huffman code would need 25-bit codes.
  Bytes skewed;
  uint64_t a = 1, b = 1;
  for (int s = 0; s < 26; s++) {
    skewed.insert(skewed.end(), a, static_cast<unsigned char>(s));
    const uint64_t c = a + b;
    a = b;
    b = c;
  }
  cases.push_back({"skewed", skewed});
  Bytes noise(700000);
  for (size_t i = 0; i < noise.size(); i++) noise[i] = static_cast<unsigned char>(kt::hash32(static_cast<uint32_t>(i)));
  cases.push_back({"noise", noise});
  Bytes peaked(300000);
  for (size_t i = 0; i < peaked.size(); i++)
    peaked[i] = static_cast<unsigned char>(kt::hash32(static_cast<uint32_t>(i)) % 5 + 126);
  cases.push_back({"peaked", peaked});
  for (const size_t n : {size_t{65535}, size_t{65536}, size_t{262144}, size_t{262145}})
    cases.push_back({"length " + std::to_string(n), Bytes(peaked.begin(), peaked.begin() + n)});
  for (const auto &[name, data] : cases) {
    SCOPED_TRACE(name);
    const Bytes z = literalStream(data);
    EXPECT_EQ(inflateRaw(z, data.size()), data);
  }
  // Noise does not grow by more than the stored blocks' headers.
  EXPECT_LE(literalStream(noise).size(), noise.size() + noise.size() / 10000 + 16);
}

// Complete raw deflate streams of every block type, reopened and closed
// again with the final empty block, still inflate to their input; two
// reopened streams in a row inflate to both inputs.
Bytes zlibRaw(const Bytes &data, int level, int strategy) {
  z_stream zs{};
  deflateInit2(&zs, level, Z_DEFLATED, -15, 8, strategy);
  Bytes out(deflateBound(&zs, static_cast<uLong>(data.size())) + 16);
  zs.next_in = const_cast<unsigned char *>(data.data());
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = out.data();
  zs.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&zs, Z_FINISH), Z_STREAM_END);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

TEST(OpenPiece, ReopenedStreamsInflateToTheirInput) {
  Bytes text, noise(5000);
  for (int i = 0; i < 3000; i++) text.push_back(static_cast<unsigned char>("band of rows "[i % 13]));
  for (size_t i = 0; i < noise.size(); i++) noise[i] = static_cast<unsigned char>(kt::hash32(static_cast<uint32_t>(i)));
  const std::vector<std::pair<std::string, Bytes>> inputs = {
      {"empty", {}}, {"one byte", {9}}, {"text", text}, {"noise", noise}};
  const struct {
    const char *name;
    int level, strategy;
  } coders[] = {{"stored", 0, Z_DEFAULT_STRATEGY},
                {"fixed", 6, Z_FIXED},
                {"dynamic", 9, Z_DEFAULT_STRATEGY},
                {"huffman only", 6, Z_HUFFMAN_ONLY}};
  for (const auto &coder : coders)
    for (const auto &[name, data] : inputs) {
      SCOPED_TRACE(std::string(coder.name) + ", " + name);
      Bytes piece = zlibRaw(data, coder.level, coder.strategy);
      ASSERT_TRUE(kro::detail::png::openPiece(&piece));
      Bytes twice = piece;
      twice.insert(twice.end(), piece.begin(), piece.end());
      for (Bytes *z : {&piece, &twice}) z->insert(z->end(), {0x03, 0x00});
      EXPECT_EQ(inflateRaw(piece, data.size()), data);
      Bytes both = data;
      both.insert(both.end(), data.begin(), data.end());
      EXPECT_EQ(inflateRaw(twice, both.size()), both);
    }
  // Not a deflate stream: the caller is told.
  Bytes junk = {0xFF, 0xFF, 0xFF};
  EXPECT_FALSE(kro::detail::png::openPiece(&junk));
}

// ---- KRO2 -------------------------------------------------------------------

Bytes kro2With(int threads, kroImagePtr im, int cs, int fmt) {
  ThreadsEnv env(threads);
  return kt::encode([&](FILE *f) { kroImageKro2(im, f, cs, fmt); });
}

kt::Image kro2Read(int threads, const Bytes &bytes, const kro::detail::Rect *r) {
  ThreadsEnv env(threads);
  return kt::decode(bytes, [&](FILE *f) {
    return r ? kroImageCreateFromKro2Part(f, r->x, r->y, r->w, r->h) : kroImageCreateFromKro2(f);
  });
}

// Through a memory stream, which has no descriptor to read at offsets.
kt::Image kro2ReadMemory(int threads, const Bytes &bytes) {
  ThreadsEnv env(threads);
  FILE *f = fmemopen(const_cast<unsigned char *>(bytes.data()), bytes.size(), "rb");
  kt::Image im(kroImageCreateFromKro2(f));
  fclose(f);
  return im;
}

struct Kro2Case {
  const char *name;
  bool trueColor;
  int sx, sy, cs, fmt;
};
void PrintTo(const Kro2Case &c, std::ostream *os) { *os << c.name; }

const Kro2Case kKro2Cases[] = {
    {"truecolour compressed", true, 530, 270, 64, 2},
    {"truecolour raw", true, 300, 200, 32, 1},
    {"palette compressed", false, 400, 333, 16, 2},
    {"one chunk", true, 50, 40, 64, 2},
    {"translucent", true, 129, 257, 8, 2},
};

class Kro2Threads : public ::testing::TestWithParam<Kro2Case> {};

TEST_P(Kro2Threads, SameFileAndPixelsForEveryCount) {
  const Kro2Case &c = GetParam();
  kt::Image im = c.trueColor ? kt::makeTrueColor(c.sx, c.sy, c.name[0] == 't' && c.name[1] == 'r' && c.name[2] == 'a')
                             : kt::makePalette(c.sx, c.sy, 100);
  const Bytes one = kro2With(1, im.get(), c.cs, c.fmt);
  // A block in the middle, and a band inside one row of chunks, which the
  // threads share out by columns.
  const kro::detail::Rect regions[] = {{c.sx / 3, c.sy / 4, c.sx / 2, c.sy / 2},
                                       {1, 2, c.sx - 1, std::min(c.cs - 2, c.sy - 2)}};
  for (const kro::detail::Rect &region : regions) {
    kt::Image cutOne = kro2Read(1, one, &region);
    ASSERT_TRUE(cutOne);
    for (const int n : {2, 7, 15}) {
      SCOPED_TRACE("threads " + std::to_string(n) + ", region at y " + std::to_string(region.y));
      kt::Image cut = kro2Read(n, one, &region);
      EXPECT_TRUE(kt::sameImage(cutOne.get(), cut.get()));
    }
  }
  for (const int n : {2, 7, 15}) {
    SCOPED_TRACE("threads " + std::to_string(n));
    EXPECT_EQ(kro2With(n, im.get(), c.cs, c.fmt), one);
    kt::Image back = kro2Read(n, one, nullptr);
    EXPECT_TRUE(kt::sameImage(im.get(), back.get()));
    EXPECT_TRUE(kt::sameImage(im.get(), kro2ReadMemory(n, one).get()));
    ThreadsEnv env(n);
    EXPECT_TRUE(kt::sameImage(im.get(), kt::decodePipe(one, kroImageCreateFromKro2).get()));
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, Kro2Threads, ::testing::ValuesIn(kKro2Cases),
                         [](const auto &info) {
                           std::string s = info.param.name;
                           for (char &c : s)
                             if (c == ' ') c = '_';
                           return s;
                         });

// A damaged chunk in the middle fails the whole read on every count, with
// the other chunks decoding side by side.
TEST(Kro2Threads, DamagedChunkFailsTheRead) {
  kt::Image im = kt::makeTrueColor(256, 256);
  Bytes bytes = kro2With(1, im.get(), 32, 2);
  // Chunk 37's index entry (after the 36-byte header, 16 bytes each) says
  // one byte more than its frame has.
  unsigned char *len = bytes.data() + 36 + 37 * 16 + 8;
  kro::detail::putU32(len, kro::detail::getU32(len) + 1);
  for (const int n : {1, 2, 7, 15}) {
    EXPECT_FALSE(kro2Read(n, bytes, nullptr)) << n;
    EXPECT_FALSE(kro2ReadMemory(n, bytes)) << n;
  }
}

// A file read through its descriptor leaves the stream where a read in
// turn leaves it: after the last chunk.
TEST(Kro2Threads, StreamEndsAfterTheLastChunk) {
  kt::Image im = kt::makeTrueColor(200, 150);
  Bytes bytes = kro2With(1, im.get(), 32, 2);
  bytes.insert(bytes.end(), {'t', 'a', 'i', 'l'});
  for (const int n : {1, 7}) {
    ThreadsEnv env(n);
    FILE *f = tmpfile();
    fwrite(bytes.data(), 1, bytes.size(), f);
    rewind(f);
    kt::Image back(kroImageCreateFromKro2(f));
    EXPECT_TRUE(kt::sameImage(im.get(), back.get())) << n;
    char tail[5] = {};
    EXPECT_EQ(fread(tail, 1, 4, f), 4u) << n;
    EXPECT_STREQ(tail, "tail") << n;
    fclose(f);
  }
}

}  // namespace
