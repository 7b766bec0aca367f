// GIF decoder: every kind of first frame against giflib's own decode, the
// classic test files, the limits, and truncated, corrupt and hostile files.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "gif_writer.h"
#include "kro.h"
#include "kro_internal.h"
#include "test_util.h"

namespace {

using kt::GifFile;
using kt::GifFrame;
using kt::Rgb;

kt::Image decodeGif(const std::vector<unsigned char> &bytes) {
  return kt::decode(bytes, kroImageCreateFromGif);
}

std::vector<Rgb> colours(int n, int seed = 0) {
  std::vector<Rgb> c;
  for (int i = 0; i < n; i++)
    c.push_back(Rgb{static_cast<unsigned char>(i * 37 + seed), static_cast<unsigned char>(i * 91 + 3 * seed),
                    static_cast<unsigned char>(255 - i * 13)});
  return c;
}

GifFrame frame(int left, int top, int w, int h, int colors, uint32_t seed = 1) {
  GifFrame f;
  f.left = left;
  f.top = top;
  f.w = w;
  f.h = h;
  for (int i = 0; i < w * h; i++)
    f.pixels.push_back(static_cast<unsigned char>(kt::hash32(seed + static_cast<uint32_t>(i)) % colors));
  return f;
}

// The whole first image as the library's caller sees it, transparency and
// interlace flag included.
::testing::AssertionResult sameDecode(kroImagePtr got, kroImagePtr want) {
  if (!got || !want) return ::testing::AssertionFailure() << (got ? "giflib" : "kro") << " gave no image";
  if (got->trueColor) return ::testing::AssertionFailure() << "decoded as truecolour";
  ::testing::AssertionResult same = kt::sameImage(got, want);
  if (!same) return same;
  if (got->transparent != want->transparent)
    return ::testing::AssertionFailure() << "transparent " << got->transparent << " vs " << want->transparent;
  if (got->interlace != want->interlace) return ::testing::AssertionFailure() << "interlace differs";
  return ::testing::AssertionSuccess();
}

struct KindCase {
  std::string name;
  GifFile file;
};

void PrintTo(const KindCase &c, std::ostream *os) { *os << c.name; }

GifFile oneFrame(int sw, int sh, GifFrame f, std::vector<Rgb> global, int background = 0) {
  GifFile g;
  g.sw = sw;
  g.sh = sh;
  g.global = std::move(global);
  g.background = background;
  g.frames.push_back(std::move(f));
  return g;
}

std::vector<KindCase> kindCases() {
  std::vector<KindCase> cases;
  cases.push_back({"gif89_global_256", oneFrame(37, 23, frame(0, 0, 37, 23, 256), colours(256))});
  GifFile g87 = oneFrame(19, 11, frame(0, 0, 19, 11, 4), colours(4));
  g87.gif89 = false;
  cases.push_back({"gif87_global_4", g87});
  cases.push_back({"two_colours", oneFrame(9, 9, frame(0, 0, 9, 9, 2), colours(2))});
  GifFrame local = frame(0, 0, 16, 12, 32);
  local.local = colours(32, 7);
  cases.push_back({"local_only", oneFrame(16, 12, local, {})});
  cases.push_back({"local_over_global", oneFrame(16, 12, local, colours(8))});
  for (int h : {1, 2, 3, 5, 8, 9, 37}) {
    GifFrame f = frame(0, 0, 13, h, 16, static_cast<uint32_t>(h));
    f.interlace = true;
    cases.push_back({"interlaced_h" + std::to_string(h), oneFrame(13, h, f, colours(16))});
  }
  cases.push_back({"offset_inside_background_3", oneFrame(30, 20, frame(5, 4, 10, 7, 8), colours(8), 3)});
  cases.push_back({"offset_background_past_table", oneFrame(30, 20, frame(5, 4, 10, 7, 4), colours(4), 9)});
  GifFrame offLocal = frame(2, 3, 6, 5, 4);
  offLocal.local = colours(4, 5);
  cases.push_back({"offset_local_no_global", oneFrame(12, 12, offLocal, {}, 1)});
  cases.push_back({"clipped_right_bottom", oneFrame(20, 15, frame(14, 10, 12, 9, 16), colours(16), 2)});
  cases.push_back({"wider_than_screen", oneFrame(10, 10, frame(0, 0, 25, 10, 16), colours(16))});
  cases.push_back({"taller_than_screen", oneFrame(10, 10, frame(0, 0, 10, 25, 16), colours(16))});
  GifFrame clippedInterlaced = frame(3, 6, 14, 17, 16);
  clippedInterlaced.interlace = true;
  cases.push_back({"clipped_interlaced", oneFrame(12, 12, clippedInterlaced, colours(16), 1)});
  cases.push_back({"outside_screen", oneFrame(8, 8, frame(20, 30, 4, 4, 4), colours(4), 2)});
  GifFrame transparent = frame(0, 0, 12, 12, 16);
  transparent.transparent = 5;
  cases.push_back({"transparent_5", oneFrame(12, 12, transparent, colours(16))});
  transparent.transparent = 200;  // past the table: no pixel can have it
  cases.push_back({"transparent_past_table", oneFrame(12, 12, transparent, colours(16))});
  GifFrame offTransparent = frame(2, 2, 4, 4, 8);
  offTransparent.transparent = 0;
  cases.push_back({"transparent_background", oneFrame(8, 8, offTransparent, colours(8))});
  // Long runs (strings up to thousands of pixels, the new-code case over
  // and over) and noise that fills the 12-bit table again and again.
  GifFrame solid = frame(0, 0, 500, 300, 1);
  solid.pixels[77777] = 1;
  cases.push_back({"solid_500x300", oneFrame(500, 300, solid, colours(4))});
  cases.push_back({"noise_256_512x384", oneFrame(512, 384, frame(0, 0, 512, 384, 256, 5), colours(256))});
  GifFrame noiseInterlaced = frame(0, 0, 300, 203, 256, 6);
  noiseInterlaced.interlace = true;
  cases.push_back({"noise_interlaced_offset", oneFrame(
                                                  320, 240,
                                                  [&] {
                                                    noiseInterlaced.left = 11;
                                                    noiseInterlaced.top = 17;
                                                    return noiseInterlaced;
                                                  }(),
                                                  colours(256), 7)});
  GifFile anim = oneFrame(16, 16, frame(0, 0, 16, 16, 16), colours(16));
  GifFrame second = frame(4, 4, 8, 8, 16, 99);
  second.transparent = 3;
  anim.frames.push_back(second);
  cases.push_back({"animation_first_frame", anim});
  return cases;
}

class GifKinds : public ::testing::TestWithParam<KindCase> {};

TEST_P(GifKinds, MatchesGiflibDecode) {
  const std::vector<unsigned char> bytes = kt::writeGif(GetParam().file);
  ASSERT_FALSE(bytes.empty());
  const kt::Image want = kt::giflibFirstImage(bytes);
  EXPECT_TRUE(sameDecode(decodeGif(bytes).get(), want.get()));
  EXPECT_TRUE(sameDecode(kt::decodePipe(bytes, kroImageCreateFromGif).get(), want.get()));
}

INSTANTIATE_TEST_SUITE_P(Gif, GifKinds, ::testing::ValuesIn(kindCases()),
                         [](const auto &info) { return info.param.name; });

// What the rules give, spelled out for the cases where a rule decides.
TEST(GifRules, PlacementFillAndTransparency) {
  GifFrame f = frame(2, 1, 3, 2, 4);
  f.pixels = {1, 2, 3, 3, 2, 1};
  f.transparent = 3;
  const kt::Image im = decodeGif(kt::writeGif(oneFrame(6, 4, f, colours(4), 2)));
  ASSERT_TRUE(im);
  const int want[4][6] = {{2, 2, 2, 2, 2, 2}, {2, 2, 1, 2, 3, 2}, {2, 2, 3, 2, 1, 2}, {2, 2, 2, 2, 2, 2}};
  for (int y = 0; y < 4; y++)
    for (int x = 0; x < 6; x++) EXPECT_EQ(kroImageGetPixel(im.get(), x, y), want[y][x]) << x << "," << y;
  EXPECT_EQ(im->colorsTotal, 4);
  EXPECT_EQ(im->transparent, 3);
  for (int i = 0; i < 4; i++) EXPECT_EQ(im->alpha[i], i == 3 ? KRO_ALPHA_TRANSPARENT : KRO_ALPHA_OPAQUE);
  EXPECT_EQ(im->red[1], colours(4)[1][0]);

  f.transparent = 4;  // no entry 4, no pixel 4
  const kt::Image dropped = decodeGif(kt::writeGif(oneFrame(6, 4, f, colours(4), 2)));
  ASSERT_TRUE(dropped);
  EXPECT_EQ(dropped->transparent, -1);
  EXPECT_EQ(dropped->alpha[4], KRO_ALPHA_OPAQUE);
}

// giflib's encoder masks pixels to the table's size, so the file is made
// with 16 entries and its table cut to 4 afterwards: the data still
// carries indexes up to 15.
TEST(GifRules, IndexesPastTheTableCountAsBlackEntries) {
  GifFrame f = frame(0, 0, 8, 8, 16);
  f.pixels.assign(64, 2);
  f.pixels[10] = 11;
  f.pixels[20] = 7;
  std::vector<unsigned char> bytes = kt::writeGif(oneFrame(8, 8, f, colours(16)));
  ASSERT_EQ(bytes[10] & 0x87, 0x83);  // global table of 2^(3+1) entries
  bytes[10] = static_cast<unsigned char>((bytes[10] & ~0x07) | 0x01);
  bytes.erase(bytes.begin() + 13 + 4 * 3, bytes.begin() + 13 + 16 * 3);
  const kt::Image im = decodeGif(bytes);
  ASSERT_TRUE(im);
  EXPECT_TRUE(sameDecode(im.get(), kt::giflibFirstImage(bytes).get()));
  EXPECT_EQ(im->colorsTotal, 12);
  EXPECT_EQ(kroImageGetPixel(im.get(), 2, 1), 11);
  EXPECT_EQ(im->red[11] | im->green[11] | im->blue[11] | im->alpha[11], 0);
  EXPECT_EQ(im->red[3], colours(16)[3][0]);
}

// A file with neither table gets a grey ramp from black to white over the
// 2^n entries of its LZW code size. giflib writes no such file, so the
// table is cut out of one it wrote; the code size stays the table's.
TEST(GifRules, NoColourTableGivesAGreyRamp) {
  struct Case {
    int colors, codeSize;
    std::vector<int> greys;  // entry i's red, green and blue
  };
  std::vector<int> identity(256);
  for (int i = 0; i < 256; i++) identity[static_cast<size_t>(i)] = i;
  const Case cases[] = {
      {2, 2, {0, 85, 170, 255}},
      {4, 2, {0, 85, 170, 255}},
      {16, 4, {0, 17, 34, 51, 68, 85, 102, 119, 136, 153, 170, 187, 204, 221, 238, 255}},
      {256, 8, identity},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.colors);
    GifFrame f = frame(1, 1, 6, 5, c.colors, static_cast<uint32_t>(c.colors));
    f.transparent = c.colors - 1;
    std::vector<unsigned char> bytes = kt::writeGif(oneFrame(8, 7, f, colours(c.colors), 1));
    ASSERT_FALSE(bytes.empty());
    const size_t tableBytes = 3u << ((bytes[10] & 0x07) + 1);
    bytes[10] &= 0x78;  // no global table, its size bits cleared
    bytes.erase(bytes.begin() + 13, bytes.begin() + 13 + static_cast<long>(tableBytes));
    const kt::Image im = decodeGif(bytes);
    ASSERT_TRUE(im);
    ASSERT_EQ(im->colorsTotal, static_cast<int>(c.greys.size()));
    EXPECT_EQ(c.greys.size(), size_t{1} << c.codeSize);
    for (int i = 0; i < im->colorsTotal; i++) {
      const int g = c.greys[static_cast<size_t>(i)];
      EXPECT_EQ(im->red[i], g) << i;
      EXPECT_EQ(im->green[i], g) << i;
      EXPECT_EQ(im->blue[i], g) << i;
    }
    // Without a global table the background is index 0.
    for (int y = 0; y < 7; y++)
      for (int x = 0; x < 8; x++) {
        const bool in = x >= 1 && y >= 1 && x < 7 && y < 6;
        EXPECT_EQ(kroImageGetPixel(im.get(), x, y), in ? f.pixels[static_cast<size_t>((y - 1) * 6 + x - 1)] : 0)
            << x << "," << y;
      }
    EXPECT_EQ(im->transparent, c.colors - 1);
    EXPECT_EQ(im->alpha[c.colors - 1], KRO_ALPHA_TRANSPARENT);
    EXPECT_TRUE(sameDecode(kt::decodePipe(bytes, kroImageCreateFromGif).get(), im.get()));
  }
}

