// UTF-8 to wide text: the decoding half of the library's UTF-8 codec.
//
// The codec implements the original six-byte form of UTF-8 (RFC 2279):
// sequences of up to six bytes carry values up to 0x7FFFFFFF. Surrogates
// (0xD800-0xDFFF) and values above 0x10FFFF decode like any other value;
// overlong forms, stray continuation bytes, 0xFE and 0xFF are rejected.
// wide_to_utf8.h is the encoding half and agrees with this table:
//
//   first byte  length  bits of the value         values
//   00-7F       1       0xxxxxxx                  0x0-0x7F
//   80-C1       -       (never a first byte)      -
//   C2-DF       2       110xxxxx 10xxxxxx          0x80-0x7FF
//   E0-EF       3       1110xxxx + 2 x 10xxxxxx    0x800-0xFFFF
//   F0-F7       4       11110xxx + 3 x 10xxxxxx    0x10000-0x1FFFFF
//   F8-FB       5       111110xx + 4 x 10xxxxxx    0x200000-0x3FFFFFF
//   FC-FD       6       1111110x + 5 x 10xxxxxx    0x4000000-0x7FFFFFFF
//   FE-FF       -       (never valid)             -
//
// Overlong: E0 followed by a byte below A0, F0 below 90, F8 below 88 and FC
// below 84 (C0 and C1 are invalid first bytes for the same reason).
//
// Errors: malformed, overlong or truncated input throws
// exception::InvalidSequence; no function reads a byte at or beyond the end
// of its input. A bad output range throws exception::InvalidArgument, a
// strict range decoder or Utf8ToWide that could not consume all input
// exception::BufferOverflow, a size that does not fit 32 bits
// exception::OutOfRange. Allocation failure throws std::bad_alloc.
// Thread-safety: no state; every function may run on any thread.
#pragma once

#include <cstdint>

namespace ka::tav {

// Selects the strict form of the range codecs (here and in wide_to_utf8.h):
// it throws exception::BufferOverflow unless the whole input was consumed.
struct RequireWholeInput {};
inline constexpr RequireWholeInput kRequireWholeInput{};

// Decodes the sequence that starts at `sequence` (before `end`) and returns
// its length, 1 to 6. Unless countOnly is set the value is stored in
// *codePoint (which may be null when countOnly is set).
uint32_t DecodeUtf8(const char* sequence, const char* end, bool countOnly,
                    wchar_t* codePoint);

// Number of code points in [first, last), validating every sequence as
// DecodeUtf8 does. Null or empty input gives 0.
uint32_t CountUtf8CodePoints(const char* first, const char* last);

// Decodes whole sequences from cursor while input remains and there is room
// in [outFirst, outLast). Returns the number of code points written and
// leaves cursor after the last sequence decoded (on InvalidSequence: at the
// start of the bad sequence). Null or empty input gives 0. A null outFirst
// or an outLast before outFirst throws InvalidArgument.
uint32_t DecodeUtf8Range(const char*& cursor, const char* end, wchar_t* outFirst,
                         wchar_t* outLast);
// The same, and throws BufferOverflow unless cursor reached end.
uint32_t DecodeUtf8Range(const char*& cursor, const char* end, wchar_t* outFirst,
                         wchar_t* outLast, RequireWholeInput);

// Decodes `length` bytes into a new array (new[]; the caller releases it
// with delete[]) followed by a terminating 0. A null text gives an array
// holding only the terminator. Counts first, then allocates exactly.
wchar_t* Utf8ToWide(const char* text, uint32_t length);

}  // namespace ka::tav
