/*
 * Converts narrow or wide text to integers through one shared parser, with a flag that separates
 * the strict from the loose form. Parse passes over leading white space (loose only), a sign and a
 * hexadecimal prefix, gathers the digits in the unsigned type of the result's width, and hands the
 * total to ApplySign, which settles the sign and the signed range. The public templates are
 * defined here rather than in the header, so callers can link only the integer types instantiated
 * at the end.
 */
#include "tav/osdep/string_to_integer.h"

#include <limits>
#include <type_traits>

#include "tav/exception.h"
#include "tav/osdep/character_attributes.h"

namespace ka::tav::osdep {

namespace {

// Larger than the highest radix, 36, so the one test digit >= radix rejects both non-digits and
// digits too large for the radix.
constexpr uint32_t kNotADigit = 0xFF;

[[noreturn]] void Fail() { KA_THROW(exception::UnableToConvert()); }

// The classes of the classic locale; the object only reads its facet, so
// it may be shared by every thread.
template <typename Char>
const CharacterAttributes<Char>& ClassicAttributes() {
  static const CharacterAttributes<Char> attributes;
  return attributes;
}

template <typename Char>
uint32_t DigitValue(const CharacterAttributes<Char>& attributes, Char c) {
  if (!attributes.IsAlnum(c)) {
    return kNotADigit;
  }
  if (c >= Char('0') && c <= Char('9')) {
    return static_cast<uint32_t>(c - Char('0'));
  }
  // Folds both cases to one value: 'f' becomes 'F', and 'F' - 'A' + 10 is 15.
  const Char upper = attributes.ToUpper(c);
  if (upper >= Char('A') && upper <= Char('Z')) {
    return static_cast<uint32_t>(upper - Char('A')) + 10;
  }
  return kNotADigit;
}

// The value of the digits as the unsigned type of the width, with the sign
// applied as described in the header.
template <typename Integer>
Integer ApplySign(std::make_unsigned_t<Integer> value, bool negative, uint32_t radix) {
  using Unsigned = std::make_unsigned_t<Integer>;
  if (radix != 10) {
    return static_cast<Integer>(value);  // the bit pattern; the sign is ignored
  }
  if constexpr (std::is_unsigned_v<Integer>) {
    return negative ? static_cast<Integer>(Unsigned(0) - value) : value;
  } else {
    constexpr auto kMaximum = static_cast<Unsigned>(std::numeric_limits<Integer>::max());
    // The negative side reaches one further: for int8_t the limit is 127, or 128 after a minus
    // sign.
    if (value > kMaximum + Unsigned(negative ? 1 : 0)) {
      Fail();
    }
    // Negating in the unsigned type avoids signed overflow at the minimum: 128 as uint8_t negates
    // to 128 again, whose bit pattern is -128.
    return static_cast<Integer>(negative ? Unsigned(Unsigned(0) - value) : value);
  }
}

template <typename Integer, typename Char>
Integer Parse(const Char* p, const Char* end, uint32_t radix, bool loose) {
  using Unsigned = std::make_unsigned_t<Integer>;
  // Checked before the text is looked at, so a bad radix fails even for blank text, which the
  // loose form would otherwise read as 0.
  if (radix < 2 || radix > 36) {
    Fail();
  }
  const CharacterAttributes<Char>& attributes = ClassicAttributes<Char>();
  if (loose) {
    while (p < end && attributes.IsSpace(*p)) {
      ++p;
    }
    if (p == end) {
      return 0;
    }
  }
  bool negative = false;
  if (p < end && (*p == Char('-') || *p == Char('+'))) {
    negative = *p == Char('-');
    ++p;
  }
  // A bare "0x" is not taken as a prefix: its 0 is read as a digit and the x ends the number, so
  // the strict form fails and the loose form gives 0.
  if (radix == 16 && end - p > 2 && p[0] == Char('0') && (p[1] == Char('x') || p[1] == Char('X'))) {
    p += 2;
  }
  if (p == end) {
    // Only a lone sign, or empty text in the strict form, gets here.
    if (loose) {
      return 0;
    }
    Fail();
  }
  Unsigned value = 0;
  for (; p < end; ++p) {
    const uint32_t digit = DigitValue(attributes, *p);
    if (digit >= radix) {
      break;
    }
    // Overflow is judged in the type of value, and it fails in the loose form too: as uint8_t,
    // "256" reaches 25, and then 250 + 6 does not fit.
    if (__builtin_mul_overflow(value, static_cast<Unsigned>(radix), &value) ||
        __builtin_add_overflow(value, static_cast<Unsigned>(digit), &value)) {
      Fail();
    }
  }
  if (p != end && !loose) {
    Fail();
  }
  return ApplySign<Integer>(value, negative, radix);
}

}  // namespace

template <typename Integer>
Integer StringToInteger(const NarrowString& text, uint32_t radix) {
  return Parse<Integer>(text.Begin(), text.End(), radix, false);
}

template <typename Integer>
Integer StringToInteger(const WideString& text, uint32_t radix) {
  return Parse<Integer>(text.Begin(), text.End(), radix, false);
}

template <typename Integer>
Integer StringToIntegerLoose(const NarrowString& text, uint32_t radix) {
  return Parse<Integer>(text.Begin(), text.End(), radix, true);
}

template <typename Integer>
Integer StringToIntegerLoose(const WideString& text, uint32_t radix) {
  return Parse<Integer>(text.Begin(), text.End(), radix, true);
}

#define KA_STRING_TO_INTEGER_INSTANTIATE(Integer)                                \
  template Integer StringToInteger<Integer>(const NarrowString&, uint32_t);      \
  template Integer StringToInteger<Integer>(const WideString&, uint32_t);        \
  template Integer StringToIntegerLoose<Integer>(const NarrowString&, uint32_t); \
  template Integer StringToIntegerLoose<Integer>(const WideString&, uint32_t)

KA_STRING_TO_INTEGER_INSTANTIATE(int8_t);
KA_STRING_TO_INTEGER_INSTANTIATE(uint8_t);
KA_STRING_TO_INTEGER_INSTANTIATE(int16_t);
KA_STRING_TO_INTEGER_INSTANTIATE(uint16_t);
KA_STRING_TO_INTEGER_INSTANTIATE(int32_t);
KA_STRING_TO_INTEGER_INSTANTIATE(uint32_t);
KA_STRING_TO_INTEGER_INSTANTIATE(int64_t);
KA_STRING_TO_INTEGER_INSTANTIATE(uint64_t);

#undef KA_STRING_TO_INTEGER_INSTANTIATE

}  // namespace ka::tav::osdep
