#include "tav/osdep/sleep.h"

#include <atomic>
#include <csignal>
#include <cstdint>
#include <ctime>
#include <gtest/gtest.h>
#include <pthread.h>
#include <thread>

namespace ka::tav::osdep {
namespace {

int64_t MonotonicMilliseconds() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// A sleep never ends before the requested time (a lower bound only: how much
// later it ends depends on the machine).
TEST(SleepMillisecondsTest, SleepsAtLeastTheRequestedTime) {
  for (uint32_t ms : {0u, 1u, 25u, 1010u}) {
    SCOPED_TRACE(ms);
    int64_t start = MonotonicMilliseconds();
    SleepMilliseconds(ms);
    EXPECT_GE(MonotonicMilliseconds() - start, static_cast<int64_t>(ms));
  }
}

std::atomic<int> g_signalsHandled{0};

void CountSignal(int) { g_signalsHandled.fetch_add(1); }

// Signals delivered to the sleeping thread interrupt clock_nanosleep with
// EINTR; the sleep must go on for the rest of the time instead of ending.
TEST(SleepMillisecondsTest, SignalsDoNotShortenTheSleep) {
  struct sigaction action {};
  action.sa_handler = CountSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;  // no SA_RESTART: the sleep sees EINTR
  struct sigaction old {};
  ASSERT_EQ(sigaction(SIGUSR1, &action, &old), 0);

  constexpr uint32_t kSleep = 300;
  std::atomic<bool> started{false};
  int64_t elapsed = 0;
  std::thread sleeper([&] {
    started = true;
    int64_t start = MonotonicMilliseconds();
    SleepMilliseconds(kSleep);
    elapsed = MonotonicMilliseconds() - start;
  });
  while (!started) std::this_thread::yield();
  for (int i = 0; i < 5; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    pthread_kill(sleeper.native_handle(), SIGUSR1);
  }
  sleeper.join();
  sigaction(SIGUSR1, &old, nullptr);

  EXPECT_GE(g_signalsHandled.load(), 1);
  EXPECT_GE(elapsed, static_cast<int64_t>(kSleep));
}

}  // namespace
}  // namespace ka::tav::osdep
