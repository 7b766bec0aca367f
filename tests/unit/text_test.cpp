// TrueType text: the measured box against the drawn ink, blending and
// clipping against FreeType's own rendering, stacked marks, palette images,
// font lookup and the error texts. Fonts come from Debian's
// fonts-dejavu-core through KROFONTPATH; whatever reaches fontconfig meets
// the tests' own configuration (tests/fontconfig), never the machine's.
#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_OUTLINE_H
#include <sys/stat.h>

#include <cctype>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "kro_internal.h"
#include "test_util.h"

namespace kro::detail {
extern bool textAvx2;  // kro_text.cpp: false keeps drawing to the SSE2 blend
}

namespace {
// Puts the AVX2 blend back however a test that turned it off ends.
struct AllowAvx2Again {
  ~AllowAvx2Again() { kro::detail::textAvx2 = true; }
};
}  // namespace

namespace {

using kt::Image;

const std::string kDejaVu = "/usr/share/fonts/truetype/dejavu";
const int kWhite = kroTrueColorAlpha(255, 255, 255, 0);
const std::string kTestFonts = std::string(KRO_TEST_DATA) + "/fonts";
const std::string kTestConfig = std::string(KRO_TEST_DATA) + "/../fontconfig";

// The library reads fontconfig's configuration once per process: set ours
// before the first test can reach it.
class OwnFontconfig : public ::testing::Environment {
 public:
  void SetUp() override {
    setenv("FONTCONFIG_FILE", (kTestConfig + "/fonts.conf").c_str(), 1);
    setenv("FONTCONFIG_PATH", kTestConfig.c_str(), 1);  // where its <include> looks
    setenv("XDG_DATA_HOME", KRO_TEST_DATA, 1);          // its fonts
    setenv("XDG_DATA_DIRS", "/nonexistent", 1);
  }
};
const auto *const kOwnFontconfig = ::testing::AddGlobalTestEnvironment(new OwnFontconfig);

class Text : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::filesystem::exists(kDejaVu + "/DejaVuSans.ttf"))
      GTEST_SKIP() << "fonts-dejavu-core is not installed";
    setenv("KROFONTPATH", kDejaVu.c_str(), 1);
  }
};

Image filled(int sx, int sy, int color) {
  Image im(kroImageCreateTrueColor(sx, sy));
  for (int y = 0; y < sy; y++)
    for (int x = 0; x < sx; x++) kroImageSetPixel(im.get(), x, y, color);
  return im;
}

struct Box {
  int x0, y0, x1, y1;  // exclusive right and bottom
  bool empty() const { return x1 <= x0 || y1 <= y0; }
};

// Pixels that are not `background`.
Box inkBox(kroImagePtr im, int background) {
  Box b{im->sx, im->sy, 0, 0};
  for (int y = 0; y < im->sy; y++)
    for (int x = 0; x < im->sx; x++)
      if (kroImageGetPixel(im, x, y) != background) {
        b.x0 = std::min(b.x0, x);
        b.y0 = std::min(b.y0, y);
        b.x1 = std::max(b.x1, x + 1);
        b.y1 = std::max(b.y1, y + 1);
      }
  return b;
}

const char *measure(int *bounds, const char *font, double points, int x, int y, const char *text) {
  return kroImageStringFT(nullptr, bounds, 0, font, points, 0.0, x, y, text);
}

struct InkCase {
  const char *text;
  double points;
};
// Letters and digits as they are, other bytes as _ or, past ASCII, xHH: the
// text's bytes print plainly and make a valid test name.
void PrintTo(const InkCase &c, std::ostream *os) {
  static const char kHex[] = "0123456789ABCDEF";
  for (const unsigned char *p = reinterpret_cast<const unsigned char *>(c.text); *p; p++) {
    if (std::isalnum(*p)) *os << *p;
    else if (*p < 0x80) *os << '_';
    else *os << 'x' << kHex[*p >> 4] << kHex[*p & 15];
  }
  *os << '_' << c.points;
}

class TextInk : public Text, public ::testing::WithParamInterface<InkCase> {};

// The box is exactly the drawn ink, and drawing at the measured place
// draws nothing outside it.
TEST_P(TextInk, BoxIsWhereTheInkIs) {
  const InkCase &c = GetParam();
  Image im = filled(420, 160, kWhite);
  int b[8];
  ASSERT_EQ(measure(b, "DejaVuSans", c.points, 30, 100, c.text), nullptr);
  // Corners: lower left, lower right, upper right, upper left.
  EXPECT_EQ(b[0], b[6]);
  EXPECT_EQ(b[2], b[4]);
  EXPECT_EQ(b[1], b[3]);
  EXPECT_EQ(b[5], b[7]);
  ASSERT_EQ(kroImageStringFT(im.get(), nullptr, 0, "DejaVuSans", c.points, 0.0, 30, 100, c.text), nullptr);
  const Box ink = inkBox(im.get(), kWhite);
  ASSERT_FALSE(ink.empty());
  EXPECT_EQ(ink.x0, b[0]);
  EXPECT_EQ(ink.x1, b[2]);
  EXPECT_EQ(ink.y0, b[7]);
  EXPECT_EQ(ink.y1, b[1]);
  // The baseline runs through the box; the text starts near x.
  EXPECT_LT(b[7], 100);
  EXPECT_GE(b[1], 100 - 1);
  EXPECT_NEAR(b[0], 30, c.points);
}

INSTANTIATE_TEST_SUITE_P(Texts, TextInk,
                         ::testing::Values(InkCase{"Hello, World", 12}, InkCase{"Ay|gjp", 24},
                                           InkCase{"AVAWAY To", 30},      // kerned pairs
                                           InkCase{"caf\xc3\xa9 \xe2\x82\xac", 20},  // UTF-8
                                           InkCase{"caf\xe9", 20},        // Latin-1 byte
                                           InkCase{"\xf0\x28\x8c\xbc x", 16},  // broken UTF-8
                                           InkCase{"  lead", 18}),
                         [](const auto &info) { return ::testing::PrintToString(info.param); });

