// Uninitialised bytes, which AddressSanitizer cannot see: every tool runs
// twice on the same inputs, with the allocator filling new and freed memory
// with different bytes each time (glibc's MALLOC_PERTURB_; under
// AddressSanitizer its malloc_fill_byte), and must print and write exactly
// the same bytes. A byte of output that came from memory nobody wrote
// differs between the two runs.
#include <cstdlib>
#include <string>
#include <vector>

#include "run_tool.h"
#include "test_util.h"

namespace {

const std::string kData = KRO_TEST_DATA;
const std::string kFont = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";

// A plain aggregate, so a row in the table can stop after outputs: it then gives the tool no
// standard input and expects exit status 0. Member order matters, as the rows fill it by position.
struct Row {
  const char *name;
  const char *tool;
  std::vector<std::string> args;
  std::vector<std::string> outputs;  // files compared after the run
  std::string input = "";            // standard input
  int status = 0;
};

// GoogleTest finds this by argument lookup; without it a parameter would be printed as a dump of
// the object's raw bytes.
void PrintTo(const Row &row, std::ostream *os) { *os << row.name; }

// The text lines carry UTF-8 as hex escapes. Such an escape runs on while hex digits follow, so it
// matters that a t, a space or a backslash comes after each one: a letter from a to f would be
// swallowed.
const std::string kScript =
    "font " + kFont + "\nsize 9\ncolor 250 20 30 40\nmove 20 4\nalign center\ntext Hello, kro\n"
    "color 0 0 255\nalign right\ntext \xc3\xa9t\xc3\xa9 \xe2\x82\xac\nsize 30\nmove 2 30\nalign left\ntext big\n";

// Names in args are relative to the run's own directory, which makeInputs fills. recolor and
// imagemeta_rewrite list an input as their output, because they write over it. Rows with no
// outputs are judged by status and the two printed streams alone.
const Row kRows[] = {
    {"unchunk_whole", TOOL_UNCHUNK, {"src.kro2", "out.png"}, {"out.png"}},
    {"unchunk_palette", TOOL_UNCHUNK, {"pal.kro2", "out.png"}, {"out.png"}},
    {"unchunk_region", TOOL_UNCHUNK, {"src.kro2", "out.png", "3", "2", "20", "15"}, {"out.png"}},
    {"cutout", TOOL_CUTOUT, {"src.kro2", "out.png", "-4", "5", "17", "90"}, {"out.png"}},
    {"enchunk_raw", TOOL_ENCHUNK, {"src.png", "out.kro2", "16", "1"}, {"out.kro2"}},
    {"enchunk_compressed", TOOL_ENCHUNK, {"src.png", "out.kro2", "7", "2"}, {"out.kro2"}},
    {"enchunk_palette", TOOL_ENCHUNK, {"pal.png", "out.kro2", "5", "2"}, {"out.kro2"}},
    {"enchunk_interlaced_grey", TOOL_ENCHUNK, {"grey.png", "out.kro2", "64", "2"}, {"out.kro2"}},
    {"plainout", TOOL_PLAINOUT, {"src.kro", "out.png"}, {"out.png"}},
    {"plainout_palette", TOOL_PLAINOUT, {"pal.kro", "out.png"}, {"out.png"}},
    {"recolor", TOOL_RECOLOR, {"pal.kro2", "target.kro2"}, {"target.kro2"}},
    {"annotate", TOOL_ANNOTATE, {"src.jpg", "out.jpg"}, {"out.jpg"}, kScript},
    {"annotate_empty_script", TOOL_ANNOTATE, {"src.jpg", "out.jpg"}, {"out.jpg"}},
    {"imagemeta_rewrite", TOOL_IMAGEMETA, {"-i", "y", "-t", "3", "pal.png"}, {"pal.png"}},
    {"imagemeta_reports", TOOL_IMAGEMETA, {"-l", "-d", "-a", "src.png"}, {}},
    {"imagemeta_reports_palette", TOOL_IMAGEMETA, {"-l", "-d", "-a", "pal.png"}, {}},
    {"imagematch_differ", TOOL_IMAGEMATCH, {"a.gif", "b.gif"}, {}},
    {"imagematch_same", TOOL_IMAGEMATCH, {"a.gif", "a.gif"}, {}},
};

// The inputs every row may use: pictures with translucent pixels and
// palettes, odd sizes so edge chunks and partial blocks occur.
void makeInputs(const std::string &dir) {
  const kt::Image pic = kt::makeTrueColor(45, 31, true, 3);
  const kt::Image opaque = kt::makeTrueColor(45, 31, false, 4);
  const kt::Image pal = kt::makePalette(33, 27, 40, 5);
  const kt::Image other = kt::makePalette(19, 23, 7, 6);
  auto write = [&](const std::string &name, auto &&encode) {
    kt::writeFile(dir + "/" + name, kt::encode(encode));
  };
  // With chunks of side 16, 45x31 splits into 3x2 chunks, the last column 13 wide and the last row
  // 15 high.
  write("src.kro2", [&](FILE *f) { kroImageKro2(pic.get(), f, 16, KRO2_FMT_COMPRESSED); });
  write("pal.kro2", [&](FILE *f) { kroImageKro2(pal.get(), f, 8, KRO2_FMT_RAW); });
  write("target.kro2", [&](FILE *f) { kroImageKro2(other.get(), f, 5, KRO2_FMT_RAW); });
  write("src.png", [&](FILE *f) { kroImagePng(pic.get(), f); });
  write("pal.png", [&](FILE *f) { kroImagePng(pal.get(), f); });
  write("src.kro", [&](FILE *f) { kroImageKro(pic.get(), f); });
  write("pal.kro", [&](FILE *f) { kroImageKro(pal.get(), f); });
  write("src.jpg", [&](FILE *f) { kroImageJpeg(opaque.get(), f, 80); });
  kt::writeFile(dir + "/grey.png", kt::readFile(kData + "/pngsuite/basi0g04.png"));
  kt::writeFile(dir + "/a.gif", kt::readFile(kData + "/gif/treescap.gif"));
  kt::writeFile(dir + "/b.gif", kt::readFile(kData + "/gif/treescap-interlaced.gif"));
}

// The files are in the order of Row::outputs, so one index serves both.
struct Result {
  kt::RunResult run;
  std::vector<std::vector<unsigned char>> files;
};

// Builds the inputs afresh for each call: a second run in the same directory would start from
// files the first had already rewritten.
Result runWithFill(const Row &row, int fill) {
  const kt::TempDir dir;
  makeInputs(dir.path());
  kt::RunOptions opt;
  opt.cwd = dir.path();
  opt.input = row.input;
  opt.timeoutMs = 60000;
  // glibc fills freed memory with this byte and new memory with its complement, so 0x55 gives new
  // blocks 0xAA. Zero would switch the filling off.
  opt.env.push_back("MALLOC_PERTURB_=" + std::to_string(fill));
  if (kt::kUnderSanitizer) {
    const char *asan = std::getenv("ASAN_OPTIONS");
    // Options already in the environment are kept in front, and the later settings win over them.
    // The size limit is raised because AddressSanitizer otherwise fills only the start of a large
    // block.
    opt.env.push_back(std::string("ASAN_OPTIONS=") + (asan ? asan : "") + ":malloc_fill_byte=" +
                      std::to_string(fill) + ":max_malloc_fill_size=1073741824");
  }
  Result res{kt::runTool(row.tool, row.args, opt), {}};
  for (const std::string &name : row.outputs) res.files.push_back(kt::readFile(dir / name));
  return res;
}

class Perturbed : public ::testing::TestWithParam<Row> {};

TEST_P(Perturbed, SameBytesWhateverTheAllocatorLeaves) {
  const Row &row = GetParam();
  // 0x55 and 0xAA are complements, so every bit of a filled byte differs between the runs, and
  // even one leaked bit can show.
  const Result a = runWithFill(row, 0x55);
  const Result b = runWithFill(row, 0xAA);
  // Only the first status is held against the row; the next check ties the second run to it.
  ASSERT_EQ(a.run.status, row.status) << a.run;
  EXPECT_EQ(a.run.status, b.run.status);
  EXPECT_EQ(a.run.out, b.run.out);
  EXPECT_EQ(a.run.err, b.run.err);
  ASSERT_EQ(a.files.size(), b.files.size());
  for (size_t i = 0; i < a.files.size(); i++) {
    // Two empty files would compare equal and prove nothing.
    EXPECT_FALSE(a.files[i].empty()) << row.outputs[i];
    EXPECT_TRUE(a.files[i] == b.files[i]) << row.outputs[i] << " differs between the runs";
  }
}

INSTANTIATE_TEST_SUITE_P(AllTools, Perturbed, ::testing::ValuesIn(kRows),
                         [](const auto &info) { return std::string(info.param.name); });

// Standard input to standard output: the rewritten PNG is the output.
TEST(Perturbed, ImagemetaStdinToStdout) {
  const std::vector<unsigned char> png = kt::readFile(kData + "/pngsuite/tbbn3p08.png");
  // Built from the iterator pair, the string keeps the zero bytes a PNG contains.
  const Row row{"imagemeta_stdin", TOOL_IMAGEMETA, {"-i", "y", "-t", "none", "-"}, {},
                std::string(png.begin(), png.end())};
  const Result a = runWithFill(row, 0x55);
  const Result b = runWithFill(row, 0xAA);
  ASSERT_EQ(a.run.status, 0) << a.run;
  // More than the 8-byte PNG signature must have come out, or equal outputs would mean little.
  EXPECT_GT(a.run.out.size(), 8u);
  EXPECT_TRUE(a.run.out == b.run.out) << "the PNG on standard output differs between the runs";
  EXPECT_EQ(a.run.err, b.run.err);
}

}  // namespace
