// unchunk, cutout, enchunk and plainout run as a user runs them: exact
// messages, exit statuses, the files each run leaves, and the pictures in
// the files they write; then how they put an output in place.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "run_tool.h"
#include "test_util.h"

namespace {

using kt::Image;

// Expected texts are compared with a tool's standard error byte for byte, so spacing, wording and
// the final newline are all part of the check.
const std::string kUnchunkUsage =
    "Usage: unchunk filename.kro2 filename.png [srcx srcy width height]\n"
    "If the coordinates are absent,t he entire image is converted.\n";
const std::string kCutoutUsage = "Usage: cutout filename.kro2 filename.png x y w h\n";
const std::string kEnchunkUsage =
    "Usage: enchunk filename.png filename.kro2 cs fmt\n"
    "    where cs is the chunk size\n"
    "          fmt is 1 for raw, 2 for compressed\n";
const std::string kPlainoutUsage = "Usage: plainout filename.kro filename.png\n";
const std::string kNoInput = "Input file does not exist!\n";
const std::string kNotKro2 = "Input is not in KRO2 format!\n";
const std::string kNotPng = "Input is not in PNG format!\n";
const std::string kNotKro = "Input is not in KRO format!\n";
const std::string kNoOutput = "Output file cannot be written to!\n";

// Builds the line from the numbers as the tool parsed them, before any clipping: the row asking
// for 30, -2, 100, 5 expects exactly these four here, although the picture written is only 7x3.
std::string extracting(int x, int y, int w, int h) {
  return "Extracting from (" + std::to_string(x) + ", " + std::to_string(y) + "), size is " +
         std::to_string(w) + "x" + std::to_string(h) + "\n";
}

// Odd sizes, so chunks of 16 or 8 leave short edge chunks; alpha and a
// palette with translucent entries, so every channel has to survive.
Image truePicture() { return kt::makeTrueColor(37, 23, true, 7); }
// With chunks of 8, a 29x19 picture needs 4 by 3 chunks, the last column 5 wide and the last row 3
// high. expectHolds calls these two makers again to rebuild what it expects, so the same arguments
// have to give the same pixels each time.
Image palettePicture() { return kt::makePalette(29, 19, 40, 3); }

enum class Format { Png, Kro2, Kro };

// Returns a null Image both when the file cannot be opened and when the decoder refuses it, so a
// caller must test the result before using it. sameColors accepts null and reports it as a
// failure.
Image readImage(const std::string &path, Format format) {
  FILE *f = fopen(path.c_str(), "rb");
  if (!f) return nullptr;
  Image im(format == Format::Png    ? kroImageCreateFromPng(f)
           : format == Format::Kro2 ? kroImageCreateFromKro2(f)
                                    : kroImageCreateFromKro(f));
  fclose(f);
  return im;
}

// The assertions need a void function and leave only this function when they fail. A caller that
// must stop as well has to wrap the call in ASSERT_NO_FATAL_FAILURE, as the tests do with
// makeFixtures. cs and fmt matter only for Kro2.
void writeImage(const std::string &path, kroImagePtr im, Format format, int cs = 0, int fmt = 0) {
  FILE *f = fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr) << path;
  if (format == Format::Png) kroImagePng(im, f);
  if (format == Format::Kro2) kroImageKro2(im, f, cs, fmt);
  if (format == Format::Kro) kroImageKro(im, f);
  // Buffered bytes may reach the disk only in fclose, so a write error can first show up here.
  ASSERT_EQ(fclose(f), 0) << path;
}

// The rectangle of `im`, already clipped by the caller.
Image crop(kroImagePtr im, int x, int y, int w, int h) {
  // The copy has the same kind as its source, because sameColors treats palette against truecolour
  // as a mismatch.
  Image out(im->trueColor ? kroImageCreateTrueColor(w, h) : kroImageCreate(w, h));
  // Palette entries are added in their old order, since the loop below copies raw pixel values:
  // index 5 must still mean the same colour in the copy.
  for (int i = 0; i < im->colorsTotal; i++)
    kroImageColorAllocateAlpha(out.get(), im->red[i], im->green[i], im->blue[i], im->alpha[i]);
  // Maps (i, j) in the copy to (x + i, y + j) in the source. For a crop of 5, 3, 20, 13 the
  // corners (0, 0) and (19, 12) come from (5, 3) and (24, 15).
  for (int j = 0; j < h; j++)
    for (int i = 0; i < w; i++) kroImageSetPixel(out.get(), i, j, kroImageGetPixel(im, x + i, y + j));
  return out;
}

// Same size, same kind (palette or truecolour) and the same colour with
// alpha at every pixel. Palette order is the PNG codec's business.
::testing::AssertionResult sameColors(kroImagePtr got, kroImagePtr want) {
  // Lets a caller hand over the result of a failed read directly, which then gives a message
  // rather than a crash.
  if (!got) return ::testing::AssertionFailure() << "no image";
  // Must come before the pixel loop, which takes its bounds from `want` and uses the same
  // coordinates on `got`.
  if (got->sx != want->sx || got->sy != want->sy)
    return ::testing::AssertionFailure()
           << "size " << got->sx << "x" << got->sy << ", want " << want->sx << "x" << want->sy;
  // The negations turn both flags into plain booleans, so two different non-zero values still
  // count as the same kind.
  if (!got->trueColor != !want->trueColor)
    return ::testing::AssertionFailure() << (got->trueColor ? "truecolour" : "palette")
                                         << " image, want the other kind";
  // Resolves a pixel to one packed colour with alpha. Two palette images that number their entries
  // differently therefore compare equal as long as the colours match.
  auto color = [](kroImagePtr im, int x, int y) {
    const int c = kroImageGetPixel(im, x, y);
    if (im->trueColor) return c;
    return kroTrueColorAlpha(im->red[c], im->green[c], im->blue[c], im->alpha[c]);
  };
  // Stops at the first difference in row order and prints both colours in hex, where the packed
  // channels can be read apart.
  for (int y = 0; y < want->sy; y++)
    for (int x = 0; x < want->sx; x++)
      if (color(got, x, y) != color(want, x, y))
        return ::testing::AssertionFailure() << "pixel (" << x << ", " << y << ") " << std::hex
                                             << color(got, x, y) << ", want " << color(want, x, y);
  return ::testing::AssertionSuccess();
}