TEST_F(Text, KerningAndUtf8) {
  int kerned[8], apart[8];
  // "AV" is a kerned pair in DejaVu Sans: narrower than A and V measured apart.
  ASSERT_EQ(measure(kerned, "DejaVuSans", 40, 0, 100, "AV"), nullptr);
  int a[8], v[8];
  ASSERT_EQ(measure(a, "DejaVuSans", 40, 0, 100, "A"), nullptr);
  ASSERT_EQ(measure(apart, "DejaVuSans", 40, 0, 100, "A V"), nullptr);
  ASSERT_EQ(measure(v, "DejaVuSans", 40, 0, 100, "V"), nullptr);
  EXPECT_LT(kerned[2] - kerned[0], (a[2] - a[0]) + (v[2] - v[0]));
  // é as UTF-8 and as Latin-1 is one glyph, the same one.
  int utf8[8], latin1[8];
  ASSERT_EQ(measure(utf8, "DejaVuSans", 20, 0, 50, "\xc3\xa9"), nullptr);
  ASSERT_EQ(measure(latin1, "DejaVuSans", 20, 0, 50, "\xe9"), nullptr);
  EXPECT_EQ(std::vector<int>(utf8, utf8 + 8), std::vector<int>(latin1, latin1 + 8));
}

TEST_F(Text, ResolutionIs96Dpi) {
  // A full block (U+2588) is one em high: 12 points are 16 pixels.
  int b[8];
  ASSERT_EQ(measure(b, "DejaVuSans", 48, 0, 100, "\xe2\x96\x88"), nullptr);
  EXPECT_NEAR(b[1] - b[7], 64 * 1.17, 4);  // DejaVu's block spans ascent + descent
  int half[8];
  ASSERT_EQ(measure(half, "DejaVuSans", 24, 0, 100, "\xe2\x96\x88"), nullptr);
  EXPECT_NEAR(b[1] - b[7], 2 * (half[1] - half[7]), 2);
}

TEST_F(Text, EmptyAndBlankTextHaveNoInk) {
  for (const char *text : {"", "   "}) {
    int b[8];
    ASSERT_EQ(measure(b, "DejaVuSans", 12, 7, 9, text), nullptr);
    for (int i = 0; i < 8; i += 2) {
      EXPECT_EQ(b[i], 7);
      EXPECT_EQ(b[i + 1], 9);
    }
    Image im = filled(20, 20, kWhite);
    EXPECT_EQ(kroImageStringFT(im.get(), nullptr, 0, "DejaVuSans", 12, 0, 7, 9, text), nullptr);
    EXPECT_TRUE(inkBox(im.get(), kWhite).empty());
  }
}

TEST_F(Text, AlphaBlendsByOpacity) {
  // The middle of a large full block is fully covered.
  struct {
    int color;
    int want;
  } cases[] = {{kroTrueColorAlpha(0, 0, 0, 0), kroTrueColorAlpha(0, 0, 0, 0)},
               {kroTrueColorAlpha(0, 0, 0, 64), kroTrueColorAlpha(129, 129, 129, 0)},
               {kroTrueColorAlpha(0, 0, 0, 127), kWhite},
               {kroTrueColorAlpha(255, 0, 0, 0), kroTrueColorAlpha(255, 0, 0, 0)},
               {kroTrueColorAlpha(0, 0, 255, 32), kroTrueColorAlpha(64, 64, 255, 0)}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.color);
    Image im = filled(80, 80, kWhite);
    ASSERT_EQ(kroImageStringFT(im.get(), nullptr, c.color, "DejaVuSans", 40, 0, 5, 60, "\xe2\x96\x88"),
              nullptr);
    EXPECT_EQ(kroImageGetPixel(im.get(), 20, 40), c.want);
  }
  // Over a translucent pixel: composited, more opaque than either.
  Image clear = filled(80, 80, kroTrueColorAlpha(255, 255, 255, 127));
  ASSERT_EQ(kroImageStringFT(clear.get(), nullptr, kroTrueColorAlpha(0, 0, 0, 64), "DejaVuSans", 40, 0, 5, 60,
                             "\xe2\x96\x88"),
            nullptr);
  EXPECT_EQ(kroImageGetPixel(clear.get(), 20, 40), kroTrueColorAlpha(0, 0, 0, 64));
}

// Drawing into a small image gives the same pixels as the matching window
// of a large one: glyphs cut at every edge, or wholly outside, are clipped.
TEST_F(Text, GlyphsAreClippedAtEveryEdge) {
  const char *text = "Clipped Wg";
  for (const auto &at : std::vector<std::pair<int, int>>{{-15, 20}, {30, 8}, {40, 50}, {-300, 30},
                                                         {10, 200}, {5, -40}, {INT32_MIN + 5, 10}}) {
    SCOPED_TRACE(std::to_string(at.first) + ", " + std::to_string(at.second));
    Image small = filled(60, 40, kWhite);
    ASSERT_EQ(kroImageStringFT(small.get(), nullptr, 0, "DejaVuSans", 20, 0, at.first, at.second, text), nullptr);
    if (at.first < -1000) continue;  // only that it is safe
    Image big = filled(660, 640, kWhite);
    ASSERT_EQ(kroImageStringFT(big.get(), nullptr, 0, "DejaVuSans", 20, 0, at.first + 300, at.second + 300, text),
              nullptr);
    for (int y = 0; y < 40; y++)
      for (int x = 0; x < 60; x++)
        ASSERT_EQ(kroImageGetPixel(small.get(), x, y), kroImageGetPixel(big.get(), x + 300, y + 300))
            << x << ", " << y;
  }
}

