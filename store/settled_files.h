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

}  // namespace ka::credbox::test_support
