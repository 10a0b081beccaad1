/*
 * Checks a signed 128-bit fixed-point time value, made of whole seconds and a fraction counted in
 * units of 2^-64 s, against hand-computed results. Apart from the test that reads the clock, each
 * test walks a local table chosen around word boundaries, sign changes and the ends of the range.
 * Values are built from their two halves, put through one operation, then split into halves again
 * for comparison, so a failure shows both numbers. The tests share only constants and small
 * helpers, so they can run in any order.
 */
#include "tav/timestamp.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

namespace ka::tav {
namespace {

// Fractions count units of 2^-64 s, so 2^63 is half a second and 2^62 a quarter. The fraction is
// added to the seconds even for negative values: -0.25 s is -1 s plus kHalf + kQuarter.
constexpr uint64_t kHalf = uint64_t{1} << 63;
constexpr uint64_t kQuarter = uint64_t{1} << 62;
constexpr uint64_t kAllOnes = ~uint64_t{0};
constexpr int64_t kMinSeconds = std::numeric_limits<int64_t>::min();
constexpr int64_t kMaxSeconds = std::numeric_limits<int64_t>::max();
constexpr Timestamp kUnit = Timestamp::FromParts(0, 1);  // 2^-64 s

// Seconds and fraction, so that failures print readable values.
struct Parts {
  int64_t seconds;
  uint64_t fraction;
  // Comparing both halves here keeps the arithmetic and conversion checks independent of
  // Timestamp's own operator==, which has its own test.
  friend bool operator==(const Parts& a, const Parts& b) {
    return a.seconds == b.seconds && a.fraction == b.fraction;
  }
  // std::hex stays set on a stream, so std::dec must restore it; otherwise the seconds of a second
  // value in the same message would print in hexadecimal. A quarter second prints as "0 s +
  // 0x4000000000000000".
  friend std::ostream& operator<<(std::ostream& out, const Parts& p) {
    return out << p.seconds << " s + 0x" << std::hex << p.fraction << std::dec;
  }
};

Parts PartsOf(const Timestamp& t) { return {t.Seconds(), t.Fraction()}; }
Timestamp Ts(int64_t seconds, uint64_t fraction) {
  return Timestamp::FromParts(seconds, fraction);
}

// Pins the memory layout, not just the values: words 0 and 1 hold the fraction, words 2 and 3 the
// seconds, with the sign in the top bit of word 3. Reordering the members would fail here even if
// all arithmetic still worked.
TEST(TimestampLayout, FourWordsLeastSignificantFirst) {
  static_assert(sizeof(Timestamp) == 16);
  struct Case {
    Timestamp value;
    uint32_t words[4];
  } cases[] = {
      {Timestamp(7u), {0, 0, 7, 0}},
      {Ts(0x0123456789ABCDEF, 0xFEDCBA9876543210),
       {0x76543210, 0xFEDCBA98, 0x89ABCDEF, 0x01234567}},
      {Timestamp::Minimum(), {0, 0, 0, 0x80000000}},
      {Timestamp::Maximum(), {0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0x7FFFFFFF}},
      {Timestamp::UnixEpochOffset(), {0, 0, 0x7C25B080, 0}},
      {Ts(-1, kHalf + kQuarter), {0, 0xC0000000, 0xFFFFFFFF, 0xFFFFFFFF}},  // -0.25 s
  };
  for (const Case& c : cases) {
    uint32_t words[4];
    // The size assertion above guarantees that these 16 bytes cover the whole object. Copying them
    // avoids reading a Timestamp through a pointer to another type.
    std::memcpy(words, &c.value, sizeof words);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(words[i], c.words[i]) << PartsOf(c.value) << " word " << i;
  }
}

// The cases place a carry at each 32-bit boundary. For 2.5 + (0.5 + one unit), the fractions sum
// to 2^64 + 1, which leaves fraction 1 and carries one into the seconds, giving 3 s + 1 unit.
TEST(TimestampArithmetic, AddAndSubtractCarryAcrossTheWords) {
  struct Case {
    Timestamp a, b, sum;
  } cases[] = {
      {Ts(0, kAllOnes), kUnit, Ts(1, 0)},                          // fraction into seconds
      {Ts(0, 0xFFFFFFFF), kUnit, Ts(0, 0x100000000)},              // low into high fraction word
      {Ts(0xFFFFFFFF, 0), Timestamp::One(), Ts(0x100000000, 0)},   // low into high seconds word
      {Ts(2, kHalf), Ts(0, kHalf + 1), Ts(3, 1)},
      {Ts(-1, kHalf + kQuarter), Ts(0, kQuarter), Ts(0, 0)},       // -0.25 + 0.25
      {Ts(-1, kHalf), Ts(-1, kHalf + kQuarter), Ts(-1, kQuarter)}, // -0.5 + -0.25
      {Timestamp::Maximum(), kUnit, Timestamp::Minimum()},         // wraps in 128 bits
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << PartsOf(c.a) << " + " << PartsOf(c.b));
    EXPECT_EQ(PartsOf(c.a + c.b), PartsOf(c.sum));
    EXPECT_EQ(PartsOf(c.b + c.a), PartsOf(c.sum));
    // This also holds for the wrapping case, because arithmetic is modulo 2^128: Minimum minus one
    // unit is Maximum again.
    EXPECT_EQ(PartsOf(c.sum - c.b), PartsOf(c.a));  // borrows undo the carries
    EXPECT_EQ(PartsOf(c.sum - c.a), PartsOf(c.b));
  }
}

// The value column must stay non-negative, since the loop expects Abs to return it unchanged.
// Negating 1.5 s gives -2 s plus one half: a nonzero fraction makes the seconds one lower than
// plain negation would.
TEST(TimestampArithmetic, NegateAndAbs) {
  struct Case {
    Timestamp value, negated;
  } cases[] = {
      {Ts(0, kQuarter), Ts(-1, kHalf + kQuarter)},  // 0.25 -> -0.25
      {Ts(1, 0), Ts(-1, 0)},
      {Ts(1, kHalf), Ts(-2, kHalf)},                // 1.5 -> -1.5
      {kUnit, Ts(-1, kAllOnes)},
      {Ts(0, 0), Ts(0, 0)},
      {Timestamp::Maximum(), Ts(kMinSeconds, 1)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << PartsOf(c.value));
    EXPECT_EQ(PartsOf(-c.value), PartsOf(c.negated));
    EXPECT_EQ(PartsOf(-c.negated), PartsOf(c.value));
    EXPECT_EQ(PartsOf(Abs(c.negated)), PartsOf(c.value));
    EXPECT_EQ(PartsOf(Abs(c.value)), PartsOf(c.value));
  }
  // The magnitude of Minimum, 2^127 units, has no positive counterpart, so negation wraps back to
  // Minimum and Abs returns a negative value.
  EXPECT_EQ(PartsOf(-Timestamp::Minimum()), PartsOf(Timestamp::Minimum()));
  EXPECT_EQ(PartsOf(Abs(Timestamp::Minimum())), PartsOf(Timestamp::Minimum()));
}

// Neighbours differ in one respect at a time. A fraction of kHalf has its top bit set yet must
// rank above kHalf - 1, so only the seconds carry a sign; 0x100000000 s must rank above 1 s
// although its low seconds word is smaller.
TEST(TimestampArithmetic, ComparisonIsSigned128Bit) {
  // Strictly ascending.
  const Timestamp ordered[] = {
      Timestamp::Minimum(), Ts(kMinSeconds, 1), Ts(-2, kHalf), Ts(-1, 0),
      Ts(-1, kAllOnes),     Ts(0, 0),           kUnit,         Ts(0, kHalf - 1),
      Ts(0, kHalf),         Ts(1, 0),           Ts(0x100000000, 0), Timestamp::Maximum(),
  };
  const size_t count = sizeof ordered / sizeof ordered[0];
  // Each pair is tried in both orders, and the diagonal compares a value with an equal one, so new
  // entries must keep the array strictly ascending without duplicates.
  for (size_t i = 0; i < count; ++i) {
    for (size_t j = 0; j < count; ++j) {
      SCOPED_TRACE(::testing::Message() << PartsOf(ordered[i]) << " vs " << PartsOf(ordered[j]));
      EXPECT_EQ(ordered[i] < ordered[j], i < j);
      EXPECT_EQ(ordered[i] > ordered[j], i > j);
      EXPECT_EQ(ordered[i] <= ordered[j], i <= j);
      EXPECT_EQ(ordered[i] >= ordered[j], i >= j);
      EXPECT_EQ(ordered[i] == ordered[j], i == j);
      EXPECT_EQ(ordered[i] != ordered[j], i != j);
    }
  }
}

// The magnitude is truncated before the sign is applied, so results round toward zero. One third
// has the 53-bit mantissa 0x15555555555555, which shifted left by 10 gives 0x5555555555555400;
// negating that gives -1 s + 0xAAAAAAAAAAAAAC00. NaN saturates by its sign bit, like infinity,
// while finite values beyond the range lose their high bits.
TEST(TimestampConversion, FromDouble) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double infinity = std::numeric_limits<double>::infinity();
  struct Case {
    double value;
    Timestamp expected;
  } cases[] = {
      {infinity, Timestamp::Maximum()},
      {-infinity, Timestamp::Minimum()},
      {nan, Timestamp::Maximum()},
      {-nan, Timestamp::Minimum()},
      {0.0, Ts(0, 0)},
      {-0.0, Ts(0, 0)},
      {std::numeric_limits<double>::denorm_min(), Ts(0, 0)},
      {std::numeric_limits<double>::min(), Ts(0, 0)},
      {-0.5, Ts(-1, kHalf)},
      {1.5, Ts(1, kHalf)},
      {0.25, Ts(0, kQuarter)},
      {1e9, Ts(1000000000, 0)},
      {-2082844800.0, Ts(-2082844800, 0)},
      {std::ldexp(1.0, -64), kUnit},                   // smallest unit
      {std::ldexp(1.0, -65), Ts(0, 0)},                // below it: truncated away
      {-std::ldexp(1.0, -64), Ts(-1, kAllOnes)},
      {1.0 / 3.0, Ts(0, 0x5555555555555400)},          // the double's bits, truncated
      {-1.0 / 3.0, Ts(-1, 0xAAAAAAAAAAAAAC00)},
      {std::ldexp(1.0, 62), Ts(int64_t{1} << 62, 0)},
      {std::ldexp(1.0, 63), Ts(kMinSeconds, 0)},       // out of range: not detected
      {std::ldexp(1.0, 64), Ts(0, 0)},                 // shifted past the top
      // A shift of 127 keeps only the lowest mantissa bit, in the top bit.
      {std::ldexp(1.0 + std::ldexp(1.0, -52), 115), Timestamp::Minimum()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.value);
    EXPECT_EQ(PartsOf(Timestamp::FromDouble(c.value)), PartsOf(c.expected));
  }
}

