#include "tav/monotonic_clock.h"

#include <ctime>

namespace ka::tav {

namespace {

uint32_t TickMultiplier(uint32_t tickNanoseconds) {
  switch (tickNanoseconds) {  // the sizes in use, without a division
    case 100: return 10000000;
    case 1000: return 1000000;
    case 1000000: return 1000;
    case 1000000000: return 1;
    default: return static_cast<uint32_t>(1000000000u / tickNanoseconds);
  }
}

}  // namespace

uint64_t MonotonicClock::CountsToTicks(uint64_t counts, uint32_t tickNanoseconds) const {
  if (tickNanoseconds == 0) return 0;
  const uint64_t rate = rate_;
  const uint32_t multiplier = TickMultiplier(tickNanoseconds);

  // counts * multiplier as 96 bits: upper (64 bits) * 2^32 + lower (32 bits).
  const uint64_t lowProduct = (counts & 0xFFFFFFFFu) * multiplier;
  const uint64_t upper = (counts >> 32) * multiplier + (lowProduct >> 32);
  const uint64_t lower = lowProduct & 0xFFFFFFFFu;

  // Long division by the rate: the upper 64 bits first, then the remainder
  // joined with the lower 32 bits. The remainder is below the rate, which is
  // below 2^32, so the join fits in 64 bits.
  const uint64_t upperQuotient = upper / rate;
  const uint64_t joined = ((upper % rate) << 32) | lower;
  return (upperQuotient << 32) + joined / rate;
}

uint64_t MonotonicClock::Ticks(uint32_t tickNanoseconds) const {
  timespec time{};
  if (clock_gettime(CLOCK_MONOTONIC, &time) != 0) return 0;
  const uint64_t counts =
      static_cast<uint64_t>(time.tv_sec) * 1000000000u + static_cast<uint64_t>(time.tv_nsec);
  return CountsToTicks(counts, tickNanoseconds);
}

}  // namespace ka::tav
