// imagemeta as a user runs it: option sequences with their exact reports,
// messages and statuses and what becomes of the file; the reports on every
// kind of PNG against libpng's own reading; and the ways a rewrite can go
// (in place, standard input to standard output, an unwritable or foreign
// working directory, a planted link, a full disk).
#include <fcntl.h>
#include <png.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "kro_internal.h"
#include "run_tool.h"
#include "test_util.h"

namespace {

using Bytes = std::vector<unsigned char>;

const std::string kTool = TOOL_IMAGEMETA;
const std::string kData = std::string(KRO_TEST_DATA) + "/";

const std::string kUsage =
    "Usage: imagemeta [-i y|n ] [-l] [-t index|none ] [-d] pngname.png\n"
    "  -i [y|n]   Turns on/off interlace\n"
    "  -l         Prints the table of color indexes\n"
    "  -t [index] Set the transparent color to the specified index (0-255 or \"none\")\n"
    "  -d         Reports the dimensions and other characteristics of the image.\n"
    "  -a         Prints all alpha channels that are not 100% opaque.\n"
    "\n"
    "If you specify '-' as the input file, stdin/stdout will be used input/output.\n";
const std::string kNoYn = "Error: -i specified without y or n.\n";
const std::string kNoIndex = "Error: -t specified without a color table index.\n";
const std::string kStdoutFailed = "Unable to write to standard output -- exiting\n";

std::string dims(int w, int h, int colors, int transparent, bool interlaced) {
  return "Width: " + std::to_string(w) + " Height: " + std::to_string(h) + " Colors: " +
         std::to_string(colors) + "\nFirst 100% transparent index: " +
         (transparent == -1 ? std::string("none") : std::to_string(transparent)) +
         "\nInterlaced: " + (interlaced ? "yes" : "no") + "\n";
}

// The temporary name carries the pid, which a test cannot know in advance.
std::string withoutPid(const std::string &s) {
  return std::regex_replace(s, std::regex("imagemeta\\.tmp[0-9]+"), "imagemeta.tmpPID");
}
const std::string kUnableTemp = "Unable to write to imagemeta.tmpPID -- exiting\n";

kt::Image readPng(const std::string &path) {
  FILE *f = fopen(path.c_str(), "rb");
  if (!f) return nullptr;
  kt::Image im(kroImageCreateFromPng(f));
  fclose(f);
  return im;
}

kt::Image decodeBytes(const std::string &bytes) {
  return kt::decode(Bytes(bytes.begin(), bytes.end()), kroImageCreateFromPng);
}

// Same size, kind, palette colours and pixels; alpha is the caller's to check.
::testing::AssertionResult samePicture(kroImagePtr a, kroImagePtr b) {
  if (!a || !b) return ::testing::AssertionFailure() << "no image";
  if (a->sx != b->sx || a->sy != b->sy || a->trueColor != b->trueColor ||
      a->colorsTotal != b->colorsTotal)
    return ::testing::AssertionFailure() << "size, kind or palette size differs";
  for (int i = 0; i < a->colorsTotal; i++)
    if (a->red[i] != b->red[i] || a->green[i] != b->green[i] || a->blue[i] != b->blue[i])
      return ::testing::AssertionFailure() << "palette entry " << i;
  for (int y = 0; y < a->sy; y++)
    for (int x = 0; x < a->sx; x++)
      if ((kroImageGetPixel(a, x, y) & 0xFFFFFF) != (kroImageGetPixel(b, x, y) & 0xFFFFFF))
        return ::testing::AssertionFailure() << "pixel " << x << ", " << y;
  return ::testing::AssertionSuccess();
}

void copyFixture(const std::string &from, const std::string &to) {
  kt::writeFile(to, kt::readFile(kData + from));
  chmod(to.c_str(), 0644);
}

// ---- Option sequences, one row per run ------------------------------------

// The fixtures every case starts with. pal: 4-bit palette, 15 colours, no
// transparency. trns: 2-bit palette, alpha 127 85 42 0, so entry 0 is the
// transparent one. rgb: opaque 8-bit RGB.
void makeFixtures(const kt::TempDir &dir) {
  copyFixture("pngsuite/basn3p04.png", dir / "pal.png");
  copyFixture("pngsuite/tm3n3p02.png", dir / "trns.png");
  copyFixture("pngsuite/basn2c08.png", dir / "rgb.png");
  kt::writeFile(dir / "junk.txt", {'n', 'o', ' ', 'p', 'n', 'g', '\n'});
}

const std::string kPalD = dims(32, 32, 15, -1, false);
const std::string kPalL =
    "Index\tRed\tGreen\tBlue Alpha\n0\t34\t0\t255\t0\n1\t0\t255\t255\t0\n2\t136\t0\t255\t0\n"
    "3\t34\t255\t0\t0\n4\t0\t153\t255\t0\n5\t255\t102\t0\t0\n6\t221\t0\t255\t0\n7\t119\t255\t0\t0\n"
    "8\t255\t0\t0\t0\n9\t0\t255\t153\t0\n10\t221\t255\t0\t0\n11\t255\t0\t187\t0\n12\t255\t187\t0\t0\n"
    "13\t0\t68\t255\t0\n14\t0\t255\t68\t0\n";
const std::string kTrueL = "Truecolor image, no palette entries to list.\n";
const std::string kNoAlpha = "alpha channel information:\nNOT a true color image\n0 alpha channels\n";

struct Row {
  const char *name;
  std::vector<std::string> args;
  std::string out, err;
  int status;
  const char *changed;  // the file the run rewrites, nullptr when none changes
  std::string after;    // its "-d" report as read back
};

void PrintTo(const Row &row, std::ostream *os) { *os << row.name; }

const Row kRows[] = {
    // Usage without opening anything.
    {"no_args", {}, "", kUsage, 0, nullptr, ""},
    {"help_alone", {"--help"}, "", kUsage, 0, nullptr, ""},
    {"help_first_missing_input", {"--help", "-d", "missing.png"}, "", kUsage, 0, nullptr, ""},
    // Input errors.
    {"missing_input", {"-d", "missing.png"}, "", "Error: can't open file missing.png.\n", 1, nullptr, ""},
    {"missing_input_alone", {"missing.png"}, "", "Error: can't open file missing.png.\n", 1, nullptr, ""},
    {"not_png", {"-i", "y", "junk.txt"}, "", "Error: junk.txt is not a valid PNG file.\n", 1, nullptr, ""},
    {"directory_input", {"-d", "."}, "", "Error: . is not a valid PNG file.\n", 1, nullptr, ""},
    {"input_only", {"pal.png"}, "", kUsage, 0, nullptr, ""},
    // Reports.
    {"dims", {"-d", "pal.png"}, kPalD, "", 0, nullptr, ""},
    {"dims_twice", {"-d", "-d", "pal.png"}, kPalD + kPalD, "", 0, nullptr, ""},
    {"list", {"-l", "pal.png"}, kPalL, "", 0, nullptr, ""},
    {"list_truecolour", {"-l", "rgb.png"}, kTrueL, "", 0, nullptr, ""},
    {"alpha_palette", {"-a", "pal.png"}, kNoAlpha, "", 0, nullptr, ""},
    {"alpha_opaque_truecolour", {"-a", "rgb.png"}, "alpha channel information:\n0 alpha channels\n", "", 0,
     nullptr, ""},
    {"dims_truecolour", {"-d", "rgb.png"}, dims(32, 32, 0, -1, false), "", 0, nullptr, ""},
    // Option errors: status 0, the usage text, nothing written.
    {"i_before_input", {"-i", "pal.png"}, "", kNoYn + kUsage, 0, nullptr, ""},
    {"t_before_input", {"-t", "pal.png"}, "", kNoIndex + kUsage, 0, nullptr, ""},
    {"i_upper_case", {"-i", "Y", "pal.png"}, "", kNoYn + kUsage, 0, nullptr, ""},
    {"i_bad_value_stops", {"-i", "x", "-d", "pal.png"}, "", kNoYn + kUsage, 0, nullptr, ""},
    {"unknown_first", {"bogus", "-d", "pal.png"}, "", "Unknown argument: bogus\n" + kUsage, 0, nullptr, ""},
    {"unknown_after_report", {"-d", "bogus", "-d", "pal.png"}, kPalD, "Unknown argument: bogus\n", 0, nullptr,
     ""},
    {"list_then_y", {"-l", "y", "pal.png"}, kPalL, "Unknown argument: y\n", 0, nullptr, ""},
    {"help_after_report", {"-d", "--help", "-d", "pal.png"}, kPalD, kUsage, 0, nullptr, ""},
    {"case_sensitive_option", {"-D", "pal.png"}, "", "Unknown argument: -D\n" + kUsage, 0, nullptr, ""},
    // Rewrites.
    {"interlace_on", {"-i", "y", "pal.png"}, "", "", 0, "pal.png", dims(32, 32, 15, -1, true)},
    {"interlace_on_then_off", {"-i", "y", "-i", "n", "pal.png"}, "", "", 0, "pal.png", kPalD},
    {"interlace_keeps_transparent", {"-i", "y", "trns.png"}, "", "", 0, "trns.png", dims(32, 32, 4, 0, true)},
    {"interlace_truecolour", {"-i", "y", "rgb.png"}, "", "", 0, "rgb.png", dims(32, 32, 0, -1, true)},
    {"interlace_then_report", {"-i", "y", "-d", "pal.png"}, dims(32, 32, 15, -1, true), "", 0, "pal.png",
     dims(32, 32, 15, -1, true)},
    {"interlace_then_help", {"-i", "y", "--help", "pal.png"}, "", kUsage, 0, "pal.png",
     dims(32, 32, 15, -1, true)},
    {"interlace_then_unknown", {"-i", "y", "bogus", "-i", "n", "pal.png"}, "", "Unknown argument: bogus\n", 0,
     "pal.png", dims(32, 32, 15, -1, true)},
    {"interlace_then_i_error", {"-i", "y", "-i", "pal.png"}, "", kNoYn + kUsage, 0, "pal.png",
     dims(32, 32, 15, -1, true)},
    {"transparent_then_t_error", {"-t", "3", "-t", "pal.png"}, "", kNoIndex + kUsage, 0, "pal.png",
     dims(32, 32, 15, 3, false)},
    // "-t": the report after it and the file written agree.
    {"t_index", {"-t", "3", "-d", "pal.png"}, dims(32, 32, 15, 3, false), "", 0, "pal.png",
     dims(32, 32, 15, 3, false)},
    {"t_consumes_option", {"-t", "-d", "pal.png"}, "", "", 0, "pal.png", dims(32, 32, 15, 0, false)},
    {"t_text_is_zero", {"-t", "abc", "-d", "pal.png"}, dims(32, 32, 15, 0, false), "", 0, "pal.png",
     dims(32, 32, 15, 0, false)},
    {"t_last_entry", {"-t", "14", "-d", "pal.png"}, dims(32, 32, 15, 14, false), "", 0, "pal.png",
     dims(32, 32, 15, 14, false)},
    {"t_past_palette", {"-t", "15", "-d", "pal.png"}, kPalD, "", 0, "pal.png", kPalD},
    {"t_above_255", {"-t", "300", "-d", "trns.png"}, dims(32, 32, 4, 0, false), "", 0, "trns.png",
     dims(32, 32, 4, 0, false)},
    {"t_below_minus_one", {"-t", "-2", "-d", "trns.png"}, dims(32, 32, 4, 0, false), "", 0, "trns.png",
     dims(32, 32, 4, 0, false)},
    {"t_none", {"-t", "none", "-d", "trns.png"}, dims(32, 32, 4, -1, false), "", 0, "trns.png",
     dims(32, 32, 4, -1, false)},
    {"t_minus_one", {"-t", "-1", "-d", "trns.png"}, dims(32, 32, 4, -1, false), "", 0, "trns.png",
     dims(32, 32, 4, -1, false)},
    {"t_moves", {"-t", "2", "-d", "-l", "trns.png"},
     dims(32, 32, 4, 2, false) + "Index\tRed\tGreen\tBlue Alpha\n0\t0\t0\t255\t0\n1\t0\t0\t255\t85\n"
                                 "2\t0\t0\t255\t127\n3\t0\t0\t255\t0\n",
     "", 0, "trns.png", dims(32, 32, 4, 2, false)},
    {"t_truecolour", {"-t", "5", "-d", "rgb.png"}, dims(32, 32, 0, -1, false), "", 0, "rgb.png",
     dims(32, 32, 0, -1, false)},
};

class Run : public ::testing::TestWithParam<Row> {};

TEST_P(Run, ReportsMessagesStatusAndFile) {
  const Row &row = GetParam();
  kt::TempDir dir;
  makeFixtures(dir);
  const kt::Snapshot before = kt::snapshot(dir.path());
  const kt::Image original = row.changed ? readPng(dir / row.changed) : nullptr;

  kt::RunOptions opt;
  opt.cwd = dir.path();
  const kt::RunResult r = kt::runTool(kTool, row.args, opt);
  EXPECT_EQ(r.out, row.out) << r;
  EXPECT_EQ(r.err, row.err) << r;
  EXPECT_EQ(r.status, row.status) << r;

  kt::Snapshot after = kt::snapshot(dir.path());
  if (!row.changed) {
    EXPECT_EQ(after, before);
    return;
  }
  // Only that file changed, keeping its mode; it reads back as reported.
  EXPECT_NE(after[row.changed], before.at(row.changed));
  EXPECT_EQ(after[row.changed].substr(0, 10), "file 0644,");
  after.erase(row.changed);
  kt::Snapshot rest = before;
  rest.erase(row.changed);
  EXPECT_EQ(after, rest);
  const kt::RunResult again = kt::runTool(kTool, {"-d", row.changed}, opt);
  EXPECT_EQ(again.out, row.after);
  const kt::Image back = readPng(dir / row.changed);
  EXPECT_TRUE(samePicture(original.get(), back.get()));
  // Without "-t" the palette's alpha comes back as it was too.
  bool transparency = false;
  for (const std::string &a : row.args) transparency = transparency || a == "-t";
  for (int i = 0; !transparency && i < original->colorsTotal; i++)
    EXPECT_EQ(back->alpha[i], original->alpha[i]) << "entry " << i;
}

INSTANTIATE_TEST_SUITE_P(Options, Run, ::testing::ValuesIn(kRows),
                         [](const auto &info) { return std::string(info.param.name); });

// A truecolour "-t" makes the pixels of that colour transparent, which the
// alpha report then lists, before the write and after reading it back.
TEST(Transparent, TruecolourColourBecomesTransparentPixels) {
  kt::TempDir dir;
  kt::Image im(kroImageCreateTrueColor(3, 2));
  for (int i = 0; i < 6; i++) kroImageSetPixel(im.get(), i % 3, i / 3, i % 2 ? 0x000005 : 0x102030);
  FILE *f = fopen((dir / "tc.png").c_str(), "wb");
  kroImagePng(im.get(), f);
  fclose(f);
  const std::string listed =
      "alpha channel information:\n0\t0\t5\t127\n0\t0\t5\t127\n0\t0\t5\t127\n3 alpha channels\n";
  kt::RunOptions opt;
  opt.cwd = dir.path();
  kt::RunResult r = kt::runTool(kTool, {"-t", "5", "-a", "tc.png"}, opt);
  EXPECT_EQ(r.out, listed) << r;
  EXPECT_EQ(r.status, 0);
  r = kt::runTool(kTool, {"-a", "tc.png"}, opt);
  EXPECT_EQ(r.out, listed) << r;
  // "-t none" cannot tell which transparent pixels were keyed: it leaves them.
  r = kt::runTool(kTool, {"-t", "none", "-a", "tc.png"}, opt);
  EXPECT_EQ(r.out, listed) << r;
}

// ---- Reports on every kind of PNG, against libpng --------------------------

[[noreturn]] void refError(png_structp png, png_const_charp) { png_longjmp(png, 1); }
void refWarning(png_structp, png_const_charp) {}

bool refRead(png_structp png, png_infop info, FILE *f, int transforms) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_init_io(png, f);
  png_read_png(png, info, transforms, nullptr);
  return true;
}

