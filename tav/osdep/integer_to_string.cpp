/*
 * Each overload passes its value to one template, which checks the radix, reduces the value to an
 * unsigned magnitude or bit pattern and lets a second template produce the digits. The digits are
 * written backwards into a stack buffer, so the result string is built once, from the finished
 * range.
 */
#include "tav/osdep/integer_to_string.h"

#include <type_traits>

#include "tav/exception.h"

namespace ka::tav::osdep {

namespace {

constexpr char kDigits[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ";

template <typename Unsigned>
WideString Digits(Unsigned value, uint32_t radix, bool negative) {
  // 64 binary digits and a sign at most.
  wchar_t buffer[65];
  wchar_t* const end = buffer + sizeof buffer / sizeof buffer[0];
  wchar_t* first = end;
  // The body runs before the test so that zero still yields one digit. 254 in radix 16 gives "E",
  // then "F" in front of it.
  do {
    *--first = static_cast<wchar_t>(kDigits[value % radix]);
    value = static_cast<Unsigned>(value / radix);
  } while (value != 0);
  if (negative) {
    *--first = L'-';
  }
  return WideString(first, end);
}

template <typename Integer>
WideString Format(Integer value, uint32_t radix) {
  using Unsigned = std::make_unsigned_t<Integer>;
  if (radix < 2 || radix > 36) {
    KA_THROW(exception::UnableToConvert());
  }
  const auto bits = static_cast<Unsigned>(value);
  if constexpr (std::is_signed_v<Integer>) {
    if (radix == 10 && value < 0) {
      // Negating in the unsigned type avoids signed overflow at the minimum: int8_t -128 has bits
      // 128, and 0 - 128 cast to uint8_t is 128 again.
      return Digits(static_cast<Unsigned>(Unsigned(0) - bits), radix, true);
    }
  }
  return Digits(bits, radix, false);
}

}  // namespace

WideString IntegerToString(uint8_t value, uint32_t radix) { return Format(value, radix); }
WideString IntegerToString(uint16_t value, uint32_t radix) { return Format(value, radix); }
WideString IntegerToString(uint32_t value, uint32_t radix) { return Format(value, radix); }
WideString IntegerToString(uint64_t value, uint32_t radix) { return Format(value, radix); }
WideString IntegerToString(int8_t value, uint32_t radix) { return Format(value, radix); }
WideString IntegerToString(int16_t value, uint32_t radix) { return Format(value, radix); }
WideString IntegerToString(int32_t value, uint32_t radix) { return Format(value, radix); }
WideString IntegerToString(int64_t value, uint32_t radix) { return Format(value, radix); }

}  // namespace ka::tav::osdep