// LZW data from an encoder that never clears: once the table holds 4096
// entries it keeps using them at 12 bits (a "deferred clear"), which
// giflib's encoder never writes but other encoders do.
std::vector<unsigned char> lzwWithoutClears(const std::vector<unsigned char> &px, int minSize) {
  const int clear = 1 << minSize;
  std::vector<unsigned char> out;
  uint64_t acc = 0;
  int bits = 0, width = minSize + 1, running = clear + 2;
  auto put = [&](int code) {
    acc |= static_cast<uint64_t>(code) << bits;
    bits += width;
    while (bits >= 8) {
      out.push_back(static_cast<unsigned char>(acc));
      acc >>= 8;
      bits -= 8;
    }
    // The decoder's rule: every code read counts, up to 4097.
    if (running < 4097 && ++running > (1 << width) && width < 12) width++;
  };
  std::map<std::pair<int, int>, int> table;
  int next = clear + 2;
  put(clear);
  width = minSize + 1;
  running = clear + 2;
  int cur = px[0];
  for (size_t i = 1; i < px.size(); i++) {
    const auto it = table.find({cur, px[i]});
    if (it != table.end()) {
      cur = it->second;
      continue;
    }
    put(cur);
    if (next < 4096) table[{cur, px[i]}] = next++;
    cur = px[i];
  }
  put(cur);
  put(clear + 1);
  if (bits) out.push_back(static_cast<unsigned char>(acc));
  return out;
}

