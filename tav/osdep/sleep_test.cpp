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

struct SignalHandlerScope {
  explicit SignalHandlerScope(int signal) : signal_(signal) {
    struct sigaction action {};
    action.sa_handler = CountSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;  // no SA_RESTART: the sleep sees EINTR
    installed_ = sigaction(signal_, &action, &old_) == 0;
  }
  ~SignalHandlerScope() {
    if (installed_) sigaction(signal_, &old_, nullptr);
  }
  int signal_;
  bool installed_ = false;
  struct sigaction old_ {};
};

// Signals delivered to the sleeping thread interrupt clock_nanosleep with
// EINTR; the sleep must go on for the rest of the time instead of ending.
TEST(SleepMillisecondsTest, SignalsDoNotShortenTheSleep) {
  SignalHandlerScope handler(SIGUSR1);
  ASSERT_TRUE(handler.installed_);
  g_signalsHandled = 0;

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

  EXPECT_GE(g_signalsHandled.load(), 1);
  EXPECT_GE(elapsed, static_cast<int64_t>(kSleep));
}

// Interrupted again and again, far more often than its whole length, the
// sleep still ends: each interruption goes on with the time that was left.
// A sleep that started over with its full time after each signal would
// only end once the signals stop. The signals go on for a limit far above
// the sleep, so a slow machine delays the end but does not fail the test.
TEST(SleepMillisecondsTest, RepeatedSignalsDoNotRestartTheSleep) {
  SignalHandlerScope handler(SIGUSR1);
  ASSERT_TRUE(handler.installed_);
  g_signalsHandled = 0;

  constexpr uint32_t kSleep = 100;
  constexpr auto kInterval = std::chrono::milliseconds(5);   // a twentieth of the sleep
  constexpr auto kSignalLimit = std::chrono::seconds(10);    // a hundred sleeps
  std::atomic<bool> started{false};
  std::atomic<bool> finished{false};
  std::thread sleeper([&] {
    started = true;
    SleepMilliseconds(kSleep);
    finished = true;
  });
  while (!started) std::this_thread::yield();
  auto limit = std::chrono::steady_clock::now() + kSignalLimit;
  while (!finished && std::chrono::steady_clock::now() < limit) {
    pthread_kill(sleeper.native_handle(), SIGUSR1);
    std::this_thread::sleep_for(kInterval);
  }
  bool endedWhileInterrupted = finished;
  sleeper.join();

  EXPECT_TRUE(endedWhileInterrupted) << "the sleep did not end while signals kept arriving";
  // Where the signals do not reach the sleeping call again and again, the
  // restart was not tried (ThreadSanitizer delivers signals itself, at
  // points of its own choosing).
  if (g_signalsHandled.load() < 2)
    GTEST_SKIP() << "the signals interrupted the sleep " << g_signalsHandled.load() << " time(s) only";
}

}  // namespace
}  // namespace ka::tav::osdep
