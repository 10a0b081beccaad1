// Sleeping the calling thread for a number of milliseconds.
//
// Contract: never fails and never throws. The sleep is measured on the
// monotonic clock, so changes of the wall-clock time do not shorten or
// lengthen it; a signal that interrupts it does not end it early either: the
// sleep goes on for the time that was left. 0 returns at once.
#pragma once

#include <cstdint>

namespace ka::tav::osdep {

void SleepMilliseconds(uint32_t milliseconds);

}  // namespace ka::tav::osdep
