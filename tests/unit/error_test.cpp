// The error path: kroLastError's code after every kind of failure, an
// encoder's failure on the caller's own stream, and the settings calls
// (kroSetThreads, kroSetMaxMemory).
#include <sys/resource.h>
#include <sys/wait.h>

#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <thread>

#include "gif_writer.h"
#include "kro_internal.h"
#include "png_bytes.h"
#include "test_util.h"

namespace {

using Bytes = std::vector<unsigned char>;

Bytes pngOf(kroImagePtr im) {
  return kt::encode([&](FILE *f) { kroImagePng(im, f); });
}
Bytes kroOf(kroImagePtr im) {
  return kt::encode([&](FILE *f) { kroImageKro(im, f); });
}
Bytes kro2Of(kroImagePtr im) {
  return kt::encode([&](FILE *f) { kroImageKro2(im, f, 16, KRO2_FMT_COMPRESSED); });
}
Bytes jpegOf(kroImagePtr im) {
  return kt::encode([&](FILE *f) { kroImageJpeg(im, f, 90); });
}

// The code a decoder leaves for bytes given as a seekable file.
int decodeCode(kroImagePtr (*decoder)(FILE *), const Bytes &bytes) {
  kt::Image im = kt::decode(bytes, decoder);
  const int code = kroLastError();
  EXPECT_EQ(im == nullptr, code != KRO_OK) << "a NULL comes with a code, an image with KRO_OK";
  return code;
}

Bytes patched(Bytes b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; i++) b[at + i] = static_cast<unsigned char>(v >> (24 - 8 * i));
  return b;
}

// A PNG whose IHDR (with a good CRC) declares the given size.
Bytes pngSized(uint32_t w, uint32_t h) {
  Bytes png = {137, 'P', 'N', 'G', '\r', '\n', 26, '\n'};
  Bytes ihdr;
  kt::put32(ihdr, w);
  kt::put32(ihdr, h);
  ihdr.insert(ihdr.end(), {8, 2, 0, 0, 0});
  kt::addChunk(png, "IHDR", ihdr);
  kt::addChunk(png, "IEND", {});
  return png;
}

struct DecodeCase {
  const char *name;
  kroImagePtr (*decoder)(FILE *);
  std::function<Bytes()> bytes;
  int code;
};

class DecodeCodes : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(DecodeCodes, NamesTheFailure) {
  const DecodeCase &c = GetParam();
  EXPECT_EQ(decodeCode(c.decoder, c.bytes()), c.code) << kroErrorText(kroLastError());
}

kt::Image small() { return kt::makeTrueColor(24, 20, true); }
kt::Image smallPalette() { return kt::makePalette(24, 20); }
const Bytes kJunk = {'n', 'o', 't', ' ', 'a', 'n', ' ', 'i', 'm', 'a', 'g', 'e', '\n'};
Bytes half(Bytes b) {
  b.resize(b.size() / 2);
  return b;
}

