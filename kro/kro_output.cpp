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
// the given permission bits; fills `name`. -1 on failure.
int makeTemp(const std::string &target, mode_t mode, std::string *name) {
  std::string tmpl = dirOf(target) + "/." + baseOf(target) + ".XXXXXX";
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

}  // namespace

extern "C" {

kroOutputPtr kroOutputOpen(const char *path) {
  if (!path || !*path) return nullptr;
  return kro::detail::guard<kroOutputPtr>(nullptr, [&]() -> kroOutputPtr {
    auto *out = new kroOutputStruct;
    out->target = path;
    struct stat st;
    bool replace = false;  // a new file, or a regular one: write beside it
    mode_t mode = 0;
    if (stat(path, &st) == 0) {
      if (S_ISREG(st.st_mode)) {
        // Through a link, replace the file it names, not the link itself.
        if (char *real = realpath(path, nullptr)) {
          out->target = real;
          std::free(real);
        }
        // Writable as "wb" would find it, or not at all.
        const int probe = open(out->target.c_str(), O_WRONLY | O_CLOEXEC);
        if (probe < 0) {
          delete out;
          return nullptr;
        }
        close(probe);
        replace = true;
        mode = st.st_mode & 07777;
      }
    } else if (errno == ENOENT) {
      replace = true;  // also a dangling link: the link is replaced, not followed
      mode = newFileMode();
    }
    if (replace) {
      const int fd = makeTemp(out->target, mode, &out->temp);
      if (fd >= 0) {
        out->file = fdopen(fd, "wb");
        if (!out->file) {
          close(fd);
          unlink(out->temp.c_str());
          out->temp.clear();
        }
      }
    }
    // A device, a pipe, or a directory that takes no new file: write directly.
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
  forgetStream(out->file);
  ok = std::fclose(out->file) == 0 && ok;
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

}  // extern "C"
