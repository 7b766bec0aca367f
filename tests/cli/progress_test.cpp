// The progress line: drawn on a terminal (standard error on a
// pseudo-terminal), erased when the work ends, so the screen is left as a
// silent run leaves it; never drawn on a file or a pipe, or with
// KRO_PROGRESS=0. KRO_PROGRESS_DELAY=0 lets it show from the first step.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <regex>
#include <string>
#include <vector>

#include "run_tool.h"
#include "test_util.h"

namespace {

extern "C" char **environ;

struct TtyRun {
  std::string tty;  // every byte the program wrote on the terminal
  std::string out;  // standard output (a file)
  int status = -1;
};

// Runs the program with standard error (only) on a pseudo-terminal of
// `columns` columns (0: a size of 0x0, as a bare pseudo-terminal has),
// standard input from /dev/null and standard output to a file.
TtyRun runOnTerminal(const std::string &program, const std::vector<std::string> &args,
                     const std::vector<std::string> &env, const std::string &outPath,
                     unsigned short columns = 0) {
  TtyRun run;
  int master = -1, slave = -1;
  struct winsize size = {};
  size.ws_row = 24;
  size.ws_col = columns;
  if (openpty(&master, &slave, nullptr, nullptr, columns ? &size : nullptr) != 0) return run;
  std::vector<std::string> envStore;
  for (char **e = environ; *e; e++) {
    const std::string entry = *e;
    if (entry.rfind("KRO_PROGRESS", 0) != 0 && entry.rfind("COLUMNS=", 0) != 0) envStore.push_back(entry);
  }
  envStore.insert(envStore.end(), env.begin(), env.end());
  std::vector<char *> envp, argv{const_cast<char *>(program.c_str())};
  for (std::string &e : envStore) envp.push_back(e.data());
  envp.push_back(nullptr);
  for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
  argv.push_back(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    const int in = open("/dev/null", O_RDONLY);
    const int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (in < 0 || out < 0) _exit(126);
    dup2(in, 0);
    dup2(out, 1);
    dup2(slave, 2);
    close(master);
    execve(program.c_str(), argv.data(), envp.data());
    _exit(127);
  }
  close(slave);
  char buf[4096];
  for (;;) {
    struct pollfd p = {master, POLLIN, 0};
    if (poll(&p, 1, 60000) <= 0) break;
    const ssize_t n = read(master, buf, sizeof buf);
    if (n <= 0) break;  // EIO once the program and its terminal are gone
    run.tty.append(buf, static_cast<size_t>(n));
  }
  close(master);
  int st = 0;
  waitpid(pid, &st, 0);
  run.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  const std::vector<unsigned char> bytes = kt::readFile(outPath);
  run.out.assign(bytes.begin(), bytes.end());
  return run;
}

// What a terminal shows after these bytes: lines of text, a carriage
// return going back to the left margin and later text writing over it.
// The terminal turns "\n" into "\r\n" on output; trailing blanks of a line
// do not show.
std::string screen(const std::string &bytes) {
  std::vector<std::string> lines(1);
  size_t col = 0;
  for (char c : bytes) {
    if (c == '\r') {
      col = 0;
    } else if (c == '\n') {
      lines.emplace_back();
      col = 0;
    } else {
      std::string &line = lines.back();
      if (line.size() <= col) line.resize(col + 1, ' ');
      line[col++] = c;
    }
  }
  std::string shown;
  for (size_t i = 0; i < lines.size(); i++) {
    std::string &line = lines[i];
    line.erase(line.find_last_not_of(' ') + 1);
    shown += line;
    if (i + 1 < lines.size()) shown += "\n";
  }
  return shown;
}

void writeImage(const std::string &path, kroImagePtr im, int kind, int cs = 16) {
  FILE *f = fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr) << path;
  if (kind == 0) kroImagePng(im, f);
  if (kind == 1) kroImageKro2(im, f, cs, KRO2_FMT_COMPRESSED);
  if (kind == 2) kroImageKro(im, f);
  fclose(f);
}

class ProgressLine : public ::testing::Test {
 protected:
  void SetUp() override {
    // Enough rows and chunks for several steps, small enough to be quick.
    // The PNG writer reports per band of 512 KiB of rows: the truecolour
    // image makes a few.
    kt::Image truecolour = kt::makeTrueColor(640, 480, true, 5);
    kt::Image palette = kt::makePalette(300, 200, 40, 9);
    writeImage(dir / "in.png", truecolour.get(), 0);
    writeImage(dir / "in.kro2", truecolour.get(), 1);
    writeImage(dir / "pal.kro2", palette.get(), 1);
    writeImage(dir / "in.kro", truecolour.get(), 2);
    // Chunk data damaged two thirds in (of the file as version 1 laid it
    // out): the decode fails part way.
    std::vector<unsigned char> bad = kt::readFile(dir / "in.kro2");
    const size_t summaries = kt::kro2SummaryBytes(bad), at = (bad.size() - summaries) * 2 / 3 + summaries;
    for (size_t k = at; k < at + 64; k++) bad[k] = 0xA5;
    kt::writeFile(dir / "bad.kro2", bad);
  }
  kt::TempDir dir;
};

