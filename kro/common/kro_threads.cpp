// Opt-in worker threads: the KRO_THREADS setting and a parallel loop on
// workers kept between calls, which returns when every item is done.
#include "kro_internal.h"

#include <malloc.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

namespace kro::detail {
namespace {

// CPUs this process may run on (its affinity mask, which containers and
// taskset narrow), at least 1.
int usableCpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return n;
  }
  const unsigned hw = std::thread::hardware_concurrency();
  return hw > 0 ? static_cast<int>(hw) : 1;
}

}  // namespace

int threadSetting(const char *value) {
  if (!value || !*value) return 1;
  errno = 0;
  char *end = nullptr;
  const long n = std::strtol(value, &end, 10);
  if (errno != 0 || end == value || *end != '\0' || n < 1) return 1;
  const int cap = usableCpus() < kMaxThreads ? usableCpus() : kMaxThreads;
  return n > cap ? cap : static_cast<int>(n);
}

namespace {
// kroSetThreads's count, or -1 for the environment's.
std::atomic<int> threadOverride{-1};
}  // namespace

int threadCount() {
  const int set = threadOverride.load(std::memory_order_relaxed);
  if (set < 0) return threadSetting(std::getenv("KRO_THREADS"));
  const int cap = std::min(usableCpus(), kMaxThreads);
  return set < 1 ? 1 : std::min(set, cap);
}

namespace {

// Workers kept between calls: starting and joining them for every call
// costs a millisecond each time, and a conversion makes several calls
// (bench/README.md, "Figures behind the library's settings"). Made on the first
// call that wants threads (none exist while KRO_THREADS is unset), grown
// to the largest count asked for, parked on a condition variable between
// calls, and stopped at exit. One call uses them at a time; a call made
// meanwhile (from another thread, or from inside a call) starts threads
// of its own as before.
class Pool {
 public:
  // Runs body(0) here and body(1) .. body(workers - 1) on parked workers;
  // false, with nothing run, when the pool is busy or has no worker.
  bool run(int workers, const std::function<void(int worker)> &body) {
    if (inUse_.exchange(true)) return false;
    struct Release {
      std::atomic<bool> &flag;
      ~Release() { flag = false; }
    } release{inUse_};
    std::unique_lock<std::mutex> hold(lock_);
    try {
      // Workers never take an interrupt, a hang-up or a termination
      // request: the caller's thread does, so that a stretch it holds them
      // back for (a copy into an output's target) cannot be cut short on
      // another thread. A broken pipe stays the writing thread's own.
      const HeldSignals mask(/*pipeToo=*/false);
      for (; size_ < workers - 1; size_++) {
        const int id = size_ + 1;
        const unsigned from = generation_;
        threads_.emplace_back([this, id, from] { serve(id, from); });
      }
    } catch (...) {
      // As many as could be had.
    }
    if (size_ < 1) return false;
    workers = std::min(workers, size_ + 1);
    body_ = &body;
    workers_ = workers;
    pending_ = workers - 1;
    generation_++;
    hold.unlock();
    wake_.notify_all();
    body(0);
    hold.lock();
    done_.wait(hold, [this] { return pending_ == 0; });
    body_ = nullptr;
    return true;
  }

  // At exit: the parked workers end and are joined, so that nothing of
  // theirs is left for a leak checker. Not while a loop runs (exit called
  // from inside one): its workers end with the process. The pool is then
  // closed; later loops start their own threads.
  void stop() {
    if (inUse_.exchange(true)) return;
    {
      const std::lock_guard<std::mutex> hold(lock_);
      stopping_ = true;
      generation_++;
    }
    wake_.notify_all();
    for (std::thread &t : threads_) t.join();
    threads_.clear();
  }

