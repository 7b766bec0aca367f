// Opt-in worker threads: the KRO_THREADS setting and a parallel loop that
// starts its workers per call and joins them before returning.
#include "kro_internal.h"

#include <sched.h>

#include <atomic>
#include <cerrno>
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

int threadCount() { return threadSetting(std::getenv("KRO_THREADS")); }

void parallelFor(size_t count, int threads, const std::function<void(size_t item, int worker)> &fn) {
  const int workers = static_cast<int>(count < static_cast<size_t>(threads) ? count : threads);
  if (workers <= 1) {
    for (size_t i = 0; i < count; i++) fn(i, 0);
    return;
  }
  std::atomic<size_t> next{0};
  std::atomic<bool> failed{false};
  std::exception_ptr error;
  std::mutex errorLock;
  const auto run = [&](int worker) {
    try {
      for (size_t i; !failed.load(std::memory_order_relaxed) && (i = next.fetch_add(1)) < count;)
        fn(i, worker);
    } catch (...) {
      const std::lock_guard<std::mutex> hold(errorLock);
      if (!error) error = std::current_exception();
      failed = true;
    }
  };
  std::vector<std::thread> pool;
  pool.reserve(static_cast<size_t>(workers - 1));
  try {
    for (int w = 1; w < workers; w++) pool.emplace_back(run, w);
  } catch (...) {
    // No thread to be had: the ones started and this one share the work.
  }
  run(0);
  for (std::thread &t : pool) t.join();
  if (error) std::rethrow_exception(error);
}

}  // namespace kro::detail