struct Case {
  const char *name;
  std::string program;
  std::vector<std::string> args;  // "@" stands for the test's directory
  const char *firstWork;          // what the first progress report names
  std::string out;                // standard output
  std::string err;                // standard error, as on a file
  int status;
};

std::vector<Case> cases() {
  return {
      // The conversions read their input in their writer's one pass; a
      // picture that fits the cache is decoded into it first, for the PNG
      // writer's trials.
      {"enchunk", TOOL_ENCHUNK, {"@/in.png", "@/o.kro2", "16", "2"}, "KRO2 chunks written", "", "", 0},
      {"unchunk", TOOL_UNCHUNK, {"@/in.kro2", "@/o.png"}, "KRO2 chunks read", "", "", 0},
      // A region that cuts chunks is summed up first, for the PNG writer.
      {"cutout", TOOL_CUTOUT, {"@/in.kro2", "@/o.png", "10", "20", "200", "150"}, "KRO2 chunks read",
       "Extracting from (10, 20), size is 200x150\n", "", 0},
      {"plainout", TOOL_PLAINOUT, {"@/in.kro", "@/o.png"}, "PNG rows written", "", "", 0},
      // The palette file's chunks are checked, as no writer reads them.
      {"recolor", TOOL_RECOLOR, {"@/pal.kro2", "@/o.kro2"}, "KRO2 chunks read", "", "", 0},
      {"imagemeta rewrite", TOOL_IMAGEMETA, {"-i", "y", "@/o.png"}, "PNG rows read", "", "", 0},
      // A failure part way: the message starts at the left margin.
      {"unchunk of a damaged file", TOOL_UNCHUNK, {"@/bad.kro2", "@/o.png"}, "KRO2 chunks read", "",
       "Input is not in KRO2 format!\n", 1},
  };
}

std::vector<std::string> withDir(const std::vector<std::string> &args, const std::string &dir) {
  std::vector<std::string> out;
  for (std::string a : args) {
    if (a[0] == '@') a = dir + a.substr(1);
    out.push_back(a);
  }
  return out;
}

// recolor and imagemeta rewrite their operand; each case starts from the
// same files.
void prepare(const kt::TempDir &dir) {
  std::filesystem::copy_file(dir / "in.kro2", dir / "o.kro2", std::filesystem::copy_options::overwrite_existing);
  std::filesystem::copy_file(dir / "in.png", dir / "o.png", std::filesystem::copy_options::overwrite_existing);
}

TEST_F(ProgressLine, DrawnOnATerminalAndErasedAtTheEnd) {
  const std::regex line(R"(\r *(\d+)%  (\d+)/(\d+) ([A-Za-z0-9 ]+?)  (\d+\.\d) s *)");
  for (const Case &c : cases()) {
    SCOPED_TRACE(c.name);
    prepare(dir);
    const TtyRun run = runOnTerminal(c.program, withDir(c.args, dir.path()), {"KRO_PROGRESS_DELAY=0"},
                                     dir / "stdout");
    EXPECT_EQ(run.status, c.status);
    EXPECT_EQ(run.out, c.out);
    // The first report is drawn at once, and says how far the work is.
    std::smatch m;
    ASSERT_TRUE(std::regex_search(run.tty, m, line)) << run.tty;
    EXPECT_EQ(m[4].str(), c.firstWork);
    const long long done = std::stoll(m[2].str()), total = std::stoll(m[3].str());
    EXPECT_GT(done, 0);
    EXPECT_LT(done, total);
    EXPECT_EQ(std::stoll(m[1].str()), done * 100 / total);
    // Every line drawn is gone: the terminal shows what a silent run
    // shows (the terminal writes "\n" as "\r\n").
    std::string expected = c.err;
    for (size_t at = 0; (at = expected.find('\n', at)) != std::string::npos; at += 2) expected.insert(at, "\r");
    EXPECT_EQ(screen(run.tty), screen(expected)) << run.tty;
  }
}

