// The conversions stream: each one runs under a library memory ceiling
// (KRO_MAX_MEMORY) well below what its picture takes whole, prints nothing,
// and writes what the whole-image path writes. Through a pipe the same
// input decodes whole and the ceiling refuses it, which shows the ceiling
// bites.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>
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

namespace {

// True once a child of this process has `path` open.
bool childHasOpen(const std::string &path) {
  const std::string children = "/proc/self/task/" + std::to_string(getpid()) + "/children";
  std::FILE *f = std::fopen(children.c_str(), "r");
  if (!f) return false;
  bool found = false;
  for (int pid; !found && std::fscanf(f, "%d", &pid) == 1;) {
    std::error_code ec;
    for (const auto &e : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec))
      if (std::filesystem::read_symlink(e.path(), ec) == path) found = true;
  }
  std::fclose(f);
  return found;
}

struct Overwrite {
  const char *name;
  const char *tool;
  std::vector<unsigned char> (*file)(kroImagePtr);
  std::vector<unsigned char> (*whole)(const std::vector<unsigned char> &);  // the tool's output of a file
  std::vector<std::string> args;
  const char *inputMessage;
  bool ownBytes;  // rewritten with its own bytes (a PNG of another picture has another size)
};

std::ostream &operator<<(std::ostream &os, const Overwrite &o) { return os << o.name; }

class OverwrittenDuringARun : public ::testing::TestWithParam<Overwrite> {};

// The input overwritten in place while the tool runs (another picture of
// the same size and format, written once the tool has it open, after a
// delay that lands in its check or in its write): the run writes the
// picture it started with, or fails with one of its messages and leaves
// nothing. Never a mixture of the two.
TEST_P(OverwrittenDuringARun, WritesTheFirstPictureOrFailsCleanly) {
  const Overwrite &o = GetParam();
  const kt::Image a = kt::makeTrueColor(2400, 2000, false, 1), b = kt::makeTrueColor(2400, 2000, false, 2);
  const std::vector<unsigned char> first = o.file(a.get()), second = o.ownBytes ? first : o.file(b.get());
  ASSERT_EQ(first.size(), second.size());
  const std::vector<unsigned char> want = o.whole(first), wantSecond = o.whole(second);
  kt::TempDir dir;
  const std::string in = std::filesystem::canonical(dir.path()).string() + "/in", out = dir / "out";
  int failures = 0;
  // A write already under way when the decoder notes the file's times goes
  // unseen (docs/formats.md): under a sanitizer the tool's own open comes
  // that long before the decoder's, so the shortest delay is left out there.
  std::vector<int> delays = {1, 30, 100, 250};
  if (kt::kUnderSanitizer) delays.erase(delays.begin());
  for (const int delayMs : delays) {
    SCOPED_TRACE("overwritten " + std::to_string(delayMs) + " ms after the open");
    kt::writeFile(in, first);
    std::vector<std::string> args = {in, out};
    args.insert(args.end(), o.args.begin(), o.args.end());
    kt::RunOptions opt;
    // Under a ceiling the pixels are read again by the writer.
    opt.env = {"KRO_MAX_MEMORY=8MiB", "KRO_THREADS=1"};
    opt.timeoutMs = 60000;
    std::atomic<bool> over{false}, wrote{false};
    std::thread writer([&] {
      while (!over && !childHasOpen(in)) std::this_thread::sleep_for(std::chrono::microseconds(200));
      if (over) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
      const int fd = open(in.c_str(), O_WRONLY);
      if (fd < 0) return;
      wrote = pwrite(fd, second.data(), second.size(), 0) == static_cast<ssize_t>(second.size());
      close(fd);
    });
    const kt::RunResult r = kt::runTool(o.tool, args, opt);
    over = true;
    writer.join();
    ASSERT_FALSE(r.timedOut);
    const std::vector<unsigned char> got = kt::readFile(out);
    if (r.status == 0) {
      EXPECT_EQ(r.err, "");
      // The first picture, or the second whole when the tool began reading after the write.
      EXPECT_TRUE(got == want || got == wantSecond)
          << "status 0 with " << got.size() << " bytes, a mixture of the two pictures";
    } else {
      failures++;
      EXPECT_EQ(r.status, 1);
      // The check a failed run asks finds the change: the input's message.
      EXPECT_EQ(r.err, o.inputMessage) << r;
      EXPECT_TRUE(got.empty());
    }
    int others = 0;
    for (const auto &e : std::filesystem::directory_iterator(dir.path())) others += e.path() != in && e.path() != out;
    EXPECT_EQ(others, 0) << "a file left behind";
    std::remove(out.c_str());
    EXPECT_TRUE(wrote || r.status == 0) << "the run ended before the overwrite";
  }
  EXPECT_GT(failures, 0) << "no overwrite landed during a run";
}

std::vector<unsigned char> pngOfKro2(const std::vector<unsigned char> &f) {
  const kt::Image im = kt::decodePipe(f, kroImageCreateFromKro2);
  return kt::encode([&](FILE *out) { kroImagePng(im.get(), out); });
}

INSTANTIATE_TEST_SUITE_P(
    Tools, OverwrittenDuringARun,
    ::testing::Values(
        Overwrite{"unchunk_raw_kro2", TOOL_UNCHUNK,
                  [](kroImagePtr im) { return kt::encode([&](FILE *f) { kroImageKro2(im, f, 128, 1); }); }, pngOfKro2,
                  {}, "Input is not in KRO2 format!\n", false},
        Overwrite{"plainout_kro", TOOL_PLAINOUT, [](kroImagePtr im) { return kt::encode([&](FILE *f) { kroImageKro(im, f); }); },
                  [](const std::vector<unsigned char> &f) {
                    const kt::Image im = kt::decodePipe(f, kroImageCreateFromKro);
                    return kt::encode([&](FILE *out) { kroImagePng(im.get(), out); });
                  },
                  {}, "Input is not in KRO format!\n", false},
        Overwrite{"enchunk_png", TOOL_ENCHUNK,
                  [](kroImagePtr im) { return kt::encode([&](FILE *f) { kroImagePng(im, f); }); },
                  [](const std::vector<unsigned char> &f) {
                    const kt::Image im = kt::decodePipe(f, kroImageCreateFromPng);
                    return kt::encode([&](FILE *out) { kroImageKro2(im.get(), out, 100, 2); });
                  },
                  {"100", "2"}, "Input is not in PNG format!\n", true}),
    [](const ::testing::TestParamInfo<Overwrite> &info) { return std::string(info.param.name); });

}  // namespace
