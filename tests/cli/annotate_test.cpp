// annotate run as a user runs it: the usage text, every message and exit
// status, the files each run leaves, and the pixels it draws (placement,
// alignment, line stacking and colours, against the library drawing the
// same text itself). Fonts from Debian's fonts-dejavu-core via KROFONTPATH;
// the runs see the tests' own fontconfig configuration (tests/fontconfig),
// so a name that reaches fontconfig finds the same font on every machine.
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "jpeg_markers.h"
#include "run_tool.h"
#include "test_util.h"

// After stdio: jpeglib.h uses FILE and size_t without including them.
#include <setjmp.h>
#include <jpeglib.h>

namespace {

using kt::Image;

// SetUp looks here for DejaVuSans.ttf and then makes this directory KROFONTPATH, so scripts and
// library calls alike can name the font as plain DejaVuSans.
const std::string kDejaVu = "/usr/share/fonts/truetype/dejavu";
const std::string kTestFonts = std::string(KRO_TEST_DATA) + "/fonts";
const std::string kTestConfig = std::string(KRO_TEST_DATA) + "/../fontconfig";
// Compared whole with standard error, so a change to the tool's usage text, even to a line break,
// has to be made here too.
const std::string kUsage =
    "Usage: annotate imagein.jpg imageout.jpg\n\n"
    "Standard input should consist of\n"
    "lines in the following formats:\n"
    "color r g b (0-255 each) [a (0-127, 0 is opaque)]\n"
    "font fontname\n"
    "size pointsize\n"
    "align (left|right|center)\n"
    "move x y\n"
    "text actual-output-text\n\n"
    "If the file 'paris.ttf' exists in /usr/share/fonts/truetype or in a\n"
    "location specified in the KROFONTPATH environment variable, 'font paris' is\n"
    "sufficient. You may also specify the full, rooted path of a font file.\n";

Image filled(int sx, int sy, int color) {
  Image im(kroImageCreateTrueColor(sx, sy));
  for (int y = 0; y < sy; y++)
    for (int x = 0; x < sx; x++) kroImageSetPixel(im.get(), x, y, color);
  return im;
}

// The quality must equal the one annotate writes with, because the tests compare whole files byte
// for byte. The image is only borrowed.
std::vector<unsigned char> jpegBytes(kroImagePtr im) {
  return kt::encode([&](FILE *f) { kroImageJpeg(im, f, 95); });
}

// Gives null when the file cannot be opened, which lets tests use it as a check that an output
// exists and decodes.
Image readJpeg(const std::string &path) {
  FILE *f = fopen(path.c_str(), "rb");
  if (!f) return nullptr;
  Image im(kroImageCreateFromJpeg(f));
  fclose(f);
  return im;
}

// Googletest builds a new fixture for each test, so each starts with its own directory and the
// same input files, whatever an earlier test overwrote or renamed.
class Annotate : public ::testing::Test {
 protected:
  void SetUp() override {
    // GTEST_SKIP returns from SetUp and the test body is then not run, so a machine without the
    // fonts reports skips instead of failures.
    if (!std::filesystem::exists(kDejaVu + "/DejaVuSans.ttf"))
      GTEST_SKIP() << "fonts-dejavu-core is not installed";
    // Set in the test process itself, because the expected pictures are drawn here by the library
    // and need the same font lookup. Setting it on each SetUp also undoes a test that pointed it
    // elsewhere.
    setenv("KROFONTPATH", kDejaVu.c_str(), 1);
    const Image white = filled(240, 160, kroTrueColorAlpha(255, 255, 255, 0));
    kt::writeFile(dir / "in.jpg", jpegBytes(white.get()));
    const Image black = filled(80, 60, 0);
    kt::writeFile(dir / "black.jpg", jpegBytes(black.get()));
    kt::writeFile(dir / "pic.png", kt::encode([&](FILE *f) { kroImagePng(white.get(), f); }));
    // Three bytes that are no JPEG: as an input it must be refused, and as an existing output it
    // shows whether a failed run left the old contents alone.
    kt::writeFile(dir / "old.jpg", {'o', 'l', 'd'});
  }
  // Runs annotate inside the temporary directory, so relative names in args refer to the fixture's
  // files. The script becomes standard input, and maxBytes is handed on as the limit on file size.
  kt::RunResult run(const std::vector<std::string> &args, const std::string &script, long long maxBytes = -1) {
    kt::RunOptions opt;
    opt.cwd = dir.path();
    opt.input = script;
    opt.maxFileBytes = maxBytes;
    opt.env = {"FONTCONFIG_FILE=" + kTestConfig + "/fonts.conf", "FONTCONFIG_PATH=" + kTestConfig,
               "XDG_DATA_HOME=" KRO_TEST_DATA, "XDG_DATA_DIRS=/nonexistent"};
    return kt::runTool(TOOL_ANNOTATE, args, opt);
  }
  // What annotate must write: the input decoded, `draw` applied, encoded at 95.
  template <class Draw>
  std::vector<unsigned char> expected(const std::string &input, Draw &&draw) {
    // Drawing starts from the decoded file, not from the image SetUp encoded: JPEG is lossy, and
    // annotate too sees only the decoded pixels. The input must be a JPEG that decodes. Call this
    // before a run that overwrites the same input.
    Image im = readJpeg(dir / input);
    draw(im.get());
    return jpegBytes(im.get());
  }
  kt::TempDir dir;
};

// One run of a script: the exact standard error, the exit status, and whether out.jpg must exist
// afterwards. The name becomes part of the test's name, so it must be unique and made of letters,
// digits or underscores.
struct ScriptCase {
  const char *name;
  std::string script;
  std::string err;
  int status;
  bool output;
};
// Found by googletest through argument-dependent lookup, so it must stay in the namespace of
// ScriptCase. Without it a failure would print the struct as raw bytes.
void PrintTo(const ScriptCase &c, std::ostream *os) { *os << c.name; }

class Scripts : public Annotate, public ::testing::WithParamInterface<ScriptCase> {};

TEST_P(Scripts, MessagesStatusesAndOutput) {
  const ScriptCase &c = GetParam();
  // Taken before the run and compared after out.jpg is removed from the later snapshot, so a
  // changed input or a stray temporary file fails the case even when messages and status are
  // right.
  const kt::Snapshot before = kt::snapshot(dir.path());
  const kt::RunResult r = run({"in.jpg", "out.jpg"}, c.script);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, c.err);
  EXPECT_EQ(r.status, c.status);
  kt::Snapshot after = kt::snapshot(dir.path());
  EXPECT_EQ(after.count("out.jpg"), c.output ? 1u : 0u);
  if (c.output) {
    EXPECT_NE(readJpeg(dir / "out.jpg"), nullptr);
  }
  after.erase("out.jpg");
  EXPECT_EQ(after, before);  // nothing else touched, no temporary left
}

