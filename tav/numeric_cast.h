// Range-checked conversion between integer types.
//
// NumericCast<To>(value) returns value converted to To when To can represent
// it exactly, and throws exception::OutOfRange otherwise (a negative value to
// an unsigned type, a value above To's maximum or below its minimum).
// Stateless; safe on any thread.
#pragma once

#include <cstdint>
#include <limits>
#include <type_traits>

#include "tav/exception.h"

namespace ka::tav {

// True when `value` is exactly representable in To.
template <typename To, typename From>
constexpr bool IsRepresentable(From value) noexcept {
  static_assert(std::is_integral_v<To> && std::is_integral_v<From>, "integers only");
  if constexpr (std::is_signed_v<From>) {
    if (value < 0) {
      return std::is_signed_v<To> &&
             static_cast<intmax_t>(value) >= static_cast<intmax_t>(std::numeric_limits<To>::min());
    }
  }
  return static_cast<uintmax_t>(value) <= static_cast<uintmax_t>(std::numeric_limits<To>::max());
}

template <typename To, typename From>
constexpr To NumericCast(From value) {
  if (!IsRepresentable<To>(value)) KA_THROW(exception::OutOfRange());
  return static_cast<To>(value);
}

}  // namespace ka::tav
