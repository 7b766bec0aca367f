// TrueType text: the measured box against the drawn ink, blending, clipping,
// palette images, font lookup and the error texts. Fonts come from Debian's
// fonts-dejavu-core through KROFONTPATH; whatever reaches fontconfig meets
// the tests' own configuration (tests/fontconfig), never the machine's.
#include <sys/stat.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "kro_internal.h"
#include "test_util.h"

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
void PrintTo(const InkCase &c, std::ostream *os) { *os << '"' << c.text << "\" " << c.points; }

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
                                           InkCase{"  lead", 18}));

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
  struct {
    const char *name;
    std::string font;  // empty: not found
  } cases[] = {
      {"face", serif},       {"face.ttf", serif},  {"face.otf", mono}, {"open", mono},
      {"open.otf", mono},    {"coll", sans},       {"coll.ttc", sans}, {"later", serif},
      {"Upper.TTF", serif},  {"dotted.ttf", mono}, {"open.ttf", sans}, {"upper", ""},
      {"face.ttc", ""},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    if (c.font.empty()) {
      int b[8];
      EXPECT_STREQ(measure(b, c.name, 20, 0, 50, "x"), ("font not found: " + std::string(c.name)).c_str());
    } else {
      EXPECT_EQ(box(c.name), box(c.font.c_str()));
    }
  }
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
  struct {
    const char *name;
    std::string font;  // empty: "font not found: NAME"
  } cases[] = {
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
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    if (c.font.empty()) {
      int b[8];
      EXPECT_STREQ(measure(b, c.name, 20, 0, 50, "x"), ("font not found: " + std::string(c.name)).c_str());
    } else {
      EXPECT_EQ(box(c.name), box(c.font.c_str()));
    }
  }
  // Asked again (the answer is kept): the same.
  EXPECT_EQ(box("times"), box(serif.c_str()));
  EXPECT_TRUE(box("helvetica").empty());
}

}  // namespace
