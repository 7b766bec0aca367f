// Crash-safe output: nothing replaces the target until a clean close.
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstring>

#include "test_util.h"

namespace fs = std::filesystem;

namespace {

// Exercises an output stream that holds new content in a temporary file until close, so that a
// failed or interrupted write leaves the target as it was. A typical test opens with kroOutputOpen
// or kroOutputOpenTemp, writes through kroOutputFile, ends the handle with kroOutputClose or
// kroOutputDiscard, then looks at bytes, mode and the directory listing. Listings are compared
// whole, which is how a leftover temporary shows up. Directory order is unspecified, so they are
// sorted, and the expected lists must be in byte order. Some tests change process-wide state
// (umask, signal actions, limits) and restore it for the tests that follow.
std::vector<std::string> listDir(const std::string &dir) {
  std::vector<std::string> names;
  for (const auto &e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// True means only that stdio took the bytes. They may still sit in its buffer, so a device error
// can first show at fflush or close.
bool writeAll(kroOutputPtr out, const std::string &text) {
  return fwrite(text.data(), 1, text.size(), kroOutputFile(out)) == text.size();
}

std::string slurp(const std::string &path) {
  auto bytes = kt::readFile(path);
  return {bytes.begin(), bytes.end()};
}

// The mask 07777 drops the file type but keeps setuid, setgid and sticky, so a mode such as 02640
// can be compared whole.
mode_t modeOf(const std::string &path) {
  struct stat st;
  EXPECT_EQ(stat(path.c_str(), &st), 0);
  return st.st_mode & 07777;
}

}  // namespace

TEST(Output, NewFileAppearsOnlyAfterClose) {
  kt::TempDir dir;
  const std::string path = dir / "new.bin";
  kroOutputPtr out = kroOutputOpen(path.c_str());
  ASSERT_NE(out, nullptr);
  ASSERT_TRUE(writeAll(out, "hello"));
  EXPECT_FALSE(fs::exists(path));
  ASSERT_EQ(kroOutputClose(out), 0);
  EXPECT_EQ(slurp(path), "hello");
  EXPECT_EQ(listDir(dir.path()), std::vector<std::string>{"new.bin"});

  // The umask can only be read by setting it, so it is set to 0 and put back at once. With a mask
  // of 022 the expected mode is 0666 & ~022 = 0644.
  const mode_t mask = umask(0);
  umask(mask);
  EXPECT_EQ(modeOf(path), 0666 & ~mask);
}

TEST(Output, ReplacesExistingFileKeepingItsMode) {
  kt::TempDir dir;
  const std::string path = dir / "old.bin";
  kt::writeFile(path, {'o', 'l', 'd'});
  // 0640 differs from the 0644 that a new file gets under the common umask 022, so a replacement
  // that lost the old mode would be noticed.
  ASSERT_EQ(chmod(path.c_str(), 0640), 0);
  kroOutputPtr out = kroOutputOpen(path.c_str());
  ASSERT_NE(out, nullptr);
  ASSERT_TRUE(writeAll(out, "new content"));
  EXPECT_EQ(slurp(path), "old");  // untouched while writing
  ASSERT_EQ(kroOutputClose(out), 0);
  EXPECT_EQ(slurp(path), "new content");
  EXPECT_EQ(modeOf(path), 0640u);
  EXPECT_EQ(listDir(dir.path()), std::vector<std::string>{"old.bin"});
}

TEST(Output, FailuresLeaveTheOldFileAndNoTemporary) {
  kt::TempDir dir;
  const std::string path = dir / "keep.bin";
  kt::writeFile(path, {'k', 'e', 'e', 'p'});

  kroOutputPtr out = kroOutputOpen(path.c_str());
  ASSERT_NE(out, nullptr);
  writeAll(out, "partial");
  kroOutputDiscard(out);
  EXPECT_EQ(slurp(path), "keep");
  EXPECT_EQ(listDir(dir.path()), std::vector<std::string>{"keep.bin"});

  // An encoder that gives up marks its stream; close then refuses.
  out = kroOutputOpen(path.c_str());
  writeAll(out, "partial");
  // The bytes before this were accepted, so the -1 from close has to come from the mark the
  // encoder leaves when given no image.
  kroImagePng(nullptr, kroOutputFile(out));
  EXPECT_EQ(kroOutputClose(out), -1);
  EXPECT_EQ(slurp(path), "keep");
  EXPECT_EQ(listDir(dir.path()), std::vector<std::string>{"keep.bin"});
}

TEST(Output, WriteErrorOnADeviceIsReported) {
  // /dev/full opens normally and fails writes with ENOSPC, so the error can only be reported after
  // a successful open.
  kroOutputPtr out = kroOutputOpen("/dev/full");
  ASSERT_NE(out, nullptr);
  std::string big(1 << 16, 'x');
  // The result is ignored: whether fwrite itself or a later flush meets the error depends on
  // buffering. Close must return -1 either way.
  writeAll(out, big);
  EXPECT_EQ(kroOutputClose(out), -1);
}

TEST(Output, LinksAreFollowedAsFopenFollowsThem) {
  kt::TempDir dir;
  const std::string target = dir / "target.bin", link = dir / "link.bin";
  kt::writeFile(target, {'t'});
  // A relative link text is resolved from the link's own directory, not from the working directory
  // of the test.
  ASSERT_EQ(symlink("target.bin", link.c_str()), 0);
  kroOutputPtr out = kroOutputOpen(link.c_str());
  ASSERT_NE(out, nullptr);
  writeAll(out, "via link");
  ASSERT_EQ(kroOutputClose(out), 0);
  // Renaming onto the link's path would have replaced the link with a plain file. This check and
  // the next together show that the new content went to the file behind it.
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(slurp(target), "via link");

  // A dangling link: the file is made where it points; the link stays.
  const std::string dangling = dir / "dangling.bin";
  ASSERT_EQ(symlink("sub/made.bin", dangling.c_str()), 0);
  EXPECT_EQ(kroOutputOpen(dangling.c_str()), nullptr);  // no directory "sub" yet
  ASSERT_EQ(mkdir((dir / "sub").c_str(), 0755), 0);
  out = kroOutputOpen(dangling.c_str());
  ASSERT_NE(out, nullptr);
  writeAll(out, "here");
  ASSERT_EQ(kroOutputClose(out), 0);
  EXPECT_TRUE(fs::is_symlink(dangling));
  EXPECT_EQ(slurp(dir / "sub/made.bin"), "here");
  EXPECT_EQ(listDir(dir / "sub"), std::vector<std::string>{"made.bin"});

  // A loop of links opens nothing, and makes nothing.
  ASSERT_EQ(symlink("loop2", (dir / "loop1").c_str()), 0);
  // A link can be made before the thing it names exists, so the second link closes the loop.
  ASSERT_EQ(symlink("loop1", (dir / "loop2").c_str()), 0);
  EXPECT_EQ(kroOutputOpen((dir / "loop1").c_str()), nullptr);
  EXPECT_EQ(listDir(dir.path()), (std::vector<std::string>{"dangling.bin", "link.bin", "loop1",
                                                           "loop2", "sub", "target.bin"}));
}

TEST(Output, UnopenablePathsGiveNull) {
  kt::TempDir dir;
  EXPECT_EQ(kroOutputOpen((dir / "missing/dir/out.bin").c_str()), nullptr);
  EXPECT_EQ(kroOutputOpen(dir.path().c_str()), nullptr);
  EXPECT_EQ(kroOutputOpen(""), nullptr);
  EXPECT_EQ(kroOutputOpen(nullptr), nullptr);
  // A null handle from a failed open may be passed on: close answers -1, and discard has to return
  // quietly.
  EXPECT_EQ(kroOutputClose(nullptr), -1);
  kroOutputDiscard(nullptr);
}

TEST(Output, ReadOnlyFileIsNotReplaced) {
  if (geteuid() == 0) GTEST_SKIP() << "root writes any file";
  kt::TempDir dir;
  const std::string path = dir / "ro.bin";
  kt::writeFile(path, {'r'});
  ASSERT_EQ(chmod(path.c_str(), 0444), 0);
  // The directory is writable, so a rename alone could replace the file. The refusal has to come
  // from the file's own permissions.
  EXPECT_EQ(kroOutputOpen(path.c_str()), nullptr);
  EXPECT_EQ(slurp(path), "r");
}

// kroOutputOpenTemp: the caller names the temporary file and reports a
// failed rename itself.
TEST(OutputTemp, RenamesOverTheLinkedFileKeepingModeAndLink) {
  kt::TempDir dir;
  const std::string target = dir / "target.bin", link = dir / "link.bin", temp = dir / "t.tmp";
  kt::writeFile(target, {'o', 'l', 'd'});
  // As root the owner is kept too; setgid survives the change of owner.
  const bool root = geteuid() == 0;
  if (root) {
    ASSERT_EQ(chown(target.c_str(), 65534, 65534), 0);
  }
  const mode_t mode = root ? 02640 : 0640;
  // The mode is set after the chown because a change of owner can clear the setgid bit.
  ASSERT_EQ(chmod(target.c_str(), mode), 0);
  ASSERT_EQ(symlink("target.bin", link.c_str()), 0);
  kroOutputPtr out = kroOutputOpenTemp(link.c_str(), temp.c_str());
  ASSERT_NE(out, nullptr);
  ASSERT_TRUE(writeAll(out, "new"));
  EXPECT_EQ(slurp(target), "old");
  ASSERT_EQ(kroOutputClose(out), 0);
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(slurp(target), "new");
  EXPECT_EQ(modeOf(target), mode);
  if (root) {
    struct stat st;
    ASSERT_EQ(stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 65534u);
    EXPECT_EQ(st.st_gid, 65534u);
  }
  // The rename uses up t.tmp, so only the link and its target remain.
  EXPECT_EQ(listDir(dir.path()), (std::vector<std::string>{"link.bin", "target.bin"}));
}

TEST(OutputTemp, NewNameGetsTheUmaskMode) {
  kt::TempDir dir;
  const std::string path = dir / "new.bin", temp = dir / "t.tmp";
  // Mask 027 gives 0666 & ~027 = 0640.
  const mode_t mask = umask(027);
  kroOutputPtr out = kroOutputOpenTemp(path.c_str(), temp.c_str());
  // Restored before close, so the mode must follow the mask in force at open. Under a usual mask
  // of 022, one taken at close would be 0644.
  umask(mask);
  ASSERT_NE(out, nullptr);
  writeAll(out, "x");
  ASSERT_EQ(kroOutputClose(out), 0);
  EXPECT_EQ(slurp(path), "x");
  EXPECT_EQ(modeOf(path), 0640u);
}

TEST(OutputTemp, TakenOrPlantedTempNameIsRefused) {
  kt::TempDir dir;
  const std::string path = dir / "keep.bin", temp = dir / "t.tmp", aim = dir / "aim.bin";
  kt::writeFile(path, {'k'});
  kt::writeFile(temp, {'t'});
  EXPECT_EQ(kroOutputOpenTemp(path.c_str(), temp.c_str()), nullptr);
  // The file already at that name must be neither truncated nor removed by the refused open.
  EXPECT_EQ(slurp(temp), "t");
  ASSERT_EQ(unlink(temp.c_str()), 0);
  // A link planted at the temporary name, dangling or not, is not followed.
  ASSERT_EQ(symlink(aim.c_str(), temp.c_str()), 0);
  EXPECT_EQ(kroOutputOpenTemp(path.c_str(), temp.c_str()), nullptr);
  // aim.bin never existed, so a create that followed the link would have made it here.
  EXPECT_FALSE(fs::exists(aim));
  EXPECT_EQ(slurp(path), "k");
}

TEST(OutputTemp, FailedWriteOrDiscardRemovesTheTemporary) {
  kt::TempDir dir;
  const std::string path = dir / "keep.bin", temp = dir / "t.tmp";
  kt::writeFile(path, {'k'});
  kroOutputPtr out = kroOutputOpenTemp(path.c_str(), temp.c_str());
  ASSERT_NE(out, nullptr);
  writeAll(out, "partial");
  kroImagePng(nullptr, kroOutputFile(out));
  EXPECT_EQ(kroOutputClose(out), -1);
  EXPECT_EQ(slurp(path), "k");
  EXPECT_EQ(listDir(dir.path()), std::vector<std::string>{"keep.bin"});

  // Reusing the same temporary name works only because the failed close removed it; a name still
  // taken is refused.
  out = kroOutputOpenTemp(path.c_str(), temp.c_str());
  ASSERT_NE(out, nullptr);
  writeAll(out, "partial");
  kroOutputDiscard(out);
  EXPECT_EQ(slurp(path), "k");
  EXPECT_EQ(listDir(dir.path()), std::vector<std::string>{"keep.bin"});
}

TEST(OutputTemp, FailedRenameKeepsTheTemporaryAndErrno) {
  kt::TempDir dir;
  const std::string path = dir / "sub", temp = dir / "t.tmp";
  ASSERT_EQ(mkdir(path.c_str(), 0755), 0);
  // A file cannot be renamed over a directory, even by root, so the failure does not depend on who
  // runs the test.
  kt::writeFile(path + "/inside", {'i'});  // a directory that is not empty
  kroOutputPtr out = kroOutputOpenTemp(path.c_str(), temp.c_str());
  // Unlike kroOutputOpen, which gives null for a directory, this open succeeds and the problem
  // surfaces at close.
  ASSERT_NE(out, nullptr);
  writeAll(out, "new");
  // Cleared so that the value checked below was set during close.
  errno = 0;
  EXPECT_EQ(kroOutputClose(out), KRO_OUTPUT_RENAME_FAILED);
  EXPECT_TRUE(errno == EISDIR || errno == ENOTEMPTY) << strerror(errno);
  // The temporary holds the complete content, so after this status the caller decides what becomes
  // of it.
  EXPECT_EQ(slurp(temp), "new");
  EXPECT_EQ(slurp(path + "/inside"), "i");
}

// As open(2) under fs.protected_symlinks: a link another user planted in a
// sticky world-writable directory is not followed, ours is.
TEST(Output, LinkPlantedInStickyDirectoryIsNotFollowed) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to plant a link as another user";
  kt::TempDir dir;
  const std::string shared = dir / "shared", victim = dir / "victim.bin";
  ASSERT_EQ(mkdir(shared.c_str(), 0), 0);
  // mkdir filters its mode through the umask; chmod sets exactly 01777.
  ASSERT_EQ(chmod(shared.c_str(), 01777), 0);
  kt::writeFile(victim, {'v'});
  const std::string planted = shared + "/out.bin", dangling = shared + "/new.bin";
  ASSERT_EQ(symlink(victim.c_str(), planted.c_str()), 0);
  ASSERT_EQ(symlink((dir / "made.bin").c_str(), dangling.c_str()), 0);
  // lchown changes the link itself, where chown would follow it to the victim.
  ASSERT_EQ(lchown(planted.c_str(), 65534, 65534), 0);
  ASSERT_EQ(lchown(dangling.c_str(), 65534, 65534), 0);
  EXPECT_EQ(kroOutputOpen(planted.c_str()), nullptr);
  EXPECT_EQ(kroOutputOpen(dangling.c_str()), nullptr);
  EXPECT_EQ(slurp(victim), "v");
  EXPECT_FALSE(fs::exists(dir / "made.bin"));

  // Only the link's owner changes from the refused case, so ownership alone accounts for the
  // different result.
  ASSERT_EQ(lchown(planted.c_str(), 0, 0), 0);
  kroOutputPtr out = kroOutputOpen(planted.c_str());
  ASSERT_NE(out, nullptr);
  writeAll(out, "mine");
  ASSERT_EQ(kroOutputClose(out), 0);
  EXPECT_EQ(slurp(victim), "mine");
  EXPECT_TRUE(fs::is_symlink(planted));
}

// A hard-linked target takes the content in place. When that copy fails
// part-way (here the file size limit, set only once the new content is
// complete), the old bytes are put back into the same file.
TEST(Output, FailedCopyInPlaceIsUndone) {
  kt::TempDir dir;
  const std::string path = dir / "out.bin", other = dir / "other.bin";
  const std::string old(100, 'o');
  kt::writeFile(path, {old.begin(), old.end()});
  // The second name rules out a rename, which would leave other.bin with the old content.
  ASSERT_EQ(link(path.c_str(), other.c_str()), 0);
  struct stat before;
  ASSERT_EQ(stat(path.c_str(), &before), 0);

  const std::string big(1 << 20, 'n');
  kroOutputPtr out = kroOutputOpen(path.c_str());
  ASSERT_NE(out, nullptr);
  ASSERT_TRUE(writeAll(out, big));
  // Flushed while the limit is still high. Otherwise the buffered tail could fail in the temporary
  // file, and the copy in place would not be reached.
  ASSERT_EQ(fflush(kroOutputFile(out)), 0);
  rlimit saved;
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
  rlimit small = saved;
  // 64 KiB stops the 1 MiB copy part-way but leaves room to put the 100 old bytes back. Only the
  // soft limit moves, so it can be raised again without privileges.
  small.rlim_cur = 64 << 10;
  // Passing the limit raises SIGXFSZ, which ends the process by default. When ignored, the write
  // fails with EFBIG instead.
  void (*oldHandler)(int) = signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  // The status is kept and checked after the limit and handler are restored, so a failed check
  // cannot leave them in place.
  const int status = kroOutputClose(out);
  setrlimit(RLIMIT_FSIZE, &saved);
  signal(SIGXFSZ, oldHandler);

  EXPECT_EQ(status, -1);
  struct stat after;
  ASSERT_EQ(stat(path.c_str(), &after), 0);
  // The same inode with two links shows the old bytes went back into the original file, not into a
  // fresh one.
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_nlink, 2u);
  EXPECT_EQ(slurp(path), old);
  EXPECT_EQ(listDir(dir.path()), (std::vector<std::string>{"other.bin", "out.bin"}));

