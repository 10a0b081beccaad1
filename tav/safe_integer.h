// Overflow-checked integer arithmetic for size computations.
//
// SafeInteger<T> holds a T; +, - and * that would not fit T throw
// exception::OutOfRange instead of wrapping, and leave the operand as it
// was. A SafeInteger is built from any integer type that fits T (checked by
// NumericCast). The library computes byte sizes from element counts with it:
//
//   uint32_t bytes = ((SafeInteger<uint32_t>(count) + 1) * 4).Value();
//
// Plain values; safe on any thread.
#pragma once

#include <cstdint>
#include <type_traits>

#include "tav/numeric_cast.h"

namespace ka::tav {

template <typename T>
class SafeInteger {
  static_assert(std::is_integral_v<T> && !std::is_same_v<T, bool>, "integers only");

public:
  constexpr SafeInteger() noexcept : value_(0) {}
  template <typename U, typename = std::enable_if_t<std::is_integral_v<U>>>
  constexpr SafeInteger(U value) : value_(NumericCast<T>(value)) {}

  constexpr T Value() const noexcept { return value_; }
  constexpr explicit operator T() const noexcept { return value_; }

  SafeInteger& operator+=(SafeInteger other) {
    T result;
    if (__builtin_add_overflow(value_, other.value_, &result)) Overflow();
    value_ = result;
    return *this;
  }
  SafeInteger& operator-=(SafeInteger other) {
    T result;
    if (__builtin_sub_overflow(value_, other.value_, &result)) Overflow();
    value_ = result;
    return *this;
  }
  SafeInteger& operator*=(SafeInteger other) {
    T result;
    if (__builtin_mul_overflow(value_, other.value_, &result)) Overflow();
    value_ = result;
    return *this;
  }

  friend SafeInteger operator+(SafeInteger a, SafeInteger b) { return a += b; }
  friend SafeInteger operator-(SafeInteger a, SafeInteger b) { return a -= b; }
  friend SafeInteger operator*(SafeInteger a, SafeInteger b) { return a *= b; }

  friend bool operator==(SafeInteger a, SafeInteger b) { return a.value_ == b.value_; }
  friend bool operator!=(SafeInteger a, SafeInteger b) { return a.value_ != b.value_; }
  friend bool operator<(SafeInteger a, SafeInteger b) { return a.value_ < b.value_; }
  friend bool operator<=(SafeInteger a, SafeInteger b) { return a.value_ <= b.value_; }
  friend bool operator>(SafeInteger a, SafeInteger b) { return a.value_ > b.value_; }
  friend bool operator>=(SafeInteger a, SafeInteger b) { return a.value_ >= b.value_; }

private:
  [[noreturn]] static void Overflow() { KA_THROW(exception::OutOfRange()); }

  T value_;
};

// Shorthands for the 32-bit size computations of the library.
inline uint32_t CheckedAdd(uint32_t a, uint32_t b) {
  return (SafeInteger<uint32_t>(a) + b).Value();
}
inline uint32_t CheckedMultiply(uint32_t a, uint32_t b) {
  return (SafeInteger<uint32_t>(a) * b).Value();
}

}  // namespace ka::tav