// The files every case starts with. old.png stands for an output that a
// failing run must leave alone.
void makeFixtures(const kt::TempDir &dir) {
  // Fixtures come from the same two pictures that expectHolds rebuilds later, so changing a maker
  // changes input and expectation together. The rows, however, carry crop numbers tied to 37x23
  // and 29x19.
  const Image pic = truePicture(), pal = palettePicture();
  // The two KRO2 inputs differ in chunk side and in format, so reading covers compressed chunks of
  // 16 as well as raw chunks of 8.
  writeImage(dir / "src.kro2", pic.get(), Format::Kro2, 16, KRO2_FMT_COMPRESSED);
  writeImage(dir / "pal.kro2", pal.get(), Format::Kro2, 8, KRO2_FMT_RAW);
  writeImage(dir / "src.png", pic.get(), Format::Png);
  writeImage(dir / "pal.png", pal.get(), Format::Png);
  writeImage(dir / "src.kro", pic.get(), Format::Kro);
  writeImage(dir / "pal.kro", pal.get(), Format::Kro);
  kt::writeFile(dir / "junk.txt", {'n', 'o', 't', ' ', 'a', 'n', ' ', 'i', 'm', 'a', 'g', 'e', '\n'});
  kt::writeFile(dir / "empty", {});
  kt::writeFile(dir / "old.png", {'o', 'l', 'd', '\n'});
  // Sets the mode explicitly, so it does not depend on the umask of the test process. Rows that
  // replace old.png expect 0644 afterwards.
  chmod((dir / "old.png").c_str(), 0644);
  // Serves as an input that exists but holds no image, as an output that cannot be a file, and as
  // a directory to write into.
  mkdir((dir / "dir").c_str(), 0755);
  // Nothing creates "nowhere", so following the link fails and the tools are expected to report a
  // missing input.
  ASSERT_EQ(symlink("nowhere", (dir / "dangling").c_str()), 0);
}

// Where and how a case runs: its own directory, a umask, a file size limit.
kt::RunOptions in(const std::string &dir, int umask = -1, long long maxFileBytes = -1) {
  // A caller interested only in the size limit passes -1 for the umask, as the failed-write test
  // does.
  kt::RunOptions opt;
  opt.cwd = dir;
  opt.umask = umask;
  opt.maxFileBytes = maxFileBytes;
  return opt;
}

// A std::string keeps zero bytes too, so binary files pass through whole. Where char is signed,
// bytes from 128 up become negative, which matters to code that does arithmetic on them.
std::string fileBytes(const std::string &path) {
  const std::vector<unsigned char> b = kt::readFile(path);
  return {b.begin(), b.end()};
}

// ---- Arguments, messages and outputs, one row per run --------------------

// What a successful run must have written.
struct Want {
  const char *file = nullptr;  // relative to the case's directory; nullptr: nothing changes
  // The defaults let a row name just the leading fields: {} expects no change at all, {"out.png"}
  // the whole truecolour picture as PNG, and {"out.png", kPng, true} the whole palette picture.
  Format format = Format::Png;
  bool palette = false;          // from the palette picture, else the truecolour one
  int x = 0, y = 0, w = 0, h = 0;  // the expected crop, clipped; w == 0: the whole picture
  int cs = 0, fmt = 0;           // KRO2 output: chunk side and format in its header
};

// One run of one tool. `out`, `err` and `status` are compared exactly, so a row has to state an
// empty stream as "".
struct Row {
  const char *name;
  const char *tool;
  std::vector<std::string> args;  // "{dir}" stands for the case's directory
  std::string out;
  std::string err;
  int status;
  Want want;
};

// Test names for CTest, instead of a byte dump of the row.
void PrintTo(const Row &row, std::ostream *os) { *os << row.name; }

constexpr const char *U = TOOL_UNCHUNK;
constexpr const char *C = TOOL_CUTOUT;
constexpr const char *E = TOOL_ENCHUNK;
constexpr const char *P = TOOL_PLAINOUT;
constexpr Format kPng = Format::Png;
constexpr Format kKro2 = Format::Kro2;