TEST(GifLzw, TableFullWithoutClear) {
  GifFrame f = frame(0, 0, 256, 200, 16, 3);
  for (size_t i = 0; i < f.pixels.size(); i += 3) f.pixels[i] = static_cast<unsigned char>(i / 700 % 16);
  std::vector<unsigned char> bytes = kt::writeGif(oneFrame(256, 200, f, colours(16)));
  // Swap giflib's data for ours: code size byte, sub-blocks, terminator.
  const size_t data = 13 + 16 * 3 + 10;
  ASSERT_EQ(bytes[data - 10], 0x2C);
  ASSERT_EQ(bytes[data], 4);
  const std::vector<unsigned char> lzw = lzwWithoutClears(f.pixels, 4);
  bytes.resize(data + 1);
  for (size_t at = 0; at < lzw.size(); at += 255) {
    const size_t n = std::min<size_t>(255, lzw.size() - at);
    bytes.push_back(static_cast<unsigned char>(n));
    bytes.insert(bytes.end(), lzw.begin() + static_cast<long>(at), lzw.begin() + static_cast<long>(at + n));
  }
  bytes.insert(bytes.end(), {0x00, 0x3B});
  const kt::Image im = decodeGif(bytes);
  ASSERT_TRUE(im);
  EXPECT_TRUE(sameDecode(im.get(), kt::giflibFirstImage(bytes).get()));
  for (int y = 0; y < 200; y++)
    for (int x = 0; x < 256; x++)
      ASSERT_EQ(kroImageGetPixel(im.get(), x, y), f.pixels[static_cast<size_t>(y) * 256 + x])
          << x << "," << y;
}

