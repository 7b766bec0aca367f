// Streamed conversions: a KRO2 file read from a file keeps its pixels
// there until the PNG writer reads them again band by band. Its output must
// be the bytes of the whole-image path (a pipe decodes whole), for every
// size, chunk side, region and thread count.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <new>

#include <cstdlib>
#include <string>
#include <thread>

#include "kro_internal.h"
#include "kro_stream.h"
#include "test_util.h"

namespace {

struct Case {
  const char *name;
  bool trueColor;
  bool alpha;
  int sx, sy, cs, fmt;
  int x, y, w, h;  // w == 0: the whole image
  const char *threads;
  bool drawing = false;  // flat shapes and repeats, which LZ77 codes
};

std::ostream &operator<<(std::ostream &os, const Case &c) { return os << c.name; }

kt::Image picture(const Case &c) {
  if (c.drawing) {
    // Boxes and lines: the PNG writer's trials pick LZ77, and filters per
    // stripe differ (flat areas, a noisy band in the middle).
    kt::Image im(kroImageCreateTrueColor(c.sx, c.sy));
    const kt::Image noise = kt::makeTrueColor(c.sx, c.sy, false, 3);
    for (int y = 0; y < c.sy; y++)
      for (int x = 0; x < c.sx; x++) {
        const bool noisy = y > c.sy / 3 && y < c.sy / 2;
        const int v = noisy ? kroImageGetPixel(noise.get(), x, y)
                            : ((x / 40 + y / 25) % 3 == 0 ? kroTrueColorAlpha(200, 30, 30, 0)
                               : (y % 64) < 2           ? kroTrueColorAlpha(0, 0, 0, 0)
                                                        : kroTrueColorAlpha(240, 240, 230, 0));
        kroImageSetPixel(im.get(), x, y, v);
      }
    return im;
  }
  kt::Image im = c.trueColor ? kt::makeTrueColor(c.sx, c.sy, c.alpha, 7) : kt::makePalette(c.sx, c.sy, 37, 7);
  if (!c.trueColor) kroImageColorTransparent(im.get(), 5);
  return im;
}

kroImagePtr decodeCase(FILE *f, const Case &c) {
  return c.w ? kroImageCreateFromKro2Part(f, c.x, c.y, c.w, c.h) : kroImageCreateFromKro2(f);
}

std::vector<unsigned char> png(kroImagePtr im) {
  return kt::encode([&](FILE *f) { kroImagePng(im, f); });
}

class StreamedPng : public ::testing::TestWithParam<Case> {};

TEST_P(StreamedPng, SameBytesAsTheWholeImagePath) {
  const Case &c = GetParam();
  setenv("KRO_THREADS", c.threads, 1);
  const kt::Image src = picture(c);
  const std::vector<unsigned char> file = kt::encode([&](FILE *f) { kroImageKro2(src.get(), f, c.cs, c.fmt); });
  const kt::Image whole = kt::decodePipe(file, [&](FILE *f) { return decodeCase(f, c); });
  unsetenv("KRO_THREADS");
  ASSERT_TRUE(whole);
  const std::vector<unsigned char> want = png(whole.get());
  ASSERT_FALSE(want.empty());
  // The writer's rows from the bands the check left, and (under a ceiling,
  // which keeps the check from leaving any) from the file again.
  for (const char *ceiling : {static_cast<const char *>(nullptr), "48MiB"}) {
    SCOPED_TRACE(ceiling ? ceiling : "no ceiling");
    kt::ScopedEnv limit("KRO_MAX_MEMORY", ceiling);
    kt::ScopedEnv threads("KRO_THREADS", c.threads);
    const kt::Image streamed = kt::decode(file, [&](FILE *f) { return decodeCase(f, c); });
    ASSERT_TRUE(streamed);
    // Nothing decoded into the record: the pixels are in the file.
    EXPECT_EQ(streamed->pixels, nullptr);
    EXPECT_EQ(streamed->tpixels, nullptr);
    EXPECT_EQ(streamed->sx, whole->sx);
    EXPECT_EQ(streamed->sy, whole->sy);
    const std::vector<unsigned char> got = png(streamed.get());
    EXPECT_TRUE(want == got) << want.size() << " vs " << got.size() << " bytes";
    // And the pixels, loaded whole on demand, are the whole path's.
    EXPECT_TRUE(kt::sameImage(streamed.get(), whole.get()));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, StreamedPng,
    ::testing::Values(
        Case{"tiny_rgb_one_chunk", true, false, 5, 3, 64, 2, 0, 0, 0, 0, "1"},
        Case{"rgba_ragged_edges", true, true, 301, 157, 64, 2, 0, 0, 0, 0, "1"},
        Case{"rgb_raw_chunk_1", true, false, 37, 29, 1, 1, 0, 0, 0, 0, "1"},
        Case{"rgb_chunk_7", true, false, 200, 90, 7, 2, 0, 0, 0, 0, "1"},
        Case{"rgb_big_chunk_threads", true, false, 1500, 700, 1024, 2, 0, 0, 0, 0, "4"},
        Case{"rgb_many_bands_threads", true, false, 700, 1300, 16, 2, 0, 0, 0, 0, "7"},
        Case{"palette_whole", false, false, 333, 211, 64, 2, 0, 0, 0, 0, "1"},
        Case{"palette_raw_threads", false, false, 640, 480, 32, 1, 0, 0, 0, 0, "4"},
        Case{"region_inside_chunks", true, true, 500, 400, 64, 2, 33, 71, 250, 190, "1"},
        Case{"region_clipped", true, false, 300, 300, 128, 2, 250, -20, 200, 100, "3"},
        Case{"region_one_row", true, false, 300, 300, 64, 2, 10, 299, 290, 1, "1"},
        Case{"palette_region_threads", false, false, 900, 700, 100, 2, 101, 99, 700, 500, "5"},
        Case{"drawing_threads", true, false, 1200, 1800, 64, 2, 0, 0, 0, 0, "7", true},
        Case{"drawing_one_thread", true, false, 1200, 1800, 128, 2, 0, 0, 0, 0, "1", true},
        Case{"drawing_region_threads", true, false, 1200, 1800, 64, 2, 10, 300, 1100, 1200, "15", true}),
    [](const ::testing::TestParamInfo<Case> &info) { return std::string(info.param.name); });

// The PNG writer's choices from a version 2 file (its index's summaries,
// or a pass of the chunk decoders where a region cuts chunks) are those of
// the version 1 file and of the image in memory: the same PNG bytes, whole
// and for regions that cut chunks. A summary that lies never changes a
// byte: a file whose chunks the index misdescribes is refused, by the
// write's one pass and by the check.
TEST(StreamedPngSummaries, Version2GivesVersion1sBytes) {
  const int w = 150, h = 100;
  const int clear = kroTrueColorAlpha(255, 0, 255, 127), other = kroTrueColorAlpha(0, 255, 0, 127);
  // Patches of `c` at every fourth 5x3 block.
  const auto patched = [&](kt::Image im, int c) {
    for (int y = 0; y < h; y++)
      for (int x = 0; x < w; x++)
        if ((x / 5 + y / 3) % 4 == 0) kroImageSetPixel(im.get(), x, y, c);
    return im;
  };
  kt::Image grey(kroImageCreateTrueColor(w, h));
  for (int y = 0; y < h; y++)
    for (int x = 0; x < w; x++) {
      const int v = (x * 7 + y * 3) & 0xFF;
      kroImageSetPixel(grey.get(), x, y, kroTrueColorAlpha(v, v, v, 0));
    }
  kt::Image shown = patched(kt::makeTrueColor(w, h, false, 3), clear);
  kroImageSetPixel(shown.get(), 120, 80, kroTrueColorAlpha(255, 0, 255, 0));  // an opaque pixel of the key
  kt::Image twoKeys = patched(kt::makeTrueColor(w, h, false, 4), clear);
  for (int x = 100; x < 110; x++) kroImageSetPixel(twoKeys.get(), x, 90, other);
  kt::Image pal = kt::makePalette(w, h, 37, 5);
  kroImageColorTransparent(pal.get(), 5);
  const struct {
    const char *name;
    kroImagePtr im;
  } pictures[] = {
      {"opaque", kt::makeTrueColor(w, h, false, 1).release()},
      {"grey", grey.release()},
      {"keyed", patched(kt::makeTrueColor(w, h, false, 2), clear).release()},
      {"keyShownOpaque", shown.release()},
      {"twoKeys", twoKeys.release()},
      {"translucent", kt::makeTrueColor(w, h, true, 6).release()},
      {"palette", pal.release()},
  };
  // Whole; cutting chunks on every side; inside one chunk; a region that
  // leaves out the opaque key pixel and the second key.
  const struct {
    int x, y, w, h;
  } regions[] = {{0, 0, 0, 0}, {13, 9, 70, 45}, {17, 17, 10, 10}, {0, 0, 96, 80}};
  const uint32_t lies[] = {0, 0x90FF00FFu, 0xC0000000u, 0x80000000u};  // 0: as written
  for (const auto &p : pictures) {
    const kt::Image im(p.im);
    for (int fmt : {2, 1}) {
      const std::vector<unsigned char> v2 = kt::encode([&](FILE *f) { kroImageKro2(im.get(), f, 16, fmt); });
      const std::vector<unsigned char> v1 = kt::kro2AsVersion1(v2);
      for (const auto &r : regions) {
        const auto read = [&](FILE *f) {
          return r.w ? kroImageCreateFromKro2Part(f, r.x, r.y, r.w, r.h) : kroImageCreateFromKro2(f);
        };
        const kt::Image whole = kt::decodePipe(v2, read);
        ASSERT_TRUE(whole);
        const std::vector<unsigned char> want = png(whole.get());
        for (const char *threads : {"1", "4"}) {
          const kt::ScopedEnv env("KRO_THREADS", threads);
          SCOPED_TRACE(std::string(p.name) + " fmt " + std::to_string(fmt) + " region " +
                       std::to_string(r.x) + "," + std::to_string(r.y) + " threads " + threads);
          EXPECT_TRUE(png(kt::decode(v1, read).get()) == want) << "version 1";
          for (uint32_t lie : lies) {
            std::vector<unsigned char> file = v2;
            bool lies = false;
            if (lie && im->trueColor)
              for (size_t k = 0, n = kt::kro2SummaryBytes(file) / 4; k < n; k++) {
                lies = lies || kro::detail::getU32(&file[36 + 16 * k + 12]) != lie;
                kro::detail::putU32(&file[36 + 16 * k + 12], lie);
              }
            SCOPED_TRACE(std::string("version 2, summaries ") + std::to_string(lie));
            // Decoded, written, then checked, as a tool does.
            FILE *f = tmpfile();
            fwrite(file.data(), 1, file.size(), f);
            rewind(f);
            const kt::Image streamed(read(f));
            fclose(f);
            ASSERT_TRUE(streamed);
            EXPECT_EQ(streamed->tpixels, nullptr);
            const std::vector<unsigned char> got = png(streamed.get());
            const bool wrote = kroLastError() == KRO_OK;
            // Only chunks wholly inside the rectangle vouch for it.
            if (lies && r.w == 0) {
              EXPECT_FALSE(wrote);
              EXPECT_EQ(kroImageCheck(streamed.get()), 0);
              EXPECT_EQ(kroLastError(), KRO_E_CORRUPT);
            } else if (wrote) {
              EXPECT_TRUE(got == want);
            } else {
              EXPECT_EQ(kroImageCheck(streamed.get()), 0);
            }
          }
        }
      }
    }
  }
}

// The KRO2 writer streams a streamed image the same way, chunk row by
// chunk row: the same file as from the image decoded whole, to an output
// that seeks (the index written last over a placeholder) and to a pipe.
struct Rewrite {
  const char *name;
  bool trueColor;
  int sx, sy, csIn, fmtIn, csOut, fmtOut;
  const char *threads;
};

std::ostream &operator<<(std::ostream &os, const Rewrite &c) { return os << c.name; }

// What an encoder writes to a pipe, which cannot seek.
template <class Encode>
std::vector<unsigned char> encodePipe(Encode &&fn) {
  int fds[2];
  if (pipe(fds) != 0) return {};
  std::vector<unsigned char> got;
  std::thread drain([&] {
    unsigned char buf[65536];
    for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) got.insert(got.end(), buf, buf + n);
  });
  FILE *out = fdopen(fds[1], "wb");
  fn(out);
  fclose(out);
  drain.join();
  close(fds[0]);
  return got;
}

class StreamedKro2 : public ::testing::TestWithParam<Rewrite> {};

TEST_P(StreamedKro2, SameFileAsTheWholeImagePath) {
  const Rewrite &c = GetParam();
  const kt::Image src = c.trueColor ? kt::makeTrueColor(c.sx, c.sy, true, 9) : kt::makePalette(c.sx, c.sy, 200, 9);
  const std::vector<unsigned char> file =
      kt::encode([&](FILE *f) { kroImageKro2(src.get(), f, c.csIn, c.fmtIn); });
  const auto read = [](FILE *f) { return kroImageCreateFromKro2(f); };
  const kt::Image whole = kt::decodePipe(file, read);
  ASSERT_TRUE(whole);
  const std::vector<unsigned char> want =
      kt::encode([&](FILE *f) { kroImageKro2(whole.get(), f, c.csOut, c.fmtOut); });
  kt::ScopedEnv threads("KRO_THREADS", c.threads);
  for (const bool pipeOut : {false, true}) {
    const kt::Image streamed = kt::decode(file, read);
    ASSERT_TRUE(streamed);
    ASSERT_EQ(streamed->tpixels, nullptr);
    ASSERT_EQ(streamed->pixels, nullptr);
    const auto write = [&](FILE *f) { kroImageKro2(streamed.get(), f, c.csOut, c.fmtOut); };
    const std::vector<unsigned char> got = pipeOut ? encodePipe(write) : kt::encode(write);
    EXPECT_TRUE(want == got) << (pipeOut ? "pipe: " : "file: ") << want.size() << " vs " << got.size();
  }
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, StreamedKro2,
    ::testing::Values(Rewrite{"rgba_compressed", true, 301, 157, 64, 2, 128, 2, "1"},
                      Rewrite{"rgba_raw_to_compressed_threads", true, 513, 260, 100, 1, 64, 2, "4"},
                      Rewrite{"rgb_compressed_to_raw", true, 90, 700, 16, 2, 33, 1, "1"},
                      Rewrite{"palette_one_chunk", false, 40, 30, 64, 2, 1024, 2, "1"},
                      Rewrite{"palette_threads", false, 700, 333, 50, 2, 128, 2, "6"}),
    [](const ::testing::TestParamInfo<Rewrite> &info) { return std::string(info.param.name); });

// PNG files stream into KRO2 the same way: checked whole in the decoding
// call (refused exactly when the whole decoder refuses them), their rows
// read again in order by the writer. Every file of the suite, the damaged
// and hostile ones included, against the whole decoder (a pipe).
std::vector<std::string> pngFiles() {
  std::vector<std::string> files;
  for (const char *dir : {"/pngsuite", "/bad/png", "/bombs", "/good"}) {
    const std::string path = std::string(KRO_TEST_DATA) + dir;
    if (DIR *d = opendir(path.c_str())) {
      while (const dirent *e = readdir(d)) {
        const std::string name = e->d_name;
        if (name.size() > 4 && name.compare(name.size() - 4, 4, ".png") == 0) files.push_back(path + "/" + name);
      }
      closedir(d);
    }
  }
  std::sort(files.begin(), files.end());
  return files;
}

TEST(StreamedEnchunk, EveryPngGivesTheWholeDecodersKro2) {
  const auto read = [](FILE *f) { return kroImageCreateFromPng(f); };
  const std::vector<std::string> files = pngFiles();
  ASSERT_GT(files.size(), 60u);
  size_t streamedCount = 0;
  for (const char *threads : {"1", "3"}) {
    kt::ScopedEnv env("KRO_THREADS", threads);
    for (const std::string &path : files) {
      SCOPED_TRACE(path);
      const std::vector<unsigned char> bytes = kt::readFile(path);
      const kt::Image whole = kt::decodePipe(bytes, read);
      const kt::Image streamed = kt::decode(bytes, read);
      ASSERT_EQ(!whole, !streamed);
      if (!whole) continue;
      EXPECT_EQ(whole->colorsTotal, streamed->colorsTotal);
      EXPECT_EQ(whole->transparent, streamed->transparent);
      EXPECT_EQ(whole->interlace, streamed->interlace);
      // Interlaced files decode whole, and so does one the row reader
      // refuses but libpng reads (a wrong checksum past the last row).
      const bool held = path.find("adler_in_last_small_chunk") != std::string::npos;
      if (!whole->interlace && !held) {
        EXPECT_EQ(streamed->tpixels, nullptr);
        EXPECT_EQ(streamed->pixels, nullptr);
        streamedCount++;
      }
      for (const int fmt : {1, 2}) {
        const auto kro2 = [&](kroImagePtr im) { return kt::encode([&](FILE *f) { kroImageKro2(im, f, 7, fmt); }); };
        EXPECT_TRUE(kro2(whole.get()) == kro2(streamed.get())) << "fmt " << fmt;
      }
    }
  }
  EXPECT_GT(streamedCount, 40u);
}

// A PNG rewrite of a streamed PNG (what imagemeta does) decodes whole
// first, so the file's kept chunks and depth come through as before.
TEST(StreamedEnchunk, PngRewriteIsTheWholeDecodersFile) {
  const auto read = [](FILE *f) { return kroImageCreateFromPng(f); };
  for (const std::string &path : pngFiles()) {
    SCOPED_TRACE(path);
    const std::vector<unsigned char> bytes = kt::readFile(path);
    const kt::Image whole = kt::decodePipe(bytes, read);
    const kt::Image streamed = kt::decode(bytes, read);
    if (!whole) continue;
    EXPECT_TRUE(png(whole.get()) == png(streamed.get()));
  }
}

// recolor's path: the palette copy onto a streamed image is applied to
// each band as it is read, so the rewrite (and a PNG of it, or its
// pixels) is what the image decoded whole gives.
TEST(StreamedRecolor, PaletteCopyChunkByChunkMatchesTheWholeImage) {
  const auto read = [](FILE *f) { return kroImageCreateFromKro2(f); };
  const kt::Image palette = kt::makePalette(4, 4, 12, 5);
  kroImageColorTransparent(palette.get(), 3);
  for (const char *threads : {"1", "4"}) {
    kt::ScopedEnv env("KRO_THREADS", threads);
    const kt::Image target = kt::makePalette(517, 300, 180, 11);
    const std::vector<unsigned char> file = kt::encode([&](FILE *f) { kroImageKro2(target.get(), f, 64, 2); });
    const kt::Image whole = kt::decodePipe(file, read);
    ASSERT_TRUE(whole);
    kroImagePaletteCopy(whole.get(), palette.get());
    const auto kro2 = [](kroImagePtr im) { return kt::encode([&](FILE *f) { kroImageKro2(im, f, 128, 2); }); };
    const std::vector<unsigned char> want = kro2(whole.get()), wantPng = png(whole.get());
    for (int copies : {1, 2}) {  // a second copy composes with the first
      const kt::Image streamed = kt::decode(file, read);
      ASSERT_TRUE(streamed);
      for (int k = 0; k < copies; k++) kroImagePaletteCopy(streamed.get(), palette.get());
      ASSERT_EQ(streamed->pixels, nullptr);
      EXPECT_EQ(streamed->colorsTotal, whole->colorsTotal);
      EXPECT_TRUE(kro2(streamed.get()) == want);
      EXPECT_TRUE(png(streamed.get()) == wantPng);
      EXPECT_TRUE(kt::sameImage(streamed.get(), whole.get()));
    }
  }
}

// plainout's path: a KRO file streams into PNG, the whole path's bytes.
TEST(StreamedPlainout, KroToPngMatchesTheWholeImage) {
  const auto read = [](FILE *f) { return kroImageCreateFromKro(f); };
  struct Pic {
    bool trueColor, alpha;
    int sx, sy;
    const char *threads;
  };
  for (const Pic &p : {Pic{true, false, 1, 1, "1"}, Pic{true, true, 333, 77, "1"}, Pic{false, false, 250, 301, "1"},
                       Pic{true, false, 1200, 400, "5"}, Pic{false, false, 640, 33, "3"}}) {
    SCOPED_TRACE(std::to_string(p.sx) + "x" + std::to_string(p.sy));
    kt::ScopedEnv env("KRO_THREADS", p.threads);
    const kt::Image src = p.trueColor ? kt::makeTrueColor(p.sx, p.sy, p.alpha, 4) : kt::makePalette(p.sx, p.sy, 99, 4);
    const std::vector<unsigned char> file = kt::encode([&](FILE *f) { kroImageKro(src.get(), f); });
    const kt::Image whole = kt::decodePipe(file, read), streamed = kt::decode(file, read);
    ASSERT_TRUE(whole);
    ASSERT_TRUE(streamed);
    EXPECT_EQ(streamed->pixels, nullptr);
    EXPECT_EQ(streamed->tpixels, nullptr);
    EXPECT_TRUE(png(whole.get()) == png(streamed.get()));
  }
}

// A file that changes after it was checked cannot be read again: the
// writer then fails the stream rather than write a wrong picture.
TEST(StreamedPng, FileChangedAfterTheCheckFailsTheWrite) {
  // A memory ceiling keeps the check from leaving its bands for the writer,
  // as a picture larger than that cache would.
  kt::ScopedEnv ceiling("KRO_MAX_MEMORY", "32MiB");
  const kt::Image src = kt::makeTrueColor(400, 300, false, 3);
  const std::vector<unsigned char> file = kt::encode([&](FILE *f) { kroImageKro2(src.get(), f, 64, 2); });
  FILE *in = tmpfile();
  ASSERT_EQ(fwrite(file.data(), 1, file.size(), in), file.size());
  rewind(in);
  const kt::Image im(kroImageCreateFromKro2(in));
  ASSERT_TRUE(im);
  ASSERT_EQ(ftruncate(fileno(in), static_cast<off_t>(file.size() / 2)), 0);
  fclose(in);
  char dir[] = "/tmp/kro_stream_XXXXXX";
  ASSERT_TRUE(mkdtemp(dir));
  const std::string path = std::string(dir) + "/out.png";
  kroOutputPtr out = kroOutputOpen(path.c_str());
  ASSERT_TRUE(out);
  kroImagePng(im.get(), kroOutputFile(out));
  EXPECT_EQ(kroOutputClose(out), -1);
  EXPECT_NE(access(path.c_str(), F_OK), 0);  // no output left
  rmdir(dir);
  EXPECT_EQ(kroImageGetPixel(im.get(), 0, 0), 0);  // nor can the pixels be loaded
}

// A file rewritten in place after the check, even with its own bytes (the
// same size, still valid), changed as GNU tar would tell: its times moved.
// Every streamed input notes the file when the decoding call opens it, so
// the writer fails rather than write what may be a mixture, leaves no
// file, and the pixels cannot be loaded either.
struct Change {
  const char *name;
  std::vector<unsigned char> (*file)(kroImagePtr);
  kroImagePtr (*read)(FILE *);
  bool toPng;  // else to KRO2
  bool sameBytes;  // rewritten with its own bytes; else another picture of the same size
};

std::ostream &operator<<(std::ostream &os, const Change &c) { return os << c.name; }

class ChangedInPlace : public ::testing::TestWithParam<Change> {};

TEST_P(ChangedInPlace, FailsTheWriteAndTheLoad) {
  const Change &c = GetParam();
  kt::ScopedEnv ceiling("KRO_MAX_MEMORY", "32MiB");  // no bands kept: the writer reads the file again
  const kt::Image pic = kt::makeTrueColor(400, 300, false, 3), other = kt::makeTrueColor(400, 300, false, 4);
  const std::vector<unsigned char> file = c.file(pic.get()), changed = c.sameBytes ? file : c.file(other.get());
  ASSERT_EQ(file.size(), changed.size());
  kt::TempDir dir;
  const std::string in = dir / "in", outPath = dir / "out";
  kt::writeFile(in, file);
  // Times in the past, so that the rewrite moves them whatever the clock's
  // grain.
  const int fd = open(in.c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  const timespec past[2] = {{1000000000, 0}, {1000000000, 0}};
  ASSERT_EQ(futimens(fd, past), 0);
  FILE *f = fdopen(fd, "r+b");
  const kt::Image im(c.read(f));
  ASSERT_TRUE(im);
  ASSERT_EQ(pwrite(fd, changed.data(), changed.size(), 0), static_cast<ssize_t>(changed.size()));
  fclose(f);
  kroOutputPtr out = kroOutputOpen(outPath.c_str());
  ASSERT_TRUE(out);
  if (c.toPng)
    kroImagePng(im.get(), kroOutputFile(out));
  else
    kroImageKro2(im.get(), kroOutputFile(out), 64, 2);
  EXPECT_EQ(kroOutputClose(out), -1);
  EXPECT_NE(access(outPath.c_str(), F_OK), 0);  // no output left
  EXPECT_EQ(kroImageLoad(im.get()), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Inputs, ChangedInPlace,
    ::testing::Values(
        Change{"kro2_to_png_same_bytes", [](kroImagePtr im) { return kt::encode([&](FILE *f) { kroImageKro2(im, f, 64, 2); }); },
               kroImageCreateFromKro2, true, true},
        Change{"raw_kro2_to_png_another_picture", [](kroImagePtr im) { return kt::encode([&](FILE *f) { kroImageKro2(im, f, 64, 1); }); },
               kroImageCreateFromKro2, true, false},
        Change{"raw_kro2_to_kro2_another_picture", [](kroImagePtr im) { return kt::encode([&](FILE *f) { kroImageKro2(im, f, 64, 1); }); },
               kroImageCreateFromKro2, false, false},
        Change{"kro_to_png_another_picture", [](kroImagePtr im) { return kt::encode([&](FILE *f) { kroImageKro(im, f); }); },
               kroImageCreateFromKro, true, false},
        Change{"png_to_kro2_same_bytes", [](kroImagePtr im) { return kt::encode([&](FILE *f) { kroImagePng(im, f); }); },
               kroImageCreateFromPng, false, true}),
    [](const ::testing::TestParamInfo<Change> &info) { return std::string(info.param.name); });

}  // namespace

namespace {

// Pixels that cannot come into memory (here a ceiling below the image):
// kroImageLoad says so, a read gives 0 and leaves the streamed write as it
// was, and a change that could not be made fails every later write, so no
// file silently lacks it. A refused load is not tried again.
TEST(StreamedLoad, RefusedLoadIsReportedAndALostChangeFailsTheWrites) {
  std::vector<unsigned char> file, want;
  {
    const kt::Image src = kt::makeTrueColor(600, 400, false, 5);
    file = kt::encode([&](FILE *f) { kroImageKro2(src.get(), f, 64, 2); });
    want = png(src.get());
  }
  kt::Image im;
  {
    kt::ScopedEnv ceiling("KRO_MAX_MEMORY", "320KiB");  // a chunk row, not the 938 KiB image
    kt::ScopedEnv one("KRO_THREADS", "1");              // each thread decodes chunks of its own
    im = kt::decode(file, kroImageCreateFromKro2);
    ASSERT_TRUE(im);
    EXPECT_EQ(kroImageLoad(im.get()), 0);
    EXPECT_EQ(kroImageGetPixel(im.get(), 1, 1), 0);
  }
  EXPECT_TRUE(png(im.get()) == want);

  kroImageSetPixel(im.get(), 1, 1, 0x123456);
  const auto fails = [](void (*write)(kroImagePtr, FILE *), kroImagePtr image) {
    FILE *f = tmpfile();
    write(image, f);
    const bool failed = std::ferror(f) || kroLastError() != KRO_OK;
    fclose(f);
    return failed;
  };
  EXPECT_TRUE(fails(kroImagePng, im.get()));
  EXPECT_TRUE(fails([](kroImagePtr image, FILE *f) { kroImageKro2(image, f, 64, 2); }, im.get()));
  EXPECT_EQ(kroImageLoad(kt::decode(file, kroImageCreateFromKro2).get()), 1);
}

}  // namespace

namespace {

// A source whose band 2 fails, by a false return or by throwing as a
// refused memory charge does, after a pause that lets other workers start
// waiting for it.
class FailingSource final : public kro::detail::PixelSource {
 public:
  explicit FailingSource(bool throws) : PixelSource(64, 64, true, 8, 8), throws_(throws) {}

 protected:
  bool decodeBand(int b, void *out) override {
    if (b == 2) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      if (throws_) throw std::bad_alloc();
      return false;
    }
    std::memset(out, 0, static_cast<size_t>(width()) * 4 * static_cast<size_t>(rowsOf(b)));
    return true;
  }

 private:
  const bool throws_;
};

// Six workers ask for the failing band at once (and others after it): every
// one returns, none waits for ever on the band nobody finished decoding,
// and the source stays failed.
TEST(BandCache, EveryWaiterWakesWhenADecodeFailsOrThrows) {
  for (const bool throws : {false, true}) {
    SCOPED_TRACE(throws ? "throws" : "returns false");
    auto src = std::make_shared<FailingSource>(throws);
    ASSERT_TRUE(src->beginPass(6));
    std::atomic<int> done{0};
    std::vector<std::thread> workers;
    for (int w = 0; w < 6; w++)
      workers.emplace_back([&, w] {
        try {
          for (int b : {2, w % 4, 2}) (void)src->band(b);
        } catch (const std::bad_alloc &) {
        }
        done++;
      });
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (done < 6 && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_EQ(done, 6) << "workers still waiting for the failed band";
    for (std::thread &t : workers) t.join();
    EXPECT_TRUE(src->failed());
    EXPECT_EQ(src->band(0), nullptr);
    src->release();
  }
}

}  // namespace

// kroImageCheck, as a tool asks it after a failed run: the input's verdict
// whatever the pass got through, reading only what the pass did not (its
// progress counts just those), and nothing again after a pass that read
// and vouched for the whole file.
namespace check {

// A stream that seeks (so a KRO2 write goes out a chunk row at a time)
// and fails every write once it took `left` bytes.
struct Failing {
  size_t left;
  off64_t at = 0;
};

ssize_t failingWrite(void *cookie, const char *, size_t n) {
  auto *f = static_cast<Failing *>(cookie);
  if (f->left < n) return -1;
  f->left -= n;
  f->at += static_cast<off64_t>(n);
  return static_cast<ssize_t>(n);
}

int failingSeek(void *cookie, off64_t *off, int whence) {
  auto *f = static_cast<Failing *>(cookie);
  if (whence == SEEK_SET) f->at = *off;
  else if (whence == SEEK_CUR) f->at += *off;
  else return -1;
  *off = f->at;
  return 0;
}

// Encodes im to a stream that fails after `room` bytes; true when the
// encoder reported success.
bool encodeInto(kroImagePtr im, bool png, size_t room) {
  Failing state{room};
  cookie_io_functions_t io{};
  io.write = failingWrite;
  io.seek = failingSeek;
  FILE *f = fopencookie(&state, "w", io);
  setvbuf(f, nullptr, _IONBF, 0);
  if (png)
    kroImagePng(im, f);
  else
    kroImageKro2(im, f, 32, KRO2_FMT_COMPRESSED);
  const bool ok = kroLastError() == KRO_OK;
  fclose(f);
  return ok;
}

struct Progress {
  std::string what;
  long long total = 0;
};
void lastTotal(void *user, const char *what, long long, long long total) {
  auto *p = static_cast<Progress *>(user);
  p->what = what;
  p->total = total;
}

}  // namespace check

TEST(ImageCheck, NamesWhoseFaultAFailedRunWas) {
  const kt::Image src = kt::makeTrueColor(300, 640, false, 5);
  const std::vector<unsigned char> kro2 = kt::encode([&](FILE *f) { kroImageKro2(src.get(), f, 64, 2); });
  const std::vector<unsigned char> png = kt::encode([&](FILE *f) { kroImagePng(src.get(), f); });
  // The last chunk's frame (KRO2), a byte before the last IDAT's CRC (PNG).
  std::vector<unsigned char> badKro2 = kro2, badPng = png;
  badKro2[kro::detail::getU64(&badKro2[36 + 16 * (5 * 10 - 1)])] ^= 0x5A;
  badPng[badPng.size() - 12 - 4 - 1] ^= 0x5A;
  const struct {
    const char *name;
    const std::vector<unsigned char> *bytes;
    kroImagePtr (*read)(FILE *);
    bool png;           // the encoder run: PNG, else KRO2
    size_t room;        // bytes the output takes before it fails; 0: no run
    int verdict;        // kroImageCheck
  } cases[] = {
      {"sound KRO2, output fails at once", &kro2, kroImageCreateFromKro2, true, 1, 1},
      {"sound KRO2, output fails part way", &kro2, kroImageCreateFromKro2, true, 20000, 1},
      {"sound KRO2, no run", &kro2, kroImageCreateFromKro2, true, 0, 1},
      {"KRO2 damaged at its end, output fails at once", &badKro2, kroImageCreateFromKro2, true, 1, 0},
      {"KRO2 damaged at its end, output fails part way", &badKro2, kroImageCreateFromKro2, true, 20000, 0},
      {"KRO2 damaged at its end, the pass meets it", &badKro2, kroImageCreateFromKro2, true, SIZE_MAX, 0},
      {"KRO2 damaged at its end, no run", &badKro2, kroImageCreateFromKro2, true, 0, 0},
      {"sound PNG, output fails part way", &png, kroImageCreateFromPng, false, 5000, 1},
      {"PNG damaged at its end, output fails at once", &badPng, kroImageCreateFromPng, false, 1, 0},
      {"PNG damaged at its end, output fails part way", &badPng, kroImageCreateFromPng, false, 5000, 0},
      {"PNG damaged at its end, the pass meets it", &badPng, kroImageCreateFromPng, false, SIZE_MAX, 0},
  };
  for (const auto &c : cases) {
    for (const char *threads : {"1", "4"}) {
      SCOPED_TRACE(std::string(c.name) + ", threads " + threads);
      const kt::ScopedEnv env("KRO_THREADS", threads);
      // Under a ceiling the KRO2 pass leaves nothing in the cache.
      const kt::ScopedEnv ceiling("KRO_MAX_MEMORY", "32MiB");
      FILE *f = tmpfile();
      fwrite(c.bytes->data(), 1, c.bytes->size(), f);
      rewind(f);
      kt::Image im(c.read(f));
      fclose(f);
      ASSERT_TRUE(im) << "the decoding call reads only what precedes the pixels";
      if (c.room) {
        EXPECT_FALSE(check::encodeInto(im.get(), c.png, c.room));
      }
      EXPECT_EQ(kroImageCheck(im.get()), c.verdict);
      EXPECT_EQ(kroLastError(), c.verdict ? KRO_OK : KRO_E_CORRUPT);
      EXPECT_EQ(kroImageCheck(im.get()), c.verdict) << "asked again";
    }
  }
}

TEST(ImageCheck, ReadsOnlyWhatThePassDidNot) {
  const kt::Image src = kt::makeTrueColor(256, 1024, false, 6);
  const std::vector<unsigned char> kro2 = kt::encode([&](FILE *f) { kroImageKro2(src.get(), f, 64, 2); });
  const kt::ScopedEnv env("KRO_THREADS", "1");
  const kt::ScopedEnv ceiling("KRO_MAX_MEMORY", "32MiB");
  const auto checkAfter = [&](size_t room) {
    FILE *f = tmpfile();
    fwrite(kro2.data(), 1, kro2.size(), f);
    rewind(f);
    kt::Image streamed(kroImageCreateFromKro2(f));
    fclose(f);
    if (room) check::encodeInto(streamed.get(), /*png=*/false, room);
    check::Progress p;
    kroSetProgress(check::lastTotal, &p);
    EXPECT_EQ(kroImageCheck(streamed.get()), 1);
    kroSetProgress(nullptr, nullptr);
    return p;
  };
  // 4 x 16 chunks. No run: every chunk checked; a KRO2 write that stops
  // part way has read some chunk rows, which the check skips.
  const check::Progress none = checkAfter(0);
  EXPECT_EQ(none.what, "KRO2 chunks read");
  EXPECT_EQ(none.total, 64);
  const check::Progress part = checkAfter(kro2.size() / 2);
  EXPECT_GT(part.total, 0);
  EXPECT_LT(part.total, 64);
  EXPECT_EQ(part.total % 4, 0) << "whole chunk rows";
  // After a whole pass the file is vouched for and not read again: the
  // output may replace it (a copy in place) without changing the verdict.
  FILE *f = tmpfile();
  fwrite(kro2.data(), 1, kro2.size(), f);
  rewind(f);
  kt::Image im(kroImageCreateFromKro2(f));
  EXPECT_TRUE(check::encodeInto(im.get(), /*png=*/true, SIZE_MAX));
  ASSERT_EQ(ftruncate(fileno(f), 10), 0);
  check::Progress after;
  kroSetProgress(check::lastTotal, &after);
  EXPECT_EQ(kroImageCheck(im.get()), 1);
  kroSetProgress(nullptr, nullptr);
  EXPECT_EQ(after.total, 0) << "read again";
  fclose(f);
}

// A streamed pass whose reservation the memory ceiling refuses for
// KRO_THREADS threads runs on fewer, and so does a PNG write that the pass
// left too little for: whether a file converts under a ceiling does not
// depend on the thread count (the bytes never do).
TEST(StreamedCeiling, VerdictDoesNotDependOnThreads) {
  const kt::Image src = kt::makeTrueColor(768, 768, false, 9);
  const std::vector<unsigned char> kro2 = kt::encode([&](FILE *f) { kroImageKro2(src.get(), f, 64, 2); });
  const std::vector<unsigned char> png = kt::encode([&](FILE *f) { kroImagePng(src.get(), f); });
  const auto convert = [&](const std::vector<unsigned char> &bytes, bool toPng) {
    FILE *f = tmpfile();
    fwrite(bytes.data(), 1, bytes.size(), f);
    rewind(f);
    kt::Image im(toPng ? kroImageCreateFromKro2(f) : kroImageCreateFromPng(f));
    fclose(f);
    if (!im) return std::string("refused by the decoder");
    const std::vector<unsigned char> out = kt::encode([&](FILE *o) {
      if (toPng)
        kroImagePng(im.get(), o);
      else
        kroImageKro2(im.get(), o, 64, 2);
    });
    return kroLastError() == KRO_OK ? std::string(out.begin(), out.end()) : std::string("failed");
  };
  int written = 0, failed = 0;
  for (int kib = 256; kib <= 16384; kib += kib < 2048 ? 128 : 1024) {
    const std::string ceiling = std::to_string(kib) + "KiB";
    const kt::ScopedEnv limit("KRO_MAX_MEMORY", ceiling.c_str());
    for (const bool toPng : {true, false}) {
      SCOPED_TRACE(ceiling + (toPng ? " KRO2 to PNG" : " PNG to KRO2"));
      std::string one;
      {
        const kt::ScopedEnv threads("KRO_THREADS", "1");
        one = convert(toPng ? kro2 : png, toPng);
      }
      for (const char *n : {"4", "15"}) {
        const kt::ScopedEnv threads("KRO_THREADS", n);
        EXPECT_TRUE(convert(toPng ? kro2 : png, toPng) == one) << n << " threads";
      }
      (one == "failed" ? failed : written)++;
    }
  }
  // The sweep crosses the ceiling where a conversion starts to fit.
  EXPECT_GT(written, 0);
  EXPECT_GT(failed, 0);
}
