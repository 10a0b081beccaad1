// For the store's tests and benchmarks (not part of the library): waits
// until the files written so far have settled, so that a population may
// take them as unchanged (store/file_identity.h).
#pragma once

#include <chrono>
#include <ctime>
#include <thread>

#include "store/file_identity.h"

namespace ka::credbox::test_support {

// Until the clock that file times come from has passed every change made so
// far.
inline void WaitUntilSettled() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  for (;;) {
    timespec tick = StartOfIdentityTick();
    if (tick.tv_sec > now.tv_sec || (tick.tv_sec == now.tv_sec && tick.tv_nsec > now.tv_nsec)) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// The present second of that clock, once at most a tenth of it has passed,
// so that what follows fits in it: on a file system that keeps whole
// seconds, what changes in it gets the same times.
inline time_t EarlyInASecond() {
  timespec now = StartOfIdentityTick();
  if (now.tv_nsec > 100000000) {
    std::this_thread::sleep_for(std::chrono::nanoseconds(1000000000 - now.tv_nsec + 1000000));
    now = StartOfIdentityTick();
  }
  return now.tv_sec;
}

}  // namespace ka::credbox::test_support