TEST_F(ProgressLine, NothingWithKroProgress0OrOffATerminal) {
  for (const Case &c : cases()) {
    SCOPED_TRACE(c.name);
    const std::vector<std::string> args = withDir(c.args, dir.path());
    // KRO_PROGRESS=0 on a terminal: only the tool's own messages.
    prepare(dir);
    const TtyRun off = runOnTerminal(c.program, args, {"KRO_PROGRESS=0", "KRO_PROGRESS_DELAY=0"}, dir / "stdout");
    std::string expected = c.err;
    for (size_t at = 0; (at = expected.find('\n', at)) != std::string::npos; at += 2) expected.insert(at, "\r");
    EXPECT_EQ(off.tty, expected);
    EXPECT_EQ(off.status, c.status);
    // Standard error on a pipe, then on a file: byte for byte as always.
    prepare(dir);
    kt::RunOptions options;
    options.env = {"KRO_PROGRESS_DELAY=0"};
    const kt::RunResult piped = kt::runTool(c.program, args, options);
    EXPECT_EQ(piped.err, c.err);
    EXPECT_EQ(piped.out, c.out);
    EXPECT_EQ(piped.status, c.status);
    prepare(dir);
    TtyRun toFile;
    {
      // The pseudo-terminal runner with standard error sent to a file.
      const std::string errPath = dir / "stderr";
      const pid_t pid = fork();
      if (pid == 0) {
        const int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int out = open((dir / "stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (err < 0 || out < 0) _exit(126);
        dup2(out, 1);
        dup2(err, 2);
        setenv("KRO_PROGRESS_DELAY", "0", 1);
        std::vector<char *> argv{const_cast<char *>(c.program.c_str())};
        for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        execv(c.program.c_str(), argv.data());
        _exit(127);
      }
      int st = 0;
      waitpid(pid, &st, 0);
      EXPECT_TRUE(WIFEXITED(st));
      EXPECT_EQ(WEXITSTATUS(st), c.status);
      const std::vector<unsigned char> err = kt::readFile(errPath);
      EXPECT_EQ(std::string(err.begin(), err.end()), c.err);
    }
  }
}

// On a narrow terminal every drawing fits in the width less one column (a
// line reaching the last column wraps, and the carriage return then leaves
// a trail of lines): the counts go first, then the work's name, then the
// time; below the bare percentage nothing is drawn. The width is the
// window's, else COLUMNS.
TEST_F(ProgressLine, FitsANarrowTerminal) {
  struct Width {
    unsigned short window;  // 0: none set
    const char *columns;    // COLUMNS, or nullptr
    size_t room;            // the widest drawing allowed
    const char *shows;      // a drawing of this form must be among them
  };
  const Width widths[] = {
      // Room for "KRO2 chunks written"; a shorter name has room for the count too.
      {34, nullptr, 33, R"(^ *\d+%  (\d+/\d+ )?[A-Za-z0-9 ]+  \d+\.\d s$)"},
      {12, nullptr, 11, R"(^ *\d+%  \d+\.\d s$)"},
      {5, nullptr, 4, R"(^\d+%$)"},
      {0, "20", 19, R"(^ *\d+%  \d+\.\d s$)"},
      {0, "2", 1, nullptr},
  };
  for (const Case &c : cases()) {
    for (const Width &w : widths) {
      SCOPED_TRACE(std::string(c.name) + ", " + std::to_string(w.window) + " columns, COLUMNS=" +
                   (w.columns ? w.columns : "unset"));
      prepare(dir);
      std::vector<std::string> env{"KRO_PROGRESS_DELAY=0"};
      if (w.columns) env.push_back(std::string("COLUMNS=") + w.columns);
      const TtyRun run = runOnTerminal(c.program, withDir(c.args, dir.path()), env, dir / "stdout", w.window);
      EXPECT_EQ(run.status, c.status);
      EXPECT_EQ(run.out, c.out);
      // Each drawing: the text between two carriage returns (or line ends).
      std::vector<std::string> drawings;
      std::string part;
      for (char ch : run.tty + "\r") {
        if (ch == '\r' || ch == '\n') {
          if (!part.empty()) drawings.push_back(part);
          part.clear();
        } else {
          part += ch;
        }
      }
      bool shown = false;
      for (const std::string &d : drawings) {
        // The tool's own message is no drawing.
        if (!c.err.empty() && c.err.find(d + "\n") != std::string::npos) continue;
        EXPECT_LE(d.size(), w.room) << "drawn: '" << d << "'";
        std::string text = d;
        text.erase(text.find_last_not_of(' ') + 1);
        if (!w.shows) {
          EXPECT_EQ(text.find('%'), std::string::npos) << "drawn: '" << d << "'";
        } else if (std::regex_search(text, std::regex(w.shows))) {
          shown = true;
        }
      }
      if (w.shows) {
        EXPECT_TRUE(shown) << run.tty;
      }
      std::string expected = c.err;
      for (size_t at = 0; (at = expected.find('\n', at)) != std::string::npos; at += 2) expected.insert(at, "\r");
      EXPECT_EQ(screen(run.tty), screen(expected)) << run.tty;
    }
  }
}

}  // namespace