const std::string kFont = "font DejaVuSans\n";

INSTANTIATE_TEST_SUITE_P(
    Cases, Scripts,
    ::testing::Values(
        ScriptCase{"EmptyScript", "", "", 0, true},
        ScriptCase{"BlankLinesCountedKeywordsHaveCase", "\n \t \r\nFont DejaVuSans\n", "Bad syntax, line 3\n", 4,
                   false},
        ScriptCase{"UnknownKeyword", kFont + "texts hi\n", "Bad syntax, line 2\n", 4, false},
        ScriptCase{"FontWithoutName", "font\n", "Bad syntax, line 1\n", 4, false},
        ScriptCase{"FontWithOnlyBlanks", "font  \t \n", "Bad syntax, line 1\n", 4, false},
        ScriptCase{"SizeWithoutValue", "size\r\n", "Bad syntax, line 1\n", 4, false},
        ScriptCase{"AlignWithoutValue", "\nalign", "Bad syntax, line 2\n", 4, false},
        ScriptCase{"AlignUnknownWordIgnored", kFont + "align middle\ntext x\n", "", 0, true},
        ScriptCase{"SizeWithoutDigitsIsZero", kFont + "size big\ntext x\n",
                   "font error at line 3: point size out of range\n", 7, false},
        ScriptCase{"SizeFractionTruncated", kFont + "size 12.5\ntext x\n", "", 0, true},
        ScriptCase{"SizeNegative", kFont + "size -4\ntext x\n", "font error at line 3: point size out of range\n",
                   7, false},
        ScriptCase{"SizeHuge", kFont + "size 99999999999999999999\ntext x\n",
                   "font error at line 3: point size out of range\n", 7, false},
        ScriptCase{"ColorTwoNumbers", "color 255 0\n", "Bad color at line 1\n", 2, false},
        ScriptCase{"ColorNothing", "color\n", "Bad syntax, line 1\n", 4, false},
        ScriptCase{"ColorOneBlank", "color \n", "Bad syntax, line 1\n", 4, false},
        ScriptCase{"ColorTwoBlanks", "color  \n", "Bad color at line 1\n", 2, false},
        ScriptCase{"ColorTrailingTextIgnored", "color 1 2 3 4 5 junk\n", "", 0, true},
        ScriptCase{"MoveOneNumber", "\n\nmove 5\n", "Missing coordinates at line 3\n", 3, false},
        ScriptCase{"MoveNothing", "move\n", "Bad syntax, line 1\n", 4, false},
        ScriptCase{"MoveNotNumbers", "move a b\n", "Missing coordinates at line 1\n", 3, false},
        ScriptCase{"MoveThreeNumbers", "move 10 20 30\nmove -5 7\n", "", 0, true},
        ScriptCase{"MissingFont", "font nosuchfont\nsize 20\ntext hi\n",
                   "font error at line 3: font not found: nosuchfont\n", 7, false},
        ScriptCase{"FontWithOnlyALookAlike", "font helvetica\ntext hi\n",
                   "font error at line 2: font not found: helvetica\n", 7, false},
        ScriptCase{"FontFileMissing", "font /no/such/font.ttf\ntext hi\n",
                   "font error at line 2: font not found: /no/such/font.ttf\n", 7, false},
        ScriptCase{"FontTwoWordsTakesTheFirst", "font DejaVuSans nosuchfont\ntext hi\n", "", 0, true},
        ScriptCase{"TextEmptyAndCrLf", kFont + "text\ntext\r\ntext \r\n", "", 0, true},
        ScriptCase{"OffImageText", kFont + "move -100000 -100000\ntext far away\nmove 2147483647 5\ntext edge\n", "",
                   0, true},
        ScriptCase{"LongLineIsTwoReads", kFont + "text " + std::string(1495, 'a') + "\n", "Bad syntax, line 3\n", 4,
                   false},
        ScriptCase{"LongLineSecondReadIsAKeyword",
                   kFont + "text" + std::string(1019, ' ') + "move 3 4\ntext ok\n", "", 0, true},
        ScriptCase{"ErrorAfterDrawingLeavesNoOutput", kFont + "text drawn\nbogus\n", "Bad syntax, line 3\n", 4,
                   false}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(Annotate, OperandCountGivesUsageAndTouchesNothing) {
  const kt::Snapshot before = kt::snapshot(dir.path());
  // None, one and three operands, the counts around the two that are accepted.
  for (const auto &args : std::vector<std::vector<std::string>>{{}, {"in.jpg"}, {"in.jpg", "a.jpg", "b.jpg"}}) {
    const kt::RunResult r = run(args, "text never read\n");
    EXPECT_EQ(r.err, kUsage);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.status, 1);
  }
  EXPECT_EQ(kt::snapshot(dir.path()), before);
}

TEST_F(Annotate, InputAndOutputFailures) {
  // The script is valid in each case, so the failure can come only from the operands: 2 for an
  // input that cannot be opened, 3 for one that does not decode, 5 for an output that cannot be
  // created.
  struct {
    std::vector<std::string> args;
    std::string err;
    int status;
  } cases[] = {
      {{"missing.jpg", "out.jpg"}, "Couldn't open missing.jpg\n", 2},
      {{"pic.png", "out.jpg"}, "pic.png did not load properly\n", 3},
      {{"old.jpg", "out.jpg"}, "old.jpg did not load properly\n", 3},
      {{"-", "out.jpg"}, "Couldn't open -\n", 2},  // a name, not standard input
      {{"in.jpg", "nodir/out.jpg"}, "Cannot create nodir/out.jpg\n", 5},
      {{"in.jpg", "."}, "Cannot create .\n", 5},
  };
  // Taken once for the whole loop, so something left behind by one case also fails those after it.
  const kt::Snapshot before = kt::snapshot(dir.path());
  for (const auto &c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args[1]);
    const kt::RunResult r = run(c.args, kFont + "text read first\n");
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(kt::snapshot(dir.path()), before);
  }
}