TEST_F(Text, PaletteImagesTakeTheIndex) {
  Image im(kroImageCreate(80, 40));
  kroImageColorAllocateAlpha(im.get(), 255, 255, 255, 0);
  kroImageColorAllocateAlpha(im.get(), 0, 0, 0, 0);
  kroImageColorAllocateAlpha(im.get(), 255, 0, 0, 0);
  ASSERT_EQ(kroImageStringFT(im.get(), nullptr, 2, "DejaVuSans", 20, 0, 2, 30, "Index"), nullptr);
  int seen[256] = {};
  for (int y = 0; y < 40; y++)
    for (int x = 0; x < 80; x++) seen[kroImageGetPixel(im.get(), x, y)]++;
  EXPECT_GT(seen[2], 40);
  EXPECT_EQ(seen[0] + seen[2], 80 * 40);
  EXPECT_STREQ(kroImageStringFT(im.get(), nullptr, 256, "DejaVuSans", 20, 0, 2, 30, "x"),
               "colour is not a palette index");
  EXPECT_STREQ(kroImageStringFT(im.get(), nullptr, -1, "DejaVuSans", 20, 0, 2, 30, "x"),
               "colour is not a palette index");
}

TEST_F(Text, TurnedTextStaysInItsTurnedBox) {
  Image im = filled(200, 200, kWhite);
  int b[8];
  const double angle = M_PI / 2;  // upwards
  ASSERT_EQ(kroImageStringFT(nullptr, b, 0, "DejaVuSans", 16, angle, 100, 150, "Upwards"), nullptr);
  ASSERT_EQ(kroImageStringFT(im.get(), nullptr, 0, "DejaVuSans", 16, angle, 100, 150, "Upwards"), nullptr);
  const Box ink = inkBox(im.get(), kWhite);
  ASSERT_FALSE(ink.empty());
  const int minX = std::min({b[0], b[2], b[4], b[6]}), maxX = std::max({b[0], b[2], b[4], b[6]});
  const int minY = std::min({b[1], b[3], b[5], b[7]}), maxY = std::max({b[1], b[3], b[5], b[7]});
  EXPECT_GE(ink.x0, minX - 2);
  EXPECT_LE(ink.x1, maxX + 2);
  EXPECT_GE(ink.y0, minY - 2);
  EXPECT_LE(ink.y1, maxY + 2);
  EXPECT_GT(ink.y1 - ink.y0, 3 * (ink.x1 - ink.x0));  // runs up, not across
  EXPECT_LT(ink.y1, 152);
}

// ---- Drawing against FreeType's own rendering ---------------------------------

// The blending rule of kro.h, slowly: coverage times opacity of `color`
// over the pixel; an opaque pixel stays opaque (channels rounded half up),
// a translucent one is composited "over".
int referenceBlend(int dst, int color, int coverage) {
  const int64_t full = 255 * 127, k = coverage * (127 - kroTrueColorGetAlpha(color));
  if (k == 0) return dst;
  const int shifts[3] = {16, 8, 0};
  int out = 0;
  if (kroTrueColorGetAlpha(dst) == 0) {
    for (int s : shifts) {
      const int64_t d = (dst >> s) & 0xFF, c = (color >> s) & 0xFF;
      out |= static_cast<int>((2 * (d * (full - k) + c * k) + full) / (2 * full)) << s;
    }
    return out;
  }
  const double sa = static_cast<double>(k) / full, da = (127 - kroTrueColorGetAlpha(dst)) / 127.0;
  const double oa = sa + da * (1 - sa);
  for (int s : shifts) {
    const double d = (dst >> s) & 0xFF, c = (color >> s) & 0xFF;
    out |= static_cast<int>(std::lround((c * sa + d * da * (1 - sa)) / oa)) << s;
  }
  return out | (127 - static_cast<int>(std::lround(oa * 127))) << 24;
}

// A glyph as FreeType renders it whole: coverage, box and advance.
struct FtGlyph {
  int left = 0, top = 0, w = 0, h = 0;
  long advance = 0;
  bool overlap = false;  // rendered through FreeType's supersampling
  std::vector<unsigned char> cov;
};

FtGlyph ftGlyph(const std::string &font, double points, unsigned long code) {
  FT_Library lib;
  FtGlyph g;
  if (FT_Init_FreeType(&lib) != 0) return g;
  FT_Face face;
  if (FT_New_Face(lib, font.c_str(), 0, &face) == 0) {
    if (FT_Set_Char_Size(face, 0, std::lround(points * 64), 96, 96) == 0 &&
        FT_Load_Glyph(face, FT_Get_Char_Index(face, code), FT_LOAD_DEFAULT) == 0) {
      g.overlap = (face->glyph->outline.flags & FT_OUTLINE_OVERLAP) != 0;
      if (FT_Render_Glyph(face->glyph, FT_RENDER_MODE_NORMAL) == 0) {
        const FT_Bitmap &bm = face->glyph->bitmap;
        g.left = face->glyph->bitmap_left;
        g.top = face->glyph->bitmap_top;
        g.w = static_cast<int>(bm.width);
        g.h = static_cast<int>(bm.rows);
        g.advance = face->glyph->advance.x;
        for (int y = 0; y < g.h; y++)
          g.cov.insert(g.cov.end(), bm.buffer + y * bm.pitch, bm.buffer + y * bm.pitch + g.w);
      }
    }
    FT_Done_Face(face);
  }
  FT_Done_FreeType(lib);
  return g;
}

// Destinations: opaque, translucent and transparent pixels, and stray top
// bits, each channel running through its values.
Image destination(int sx, int sy, int kind) {
  Image im(kroImageCreateTrueColor(sx, sy));
  for (int y = 0; y < sy; y++)
    for (int x = 0; x < sx; x++) {
      const int r = (x * 37 + y * 11) & 0xFF, g = (x * 5 + y * 53) & 0xFF, b = (x * 91 + y * 7 + 13) & 0xFF;
      const int alpha[] = {0, 64, 127, (x + y) % 128};
      int px = kroTrueColorAlpha(r, g, b, alpha[kind % 4]);
      if (kind == 4 && (x + 2 * y) % 5 == 0) px |= INT32_MIN;  // what kroImageSetPixel may leave
      kroImageSetPixel(im.get(), x, y, px);
    }
  return im;
}

