// Guid: the 16-byte identifier of a stored certificate, with its null value,
// equality and its 38-character text form.
//
// A Guid is a plain, trivially copyable value (callers receive it by value
// through the store's interfaces); equality and the null value are defined
// here inline so that a separately compiled caller can use them. The three
// integer fields are held in the machine's byte order; the text form prints
// them as numbers and so does not depend on it:
//   {5DCB1616-8ADE-4496-8D70-895D84034A17}
// braces, upper-case hexadecimal digits, 38 characters.
//
// Errors: FromString throws ka::tav::exception::BadGuidString for any text
// that is not exactly of that form (lower-case digits are accepted). Every
// operation is reentrant.
#pragma once

#include <cstdint>
#include <cstring>
#include <type_traits>

#include "tav/string_base.h"

namespace ka::tav {

struct Guid {
  static constexpr uint32_t kTextLength = 38;

  // The null Guid: {5DCB1616-8ADE-4496-8D70-895D84034A17}, not all zeros.
  constexpr Guid()
      : time_low(0x5DCB1616),
        time_mid(0x8ADE),
        time_hi_and_version(0x4496),
        clock_seq_hi_and_reserved(0x8D),
        clock_seq_low(0x70),
        node{0x89, 0x5D, 0x84, 0x03, 0x4A, 0x17} {}

  constexpr Guid(uint32_t timeLow, uint16_t timeMid, uint16_t timeHiAndVersion,
                 uint8_t clockSeqHiAndReserved, uint8_t clockSeqLow, const uint8_t (&nodeBytes)[6])
      : time_low(timeLow),
        time_mid(timeMid),
        time_hi_and_version(timeHiAndVersion),
        clock_seq_hi_and_reserved(clockSeqHiAndReserved),
        clock_seq_low(clockSeqLow),
        node{nodeBytes[0], nodeBytes[1], nodeBytes[2], nodeBytes[3], nodeBytes[4], nodeBytes[5]} {}

  bool IsNull() const;

  // The 38-character text form, upper-case digits.
  WideString ToString() const;
  // Parses the text form; throws BadGuidString when text is malformed.
  static Guid FromString(const WideString& text);

  uint32_t time_low;
  uint16_t time_mid;
  uint16_t time_hi_and_version;
  uint8_t clock_seq_hi_and_reserved;
  uint8_t clock_seq_low;
  uint8_t node[6];
};

static_assert(sizeof(Guid) == 16, "a Guid is 16 bytes without padding");
static_assert(std::is_trivially_copyable<Guid>::value, "a Guid is a plain value");
static_assert(std::is_standard_layout<Guid>::value, "a Guid is a plain value");

// Equal when all 16 bytes are equal.
inline bool operator==(const Guid& a, const Guid& b) {
  return std::memcmp(&a, &b, sizeof(Guid)) == 0;
}
inline bool operator!=(const Guid& a, const Guid& b) { return !(a == b); }

inline bool Guid::IsNull() const { return *this == Guid(); }

}  // namespace ka::tav
