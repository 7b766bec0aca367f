// imagematch: the command line, the order files are opened in, every
// message and status, and the exact report for pairs of GIF files.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "gif_writer.h"
#include "kro.h"
#include "run_tool.h"
#include "test_util.h"

namespace {

// Each expected text is compared whole with what the tool printed, so spelling, prefix and the
// closing newline all count. The % lines carry the verdict and the - lines the reasons.
const std::string kUsage = "Usage: imagematch filename.gif filename.gif\n";
const std::string kOk = "%imagematch: OK\n";
const std::string kBad = "%imagematch: ERROR images differ: BAD\n";
// Expected when the colours of the pixels agree but the number of palette entries, the interlacing
// or an unused transparent index does not. Only the palette count adds a reason line of its own.
const std::string kWarn = "%imagematch: WARNING images differ: WARNING - Probably OK\n";
const std::string kSizes = "-imagematch: INFO image sizes differ\n";
const std::string kPixels = "-imagematch: INFO actual colours of pixels differ\n";

// The count of the first file comes first: 16 against 256 and 256 against 16 are separate cases
// below, so a swap would show.
std::string paletteLine(int a, int b) {
  return "-imagematch: INFO number of pallette entries differ " + std::to_string(a) + " Vs. " +
         std::to_string(b) + "\n";
}

// A 12x9 picture over the first 6 entries of a palette of `colors`.
kt::Image picture(int sx = 12, int sy = 9, int colors = 16) {
  kt::Image im(kroImageCreate(sx, sy));
  // Entry i gets the same colour whatever the palette size, so pictures made with 16 and 256
  // colours still agree on the six entries that are drawn. Green is 255 - i, which keeps all
  // entries distinct.
  for (int i = 0; i < colors; i++) kroImageColorAllocateAlpha(im.get(), i * 15, 255 - i, (i * 7) & 0xFF, 0);
  // The index depends only on the position, so a picture of another size agrees with this one
  // wherever both have pixels. Pixel (11, 8) gets (11 + 16) % 6 = 3.
  for (int y = 0; y < sy; y++)
    for (int x = 0; x < sx; x++) kroImageSetPixel(im.get(), x, y, (x + 2 * y) % 6);
  return im;
}

// ---- Command line and failures ----------------------------------------------

struct PathCase {
  // Becomes part of the test name, so it must be unique in the suite and hold only letters, digits
  // and underscores.
  std::string name;
  std::vector<std::string> args;  // "@good" and "@text" name files in the temp dir
  std::string err;
  int status;
  std::string out;
};

// GoogleTest finds this by argument lookup, so it must stay in the namespace of the type. Without
// it a failure would print the raw bytes of the case.
void PrintTo(const PathCase &c, std::ostream *os) { *os << c.name; }

class ImagematchPaths : public ::testing::TestWithParam<PathCase> {};

TEST_P(ImagematchPaths, MessagesAndStatus) {
  kt::TempDir dir;
  kt::writeFile(dir / "good.gif", kt::gifOf(picture().get()));
  // This file exists and can be opened, so it gets as far as the format check.
  kt::writeFile(dir / "text.gif", {'n', 'o', 't', ' ', 'a', ' ', 'G', 'I', 'F', '\n'});
  std::vector<std::string> args;
  for (std::string a : GetParam().args) {
    // True only for a leading @: "@good" becomes good.gif in the temp directory, while
    // "missing.gif", "." and the empty name go to the tool unchanged.
    if (a.rfind("@", 0) == 0) a = dir / (a.substr(1) + ".gif");
    args.push_back(a);
  }
  // Taken after the two files are written and before the run, so any difference later comes from
  // the tool.
  const kt::Snapshot before = kt::snapshot(dir.path());
  kt::RunOptions opt;
  // Relative names such as "missing.gif" and "." are looked up here and not where the tests were
  // started.
  opt.cwd = dir.path();
  const kt::RunResult r = kt::runTool(TOOL_IMAGEMATCH, args, opt);
  EXPECT_EQ(r.out, GetParam().out) << r;
  EXPECT_EQ(r.err, GetParam().err) << r;
  EXPECT_EQ(r.status, GetParam().status) << r;
  EXPECT_EQ(kt::snapshot(dir.path()), before);
}

// The cases pin the order of checks: argument count, then opening and format of the first file,
// then the same for the second. A directory counts as a wrong format, not as a missing file.
INSTANTIATE_TEST_SUITE_P(
    Cli, ImagematchPaths,
    ::testing::Values(
        PathCase{"no_arguments", {}, kUsage, 1, ""}, PathCase{"one_argument", {"@good"}, kUsage, 1, ""},
        PathCase{"three_arguments", {"@good", "@good", "@good"}, kUsage, 1, ""},
        // Usage is checked before anything is opened.
        PathCase{"one_missing_argument", {"missing.gif"}, kUsage, 1, ""},
        // The second file is never opened when the first fails.
        PathCase{"both_missing", {"missing.gif", "missing2.gif"}, "Input file does not exist!\n", 1, ""},
        PathCase{"first_missing", {"missing.gif", "@good"}, "Input file does not exist!\n", 1, ""},
        PathCase{
            "first_not_gif_second_missing", {"@text", "missing.gif"}, "Input is not in GIF format!\n", 1, ""},
        PathCase{"first_not_gif", {"@text", "@good"}, "Input is not in GIF format!\n", 1, ""},
        PathCase{"first_is_directory", {".", "@good"}, "Input is not in GIF format!\n", 1, ""},
        PathCase{"first_empty_name", {"", "@good"}, "Input file does not exist!\n", 1, ""},
        PathCase{"second_missing", {"@good", "missing.gif"}, "Input file 2 does not exist!\n", 1, ""},
        PathCase{"second_not_gif", {"@good", "@text"}, "Input 2 is not in GIF format!\n", 1, ""},
        PathCase{"second_is_directory", {"@good", "."}, "Input 2 is not in GIF format!\n", 1, ""},
        PathCase{"same_file_twice", {"@good", "@good"}, "", 0, kOk}),
    [](const auto &info) { return info.param.name; });

TEST(ImagematchFiles, UnreadableFirstFile) {
  // Permission bits do not stop root, so the open would succeed and the expected message would not
  // come.
  if (geteuid() == 0) GTEST_SKIP() << "root reads any file";
  kt::TempDir dir;
  kt::writeFile(dir / "a.gif", kt::gifOf(picture().get()));
  chmod((dir / "a.gif").c_str(), 0);
  const kt::RunResult r = kt::runTool(TOOL_IMAGEMATCH, {dir / "a.gif", dir / "a.gif"});
  // The same message as for a missing file, and without a 2, since the first argument already
  // fails.
  EXPECT_EQ(r.err, "Input file does not exist!\n") << r;
  EXPECT_EQ(r.status, 1);
}

TEST(ImagematchFiles, ClassicTwinsInterlacedAndNot) {
  const std::string d = std::string(KRO_TEST_DATA) + "/gif/";
  const kt::RunResult r = kt::runTool(TOOL_IMAGEMATCH, {d + "treescap.gif", d + "treescap-interlaced.gif"});
  EXPECT_EQ(r.out, kWarn) << r;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
}

TEST(ImagematchFiles, ClassicFilesOfDifferentSizesAndPalettes) {
  const std::string d = std::string(KRO_TEST_DATA) + "/gif/";
  const kt::RunResult r = kt::runTool(TOOL_IMAGEMATCH, {d + "porsche.gif", d + "gifgrid.gif"});
  // Reasons follow the verdict in a fixed order: sizes, palette, pixels. Status stays 0 although
  // the images differ, because 1 is kept for runs that fail.
  EXPECT_EQ(r.out, kBad + kSizes + paletteLine(32, 8) + kPixels) << r;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
}

// treescap.gif with its table cut out reads with a grey ramp: it matches
// itself, and against the coloured original only the colours differ.
TEST(ImagematchFiles, NoColourTable) {
  const std::string d = std::string(KRO_TEST_DATA) + "/gif/";
  // The second case has no palette line, so the grey ramp must count as many entries as the table
  // of treescap.gif.
  const struct {
    std::string first, second, out;
  } cases[] = {
      {"no_colour_table.gif", "no_colour_table.gif", kOk},
      {"no_colour_table.gif", "treescap.gif", kBad + kPixels},
  };
  for (const auto &c : cases) {
    const kt::RunResult r = kt::runTool(TOOL_IMAGEMATCH, {d + c.first, d + c.second});
    EXPECT_EQ(r.out, c.out) << c.second << "\n" << r;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
  }
}

// A report that cannot be written is a failure, not a finished comparison.
TEST(ImagematchFiles, ReportToAFullDevice) {
  kt::TempDir dir;
  kt::writeFile(dir / "a.gif", kt::gifOf(picture().get()));
  // Opening this device works but writing to it fails with a full disk error, which buffered
  // output may meet only when it is flushed.
  const int full = open("/dev/full", O_WRONLY);
  if (full < 0) GTEST_SKIP() << "no /dev/full";
  kt::RunOptions opt;
  opt.stdoutFd = full;
  const kt::RunResult r = kt::runTool(TOOL_IMAGEMATCH, {dir / "a.gif", dir / "a.gif"}, opt);
  // Closed only after the run, because the tool writes to it.
  close(full);
  EXPECT_EQ(r.err, "Report cannot be written!\n") << r;
  EXPECT_EQ(r.status, 1);
}

// ---- Reports ------------------------------------------------------------------

struct ReportCase {
  std::string name;
  // Functions rather than bytes, so the pictures are built when a test runs and not when the cases
  // are listed.
  std::function<std::vector<unsigned char>()> first, second;
  std::string out;
};

void PrintTo(const ReportCase &c, std::ostream *os) { *os << c.name; }

// Size, palette length and interlacing are arguments; any other difference is made by change,
// which edits the picture before it is encoded.
std::vector<unsigned char> gifWith(const std::function<void(kroImagePtr)> &change, int sx = 12, int sy = 9,
                                   int colors = 16, bool interlace = false) {
  kt::Image im = picture(sx, sy, colors);
  change(im.get());
  return kt::gifOf(im.get(), interlace);
}

const auto kSame = [](kroImagePtr) {};

std::vector<ReportCase> reportCases() {
  auto base = [] { return gifWith(kSame); };
  return {
      {"identical", base, base, kOk},
      {"gif87a_against_gif89a", base, [] { return kt::gifOf(picture().get(), false, false); }, kOk},
      {"reordered_palette", base,
       [] {
         kt::Image src = picture();
         kt::Image im(kroImageCreate(12, 9));
         // Allocating from 15 down puts the colour of old entry i in slot 15 - i, so old index 3
         // becomes 12.
         for (int i = 15; i >= 0; i--)
           kroImageColorAllocateAlpha(im.get(), src->red[i], src->green[i], src->blue[i], 0);
         // Each index is mirrored to match, so every pixel keeps its colour and the report must be
         // OK.
         for (int y = 0; y < 9; y++)
           for (int x = 0; x < 12; x++)
             kroImageSetPixel(im.get(), x, y, 15 - kroImageGetPixel(src.get(), x, y));
         return kt::gifOf(im.get());
       },
       kOk},
      {"one_pixel_changed", base,
       [] { return gifWith([](kroImagePtr im) { kroImageSetPixel(im, 11, 8, 9); }); }, kBad + kPixels},
      {"palette_16_vs_256", base, [] { return gifWith(kSame, 12, 9, 256); }, kWarn + paletteLine(16, 256)},
      {"palette_256_vs_16", [] { return gifWith(kSame, 12, 9, 256); }, base, kWarn + paletteLine(256, 16)},
      {"width_differs", base, [] { return gifWith(kSame, 13, 9); }, kBad + kSizes},
      {"height_differs", base, [] { return gifWith(kSame, 12, 4); }, kBad + kSizes},
      {"all_bits", base,
       [] { return gifWith([](kroImagePtr im) { kroImageSetPixel(im, 0, 0, 7); }, 20, 3, 64); },
       kBad + kSizes + paletteLine(16, 64) + kPixels},
      {"interlaced_vs_not", base, [] { return gifWith(kSame, 12, 9, 16, true); }, kWarn},
      // Index 3 is in the picture: its pixels vanish.
      {"transparent_used_vs_none", base, [] { return gifWith([](kroImagePtr im) { im->transparent = 3; }); },
       kBad + kPixels},
      // Index 12 is in no pixel: only the setting differs.
      {"transparent_unused_vs_none", base,
       [] { return gifWith([](kroImagePtr im) { im->transparent = 12; }); }, kWarn},
      // A frame offset on a larger screen against the same picture drawn
      // whole: the background index fills the rest.
      {"offset_frame_vs_whole",
       [] {
         kt::GifFile f;
         f.sw = 12;
         f.sh = 9;
         kt::Image p = picture();
         // The same 16 colours as the other file, so no palette line is expected.
         for (int i = 0; i < 16; i++)
           f.global.push_back(kt::Rgb{static_cast<unsigned char>(p->red[i]),
                                      static_cast<unsigned char>(p->green[i]),
                                      static_cast<unsigned char>(p->blue[i])});
         // Must equal the index painted outside the frame in the second picture.
         f.background = 5;
         kt::GifFrame fr;
         fr.left = 2;
         fr.top = 1;
         fr.w = 4;
         fr.h = 3;
         // Walks the screen area the frame covers, x 2 to 5 and y 1 to 3, row by row: 4 x 3 = 12
         // pixels.
         for (int y = 1; y < 4; y++)
           for (int x = 2; x < 6; x++)
             fr.pixels.push_back(static_cast<unsigned char>(kroImageGetPixel(p.get(), x, y)));
         f.frames.push_back(fr);
         return kt::writeGif(f);
       },
       [] {
         return gifWith([](kroImagePtr im) {
           for (int y = 0; y < 9; y++)
             for (int x = 0; x < 12; x++)
               if (x < 2 || x >= 6 || y < 1 || y >= 4) kroImageSetPixel(im, x, y, 5);
         });
       },
       kOk},
  };
}

class ImagematchReports : public ::testing::TestWithParam<ReportCase> {};

TEST_P(ImagematchReports, ExactLines) {
  kt::TempDir dir;
  const std::vector<unsigned char> a = GetParam().first(), b = GetParam().second();
  // Stops here if encoding gave nothing; otherwise the tool would be run on an empty file and its
  // error would hide the cause.
  ASSERT_FALSE(a.empty());
  ASSERT_FALSE(b.empty());
  kt::writeFile(dir / "a.gif", a);
  kt::writeFile(dir / "b.gif", b);
  const kt::Snapshot before = kt::snapshot(dir.path());
  const kt::RunResult r = kt::runTool(TOOL_IMAGEMATCH, {dir / "a.gif", dir / "b.gif"});
  EXPECT_EQ(r.out, GetParam().out) << r;
  EXPECT_EQ(r.err, "") << r;
  EXPECT_EQ(r.status, 0) << r;
  EXPECT_EQ(kt::snapshot(dir.path()), before);
}

INSTANTIATE_TEST_SUITE_P(Cli, ImagematchReports, ::testing::ValuesIn(reportCases()),
                         [](const auto &info) { return info.param.name; });

}  // namespace
