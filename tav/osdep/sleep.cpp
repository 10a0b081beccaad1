#include "tav/osdep/sleep.h"

#include <cerrno>
#include <ctime>

namespace ka::tav::osdep {

void SleepMilliseconds(uint32_t milliseconds) {
  timespec request{};
  request.tv_sec = static_cast<time_t>(milliseconds / 1000);
  request.tv_nsec = static_cast<long>(milliseconds % 1000) * 1000000L;
  timespec remaining{};
  // clock_nanosleep returns its error instead of setting errno, and an
  // interrupted sleep must go on with what is left rather than start over,
  // so this is its own loop instead of RetryOnEintr.
  while (clock_nanosleep(CLOCK_MONOTONIC, 0, &request, &remaining) == EINTR)
    request = remaining;
}

}  // namespace ka::tav::osdep