// The classic files, animations and trailing garbage included.
class GifClassic : public ::testing::TestWithParam<const char *> {};

TEST_P(GifClassic, MatchesGiflibDecode) {
  const std::vector<unsigned char> bytes = kt::readFile(std::string(KRO_TEST_DATA) + "/gif/" + GetParam());
  ASSERT_FALSE(bytes.empty());
  EXPECT_TRUE(sameDecode(decodeGif(bytes).get(), kt::giflibFirstImage(bytes).get()));
}

INSTANTIATE_TEST_SUITE_P(Gif, GifClassic,
                         ::testing::Values("treescap.gif", "treescap-interlaced.gif", "x-trans.gif",
                                           "gifgrid.gif", "porsche.gif", "fire.gif", "welcome2.gif"),
                         [](const auto &info) {
                           std::string n = info.param;
                           for (char &c : n)
                             if (c == '.' || c == '-') c = '_';
                           return n;
                         });

TEST(GifClassic, InterlacedTwinShowsTheSamePicture) {
  const std::string dir = std::string(KRO_TEST_DATA) + "/gif/";
  const kt::Image a = decodeGif(kt::readFile(dir + "treescap.gif"));
  const kt::Image b = decodeGif(kt::readFile(dir + "treescap-interlaced.gif"));
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->interlace, 0);
  EXPECT_EQ(b->interlace, 1);
  EXPECT_TRUE(kt::sameImage(a.get(), b.get()));
}