// Most failing rows aim at old.png, so damage to an existing output shows up. Some rows fix the
// order of checks: nope.kro2 with three arguments gives the usage, and a bad input is reported
// before a bad output. Clipping example: 10x10 from (-5, -4) covers columns -5 to 4 and rows -4 to
// 5, leaving 5x6 at (0, 0). Numbers follow atoi: "abc" is 0, "12px" is 12. For enchunk, cs 0 or -1
// becomes 64, 5000 becomes 1024, and a fmt other than 1 or 2 becomes 2.
const Row kRows[] = {
    // unchunk: 2 or 6 arguments, nothing else; the usage comes before any file.
    {"unchunk_no_args", U, {}, "", kUnchunkUsage, 1, {}},
    {"unchunk_1_arg", U, {"src.kro2"}, "", kUnchunkUsage, 1, {}},
    {"unchunk_3_args", U, {"nope.kro2", "old.png", "0"}, "", kUnchunkUsage, 1, {}},
    {"unchunk_4_args", U, {"src.kro2", "old.png", "0", "0"}, "", kUnchunkUsage, 1, {}},
    {"unchunk_5_args", U, {"src.kro2", "old.png", "0", "0", "4"}, "", kUnchunkUsage, 1, {}},
    {"unchunk_7_args", U, {"src.kro2", "old.png", "0", "0", "4", "4", "4"}, "", kUnchunkUsage, 1, {}},
    {"unchunk_missing_input", U, {"nope.kro2", "old.png"}, "", kNoInput, 1, {}},
    {"unchunk_missing_input_region", U, {"nope.kro2", "out.png", "0", "0", "5", "5"}, "", kNoInput, 1, {}},
    {"unchunk_dangling_link_input", U, {"dangling", "out.png"}, "", kNoInput, 1, {}},
    {"unchunk_input_below_a_file", U, {"junk.txt/a.kro2", "out.png"}, "", kNoInput, 1, {}},
    {"unchunk_directory_input", U, {"dir", "out.png"}, "", kNotKro2, 1, {}},
    {"unchunk_text_input", U, {"junk.txt", "old.png"}, "", kNotKro2, 1, {}},
    {"unchunk_empty_input", U, {"empty", "old.png"}, "", kNotKro2, 1, {}},
    {"unchunk_png_input", U, {"src.png", "old.png"}, "", kNotKro2, 1, {}},
    {"unchunk_kro_input", U, {"src.kro", "old.png"}, "", kNotKro2, 1, {}},
    {"unchunk_text_input_region", U, {"junk.txt", "old.png", "0", "0", "5", "5"}, "", kNotKro2, 1, {}},
    {"unchunk_zero_width", U, {"src.kro2", "old.png", "0", "0", "0", "5"}, "", kNotKro2, 1, {}},
    {"unchunk_negative_height", U, {"src.kro2", "old.png", "0", "0", "5", "-1"}, "", kNotKro2, 1, {}},
    {"unchunk_right_of_image", U, {"src.kro2", "old.png", "37", "0", "5", "5"}, "", kNotKro2, 1, {}},
    {"unchunk_above_image", U, {"src.kro2", "old.png", "0", "-5", "5", "5"}, "", kNotKro2, 1, {}},
    {"unchunk_word_as_width", U, {"src.kro2", "old.png", "0", "0", "wide", "5"}, "", kNotKro2, 1, {}},
    {"unchunk_output_dir_missing", U, {"src.kro2", "missing/out.png"}, "", kNoOutput, 1, {}},
    {"unchunk_output_is_directory", U, {"src.kro2", "dir"}, "", kNoOutput, 1, {}},
    {"unchunk_output_empty_name", U, {"src.kro2", ""}, "", kNoOutput, 1, {}},
    {"unchunk_output_below_a_file", U, {"src.kro2", "junk.txt/out.png"}, "", kNoOutput, 1, {}},
    {"unchunk_output_full_device", U, {"src.kro2", "/dev/full"}, "", kNoOutput, 1, {}},
    {"unchunk_bad_input_then_bad_output", U, {"junk.txt", "missing/out.png"}, "", kNotKro2, 1, {}},
    {"unchunk_no_input_then_bad_output", U, {"nope.kro2", "missing/out.png"}, "", kNoInput, 1, {}},
    {"unchunk_whole", U, {"src.kro2", "out.png"}, "", "", 0, {"out.png"}},
    {"unchunk_whole_palette", U, {"pal.kro2", "out.png"}, "", "", 0, {"out.png", kPng, true}},
    {"unchunk_replaces_output", U, {"src.kro2", "old.png"}, "", "", 0, {"old.png"}},
    {"unchunk_absolute_output", U, {"{dir}/src.kro2", "{dir}/dir/out.png"}, "", "", 0, {"dir/out.png"}},
    {"unchunk_region", U, {"src.kro2", "out.png", "5", "3", "20", "13"}, "", "", 0,
     {"out.png", kPng, false, 5, 3, 20, 13}},
    {"unchunk_region_palette", U, {"pal.kro2", "out.png", "7", "9", "12", "10"}, "", "", 0,
     {"out.png", kPng, true, 7, 9, 12, 10}},
    {"unchunk_region_clipped_right", U, {"src.kro2", "out.png", "30", "20", "100", "100"}, "", "", 0,
     {"out.png", kPng, false, 30, 20, 7, 3}},
    {"unchunk_region_clipped_left", U, {"src.kro2", "out.png", "-5", "-4", "10", "10"}, "", "", 0,
     {"out.png", kPng, false, 0, 0, 5, 6}},
    {"unchunk_region_last_pixel", U, {"src.kro2", "out.png", "36", "22", "1", "1"}, "", "", 0,
     {"out.png", kPng, false, 36, 22, 1, 1}},
    {"unchunk_region_atoi", U, {"src.kro2", "out.png", "abc", " +3", "12px", "5"}, "", "", 0,
     {"out.png", kPng, false, 0, 3, 12, 5}},

    // cutout: exactly 6 arguments; the Extracting line once the input opened.
    {"cutout_no_args", C, {}, "", kCutoutUsage, 1, {}},
    {"cutout_2_args", C, {"src.kro2", "old.png"}, "", kCutoutUsage, 1, {}},
    {"cutout_5_args", C, {"src.kro2", "old.png", "0", "0", "5"}, "", kCutoutUsage, 1, {}},
    {"cutout_7_args", C, {"src.kro2", "old.png", "0", "0", "5", "5", "5"}, "", kCutoutUsage, 1, {}},
    {"cutout_missing_input", C, {"nope.kro2", "old.png", "1", "2", "3", "4"}, "", kNoInput, 1, {}},
    {"cutout_dangling_link_input", C, {"dangling", "old.png", "1", "2", "3", "4"}, "", kNoInput, 1, {}},
    {"cutout_directory_input", C, {"dir", "old.png", "0", "0", "5", "5"}, extracting(0, 0, 5, 5), kNotKro2, 1, {}},
    {"cutout_text_input", C, {"junk.txt", "old.png", "1", "2", "3", "4"}, extracting(1, 2, 3, 4), kNotKro2, 1, {}},
    {"cutout_png_input", C, {"src.png", "old.png", "1", "2", "3", "4"}, extracting(1, 2, 3, 4), kNotKro2, 1, {}},
    {"cutout_negative_width", C, {"src.kro2", "old.png", "1", "2", "-3", "4"}, extracting(1, 2, -3, 4), kNotKro2, 1, {}},
    {"cutout_outside_image", C, {"src.kro2", "old.png", "100", "100", "5", "5"}, extracting(100, 100, 5, 5), kNotKro2, 1, {}},
    {"cutout_words", C, {"src.kro2", "old.png", "x", "y", "w", "h"}, extracting(0, 0, 0, 0), kNotKro2, 1, {}},
    {"cutout_atoi_refused", C, {"src.kro2", "old.png", " -7", "12px", "abc", "+4"}, extracting(-7, 12, 0, 4), kNotKro2, 1, {}},
    {"cutout_output_dir_missing", C, {"src.kro2", "missing/out.png", "0", "0", "5", "5"}, extracting(0, 0, 5, 5), kNoOutput, 1, {}},
    {"cutout_output_full_device", C, {"src.kro2", "/dev/full", "0", "0", "5", "5"}, extracting(0, 0, 5, 5), kNoOutput, 1, {}},
    {"cutout_bad_input_then_bad_output", C, {"junk.txt", "missing/out.png", "0", "0", "5", "5"}, extracting(0, 0, 5, 5), kNotKro2, 1, {}},
    {"cutout_region", C, {"src.kro2", "out.png", "5", "3", "20", "13"}, extracting(5, 3, 20, 13), "", 0,
     {"out.png", kPng, false, 5, 3, 20, 13}},
    {"cutout_region_palette", C, {"pal.kro2", "out.png", "7", "9", "12", "10"}, extracting(7, 9, 12, 10), "", 0,
     {"out.png", kPng, true, 7, 9, 12, 10}},
    {"cutout_region_clipped", C, {"src.kro2", "out.png", "30", "-2", "100", "5"}, extracting(30, -2, 100, 5), "", 0,
     {"out.png", kPng, false, 30, 0, 7, 3}},
    {"cutout_atoi_replaces_output", C, {"src.kro2", "old.png", "  +2", "3px", "10abc", "5"}, extracting(2, 3, 10, 5), "", 0,
     {"old.png", kPng, false, 2, 3, 10, 5}},

    // enchunk: exactly 4 arguments; the PNG decodes before the output opens;
    // cs and fmt reach the writer as atoi made them.
    {"enchunk_no_args", E, {}, "", kEnchunkUsage, 1, {}},
    {"enchunk_2_args", E, {"src.png", "old.png"}, "", kEnchunkUsage, 1, {}},
    {"enchunk_3_args", E, {"src.png", "old.png", "64"}, "", kEnchunkUsage, 1, {}},
    {"enchunk_5_args", E, {"src.png", "old.png", "64", "2", "2"}, "", kEnchunkUsage, 1, {}},
    {"enchunk_missing_input", E, {"nope.png", "old.png", "64", "2"}, "", kNoInput, 1, {}},
    {"enchunk_input_below_a_file", E, {"junk.txt/a.png", "out.kro2", "64", "2"}, "", kNoInput, 1, {}},
    {"enchunk_directory_input", E, {"dir", "old.png", "64", "2"}, "", kNotPng, 1, {}},
    {"enchunk_text_input", E, {"junk.txt", "old.png", "64", "2"}, "", kNotPng, 1, {}},
    {"enchunk_empty_input", E, {"empty", "old.png", "64", "2"}, "", kNotPng, 1, {}},
    {"enchunk_kro2_input", E, {"src.kro2", "old.png", "64", "2"}, "", kNotPng, 1, {}},
    {"enchunk_kro_input", E, {"src.kro", "old.png", "64", "2"}, "", kNotPng, 1, {}},
    {"enchunk_bad_input_then_bad_output", E, {"junk.txt", "missing/out.kro2", "64", "2"}, "", kNotPng, 1, {}},
    {"enchunk_output_dir_missing", E, {"src.png", "missing/out.kro2", "64", "2"}, "", kNoOutput, 1, {}},
    {"enchunk_output_is_directory", E, {"src.png", "dir", "64", "2"}, "", kNoOutput, 1, {}},
    {"enchunk_output_full_device", E, {"src.png", "/dev/full", "64", "2"}, "", kNoOutput, 1, {}},
    {"enchunk_cs64_compressed", E, {"src.png", "out.kro2", "64", "2"}, "", "", 0, {"out.kro2", kKro2, false, 0, 0, 0, 0, 64, 2}},
    {"enchunk_cs1_raw", E, {"src.png", "out.kro2", "1", "1"}, "", "", 0, {"out.kro2", kKro2, false, 0, 0, 0, 0, 1, 1}},
    {"enchunk_cs5_compressed", E, {"src.png", "out.kro2", "5", "2"}, "", "", 0, {"out.kro2", kKro2, false, 0, 0, 0, 0, 5, 2}},
    {"enchunk_cs16_raw", E, {"src.png", "out.kro2", "16", "1"}, "", "", 0, {"out.kro2", kKro2, false, 0, 0, 0, 0, 16, 1}},
    {"enchunk_cs1024_raw", E, {"src.png", "out.kro2", "1024", "1"}, "", "", 0, {"out.kro2", kKro2, false, 0, 0, 0, 0, 1024, 1}},
    {"enchunk_cs0", E, {"src.png", "out.kro2", "0", "2"}, "", "", 0, {"out.kro2", kKro2, false, 0, 0, 0, 0, 64, 2}},
    {"enchunk_cs_negative", E, {"src.png", "out.kro2", "-1", "1"}, "", "", 0, {"out.kro2", kKro2, false, 0, 0, 0, 0, 64, 1}},
    {"enchunk_cs5000", E, {"src.png", "out.kro2", "5000", "2"}, "", "", 0, {"out.kro2", kKro2, false, 0, 0, 0, 0, 1024, 2}},
    {"enchunk_fmt0", E, {"src.png", "out.kro2", "16", "0"}, "", "", 0, {"out.kro2", kKro2, false, 0, 0, 0, 0, 16, 2}},
    {"enchunk_fmt3", E, {"src.png", "out.kro2", "16", "3"}, "", "", 0, {"out.kro2", kKro2, false, 0, 0, 0, 0, 16, 2}},
    {"enchunk_fmt_negative", E, {"src.png", "out.kro2", "16", "-2"}, "", "", 0, {"out.kro2", kKro2, false, 0, 0, 0, 0, 16, 2}},
    {"enchunk_words", E, {"src.png", "out.kro2", "big", "raw"}, "", "", 0, {"out.kro2", kKro2, false, 0, 0, 0, 0, 64, 2}},
    {"enchunk_atoi_forms", E, {"src.png", "out.kro2", " +8px", "1x"}, "", "", 0, {"out.kro2", kKro2, false, 0, 0, 0, 0, 8, 1}},
    {"enchunk_palette", E, {"pal.png", "out.kro2", "8", "2"}, "", "", 0, {"out.kro2", kKro2, true, 0, 0, 0, 0, 8, 2}},
    {"enchunk_replaces_output", E, {"src.png", "old.png", "16", "1"}, "", "", 0, {"old.png", kKro2, false, 0, 0, 0, 0, 16, 1}},

    // plainout: exactly 2 arguments.
    {"plainout_no_args", P, {}, "", kPlainoutUsage, 1, {}},
    {"plainout_1_arg", P, {"src.kro"}, "", kPlainoutUsage, 1, {}},
    {"plainout_3_args", P, {"src.kro", "old.png", "x"}, "", kPlainoutUsage, 1, {}},
    {"plainout_missing_input", P, {"nope.kro", "old.png"}, "", kNoInput, 1, {}},
    {"plainout_dangling_link_input", P, {"dangling", "old.png"}, "", kNoInput, 1, {}},
    {"plainout_directory_input", P, {"dir", "old.png"}, "", kNotKro, 1, {}},
    {"plainout_text_input", P, {"junk.txt", "old.png"}, "", kNotKro, 1, {}},
    {"plainout_empty_input", P, {"empty", "old.png"}, "", kNotKro, 1, {}},
    {"plainout_png_input", P, {"src.png", "old.png"}, "", kNotKro, 1, {}},
    {"plainout_kro2_input", P, {"src.kro2", "old.png"}, "", kNotKro, 1, {}},
    {"plainout_bad_input_then_bad_output", P, {"src.png", "missing/out.png"}, "", kNotKro, 1, {}},
    {"plainout_output_dir_missing", P, {"src.kro", "missing/out.png"}, "", kNoOutput, 1, {}},
    {"plainout_output_is_directory", P, {"src.kro", "dir"}, "", kNoOutput, 1, {}},
    {"plainout_output_full_device", P, {"src.kro", "/dev/full"}, "", kNoOutput, 1, {}},
    {"plainout_truecolor", P, {"src.kro", "out.png"}, "", "", 0, {"out.png"}},
    {"plainout_palette", P, {"pal.kro", "out.png"}, "", "", 0, {"out.png", kPng, true}},
    {"plainout_replaces_output", P, {"src.kro", "old.png"}, "", "", 0, {"old.png"}},
};

