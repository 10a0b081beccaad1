// Wide text to UTF-8: the encoding half of the library's UTF-8 codec.
//
// Produces the six-byte form of UTF-8 whose table heads utf8_to_wide.h:
//
//   values               bytes  pattern
//   0x0-0x7F             1      0xxxxxxx
//   0x80-0x7FF           2      110xxxxx 10xxxxxx
//   0x800-0xFFFF         3      1110xxxx 10xxxxxx 10xxxxxx
//   0x10000-0x1FFFFF     4      11110xxx + 3 x 10xxxxxx
//   0x200000-0x3FFFFFF   5      111110xx + 4 x 10xxxxxx
//   0x4000000-0x7FFFFFFF 6      1111110x + 5 x 10xxxxxx
//   0x80000000 and above -      cannot be encoded
//
// Surrogates and values above 0x10FFFF are encoded like any other value.
// The range encoders and WideToUtf8 write "?" for a value that cannot be
// encoded. No function writes at or past its output limit; the range
// encoders may use the part of the output after the bytes they report as
// scratch space.
//
// Errors: a bad output range throws exception::InvalidArgument; a strict
// range encoder or WideToUtf8 that could not consume all input throws
// exception::BufferOverflow; a size that does not fit 32 bits throws
// exception::OutOfRange; allocation failure throws std::bad_alloc.
// Thread-safety: no state; every function may run on any thread.
#pragma once

#include <cstdint>

#include "tav/utf8_to_wide.h"  // RequireWholeInput

namespace ka::tav {

// Results of EncodeUtf8 other than a length.
inline constexpr int32_t kUtf8CannotEncode = -1;  // value 0x80000000 or above
inline constexpr int32_t kUtf8NoRoom = -2;        // the bytes would pass limit

// Writes the sequence of codePoint at out (bytes before limit) and returns
// its length, 1 to 6. With countOnly set nothing is written (out may be
// null) and only the length is returned. Returns kUtf8CannotEncode or
// kUtf8NoRoom, writing nothing, when the value cannot be written.
int32_t EncodeUtf8(char* out, const char* limit, wchar_t codePoint, bool countOnly);

// Bytes needed by the longest prefix of [first, last) whose encoding fits
// in `budget` bytes; a value that cannot be encoded counts 1 byte ("?").
// Stops before a sum that would overflow 32 bits. Null or empty input
// gives 0.
uint32_t Utf8Length(const wchar_t* first, const wchar_t* last, uint32_t budget);

// Encodes from cursor while input remains and the next sequence fits in
// [outFirst, outLast); a value that cannot be encoded is written as "?".
// Returns the bytes written and leaves cursor after the last value
// consumed. A null outFirst or an outLast before outFirst throws
// InvalidArgument; null or empty input or an empty output gives 0.
uint32_t EncodeUtf8Range(const wchar_t*& cursor, const wchar_t* end, char* outFirst,
                         char* outLast);
// The same, and throws BufferOverflow unless cursor reached end.
uint32_t EncodeUtf8Range(const wchar_t*& cursor, const wchar_t* end, char* outFirst,
                         char* outLast, RequireWholeInput);

// Encodes [first, last), or the terminated text, into a new char array
// (new[]; released by the caller with delete[]) followed by a terminating 0.
// A null pointer gives an array holding only the terminator. Measures first
// (Utf8Length), then allocates exactly.
char* WideToUtf8(const wchar_t* first, const wchar_t* last);
char* WideToUtf8(const wchar_t* text);

}  // namespace ka::tav