// libpng's reading of a file, as it is (transforms 0) or expanded.
struct RefRead {
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, refError, refWarning);
  png_infop info = png_create_info_struct(png);
  bool ok = false;
  RefRead(const std::string &path, int transforms) {
    if (FILE *f = fopen(path.c_str(), "rb")) {
      ok = refRead(png, info, f, transforms);
      fclose(f);
    }
  }
  ~RefRead() { png_destroy_read_struct(&png, &info, nullptr); }
};

// What "-l" and "-a" print, from libpng's reading of the file.
bool referenceReports(const std::string &path, std::string *list, std::string *alpha) {
  RefRead raw(path, PNG_TRANSFORM_IDENTITY);
  RefRead expanded(path, PNG_TRANSFORM_EXPAND | PNG_TRANSFORM_GRAY_TO_RGB | PNG_TRANSFORM_SCALE_16);
  if (!raw.ok || !expanded.ok) return false;
  char line[96];
  *alpha = "alpha channel information:\n";
  int n = 0;
  if (png_get_color_type(raw.png, raw.info) == PNG_COLOR_TYPE_PALETTE) {
    png_colorp plte = nullptr;
    int count = 0;
    png_get_PLTE(raw.png, raw.info, &plte, &count);
    png_bytep trns = nullptr;
    int trnsCount = 0;
    png_get_tRNS(raw.png, raw.info, &trns, &trnsCount, nullptr);
    *list = "Index\tRed\tGreen\tBlue Alpha\n";
    for (int i = 0; i < count; i++) {
      snprintf(line, sizeof line, "%d\t%d\t%d\t%d\t%d\n", i, plte[i].red, plte[i].green, plte[i].blue,
               i < trnsCount ? kro::detail::alphaFrom8(trns[i]) : 0);
      *list += line;
    }
    *alpha += "NOT a true color image\n";
  } else {
    *list = kTrueL;
    const int w = static_cast<int>(png_get_image_width(expanded.png, expanded.info));
    const int h = static_cast<int>(png_get_image_height(expanded.png, expanded.info));
    const int channels = png_get_channels(expanded.png, expanded.info);
    png_bytepp rows = png_get_rows(expanded.png, expanded.info);
    for (int y = 0; y < h; y++)
      for (int x = 0; x < w; x++) {
        const png_bytep p = rows[y] + x * channels;
        const int a = channels == 4 ? kro::detail::alphaFrom8(p[3]) : 0;
        if (a == 0) continue;
        snprintf(line, sizeof line, "%d\t%d\t%d\t%d\n", p[0], p[1], p[2], a);
        *alpha += line;
        n++;
      }
  }
  *alpha += std::to_string(n) + " alpha channels\n";
  return true;
}