// The file holds the expected picture; a KRO2 file also carries the chunk
// side and format asked for, and unchunk turns it back into the picture.
void expectHolds(const kt::TempDir &dir, const Want &want) {
  const std::string path = dir / want.file;
  // Rebuilt from the generator and not read from the fixture, so a codec fault that alters the
  // input file cannot hide by altering the expectation too.
  const Image source = want.palette ? palettePicture() : truePicture();
  // A width of 0 selects the whole picture, which goes through crop as well, so both cases compare
  // the same kind of copy.
  const Image expected = want.w ? crop(source.get(), want.x, want.y, want.w, want.h)
                                : crop(source.get(), 0, 0, source->sx, source->sy);
  const Image got = readImage(path, want.format);
  // Fatal, as the checks that follow would add nothing once the file does not decode.
  ASSERT_TRUE(got) << want.file << " does not decode";
  EXPECT_TRUE(sameColors(got.get(), expected.get())) << want.file;
  // A PNG is finished here; the header and the way back through unchunk apply to KRO2 alone.
  if (want.format != Format::Kro2) return;

  const std::string bytes = fileBytes(path);
  // The last header byte read below is b[23], so a shorter file must stop the function before it
  // is indexed.
  ASSERT_GE(bytes.size(), 24u);
  // Read as unsigned, since a negative char would be sign-extended and spoil the shifted sum.
  const auto *b = reinterpret_cast<const unsigned char *>(bytes.data());
  EXPECT_EQ(b[11], want.fmt) << "format byte";
  // Four bytes, highest first: a side of 1024 is stored as 0, 0, 4, 0, and 4 << 8 gives 1024
  // again.
  EXPECT_EQ((b[20] << 24) | (b[21] << 16) | (b[22] << 8) | b[23], want.cs) << "chunk side";

  // No options are passed, so both arguments carry the directory in the path and do not rely on a
  // working directory.
  const kt::RunResult back = kt::runTool(TOOL_UNCHUNK, {path, dir / "back.png"});
  EXPECT_EQ(back.status, 0) << back;
  // Joining the streams checks in one go that neither of them received any text.
  EXPECT_EQ(back.out + back.err, "");
  EXPECT_TRUE(sameColors(readImage(dir / "back.png", Format::Png).get(), expected.get()));
  // Removes the helper's own product. The tests also take their snapshots before calling
  // expectHolds, since back.png would otherwise look like a stray file.
  unlink((dir / "back.png").c_str());
}