TEST_F(Annotate, DashIsAPlainFileName) {
  // Makes a file really called "-", where the failure table uses the same operand with no such
  // file present.
  ASSERT_EQ(rename((dir / "in.jpg").c_str(), (dir / "-").c_str()), 0);
  const kt::RunResult r = run({"-", "-"}, "");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(readJpeg(dir / "-"), nullptr);
}

TEST_F(Annotate, OutputMayBeTheInput) {
  // Worked out before the run, which replaces in.jpg. The script sets neither size nor colour, so
  // the match also pins the defaults: 12 points and colour 0, opaque black.
  const auto want = expected("in.jpg", [](kroImagePtr im) {
    kroImageStringFT(im, nullptr, 0, "DejaVuSans", 12, 0, 10, 30, "in place");
  });
  const kt::RunResult r = run({"in.jpg", "in.jpg"}, kFont + "move 10 30\ntext in place\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(kt::readFile(dir / "in.jpg"), want);
}

// Mended: a write that fails (here a file size limit) is reported and the
// file that stood there, the input itself, stays as it was.
TEST_F(Annotate, FailedWriteIsReportedAndKeepsTheOldFile) {
  const kt::Snapshot before = kt::snapshot(dir.path());
  for (const char *target : {"in.jpg", "old.jpg"}) {
    SCOPED_TRACE(target);
    // The 300-byte limit must stay below the size of the encoded picture, or the write would
    // succeed and the test would check nothing.
    const kt::RunResult r = run({"in.jpg", target}, kFont + "text x\n", 300);
    EXPECT_EQ(r.err, std::string("Cannot create ") + target + "\n");
    EXPECT_EQ(r.status, 5);
    EXPECT_EQ(kt::snapshot(dir.path()), before);
  }
}

TEST_F(Annotate, EmptyScriptReencodesAt95) {
  // Blank lines are no commands, so the result must equal a plain decode and encode, with no font
  // needed.
  const kt::RunResult r = run({"in.jpg", "out.jpg"}, "\n\n");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(kt::readFile(dir / "out.jpg"), expected("in.jpg", [](kroImagePtr) {}));
}

// ---- What is drawn where ------------------------------------------------------

int measuredWidth(const char *text, int points, int x, int y) {
  // With no image the call only fills the bounding box. At angle 0, b[0] and b[2] are the x of the
  // lower left and lower right corners. A null return means success.
  int b[8];
  EXPECT_EQ(kroImageStringFT(nullptr, b, 0, "DejaVuSans", points, 0, x, y, text), nullptr);
  return b[2] - b[0];
}
int measuredHeight(const char *text, int points) {
  int b[8];
  EXPECT_EQ(kroImageStringFT(nullptr, b, 0, "DejaVuSans", points, 0, 0, 0, text), nullptr);
  // Lower left y minus upper left y; y grows downwards, so the height comes out positive.
  return b[1] - b[7];
}

TEST_F(Annotate, AlignmentAgainstThePenX) {
  struct {
    const char *align;
    int (*rx)(int x, int width);
  } cases[] = {{"left", [](int x, int) { return x; }},
               {"center", [](int x, int w) { return x - w / 2; }},
               {"right", [](int x, int w) { return x - w; }}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.align);
    const int w = measuredWidth("Aligned", 18, 120, 50);
    const int w2 = measuredWidth("again", 18, 120, 50 + measuredHeight("Aligned", 18));
    // The second line moves down by the first line's measured height, while its x is worked out
    // again from 120 with its own width. Had the pen kept the shifted x of the first line, center
    // and right would differ here.
    const int y2 = 50 + measuredHeight("Aligned", 18);
    const auto want = expected("in.jpg", [&](kroImagePtr im) {
      kroImageStringFT(im, nullptr, 0, "DejaVuSans", 18, 0, c.rx(120, w), 50, "Aligned");
      kroImageStringFT(im, nullptr, 0, "DejaVuSans", 18, 0, c.rx(120, w2), y2, "again");
    });
    const kt::RunResult r = run({"in.jpg", "out.jpg"},
                                kFont + "size 18\nalign " + c.align + "\nmove 120 50\ntext Aligned\ntext again\n");
    EXPECT_EQ(r.err, "");
    ASSERT_EQ(r.status, 0);
    EXPECT_EQ(kt::readFile(dir / "out.jpg"), want);
  }
}

