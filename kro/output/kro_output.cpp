// Crash-safe output that still replaces the file the user named, as a
// plain "wb" open would. The new content is always produced whole in a
// temporary file first. It then replaces the target by rename when a
// rename keeps what the target is (its inode's owner, mode, extended
// attributes, links, mount); otherwise it is copied into the target in
// place, with the old content kept aside until the copy is done and put
// back if the copy fails.
#include "kro_internal.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/xattr.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace kro::detail {

// The stream's own error flag, as a failed write would leave it: glibc's
// ferror() reads this bit of the FILE (inline in <stdio.h>, so it is part
// of glibc's ABI), and sets it under the stream's lock as here.
void markStreamFailed(FILE *f, int code) {
  if (code != KRO_OK) fail(code);
  settle(false, KRO_E_IO);
#ifdef _IO_ERR_SEEN
  flockfile(f);
  f->_flags |= _IO_ERR_SEEN;
  funlockfile(f);
#else
#error "markStreamFailed needs a way to set the stream's error flag on this C library"
#endif
}

namespace {

// Streams whose file is flushed to disk when closed (a temporary renamed
// over the target): their bytes may go to disk while the encoder still
// writes, so that the final fsync has less left to wait for (a fraction of
// the wait: bench/README.md, "Figures behind the library's settings").
struct Durable {
  FILE *file;
  int fd;
  off_t started;  // bytes whose write-out was asked for
};
constexpr off_t kWritebackStep = off_t{4} << 20;
std::mutex durableLock;
Durable durableStreams[16];

}  // namespace

void markDurable(FILE *f, int fd) {
  std::lock_guard<std::mutex> hold(durableLock);
  for (Durable &slot : durableStreams)
    if (!slot.file) {
      slot = {f, fd, 0};
      return;
    }
  // full: that stream's bytes just wait for the fsync
}

void startWriteback(FILE *f) {
#ifndef KRO_OUTPUT_NO_FSYNC
  std::lock_guard<std::mutex> hold(durableLock);
  for (Durable &slot : durableStreams) {
    if (slot.file != f || fileno(f) != slot.fd) continue;
    // What the stream has handed to the kernel; its buffer stays as it is.
    const off_t end = lseek(slot.fd, 0, SEEK_CUR);
    if (end >= slot.started + kWritebackStep &&
        sync_file_range(slot.fd, slot.started, end - slot.started, SYNC_FILE_RANGE_WRITE) == 0)
      slot.started = end;
    return;
  }
#else
  (void)f;
#endif
}

void forgetDurable(FILE *f) {
  std::lock_guard<std::mutex> hold(durableLock);
  for (Durable &slot : durableStreams)
    if (slot.file == f) slot = {};
}

}  // namespace kro::detail