// The expected doubles are compared exactly. For minus one unit, converting the halves separately
// would round the fraction up to 1.0 and give -1 + 1 = 0, losing the value.
TEST(TimestampConversion, ToDouble) {
  struct Case {
    Timestamp value;
    double expected;
  } cases[] = {
      {Ts(2, kHalf + kQuarter), 2.75},
      {Ts(-1, kHalf + kQuarter), -0.25},
      {Ts(-2, kHalf), -1.5},
      {kUnit, std::ldexp(1.0, -64)},
      {Ts(-1, kAllOnes), -std::ldexp(1.0, -64)},
      {Ts(0x100000000, 0x100000000), 4294967296.0 + std::ldexp(1.0, -32)},
      {Timestamp::Minimum(), -std::ldexp(1.0, 63)},
      {Timestamp::Maximum(), std::ldexp(1.0, 63)},  // rounded by the double
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << PartsOf(c.value));
    EXPECT_EQ(c.value.ToDouble(), c.expected);
  }
}

// The stored seconds are the floor, so a negative value with a nonzero fraction needs one added:
// -1.5 is stored as -2 s + one half and must give -1, while exactly -2.0 stays -2.
TEST(TimestampConversion, TruncateRoundsTowardZero) {
  struct Case {
    Timestamp value;
    int64_t expected;
  } cases[] = {
      {Ts(-2, kHalf), -1},          // -1.5
      {Ts(-2, 0), -2},              // -2.0
      {Ts(2, kHalf + kQuarter), 2}, // 2.75
      {Ts(-1, kHalf + kQuarter), 0},
      {Ts(-1, kAllOnes), 0},
      {Ts(0, kAllOnes), 0},
      {Ts(0, 0), 0},
      {Timestamp::Minimum(), kMinSeconds},
      {Ts(kMinSeconds, 1), kMinSeconds + 1},
      {Timestamp::Maximum(), kMaxSeconds},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.value.Truncate(), c.expected) << PartsOf(c.value);
  }
}