const DecodeCase kDecodeCases[] = {
    {"png_ok", kroImageCreateFromPng, [] { return pngOf(small().get()); }, KRO_OK},
    {"png_junk", kroImageCreateFromPng, [] { return kJunk; }, KRO_E_CORRUPT},
    {"png_cut", kroImageCreateFromPng, [] { return half(pngOf(small().get())); }, KRO_E_CORRUPT},
    {"png_zero_width", kroImageCreateFromPng, [] { return pngSized(0, 4); }, KRO_E_CORRUPT},
    {"png_over_max_dim", kroImageCreateFromPng, [] { return pngSized(KRO_MAX_DIM + 1, 1); }, KRO_E_LIMIT},
    {"kro_ok", kroImageCreateFromKro, [] { return kroOf(small().get()); }, KRO_OK},
    {"kro_junk", kroImageCreateFromKro, [] { return kJunk; }, KRO_E_CORRUPT},
    {"kro_cut", kroImageCreateFromKro, [] { return half(kroOf(small().get())); }, KRO_E_CORRUPT},
    {"kro_over_max_dim", kroImageCreateFromKro,
     [] { return patched(kroOf(small().get()), 12, KRO_MAX_DIM + 1); }, KRO_E_LIMIT},
    {"kro2_ok", kroImageCreateFromKro2, [] { return kro2Of(small().get()); }, KRO_OK},
    {"kro2_junk", kroImageCreateFromKro2, [] { return kJunk; }, KRO_E_CORRUPT},
    {"kro2_cut", kroImageCreateFromKro2, [] { return half(kro2Of(small().get())); }, KRO_E_CORRUPT},
    {"kro2_over_max_dim", kroImageCreateFromKro2,
     [] { return patched(kro2Of(small().get()), 12, KRO_MAX_DIM + 1); }, KRO_E_LIMIT},
    {"jpeg_ok", kroImageCreateFromJpeg, [] { return jpegOf(small().get()); }, KRO_OK},
    {"jpeg_junk", kroImageCreateFromJpeg, [] { return kJunk; }, KRO_E_CORRUPT},
    {"jpeg_cut", kroImageCreateFromJpeg, [] { return half(jpegOf(small().get())); }, KRO_E_CORRUPT},
    {"gif_ok", kroImageCreateFromGif, [] { return kt::gifOf(smallPalette().get()); }, KRO_OK},
    {"gif_junk", kroImageCreateFromGif, [] { return kJunk; }, KRO_E_CORRUPT},
    {"gif_cut", kroImageCreateFromGif, [] { return half(kt::gifOf(smallPalette().get())); }, KRO_E_CORRUPT},
    // A 1x1 frame on a screen of more than 2^24 pixels: background no data paid for.
    {"gif_empty_screen", kroImageCreateFromGif,
     [] {
       kt::GifFile g;
       g.sw = 4097;
       g.sh = 4097;
       g.global = {{0, 0, 0}, {255, 255, 255}};
       kt::GifFrame fr;
       fr.pixels = {1};
       g.frames.push_back(fr);
       return kt::writeGif(g);
     },
     KRO_E_LIMIT},
};

INSTANTIATE_TEST_SUITE_P(Errors, DecodeCodes, ::testing::ValuesIn(kDecodeCases),
                         [](const auto &info) { return std::string(info.param.name); });

// A stream whose reads fail (a directory opened for reading): every decoder
// says the read failed, not that the data is bad.
TEST(ErrorCodes, ReadErrorIsIo) {
  kt::TempDir dir;
  for (auto *decoder : {kroImageCreateFromPng, kroImageCreateFromKro, kroImageCreateFromKro2,
                        kroImageCreateFromJpeg, kroImageCreateFromGif}) {
    FILE *f = fopen(dir.path().c_str(), "rb");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(decoder(f), nullptr);
    EXPECT_EQ(kroLastError(), KRO_E_IO);
    fclose(f);
  }
}

// Writes that fail at once (unbuffered /dev/full): every encoder says so in
// the code and in the stream's own error flag.
TEST(ErrorCodes, WriteErrorIsIoAndMarksTheStream) {
  kt::Image im = small();
  const std::function<void(FILE *)> encoders[] = {
      [&](FILE *f) { kroImagePng(im.get(), f); },
      [&](FILE *f) { kroImageKro(im.get(), f); },
      [&](FILE *f) { kroImageKro2(im.get(), f, 16, KRO2_FMT_COMPRESSED); },
      [&](FILE *f) { kroImageJpeg(im.get(), f, 80); },
  };
  for (const auto &encode : encoders) {
    FILE *f = fopen("/dev/full", "wb");
    ASSERT_NE(f, nullptr);
    setvbuf(f, nullptr, _IONBF, 0);
    encode(f);
    EXPECT_EQ(kroLastError(), KRO_E_IO);
    EXPECT_TRUE(ferror(f));
    fclose(f);
  }
}