namespace {

// ---- Interrupted runs -------------------------------------------------------
// A temporary file holds a whole new image: an interrupt, a hang-up, a kill
// or a closed pipe must not leave it beside the target. While one exists,
// these signals (those still at their default action: a handler or an
// "ignore" of the program's stays as it is) first remove every temporary
// file recorded here, then take their default action again, so the exit
// status stays the signal's. SIGKILL cannot be caught.
using kro::detail::HeldSignals;
constexpr const int *kCleanupSignals = kro::detail::kStopSignals;
constexpr int kSignalCount = sizeof kro::detail::kStopSignals / sizeof kro::detail::kStopSignals[0];
constexpr int kTempSlots = 16;

struct TempSlot {
  std::atomic<bool> ready{false};  // path holds a name the handler may unlink
  char path[PATH_MAX];
};
TempSlot tempSlots[kTempSlots];
std::mutex tempLock;  // registration only; the handler takes no lock
int tempCount = 0;
struct sigaction savedActions[kSignalCount];
bool installed[kSignalCount];

extern "C" void removeTempsAndDie(int sig) {
  const int saved = errno;
  for (TempSlot &slot : tempSlots)
    if (slot.ready.load(std::memory_order_acquire)) unlink(slot.path);
  for (int i = 0; i < kSignalCount; i++)
    if (kCleanupSignals[i] == sig) sigaction(sig, &savedActions[i], nullptr);
  errno = saved;
  // Blocked while this handler runs: delivered, at its default action, on return.
  raise(sig);
}

// Records `path` for removal on a signal; the slot to forget it by, or -1
// when none is free (the file is then only removed on the normal paths).
int rememberTemp(const std::string &path) {
  if (path.size() >= PATH_MAX) return -1;
  std::lock_guard<std::mutex> hold(tempLock);
  int slot = -1;
  for (int i = 0; i < kTempSlots && slot < 0; i++)
    if (!tempSlots[i].ready.load(std::memory_order_relaxed)) slot = i;
  if (slot < 0) return -1;
  std::memcpy(tempSlots[slot].path, path.c_str(), path.size() + 1);
  tempSlots[slot].ready.store(true, std::memory_order_release);
  if (tempCount++ == 0) {
    for (int i = 0; i < kSignalCount; i++) {
      installed[i] = false;
      struct sigaction old;
      if (sigaction(kCleanupSignals[i], nullptr, &old) != 0) continue;
      if ((old.sa_flags & SA_SIGINFO) || old.sa_handler != SIG_DFL) continue;
      struct sigaction act = {};
      act.sa_handler = removeTempsAndDie;
      sigfillset(&act.sa_mask);
      savedActions[i] = old;
      installed[i] = sigaction(kCleanupSignals[i], &act, nullptr) == 0;
    }
  }
  return slot;
}

// After the file is renamed away or removed: a signal now leaves nothing.
void forgetTemp(int slot) {
  if (slot < 0) return;
  std::lock_guard<std::mutex> hold(tempLock);
  tempSlots[slot].ready.store(false, std::memory_order_release);
  if (--tempCount == 0)
    for (int i = 0; i < kSignalCount; i++)
      if (installed[i]) {
        sigaction(kCleanupSignals[i], &savedActions[i], nullptr);
        installed[i] = false;
      }
}

// Once a close has put the content in place the job is done: a stop
// signal the library handles (SIGINT, SIGTERM, SIGHUP at their default
// action; SIGPIPE follows the program's own later writes and is left to
// them) must not end the run with the signal's status after that. The
// close holds them in its thread from just before the rename, and keeps
// them held past its return when the content is in place: a program that
// ends then ends with its own status. The thread's next open lets them
// through again, so one that came meanwhile takes effect there. A signal
// the program ignores or handles itself is left alone.
thread_local sigset_t heldPastClose;
thread_local bool holdingPastClose = false;

void releaseHeldStops() {
  if (!holdingPastClose) return;
  holdingPastClose = false;
  pthread_sigmask(SIG_UNBLOCK, &heldPastClose, nullptr);
}

class StopsHeld {
 public:
  StopsHeld() {
    sigemptyset(&added_);
    sigset_t wanted, old;
    sigemptyset(&wanted);
    for (int i = 0; i < kSignalCount; i++) {
      struct sigaction act;
      if (kCleanupSignals[i] == SIGPIPE || sigaction(kCleanupSignals[i], nullptr, &act) != 0) continue;
      if (!(act.sa_flags & SA_SIGINFO) && (act.sa_handler == SIG_DFL || act.sa_handler == removeTempsAndDie))
        sigaddset(&wanted, kCleanupSignals[i]);
    }
    if (pthread_sigmask(SIG_BLOCK, &wanted, &old) != 0) return;
    for (int i = 0; i < kSignalCount; i++)
      if (sigismember(&wanted, kCleanupSignals[i]) && !sigismember(&old, kCleanupSignals[i]))
        sigaddset(&added_, kCleanupSignals[i]);
  }
  // The content is in place: held past the close.
  void keep() {
    if (!holdingPastClose) sigemptyset(&heldPastClose);
    for (int i = 0; i < kSignalCount; i++)
      if (sigismember(&added_, kCleanupSignals[i])) sigaddset(&heldPastClose, kCleanupSignals[i]);
    holdingPastClose = true;
    sigemptyset(&added_);
  }
  // Not in place: a signal held meanwhile takes effect now, while the
  // handlers still remove what is left.
  void release() {
    pthread_sigmask(SIG_UNBLOCK, &added_, nullptr);
    sigemptyset(&added_);
  }
  ~StopsHeld() { release(); }
  StopsHeld(const StopsHeld &) = delete;
  StopsHeld &operator=(const StopsHeld &) = delete;

