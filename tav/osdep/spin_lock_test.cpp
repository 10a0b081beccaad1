#include "tav/osdep/spin_lock.h"

#include <atomic>
#include <gtest/gtest.h>
#include <thread>
#include <vector>

#include "tav/osdep/sleep.h"

namespace ka::tav::osdep {
namespace {

TEST(SpinLockTest, TryAcquireFailsWhileHeld) {
  SpinLock lock;
  EXPECT_TRUE(lock.TryAcquire());
  EXPECT_FALSE(lock.TryAcquire());  // not recursive
  lock.Release();
  EXPECT_TRUE(lock.TryAcquire());
  lock.Release();
}

TEST(SpinLockTest, ReleaseOfAFreeLockLeavesItFree) {
  SpinLock lock;
  lock.Release();
  EXPECT_TRUE(lock.TryAcquire());
  EXPECT_FALSE(lock.TryAcquire());
  lock.Release();
}

// The second acquirer keeps trying, sleeping between attempts, and gets the
// lock once the first holder releases it.
TEST(SpinLockTest, WaiterGetsTheLockAfterRelease) {
  SpinLock lock;
  lock.Acquire();
  std::atomic<bool> started{false};
  std::atomic<bool> acquired{false};
  std::thread waiter([&] {
    started = true;
    SpinLockGuard hold(lock);
    acquired = true;
  });
  while (!started) std::this_thread::yield();
  SleepMilliseconds(30);  // let the waiter go through several sleeps
  EXPECT_FALSE(acquired);
  lock.Release();
  waiter.join();
  EXPECT_TRUE(acquired);
  EXPECT_TRUE(lock.TryAcquire());  // the guard released it again
  lock.Release();
}

// Threads that share a plain counter under the lock lose no update
// (ThreadSanitizer also checks that the lock orders their accesses), with
// the default cap and with small caps that keep the waiters busy.
TEST(SpinLockTest, ExcludesOtherThreads) {
  constexpr int kThreads = 4;
  constexpr int kRounds = 500;
  for (uint32_t cap : {SpinLock::kDefaultMaxSleepMilliseconds, 1u, 0u}) {
    SCOPED_TRACE(cap);
    SpinLock lock;
    int counter = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&] {
        for (int i = 0; i < kRounds; ++i) {
          lock.Acquire(cap);
          int seen = counter;
          counter = seen + 1;
          lock.Release();
        }
      });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(counter, kThreads * kRounds);
  }
}

}  // namespace
}  // namespace ka::tav::osdep