// Past KRO_MAX_MEMORY, set in the environment or from code: KRO_E_LIMIT for
// decoders and encoders alike, whether the refusal came on the calling
// thread or on a worker.
TEST(ErrorCodes, MemoryCeilingIsLimit) {
  kt::Image im = kt::makeTrueColor(256, 256);
  const Bytes png = pngOf(im.get());
  {
    kt::ScopedEnv limit("KRO_MAX_MEMORY", "100K");
    EXPECT_EQ(decodeCode(kroImageCreateFromPng, png), KRO_E_LIMIT);
  }
  for (int threads : {1, 4}) {
    kroSetThreads(threads);
    kroSetMaxMemory(300 << 10);  // the image fits, the encoder's buffers do not
    char *buf = nullptr;
    size_t len = 0;
    FILE *f = open_memstream(&buf, &len);
    kroImagePng(im.get(), f);
    EXPECT_EQ(kroLastError(), KRO_E_LIMIT) << threads << " threads";
    EXPECT_TRUE(ferror(f));
    fclose(f);
    free(buf);
    kroSetMaxMemory(KRO_MEMORY_DEFAULT);
    kroSetThreads(-1);
  }
  kroSetMaxMemory(0);
  EXPECT_EQ(kroImageCreate(1, 1), nullptr);
  EXPECT_EQ(kroLastError(), KRO_E_LIMIT);
  kroSetMaxMemory(KRO_MEMORY_DEFAULT);
}

// The system's own refusal: a 1 GiB image under an address-space limit.
TEST(ErrorCodes, SystemOutOfMemoryIsNomem) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "sanitizers reserve address space of their own";
#else
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Room for what is mapped now and 256 MiB more.
    long pages = 0;
    FILE *statm = fopen("/proc/self/statm", "r");
    if (!statm || fscanf(statm, "%ld", &pages) != 1) _exit(100);
    fclose(statm);
    const rlim_t room =
        static_cast<rlim_t>(pages) * static_cast<rlim_t>(sysconf(_SC_PAGESIZE)) + (rlim_t{256} << 20);
    const struct rlimit lim = {room, room};
    if (setrlimit(RLIMIT_AS, &lim) != 0) _exit(101);
    kroImagePtr im = kroImageCreateTrueColor(16384, 16384);
    _exit(im ? 102 : kroLastError());
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), KRO_E_NOMEM);
#endif
}

// A streamed image whose file changed (here: was cut short) after the
// decoding call. Under a ceiling the check keeps none of its bands, so the
// pixels are read from the file again.
TEST(ErrorCodes, ChangedFileIsChanged) {
  kt::TempDir dir;
  kt::Image im = small();
  kroSetMaxMemory(16 << 20);
  struct Format {
    const char *name;
    Bytes bytes;
    kroImagePtr (*decoder)(FILE *);
  } formats[] = {
      {"kro2", kro2Of(im.get()), kroImageCreateFromKro2},
      {"kro", kroOf(im.get()), kroImageCreateFromKro},
      {"png", pngOf(im.get()), kroImageCreateFromPng},
  };
  for (const Format &fmt : formats) {
    SCOPED_TRACE(fmt.name);
    const std::string path = dir.path() + "/" + fmt.name;
    kt::writeFile(path, fmt.bytes);
    FILE *in = fopen(path.c_str(), "rb");
    kt::Image streamed(fmt.decoder(in));
    fclose(in);
    ASSERT_TRUE(streamed);
    ASSERT_EQ(streamed->tpixels, nullptr) << "expected a streamed image";
    kt::writeFile(path, half(fmt.bytes));
    EXPECT_EQ(kroImageLoad(streamed.get()), 0);
    EXPECT_EQ(kroLastError(), KRO_E_CHANGED);
    // Once refused, the same reason again.
    EXPECT_EQ(kroImageGetPixel(streamed.get(), 1, 1), 0);
    EXPECT_EQ(kroLastError(), KRO_E_CHANGED);
  }
  kroSetMaxMemory(KRO_MEMORY_DEFAULT);
}

// What an encoder reads band by band from a changed file fails with the
// same reason, and the stream is marked.
TEST(ErrorCodes, EncoderOfChangedFileIsChanged) {
  kt::TempDir dir;
  kt::Image im = small();
  const Bytes bytes = kro2Of(im.get());
  const std::string path = dir.path() + "/in.kro2";
  kt::writeFile(path, bytes);
  kroSetMaxMemory(16 << 20);
  FILE *in = fopen(path.c_str(), "rb");
  kt::Image streamed(kroImageCreateFromKro2(in));
  fclose(in);
  ASSERT_TRUE(streamed);
  kt::writeFile(path, half(bytes));
  for (int threads : {1, 4}) {
    kroSetThreads(threads);
    FILE *f = tmpfile();
    kroImagePng(streamed.get(), f);
    EXPECT_EQ(kroLastError(), KRO_E_CHANGED) << threads << " threads";
    EXPECT_TRUE(ferror(f));
    fclose(f);
  }
  kroSetThreads(-1);
  kroSetMaxMemory(KRO_MEMORY_DEFAULT);
}