  // And with room, the same file (both names) gets the new content.
  out = kroOutputOpen(path.c_str());
  ASSERT_NE(out, nullptr);
  ASSERT_TRUE(writeAll(out, big));
  ASSERT_EQ(kroOutputClose(out), 0);
  EXPECT_EQ(slurp(other), big);
  ASSERT_EQ(stat(path.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(listDir(dir.path()), (std::vector<std::string>{"other.bin", "out.bin"}));
}

namespace {

// Runs `body` in a child that then stops itself with `sig`; returns how
// the child ended (waitpid's status).
template <class F>
int statusOfChild(int sig, F &&body) {
  // The child works on a copy of memory, so gtest failures recorded there are lost to the parent.
  // The body reports trouble through its exit code instead.
  const pid_t pid = fork();
  if (pid == 0) {
    body();
    kill(getpid(), sig);
    // _exit skips atexit handlers and stdio flushing, so the child does not write out buffers
    // copied from the parent.
    _exit(99);  // the signal did not end it
  }
  int status = 0;
  EXPECT_EQ(waitpid(pid, &status, 0), pid);
  return status;
}

}  // namespace

// An interrupted write leaves neither the temporary file nor a changed
// target, and the run still ends by its signal.
TEST(Output, SignalsDuringAWriteRemoveTheTemporary) {
  const std::string big(1 << 20, 'n');
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) {
    for (bool existing : {false, true}) {
      SCOPED_TRACE(std::string(strsignal(sig)) + (existing ? ", replacing" : ", new"));
      kt::TempDir dir;
      const std::string path = dir / "out.bin";
      if (existing) kt::writeFile(path, {'o', 'l', 'd'});
      const int status = statusOfChild(sig, [&] {
        kroOutputPtr out = kroOutputOpen(path.c_str());
        // The flush puts bytes on disk before the signal, so there is something to clean up. Code
        // 98 means the setup failed, 99 that the signal did not end the child.
        if (!out || !writeAll(out, big) || fflush(kroOutputFile(out)) != 0) _exit(98);
      });
      // An ordinary exit from a handler would fail here: the parent must see death by the signal
      // itself.
      ASSERT_TRUE(WIFSIGNALED(status)) << status;
      EXPECT_EQ(WTERMSIG(status), sig);
      EXPECT_EQ(listDir(dir.path()), existing ? std::vector<std::string>{"out.bin"} : std::vector<std::string>{});
      if (existing) {
        EXPECT_EQ(slurp(path), "old");
      }
    }
  }
}

TEST(OutputTemp, SignalDuringAWriteRemovesTheNamedTemporary) {
  kt::TempDir dir;
  const std::string path = dir / "f.png", temp = dir / "tmp123";
  const int status = statusOfChild(SIGTERM, [&] {
    kroOutputPtr out = kroOutputOpenTemp(path.c_str(), temp.c_str());
    if (!out || !writeAll(out, "partial") || fflush(kroOutputFile(out)) != 0) _exit(98);
  });
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGTERM);
  // Neither tmp123 nor a partial f.png may remain.
  EXPECT_EQ(listDir(dir.path()), std::vector<std::string>{});
}

