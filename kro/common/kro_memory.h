// The memory ceiling (KRO_MAX_MEMORY) and the checked sizes every
// allocation is computed through.
#ifndef KRO_MEMORY_H
#define KRO_MEMORY_H

#include <cstddef>
#include <cstdint>

namespace kro::detail {

// ---- Memory ceiling -----------------------------------------------------
// KRO_MAX_MEMORY caps the bytes that the library's large allocations
// (images, codec buffers) hold at once in the process; a small fixed
// allowance of bookkeeping stays outside it. Read at each reservation, so a
// caller may change it between calls. Unset or empty: no ceiling. A whole
// number of bytes, optionally followed by K, M, G or T (or KiB, MiB, GiB,
// TiB; powers of 1024) or KB, MB, GB, TB (powers of 1000). Any other value
// is a ceiling of 0, so a mistyped limit fails closed instead of vanishing.
uint64_t memorySetting(const char *value);  // UINT64_MAX: no ceiling
uint64_t memoryCeiling();
// Counts `bytes` against the ceiling: false, counting nothing, when they
// would pass it. Every reservation is released by the same amount.
bool memoryReserve(size_t bytes);
void memoryRelease(size_t bytes);
// Bytes still free under the ceiling (UINT64_MAX when there is none).
uint64_t memoryLeft();
// A reservation that releases itself: ok() is false when it was refused.
class MemoryCharge {
 public:
  MemoryCharge() = default;
  explicit MemoryCharge(size_t bytes) : bytes_(memoryReserve(bytes) ? bytes : 0), ok_(bytes_ == bytes) {}
  MemoryCharge(const MemoryCharge &) = delete;
  MemoryCharge &operator=(const MemoryCharge &) = delete;
  MemoryCharge(MemoryCharge &&o) noexcept : bytes_(o.bytes_), ok_(o.ok_) { o.bytes_ = 0; }
  MemoryCharge &operator=(MemoryCharge &&o) noexcept {
    if (this != &o) {
      memoryRelease(bytes_);
      bytes_ = o.bytes_;
      ok_ = o.ok_;
      o.bytes_ = 0;
    }
    return *this;
  }
  ~MemoryCharge() { memoryRelease(bytes_); }
  bool ok() const { return ok_; }

 private:
  size_t bytes_ = 0;
  bool ok_ = true;
};

// ---- Checked sizes ------------------------------------------------------
// Every size that reaches an allocator is computed through these.
inline bool mulSize(size_t a, size_t b, size_t *out) {
  return !__builtin_mul_overflow(a, b, out);
}
inline bool addSize(size_t a, size_t b, size_t *out) {
  return !__builtin_add_overflow(a, b, out);
}

}  // namespace kro::detail

#endif  // KRO_MEMORY_H