// Bad arguments, and the documented limits that are not sizes of a file.
TEST(ErrorCodes, ArgumentsAndLimits) {
  kt::Image im = small();
  kt::Image pal = smallPalette();
  kt::TempDir dir;
  const std::string target = dir.path() + "/out.png";
  struct Case {
    const char *what;
    std::function<void()> call;
    int code;
  } cases[] = {
      {"png of NULL stream", [] { EXPECT_EQ(kroImageCreateFromPng(nullptr), nullptr); }, KRO_E_ARGUMENT},
      {"gif of NULL stream", [] { EXPECT_EQ(kroImageCreateFromGif(nullptr), nullptr); }, KRO_E_ARGUMENT},
      {"jpeg of NULL stream", [] { EXPECT_EQ(kroImageCreateFromJpeg(nullptr), nullptr); }, KRO_E_ARGUMENT},
      {"encode to NULL", [&] { kroImagePng(im.get(), nullptr); }, KRO_E_ARGUMENT},
      {"kro2 part of no area",
       [&] {
         const Bytes b = kro2Of(im.get());
         kt::Image part = kt::decode(b, [](FILE *in) { return kroImageCreateFromKro2Part(in, 0, 0, 0, 5); });
         EXPECT_EQ(part, nullptr);
       },
       KRO_E_ARGUMENT},
      {"create 0 wide", [] { EXPECT_EQ(kroImageCreate(0, 4), nullptr); }, KRO_E_ARGUMENT},
      {"create past KRO_MAX_DIM", [] { EXPECT_EQ(kroImageCreateTrueColor(KRO_MAX_DIM + 1, 1), nullptr); },
       KRO_E_LIMIT},
      {"create past KRO_MAX_PIXELS", [] { EXPECT_EQ(kroImageCreate(32768, 16385), nullptr); }, KRO_E_LIMIT},
      {"pixel outside", [&] { EXPECT_EQ(kroImageGetPixel(im.get(), -1, 0), 0); }, KRO_E_ARGUMENT},
      {"pixel inside", [&] { kroImageGetPixel(im.get(), 3, 3); }, KRO_OK},
      {"set pixel outside", [&] { kroImageSetPixel(im.get(), 0, 99, 1); }, KRO_E_ARGUMENT},
      {"interlace of NULL", [] { kroImageInterlace(nullptr, 1); }, KRO_E_ARGUMENT},
      {"transparent of NULL", [] { kroImageColorTransparent(nullptr, 1); }, KRO_E_ARGUMENT},
      {"load of NULL", [] { EXPECT_EQ(kroImageLoad(nullptr), 0); }, KRO_E_ARGUMENT},
      {"palette entry on truecolour",
       [&] { EXPECT_EQ(kroImageColorAllocateAlpha(im.get(), 1, 2, 3, 0), -1); }, KRO_E_ARGUMENT},
      {"palette full",
       [] {
         kt::Image full(kroImageCreate(2, 2));
         for (int i = 0; i < KRO_MAX_COLORS; i++) kroImageColorAllocateAlpha(full.get(), i, i, i, 0);
         EXPECT_EQ(kroImageColorAllocateAlpha(full.get(), 1, 2, 3, 0), -1);
       },
       KRO_E_LIMIT},
      {"palette copy to truecolour", [&] { kroImagePaletteCopy(im.get(), pal.get()); }, KRO_E_ARGUMENT},
      {"palette copy", [&] { kroImagePaletteCopy(pal.get(), pal.get()); }, KRO_OK},
      {"compare with NULL", [&] { EXPECT_EQ(kroImageCompare(im.get(), nullptr), KRO_CMP_IMAGE); },
       KRO_E_ARGUMENT},
      {"compare different", [&] { EXPECT_NE(kroImageCompare(im.get(), pal.get()), 0); }, KRO_OK},
      {"text of size 0",
       [] { EXPECT_NE(kroImageStringFT(nullptr, nullptr, 0, "DejaVuSans", 0, 0, 0, 0, "a"), nullptr); },
       KRO_E_ARGUMENT},
      {"text too long",
       [] {
         const std::string text(kro::detail::kTextMaxBytes + 1, 'a');
         EXPECT_NE(kroImageStringFT(nullptr, nullptr, 0, "DejaVuSans", 12, 0, 0, 0, text.c_str()), nullptr);
       },
       KRO_E_LIMIT},
      {"output of NULL", [] { EXPECT_EQ(kroOutputOpen(nullptr), nullptr); }, KRO_E_ARGUMENT},
      {"output in a missing directory", [] { EXPECT_EQ(kroOutputOpen("/nonexistent-dir/x.png"), nullptr); },
       KRO_E_IO},
      {"close of NULL", [] { EXPECT_EQ(kroOutputClose(nullptr), -1); }, KRO_E_ARGUMENT},
      {"close after a failed encoder",
       [&] {
         kroOutputPtr out = kroOutputOpen(target.c_str());
         ASSERT_NE(out, nullptr);
         kroImagePng(nullptr, kroOutputFile(out));
         EXPECT_EQ(kroOutputClose(out), -1);
         EXPECT_FALSE(std::filesystem::exists(target));
       },
       KRO_E_IO},
      {"close after a whole image",
       [&] {
         kroOutputPtr out = kroOutputOpen(target.c_str());
         ASSERT_NE(out, nullptr);
         kroImagePng(im.get(), kroOutputFile(out));
         EXPECT_EQ(kroOutputClose(out), 0);
       },
       KRO_OK},
  };
  for (const Case &c : cases) {
    // Each call sets the code itself, whatever came before.
    kroImageCreate(0, 0);
    c.call();
    EXPECT_EQ(kroLastError(), c.code) << c.what << ": " << kroErrorText(kroLastError());
  }
}