TEST_F(Annotate, LinesStackByTheMeasuredHeight) {
  // Different glyphs, different heights: "ace" has no ascender or descender.
  const int h1 = measuredHeight("ace", 20), h2 = measuredHeight("Tall yg", 20);
  // With equal heights the test could not tell measured stacking from a fixed line step.
  ASSERT_LT(h1, h2);
  const auto want = expected("in.jpg", [&](kroImagePtr im) {
    kroImageStringFT(im, nullptr, 0, "DejaVuSans", 20, 0, 5, 30, "ace");
    kroImageStringFT(im, nullptr, 0, "DejaVuSans", 20, 0, 5, 30 + h1, "Tall yg");
    kroImageStringFT(im, nullptr, 0, "DejaVuSans", 20, 0, 5, 30 + h1 + h2, "ace");
    // If h1 were 15 and h2 25, the four baselines would be 30, 45, 70 and 85. The bare "text" in
    // the script adds no step. The tab after "text" is a separator like a blank, and only one
    // separator is dropped, so the second blank before "lead" is drawn.
    kroImageStringFT(im, nullptr, 0, "DejaVuSans", 20, 0, 5, 30 + h1 + h2 + h1, " lead");
  });
  const kt::RunResult r = run({"in.jpg", "out.jpg"},
                              kFont + "size 20\nmove 5 30\ntext ace\ntext Tall yg\ntext\ntext\tace\ntext  lead\n");
  EXPECT_EQ(r.err, "");
  ASSERT_EQ(r.status, 0);
  EXPECT_EQ(kt::readFile(dir / "out.jpg"), want);
}