// Only the first image is read: the stream stops right after its data, so
// a long animation costs one frame and damage after it does not matter.
TEST(GifFirstImage, ReadsNothingPastIt) {
  GifFile one = oneFrame(32, 32, frame(0, 0, 32, 32, 16), colours(16));
  const std::vector<unsigned char> single = kt::writeGif(one);
  GifFile anim = one;
  for (int i = 1; i < 500; i++) anim.frames.push_back(frame(0, 0, 32, 32, 16, static_cast<uint32_t>(i)));
  std::vector<unsigned char> bytes = kt::writeGif(anim);
  const size_t firstEnd = single.size() - 1;  // all but the trailer
  ASSERT_GT(bytes.size(), 400 * firstEnd);
  for (size_t i = firstEnd + 40; i < bytes.size(); i += 7) bytes[i] = 0xFF;

  FILE *in = tmpfile();
  fwrite(bytes.data(), 1, bytes.size(), in);
  rewind(in);
  const kt::Image im(kroImageCreateFromGif(in));
  EXPECT_EQ(ftell(in), static_cast<long>(firstEnd));
  fclose(in);
  EXPECT_TRUE(sameDecode(im.get(), kt::giflibFirstImage(single).get()));
}

// treescap.gif with its global table cut out (code size 4): the same
// indexes over a 16-step grey ramp.
TEST(GifClassic, NoColourTable) {
  const std::string dir = std::string(KRO_TEST_DATA) + "/gif/";
  const kt::Image full = decodeGif(kt::readFile(dir + "treescap.gif"));
  const kt::Image bare = decodeGif(kt::readFile(dir + "no_colour_table.gif"));
  ASSERT_TRUE(full && bare);
  ASSERT_EQ(bare->sx, full->sx);
  ASSERT_EQ(bare->sy, full->sy);
  ASSERT_EQ(bare->colorsTotal, 16);
  for (int i = 0; i < 16; i++)
    EXPECT_TRUE(bare->red[i] == 17 * i && bare->green[i] == 17 * i && bare->blue[i] == 17 * i) << i;
  int differing = 0;
  for (int y = 0; y < full->sy; y++)
    for (int x = 0; x < full->sx; x++)
      differing += kroImageGetPixel(bare.get(), x, y) != kroImageGetPixel(full.get(), x, y);
  EXPECT_EQ(differing, 0);
}

// ---- Limits ---------------------------------------------------------------