// The full product counts units of 2^-128, so its low 64 bits are rounded off. Three units times
// one half is 1.5 units, which becomes 2, and the negative case becomes -2, because rounding works
// on the magnitude. Squaring 0x100000000 s gives bit 192 of the raw product, which falls outside
// the 128 bits kept.
TEST(TimestampArithmetic, MultiplyRoundsHalfUpOnTheMagnitude) {
  const Timestamp threeUnits = Ts(0, 3);
  struct Case {
    const char* what;
    Timestamp a, b, product;
  } cases[] = {
      {"2.5 s x 10000000 s", Ts(2, kHalf), Timestamp(10000000u), Timestamp(25000000u)},
      {"-2.5 x 10000000", Ts(-3, kHalf), Timestamp(10000000u), Ts(-25000000, 0)},
      {"-2.5 x -4", Ts(-3, kHalf), Ts(-4, 0), Timestamp(10u)},
      {"0.5 x 0.5", Ts(0, kHalf), Ts(0, kHalf), Ts(0, kQuarter)},
      {"1.5 x 1.5", Ts(1, kHalf), Ts(1, kHalf), Ts(2, kQuarter)},
      {"half a unit rounds up", kUnit, Ts(0, kHalf), kUnit},
      {"negative half a unit rounds away", -kUnit, Ts(0, kHalf), -kUnit},
      {"just below half a unit", kUnit, Ts(0, kHalf - 1), Ts(0, 0)},
      {"one and a half units", threeUnits, Ts(0, kHalf), Ts(0, 2)},
      {"minus one and a half units", -threeUnits, Ts(0, kHalf), Ts(-1, kAllOnes - 1)},
      {"unit x unit", kUnit, kUnit, Ts(0, 0)},
      {"bits above 191 dropped", Ts(0x100000000, 0), Ts(0x100000000, 0), Ts(0, 0)},
      {"fraction x seconds", Ts(0, 0xFFFFFFFF00000000), Timestamp(0x10000u),
       Ts(0xFFFF, 0xFFFF000000000000)},
      {"minimum x one", Timestamp::Minimum(), Timestamp::One(), Timestamp::Minimum()},
      {"maximum x one", Timestamp::Maximum(), Timestamp::One(), Timestamp::Maximum()},
      {"anything x zero", Timestamp::Maximum(), Ts(0, 0), Ts(0, 0)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(PartsOf(c.a * c.b), PartsOf(c.product));
    EXPECT_EQ(PartsOf(c.b * c.a), PartsOf(c.product));
  }
}

// The nanoseconds count forward even before 1970, so {-1, 500000000} is half a second before it.
// For 999999999 ns the expected fraction is a multiple of 0x800, the spacing of doubles from one
// half to one, where the exact product would end in 05F7.
TEST(TimestampClock, FromUnixTime) {
  struct Case {
    timespec time;
    Timestamp expected;
  } cases[] = {
      {{0, 0}, Timestamp(2082844800u)},                    // 1970-01-01 00:00:00 UTC
      {{0, 500000000}, Ts(2082844800, kHalf)},             // exactly one half
      {{0, 250000000}, Ts(2082844800, kQuarter)},
      {{1, 999999999}, Ts(2082844801, 0xFFFFFFFBB47D0800)},
      {{-1, 500000000}, Ts(2082844799, kHalf)},            // before 1970
      {{-2082844800, 0}, Ts(0, 0)},                        // the 1904 epoch
      {{0x7FFFFFFF, 0}, Timestamp(0x7FFFFFFFu) + Timestamp(2082844800u)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.time.tv_sec << " s " << c.time.tv_nsec << " ns");
    EXPECT_EQ(PartsOf(Timestamp::FromUnixTime(c.time)), PartsOf(c.expected));
  }
}

// Holds as long as the system clock is not set back between the readings. Equal readings are
// allowed, as a coarse clock may not advance.
TEST(TimestampClock, NowLiesBetweenTwoClockReadings) {
  timespec before{}, after{};
  // A failed reading ends the test, since the zeroed timespec would make the bounds meaningless.
  ASSERT_EQ(clock_gettime(CLOCK_REALTIME, &before), 0);
  const Timestamp now = Timestamp::Now();
  ASSERT_EQ(clock_gettime(CLOCK_REALTIME, &after), 0);
  EXPECT_LE(Timestamp::FromUnixTime(before), now);
  EXPECT_LE(now, Timestamp::FromUnixTime(after));
}

}  // namespace
}  // namespace ka::tav
