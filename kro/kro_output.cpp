// Crash-safe output files: write beside the target, rename over it only
// once everything was written, so a failed run never leaves a half-written
// file where a good one stood.
#include "kro_internal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>

namespace kro::detail {
namespace {

// Streams whose encoder gave up. Tiny: a process writes a few outputs.
std::mutex failedLock;
FILE *failedStreams[16];

}  // namespace

void markStreamFailed(FILE *f) {
  std::lock_guard<std::mutex> hold(failedLock);
  for (FILE *&slot : failedStreams)
    if (slot == f) return;
  for (FILE *&slot : failedStreams)
    if (!slot) {
      slot = f;
      return;
    }
  failedStreams[0] = f;  // full: keep the newest, the one about to be closed
}

bool streamFailed(FILE *f) {
  std::lock_guard<std::mutex> hold(failedLock);
  for (FILE *slot : failedStreams)
    if (slot == f) return true;
  return false;
}

void forgetStream(FILE *f) {
  std::lock_guard<std::mutex> hold(failedLock);
  for (FILE *&slot : failedStreams)
    if (slot == f) slot = nullptr;
}

}  // namespace kro::detail

struct kroOutputStruct {
  FILE *file = nullptr;
  std::string target;  // where the result goes
  std::string temp;    // empty when writing the target directly
  bool renameOnly = false;  // kroOutputOpenTemp: the caller reports a failed rename
};

namespace {

using kro::detail::forgetStream;
using kro::detail::streamFailed;

mode_t newFileMode() {
  // umask can only be read by setting it; tools are single-threaded.
  const mode_t mask = umask(0);
  umask(mask);
  return 0666 & ~mask;
}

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

// An exclusively created temporary file in the target's directory, with
// the given permission bits; fills `name`. -1 on failure. The name keeps a
// short prefix of the target's so a long target name still fits.
int makeTemp(const std::string &target, mode_t mode, std::string *name) {
  std::string tmpl = dirOf(target) + "/." + baseOf(target).substr(0, 32) + ".XXXXXX";
  int fd = mkostemp(tmpl.data(), O_CLOEXEC);
  if (fd < 0) return -1;
  if (fchmod(fd, mode) != 0) {
    close(fd);
    unlink(tmpl.c_str());
    return -1;
  }
  *name = tmpl;
  return fd;
}

bool isSpecialPath(const std::string &p) {
  return p.rfind("/proc/", 0) == 0 || p.rfind("/dev/", 0) == 0;
}

enum class Target { Replace, Create, Direct, Fail };

// Decides how to write `path`, following its links: an existing regular
// file is replaced (`*real` is the file a link chain ends at), a free name
// is created (a dangling link is replaced, never followed, so a planted
// link cannot aim the write elsewhere), and everything else is written
// directly. So are names under /dev and /proc, whose links (/dev/stdout,
// /proc/self/fd/N) name open descriptors rather than places in a directory.
Target classify(const std::string &path, std::string *real, struct stat *st) {
  std::string p = path;
  for (int hops = 0; hops < 40; hops++) {
    if (isSpecialPath(p)) return Target::Direct;
    struct stat lst;
    if (lstat(p.c_str(), &lst) != 0) return errno == ENOENT ? Target::Create : Target::Fail;
    if (!S_ISLNK(lst.st_mode)) {
      if (stat(path.c_str(), st) != 0) return Target::Fail;
      if (!S_ISREG(st->st_mode)) return Target::Direct;
      *real = p;
      return Target::Replace;
    }
    char buf[PATH_MAX];
    const ssize_t n = readlink(p.c_str(), buf, sizeof buf - 1);
    if (n < 0) return Target::Fail;
    buf[n] = '\0';
    p = buf[0] == '/' ? std::string(buf) : dirOf(p) + "/" + buf;
  }
  return Target::Fail;  // a loop of links
}

// The path a write to `path` lands on, as open(2) finds it: links are
// followed, a dangling one too. False for a loop of links or a name whose
// directory is missing.
bool finalPath(const std::string &path, std::string *out) {
  std::string p = path;
  for (int hops = 0; hops < 40; hops++) {
    struct stat lst;
    if (lstat(p.c_str(), &lst) != 0) {
      if (errno != ENOENT) return false;
      struct stat dst;
      if (stat(dirOf(p).c_str(), &dst) != 0) return false;
      if (!S_ISDIR(dst.st_mode)) {
        errno = ENOTDIR;
        return false;
      }
      *out = p;
      return true;
    }
    if (!S_ISLNK(lst.st_mode)) {
      *out = p;
      return true;
    }
    char buf[PATH_MAX];
    const ssize_t n = readlink(p.c_str(), buf, sizeof buf - 1);
    if (n < 0) return false;
    buf[n] = '\0';
    p = buf[0] == '/' ? std::string(buf) : dirOf(p) + "/" + buf;
  }
  errno = ELOOP;
  return false;
}

// After a rename the new name lives in the directory: flushed too, so a
// power cut leaves the old file or the whole new one. A directory that
// cannot be synced (some file systems refuse) changes nothing for the caller:
// the file is in place either way.
void syncDir(const std::string &file) {
  const int fd = open(dirOf(file).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)fsync(fd);
  close(fd);
}

}  // namespace