// Every pixel as the rule makes it from FreeType's coverage: glyphs large
// and small, cut by every edge of the image, over every kind of pixel, in
// opaque, translucent and invisible colours (stray top bit included), and
// a crafted font's 15,625-pixel-wide glyph piled up a thousand times.
TEST_F(Text, DrawsFreeTypesCoverageByTheBlendRule) {
  const AllowAvx2Again restore;
  const std::string sans = kDejaVu + "/DejaVuSans.ttf";
  const std::string huge = std::string(KRO_TEST_DATA) + "/bombs/font_huge_glyph.ttf";
  const std::string overlap = std::string(KRO_TEST_DATA) + "/bombs/font_huge_glyph_overlap.ttf";
  struct {
    std::string font;
    double points;
    unsigned long code;  // drawn `count` times along the line
    int count;
    bool overlap;
  } glyphs[] = {
      {sans, 20, 'g', 1, false},    // kept whole in the cache
      {sans, 300, 'W', 1, false},   // larger than the cache keeps
      {sans, 233, 0x0040, 1, false},
      {huge, 400, 'A', 1, false},   // 6250 x 392
      {overlap, 400, 'A', 1, true},  // FreeType supersamples it
      {huge, 1000, 'B', 1000, false},
  };
  const int colors[] = {kroTrueColorAlpha(0, 0, 0, 0), kroTrueColorAlpha(200, 30, 255, 0),
                        static_cast<int>(0x80000000u | 0x00FF8040u), kroTrueColorAlpha(10, 250, 90, 1),
                        kroTrueColorAlpha(255, 255, 255, 64), kroTrueColorAlpha(90, 0, 200, 126),
                        kroTrueColorAlpha(0, 0, 0, 127)};
  bool seen[256] = {};
  for (const auto &gc : glyphs) {
    const FtGlyph g = ftGlyph(gc.font, gc.points, gc.code);
    ASSERT_GT(g.w, 0) << gc.font;
    ASSERT_EQ(g.overlap, gc.overlap) << gc.font;
    for (unsigned char v : g.cov) seen[v] = true;
    const int sx = 37, sy = 23;  // rows not a multiple of four pixels
    // Pen positions: the glyph cut at the left, right, top and bottom, and
    // from the middle of the huge bar's pile.
    const std::vector<std::pair<int, int>> pens =
        gc.count > 1 ? std::vector<std::pair<int, int>>{{-15600, 500}, {-9000, 990}}
                     : std::vector<std::pair<int, int>>{{-g.left - g.w / 2, g.top + 5},
                                                        {sx - g.left - g.w / 3, g.top - g.h / 2},
                                                        {-g.left - g.w / 3, g.top - g.h + 4},
                                                        {3 - g.left, 2 + g.top}};
    const std::string text = [&] {
      std::string t;
      for (int i = 0; i < gc.count; i++) t += gc.code == 0x0040 ? "@" : std::string(1, static_cast<char>(gc.code));
      return t;
    }();
    for (const auto &pen : pens)
      for (int color : colors)
        for (int run = 0; run < 10; run++) {
          // Each case through both blends, where the processor has AVX2.
          const int kind = run % 5;
          kro::detail::textAvx2 = run < 5;
          SCOPED_TRACE(gc.font + " " + std::to_string(gc.points) + " at " + std::to_string(pen.first) + "," +
                       std::to_string(pen.second) + " colour " + std::to_string(color) + " over kind " +
                       std::to_string(kind) + (run < 5 ? "" : ", SSE2"));
          Image want = destination(sx, sy, kind), got = destination(sx, sy, kind);
          for (int i = 0; i < gc.count; i++) {
            const int64_t gx = pen.first + (i * g.advance >> 6) + g.left, gy = pen.second - g.top;
            for (int y = 0; y < sy; y++)
              for (int x = 0; x < sx; x++) {
                if (x < gx || x >= gx + g.w || y < gy || y >= gy + g.h) continue;
                const int cov = g.cov[static_cast<size_t>(y - gy) * g.w + (x - gx)];
                want->tpixels[y * sx + x] = referenceBlend(want->tpixels[y * sx + x], color, cov);
              }
          }
          ASSERT_EQ(kroImageStringFT(got.get(), nullptr, color, gc.font.c_str(), gc.points, 0, pen.first,
                                     pen.second, text.c_str()),
                    nullptr);
          for (int y = 0; y < sy; y++)
            for (int x = 0; x < sx; x++)
              ASSERT_EQ(got->tpixels[y * sx + x], want->tpixels[y * sx + x]) << x << ", " << y;
        }
  }
  int distinct = 0;
  for (bool s : seen) distinct += s;
  EXPECT_GE(distinct, 250);  // the coverages cover the range
}

// Code points of UTF-8 text that holds only one- and two-byte sequences.
std::vector<unsigned long> codePoints(const std::string &text) {
  std::vector<unsigned long> out;
  for (size_t i = 0; i < text.size(); i++) {
    const unsigned char b = static_cast<unsigned char>(text[i]);
    out.push_back(b < 0x80 ? b : ((b & 0x1Ful) << 6) | (static_cast<unsigned char>(text[++i]) & 0x3Ful));
  }
  return out;
}