 private:
  // `seen`: the call before which the worker was made, so that it takes
  // part in the one that made it.
  void serve(int id, unsigned seen) {
    std::unique_lock<std::mutex> hold(lock_);
    for (;;) {
      wake_.wait(hold, [&] { return generation_ != seen; });
      seen = generation_;
      if (stopping_) return;
      if (id >= workers_) continue;
      const std::function<void(int)> *body = body_;
      hold.unlock();
      (*body)(id);
      hold.lock();
      if (--pending_ == 0) done_.notify_one();
    }
  }

  std::atomic<bool> inUse_{false};
  std::mutex lock_;
  std::condition_variable wake_, done_;
  const std::function<void(int)> *body_ = nullptr;
  int size_ = 0, workers_ = 0, pending_ = 0;
  unsigned generation_ = 0;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

// Never destroyed (static destructors may still run loops); its workers
// are stopped at exit. A child of fork() has none of the parent's workers,
// so it gets a pool of its own.
Pool *pool = nullptr;
std::mutex poolLock;

// glibc, once there are workers: blocks of up to 32 MiB come from the
// threads' arenas instead of mmap, and freed memory stays there for the
// next loop, so that a threaded loop's buffers neither fault in fresh
// pages nor unmap (every CPU of the process told to flush its TLB, an
// interrupt each in a VM) on every call; arenas grow in 4 MiB steps.
void tuneMalloc() {
#if defined(__GLIBC__) && defined(M_MMAP_THRESHOLD)
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
  mallopt(M_TRIM_THRESHOLD, 64 << 20);
  mallopt(M_TOP_PAD, 4 << 20);
#endif
}

Pool *sharedPool() {
  static const bool hooks = [] {
    pthread_atfork(nullptr, nullptr, [] { pool = nullptr; });
    std::atexit([] {
      if (pool) pool->stop();
    });
    return true;
  }();
  (void)hooks;
  std::lock_guard<std::mutex> hold(poolLock);
  if (!pool) {
    pool = new Pool;
    tuneMalloc();
  }
  return pool;
}

}  // namespace

void parallelFor(size_t count, int threads, const std::function<void(size_t item, int worker)> &fn) {
  const int workers = static_cast<int>(count < static_cast<size_t>(threads) ? count : threads);
  if (workers <= 1) {
    for (size_t i = 0; i < count; i++) fn(i, 0);
    return;
  }
  std::atomic<size_t> next{0};
  std::atomic<bool> failed{false};
  std::exception_ptr error;
  ErrorRecord workerError;  // the first code a worker recorded, for the caller
  std::mutex errorLock;
  const std::function<void(int)> run = [&](int worker) {
    const ErrorRecord before = worker ? takeError() : ErrorRecord{};
    try {
      for (size_t i; !failed.load(std::memory_order_relaxed) && (i = next.fetch_add(1)) < count;)
        fn(i, worker);
    } catch (...) {
      const std::lock_guard<std::mutex> hold(errorLock);
      if (!error) error = std::current_exception();
      failed = true;
    }
    if (!worker) return;
    const ErrorRecord mine = takeError();
    mergeError(before);
    const std::lock_guard<std::mutex> hold(errorLock);
    if (workerError.code == KRO_OK) workerError.code = mine.code;
    workerError.refused = workerError.refused || mine.refused;
  };
  if (!sharedPool()->run(workers, run)) {
    std::vector<std::thread> own;
    own.reserve(static_cast<size_t>(workers - 1));
    try {
      const HeldSignals mask(/*pipeToo=*/false);  // as for the pool's workers
      for (int w = 1; w < workers; w++) own.emplace_back(run, w);
    } catch (...) {
      // No thread to be had: the ones started and this one share the work.
    }
    run(0);
    for (std::thread &t : own) t.join();
  }
  mergeError(workerError);
  if (error) std::rethrow_exception(error);
}

}  // namespace kro::detail

extern "C" KRO_API void kroSetThreads(int n) {
  kro::detail::threadOverride.store(n < 0 ? -1 : n, std::memory_order_relaxed);
}
