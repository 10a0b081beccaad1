// A one-word lock for short one-time initialisations.
//
// The word is 0 when free and 1 when held. A waiter does not spin hot: after
// each failed attempt it sleeps 0, 1, 2, ... milliseconds, one more after
// every attempt, up to a cap (100 ms unless the caller gives another), and
// then keeps sleeping the cap. That suits locks that are held rarely and
// briefly, such as a first-use probe, and it is a poor choice for anything
// contended.
//
// Contract: never fails and never throws. Not recursive: a thread that
// acquires a lock it holds waits forever. Release only frees a held lock
// (it is a no-op on a free one). Acquiring orders memory as an acquire, and
// releasing as a release, so what one holder wrote is seen by the next.
// A SpinLock can be a constant-initialised static: it is usable before any
// static initialiser of the library runs.
#pragma once

#include <atomic>
#include <cstdint>

namespace ka::tav::osdep {

class SpinLock {
public:
  static constexpr uint32_t kDefaultMaxSleepMilliseconds = 100;

  constexpr SpinLock() noexcept : word_(0) {}
  SpinLock(const SpinLock&) = delete;
  SpinLock& operator=(const SpinLock&) = delete;

  void Acquire() noexcept { Acquire(kDefaultMaxSleepMilliseconds); }
  // Waits with sleeps that grow by 1 ms per failed attempt up to the cap.
  void Acquire(uint32_t maxSleepMilliseconds) noexcept;
  // One attempt; true when the lock is now held by the caller.
  bool TryAcquire() noexcept;
  void Release() noexcept;

private:
  std::atomic<int32_t> word_;
};

static_assert(sizeof(SpinLock) == 4, "SpinLock is one 32-bit word");

// Holds a SpinLock for its scope.
class SpinLockGuard {
public:
  explicit SpinLockGuard(SpinLock& lock) noexcept : lock_(lock) { lock_.Acquire(); }
  ~SpinLockGuard() { lock_.Release(); }
  SpinLockGuard(const SpinLockGuard&) = delete;
  SpinLockGuard& operator=(const SpinLockGuard&) = delete;

private:
  SpinLock& lock_;
};

}  // namespace ka::tav::osdep