struct KindCase {
  const char *file;
  std::string dims;
};
void PrintTo(const KindCase &c, std::ostream *os) { *os << c.file; }

class Kinds : public ::testing::TestWithParam<KindCase> {};

TEST_P(Kinds, ReportsAsLibpngReadsTheFile) {
  const KindCase &c = GetParam();
  const std::string path = kData + "pngsuite/" + c.file + ".png";
  std::string list, alpha;
  ASSERT_TRUE(referenceReports(path, &list, &alpha));
  const kt::RunResult r = kt::runTool(kTool, {"-d", "-l", "-a", path});
  EXPECT_EQ(r.out, c.dims + list + alpha);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Files, Kinds,
    ::testing::Values(KindCase{"basn3p01", dims(32, 32, 2, -1, false)},
                      KindCase{"basn3p02", dims(32, 32, 4, -1, false)},
                      KindCase{"basn3p04", dims(32, 32, 15, -1, false)},
                      KindCase{"basn3p08", dims(32, 32, 256, -1, false)},
                      KindCase{"basi3p08", dims(32, 32, 256, -1, true)},
                      KindCase{"tbbn3p08", dims(32, 32, 246, 0, false)},
                      KindCase{"tm3n3p02", dims(32, 32, 4, 0, false)},
                      KindCase{"basn0g01", dims(32, 32, 0, -1, false)},
                      KindCase{"basn0g08", dims(32, 32, 0, -1, false)},
                      KindCase{"basn0g16", dims(32, 32, 0, -1, false)},
                      KindCase{"tbbn0g04", dims(32, 32, 0, -1, false)},
                      KindCase{"basn4a08", dims(32, 32, 0, -1, false)},
                      KindCase{"basn4a16", dims(32, 32, 0, -1, false)},
                      KindCase{"basn2c08", dims(32, 32, 0, -1, false)},
                      KindCase{"basn2c16", dims(32, 32, 0, -1, false)},
                      KindCase{"tbrn2c08", dims(32, 32, 0, -1, false)},
                      KindCase{"basn6a08", dims(32, 32, 0, -1, false)},
                      KindCase{"basi6a08", dims(32, 32, 0, -1, true)},
                      KindCase{"basn6a16", dims(32, 32, 0, -1, false)},
                      KindCase{"s01i3p01", dims(1, 1, 1, -1, true)}),
    [](const auto &info) { return std::string(info.param.file); });