// Up to 2^24 screen pixels any first frame will do; past that the frame's
// part on the screen must cover half of it.
TEST(GifLimits, ScreenAroundTheFirstFrame) {
  struct Case {
    int sw, sh;
    GifFrame f;
    bool decodes;
  };
  const Case cases[] = {
      {4096, 4096, frame(100, 100, 2, 2, 4), true},
      {4097, 4096, frame(100, 100, 2, 2, 4), false},
      {16384, 16384, frame(0, 0, 1, 1, 4), false},
      {16384, 16385, frame(0, 0, 1, 1, 4), false},
      {8192, 4096, frame(0, 0, 8192, 2048, 4), true},
      {8192, 4096, frame(0, 0, 8192, 2047, 4), false},
      {8192, 4096, frame(0, 3000, 8192, 2048, 4), false},  // half of it below the screen
      {8192, 4096, frame(8000, 0, 8192, 2048, 4), false},  // beside it
  };
  for (const Case &c : cases) {
    const std::vector<unsigned char> bytes = kt::writeGif(oneFrame(c.sw, c.sh, c.f, colours(4), 1));
    ASSERT_FALSE(bytes.empty());
    const kt::Image im = decodeGif(bytes);
    EXPECT_EQ(static_cast<bool>(im), c.decodes) << c.sw << "x" << c.sh << ", frame " << c.f.w << "x"
                                                 << c.f.h << " at " << c.f.left << "," << c.f.top;
    if (im && c.decodes) {
      EXPECT_EQ(kroImageGetPixel(im.get(), c.sw - 1, c.sh - 1), 1);
      EXPECT_EQ(kroImageGetPixel(im.get(), c.f.left, c.f.top), c.f.pixels[0]);
    }
  }
}

TEST(GifLimits, FrameOverMaxPixelsRefusedBeforeItsData) {
  // 16385 x 16384 frame whose data is a single empty sub-block.
  std::vector<unsigned char> bytes = kt::writeGif(oneFrame(4, 4, frame(0, 0, 1, 1, 4), colours(4)));
  const size_t desc = 13 + 4 * 3;
  ASSERT_EQ(bytes[desc], 0x2C);
  for (const auto &[w, h] : {std::pair{16385, 16384}, std::pair{65535, 65535}}) {
    std::vector<unsigned char> big(bytes.begin(), bytes.begin() + static_cast<long>(desc) + 10);
    big[desc + 5] = static_cast<unsigned char>(w);
    big[desc + 6] = static_cast<unsigned char>(w >> 8);
    big[desc + 7] = static_cast<unsigned char>(h);
    big[desc + 8] = static_cast<unsigned char>(h >> 8);
    big.insert(big.end(), {0x02, 0x00, 0x3B});
    EXPECT_FALSE(decodeGif(big)) << w << "x" << h;
  }
}

// A file made by hand: header, 2-colour global table, `ext` before a 1x1
// image whose LZW data (minimum code size 2) is `data`, cut into sub-blocks.
std::vector<unsigned char> handMade(const std::vector<unsigned char> &ext,
                                    const std::vector<unsigned char> &data) {
  static const unsigned char head[] = {'G',  'I', 'F', '8', '9', 'a', 1,   0,   1,  0,
                                       0x80, 0,   0,   0,   0,   0,   255, 255, 255};
  std::vector<unsigned char> b;
  b.reserve(sizeof head + ext.size() + data.size() + data.size() / 255 + 16);
  b.assign(head, head + sizeof head);
  b.insert(b.end(), ext.begin(), ext.end());
  b.insert(b.end(), {0x2C, 0, 0, 0, 0, 1, 0, 1, 0, 0, 2});
  for (size_t at = 0; at < data.size(); at += 255) {
    const size_t n = std::min<size_t>(255, data.size() - at);
    b.push_back(static_cast<unsigned char>(n));
    b.insert(b.end(), data.begin() + static_cast<long>(at), data.begin() + static_cast<long>(at + n));
  }
  b.insert(b.end(), {0x00, 0x3B});
  return b;
}

