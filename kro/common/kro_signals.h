// The signals that would stop a run while it writes, held where they
// must not interrupt.
#ifndef KRO_SIGNALS_H
#define KRO_SIGNALS_H

#include <pthread.h>
#include <signal.h>

namespace kro::detail {

// ---- Signals --------------------------------------------------------------
// Interrupts, hang-ups and termination requests, and a broken pipe: the
// signals that would stop a run while it writes.
inline constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGPIPE};
// Blocks those signals (SIGPIPE only with `pipeToo`) on the calling thread
// for a scope; threads started inside it inherit the mask. They are
// delivered after.
class HeldSignals {
 public:
  explicit HeldSignals(bool pipeToo = true) {
    sigset_t set;
    sigemptyset(&set);
    for (int sig : kStopSignals)
      if (pipeToo || sig != SIGPIPE) sigaddset(&set, sig);
    held_ = pthread_sigmask(SIG_BLOCK, &set, &old_) == 0;
  }
  ~HeldSignals() {
    if (held_) pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  HeldSignals(const HeldSignals &) = delete;
  HeldSignals &operator=(const HeldSignals &) = delete;

 private:
  sigset_t old_;
  bool held_ = false;
};

}  // namespace kro::detail

#endif  // KRO_SIGNALS_H
