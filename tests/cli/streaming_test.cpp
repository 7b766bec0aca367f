// The conversions stream: each one runs under a library memory ceiling
// (KRO_MAX_MEMORY) well below what its picture takes whole, prints nothing,
// and writes what the whole-image path writes. Through a pipe the same
// input decodes whole and the ceiling refuses it, which shows the ceiling
// bites.
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "run_tool.h"
#include "test_util.h"

namespace {

// A 2000x1500 truecolour picture is 12 MiB whole, the palette one 3 MiB;
// the ceilings are a third and two thirds of that.
constexpr int kW = 2000, kH = 1500;

std::vector<unsigned char> bytesOf(kroImagePtr im, void (*write)(kroImagePtr, FILE *)) {
  return kt::encode([&](FILE *f) { write(im, f); });
}

kt::Image readWhole(const std::vector<unsigned char> &bytes, kroImagePtr (*read)(FILE *)) {
  return kt::decodePipe(bytes, read);
}

struct Step {
  const char *name;
  const char *tool;
  std::vector<std::string> args;  // after input and output
  bool truecolour;
};
void PrintTo(const Step &s, std::ostream *os) { *os << s.name; }

class Streaming : public ::testing::TestWithParam<Step> {};

TEST_P(Streaming, RunsInBoundedMemoryAndWritesTheWholePathsFile) {
  const Step &s = GetParam();
  kt::TempDir dir;
  const kt::Image pic = s.truecolour ? kt::makeTrueColor(kW, kH, true, 21) : kt::makePalette(kW, kH, 60, 21);
  const auto kro2 = [](kroImagePtr im, FILE *f) { kroImageKro2(im, f, 64, 2); };
  const std::string name = s.name;
  std::string in, want;
  std::vector<unsigned char> inBytes, wantBytes;
  if (name == "enchunk") {
    inBytes = bytesOf(pic.get(), kroImagePng);
    const kt::Image whole = readWhole(inBytes, kroImageCreateFromPng);
    wantBytes = kt::encode([&](FILE *f) { kroImageKro2(whole.get(), f, 100, 2); });
    in = "in.png";
  } else if (name == "plainout") {
    inBytes = bytesOf(pic.get(), kroImageKro);
    wantBytes = bytesOf(readWhole(inBytes, kroImageCreateFromKro).get(), kroImagePng);
    in = "in.kro";
  } else if (name == "recolor") {
    inBytes = bytesOf(pic.get(), kro2);
    const kt::Image whole = readWhole(inBytes, kroImageCreateFromKro2);
    const kt::Image pal = kt::makePalette(8, 8, 20, 3);
    kt::writeFile(dir / "pal.kro2", bytesOf(pal.get(), kro2));
    kroImagePaletteCopy(whole.get(), pal.get());
    wantBytes = kt::encode([&](FILE *f) { kroImageKro2(whole.get(), f, 128, 2); });
    in = "in.kro2";
  } else {  // unchunk and cutout of most of the picture
    inBytes = bytesOf(pic.get(), kro2);
    const kt::Image whole = kt::decodePipe(inBytes, [&](FILE *f) {
      return s.args.empty() ? kroImageCreateFromKro2(f) : kroImageCreateFromKro2Part(f, 7, 9, 1990, 1400);
    });
    wantBytes = bytesOf(whole.get(), kroImagePng);
    in = "in.kro2";
  }
  kt::writeFile(dir / in, inBytes);

  std::vector<std::string> args;
  if (name == "recolor") {
    args = {dir / "pal.kro2", dir / in};
  } else {
    args = {dir / in, dir / "out"};
    args.insert(args.end(), s.args.begin(), s.args.end());
  }
  kt::RunOptions opt;
  // One thread: each further one holds bands of its own.
  opt.env = {s.truecolour ? "KRO_MAX_MEMORY=4MiB" : "KRO_MAX_MEMORY=2MiB", "KRO_THREADS=1"};
  const kt::RunResult r = kt::runTool(s.tool, args, opt);
  EXPECT_EQ(r.status, 0) << r;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, name == "cutout" ? "Extracting from (7, 9), size is 1990x1400\n" : "");
  const std::vector<unsigned char> got = kt::readFile(name == "recolor" ? dir / in : dir / "out");
  EXPECT_TRUE(got == wantBytes) << got.size() << " vs " << wantBytes.size() << " bytes";