// 3-bit codes, least significant bit first: `clears` clear codes (4), then
// pixel 1, then end of information (5).
std::vector<unsigned char> clearsThenPixel(size_t clears) {
  std::vector<unsigned char> out;
  uint32_t acc = 0;
  int bits = 0;
  auto put = [&](uint32_t code) {
    acc |= code << bits;
    bits += 3;
    while (bits >= 8) {
      out.push_back(static_cast<unsigned char>(acc));
      acc >>= 8;
      bits -= 8;
    }
  };
  for (size_t i = 0; i < clears; i++) put(4);
  put(1);
  put(5);
  if (bits) out.push_back(static_cast<unsigned char>(acc));
  return out;
}

TEST(GifLimits, ImageDataBudget) {
  const kt::Image small = decodeGif(handMade({}, clearsThenPixel(8)));
  ASSERT_TRUE(small);
  EXPECT_EQ(kroImageGetPixel(small.get(), 0, 0), 1);
  // 1 pixel may have 4 bytes plus 64 KiB of data, sub-block lengths and
  // terminator included.
  const size_t room = kro::detail::kGifDataBytesPerPixel + kro::detail::kGifDataSlack;
  EXPECT_TRUE(decodeGif(handMade({}, clearsThenPixel((room - 400) * 8 / 3))));
  EXPECT_FALSE(decodeGif(handMade({}, clearsThenPixel((room + 400) * 8 / 3))));
}

std::vector<unsigned char> comments(size_t records, size_t blocksEach) {
  std::vector<unsigned char> ext;
  for (size_t r = 0; r < records; r++) {
    ext.insert(ext.end(), {0x21, 0xFE});
    for (size_t k = 0; k < blocksEach; k++) {
      ext.push_back(255);
      ext.insert(ext.end(), 255, 'c');
    }
    ext.push_back(0);
  }
  return ext;
}

TEST(GifLimits, ExtensionRecordsBeforeTheImage) {
  const std::vector<unsigned char> pixel = clearsThenPixel(1);
  EXPECT_TRUE(decodeGif(handMade(comments(kro::detail::kGifMaxExtensions, 1), pixel)));
  EXPECT_FALSE(decodeGif(handMade(comments(kro::detail::kGifMaxExtensions + 1, 1), pixel)));
  // 8 MiB of sub-blocks: 32896 blocks of 256 bytes.
  const size_t blocks = kro::detail::kGifMaxExtensionBytes / 256;
  EXPECT_TRUE(decodeGif(handMade(comments(1, blocks - 1), pixel)));
  EXPECT_FALSE(decodeGif(handMade(comments(1, blocks + 1), pixel)));
}

// ---- Bad input ------------------------------------------------------------

std::vector<unsigned char> smallGood() {
  GifFile g = oneFrame(10, 7, frame(1, 1, 8, 5, 8), colours(8), 1);
  g.frames[0].transparent = 2;
  g.frames[0].interlace = true;
  return kt::writeGif(g);
}

// Both ways of decoding: through the frame buffer (interlaced, offset)
// and straight into the image (a frame spanning the screen).
TEST(GifBad, TruncatedAtEveryOffset) {
  for (const std::vector<unsigned char> &full :
       {smallGood(), kt::writeGif(oneFrame(24, 6, frame(0, 0, 24, 6, 64), colours(64)))}) {
    ASSERT_TRUE(decodeGif(full));
    // The trailer is never read: everything up to it is the first image.
    for (size_t n = 0; n + 1 < full.size(); n++)
      EXPECT_FALSE(decodeGif(std::vector<unsigned char>(full.begin(), full.begin() + static_cast<long>(n))))
          << "first " << n << " of " << full.size() << " bytes";
    EXPECT_TRUE(decodeGif(std::vector<unsigned char>(full.begin(), full.end() - 1)));
  }
}

