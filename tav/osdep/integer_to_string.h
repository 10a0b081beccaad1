// Integers to text, in any radix from 2 to 36.
//
// The digits come most significant first, upper-case letters, without
// prefix or leading zeros; zero is "0". A signed value is written with "-"
// and its magnitude in radix 10, and as the unsigned number with the same
// bit pattern in every other radix (-1 as int8_t in radix 16 is "FF").
// Callers that want lower-case letters convert the result.
//
// Errors: a radix outside 2 to 36 throws exception::UnableToConvert;
// allocation failure std::bad_alloc. Stateless; safe on any thread.
#pragma once

#include <cstdint>

#include "tav/string_base.h"

namespace ka::tav::osdep {

WideString IntegerToString(uint8_t value, uint32_t radix);
WideString IntegerToString(uint16_t value, uint32_t radix);
WideString IntegerToString(uint32_t value, uint32_t radix);
WideString IntegerToString(uint64_t value, uint32_t radix);
WideString IntegerToString(int8_t value, uint32_t radix);
WideString IntegerToString(int16_t value, uint32_t radix);
WideString IntegerToString(int32_t value, uint32_t radix);
WideString IntegerToString(int64_t value, uint32_t radix);

}  // namespace ka::tav::osdep