extern "C" {

kroOutputPtr kroOutputOpen(const char *path) {
  if (!path || !*path) return nullptr;
  return kro::detail::guard<kroOutputPtr>(nullptr, [&]() -> kroOutputPtr {
    auto *out = new kroOutputStruct;
    out->target = path;
    struct stat st;
    std::string real;
    const Target how = classify(path, &real, &st);
    if (how == Target::Fail) {
      delete out;
      return nullptr;
    }
    if (how == Target::Replace) {
      out->target = real;
      // Writable as "wb" would find it, or not at all.
      const int probe = open(real.c_str(), O_WRONLY | O_CLOEXEC);
      if (probe < 0) {
        delete out;
        return nullptr;
      }
      close(probe);
    }
    if (how == Target::Replace || how == Target::Create) {
      const mode_t mode = how == Target::Replace ? (st.st_mode & 07777) : newFileMode();
      const int fd = makeTemp(out->target, mode, &out->temp);
      if (fd >= 0) {
        // Keep the owner too where we may (root rewriting a user's file).
        if (how == Target::Replace && fchown(fd, st.st_uid, st.st_gid) != 0) {
          // not ours to give away: the file keeps its mode all the same
        }
        out->file = fdopen(fd, "wb");
        if (!out->file) {
          close(fd);
          unlink(out->temp.c_str());
          out->temp.clear();
        }
      }
    }
    // A device or pipe; or a directory that takes no new file, where a
    // writable file is still written as "wb" would, in place.
    if (!out->file) out->file = std::fopen(out->target.c_str(), "wb");
    if (!out->file) {
      delete out;
      return nullptr;
    }
    return out;
  });
}

FILE *kroOutputFile(kroOutputPtr out) { return out ? out->file : nullptr; }

int kroOutputClose(kroOutputPtr out) {
  if (!out) return -1;
  bool ok = !std::ferror(out->file) && !streamFailed(out->file);
  ok = std::fflush(out->file) == 0 && ok;
  if (ok && !out->temp.empty()) ok = fsync(fileno(out->file)) == 0;
  forgetStream(out->file);
  ok = std::fclose(out->file) == 0 && ok;
  if (out->renameOnly) {
    int status = 0;
    if (!ok) {
      unlink(out->temp.c_str());
      status = -1;
    } else if (std::rename(out->temp.c_str(), out->target.c_str()) != 0) {
      status = KRO_OUTPUT_RENAME_FAILED;
    } else {
      syncDir(out->target);
    }
    const int err = errno;
    delete out;
    errno = err;
    return status;
  }
  if (!out->temp.empty()) {
    if (ok) ok = std::rename(out->temp.c_str(), out->target.c_str()) == 0;
    if (!ok) unlink(out->temp.c_str());
  }
  delete out;
  return ok ? 0 : -1;
}

void kroOutputDiscard(kroOutputPtr out) {
  if (!out) return;
  forgetStream(out->file);
  std::fclose(out->file);
  if (!out->temp.empty()) unlink(out->temp.c_str());
  delete out;
}

kroOutputPtr kroOutputOpenTemp(const char *path, const char *tempPath) {
  if (!path || !*path || !tempPath || !*tempPath) return nullptr;
  return kro::detail::guard<kroOutputPtr>(nullptr, [&]() -> kroOutputPtr {
    // Everything that can throw happens before the file exists.
    auto out = std::make_unique<kroOutputStruct>();
    if (!finalPath(path, &out->target)) return nullptr;
    out->temp = tempPath;
    out->renameOnly = true;
    struct stat st;
    const bool exists = stat(out->target.c_str(), &st) == 0;
    if (!exists && errno != ENOENT) return nullptr;
    // Created as "wb" would create it, so a new name gets the umask's mode
    // (or the directory's default ACL); a replacement starts private and
    // takes the old file's owner, then its mode.
    const int fd = open(tempPath, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                        exists ? 0600 : 0666);
    if (fd < 0) return nullptr;
    bool ok = true;
    if (exists) {
      // Owner first: a change of owner clears setuid and setgid.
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
    return out.release();
  });
}

}  // extern "C"
