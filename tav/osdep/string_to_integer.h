// Text to integers, in any radix from 2 to 36, with overflow checks.
//
// StringToInteger<T>(text, radix) requires the whole text to be a number:
// an optional '-' or '+', for radix 16 an optional "0x" or "0X" (only when
// more than two characters follow the sign), then digits of the radix.
// StringToIntegerLoose<T> first skips white space and stops at the first
// character that is not a digit, giving the value read so far (0 for none).
//
// Digits are 0-9 and the letters of either case ('A' and 'a' are 10, 'Z'
// and 'z' 35), classified by the classic "C" locale. The digits are read as
// the unsigned type of T's width; a product or sum that does not fit it
// fails. The sign counts only in radix 10: an unsigned type then gives the
// two's-complement negation in its width ("-5" as uint8_t is 251), a signed
// type must land in its range ("-128" fits int8_t, "128" does not). In every
// other radix the sign is ignored and the digits are T's bit pattern ("FF"
// in radix 16 is -1 as int8_t).
//
// Errors: everything that fails throws exception::UnableToConvert: a radix
// outside 2 to 36, no digits where the strict form needs them, a character
// that is not a digit (strict form), a value that does not fit.
// T is one of int8_t ... uint64_t. Stateless; safe on any thread.
#pragma once

#include <cstdint>

#include "tav/string_base.h"

namespace ka::tav::osdep {

template <typename Integer>
Integer StringToInteger(const NarrowString& text, uint32_t radix);
template <typename Integer>
Integer StringToInteger(const WideString& text, uint32_t radix);
template <typename Integer>
Integer StringToIntegerLoose(const NarrowString& text, uint32_t radix);
template <typename Integer>
Integer StringToIntegerLoose(const WideString& text, uint32_t radix);

#define KA_STRING_TO_INTEGER_EXTERN(Integer)                                      \
  extern template Integer StringToInteger<Integer>(const NarrowString&, uint32_t);      \
  extern template Integer StringToInteger<Integer>(const WideString&, uint32_t);        \
  extern template Integer StringToIntegerLoose<Integer>(const NarrowString&, uint32_t); \
  extern template Integer StringToIntegerLoose<Integer>(const WideString&, uint32_t)

KA_STRING_TO_INTEGER_EXTERN(int8_t);
KA_STRING_TO_INTEGER_EXTERN(uint8_t);
KA_STRING_TO_INTEGER_EXTERN(int16_t);
KA_STRING_TO_INTEGER_EXTERN(uint16_t);
KA_STRING_TO_INTEGER_EXTERN(int32_t);
KA_STRING_TO_INTEGER_EXTERN(uint32_t);
KA_STRING_TO_INTEGER_EXTERN(int64_t);
KA_STRING_TO_INTEGER_EXTERN(uint64_t);

#undef KA_STRING_TO_INTEGER_EXTERN

}  // namespace ka::tav::osdep