  // The same input through a pipe decodes whole: refused under the ceiling.
  if (name != "recolor") {
    std::vector<std::string> piped = args;
    piped[0] = "/dev/stdin";
    piped[1] = dir / "piped";
    opt.input.assign(inBytes.begin(), inBytes.end());
    const kt::RunResult p = kt::runTool(s.tool, piped, opt);
    EXPECT_EQ(p.status, 1) << p;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Tools, Streaming,
    ::testing::Values(Step{"enchunk", TOOL_ENCHUNK, {"100", "2"}, true},
                      Step{"unchunk", TOOL_UNCHUNK, {}, true},
                      Step{"cutout", TOOL_CUTOUT, {"7", "9", "1990", "1400"}, true},
                      Step{"plainout", TOOL_PLAINOUT, {}, true},
                      Step{"recolor", TOOL_RECOLOR, {}, false}),
    [](const ::testing::TestParamInfo<Step> &info) { return std::string(info.param.name); });

}  // namespace

namespace {

// Many runs of the same bytes on 6 threads, under ceilings from 1 MiB to 64
// MiB: a 4096x4096 noisy picture in compressed chunks of 64 (1 MiB bands,
// the decoders' and the PNG writer's memory meeting near the ceiling). No
// run hangs (a worker once waited for ever on a band whose decode had
// failed), each ceiling gives the check one verdict run after run, a run
// that fails says one of the tool's messages and leaves nothing, and every
// run that succeeds writes the same bytes. (Whether the writer's own worker
// buffers fit still depends on their timing near a ceiling: not asserted.)
TEST(StreamingStress, OneVerdictPerCeilingAndNoHang) {
  kt::TempDir dir;
  const kt::Image pic = kt::makeTrueColor(4096, 4096, false, 28);
  kt::writeFile(dir / "in.kro2", kt::encode([&](FILE *f) { kroImageKro2(pic.get(), f, 64, 2); }));
  const std::string input = "Input is not in KRO2 format!\n", output = "Output file cannot be written to!\n";
  constexpr int kRuns = 5;
  std::vector<unsigned char> written;
  int refusedInput = 0, wrote = 0;
  for (const char *ceiling : {"1MiB", "2MiB", "4MiB", "8MiB", "11MiB", "12MiB", "14MiB", "16MiB", "20MiB",
                              "24MiB", "32MiB", "48MiB", "64MiB"}) {
    SCOPED_TRACE(ceiling);
    kt::RunOptions opt;
    opt.env = {std::string("KRO_MAX_MEMORY=") + ceiling, "KRO_THREADS=6"};
    opt.timeoutMs = 60000;
    bool firstRefused = false;
    for (int run = 0; run < kRuns; run++) {
      const kt::RunResult r = kt::runTool(TOOL_UNCHUNK, {dir / "in.kro2", dir / "out.png"}, opt);
      ASSERT_FALSE(r.timedOut) << "run " << run << " hung";
      const bool refused = r.status == 1 && r.err == input;
      if (run == 0) firstRefused = refused;
      EXPECT_EQ(refused, firstRefused) << "run " << run << ": " << r;
      const std::vector<unsigned char> got = kt::readFile(dir / "out.png");
      if (r.status == 0) {
        EXPECT_EQ(r.err, "");
        if (written.empty()) written = got;
        EXPECT_TRUE(got == written) << "run " << run;
        wrote++;
      } else {
        EXPECT_EQ(r.status, 1);
        EXPECT_TRUE(r.err == input || r.err == output) << r;
        EXPECT_TRUE(got.empty()) << "a failed run left " << got.size() << " bytes";
      }
      int others = 0;
      for (const auto &e : std::filesystem::directory_iterator(dir.path()))
        others += e.path().filename() != "out.png" && e.path().filename() != "in.kro2";
      EXPECT_EQ(others, 0) << "run " << run << " left a file behind";
      std::remove((dir / "out.png").c_str());
    }
    refusedInput += firstRefused;
  }
  // The range crosses from refused to written.
  EXPECT_GT(refusedInput, 0);
  EXPECT_GT(wrote, 0);
}

}  // namespace