// A whole line as FreeType lays it out (advances and kerning) and renders
// it, each glyph's coverage blended by the rule in the text's order, into
// `im` with the baseline's left end at (x, y). Returns how many pixels get
// ink from more than one glyph.
int referenceLine(kroImagePtr im, const std::string &font, double points, const std::string &text, int x, int y,
                  int color) {
  FT_Library lib;
  if (FT_Init_FreeType(&lib) != 0) return -1;
  FT_Face face;
  if (FT_New_Face(lib, font.c_str(), 0, &face) != 0 ||
      FT_Set_Char_Size(face, 0, std::lround(points * 64), 96, 96) != 0) {
    FT_Done_FreeType(lib);
    return -1;
  }
  std::vector<int> inked(static_cast<size_t>(im->sx) * im->sy, 0);
  long pen = 0;
  FT_UInt prev = 0;
  for (unsigned long code : codePoints(text)) {
    const FT_UInt index = FT_Get_Char_Index(face, code);
    FT_Vector kern{0, 0};
    if (prev && index && FT_Get_Kerning(face, prev, index, FT_KERNING_DEFAULT, &kern) == 0) pen += kern.x;
    prev = index;
    if (FT_Load_Glyph(face, index, FT_LOAD_DEFAULT) != 0 || FT_Render_Glyph(face->glyph, FT_RENDER_MODE_NORMAL) != 0)
      continue;
    const FT_Bitmap &bm = face->glyph->bitmap;
    const long gx = x + (pen >> 6) + face->glyph->bitmap_left, gy = y - face->glyph->bitmap_top;
    for (unsigned r = 0; r < bm.rows; r++)
      for (unsigned c = 0; c < bm.width; c++) {
        const long px = gx + c, py = gy + r;
        const int cov = bm.buffer[r * bm.pitch + c];
        if (px < 0 || py < 0 || px >= im->sx || py >= im->sy || cov == 0) continue;
        int &at = im->tpixels[py * im->sx + px];
        at = referenceBlend(at, color, cov);
        inked[py * im->sx + px]++;
      }
    pen += face->glyph->advance.x;
  }
  FT_Done_Face(face);
  FT_Done_FreeType(lib);
  int shared = 0;
  for (int n : inked) shared += n > 1;
  return shared;
}

// Lines of many cached glyphs, drawn an image row at a time: every pixel
// as the rule makes it, glyph by glyph in the text's order, where kerned
// pairs and stacked marks put ink over ink, glyphs meet in a group of
// eight pixels, past the glyph count that one pass takes, and cut by every
// edge of the image.
TEST_F(Text, LinesBlendEachGlyphInTurn) {
  const AllowAvx2Again restore;
  const std::string sans = kDejaVu + "/DejaVuSans.ttf";
  const std::string marks = "a\xcc\x81\xcc\x81\xcc\x81";  // three U+0301 on one base
  std::string longLine;
  for (int i = 0; i < 5; i++) longLine += "AVAWAY To. " + marks + " fi WAVE ";
  struct {
    std::string text;
    double points;
    int x, y;
  } lines[] = {
      {"AVAWAY" + marks + "Tj", 30, 4, 34},
      {"AV                              WA", 14, -3, 18},  // blanks
      {longLine, 9, -41, 13},                             // more than a pass's 64 glyphs
      {longLine, 12, 2, 4},                               // top rows cut off
      {"W" + marks + "AV", 40, 5, 60},                    // bottom rows cut off
  };
  const int colors[] = {kroTrueColorAlpha(0, 0, 0, 0), kroTrueColorAlpha(200, 30, 255, 0),
                        static_cast<int>(0x80000000u | 0x00FF8040u), kroTrueColorAlpha(255, 255, 255, 64),
                        kroTrueColorAlpha(0, 0, 0, 127)};
  const int sx = 301, sy = 45;
  int shared = 0;
  for (const auto &line : lines)
    for (int color : colors)
      for (int run = 0; run < 10; run++) {
        // Each case through both blends, where the processor has AVX2.
        const int kind = run % 5;
        kro::detail::textAvx2 = run < 5;
        SCOPED_TRACE(line.text.substr(0, 12) + " at " + std::to_string(line.points) + " colour " +
                     std::to_string(color) + " over kind " + std::to_string(kind) + (run < 5 ? "" : ", SSE2"));
        Image want = destination(sx, sy, kind), got = destination(sx, sy, kind);
        const int n = referenceLine(want.get(), sans, line.points, line.text, line.x, line.y, color);
        ASSERT_GE(n, 0);
        shared += n;
        ASSERT_EQ(kroImageStringFT(got.get(), nullptr, color, "DejaVuSans", line.points, 0, line.x, line.y,
                                   line.text.c_str()),
                  nullptr);
        for (int y = 0; y < sy; y++)
          for (int x = 0; x < sx; x++) ASSERT_EQ(got->tpixels[y * sx + x], want->tpixels[y * sx + x]) << x << ", " << y;
      }
  EXPECT_GT(shared, 0);  // ink met ink somewhere
}

// Turned text cut by the image's edges is the matching window of the same
// text drawn whole, for glyphs large and small.
TEST_F(Text, TurnedGlyphsAreClippedToTheWindowThatShows) {
  for (const double points : {18.0, 260.0}) {
    const char *text = "Wg@";
    Image big = filled(900, 900, kWhite);
    ASSERT_EQ(kroImageStringFT(big.get(), nullptr, 0, "DejaVuSans", points, 0.6, 250, 700, text), nullptr);
    ASSERT_FALSE(inkBox(big.get(), kWhite).empty());
    for (const auto &at : std::vector<std::pair<int, int>>{{250, 700}, {100, 650}, {40, 420}, {-20, 300}}) {
      SCOPED_TRACE(std::to_string(points) + " at " + std::to_string(at.first) + ", " + std::to_string(at.second));
      Image small = filled(53, 41, kWhite);
      ASSERT_EQ(kroImageStringFT(small.get(), nullptr, 0, "DejaVuSans", points, 0.6, 250 - at.first,
                                 700 - at.second, text),
                nullptr);
      for (int y = 0; y < 41; y++)
        for (int x = 0; x < 53; x++) {
          const int bx = x + at.first, by = y + at.second;
          const int want = bx >= 0 && by >= 0 && bx < 900 && by < 900 ? kroImageGetPixel(big.get(), bx, by) : kWhite;
          ASSERT_EQ(kroImageGetPixel(small.get(), x, y), want) << x << ", " << y;
        }
    }
  }
}

