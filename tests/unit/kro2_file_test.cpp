// The KRO2 file handle (kroKro2Open ... kroKro2Close): region reads of
// every version against the whole image, its error codes, reads from
// several threads, and a read's cost bounded by its region.
#include <atomic>
#include <climits>
#include <thread>

#include "kro_internal.h"
#include "test_util.h"

using kro::detail::getU32;
using kro::detail::getU64;
using kro::detail::putU16;
using kro::detail::putU32;
using kro::detail::putU64;

namespace {

using Handle = kt::Kro2File;

std::vector<unsigned char> kro2Bytes(kroImagePtr im, int cs, int fmt) {
  return kt::encode([&](FILE *f) { kroImageKro2(im, f, cs, fmt); });
}

// The rectangle of im as a new image with the same palette.
kt::Image crop(kroImagePtr im, int x, int y, int w, int h) {
  kt::Image out(im->trueColor ? kroImageCreateTrueColor(w, h) : kroImageCreate(w, h));
  // Colours are allocated in index order so that the indices copied below name the same colours.
  // The transparent index is not carried over; callers compare it themselves.
  for (int i = 0; i < im->colorsTotal; i++)
    kroImageColorAllocateAlpha(out.get(), im->red[i], im->green[i], im->blue[i], im->alpha[i]);
  // The rectangle must lie inside im: nothing is clipped here, so callers pass the already clipped
  // one.
  for (int j = 0; j < h; j++)
    for (int i = 0; i < w; i++) kroImageSetPixel(out.get(), i, j, kroImageGetPixel(im, x + i, y + j));
  return out;
}

struct Case {
  const char *name;
  bool trueColor;
  int fmt, cs;
  bool version2;
};
// GoogleTest finds this by argument-dependent lookup and prints the name in place of the struct's
// raw bytes.
void PrintTo(const Case &c, std::ostream *os) { *os << c.name; }

class Kro2File : public ::testing::TestWithParam<Case> {};

TEST_P(Kro2File, RegionsMatchTheWholeImage) {
  const Case &c = GetParam();
  kt::Image im = c.trueColor ? kt::makeTrueColor(75, 53, true) : kt::makePalette(75, 53, 37);
  kroImageColorTransparent(im.get(), c.trueColor ? -1 : 5);
  std::vector<unsigned char> bytes = kro2Bytes(im.get(), c.cs, c.fmt);
  // The writer makes version 2, so a version 1 case is that same file converted.
  if (!c.version2) bytes = kt::kro2AsVersion1(bytes);
  kt::TempDir dir;
  const std::string path = dir.path() + "/a.kro2";
  kt::writeFile(path, bytes);
  // The stream decoder takes the same file and gives the same picture.
  FILE *in = fopen(path.c_str(), "rb");
  const kt::Image whole(kroImageCreateFromKro2(in));
  fclose(in);
  ASSERT_TRUE(kt::sameImage(im.get(), whole.get()));

  const Handle f(kroKro2Open(path.c_str()));
  ASSERT_TRUE(f) << kroLastError();
  EXPECT_EQ(kroKro2Levels(f.get()), 1);
  int sx = 0, sy = 0, tc = -1, cs = 0;
  ASSERT_EQ(kroKro2LevelInfo(f.get(), 0, &sx, &sy, &tc, &cs), 1);
  EXPECT_EQ(sx, 75);
  EXPECT_EQ(sy, 53);
  EXPECT_EQ(tc, c.trueColor ? 1 : 0);
  EXPECT_EQ(cs, c.cs);
  EXPECT_EQ(kroKro2LevelFormat(f.get(), 0), c.fmt);
  // A level past the last returns 0, and the output pointers may be null.
  EXPECT_EQ(kroKro2LevelInfo(f.get(), 1, &sx, nullptr, nullptr, nullptr), 0);
  EXPECT_EQ(kroKro2LevelFormat(f.get(), 1), 0);

  // Inside, across chunk edges, one pixel, clipped at each side.
  const struct {
    // The clipped rectangle is written out by hand as the expected value. Asking for 20x10 at
    // (-10, -3) leaves columns 0 to 9 and rows 0 to 6, so 10x7; at (60, 40) only 75 - 60 = 15 by
    // 53 - 40 = 13 remain.
    int x, y, w, h;   // asked
    int cx, cy, cw, ch;  // what lies inside
  } regions[] = {{0, 0, 75, 53, 0, 0, 75, 53},    {5, 7, 30, 20, 5, 7, 30, 20},
                 {74, 52, 1, 1, 74, 52, 1, 1},    {-10, -3, 20, 10, 0, 0, 10, 7},
                 {60, 40, 100, 100, 60, 40, 15, 13}, {16, 0, 16, 53, 16, 0, 16, 53}};
  for (const auto &r : regions) {
    const kt::Image part(kroKro2Read(f.get(), 0, r.x, r.y, r.w, r.h));
    ASSERT_TRUE(part) << r.x << "," << r.y << " " << kroLastError();
    // A successful read must also leave the error code at KRO_OK, not at some earlier failure.
    EXPECT_EQ(kroLastError(), KRO_OK);
    EXPECT_TRUE(kt::sameImage(crop(im.get(), r.cx, r.cy, r.cw, r.ch).get(), part.get())) << r.x << "," << r.y;
    EXPECT_EQ(part->transparent, im->transparent);
  }
}

INSTANTIATE_TEST_SUITE_P(Table, Kro2File,
                         ::testing::Values(Case{"TrueColorCompressed", true, 2, 16, false},
                                           Case{"TrueColorRaw", true, 1, 16, false},
                                           Case{"PaletteCompressed", false, 2, 32, false},
                                           Case{"PaletteRaw", false, 1, 8, false},
                                           Case{"Version2TrueColor", true, 2, 16, true},
                                           Case{"Version2PaletteRaw", false, 1, 8, true},
                                           Case{"OneChunk", true, 2, 1024, true}),
                         [](const ::testing::TestParamInfo<Case> &i) { return std::string(i.param.name); });

TEST(Kro2FileErrors, OpenTellsWhy) {
  kt::TempDir dir;
  const kt::Image im = kt::makeTrueColor(40, 40);
  // 40x40 in chunks of 16 makes 9 entries of 16 bytes, so the index runs from 36 to 180. The cut
  // at 60 below ends halfway through the second entry.
  const std::vector<unsigned char> good = kro2Bytes(im.get(), 16, 2);
  const std::string path = dir.path() + "/f.kro2";
  const struct {
    const char *name;
    bool exists;
    std::vector<unsigned char> bytes;
    int code;
  } cases[] = {
      {"Missing", false, {}, KRO_E_IO},
      {"Empty", true, {}, KRO_E_CORRUPT},
      {"HeaderOnly", true, {good.begin(), good.begin() + 36}, KRO_E_CORRUPT},
      {"IndexCut", true, {good.begin(), good.begin() + 60}, KRO_E_CORRUPT},
      {"NotKro2", true, std::vector<unsigned char>(100, 'x'), KRO_E_CORRUPT},
  };
  for (const auto &c : cases) {
    // The path is shared by all cases, so the previous file has to go or a case without a file
    // would find it. Removing an absent file is not an error.
    std::filesystem::remove(path);
    if (c.exists) kt::writeFile(path, c.bytes);
    EXPECT_EQ(kroKro2Open(path.c_str()), nullptr) << c.name;
    EXPECT_EQ(kroLastError(), c.code) << c.name;
  }
  EXPECT_EQ(kroKro2Open(nullptr), nullptr);
  EXPECT_EQ(kroLastError(), KRO_E_ARGUMENT);
  EXPECT_EQ(kroKro2Open(dir.path().c_str()), nullptr);  // a directory
  EXPECT_EQ(kroLastError(), KRO_E_ARGUMENT);
  // Null handles are tolerated: close returns, the level count is 0 and a read fails with an
  // argument error.
  kroKro2Close(nullptr);
  EXPECT_EQ(kroKro2Levels(nullptr), 0);
  EXPECT_EQ(kroKro2Read(nullptr, 0, 0, 0, 1, 1), nullptr);
  EXPECT_EQ(kroLastError(), KRO_E_ARGUMENT);
}

TEST(Kro2FileErrors, ReadTellsWhy) {
  kt::TempDir dir;
  const kt::Image im = kt::makeTrueColor(64, 64);
  std::vector<unsigned char> bytes = kro2Bytes(im.get(), 16, 2);
  // Chunk 15 (bottom right) garbled: regions that miss it still read.
  const uint64_t off = getU64(&bytes[36 + 15 * 16]);
  // A truecolour file has no palette, so the index starts at 36 and entry 15 at 276: eight bytes
  // of offset, then the length.
  const uint32_t len = getU32(&bytes[36 + 15 * 16 + 8]);
  // Only the chunk's data changes. Its index entry stays valid, so open still succeeds and the
  // damage shows when the chunk is decoded.
  for (uint32_t i = 0; i < len; i++) bytes[off + i] ^= 0x5A;
  const std::string path = dir.path() + "/f.kro2";
  kt::writeFile(path, bytes);
  const Handle f(kroKro2Open(path.c_str()));
  ASSERT_TRUE(f);
  // Rows 0 to 47 need chunks 0 to 11 only.
  const kt::Image ok(kroKro2Read(f.get(), 0, 0, 0, 64, 48));
  EXPECT_TRUE(kt::sameImage(crop(im.get(), 0, 0, 64, 48).get(), ok.get()));
  // (50, 50) falls in column 3, row 3, which is chunk 15. The regions at x 64 and x -4 just touch
  // the picture's edges from outside, and in the INT_MAX one x + w does not fit an int.
  const struct {
    int level, x, y, w, h, code;
  } cases[] = {{0, 50, 50, 4, 4, KRO_E_CORRUPT},  {1, 0, 0, 4, 4, KRO_E_ARGUMENT},
               {-1, 0, 0, 4, 4, KRO_E_ARGUMENT},  {0, 64, 0, 4, 4, KRO_E_ARGUMENT},
               {0, -4, 0, 4, 4, KRO_E_ARGUMENT},  {0, 0, 0, 0, 4, KRO_E_ARGUMENT},
               {0, 0, 0, 4, -1, KRO_E_ARGUMENT},  {0, INT_MAX, INT_MAX, INT_MAX, INT_MAX, KRO_E_ARGUMENT}};
  for (const auto &c : cases) {
    EXPECT_EQ(kroKro2Read(f.get(), c.level, c.x, c.y, c.w, c.h), nullptr) << c.level << " " << c.x;
    EXPECT_EQ(kroLastError(), c.code) << c.level << " " << c.x;
  }
  {
    // 64x64 pixels at four bytes each need 16 KiB. The region includes the garbled chunk, yet the
    // limit is what must be reported.
    const kt::ScopedEnv cap("KRO_MAX_MEMORY", "1K");
    EXPECT_EQ(kroKro2Read(f.get(), 0, 0, 0, 64, 64), nullptr);
    EXPECT_EQ(kroLastError(), KRO_E_LIMIT);
  }
}

// A 1048576x1048576 file whose 2^20 chunks all name the same 1024x1024
// frame: open reads the header alone, and a region costs its chunks, so
// both are quick whatever the picture's size; past the pixel limit a read
// is refused before it allocates.
TEST(Kro2FileCost, ARegionOfAHugeFileCostsItsChunks) {
  const kt::Image tile = kt::makeTrueColor(1024, 1024, true);
  const std::vector<unsigned char> small = kro2Bytes(tile.get(), 1024, 2);
  const uint64_t n = uint64_t{1} << 20;
  // Version 1 (12-byte entries, no summaries).
  std::vector<unsigned char> file(small.begin(), small.begin() + 36);
  putU16(&file[8], 1);
  // The level count, 1 in the version 2 header, has to be 0 in version 1.
  putU16(&file[34], 0);
  putU32(&file[12], KRO_MAX_DIM);
  putU32(&file[16], KRO_MAX_DIM);
  // The shared frame starts right after the index, at 36 + 12 * 2^20 = 12582948.
  const uint64_t data = 36 + 12 * n;
  const uint32_t len = getU32(&small[36 + 8]);
  file.resize(data);
  for (uint64_t k = 0; k < n; k++) {
    putU64(&file[36 + 12 * k], data);
    putU32(&file[36 + 12 * k + 8], len);
  }
  // In the small file the frame starts at 52, after the header and its single 16-byte entry.
  file.insert(file.end(), small.begin() + 52, small.end());
  kt::TempDir dir;
  const std::string path = dir.path() + "/huge.kro2";
  kt::writeFile(path, file);
  const Handle f(kroKro2Open(path.c_str()));
  ASSERT_TRUE(f);
  // Columns 1000000 to 1000099 lie in chunk column 976 and rows 500000 to 501999 in chunk rows 488
  // to 490, so three chunks are decoded.
  const int x = 1000000, y = 500000;
  const kt::Image part(kroKro2Read(f.get(), 0, x, y, 100, 2000));
  ASSERT_TRUE(part);
  // Mismatches among the 200000 pixels are counted and reported once. As each chunk is the same
  // tile, coordinates modulo 1024 give the expected pixel.
  int wrong = 0;
  for (int j = 0; j < 2000; j++)
    for (int i = 0; i < 100; i++)
      wrong += kroImageGetPixel(part.get(), i, j) != kroImageGetPixel(tile.get(), (x + i) % 1024, (y + j) % 1024);
  EXPECT_EQ(wrong, 0);
  // One column more than 16384x16384, which is 2^28 pixels.
  EXPECT_EQ(kroKro2Read(f.get(), 0, 0, 0, 16385, 16384), nullptr);
  EXPECT_EQ(kroLastError(), KRO_E_LIMIT);
}

// One handle, eight threads, each reading its own regions with the
// library's worker threads on: every region exact.
TEST(Kro2FileThreads, OneHandleServesManyThreads) {
  // The environment belongs to the whole process, so it is set before any thread starts.
  const kt::ScopedEnv threads("KRO_THREADS", "4");
  const kt::Image im = kt::makeTrueColor(300, 200, true);
  kt::TempDir dir;
  const std::string path = dir.path() + "/t.kro2";
  kt::writeFile(path, kro2Bytes(im.get(), 16, 2));
  const Handle f(kroKro2Open(path.c_str()));
  ASSERT_TRUE(f);
  std::atomic<int> wrong{0};
  std::vector<std::thread> pool;
  for (int t = 0; t < 8; t++)
    pool.emplace_back([&, t] {
      for (int k = 0; k < 20; k++) {
        // The seed differs for each thread and round but not between runs, so a failure can be
        // repeated.
        const uint32_t r = kt::hash32(static_cast<uint32_t>(t * 100 + k));
        // x + w is at most 249 + 50 = 299 and y + h at most 149 + 50 = 199, so no region is
        // clipped and crop can take the same numbers.
        const int x = static_cast<int>(r % 250), y = static_cast<int>((r >> 8) % 150);
        const int w = 1 + static_cast<int>((r >> 12) % 50), h = 1 + static_cast<int>((r >> 18) % 50);
        const kt::Image part(kroKro2Read(f.get(), 0, x, y, w, h));
        if (!part || kroLastError() != KRO_OK || !kt::sameImage(crop(im.get(), x, y, w, h).get(), part.get()))
          wrong++;
      }
    });
  // The threads use f, im and wrong by reference, so they must all end before the count is read
  // and those objects are destroyed.
  for (std::thread &t : pool) t.join();
  EXPECT_EQ(wrong, 0);
}

}  // namespace