class Run : public ::testing::TestWithParam<Row> {};

// Sets up a fresh directory, records it, runs the tool once, and compares the streams, the status
// and the directory's new state with the row. The written picture is decoded last.
TEST_P(Run, MessagesStatusAndFiles) {
  const Row &row = GetParam();
  const kt::TempDir dir;
  // An ASSERT that fails inside makeFixtures returns only from there; without the wrapper the tool
  // would run on incomplete fixtures.
  ASSERT_NO_FATAL_FAILURE(makeFixtures(dir));
  const kt::Snapshot before = kt::snapshot(dir.path());

  // The umask of 022 is fixed so that a new file gets 0666 & ~022 = 0644. old.png already has
  // 0644, so one expected mode fits both new and replaced outputs.
  const kt::RunResult r =
      kt::runTool(row.tool, kt::expandDir(row.args, dir.path()), in(dir.path(), 022));
  EXPECT_EQ(r.out, row.out);
  EXPECT_EQ(r.err, row.err);
  EXPECT_EQ(r.status, row.status);

  // Nothing but the named output may change: no stray or temporary file,
  // and every failure leaves the directory as it was.
  kt::Snapshot expected = before;
  const kt::Snapshot after = kt::snapshot(dir.path());
  if (row.want.file) {
    // Has to stop the test when the file is absent, because at() below throws for a missing key.
    ASSERT_TRUE(after.count(row.want.file)) << row.want.file << " not written";
    EXPECT_EQ(kt::fileMode(dir / row.want.file), 0644);
    // Takes over the new state of the named output alone, so the comparison ignores that entry and
    // still catches anything else added, removed or altered.
    expected[row.want.file] = after.at(row.want.file);
  }
  EXPECT_EQ(after, expected);
  if (row.want.file) expectHolds(dir, row.want);
}