// The handlers exist only while a temporary file does, and a signal the
// program ignores or handles itself is left to it.
TEST(Output, SignalHandlersOnlyWhileATemporaryExists) {
  kt::TempDir dir;
  const std::string path = dir / "out.bin";
  // A null new action makes sigaction report the current one without changing it.
  auto handlerOf = [](int sig) {
    struct sigaction act;
    EXPECT_EQ(sigaction(sig, nullptr, &act), 0);
    return act.sa_handler;
  };
  struct sigaction ignore = {}, before;
  ignore.sa_handler = SIG_IGN;
  // Ignored before the open, so the test covers an action that was already in force when the
  // temporary is made.
  ASSERT_EQ(sigaction(SIGHUP, &ignore, &before), 0);
  // Precondition: were SIGINT already handled, the checks below could not tell an installed
  // handler from an inherited one.
  ASSERT_EQ(handlerOf(SIGINT), SIG_DFL);

  kroOutputPtr out = kroOutputOpen(path.c_str());
  ASSERT_NE(out, nullptr);
  EXPECT_NE(handlerOf(SIGINT), SIG_DFL);
  EXPECT_EQ(handlerOf(SIGHUP), SIG_IGN);
  ASSERT_EQ(kroOutputClose(out), 0);
  EXPECT_EQ(handlerOf(SIGINT), SIG_DFL);
  EXPECT_EQ(handlerOf(SIGHUP), SIG_IGN);

  out = kroOutputOpen(path.c_str());
  ASSERT_NE(out, nullptr);
  kroOutputDiscard(out);
  // Discard has to take the handlers down as close does; SIGTERM is looked at this time.
  EXPECT_EQ(handlerOf(SIGTERM), SIG_DFL);
  sigaction(SIGHUP, &before, nullptr);
}