// Clipping changes no pixel that is drawn: over a table of angles and
// sizes, turned text whose glyphs the edges of a small image cut equals,
// pixel for pixel, the same text drawn whole on a larger image at the same
// place (the small image a window of the large one), wherever the cut falls.
TEST_F(Text, ClippingChangesNoDrawnPixel) {
  const int side = 1000, w = 47, h = 39;
  const std::string sans = "DejaVuSans";
  // Overlapping contours: FreeType supersamples them.
  const std::string overlap = std::string(KRO_TEST_DATA) + "/bombs/font_huge_glyph_overlap.ttf";
  const struct {
    const std::string &font;
    const char *text;
    double points, angle;
  } cases[] = {
      {sans, "O", 64.75, 2.5},  {sans, "O", 64.75, 0.8}, {sans, "Wg@", 33.3, 2.5}, {sans, "Wg@", 18, -1.2},
      {sans, "Og", 120, 3.9},   {sans, "O", 64.75, 0.05}, {sans, "Sq", 47.5, 5.5}, {sans, "O", 200, 1.7},
      {overlap, "A", 20.5, 0.7},
      {sans, "W", 300, 0},  // unturned, past what the glyph cache keeps: drawn by windows too
  };
  for (const auto &c : cases) {
    const int ox = 300, oy = 600;  // where the text starts on the large image
    Image whole = filled(side, side, kWhite);
    ASSERT_EQ(kroImageStringFT(whole.get(), nullptr, 0, c.font.c_str(), c.points, c.angle, ox, oy, c.text),
              nullptr);
    const Box ink = inkBox(whole.get(), kWhite);
    ASSERT_FALSE(ink.empty());
    ASSERT_TRUE(ink.x0 > 0 && ink.y0 > 0 && ink.x1 < side && ink.y1 < side);
    // Windows whose edges cross the ink: a step through it both ways.
    for (int wy = ink.y0 - h + 3; wy < ink.y1 - 2; wy += (ink.y1 - ink.y0 + h) / 5 + 1)
      for (int wx = ink.x0 - w + 3; wx < ink.x1 - 2; wx += (ink.x1 - ink.x0 + w) / 5 + 1) {
        SCOPED_TRACE(std::string(c.text) + " " + std::to_string(c.points) + " pt, angle " +
                     std::to_string(c.angle) + ", window at " + std::to_string(wx) + ", " +
                     std::to_string(wy));
        Image part = filled(w, h, kWhite);
        const int px = ox - wx, py = oy - wy;
        ASSERT_EQ(kroImageStringFT(part.get(), nullptr, 0, c.font.c_str(), c.points, c.angle, px, py, c.text),
                  nullptr);
        for (int y = 0; y < h; y++)
          for (int x = 0; x < w; x++)
            ASSERT_EQ(kroImageGetPixel(part.get(), x, y), kroImageGetPixel(whole.get(), wx + x, wy + y))
                << x << ", " << y;
      }
  }
}

// Zero-advance marks: eight in a row are drawn and measured, the rest of
// the run dropped as if absent; each base starts a new run.
TEST_F(Text, MarksPastTheLimitOnOneBaseAreDropped) {
  ASSERT_EQ(kro::detail::kTextMaxMarks, 8u);
  auto marks = [](int n) {
    std::string s;
    for (int i = 0; i < n; i++) s += "\xcc\xb8";  // U+0338, combining long solidus overlay
    return s;
  };
  struct {
    std::string a, b;
    bool same;
  } cases[] = {
      {"x" + marks(8), "x" + marks(9), true},
      {"x" + marks(8), "x" + marks(500), true},
      {marks(8), marks(30), true},  // a run with no base
      {"x" + marks(9) + "y" + marks(12), "x" + marks(8) + "y" + marks(8), true},
      {"x" + marks(7), "x" + marks(8), false},  // within the limit, each mark darkens the edges
      {"x" + marks(8) + "y" + marks(7), "x" + marks(8) + "y" + marks(8), false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.a.size());
    Image a = filled(120, 90, kWhite), b = filled(120, 90, kWhite);
    int ba[8], bb[8];
    ASSERT_EQ(kroImageStringFT(a.get(), nullptr, 0, "DejaVuSans", 40, 0, 40, 60, c.a.c_str()), nullptr);
    ASSERT_EQ(kroImageStringFT(b.get(), nullptr, 0, "DejaVuSans", 40, 0, 40, 60, c.b.c_str()), nullptr);
    ASSERT_EQ(measure(ba, "DejaVuSans", 40, 40, 60, c.a.c_str()), nullptr);
    ASSERT_EQ(measure(bb, "DejaVuSans", 40, 40, 60, c.b.c_str()), nullptr);
    EXPECT_EQ(static_cast<bool>(kt::sameImage(a.get(), b.get())), c.same);
    if (c.same) {
      EXPECT_EQ(std::vector<int>(ba, ba + 8), std::vector<int>(bb, bb + 8));
    }
  }
}

// Drawing right after measuring the same text elsewhere (as annotate
// aligns every line) gives the pixels and box of a call that measured
// nothing before it: at another size, with other text, turned, or empty.
TEST_F(Text, DrawingAfterMeasuringElsewhereMatchesAFreshCall) {
  struct {
    const char *text;
    double points, angle;
    int mx, my;  // where the same text was measured first
  } cases[] = {
      {"AVAWAY fig", 20, 0, 500, -40}, {"AVAWAY fig", 31, 0, -900, 7000}, {"Wg\xcc\xb8\xcc\xb8", 40, 0, 3, 3},
      {"turned", 24, 0.7, 60, 60},      {"", 24, 0, 10, 10},                {"  ", 24, 0, -5, 80},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.text);
    int fresh[8], reused[8], unused[8];
    Image a = filled(140, 90, kWhite), b = filled(140, 90, kWhite);
    ASSERT_EQ(measure(unused, "DejaVuSans", c.points + 1, 0, 0, "something else"), nullptr);
    ASSERT_EQ(kroImageStringFT(a.get(), fresh, 0, "DejaVuSans", c.points, c.angle, 20, 60, c.text), nullptr);
    ASSERT_EQ(measure(unused, "DejaVuSans", c.points + 1, 0, 0, "something else"), nullptr);
    ASSERT_EQ(measure(unused, "DejaVuSans", c.points, c.mx, c.my, c.text), nullptr);
    ASSERT_EQ(kroImageStringFT(b.get(), reused, 0, "DejaVuSans", c.points, c.angle, 20, 60, c.text), nullptr);
    EXPECT_TRUE(kt::sameImage(a.get(), b.get()));
    EXPECT_EQ(std::vector<int>(fresh, fresh + 8), std::vector<int>(reused, reused + 8));
  }
}