// ---- The rewrite --------------------------------------------------------------

// pngcheck's verdict, when it is installed.
bool pngcheckPasses(const std::string &path, std::string *report) {
  const kt::RunResult r = kt::runTool("/usr/bin/pngcheck", {"-v", path});
  *report = r.out + r.err;
  return r.status == 0;
}

TEST(Rewrite, KeepsColourAndTextChunksInPlaceAndTheFileMode) {
  kt::TempDir dir;
  copyFixture("meta/chunks_p4.png", dir / "c.png");
  copyFixture("meta/grey_rgb8.png", dir / "g.png");
  chmod((dir / "c.png").c_str(), 0600);
  kt::RunOptions opt;
  opt.cwd = dir.path();
  for (const char *name : {"c.png", "g.png"}) {
    SCOPED_TRACE(name);
    const kt::Image original = readPng(dir / name);
    const kt::RunResult r = kt::runTool(kTool, {"-i", "y", name}, opt);
    EXPECT_EQ(r.out + r.err, "");
    EXPECT_EQ(r.status, 0);
    const Bytes png = kt::readFile(dir / name);
    ASSERT_GT(png.size(), 28u);
    EXPECT_EQ(png[28], 1);  // interlaced
    const kt::Image back = readPng(dir / name);
    EXPECT_TRUE(samePicture(original.get(), back.get()));
    if (access("/usr/bin/pngcheck", X_OK) == 0) {
      std::string report;
      EXPECT_TRUE(pngcheckPasses(dir / name, &report)) << report;
    }
  }
  // Every chunk stands where it was, the private safe-to-copy one too.
  EXPECT_EQ(kt::pngChunkTypes(kt::readFile(dir / "c.png")),
            (std::vector<std::string>{"IHDR", "gAMA", "cHRM", "sRGB", "tIME", "PLTE", "tRNS", "bKGD", "pHYs",
                                      "tEXt", "prIv", "IDAT", "zTXt", "iTXt", "tEXt", "IEND"}));
  EXPECT_EQ(kt::readFile(dir / "c.png")[24], 4);  // the file's bit depth, though 2 bits would do
  EXPECT_EQ(kt::fileMode(dir / "c.png"), 0600);
  // An RGB file of grey pixels stays RGB, so its RGB profile still fits.
  const Bytes g = kt::readFile(dir / "g.png");
  EXPECT_EQ(g[25], 2);
  EXPECT_EQ(kt::pngChunkTypes(g), (std::vector<std::string>{"IHDR", "gAMA", "iCCP", "pHYs", "IDAT", "tEXt", "IEND"}));
}

TEST(Rewrite, KeepsTheOwnerWherePermitted) {
  if (geteuid() != 0) GTEST_SKIP() << "only root can give a file to another user";
  kt::TempDir dir;
  copyFixture("pngsuite/basn3p04.png", dir / "a.png");
  ASSERT_EQ(chown((dir / "a.png").c_str(), 4321, 4322), 0);
  kt::RunOptions opt;
  opt.cwd = dir.path();
  const kt::RunResult r = kt::runTool(kTool, {"-t", "1", "a.png"}, opt);
  EXPECT_EQ(r.status, 0) << r;
  struct stat st;
  ASSERT_EQ(stat((dir / "a.png").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 4321u);
  EXPECT_EQ(st.st_gid, 4322u);
  EXPECT_EQ(readPng(dir / "a.png")->transparent, 1);
}

TEST(Rewrite, SymbolicLinkStaysALinkToTheRewrittenFile) {
  kt::TempDir dir;
  mkdir((dir / "real").c_str(), 0755);
  copyFixture("pngsuite/basn3p04.png", dir / "real/a.png");
  ASSERT_EQ(symlink("real/a.png", (dir / "link.png").c_str()), 0);
  kt::RunOptions opt;
  opt.cwd = dir.path();
  const kt::RunResult r = kt::runTool(kTool, {"-i", "y", "link.png"}, opt);
  EXPECT_EQ(r.status, 0) << r;
  const kt::Snapshot after = kt::snapshot(dir.path());
  EXPECT_EQ(after.at("link.png"), "link -> real/a.png");
  EXPECT_EQ(after.size(), 3u);  // link, real, real/a.png: no temporary file left
  EXPECT_EQ(readPng(dir / "real/a.png")->interlace, 1);
}

TEST(Rewrite, StdinToStdoutAfterTheReports) {
  const Bytes in = kt::readFile(kData + "pngsuite/basn3p04.png");
  kt::TempDir dir;
  kt::RunOptions opt;
  opt.cwd = dir.path();
  opt.input.assign(in.begin(), in.end());
  kt::RunResult r = kt::runTool(kTool, {"-d", "-i", "y", "-d", "-"}, opt);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
  const std::string reports = kPalD + dims(32, 32, 15, -1, true);
  ASSERT_EQ(r.out.compare(0, reports.size(), reports), 0) << r;
  const kt::Image back = decodeBytes(r.out.substr(reports.size()));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->interlace, 1);
  EXPECT_TRUE(samePicture(back.get(), decodeBytes(opt.input).get()));
  EXPECT_TRUE(kt::snapshot(dir.path()).empty());  // no temporary file

  // Without a change only the reports; "-" alone gives the usage text.
  r = kt::runTool(kTool, {"-d", "-"}, opt);
  EXPECT_EQ(r.out, kPalD);
  r = kt::runTool(kTool, {"-"}, opt);
  EXPECT_EQ(r.out + r.err, kUsage);
  EXPECT_EQ(r.status, 0);
  opt.input = "not a png";
  r = kt::runTool(kTool, {"-i", "y", "-"}, opt);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "Error: - is not a valid PNG file.\n");
  EXPECT_EQ(r.status, 1);
}

