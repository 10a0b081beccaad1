// Elapsed time on the system's monotonic clock, in ticks of a size the
// caller chooses.
//
// The clock is read in nanoseconds (clock_gettime(CLOCK_MONOTONIC)), so its
// rate is 1000000000 counts per second. A reading that fails, and a tick
// size of 0, give 0 ticks; no operation reports an error. A MonotonicClock
// never changes after construction; Ticks may be called from any thread.
#pragma once

#include <cstdint>

namespace ka::tav {

class MonotonicClock {
public:
  static constexpr uint64_t kNanosecondRate = 1000000000;

  MonotonicClock() = default;

  // Counts per second of the underlying counter.
  uint64_t Rate() const { return rate_; }

  // Ticks of tickNanoseconds each elapsed on the monotonic clock, truncated.
  uint64_t Ticks(uint32_t tickNanoseconds) const;

  // The conversion behind Ticks: counts * (1000000000 / tickNanoseconds) /
  // Rate(), with the product held in 96 bits and divided in two unsigned
  // steps. For tick sizes that divide 1000000000 the result is counts
  // divided by the tick size, truncated.
  uint64_t CountsToTicks(uint64_t counts, uint32_t tickNanoseconds) const;

private:
  // The second division step joins a remainder below the rate with 32 bits.
  static_assert(kNanosecondRate < (uint64_t{1} << 32), "rate must fit in 32 bits");

  uint64_t rate_ = kNanosecondRate;
};

}  // namespace ka::tav