TEST_F(Text, ErrorTexts) {
  kt::TempDir dir;
  kt::writeFile(dir / "notafont.ttf", {'n', 'o', 't', ' ', 'a', ' ', 'f', 'o', 'n', 't'});
  mkdir((dir / "adir").c_str(), 0755);
  const std::string notAFont = dir / "notafont.ttf", aDir = dir / "adir", fifo = dir / "fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
  const std::string longText(kro::detail::kTextMaxBytes + 1, 'a');
  // A name is echoed only so far, and only as printable ASCII.
  const std::string longName(5000, 'n'), longNameError = "font not found: " + std::string(200, 'n') + "...";
  struct {
    const char *font;
    double points;
    double angle;
    const char *text;
    const char *error;
  } cases[] = {
      {"no-such-font-anywhere", 12, 0, "x", "font not found: no-such-font-anywhere"},
      {"", 12, 0, "x", "font not found"},
      {nullptr, 12, 0, "x", "font not found"},
      {"/no/such/file.ttf", 12, 0, "x", "font not found: /no/such/file.ttf"},
      {longName.c_str(), 12, 0, "x", longNameError.c_str()},
      {"bad\x1b[2Jname\xc3\xa9", 12, 0, "x", "font not found: bad?[2Jname??"},
      {notAFont.c_str(), 12, 0, "x", "cannot read the font file"},
      {aDir.c_str(), 12, 0, "x", "cannot read the font file"},
      {fifo.c_str(), 12, 0, "x", "cannot read the font file"},  // would block if opened
      {"DejaVuSans", 0, 0, "x", "point size out of range"},
      {"DejaVuSans", -12, 0, "x", "point size out of range"},
      {"DejaVuSans", NAN, 0, "x", "point size out of range"},
      {"DejaVuSans", 1000.5, 0, "x", "point size out of range"},
      {"DejaVuSans", 12, NAN, "x", "angle is not a number"},
      {"DejaVuSans", 12, 0, longText.c_str(), "text too long"},
  };
  Image im = filled(10, 10, kWhite);
  for (const auto &c : cases) {
    SCOPED_TRACE(c.font ? c.font : "(null)");
    int b[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    EXPECT_STREQ(kroImageStringFT(nullptr, b, 0, c.font, c.points, c.angle, 0, 0, c.text), c.error);
    EXPECT_STREQ(kroImageStringFT(im.get(), nullptr, 0, c.font, c.points, c.angle, 0, 0, c.text), c.error);
  }
  // At the limits: fine.
  EXPECT_EQ(kroImageStringFT(im.get(), nullptr, 0, "DejaVuSans", 1000, 0, 0, 0, "W"), nullptr);
  const std::string atLimit(kro::detail::kTextMaxBytes, 'i');
  EXPECT_EQ(kroImageStringFT(nullptr, nullptr, 0, "DejaVuSans", 2, 0, 0, 0, atLimit.c_str()), nullptr);
  EXPECT_EQ(kroImageStringFT(nullptr, nullptr, 0, "DejaVuSans", 12, 0, 0, 0, nullptr), nullptr);
  // A glyph the size of 1000 points is far taller than the image.
  int big[8];
  ASSERT_EQ(measure(big, "DejaVuSans", 1000, 0, 0, "W"), nullptr);
  EXPECT_GT(big[1] - big[7], 900);
}

// ---- Font lookup ------------------------------------------------------------

void copyFile(const std::string &from, const std::string &to) { kt::writeFile(to, kt::readFile(from)); }

std::vector<int> box(const char *font, const char *text = "Lookup") {
  int b[8];
  const char *err = measure(b, font, 20, 0, 50, text);
  if (err) return {};
  return std::vector<int>(b, b + 8);
}

// A name and the font file it must find; an empty file: "font not found: NAME".
struct FontCase {
  const char *name;
  std::string font;
};

template <size_t N>
void expectFonts(const FontCase (&cases)[N]) {
  for (const FontCase &c : cases) {
    SCOPED_TRACE(c.name);
    if (c.font.empty()) {
      int b[8];
      EXPECT_STREQ(measure(b, c.name, 20, 0, 50, "x"), ("font not found: " + std::string(c.name)).c_str());
    } else {
      EXPECT_EQ(box(c.name), box(c.font.c_str()));
    }
  }
}

TEST_F(Text, LookupOrderPathsFontPathThenSystem) {
  kt::TempDir one, two;
  copyFile(kDejaVu + "/DejaVuSerif.ttf", two / "face.ttf");
  copyFile(kDejaVu + "/DejaVuSansMono.ttf", two / "mono.ttf");
  const std::vector<int> serif = box((kDejaVu + "/DejaVuSerif.ttf").c_str());
  const std::vector<int> sans = box((kDejaVu + "/DejaVuSans.ttf").c_str());
  ASSERT_FALSE(serif.empty());
  ASSERT_NE(serif, sans);
  // Empty entries are skipped; the first directory holding N.ttf wins.
  setenv("KROFONTPATH", (":" + one.path() + "::" + two.path()).c_str(), 1);
  EXPECT_EQ(box("face"), serif);
  copyFile(kDejaVu + "/DejaVuSans.ttf", one / "face.ttf");
  EXPECT_EQ(box("face"), sans);
  // A name without a font extension is not a file name.
  copyFile(kDejaVu + "/DejaVuSans.ttf", one / "plain");
  EXPECT_TRUE(box("plain").empty());
  // A relative path with a slash is a path.
  EXPECT_EQ(box((two.path() + "/./face.ttf").c_str()), serif);
}

TEST_F(Text, AFontRewrittenUnderItsNameIsReadAgain) {
  kt::TempDir dir;
  const std::string path = dir / "changing.ttf";
  copyFile(kDejaVu + "/DejaVuSans.ttf", path);
  const std::vector<int> first = box(path.c_str());
  copyFile(kDejaVu + "/DejaVuSerif.ttf", path + ".new");
  ASSERT_EQ(rename((path + ".new").c_str(), path.c_str()), 0);
  EXPECT_EQ(box(path.c_str()), box((kDejaVu + "/DejaVuSerif.ttf").c_str()));
  EXPECT_NE(box(path.c_str()), first);
}

// A TrueType collection holding the one font of `ttf`: the collection's
// header, then the font with its table offsets moved past that header.
std::vector<unsigned char> collectionOf(std::vector<unsigned char> ttf) {
  const auto get32 = [&](size_t at) {
    return uint32_t{ttf[at]} << 24 | uint32_t{ttf[at + 1]} << 16 | uint32_t{ttf[at + 2]} << 8 | ttf[at + 3];
  };
  const auto put32 = [](std::vector<unsigned char> &b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; i++) b[at + i] = static_cast<unsigned char>(v >> (24 - 8 * i));
  };
  const size_t tables = size_t{ttf[4]} << 8 | ttf[5];
  for (size_t t = 0; t < tables; t++) put32(ttf, 12 + 16 * t + 8, get32(12 + 16 * t + 8) + 16);
  std::vector<unsigned char> ttc(16);
  put32(ttc, 0, 0x74746366);  // "ttcf"
  put32(ttc, 4, 0x00010000);
  put32(ttc, 8, 1);
  put32(ttc, 12, 16);
  ttc.insert(ttc.end(), ttf.begin(), ttf.end());
  return ttc;
}

