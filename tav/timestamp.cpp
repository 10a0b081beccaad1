#include "tav/timestamp.h"

#include <cstring>

namespace ka::tav {

namespace {

// Unsigned 128-bit integer from two 64-bit halves. Only 64-bit (and, in
// the multiplication, 32-bit) operations are used, so the code is the same
// on x86-64 and on 32-bit ARM, which has no __int128.
struct Uint128 {
  uint64_t low;
  uint64_t high;
};

Uint128 ToUint128(const Timestamp& value) {
  return {value.Fraction(), static_cast<uint64_t>(value.Seconds())};
}

Timestamp ToTimestamp(const Uint128& value) {
  return Timestamp::FromParts(static_cast<int64_t>(value.high), value.low);
}

Uint128 Add(const Uint128& a, const Uint128& b) {
  Uint128 sum{a.low + b.low, a.high + b.high};
  if (sum.low < a.low) ++sum.high;  // carry out of the fraction
  return sum;
}

Uint128 Negate(const Uint128& value) {
  return Add({~value.low, ~value.high}, {1, 0});
}

Uint128 ShiftLeft(const Uint128& value, unsigned bits) {
  if (bits == 0) return value;
  if (bits >= 128) return {0, 0};
  if (bits >= 64) return {0, value.low << (bits - 64)};
  return {value.low << bits, (value.high << bits) | (value.low >> (64 - bits))};
}

Uint128 ShiftRight(const Uint128& value, unsigned bits) {
  if (bits == 0) return value;
  if (bits >= 128) return {0, 0};
  if (bits >= 64) return {value.high >> (bits - 64), 0};
  return {(value.low >> bits) | (value.high << (64 - bits)), value.high >> bits};
}

// Bits 64 to 191 of the 256-bit product a * b, plus one when bit 63 of the
// product is set. The product is formed from 32-bit partial products.
Uint128 MultiplyFixedPoint(const Uint128& a, const Uint128& b) {
  const uint32_t x[4] = {static_cast<uint32_t>(a.low), static_cast<uint32_t>(a.low >> 32),
                         static_cast<uint32_t>(a.high), static_cast<uint32_t>(a.high >> 32)};
  const uint32_t y[4] = {static_cast<uint32_t>(b.low), static_cast<uint32_t>(b.low >> 32),
                         static_cast<uint32_t>(b.high), static_cast<uint32_t>(b.high >> 32)};
  uint32_t product[8] = {};
  for (int i = 0; i < 4; ++i) {
    uint64_t carry = 0;
    for (int j = 0; j < 4; ++j) {
      // At most (2^32-1)^2 + 2 * (2^32-1) = 2^64 - 1: never overflows.
      const uint64_t t = uint64_t{x[i]} * y[j] + product[i + j] + carry;
      product[i + j] = static_cast<uint32_t>(t);
      carry = t >> 32;
    }
    product[i + 4] = static_cast<uint32_t>(carry);
  }
  Uint128 result{(uint64_t{product[3]} << 32) | product[2],
                 (uint64_t{product[5]} << 32) | product[4]};
  if ((product[1] & 0x80000000u) != 0) result = Add(result, {1, 0});
  return result;
}

}  // namespace

Timestamp Timestamp::Now() {
  timespec time{};
  // CLOCK_REALTIME cannot fail with a valid clock id and pointer; should it
  // ever, the zeroed reading gives the Unix epoch.
  if (clock_gettime(CLOCK_REALTIME, &time) != 0) time = timespec{};
  return FromUnixTime(time);
}

Timestamp Timestamp::FromUnixTime(const timespec& time) {
  Timestamp result = FromParts(static_cast<int64_t>(time.tv_sec), 0);
  result += FromDouble(static_cast<double>(time.tv_nsec) / 1e9);
  result += UnixEpochOffset();
  return result;
}

Timestamp Timestamp::FromDouble(double seconds) {
  uint64_t bits;
  static_assert(sizeof bits == sizeof seconds, "IEEE 754 binary64 expected");
  std::memcpy(&bits, &seconds, sizeof bits);
  const bool negative = (bits >> 63) != 0;
  const int exponent = static_cast<int>((bits >> 52) & 0x7FF);
  if (exponent == 0x7FF) return negative ? Minimum() : Maximum();

  // The mantissa with its implicit bit counts 2^(exponent - 1075) s, that is
  // 2^(exponent - 1011) units of 2^-64 s. The implicit bit is set also for
  // zero and subnormal numbers; their shift drops every bit.
  const Uint128 mantissa{(bits & ((uint64_t{1} << 52) - 1)) | (uint64_t{1} << 52), 0};
  const int shift = exponent - 1011;
  Uint128 magnitude = shift >= 0 ? ShiftLeft(mantissa, static_cast<unsigned>(shift))
                                 : ShiftRight(mantissa, static_cast<unsigned>(-shift));
  return ToTimestamp(negative ? Negate(magnitude) : magnitude);
}

int64_t Timestamp::Truncate() const {
  const int64_t seconds = Seconds();
  // A negative value with a fraction lies between seconds and seconds + 1;
  // toward zero is seconds + 1. seconds < 0 here, so the sum cannot overflow.
  if (seconds < 0 && Fraction() != 0) return seconds + 1;
  return seconds;
}

double Timestamp::ToDouble() const {
  // The magnitude is taken unsigned, so Minimum(), which negates to itself,
  // gives 2^63 and then the right result, -2^63.
  const Uint128 magnitude = IsNegative() ? Negate(ToUint128(*this)) : ToUint128(*this);
  constexpr double kTwo32 = 4294967296.0;
  const double value = static_cast<double>(static_cast<uint32_t>(magnitude.high)) +
                       static_cast<double>(static_cast<uint32_t>(magnitude.high >> 32)) * kTwo32 +
                       static_cast<double>(static_cast<uint32_t>(magnitude.low >> 32)) / kTwo32 +
                       static_cast<double>(static_cast<uint32_t>(magnitude.low)) / (kTwo32 * kTwo32);
  return IsNegative() ? -value : value;
}

Timestamp Timestamp::operator-() const { return ToTimestamp(Negate(ToUint128(*this))); }

Timestamp& Timestamp::operator+=(const Timestamp& other) {
  return *this = ToTimestamp(Add(ToUint128(*this), ToUint128(other)));
}

Timestamp& Timestamp::operator-=(const Timestamp& other) {
  return *this = ToTimestamp(Add(ToUint128(*this), Negate(ToUint128(other))));
}

Timestamp& Timestamp::operator*=(const Timestamp& other) {
  const bool negative = IsNegative() != other.IsNegative();
  const Uint128 a = IsNegative() ? Negate(ToUint128(*this)) : ToUint128(*this);
  const Uint128 b = other.IsNegative() ? Negate(ToUint128(other)) : ToUint128(other);
  const Uint128 product = MultiplyFixedPoint(a, b);
  return *this = ToTimestamp(negative ? Negate(product) : product);
}

Timestamp Abs(const Timestamp& value) { return value.IsNegative() ? -value : value; }

}  // namespace ka::tav