// The colour command's arithmetic, seen in the middle of a full block.
TEST_F(Annotate, ColorPacking) {
  // Expected values are the colour blended over white. Alpha 64 of 127 lets through 255 * 64 /
  // 127, about 129, of the white under black. Red 256 shifted left by 16 is 1 << 24, the lowest
  // alpha bit, and 255 * 1 / 127 is about 2. A blue of -1 sets the alpha bits as well, so the
  // white stays.
  struct {
    const char *color;
    int r, g, b;
  } cases[] = {
      {"255 0 0", 255, 0, 0},
      {"0 0 0 64", 129, 129, 129},
      {"256 0 0", 2, 2, 2},        // red 256 is alpha 1: black, almost opaque
      {"0 0 -1", 255, 255, 255},   // all bits set: fully transparent
      {"0 0 0 64\ncolor 255 255 0", 255, 255, 0},  // alpha does not carry over
      {"0 128 0 0 9", 0, 128, 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.color);
    // The three escaped bytes are U+2588, the full block, in UTF-8. The colour string may hold a
    // newline and so carry a second command.
    const kt::RunResult r = run({"in.jpg", "out.jpg"},
                                kFont + "size 30\nmove 10 60\ncolor " + c.color + "\ntext \xe2\x96\x88\n");
    ASSERT_EQ(r.status, 0) << r;
    Image out = readJpeg(dir / "out.jpg");
    ASSERT_NE(out, nullptr);
    // 15 pixels right of the pen and 15 above the baseline, well inside a 30-point block, away
    // from blended edges. The tolerance of 4 below allows for JPEG loss.
    const int p = kroImageGetPixel(out.get(), 25, 45);
    EXPECT_NEAR(kroTrueColorGetRed(p), c.r, 4);
    EXPECT_NEAR(kroTrueColorGetGreen(p), c.g, 4);
    EXPECT_NEAR(kroTrueColorGetBlue(p), c.b, 4);
  }
}

// ---- Metadata -------------------------------------------------------------------

using Marker = kt::JpegMarker;

// Every APPn and COM marker of a file as libjpeg itself reads them, in order.
std::vector<Marker> markersOf(const std::vector<unsigned char> &bytes) {
  std::vector<Marker> got = kt::jpegMarkers(bytes);
  // Records a failure but still returns the empty list, so callers assert on the size before they
  // index or erase.
  if (got.empty()) ADD_FAILURE() << "libjpeg cannot read the file, or it has no markers";
  return got;
}