// A NULL image marks the caller's stream, which then says so in ferror().
TEST(ErrorCodes, NullImageMarksTheCallersStream) {
  for (auto *encode :
       {+[](FILE *f) { kroImagePng(nullptr, f); }, +[](FILE *f) { kroImageKro(nullptr, f); },
        +[](FILE *f) { kroImageKro2(nullptr, f, 0, 0); }, +[](FILE *f) { kroImageJpeg(nullptr, f, 75); }}) {
    FILE *f = tmpfile();
    encode(f);
    EXPECT_EQ(kroLastError(), KRO_E_ARGUMENT);
    EXPECT_TRUE(ferror(f));
    EXPECT_EQ(ftell(f), 0);
    fclose(f);
  }
}

// The old table of failed FILE addresses: kroImagePng(NULL, f) on a plain
// stream, fclose(f), and an output whose stream got the same address
// reported a valid image written through it as failed and wrote no file.
TEST(ErrorCodes, FailedStreamLeavesNoMarkOnTheNextOneAtItsAddress) {
  kt::TempDir dir;
  kt::Image im = small();
  bool reused = false;
  for (int attempt = 0; attempt < 8 && !reused; attempt++) {
    const std::string plain = dir.path() + "/plain" + std::to_string(attempt);
    const std::string target = dir.path() + "/out" + std::to_string(attempt) + ".png";
    FILE *f = fopen(plain.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    const void *address = f;
    kroImagePng(nullptr, f);
    EXPECT_EQ(kroLastError(), KRO_E_ARGUMENT);
    fclose(f);
    kroOutputPtr out = kroOutputOpen(target.c_str());
    ASSERT_NE(out, nullptr);
    reused = static_cast<const void *>(kroOutputFile(out)) == address;
    kroImagePng(im.get(), kroOutputFile(out));
    EXPECT_EQ(kroLastError(), KRO_OK);
    ASSERT_EQ(kroOutputClose(out), 0);
    EXPECT_EQ(kroLastError(), KRO_OK);
    kt::Image back = kt::decode(kt::readFile(target), kroImageCreateFromPng);
    EXPECT_TRUE(kt::sameImage(back.get(), im.get()));
  }
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  // glibc's malloc hands the freed FILE's memory to the next fdopen; the
  // sanitizers' allocators hold freed memory back, so there it may not.
  EXPECT_TRUE(reused) << "the C library never gave the output the closed stream's address";
#else
  (void)reused;
#endif
}

// A failure then a success on the same thread: KRO_OK again. A failure on
// another thread leaves this thread's code alone.
TEST(ErrorCodes, CodeIsPerThreadAndResetBySuccess) {
  EXPECT_EQ(kroImageCreate(0, 0), nullptr);
  EXPECT_EQ(kroLastError(), KRO_E_ARGUMENT);
  kt::Image im(kroImageCreate(2, 2));
  EXPECT_EQ(kroLastError(), KRO_OK);
  int other = -1;
  std::thread([&] {
    kroImageCreate(-1, 1);
    other = kroLastError();
  }).join();
  EXPECT_EQ(other, KRO_E_ARGUMENT);
  EXPECT_EQ(kroLastError(), KRO_OK);
}

TEST(ErrorCodes, EveryCodeHasItsOwnText) {
  std::set<std::string> texts;
  for (int code :
       {KRO_OK, KRO_E_CORRUPT, KRO_E_LIMIT, KRO_E_NOMEM, KRO_E_IO, KRO_E_CHANGED, KRO_E_ARGUMENT}) {
    ASSERT_NE(kroErrorText(code), nullptr);
    EXPECT_TRUE(texts.insert(kroErrorText(code)).second) << code;
  }
  EXPECT_STREQ(kroErrorText(99), "unknown error");
  EXPECT_STREQ(kroErrorText(-1), "unknown error");
}

// ---- Settings from code ------------------------------------------------------

TEST(Settings, MaxMemoryOverridesTheEnvironment) {
  kt::ScopedEnv limit("KRO_MAX_MEMORY", "1K");
  EXPECT_EQ(kroImageCreateTrueColor(64, 64), nullptr);  // 16 KiB past the environment's 1 KiB
  kroSetMaxMemory(KRO_MEMORY_UNLIMITED);
  kt::Image a(kroImageCreateTrueColor(64, 64));
  EXPECT_TRUE(a);
  kroSetMaxMemory(20000);
  kt::Image b(kroImageCreateTrueColor(64, 64));  // 16384 bytes, and a's besides: over
  EXPECT_FALSE(b);
  a.reset();
  kt::Image c(kroImageCreateTrueColor(64, 64));
  EXPECT_TRUE(c);
  c.reset();
  kroSetMaxMemory(0);
  EXPECT_EQ(kroImageCreate(1, 1), nullptr);
  kroSetMaxMemory(KRO_MEMORY_DEFAULT);  // the environment's 1 KiB again
  EXPECT_EQ(kroImageCreateTrueColor(64, 64), nullptr);
  kt::Image d(kroImageCreate(16, 16));
  EXPECT_TRUE(d);
}

TEST(Settings, ThreadsOverrideTheEnvironment) {
  using kro::detail::threadCount;
  const int cpus = static_cast<int>(std::thread::hardware_concurrency());
  kt::ScopedEnv env("KRO_THREADS", "2");
  EXPECT_EQ(threadCount(), std::min(2, cpus));
  kroSetThreads(1);
  EXPECT_EQ(threadCount(), 1);
  kroSetThreads(0);
  EXPECT_EQ(threadCount(), 1);
  kroSetThreads(1 << 20);
  EXPECT_EQ(threadCount(), std::min(threadCount(), kro::detail::kMaxThreads));
  EXPECT_GE(threadCount(), 1);
  kroSetThreads(-1);
  EXPECT_EQ(threadCount(), std::min(2, cpus));
  // The same file whatever the setting.
  kt::Image im = kt::makeTrueColor(300, 200);
  kroSetThreads(1);
  const Bytes one = pngOf(im.get());
  kroSetThreads(4);
  const Bytes four = pngOf(im.get());
  kroSetThreads(-1);
  EXPECT_EQ(one, four);
}

}  // namespace
