/*
 * Checks the conversion from nanosecond counts to ticks with fixed numbers, then the live clock
 * against direct clock_gettime readings. The conversion takes its count as an argument, so
 * truncation, odd tick sizes and products wider than 64 bits are tested without waiting for real
 * time.
 */
#include "tav/monotonic_clock.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace ka::tav {
namespace {

// The largest count, which drives the widest product through the conversion.
constexpr uint64_t kMax = ~uint64_t{0};

TEST(MonotonicClock, CountsToTicks) {
  const MonotonicClock clock;
  struct Case {
    uint64_t nanoseconds;
    uint32_t tick;
    uint64_t ticks;
  } cases[] = {
      {1000000000, 100, 10000000},
      {1000000099, 100, 10000000},  // truncated
      {0, 100, 0},
      {123456789, 1, 123456789},
      {123456789012, 1000, 123456789},
      {123456789012, 1000000, 123456},
      {123456789012, 1000000000, 123},
      {3000000000, 3, 999999999},   // the multiplier 333333333 is itself truncated
      {1000000000, 2000000000, 0},  // a tick longer than a second: multiplier 0
      {1000000000, 0, 0},           // no tick size: no ticks, no division by zero
      // The product needs more than 64 bits: the 96-bit path.
      {uint64_t{1} << 63, 100, 92233720368547758},
      {kMax, 1, kMax},
      {kMax, 100, 184467440737095516},
      {kMax, 7, 2635249137575583881},  // multiplier 142857142
  };
  for (const Case& c : cases) {
    EXPECT_EQ(clock.CountsToTicks(c.nanoseconds, c.tick), c.ticks)
        << c.nanoseconds << " ns in ticks of " << c.tick << " ns";
  }
}

// A second is a whole number of 100 ns ticks, so the truncated remainder cancels in the
// difference: from 99, 10000000 - 0. The last two starts exceed 32 bits and use the upper half of
// the count.
TEST(MonotonicClock, OneSecondIsTenMillionHundredNanosecondTicks) {
  const MonotonicClock clock;
  for (uint64_t start : {uint64_t{0}, uint64_t{99}, uint64_t{86400} * 1000000000 + 17,
                         (uint64_t{1} << 40) + 55}) {
    EXPECT_EQ(clock.CountsToTicks(start + 1000000000, 100) - clock.CountsToTicks(start, 100),
              10000000u)
        << start;
  }
}

TEST(MonotonicClock, ReadsTheMonotonicClock) {
  const MonotonicClock clock;
  EXPECT_EQ(clock.Rate(), 1000000000u);
  timespec before{};
  ASSERT_EQ(clock_gettime(CLOCK_MONOTONIC, &before), 0);
  const uint64_t ticks = clock.Ticks(1000);
  const uint64_t later = clock.Ticks(1000);
  timespec after{};
  ASSERT_EQ(clock_gettime(CLOCK_MONOTONIC, &after), 0);
  // Truncates to microseconds just as Ticks(1000) does, so readings taken in order stay ordered
  // after rounding: 5 s and 1999 ns give 5000001.
  auto micros = [](const timespec& t) {
    return static_cast<uint64_t>(t.tv_sec) * 1000000 + static_cast<uint64_t>(t.tv_nsec) / 1000;
  };
  EXPECT_LE(micros(before), ticks);
  EXPECT_LE(ticks, later);
  EXPECT_LE(later, micros(after));
}

}  // namespace
}  // namespace ka::tav
