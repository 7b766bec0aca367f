// Runs a built program as a user would, without a shell, and captures what
// it prints; plus the look at the files a run leaves behind.
#ifndef KRO_RUN_TOOL_H
#define KRO_RUN_TOOL_H

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <ostream>
#include <string>
#include <vector>

namespace kt {

struct RunOptions {
  std::string input;           // bytes on standard input (then end of file)
  std::string cwd;             // working directory; empty keeps ours
  int umask = -1;              // the child's umask; -1 keeps ours
  long long maxFileBytes = -1; // RLIMIT_FSIZE: writes past it fail with EFBIG
  long long maxAddressBytes = -1;  // RLIMIT_AS: the child's address space, mappings included
  int stdoutFd = -1;           // standard output goes here instead of to `out`
  std::vector<std::string> env;  // extra "NAME=value" entries, replacing ours of that name
  int timeoutMs = -1;          // killed (SIGKILL) after this long; -1 waits for ever
};

struct RunResult {
  std::string out;  // standard output, exactly
  std::string err;  // standard error, exactly
  int status = -1;  // exit status, or 128 + signal number when killed
  long maxRssKiB = 0;     // the child's peak resident memory (ru_maxrss)
  bool timedOut = false;  // killed for running past timeoutMs
  int pid = -1;           // the child's process id, which names some temporary files
};

inline std::ostream &operator<<(std::ostream &os, const RunResult &r) {
  return os << "status " << r.status << "\n--- stdout:\n" << r.out << "--- stderr:\n" << r.err;
}

// Runs `program` with `args` (argv[1] on). A failure to start shows as
// status 127 with the reason on `err`.
inline RunResult runTool(const std::string &program, const std::vector<std::string> &args,
                         const RunOptions &opt = {}) {
  RunResult res;
  int inPipe[2], outPipe[2], errPipe[2];
  if (pipe2(inPipe, O_CLOEXEC) != 0) return res;
  if (pipe2(outPipe, O_CLOEXEC) != 0) return res;
  if (pipe2(errPipe, O_CLOEXEC) != 0) return res;

  std::vector<char *> argv;
  argv.push_back(const_cast<char *>(program.c_str()));
  for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
  argv.push_back(nullptr);

  // The environment is built before fork: the child may not allocate.
  std::vector<std::string> envStore;
  for (char **e = environ; *e; e++) {
    const std::string entry = *e;
    bool replaced = false;
    for (const std::string &x : opt.env)
      if (entry.compare(0, x.find('=') + 1, x, 0, x.find('=') + 1) == 0) replaced = true;
    if (!replaced) envStore.push_back(entry);
  }
  envStore.insert(envStore.end(), opt.env.begin(), opt.env.end());
  std::vector<char *> envp;
  for (std::string &e : envStore) envp.push_back(e.data());
  envp.push_back(nullptr);

  const pid_t pid = fork();
  if (pid == 0) {
    // Only async-signal-safe calls between fork and exec.
    dup2(inPipe[0], 0);
    dup2(opt.stdoutFd >= 0 ? opt.stdoutFd : outPipe[1], 1);
    dup2(errPipe[1], 2);
    if (!opt.cwd.empty() && chdir(opt.cwd.c_str()) != 0) _exit(126);
    if (opt.umask >= 0) umask(static_cast<mode_t>(opt.umask));
    if (opt.maxFileBytes >= 0) {
      // Ignored stays ignored across exec: the write fails instead of
      // the signal killing the program.
      signal(SIGXFSZ, SIG_IGN);
      const rlimit lim{static_cast<rlim_t>(opt.maxFileBytes), static_cast<rlim_t>(opt.maxFileBytes)};
      setrlimit(RLIMIT_FSIZE, &lim);
    }
    if (opt.maxAddressBytes >= 0) {
      const rlimit lim{static_cast<rlim_t>(opt.maxAddressBytes), static_cast<rlim_t>(opt.maxAddressBytes)};
      setrlimit(RLIMIT_AS, &lim);
    }
    execve(program.c_str(), argv.data(), envp.data());
    // errno in digits: the one clue when an exec fails on a loaded machine.
    char msg[] = "runTool: exec failed, errno 000\n";
    const int e = errno;
    msg[sizeof msg - 5] = static_cast<char>('0' + e / 100 % 10);
    msg[sizeof msg - 4] = static_cast<char>('0' + e / 10 % 10);
    msg[sizeof msg - 3] = static_cast<char>('0' + e % 10);
    (void)!write(2, msg, sizeof msg - 1);
    _exit(127);
  }
  close(inPipe[0]);
  close(outPipe[1]);
  close(errPipe[1]);
  if (pid < 0) {
    close(inPipe[1]);
    close(outPipe[0]);
    close(errPipe[0]);
    res.err = "runTool: fork failed\n";
    return res;
  }

  // Feed stdin and drain both outputs together, so no pipe fills and stalls.
  signal(SIGPIPE, SIG_IGN);
  size_t fed = 0;
  int inFd = inPipe[1];
  if (opt.input.empty()) {
    close(inFd);
    inFd = -1;
  }
  int fds[2] = {outPipe[0], errPipe[0]};
  std::string *sinks[2] = {&res.out, &res.err};
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(opt.timeoutMs);
  while (fds[0] >= 0 || fds[1] >= 0 || inFd >= 0) {
    pollfd p[3];
    int n = 0;
    for (int i = 0; i < 2; i++)
      if (fds[i] >= 0) p[n++] = {fds[i], POLLIN, 0};
    if (inFd >= 0) p[n++] = {inFd, POLLOUT, 0};
    int waitMs = -1;
    if (opt.timeoutMs >= 0) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      waitMs = left.count() > 0 ? static_cast<int>(left.count()) : 0;
    }
    const int ready = poll(p, static_cast<nfds_t>(n), waitMs);
    if (ready < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (ready == 0) {
      // A grandchild may hold the pipes open: stop reading, not only the child.
      kill(pid, SIGKILL);
      res.timedOut = true;
      break;
    }
    for (int k = 0; k < n; k++) {
      if (!p[k].revents) continue;
      if (p[k].fd == inFd) {
        const ssize_t w = write(inFd, opt.input.data() + fed, opt.input.size() - fed);
        if (w > 0) fed += static_cast<size_t>(w);
        if (w < 0 || fed == opt.input.size()) {
          close(inFd);
          inFd = -1;
        }
        continue;
      }
      const int i = p[k].fd == fds[0] ? 0 : 1;
      char buf[65536];
      const ssize_t r = read(fds[i], buf, sizeof buf);
      if (r > 0) {
        sinks[i]->append(buf, static_cast<size_t>(r));
      } else if (r == 0 || errno != EINTR) {
        close(fds[i]);
        fds[i] = -1;
      }
    }
  }
  if (inFd >= 0) close(inFd);
  for (int fd : fds)
    if (fd >= 0) close(fd);

  int st = 0;
  rusage ru{};
  while (wait4(pid, &st, 0, &ru) < 0 && errno == EINTR) {
  }
  res.maxRssKiB = ru.ru_maxrss;
  res.pid = static_cast<int>(pid);
  res.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  return res;
}

// What a directory holds, name -> description: "file <mode>, <size>, <hash>",
// "link -> <target>", "dir", "fifo" or "other"; subdirectories are listed
// as "sub/name". Two snapshots are equal when a run touched nothing.
using Snapshot = std::map<std::string, std::string>;

inline Snapshot snapshot(const std::string &dir) {
  namespace fs = std::filesystem;
  Snapshot snap;
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) {
    const std::string path = it->path().string();
    const std::string name = it->path().lexically_relative(dir).string();
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) continue;
    std::string what = "other";
    if (S_ISREG(st.st_mode)) {
      // Size and FNV-1a of the bytes: exact enough, and readable in a diff.
      uint64_t hash = 0xcbf29ce484222325ULL;
      size_t size = 0;
      if (FILE *f = fopen(path.c_str(), "rb")) {
        unsigned char buf[65536];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, f)) > 0) {
          for (size_t i = 0; i < n; i++) hash = (hash ^ buf[i]) * 0x100000001b3ULL;
          size += n;
        }
        fclose(f);
      }
      char desc[96];
      snprintf(desc, sizeof desc, "file %04o, %zu bytes, fnv %016llx",
               static_cast<unsigned>(st.st_mode & 07777), size, static_cast<unsigned long long>(hash));
      what = desc;
    } else if (S_ISLNK(st.st_mode)) {
      what = "link -> " + fs::read_symlink(it->path()).string();
    } else if (S_ISDIR(st.st_mode)) {
      what = "dir";
    } else if (S_ISFIFO(st.st_mode)) {
      what = "fifo";
    }
    snap[name] = what;
  }
  return snap;
}

// Permission bits of a path (following links), or -1.
inline int fileMode(const std::string &path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
}

// Arguments with "{dir}" replaced by a case's directory.
inline std::vector<std::string> expandDir(const std::vector<std::string> &args, const std::string &dir) {
  std::vector<std::string> out;
  for (std::string a : args) {
    for (size_t at; (at = a.find("{dir}")) != std::string::npos;) a.replace(at, 5, dir);
    out.push_back(a);
  }
  return out;
}

// A sanitizer's shadow memory counts in a program's peak memory, and
// ThreadSanitizer maps terabytes of address space, which no RLIMIT_AS fits.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kUnderSanitizer = true;
#else
inline constexpr bool kUnderSanitizer = false;
#endif

}  // namespace kt

#endif  // KRO_RUN_TOOL_H