// A phone's picture (EXIF orientation 6 with a thumbnail, an sRGB profile, a
// comment; made by Pillow, see tests/data/jpeg): the annotated file carries
// the same markers byte for byte after its own JFIF marker, and the text
// lands at the stored pixels' coordinates, not the rotated view's.
TEST_F(Annotate, KeepsExifIccAndComments) {
  const std::vector<unsigned char> photo = kt::readFile(KRO_TEST_DATA "/jpeg/exif_icc.jpg");
  ASSERT_FALSE(photo.empty());
  kt::writeFile(dir / "photo.jpg", photo);
  std::vector<Marker> want = markersOf(photo);
  // JFIF, EXIF, ICC profile and comment. These two checks must be fatal, since the lines after
  // them erase the first marker and index the rest.
  ASSERT_EQ(want.size(), 4u);
  ASSERT_EQ(want[0].code, JPEG_APP0);  // Pillow's JFIF: the encoder writes its own
  want.erase(want.begin());
  EXPECT_EQ(want[0].code, JPEG_APP0 + 1);
  EXPECT_EQ(want[1].code, JPEG_APP0 + 2);
  EXPECT_EQ(want[2].code, JPEG_COM);

  const auto drawn = expected("photo.jpg", [](kroImagePtr im) {
    kroImageStringFT(im, nullptr, 0, "DejaVuSans", 10, 0, 4, 20, "Hi");
  });
  const kt::RunResult r = run({"photo.jpg", "out.jpg"}, "font DejaVuSans\nsize 10\nmove 4 20\ntext Hi\n");
  EXPECT_EQ(r.err, "");
  ASSERT_EQ(r.status, 0);
  const std::vector<unsigned char> out = kt::readFile(dir / "out.jpg");
  // The expected bytes come from the library's own decode and encode, so equality here means the
  // markers travel with the image through the library. The comparison with the photo's markers
  // below then shows that they are the right ones.
  EXPECT_EQ(out, drawn);
  std::vector<Marker> got = markersOf(out);
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got[0].code, JPEG_APP0);
  got.erase(got.begin());
  EXPECT_EQ(got, want);
  // A second generation keeps them too.
  EXPECT_EQ(run({"out.jpg", "again.jpg"}, "").status, 0);
  std::vector<Marker> again = markersOf(kt::readFile(dir / "again.jpg"));
  ASSERT_FALSE(again.empty());
  // The first marker is the encoder's own JFIF again, left out on both sides of the comparison.
  again.erase(again.begin());
  EXPECT_EQ(again, want);
}

// The default font, times, through fontconfig: the tests' configuration
// binds Times "same" to DejaVu Serif, as fonts-urw-base35 binds it to
// Nimbus Roman.
TEST_F(Annotate, TimesThroughFontconfigWhenCompatible) {
  // A full path, so the expected picture is drawn without any lookup by name.
  const std::string serif = kTestFonts + "/DejaVuSerif.ttf";
  const auto want = expected("in.jpg", [&](kroImagePtr im) {
    kroImageStringFT(im, nullptr, 0, serif.c_str(), 12, 0, 10, 40, "Default font");
  });
  // Takes the DejaVu directory out of the search, so the default name has to be resolved by
  // fontconfig. The next SetUp puts the variable back.
  setenv("KROFONTPATH", "/nonexistent", 1);
  const kt::RunResult r = run({"in.jpg", "out.jpg"}, "move 10 40\ntext Default font\n");
  EXPECT_EQ(r.err, "");
  ASSERT_EQ(r.status, 0);
  EXPECT_EQ(kt::readFile(dir / "out.jpg"), want);
}

// Standard input that cannot be read (here a directory) is no script: a
// message of its own, the script's status, and no output.
TEST_F(Annotate, UnreadableScriptWritesNothing) {
  // One target that does not exist and must not appear, and one that does and must keep its bytes.
  for (const char *target : {"out.jpg", "old.jpg"}) {
    SCOPED_TRACE(target);
    const kt::Snapshot before = kt::snapshot(dir.path());
    kt::RunOptions opt;
    opt.cwd = dir.path();
    // Goes round run(), which feeds a script. The shell opens the directory / as standard input,
    // which succeeds, but reading from it fails. The tool's path arrives as $0 and the target as
    // $1, so neither needs quoting into the command, and exec makes the status seen here the
    // tool's own.
    const kt::RunResult r =
        kt::runTool("/bin/sh", {"-c", "exec \"$0\" in.jpg \"$1\" < /", TOOL_ANNOTATE, target}, opt);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "Cannot read the script at line 1\n");
    EXPECT_EQ(r.status, 4);
    EXPECT_EQ(kt::snapshot(dir.path()), before);
  }
}

}  // namespace
