/*
 * Takes and frees a one-word lock by strong compare-exchange between 0 and 1; the blocking form
 * repeats the single attempt, with growing sleeps in between.
 */
#include "tav/osdep/spin_lock.h"

#include "tav/osdep/sleep.h"

namespace ka::tav::osdep {

void SpinLock::Acquire(uint32_t maxSleepMilliseconds) noexcept {
  uint32_t sleep = 0;
  while (!TryAcquire()) {
    SleepMilliseconds(sleep);
    // With a cap of 2 the sleeps run 0, 1, 2, 2, ... ms.
    if (sleep < maxSleepMilliseconds) ++sleep;
  }
}

bool SpinLock::TryAcquire() noexcept {
  int32_t expected = 0;
  return word_.compare_exchange_strong(expected, 1, std::memory_order_acquire,
                                       std::memory_order_relaxed);
}

void SpinLock::Release() noexcept {
  int32_t expected = 1;
  word_.compare_exchange_strong(expected, 0, std::memory_order_release, std::memory_order_relaxed);
}

}  // namespace ka::tav::osdep