// The row's name becomes part of the test name, so it must be unique in the table and use only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Converters, Run, ::testing::ValuesIn(kRows),
                         [](const auto &info) { return std::string(info.param.name); });

// ---- Putting the output in place, the same for all four -----------------

// One good run of a tool: input file, the arguments after the output, and
// what it prints when it works.
struct Job {
  const char *name;
  const char *tool;
  // Name of a fixture from makeFixtures that holds the truecolour picture.
  const char *input;
  std::vector<std::string> tail;
  // Format of the file the tool writes, which tells expectHolds how to decode it.
  Format format;
  std::string out;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the same namespace as
// Job.
void PrintTo(const Job &job, std::ostream *os) { *os << job.name; }

// Puts the tail after both file names: cutout with old.png gives src.kro2, old.png, 0, 0, 37, 23.
// The names are parameters so a test can use one file for both or a special output.
std::vector<std::string> argsFor(const Job &job, const std::string &in, const std::string &out) {
  std::vector<std::string> args = {in, out};
  args.insert(args.end(), job.tail.begin(), job.tail.end());
  return args;
}

// Fits each job, as they all convert the full truecolour picture. The 16 and the compressed format
// are checked for KRO2 only and must agree with the "16", "2" of the enchunk job. Want keeps the
// pointer, so `file` must outlive it; callers pass literals.
Want wholePicture(const Job &job, const char *file) {
  return {file, job.format, false, 0, 0, 0, 0, 16, KRO2_FMT_COMPRESSED};
}

class Output : public ::testing::TestWithParam<Job> {};

// Runs each tool against four targets, old or new and with a short or very long name, and makes
// the write break off. The 100-byte limit only works while each tool's output is larger than that,
// so much smaller pictures would defeat the test.
TEST_P(Output, FailedWriteLeavesDirectoryAsItWas) {
  const Job &job = GetParam();
  // A name of 250 bytes leaves no room in NAME_MAX (255) for a temporary
  // name made by adding to it; the output must still be crash-safe.
  const std::string longName(250, 'a');
  const struct {
    std::string name;
    bool exists;
  } targets[] = {{"old.png", true}, {"new.out", false}, {longName, true}, {longName, false}};
  for (const auto &[target, exists] : targets) {
    // Cut to ten characters so that the 250-byte name does not flood the failure message.
    SCOPED_TRACE(target.substr(0, 10) + (exists ? " (existing)" : " (new)"));
    const kt::TempDir dir;
    ASSERT_NO_FATAL_FAILURE(makeFixtures(dir));
    if (exists) kt::writeFile(dir / target, {'o', 'l', 'd', '\n'});
    // Taken after the target is created, so an existing one is part of the state that must
    // survive.
    const kt::Snapshot before = kt::snapshot(dir.path());
    // The file size limit makes a write fail part-way, as a full disk would.
    const kt::RunResult r = kt::runTool(job.tool, argsFor(job, job.input, target),
                                        in(dir.path(), -1, 100));
    // The tool's own line is still expected although the write fails, because cutout prints it
    // before the image is made.
    EXPECT_EQ(r.out, job.out);
    EXPECT_EQ(r.err, kNoOutput);
    EXPECT_EQ(r.status, 1);
    // One comparison covers both kinds of target: the old file is unchanged, the new one does not
    // exist, and no temporary file remains.
    EXPECT_EQ(kt::snapshot(dir.path()), before);
  }
}

// Input and output are one path, so a tool that emptied the output before it had read the input
// would lose the picture.
TEST_P(Output, SameFileAsInputIsReplaced) {
  const Job &job = GetParam();
  const kt::TempDir dir;
  ASSERT_NO_FATAL_FAILURE(makeFixtures(dir));
  // Renamed rather than copied, so a.img is the only entry the run may change and its name hints
  // at no format.
  ASSERT_EQ(rename((dir / job.input).c_str(), (dir / "a.img").c_str()), 0);
  const kt::Snapshot before = kt::snapshot(dir.path());
  const kt::RunResult r = kt::runTool(job.tool, argsFor(job, "a.img", "a.img"), in(dir.path()));
  EXPECT_EQ(r.out, job.out);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
  kt::Snapshot after = kt::snapshot(dir.path());
  // Shows that the file was really rewritten: the tools turn one format into another, so the old
  // bytes cannot be a correct result. `after` is not const because operator[] needs that, while
  // `before` is read with at().
  EXPECT_NE(after["a.img"], before.at("a.img"));
  kt::Snapshot expected = before;
  expected["a.img"] = after["a.img"];
  EXPECT_EQ(after, expected);
  expectHolds(dir, wholePicture(job, "a.img"));
}

TEST_P(Output, ReplacedFileKeepsPermissionBits) {
  const Job &job = GetParam();
  const kt::TempDir dir;
  ASSERT_NO_FATAL_FAILURE(makeFixtures(dir));
  // 0640 differs from the 0644 that a new file would get under the umask of 022 used below, so a
  // replaced file that merely got default permissions is noticed.
  ASSERT_EQ(chmod((dir / "old.png").c_str(), 0640), 0);
  const kt::RunResult r =
      kt::runTool(job.tool, argsFor(job, job.input, "old.png"), in(dir.path(), 022));
  EXPECT_EQ(r.status, 0) << r;
  EXPECT_EQ(kt::fileMode(dir / "old.png"), 0640);
  expectHolds(dir, wholePicture(job, "old.png"));
}

TEST_P(Output, NewFileFollowsUmask) {
  const Job &job = GetParam();
  // The expected modes are 0666, 0644, 0640 and 0600. The last two show that group and other bits
  // are both taken from the mask.
  for (const int mask : {0, 022, 027, 077}) {
    // Printed in decimal on failure: 022 appears as 18, 027 as 23 and 077 as 63.
    SCOPED_TRACE(mask);
    const kt::TempDir dir;
    ASSERT_NO_FATAL_FAILURE(makeFixtures(dir));
    const kt::RunResult r =
        kt::runTool(job.tool, argsFor(job, job.input, "new.out"), in(dir.path(), mask));
    EXPECT_EQ(r.status, 0) << r;
    EXPECT_EQ(kt::fileMode(dir / "new.out"), 0666 & ~mask);
  }
}

TEST_P(Output, SymlinkKeepsLinkAndReplacesTarget) {
  const Job &job = GetParam();
  const kt::TempDir dir;
  ASSERT_NO_FATAL_FAILURE(makeFixtures(dir));
  // The target lies in another directory than the link, so a temporary file left beside either one
  // would show in the snapshot.
  ASSERT_EQ(mkdir((dir / "real").c_str(), 0755), 0);
  kt::writeFile(dir / "real/target", {'o', 'l', 'd', '\n'});
  // An unusual mode, so the later check can tell kept permissions from fresh ones.
  ASSERT_EQ(chmod((dir / "real/target").c_str(), 0600), 0);
  // A relative link is resolved from the directory that holds it, so it leads to real/target
  // inside the case's directory.
  ASSERT_EQ(symlink("real/target", (dir / "link").c_str()), 0);
  const kt::Snapshot before = kt::snapshot(dir.path());

  const kt::RunResult r = kt::runTool(job.tool, argsFor(job, job.input, "link"), in(dir.path()));
  EXPECT_EQ(r.out, job.out);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
  kt::Snapshot after = kt::snapshot(dir.path());
  kt::Snapshot expected = before;
  // Only the target's entry is taken over. The entry for the link stays as recorded, so replacing
  // the link by a regular file fails the comparison.
  expected["real/target"] = after["real/target"];
  EXPECT_EQ(after, expected);  // still the same link; no temporary left in either directory
  EXPECT_EQ(kt::fileMode(dir / "real/target"), 0600);
  expectHolds(dir, wholePicture(job, "real/target"));
}

TEST_P(Output, DevStdoutIsWrittenDirectly) {
  const Job &job = GetParam();
  const kt::TempDir dir;
  ASSERT_NO_FATAL_FAILURE(makeFixtures(dir));
  const kt::Snapshot before = kt::snapshot(dir.path());
  const kt::RunResult r = kt::runTool(job.tool, argsFor(job, job.input, "/dev/stdout"), in(dir.path()));
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
  // Compared before stdout.img is written below, since that file is the test's own.
  EXPECT_EQ(kt::snapshot(dir.path()), before);
  // The tool's own line comes first, as it is printed before the image is made.
  ASSERT_EQ(r.out.substr(0, job.out.size()), job.out);
  const std::string image = r.out.substr(job.out.size());
  // The captured bytes go into a file because expectHolds, and unchunk for a KRO2 image, work on
  // paths.
  kt::writeFile(dir / "stdout.img", {image.begin(), image.end()});
  expectHolds(dir, wholePicture(job, "stdout.img"));
}

// /dev/stdout is this same link; ours lives in the case's directory, so a
// tool that replaces the link harms nothing else. With standard output on a
// deleted file the link leads to no path: the image still belongs on the
// stream, and the link must stay a link.
TEST_P(Output, StdoutLinkToDeletedFileIsWrittenDirectly) {
  const Job &job = GetParam();
  const kt::TempDir dir;
  ASSERT_NO_FATAL_FAILURE(makeFixtures(dir));
  // The file is opened twice before it is unlinked, and its data lives on while a descriptor is
  // open. `rd` comes from a separate open, so it has its own offset and still reads from the start
  // after the tool has written through `wr`.
  const int wr = open((dir / "gone").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(wr, 0);
  const int rd = open((dir / "gone").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(rd, 0);
  ASSERT_EQ(unlink((dir / "gone").c_str()), 0);
  // /proc/self means the process that follows the link, so it leads to the tool's own standard
  // output and not to that of the test.
  ASSERT_EQ(symlink("/proc/self/fd/1", (dir / "stdout").c_str()), 0);
  const kt::Snapshot before = kt::snapshot(dir.path());

  kt::RunOptions opt = in(dir.path());
  // Standard output goes to the deleted file, so the result is read back through `rd` and r.out is
  // not checked here.
  opt.stdoutFd = wr;
  const kt::RunResult r = kt::runTool(job.tool, argsFor(job, job.input, "stdout"), opt);
  close(wr);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
  // Holds for each of the four tools, including cutout, whose image bytes are not examined
  // further.
  EXPECT_EQ(kt::snapshot(dir.path()), before);
  std::string got;
  char buf[65536];
  // Reads until read returns 0 at the end of the file; an error, returned as -1, ends the loop as
  // well.
  for (ssize_t n; (n = read(rd, buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
  close(rd);
  // cutout's own line lands on the same file through another file offset.
  if (!job.out.empty()) return;
  kt::writeFile(dir / "stdout.img", {got.begin(), got.end()});
  expectHolds(dir, wholePicture(job, "stdout.img"));
}

// The tool writes into the pipe while a thread drains it, and the collected bytes are then decoded
// like an ordinary output file.
TEST_P(Output, FifoIsWrittenDirectly) {
  const Job &job = GetParam();
  const kt::TempDir dir;
  ASSERT_NO_FATAL_FAILURE(makeFixtures(dir));
  ASSERT_EQ(mkfifo((dir / "pipe").c_str(), 0644), 0);
  // Our own write end keeps the reader from seeing the end before the tool
  // has opened the FIFO, and lets it see the end when the tool fails.
  const int rd = open((dir / "pipe").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(rd, 0);
  // Does not block, because the read end is already open. That end was opened with O_NONBLOCK, as
  // a plain open for reading would wait for a writer that does not exist yet.
  const int wr = open((dir / "pipe").c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(wr, 0);
  // Clears O_NONBLOCK. Otherwise a read on the still empty pipe would return -1 at once and the
  // reader would stop before the tool had written anything.
  fcntl(rd, F_SETFL, 0);
  std::string got;
  // A pipe holds a limited amount, so without a reader at work the tool could block on a full pipe
  // while runTool waits for it. Only the thread touches `got` until it is joined.
  std::thread reader([&] {
    char buf[65536];
    ssize_t n;
    while ((n = read(rd, buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
  });
  const kt::Snapshot before = kt::snapshot(dir.path());
  const kt::RunResult r = kt::runTool(job.tool, argsFor(job, job.input, "pipe"), in(dir.path()));
  // Must come before join: the reader sees the end only when the last write end is closed, so with
  // this one open join would wait forever.
  close(wr);
  // From here on `got` is complete and can be read without a lock.
  reader.join();
  close(rd);
  EXPECT_EQ(r.out, job.out);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(kt::snapshot(dir.path()), before);  // still the FIFO, nothing beside it
  kt::writeFile(dir / "fifo.img", {got.begin(), got.end()});
  expectHolds(dir, wholePicture(job, "fifo.img"));
}

// cutout is given 0 0 37 23, the full size of the picture, so wholePicture holds for it as for the
// others. Changing the size in truePicture means changing these numbers and the expected line too.
INSTANTIATE_TEST_SUITE_P(
    Converters, Output,
    ::testing::Values(Job{"unchunk", TOOL_UNCHUNK, "src.kro2", {}, Format::Png, ""},
                      Job{"cutout", TOOL_CUTOUT, "src.kro2", {"0", "0", "37", "23"}, Format::Png,
                          extracting(0, 0, 37, 23)},
                      Job{"enchunk", TOOL_ENCHUNK, "src.png", {"16", "2"}, Format::Kro2, ""},
                      Job{"plainout", TOOL_PLAINOUT, "src.kro", {}, Format::Png, ""}),
    [](const auto &info) { return std::string(info.param.name); });

}  // namespace