// In a font directory a name is N as it stands when it ends in .ttf, .otf
// or .ttc (any case), else N.ttf, N.otf, N.ttc; the first directory that
// has one of them wins.
TEST_F(Text, FontFileNamesInAFontDirectory) {
  kt::TempDir one, two;
  const std::string sans = kDejaVu + "/DejaVuSans.ttf", serif = kDejaVu + "/DejaVuSerif.ttf",
                    mono = kDejaVu + "/DejaVuSansMono.ttf";
  copyFile(serif, one / "face.ttf");
  copyFile(mono, one / "face.otf");  // found only after face.ttf
  copyFile(mono, one / "open.otf");
  kt::writeFile(one / "coll.ttc", collectionOf(kt::readFile(sans)));
  copyFile(serif, one / "Upper.TTF");
  copyFile(mono, one / "dotted.ttf.ttf");  // dotted.ttf is no file, so this one
  copyFile(serif, two / "later.ttf");
  copyFile(sans, two / "open.ttf");  // one's open.otf comes first
  setenv("KROFONTPATH", (one.path() + ":" + two.path()).c_str(), 1);
  ASSERT_NE(box(serif.c_str()), box(mono.c_str()));
  ASSERT_NE(box(serif.c_str()), box(sans.c_str()));
  ASSERT_NE(box(mono.c_str()), box(sans.c_str()));
  const FontCase cases[] = {
      {"face", serif},       {"face.ttf", serif},  {"face.otf", mono}, {"open", mono},
      {"open.otf", mono},    {"coll", sans},       {"coll.ttc", sans}, {"later", serif},
      {"Upper.TTF", serif},  {"dotted.ttf", mono}, {"open.ttf", sans}, {"upper", ""},
      {"face.ttc", ""},
  };
  expectFonts(cases);
}

// Through fontconfig (the tests' own configuration, two fonts): a family
// is taken only when the name stands for it, compared as fontconfig
// compares names, never a look-alike; a generic family takes fontconfig's
// answer.
TEST_F(Text, FontconfigOnlyForMetricCompatibleFamilies) {
  setenv("KROFONTPATH", "/nonexistent", 1);
  // Fontconfig would offer its default sans for any name: not taken.
  EXPECT_TRUE(box("no-such-family-at-all").empty());
  const std::string serif = kTestFonts + "/DejaVuSerif.ttf", mono = kTestFonts + "/DejaVuSansMono.ttf";
  ASSERT_NE(box(serif.c_str()), box(mono.c_str()));
  const FontCase cases[] = {
      // Bound "same" to DejaVu Serif, as fonts-urw-base35 binds Times to Nimbus Roman.
      {"times", serif},
      {"Testimes", serif},
      // The family itself, ignoring case and blanks.
      {"DejaVu Serif", serif},
      {"dejavuserif", serif},
      {"DEJAVU SANS  MONO", mono},
      {"DejaVuSansMono", mono},
      // Through a weak alias to Courier New, bound "same" to DejaVu Sans
      // Mono (as Times reaches Liberation Serif); fontconfig's best match
      // is DejaVu Serif, which a local rule prefers.
      {"courier", mono},
      {"Courier New", mono},
      // Generic families: fontconfig's answer.
      {"serif", serif},
      {"Serif", serif},
      {"sans", mono},
      {"sans-serif", mono},
      {"monospace", mono},
      // Only a weak fallback to sans-serif (helvetica), or no rule at all:
      // whatever fontconfig offers is a look-alike.
      {"helvetica", ""},
      {"DejaVu", ""},
      {"DejaVu Sans", ""},
      {"cursive", ""},
  };
  expectFonts(cases);
  // Asked again (the answer is kept): the same.
  EXPECT_EQ(box("times"), box(serif.c_str()));
  EXPECT_TRUE(box("helvetica").empty());
}

}  // namespace
