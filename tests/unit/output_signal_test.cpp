// A stop signal that comes once an output's content is in place: the run
// ends with its own status, not the signal's. rename(2) is wrapped here so
// that the signal comes exactly after it, every time.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "test_util.h"

namespace {
volatile sig_atomic_t signalAfterRename = 0;  // 0: rename only
}  // namespace

// Every rename of this program, the library's included: the real one, then
// the armed signal sent to the process.
extern "C" int rename(const char *from, const char *to) {
  const int r = static_cast<int>(syscall(SYS_renameat, AT_FDCWD, from, AT_FDCWD, to));
  const int err = errno;
  if (signalAfterRename) kill(getpid(), signalAfterRename);
  errno = err;
  return r;
}

namespace {

std::string slurp(const std::string &path) {
  const auto b = kt::readFile(path);
  return std::string(b.begin(), b.end());
}

std::vector<std::string> listDir(const std::string &dir) {
  std::vector<std::string> names;
  for (const auto &e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

bool writeAll(kroOutputPtr out, const std::string &s) {
  return std::fwrite(s.data(), 1, s.size(), kroOutputFile(out)) == s.size();
}

// How a child that runs `body` and then exits with status 0 ended.
template <class F>
int statusOfChild(F &&body) {
  const pid_t pid = fork();
  if (pid == 0) {
    body();
    std::exit(0);
  }
  int status = 0;
  EXPECT_EQ(waitpid(pid, &status, 0), pid);
  return status;
}

enum class Target { kNew, kReplaced, kCopiedInPlace, kNamedTemporary };

// The content is renamed over the path (or copied into a target with two
// links), a signal comes at once: the run ends with its status 0, the new
// content in place and no temporary file left.
TEST(OutputSignals, AfterTheContentIsInPlaceTheStatusIsTheRuns) {
  for (const int sig : {SIGINT, SIGTERM, SIGHUP})
    for (const Target target :
         {Target::kNew, Target::kReplaced, Target::kCopiedInPlace, Target::kNamedTemporary}) {
      SCOPED_TRACE(std::string(strsignal(sig)) + ", target " + std::to_string(static_cast<int>(target)));
      kt::TempDir dir;
      const std::string path = dir / "out.bin";
      if (target != Target::kNew) kt::writeFile(path, {'o', 'l', 'd'});
      if (target == Target::kCopiedInPlace) {
        ASSERT_EQ(link(path.c_str(), (dir / "link.bin").c_str()), 0);
      }
      const int status = statusOfChild([&] {
        signalAfterRename = sig;
        kroOutputPtr out = target == Target::kNamedTemporary
                               ? kroOutputOpenTemp(path.c_str(), (dir / "tmp123").c_str())
                               : kroOutputOpen(path.c_str());
        if (!out || !writeAll(out, "new")) _exit(98);
        if (kroOutputClose(out) != 0) _exit(97);
        if (target == Target::kCopiedInPlace) kill(getpid(), sig);  // no rename there: the signal comes now
      });
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
      EXPECT_EQ(slurp(path), "new");
      EXPECT_EQ(listDir(dir.path()), target == Target::kCopiedInPlace
                                         ? (std::vector<std::string>{"link.bin", "out.bin"})
                                         : std::vector<std::string>{"out.bin"});
    }
}

// The signal is held only once the job's file is in place: when the
// rename fails it takes effect, and a signal held after one output takes
// effect when the thread opens the next.
TEST(OutputSignals, HeldOnlyPastAJobThatIsDone) {
  kt::TempDir dir;
  ASSERT_EQ(mkdir((dir / "busy").c_str(), 0755), 0);
  kt::writeFile(dir / "busy/f", {'x'});  // a directory with an entry: no rename over it
  int status = statusOfChild([&] {
    signalAfterRename = SIGTERM;
    kroOutputPtr out = kroOutputOpenTemp((dir / "busy").c_str(), (dir / "tmp1").c_str());
    if (!out || !writeAll(out, "new")) _exit(98);
    kroOutputClose(out);
  });
  ASSERT_TRUE(WIFSIGNALED(status)) << status;
  EXPECT_EQ(WTERMSIG(status), SIGTERM);

  status = statusOfChild([&] {
    signalAfterRename = SIGTERM;
    kroOutputPtr out = kroOutputOpen((dir / "a.bin").c_str());
    if (!out || !writeAll(out, "first") || kroOutputClose(out) != 0) _exit(98);
    signalAfterRename = 0;
    kroOutputPtr next = kroOutputOpen((dir / "b.bin").c_str());
    if (next) kroOutputDiscard(next);
    _exit(96);  // the held signal did not take effect
  });
  ASSERT_TRUE(WIFSIGNALED(status)) << status;
  EXPECT_EQ(WTERMSIG(status), SIGTERM);
  EXPECT_EQ(slurp(dir / "a.bin"), "first");
  EXPECT_EQ(listDir(dir.path()), (std::vector<std::string>{"a.bin", "busy"}));
}

}  // namespace