// A write that fails shows, on standard output as on the temporary file.
TEST(Rewrite, FullDiskIsAFailure) {
  const Bytes in = kt::readFile(kData + "pngsuite/basn3p04.png");
  kt::TempDir dir;
  copyFixture("pngsuite/basn3p04.png", dir / "a.png");
  const int full = open("/dev/full", O_WRONLY);
  ASSERT_GE(full, 0);
  kt::RunOptions opt;
  opt.cwd = dir.path();
  opt.stdoutFd = full;
  opt.input.assign(in.begin(), in.end());
  kt::RunResult r = kt::runTool(kTool, {"-i", "y", "-"}, opt);
  EXPECT_EQ(r.err, kStdoutFailed);
  EXPECT_EQ(r.status, 1);
  r = kt::runTool(kTool, {"-d", "a.png"}, opt);  // a report that cannot be written
  EXPECT_EQ(r.err, kStdoutFailed);
  EXPECT_EQ(r.status, 1);
  close(full);

  // The temporary file cannot grow: it is removed, the input stays.
  const kt::Snapshot before = kt::snapshot(dir.path());
  opt = {};
  opt.cwd = dir.path();
  opt.maxFileBytes = 100;
  r = kt::runTool(kTool, {"-i", "y", "a.png"}, opt);
  EXPECT_EQ(withoutPid(r.err), kUnableTemp) << r;
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(kt::snapshot(dir.path()), before);
}

// A picture on standard output that is not whole is a failure too, when
// the encoder gives up without a write error: under a memory ceiling too
// small for the writer (a 113-byte palette file at 100K), and when the
// pipe's reader is gone (SIGPIPE ignored, as a shell's trap leaves it).
TEST(Rewrite, PictureCutShortOnStandardOutputIsAFailure) {
  const Bytes in = kt::readFile(kData + "pngsuite/s01n3p01.png");
  ASSERT_EQ(in.size(), 113u);
  kt::RunOptions opt;
  opt.input.assign(in.begin(), in.end());
  opt.env = {"KRO_MAX_MEMORY=100K"};
  kt::RunResult r = kt::runTool(kTool, {"-i", "y", "-"}, opt);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, kStdoutFailed);
  EXPECT_EQ(r.status, 1);
  // Reports before the picture are still printed; then the failure.
  r = kt::runTool(kTool, {"-d", "-t", "0", "-"}, opt);
  EXPECT_EQ(r.out, dims(1, 1, 1, -1, false));
  EXPECT_EQ(r.err, kStdoutFailed);
  EXPECT_EQ(r.status, 1);

  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  close(fds[0]);
  opt = {};
  opt.input.assign(in.begin(), in.end());
  opt.stdoutFd = fds[1];
  r = kt::runTool("/bin/sh", {"-c", "trap '' PIPE; exec " + kTool + " -i y -"}, opt);
  close(fds[1]);
  EXPECT_EQ(r.err, kStdoutFailed);
  EXPECT_EQ(r.status, 1);

  // With room, the same runs succeed.
  opt = {};
  opt.input.assign(in.begin(), in.end());
  r = kt::runTool(kTool, {"-i", "y", "-"}, opt);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out.compare(0, 8, "\x89PNG\r\n\x1a\n"), 0);
}

// Whatever stands at the temporary name, a link above all, is not written
// through or replaced.
TEST(Rewrite, TakenTemporaryNameIsRefused) {
  for (const char *plant : {"ln -s victim", "echo old >", "mkdir"}) {
    SCOPED_TRACE(plant);
    kt::TempDir dir;
    copyFixture("pngsuite/basn3p04.png", dir / "a.png");
    // The shell plants it under its own pid, which exec hands to imagemeta.
    const std::string script = std::string(plant) + " imagemeta.tmp$$ && exec " + kTool + " -d -i y a.png";
    kt::RunOptions opt;
    opt.cwd = dir.path();
    const kt::Snapshot before = kt::snapshot(dir.path());
    const kt::RunResult r = kt::runTool("/bin/sh", {"-c", script}, opt);
    EXPECT_EQ(r.out, kPalD);  // reports printed before the write stay printed
    EXPECT_EQ(withoutPid(r.err), kUnableTemp) << r;
    EXPECT_EQ(r.status, 1);
    kt::Snapshot after = kt::snapshot(dir.path());
    EXPECT_EQ(after.at("a.png"), before.at("a.png"));
    EXPECT_EQ(after.count("victim"), 0u);
    EXPECT_EQ(after.size(), 2u);  // a.png and what was planted
  }
}

TEST(Rewrite, ReadOnlyWorkingDirectory) {
  kt::TempDir dir;
  copyFixture("pngsuite/basn3p04.png", dir / "a.png");
  mkdir((dir / "ro").c_str(), 0755);
  // As root a mode bit stops nothing; a read-only mount does.
  if (mount("tmpfs", (dir / "ro").c_str(), "tmpfs", MS_RDONLY, "size=64k") != 0)
    GTEST_SKIP() << "cannot mount a read-only tmpfs here (needs CAP_SYS_ADMIN)";
  kt::RunOptions opt;
  opt.cwd = dir / "ro";
  const kt::Snapshot before = kt::snapshot(dir.path());
  const kt::RunResult r = kt::runTool(kTool, {"-t", "2", dir / "a.png"}, opt);
  umount((dir / "ro").c_str());
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(withoutPid(r.err), kUnableTemp);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(kt::snapshot(dir.path()), before);
}

