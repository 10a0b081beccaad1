// Absolute time as a signed 64.64 fixed-point number of seconds since
// 1904-01-01 00:00:00 UTC.
//
// A Timestamp is one two's-complement 128-bit integer counting units of
// 2^-64 s: the low 64 bits are the binary fraction, the high 64 bits the
// whole seconds. -0.25 s is therefore seconds -1, fraction 0.75. In memory it
// is four 32-bit words, least significant first (two fraction words, then two
// seconds words); all arithmetic works on those words, so the same code runs
// on targets with and without a native 128-bit integer.
//
// Contract: no operation reports an error. Addition, subtraction, negation
// and multiplication wrap around in 128 bits; FromDouble saturates only for
// infinity and NaN. Timestamps are plain values; every operation is
// reentrant. The constants (Minimum, Maximum, UnixEpochOffset, One) are
// compile-time values, so they are in place before any code of the library
// runs, static initialisers included.
#pragma once

#include <cstdint>
#include <ctime>

namespace ka::tav {

class Timestamp {
public:
  // Zero: the epoch itself.
  constexpr Timestamp() : words_{0, 0, 0, 0} {}
  // Whole seconds, fraction 0.
  constexpr explicit Timestamp(uint32_t seconds) : words_{0, 0, seconds, 0} {}

  static constexpr Timestamp FromParts(int64_t seconds, uint64_t fraction) {
    return Timestamp(fraction, static_cast<uint64_t>(seconds));
  }

  // Exactly one second.
  static constexpr Timestamp One() { return Timestamp(1u); }
  // Seconds from 1904-01-01 to 1970-01-01 (2082844800).
  static constexpr Timestamp UnixEpochOffset() { return Timestamp(2082844800u); }
  // seconds -2^63, fraction 0.
  static constexpr Timestamp Minimum() { return Timestamp(0, uint64_t{1} << 63); }
  // seconds 2^63 - 1, fraction all ones.
  static constexpr Timestamp Maximum() {
    return Timestamp(~uint64_t{0}, ~uint64_t{0} >> 1);
  }

  // The current UTC time, read with clock_gettime(CLOCK_REALTIME).
  static Timestamp Now();
  // A real-time clock reading (seconds and nanoseconds since 1970) as a
  // Timestamp since 1904. Now() is this applied to the clock.
  static Timestamp FromUnixTime(const timespec& time);
  // Seconds as a double, truncated toward zero to a multiple of 2^-64 s.
  // +infinity and NaN with a clear sign bit give Maximum(), with a set sign
  // bit Minimum(). Finite values out of range are not detected: bits shifted
  // past the top are lost.
  static Timestamp FromDouble(double seconds);

  int64_t Seconds() const {
    return static_cast<int64_t>(Join(words_[2], words_[3]));
  }
  uint64_t Fraction() const { return Join(words_[0], words_[1]); }
  bool IsNegative() const { return (words_[3] & 0x80000000u) != 0; }

  // Whole seconds, rounded toward zero (-1.5 s gives -1).
  int64_t Truncate() const;
  double ToDouble() const;

  Timestamp operator-() const;
  Timestamp& operator+=(const Timestamp& other);
  Timestamp& operator-=(const Timestamp& other);
  // Signed fixed-point product, rounded half up on the magnitude (a product
  // of exactly 2^-65 s gives 2^-64 s, one of -2^-65 s gives -2^-64 s); bits
  // above the 64 integer bits are dropped.
  Timestamp& operator*=(const Timestamp& other);

  friend Timestamp operator+(Timestamp a, const Timestamp& b) { return a += b; }
  friend Timestamp operator-(Timestamp a, const Timestamp& b) { return a -= b; }
  friend Timestamp operator*(Timestamp a, const Timestamp& b) { return a *= b; }

  friend bool operator==(const Timestamp& a, const Timestamp& b) {
    return a.words_[0] == b.words_[0] && a.words_[1] == b.words_[1] &&
           a.words_[2] == b.words_[2] && a.words_[3] == b.words_[3];
  }
  friend bool operator!=(const Timestamp& a, const Timestamp& b) { return !(a == b); }
  friend bool operator<(const Timestamp& a, const Timestamp& b) {
    return a.Seconds() != b.Seconds() ? a.Seconds() < b.Seconds()
                                      : a.Fraction() < b.Fraction();
  }
  friend bool operator>(const Timestamp& a, const Timestamp& b) { return b < a; }
  friend bool operator<=(const Timestamp& a, const Timestamp& b) { return !(b < a); }
  friend bool operator>=(const Timestamp& a, const Timestamp& b) { return !(a < b); }

private:
  constexpr Timestamp(uint64_t fraction, uint64_t seconds)
      : words_{static_cast<uint32_t>(fraction), static_cast<uint32_t>(fraction >> 32),
               static_cast<uint32_t>(seconds), static_cast<uint32_t>(seconds >> 32)} {}

  static constexpr uint64_t Join(uint32_t low, uint32_t high) {
    return (uint64_t{high} << 32) | low;
  }

  uint32_t words_[4];  // least significant first
};

// |value|; Minimum() stays Minimum() (two's-complement wrap).
Timestamp Abs(const Timestamp& value);

}  // namespace ka::tav