// Every byte flipped, zeroed and set: no crash, and what decodes is whole.
TEST(GifBad, MutatedBytes) {
  const std::vector<unsigned char> full = smallGood();
  for (size_t i = 0; i < full.size(); i++)
    for (int v : {0x00, 0xFF, full[i] ^ 0x01, full[i] ^ 0x80}) {
      std::vector<unsigned char> m = full;
      m[i] = static_cast<unsigned char>(v);
      const kt::Image im = decodeGif(m);
      if (!im) continue;
      ASSERT_GE(im->colorsTotal, 2);
      for (int y = 0; y < im->sy; y++)
        for (int x = 0; x < im->sx; x++) ASSERT_LT(kroImageGetPixel(im.get(), x, y), im->colorsTotal);
      // giflib's full decode also wants the trailer, which ours never reads.
      if (const kt::Image want = kt::giflibFirstImage(m)) {
        EXPECT_TRUE(sameDecode(im.get(), want.get())) << "byte " << i << " = " << v;
      }
    }
}

struct Corruption {
  const char *name;
  std::vector<unsigned char> bytes;
};

void PrintTo(const Corruption &c, std::ostream *os) { *os << c.name; }

std::vector<Corruption> corruptions() {
  const std::vector<unsigned char> good = kt::writeGif(oneFrame(4, 4, frame(0, 0, 4, 4, 4), colours(4)));
  const size_t desc = 13 + 4 * 3;
  auto with = [&](size_t at, std::initializer_list<unsigned char> v) {
    std::vector<unsigned char> b = good;
    std::copy(v.begin(), v.end(), b.begin() + static_cast<long>(at));
    return b;
  };
  std::vector<Corruption> c;
  c.push_back({"empty", {}});
  c.push_back({"stamp_only", {'G', 'I', 'F'}});
  c.push_back({"version_88a", with(3, {'8', '8', 'a'})});
  c.push_back({"not_gif", with(0, {'P', 'N', 'G'})});
  c.push_back({"screen_width_0", with(6, {0, 0})});
  c.push_back({"screen_height_0", with(8, {0, 0})});
  c.push_back({"frame_width_0", with(desc + 5, {0, 0})});
  c.push_back({"frame_height_0", with(desc + 7, {0, 0})});
  c.push_back({"trailer_before_image", with(desc, {0x3B})});
  c.push_back({"unknown_record", with(desc, {0x2B})});
  c.push_back({"lzw_code_size_12", with(desc + 10, {12})});
  c.push_back({"lzw_code_size_0", with(desc + 10, {0})});
  // Code 7 with 3-bit codes right after a clear: not yet defined.
  c.push_back({"undefined_code", handMade({}, {0x3C, 0x05})});
  c.push_back({"ends_before_its_pixels", handMade({}, {0x2C})});  // clear, end of information
  c.push_back({"no_data_blocks", handMade({}, {})});
  c.push_back({"extension_never_ends", {'G', 'I', 'F', '8', '9', 'a', 1, 0,    1,    0, 0x80, 0,
                                        0,   0,   0,   0,   1,   1,   1, 0x21, 0xFE, 5, 'a',  'b'}});
  return c;
}

class GifCorrupt : public ::testing::TestWithParam<Corruption> {};

TEST_P(GifCorrupt, GivesNull) {
  EXPECT_FALSE(decodeGif(GetParam().bytes));
  EXPECT_FALSE(kt::decodePipe(GetParam().bytes, kroImageCreateFromGif));
}

INSTANTIATE_TEST_SUITE_P(Gif, GifCorrupt, ::testing::ValuesIn(corruptions()),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(GifBad, FixturesGiveNull) {
  int seen = 0;
  for (const auto &e : std::filesystem::directory_iterator(std::string(KRO_TEST_DATA) + "/bad/gif")) {
    if (e.path().extension() != ".gif") continue;
    seen++;
    EXPECT_FALSE(decodeGif(kt::readFile(e.path().string()))) << e.path();
  }
  EXPECT_GT(seen, 0);
}

TEST(GifBad, NullStream) { EXPECT_EQ(kroImageCreateFromGif(nullptr), nullptr); }

}  // namespace