// rename cannot cross file systems: the Part's perror line, status 1, the
// new image left in the temporary file, the input as it was.
TEST(Rewrite, InputOnAnotherFileSystem) {
  kt::TempDir cwd;
  std::string tmpl = "/dev/shm/kro-meta-XXXXXX";
  struct statfs a, b;
  if (access("/dev/shm", W_OK) != 0 || !mkdtemp(tmpl.data())) GTEST_SKIP() << "no /dev/shm";
  const std::string other = tmpl;
  if (statfs(other.c_str(), &a) != 0 || statfs(cwd.path().c_str(), &b) != 0 ||
      (a.f_type == b.f_type && a.f_fsid.__val[0] == b.f_fsid.__val[0] &&
       a.f_fsid.__val[1] == b.f_fsid.__val[1])) {
    std::filesystem::remove_all(other);
    GTEST_SKIP() << "/dev/shm and " << cwd.path() << " are one file system";
  }
  copyFixture("pngsuite/basn3p04.png", other + "/a.png");
  const Bytes original = kt::readFile(other + "/a.png");
  kt::RunOptions opt;
  opt.cwd = cwd.path();
  const kt::RunResult r = kt::runTool(kTool, {"-i", "y", other + "/a.png"}, opt);
  EXPECT_EQ(r.err, "rename: Invalid cross-device link\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(kt::readFile(other + "/a.png"), original);
  const kt::Snapshot left = kt::snapshot(cwd.path());
  ASSERT_EQ(left.size(), 1u);
  const std::string temp = left.begin()->first;
  EXPECT_TRUE(std::regex_match(temp, std::regex("imagemeta\\.tmp[0-9]+")));
  const kt::Image im = readPng(cwd / temp);
  ASSERT_TRUE(im);
  EXPECT_EQ(im->interlace, 1);
  std::filesystem::remove_all(other);
}

// ---- What a rewrite keeps, sample by sample, against libpng -------------------

// A file as libpng reads it without transformations, and its chunks.
struct FileSamples {
  png_uint_32 w = 0, h = 0;
  int depth = 0, colorType = 0, interlace = 0;
  std::vector<Bytes> rows;  // the bits past a row's last sample cleared
  Bytes plte;
  Bytes trns;  // a palette's 256 alphas (255 past tRNS), or the colour's samples
  struct Kept {
    std::string type;
    Bytes data;
    int place;  // 0 before PLTE, 1 before IDAT, 2 after it
    bool operator==(const Kept &o) const { return type == o.type && data == o.data && place == o.place; }
  };
  std::vector<Kept> chunks;  // ancillary ones but tRNS
};

void PrintTo(const FileSamples::Kept &k, std::ostream *os) {
  *os << k.type << "@" << k.place << "(" << k.data.size() << " bytes)";
}

bool readSamples(const std::string &path, FileSamples *s) {
  RefRead raw(path, PNG_TRANSFORM_IDENTITY);
  if (!raw.ok) return false;
  png_get_IHDR(raw.png, raw.info, &s->w, &s->h, &s->depth, &s->colorType, &s->interlace, nullptr, nullptr);
  const size_t rowBytes = png_get_rowbytes(raw.png, raw.info);
  const size_t bits = static_cast<size_t>(s->w) * static_cast<size_t>(png_get_channels(raw.png, raw.info)) *
                      static_cast<size_t>(s->depth);
  png_bytepp rows = png_get_rows(raw.png, raw.info);
  for (png_uint_32 y = 0; y < s->h; y++) {
    Bytes row(rows[y], rows[y] + rowBytes);
    if (bits % 8) row.back() &= static_cast<unsigned char>(0xFF << (8 - bits % 8));
    s->rows.push_back(row);
  }
  png_colorp plte = nullptr;
  int count = 0;
  if (png_get_PLTE(raw.png, raw.info, &plte, &count))
    for (int i = 0; i < count; i++) s->plte.insert(s->plte.end(), {plte[i].red, plte[i].green, plte[i].blue});
  png_bytep trns = nullptr;
  int trnsCount = 0;
  png_color_16p colour = nullptr;
  if (s->colorType == PNG_COLOR_TYPE_PALETTE) {
    s->trns.assign(256, 255);
    if (png_get_tRNS(raw.png, raw.info, &trns, &trnsCount, nullptr))
      for (int i = 0; i < trnsCount; i++) s->trns[static_cast<size_t>(i)] = trns[i];
  } else if (png_get_tRNS(raw.png, raw.info, &trns, &trnsCount, &colour)) {
    for (uint16_t v : s->colorType == PNG_COLOR_TYPE_GRAY ? std::vector<uint16_t>{colour->gray}
                                                          : std::vector<uint16_t>{colour->red, colour->green, colour->blue})
      s->trns.insert(s->trns.end(), {static_cast<unsigned char>(v >> 8), static_cast<unsigned char>(v)});
  }
  const Bytes file = kt::readFile(path);
  int place = 0;
  for (size_t at = 8; at + 12 <= file.size();) {
    const uint32_t len = kro::detail::getU32(&file[at]);
    if (len > file.size() - at - 12) return false;
    const std::string type(reinterpret_cast<const char *>(&file[at + 4]), 4);
    if (type == "PLTE") place = 1;
    if (type == "IDAT") place = 2;
    if (std::islower(static_cast<unsigned char>(type[0])) && type != "tRNS")
      s->chunks.push_back({type, Bytes(file.begin() + static_cast<long>(at + 8), file.begin() + static_cast<long>(at + 8 + len)),
                           place == 2 ? 2 : (s->plte.empty() ? 1 : place)});
    at += 12 + len;
  }
  return true;
}

// The chunks a rewrite keeps of a file: known ones once where PNG allows one,
// unknown ones only when safe to copy.
std::vector<FileSamples::Kept> keptOf(const FileSamples &s) {
  static const std::vector<std::string> kSingle = {"gAMA", "cHRM", "sRGB", "iCCP", "pHYs", "bKGD", "sBIT",
                                                   "hIST", "oFFs", "sCAL", "pCAL", "eXIf", "tIME"};
  static const std::vector<std::string> kMany = {"sPLT", "tEXt", "zTXt", "iTXt"};
  std::vector<FileSamples::Kept> out;
  std::vector<std::string> seen;
  for (const FileSamples::Kept &k : s.chunks) {
    const bool single = std::find(kSingle.begin(), kSingle.end(), k.type) != kSingle.end();
    const bool known = single || std::find(kMany.begin(), kMany.end(), k.type) != kMany.end();
    if (!known && std::isupper(static_cast<unsigned char>(k.type[3]))) continue;
    if (single && std::find(seen.begin(), seen.end(), k.type) != seen.end()) continue;
    seen.push_back(k.type);
    out.push_back(k);
  }
  return out;
}

// Everything of `a` is in `b` as it was, but the interlace flag and tRNS.
::testing::AssertionResult sameSamplesAndChunks(const FileSamples &a, const FileSamples &b) {
  if (a.w != b.w || a.h != b.h || a.depth != b.depth || a.colorType != b.colorType)
    return ::testing::AssertionFailure() << "IHDR " << b.w << "x" << b.h << " depth " << b.depth << " type "
                                         << b.colorType << ", was depth " << a.depth << " type " << a.colorType;
  for (size_t y = 0; y < a.rows.size(); y++)
    if (a.rows[y] != b.rows[y]) return ::testing::AssertionFailure() << "samples of row " << y;
  if (a.plte != b.plte) return ::testing::AssertionFailure() << "PLTE";
  const std::vector<FileSamples::Kept> want = keptOf(a);
  if (b.chunks != want) {
    auto f = ::testing::AssertionFailure() << "chunks:";
    for (const auto &k : b.chunks) f << " " << ::testing::PrintToString(k);
    f << "; want";
    for (const auto &k : want) f << " " << ::testing::PrintToString(k);
    return f;
  }
  return ::testing::AssertionSuccess();
}

// Every valid file of the suite (all but the corrupt x* ones), interlaced
// and back: each sample, PLTE, tRNS and kept chunk as it was, read by libpng.
TEST(Rewrite, InterlaceBothWaysKeepsEverySampleAndChunk) {
  kt::TempDir dir;
  kt::RunOptions opt;
  opt.cwd = dir.path();
  const bool pngcheck = access("/usr/bin/pngcheck", X_OK) == 0;
  std::string report;
  int checked = 0;
  for (const auto &entry : std::filesystem::directory_iterator(kData + "pngsuite")) {
    const std::string name = entry.path().filename();
    if (entry.path().extension() != ".png" || name[0] == 'x') continue;
    SCOPED_TRACE(name);
    FileSamples original;
    ASSERT_TRUE(readSamples(entry.path(), &original));
    copyFixture("pngsuite/" + name, dir / "f.png");
    // pngcheck finds fault with some (a tIME of 1970): then only with those.
    const bool checkable = pngcheck && pngcheckPasses(entry.path(), &report);
    for (const char *flag : {"y", "n"}) {
      SCOPED_TRACE(flag);
      const kt::RunResult r = kt::runTool(kTool, {"-i", flag, "f.png"}, opt);
      EXPECT_EQ(r.out + r.err, "");
      EXPECT_EQ(r.status, 0);
      FileSamples now;
      ASSERT_TRUE(readSamples(dir / "f.png", &now));
      EXPECT_EQ(now.interlace, *flag == 'y' ? 1 : 0);
      EXPECT_TRUE(sameSamplesAndChunks(original, now));
      EXPECT_EQ(now.trns, original.trns);
      if (checkable) {
        EXPECT_TRUE(pngcheckPasses(dir / "f.png", &report)) << report;
      }
    }
    checked++;
  }
  EXPECT_EQ(checked, 161);  // the suite's valid files, all in tests/data
}

// "-t" on files of every kind: the samples and chunks stay as they were, and
// tRNS says what was asked.
struct TrnsRow {
  const char *file, *value;
  Bytes trns;  // expected; a palette's entries past these stay as they were
};

void PrintTo(const TrnsRow &row, std::ostream *os) { *os << row.file << " -t " << row.value; }

class TransparentRewrite : public ::testing::TestWithParam<TrnsRow> {};

TEST_P(TransparentRewrite, ChangesOnlyTrns) {
  const TrnsRow &row = GetParam();
  kt::TempDir dir;
  copyFixture(std::string("pngsuite/") + row.file + ".png", dir / "f.png");
  FileSamples original;
  ASSERT_TRUE(readSamples(dir / "f.png", &original));
  kt::RunOptions opt;
  opt.cwd = dir.path();
  const kt::RunResult r = kt::runTool(kTool, {"-t", row.value, "f.png"}, opt);
  EXPECT_EQ(r.out + r.err, "");
  EXPECT_EQ(r.status, 0);
  FileSamples now;
  ASSERT_TRUE(readSamples(dir / "f.png", &now));
  EXPECT_TRUE(sameSamplesAndChunks(original, now));
  Bytes want = row.trns;
  if (original.colorType == PNG_COLOR_TYPE_PALETTE) {
    want = original.trns;
    std::copy(row.trns.begin(), row.trns.end(), want.begin());
  }
  EXPECT_EQ(now.trns, want);
}

INSTANTIATE_TEST_SUITE_P(
    Files, TransparentRewrite,
    ::testing::Values(
        // Palette: entry 0 was the transparent one and shows again; the new
        // one is clear; the others keep their own 8-bit alpha.
        TrnsRow{"tbbn3p08", "1", {255, 0}}, TrnsRow{"tm3n3p02", "2", {255, 0x55, 0}},
        TrnsRow{"basn3p04", "3", {255, 255, 255, 0}}, TrnsRow{"tbbn3p08", "none", {255}},
        // Grey and RGB: the colour's samples at the file's depth when some
        // pixel shows it, else the file's own; "none" leaves a truecolour
        // file's colour as it was.
        TrnsRow{"basn2c16", "255", {0, 0, 0, 0, 0xFF, 0xFF}},
        TrnsRow{"basn2c08", "16777215", {0, 0xFF, 0, 0xFF, 0, 0xFF}},  // white, which it shows
        TrnsRow{"basn0g04", "1118481", {0, 1}},  // grey 17 is 1 of 15
        TrnsRow{"basn0g16", "5", {}},            // no grey colour: none
        TrnsRow{"tbwn0g16", "none", {0xFF, 0xFF}}, TrnsRow{"tbrn2c08", "none", {0, 0xFF, 0, 0xFF, 0, 0xFF}},
        TrnsRow{"tbbn2c16", "10395294", {0x9E, 0x9E, 0x9E, 0x9E, 0x9E, 0x9E}},  // a grey it shows
        TrnsRow{"tbbn2c16", "65280", {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},  // green, which it does not
        // An alpha file names no colour (and none of its pixels is 0, 0, 5).
        TrnsRow{"basn6a16", "5", {}}, TrnsRow{"basn4a08", "none", {}}),
    [](const auto &info) {
      std::string v = info.param.value;
      for (char &ch : v) ch = std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
      return std::string(info.param.file) + "_" + v;
    });

// A 6x1 8-bit palette file written by libpng: pixel i shows entry i.
bool refWrite(png_structp png, png_infop info, FILE *f, const Bytes &trns) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_init_io(png, f);
  png_set_IHDR(png, info, 6, 1, 8, PNG_COLOR_TYPE_PALETTE, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  png_color plte[6];
  for (int i = 0; i < 6; i++) plte[i] = {static_cast<png_byte>(40 * i), 7, 99};
  png_set_PLTE(png, info, plte, 6);
  png_set_tRNS(png, info, trns.data(), static_cast<int>(trns.size()), nullptr);
  png_write_info(png, info);
  png_byte row[6] = {0, 1, 2, 3, 4, 5};
  png_write_row(png, row);
  png_write_end(png, info);
  return true;
}

bool writeSixEntries(const std::string &path, const Bytes &trns) {
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, refError, refWarning);
  png_infop info = png_create_info_struct(png);
  FILE *f = fopen(path.c_str(), "wb");
  const bool ok = f && refWrite(png, info, f, trns);
  if (f) fclose(f);
  png_destroy_write_struct(&png, &info);
  return ok;
}

std::string sixEntries(const std::vector<int> &alphas) {
  std::string out = "Index\tRed\tGreen\tBlue Alpha\n";
  for (int i = 0; i < 6; i++)
    out += std::to_string(i) + "\t" + std::to_string(40 * i) + "\t7\t99\t" + std::to_string(alphas[static_cast<size_t>(i)]) + "\n";
  return out;
}

// Entries 1 and 3 clear, 4 and 5 translucent: "-t 4" makes 4 the transparent
// entry, 1 (the one before) opaque, and leaves 3 and 5 as they were; "-l"
// shows what the file then carries, byte for byte in its tRNS.
TEST(Transparent, EntryAskedForBecomesTheTransparentOne) {
  kt::TempDir dir;
  ASSERT_TRUE(writeSixEntries(dir / "f.png", {255, 0, 255, 0, 128, 200}));
  FileSamples original;
  ASSERT_TRUE(readSamples(dir / "f.png", &original));
  kt::RunOptions opt;
  opt.cwd = dir.path();
  kt::RunResult r = kt::runTool(kTool, {"-l", "-d", "-t", "4", "-d", "-l", "f.png"}, opt);
  EXPECT_EQ(r.out, sixEntries({0, 127, 0, 127, 63, 27}) + dims(6, 1, 6, 1, false) + dims(6, 1, 6, 4, false) +
                       sixEntries({0, 0, 0, 127, 127, 27}))
      << r;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
  FileSamples now;
  ASSERT_TRUE(readSamples(dir / "f.png", &now));
  EXPECT_TRUE(sameSamplesAndChunks(original, now));
  Bytes want(256, 255);
  want[3] = want[4] = 0;
  want[5] = 200;
  EXPECT_EQ(now.trns, want);
  // A reader names the first clear entry of the file.
  r = kt::runTool(kTool, {"-d", "f.png"}, opt);
  EXPECT_EQ(r.out, dims(6, 1, 6, 3, false));

  // Read so, "-t 4" turns 3 opaque; then "none" makes no entry the
  // transparent one, and 4 shows again.
  r = kt::runTool(kTool, {"-t", "4", "-t", "none", "-d", "-l", "f.png"}, opt);
  EXPECT_EQ(r.out, dims(6, 1, 6, -1, false) + sixEntries({0, 0, 0, 0, 0, 27})) << r;
  ASSERT_TRUE(readSamples(dir / "f.png", &now));
  want[3] = want[4] = 255;
  EXPECT_EQ(now.trns, want);
}

// In a file with alpha samples the pixels of the colour get alpha 0; every
// other sample, 16 bits each, stays the file's.
TEST(Transparent, AlphaSamplesOfThatColourBecomeClear) {
  kt::TempDir dir;
  copyFixture("pngsuite/basn6a16.png", dir / "f.png");
  FileSamples original;
  ASSERT_TRUE(readSamples(dir / "f.png", &original));
  const kt::Image shown = readPng(dir / "f.png");
  kt::RunOptions opt;
  opt.cwd = dir.path();
  const kt::RunResult r = kt::runTool(kTool, {"-t", "16776960", "f.png"}, opt);  // 255, 255, 0
  EXPECT_EQ(r.out + r.err, "");
  FileSamples now;
  ASSERT_TRUE(readSamples(dir / "f.png", &now));
  ASSERT_EQ(now.depth, 16);
  ASSERT_EQ(now.rows.size(), original.rows.size());
  int cleared = 0;
  for (int y = 0; y < shown->sy; y++)
    for (int x = 0; x < shown->sx; x++) {
      const size_t at = static_cast<size_t>(x) * 8;
      const Bytes &was = original.rows[static_cast<size_t>(y)], &is = now.rows[static_cast<size_t>(y)];
      const bool keyed = (kroImageGetPixel(shown.get(), x, y) & 0xFFFFFF) == 0xFFFF00;
      const bool wasClear = was[at + 6] == 0 && was[at + 7] == 0;
      cleared += keyed && !wasClear;
      ASSERT_TRUE(std::equal(was.begin() + static_cast<long>(at), was.begin() + static_cast<long>(at + 6),
                             is.begin() + static_cast<long>(at)))
          << x << ", " << y;
      EXPECT_EQ(is[at + 6], keyed ? 0 : was[at + 6]) << x << ", " << y;
      EXPECT_EQ(is[at + 7], keyed ? 0 : was[at + 7]) << x << ", " << y;
    }
  EXPECT_GT(cleared, 0);
}

// Under a memory ceiling that refuses the file's samples the rewrite fails
// as a failed write does, and the input keeps them.
TEST(Rewrite, MemoryCeilingTooLowForTheSamplesLeavesTheInput) {
  kt::TempDir dir;
  copyFixture("pngsuite/basn2c16.png", dir / "a.png");
  const kt::Snapshot before = kt::snapshot(dir.path());
  kt::RunOptions opt;
  opt.cwd = dir.path();
  opt.env = {"KRO_MAX_MEMORY=32KiB"};
  const kt::RunResult r = kt::runTool(kTool, {"-d", "-i", "y", "a.png"}, opt);
  EXPECT_EQ(r.out, dims(32, 32, 0, -1, false));
  EXPECT_EQ(withoutPid(r.err), kUnableTemp) << r;
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(kt::snapshot(dir.path()), before);
}

}  // namespace
