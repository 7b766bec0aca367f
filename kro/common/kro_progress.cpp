// Progress reports: the one function a program installs, and the reports
// of the long loops, made one at a time whichever thread steps.
#include "kro_internal.h"

#include <mutex>

namespace kro::detail {
namespace {

std::mutex installed;
kroProgressFn installedFn = nullptr;
void *installedUser = nullptr;

}  // namespace

Progress::Progress(const char *what, uint64_t total) : what_(what), total_(total) {
  std::lock_guard<std::mutex> lock(installed);
  fn_ = installedFn;
  user_ = installedUser;
}

void Progress::advance(uint64_t n) {
  const uint64_t done = done_.fetch_add(n, std::memory_order_relaxed) + n;
  // A step that finds a report under way goes unreported: the next one
  // carries it. The last is reported by the destructor.
  if (done >= total_ || busy_.exchange(true, std::memory_order_acquire)) return;
  // What is done by now, not by this step: another thread's later step may
  // have been reported while this one waited to get here.
  const uint64_t now = done_.load(std::memory_order_relaxed);
  if (now < total_ && now > reported_) {
    fn_(user_, what_, static_cast<long long>(now), static_cast<long long>(total_));
    reported_ = now;
  }
  busy_.store(false, std::memory_order_release);
}

Progress::~Progress() {
  if (!fn_) return;
  while (busy_.exchange(true, std::memory_order_acquire)) {
  }
  fn_(user_, what_, static_cast<long long>(total_), static_cast<long long>(total_));
  busy_.store(false, std::memory_order_release);
}

}  // namespace kro::detail

extern "C" {

void kroSetProgress(kroProgressFn fn, void *user) {
  std::lock_guard<std::mutex> lock(kro::detail::installed);
  kro::detail::installedFn = fn;
  kro::detail::installedUser = user;
}

}  // extern "C"
