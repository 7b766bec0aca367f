// Worker threads for one call, and the progress of long operations.
#ifndef KRO_THREADS_H
#define KRO_THREADS_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>

#include "kro.h"

namespace kro::detail {

// ---- Threads ------------------------------------------------------------
// Workers for one call, from KRO_THREADS: 1 (no thread is started) when
// unset, unparsable or below 1, else capped as in the limits above.
int threadCount();
int threadSetting(const char *value);
// Runs fn(item, worker) for every item below count on up to `threads`
// threads, the caller's among them (worker 0); worker ids stay below
// `threads`, so per-worker state can be indexed by them. Returns after all
// are done; the first exception thrown stops the rest and is rethrown.
void parallelFor(size_t count, int threads, const std::function<void(size_t item, int worker)> &fn);

// One long operation's progress, passed to the kroSetProgress function
// (with none installed a step is one test). Steps may come from workers;
// the function never runs twice at once. The end is reported when the
// object goes, however the operation ended.
class Progress {
 public:
  Progress(const char *what, uint64_t total = 0);
  // Before the first step, when the total is known only then.
  void setTotal(uint64_t total) { total_ = total; }
  ~Progress();
  Progress(const Progress &) = delete;
  Progress &operator=(const Progress &) = delete;
  void step(uint64_t n = 1) {
    if (fn_) advance(n);
  }

 private:
  void advance(uint64_t n);
  kroProgressFn fn_;
  void *user_;
  const char *what_;
  uint64_t total_;
  std::atomic<uint64_t> done_{0};
  uint64_t reported_ = 0;  // the last done reported; only with busy_ held
  std::atomic<bool> busy_{false};
};

}  // namespace kro::detail

#endif  // KRO_THREADS_H