 private:
  sigset_t added_;
};

enum class Way {
  Direct,      // a pipe or device, written as it is
  Rename,      // temporary file beside the target, renamed over it
  RenameOnly,  // kroOutputOpenTemp: rename or report KRO_OUTPUT_RENAME_FAILED
  Copy,        // temporary file copied into the target in place
};

}  // namespace

struct kroOutputStruct {
  FILE *file = nullptr;
  Way way = Way::Direct;
  std::string target;  // the path the link chain ends at
  std::string dir;     // its directory
  std::string temp;    // the temporary file's name while it has one
  int tempSlot = -1;   // its record for removal on a signal
  int targetFd = -1;   // an existing target, open for writing (and reading if allowed)
  bool targetReadable = false;
};

namespace {

using kro::detail::fail;
using kro::detail::forgetDurable;

// Durable replacement costs a flush to disk of each new file and of its
// directory; a build for measuring that cost turns them off.
#ifdef KRO_OUTPUT_NO_FSYNC
int syncFd(int) { return 0; }
#else
int syncFd(int fd) { return fsync(fd); }
#endif

std::string dirOf(const std::string &path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string baseOf(const std::string &path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// An exclusively created file ".NAME.XXXXXX" in `dir`, open for reading
// and writing, with `mode` as open(2) applies it (umask, default ACL);
// fills `name`. -1 with errno on failure. The name keeps a short prefix of
// the target's so a long target name still fits.
int createTemp(const std::string &dir, const std::string &base, mode_t mode, std::string *name) {
  static const char kDigits[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  const std::string stem = dir + "/." + base.substr(0, 32) + ".";
  for (unsigned attempt = 0; attempt < 100; attempt++) {
    unsigned char rnd[6];
    if (getrandom(rnd, sizeof rnd, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof rnd)) {
      timespec ts;
      clock_gettime(CLOCK_REALTIME, &ts);
      uint64_t v = static_cast<uint64_t>(ts.tv_nsec) ^ (static_cast<uint64_t>(getpid()) << 32) ^
                   (attempt * 0x9E3779B97F4A7C15ULL);
      for (unsigned char &c : rnd) c = static_cast<unsigned char>(v >>= 8);
    }
    std::string n = stem;
    for (unsigned char c : rnd) n += kDigits[c % 62];
    const int fd = open(n.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd >= 0) {
      *name = std::move(n);
      return fd;
    }
    if (errno != EEXIST) return -1;
  }
  errno = EEXIST;
  return -1;
}

// A file in TMPDIR (else /tmp) for content that is only copied from, never
// renamed: unlinked at once, so not even a crash leaves it behind. Memory
// when no temporary directory takes a file either.
int createScratch(const std::string &base) {
  const char *env = getenv("TMPDIR");
  std::string name;
  for (const char *dir : {env && *env ? env : nullptr, "/tmp"}) {
    if (!dir) continue;
    const int fd = createTemp(dir, base, 0600, &name);
    if (fd >= 0) {
      unlink(name.c_str());
      return fd;
    }
  }
  return memfd_create("kro-output", MFD_CLOEXEC);
}

// Where a write to `path` lands. Absent: a free name (*final) in an
// existing directory; Regular: an existing regular file (*final, *st);
// Other: anything "wb" opens as it is (a pipe, a device, a name under /proc
// whose links stand for open descriptors, not for places in a directory);
// Fail: what "wb" cannot open either (a loop of links, a missing directory).
enum class Found { Absent, Regular, Other, Fail };

Found resolve(const std::string &path, std::string *final, struct stat *st) {
  std::string p = path;
  for (int hops = 0; hops < 40; hops++) {
    struct stat lst;
    if (lstat(p.c_str(), &lst) != 0) {
      if (errno != ENOENT) return Found::Fail;
      // A dangling link (or a plain free name) is created where it points,
      // as open(O_CREAT) would, when that directory exists.
      struct stat dst;
      if (p.back() == '/' || stat(dirOf(p).c_str(), &dst) != 0) return Found::Fail;
      if (!S_ISDIR(dst.st_mode)) {
        errno = ENOTDIR;
        return Found::Fail;
      }
      *final = p;
      return Found::Absent;
    }
    if (S_ISREG(lst.st_mode)) {
      *final = p;
      *st = lst;
      return Found::Regular;
    }
    if (!S_ISLNK(lst.st_mode)) return Found::Other;
    const std::string dir = dirOf(p);
    struct statfs fs;
    if (statfs(dir.c_str(), &fs) == 0 && fs.f_type == PROC_SUPER_MAGIC) return Found::Other;
    // The kernel's guard for open(2) (fs.protected_symlinks): a link that
    // someone else planted in a sticky world-writable directory such as
    // /tmp is not followed, so it cannot aim the write at our files.
    struct stat dst;
    if (stat(dir.c_str(), &dst) != 0) return Found::Fail;
    if ((dst.st_mode & S_ISVTX) && (dst.st_mode & S_IWOTH) && lst.st_uid != geteuid() &&
        lst.st_uid != dst.st_uid) {
      errno = EACCES;
      return Found::Fail;
    }
    char buf[PATH_MAX];
    const ssize_t n = readlink(p.c_str(), buf, sizeof buf - 1);
    if (n < 0) return Found::Fail;
    buf[n] = '\0';
    p = buf[0] == '/' ? std::string(buf) : dirOf(p) + "/" + buf;
  }
  errno = ELOOP;
  return Found::Fail;
}

// All extended attributes (ACLs and security labels included), sorted.
// False when they cannot be read.
using Xattrs = std::vector<std::pair<std::string, std::string>>;

bool readXattrs(int fd, Xattrs *out) {
  out->clear();
  ssize_t len = flistxattr(fd, nullptr, 0);
  if (len < 0) return errno == ENOTSUP;
  std::string names(static_cast<size_t>(len), '\0');
  len = flistxattr(fd, names.data(), names.size());
  if (len < 0) return false;
  names.resize(static_cast<size_t>(len));
  for (size_t at = 0; at < names.size();) {
    const std::string name = names.c_str() + at;
    at += name.size() + 1;
    ssize_t vlen = fgetxattr(fd, name.c_str(), nullptr, 0);
    if (vlen < 0) return false;
    std::string value(static_cast<size_t>(vlen), '\0');
    vlen = fgetxattr(fd, name.c_str(), value.data(), value.size());
    if (vlen < 0) return false;
    value.resize(static_cast<size_t>(vlen));
    out->emplace_back(name, std::move(value));
  }
  std::sort(out->begin(), out->end());
  return true;
}

// Whether the temporary file beside the target, given the target's owner
// and mode where we may, is now indistinguishable from it but for content
// and inode: then a rename keeps the target's identity.
bool sameIdentity(int targetFd, const struct stat &target, int tempFd) {
  if (target.st_nlink != 1) return false;
  // Owner first: a change of owner clears setuid and setgid.
  if (fchown(tempFd, target.st_uid, target.st_gid) != 0) {
    // not ours to give: the comparison below sends us to the copy
  }
  if (fchmod(tempFd, target.st_mode & 07777) != 0) return false;
  struct stat now;
  if (fstat(tempFd, &now) != 0) return false;
  if (now.st_uid != target.st_uid || now.st_gid != target.st_gid ||
      (now.st_mode & 07777) != (target.st_mode & 07777))
    return false;
  Xattrs a, b;
  return readXattrs(targetFd, &a) && readXattrs(tempFd, &b) && a == b;
}

// After a rename the new name lives in the directory: flushed too, so a
// power cut leaves the old file or the whole new one. A directory that
// cannot be synced changes nothing for the caller: the file is in place.
void syncDir(const std::string &dir) {
  const int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)syncFd(fd);
  close(fd);
}

bool writeAllAt(int fd, const char *p, size_t n, off_t at) {
  while (n > 0) {
    const ssize_t w = pwrite(fd, p, n, at);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
    at += w;
  }
  return true;
}

// Copies `size` bytes of `from` into `to`, both from offset 0.
bool copyBytes(int from, int to, off_t size) {
  char buf[1 << 16];
  for (off_t at = 0; at < size;) {
    const ssize_t r = pread(from, buf, sizeof buf, at);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    if (!writeAllAt(to, buf, static_cast<size_t>(r), at)) return false;
    at += r;
  }
  return true;
}

// Writes the content of `tempFd` into the target itself. The old content
// goes first to a second temporary file (beside the target, else in
// TMPDIR), flushed to disk, so a failed copy can be undone; only a crash
// during the copy can leave the target damaged, and that backup then still
// holds the old content. The new bytes overwrite the old ones and the file
// is cut to length after, rather than emptied first, so that undoing needs
// no space the old content did not already have. 0, or -1 with the target
// as it was (or, when even undoing failed, the backup left in place).
int copyInPlace(kroOutputStruct *out, int tempFd) {
  struct stat nst, ost;
  if (fstat(tempFd, &nst) != 0 || fstat(out->targetFd, &ost) != 0) return -1;
  const int dst = out->targetFd;

  std::string backupName;
  int backup = -1;
  if (out->targetReadable) {
    try {
      const std::string base = baseOf(out->target);
      backup = createTemp(out->dir, base, 0600, &backupName);
      const char *env = getenv("TMPDIR");
      if (backup < 0 && env && *env) backup = createTemp(env, base, 0600, &backupName);
      if (backup < 0) backup = createTemp("/tmp", base, 0600, &backupName);
    } catch (...) {
      // out of memory for a name: nothing was touched yet
      if (backup >= 0) {
        close(backup);
        unlink(backupName.c_str());
      }
      return -1;
    }
    if (backup < 0) return -1;
    if (!copyBytes(dst, backup, ost.st_size) || syncFd(backup) != 0) {
      close(backup);
      unlink(backupName.c_str());
      return -1;
    }
  }
  // else the target is write-only to us: copied without a net, as "wb" would.

  // Reserving the blocks first (holes of a sparse target too) turns a full
  // disk into a clean refusal, and keeps the undo from needing new blocks.
  if (nst.st_size > 0 && fallocate(dst, FALLOC_FL_KEEP_SIZE, 0, nst.st_size) != 0 &&
      (errno == ENOSPC || errno == EFBIG || errno == EDQUOT)) {
    if (backup >= 0) {
      close(backup);
      unlink(backupName.c_str());
    }
    return -1;
  }
  bool cut = false;
  bool ok = copyBytes(tempFd, dst, nst.st_size) && (cut = true, ftruncate(dst, nst.st_size) == 0) &&
            syncFd(dst) == 0;
  if (!ok && backup >= 0) {
    // Until the cut only the first bytes were overwritten; the rest is
    // still the old content.
    const off_t redo = cut ? ost.st_size : std::min(ost.st_size, nst.st_size);
    const bool undone = copyBytes(backup, dst, redo) && ftruncate(dst, ost.st_size) == 0 &&
                        syncFd(dst) == 0;
    close(backup);
    if (undone) unlink(backupName.c_str());
    return -1;
  }
  if (backup >= 0) {
    close(backup);
    unlink(backupName.c_str());
  }
  return ok ? 0 : -1;
}

void freeOutput(kroOutputStruct *out) {
  if (out->targetFd >= 0) close(out->targetFd);
  forgetTemp(out->tempSlot);
  delete out;
}

// An open's result with its code: a refusal of the system's (a name, a
// directory, a file that cannot be made) is an input or output error.
kroOutputPtr settled(kroOutputPtr out) {
  kro::detail::settle(out != nullptr, KRO_E_IO);
  return out;
}

int closeOutput(kroOutputPtr out);

}  // namespace

extern "C" {

kroOutputPtr kroOutputOpen(const char *path) {
  releaseHeldStops();
  const kro::detail::ErrorScope scope;
  if (!path || !*path) return kro::detail::failNull(KRO_E_ARGUMENT);
  return settled(kro::detail::guard<kroOutputPtr>(nullptr, [&]() -> kroOutputPtr {
    std::unique_ptr<kroOutputStruct, void (*)(kroOutputStruct *)> out(new kroOutputStruct, freeOutput);
    struct stat st;
    const Found found = resolve(path, &out->target, &st);
    if (found == Found::Fail) return nullptr;
    out->dir = dirOf(out->target);
    if (found == Found::Other) {
      out->file = std::fopen(path, "wb");
      return out->file ? out.release() : nullptr;
    }

    int fd = -1;
    // From its creation on, a temporary file is recorded for removal.
    HeldSignals hold;
    if (found == Found::Absent) {
      // Created as "wb" would create it: mode from the umask or the
      // directory's default ACL. No directory to write in, no output.
      fd = createTemp(out->dir, baseOf(out->target), 0666, &out->temp);
      if (fd < 0) return nullptr;
      out->tempSlot = rememberTemp(out->temp);
      out->way = Way::Rename;
    } else {
      // Writable as "wb" would find it, or not at all. Kept open, so a
      // copy in place reaches this very file; a link swapped in since the
      // look is refused rather than followed.
      const int flags = O_NOCTTY | O_NOFOLLOW | O_CLOEXEC;
      out->targetFd = open(out->target.c_str(), O_RDWR | flags);
      out->targetReadable = out->targetFd >= 0;
      if (out->targetFd < 0) out->targetFd = open(out->target.c_str(), O_WRONLY | flags);
      if (out->targetFd < 0 || fstat(out->targetFd, &st) != 0 || !S_ISREG(st.st_mode)) return nullptr;
      fd = createTemp(out->dir, baseOf(out->target), 0600, &out->temp);
      if (fd >= 0 && sameIdentity(out->targetFd, st, fd)) {
        out->tempSlot = rememberTemp(out->temp);
        out->way = Way::Rename;
      } else {
        out->way = Way::Copy;
        if (fd >= 0) {
          unlink(out->temp.c_str());
        } else {
          fd = createScratch(baseOf(out->target));
          if (fd < 0) return nullptr;
        }
        out->temp.clear();
      }
    }
    out->file = fdopen(fd, "wb");
    if (!out->file) {
      const int err = errno;
      close(fd);
      if (!out->temp.empty()) unlink(out->temp.c_str());
      errno = err;
      return nullptr;
    }
    if (out->way == Way::Rename) kro::detail::markDurable(out->file, fd);
    return out.release();
  }));
}

FILE *kroOutputFile(kroOutputPtr out) { return out ? out->file : nullptr; }

int kroOutputClose(kroOutputPtr out) {
  const kro::detail::ErrorScope scope;
  if (!out) return fail(KRO_E_ARGUMENT), -1;
  const int status = closeOutput(out);
  kro::detail::settle(status == 0, KRO_E_IO);
  return status;
}

}  // extern "C"

namespace {

int closeOutput(kroOutputPtr out) {
  bool ok = !std::ferror(out->file);
  ok = std::fflush(out->file) == 0 && ok;
  if (out->way == Way::Direct) {
    forgetDurable(out->file);
    ok = std::fclose(out->file) == 0 && ok;
    freeOutput(out);
    return ok ? 0 : -1;
  }
  // The content must be on disk before a rename makes it the target.
  if (ok && out->way != Way::Copy) ok = syncFd(fileno(out->file)) == 0;
  // Kept past the close for a copy in place, the rename's fallback too.
  int content = -1;
  if (ok && out->targetFd >= 0) {
    content = fcntl(fileno(out->file), F_DUPFD_CLOEXEC, 0);
    ok = content >= 0;
  }
  forgetDurable(out->file);
  ok = std::fclose(out->file) == 0 && ok;

  int status = ok ? 0 : -1;
  StopsHeld stops;
  if (!ok) {
    if (!out->temp.empty()) unlink(out->temp.c_str());
  } else if (out->way == Way::RenameOnly) {
    if (std::rename(out->temp.c_str(), out->target.c_str()) != 0)
      status = KRO_OUTPUT_RENAME_FAILED;
    else
      syncDir(out->dir);
  } else {
    bool renamed = false;
    if (out->way == Way::Rename) {
      renamed = std::rename(out->temp.c_str(), out->target.c_str()) == 0;
      if (renamed) {
        syncDir(out->dir);
      } else {
        // Refused (a bind-mounted file: EBUSY; a sticky directory: EPERM):
        // the target still takes the content in place.
        unlink(out->temp.c_str());
        if (out->targetFd < 0) status = -1;
      }
    }
    if (!renamed && status == 0) {
      // Stopped half-way, the target would be neither the old file nor the new.
      HeldSignals hold;
      status = copyInPlace(out, content);
    }
  }
  if (ok && status == 0)
    stops.keep();
  else
    stops.release();
  const int err = errno;
  if (content >= 0) close(content);
  freeOutput(out);
  errno = err;
  return status;
}

}  // namespace

extern "C" {

void kroOutputDiscard(kroOutputPtr out) {
  if (!out) return;
  forgetDurable(out->file);
  std::fclose(out->file);
  if (!out->temp.empty()) unlink(out->temp.c_str());
  freeOutput(out);
}

kroOutputPtr kroOutputOpenTemp(const char *path, const char *tempPath) {
  releaseHeldStops();
  const kro::detail::ErrorScope scope;
  if (!path || !*path || !tempPath || !*tempPath) return kro::detail::failNull(KRO_E_ARGUMENT);
  return settled(kro::detail::guard<kroOutputPtr>(nullptr, [&]() -> kroOutputPtr {
    // Everything that can throw happens before the file exists.
    std::unique_ptr<kroOutputStruct, void (*)(kroOutputStruct *)> out(new kroOutputStruct, freeOutput);
    struct stat st;
    const Found found = resolve(path, &out->target, &st);
    if (found == Found::Fail) return nullptr;
    if (found == Found::Other) out->target = path;  // renamed over as rename(2) would
    out->dir = dirOf(out->target);
    out->temp = tempPath;
    out->way = Way::RenameOnly;
    const bool exists = stat(out->target.c_str(), &st) == 0;
    if (!exists && errno != ENOENT) return nullptr;
    // A new name gets the mode "wb" would give it; a replacement starts
    // private and takes the old file's owner, then its mode.
    HeldSignals hold;
    const int fd = open(tempPath, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                        exists ? 0600 : 0666);
    if (fd < 0) return nullptr;
    out->tempSlot = rememberTemp(out->temp);
    bool ok = true;
    if (exists) {
      if (fchown(fd, st.st_uid, st.st_gid) != 0 && errno != EPERM && errno != EINVAL) ok = false;
      if (ok && fchmod(fd, st.st_mode & 07777) != 0) ok = false;
    }
    out->file = ok ? fdopen(fd, "wb") : nullptr;
    if (!out->file) {
      const int err = errno;
      close(fd);
      unlink(tempPath);
      errno = err;
      return nullptr;
    }
    kro::detail::markDurable(out->file, fd);
    return out.release();
  }));
}

}  // extern "C"
