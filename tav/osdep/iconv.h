// Conversion between wide text and the narrow character sets of iconv.
//
// The wide side is always the C library's wchar_t encoding ("wchar_t",
// UTF-32 here). The narrow side is named by an iconv code-set name; the
// empty name "" stands for the character set of the process's current
// locale, "US-ASCII" for ASCII (see the kCodeSet constants).
//
// What the target character set cannot represent becomes "?": each such
// wide element on the way to narrow text, each byte that does not decode on
// the way to wide text. Conversion never fails because of the text itself.
//
// Sizes: callers size their output by the worst case (one wide element per
// input byte; four bytes per input element) and no conversion measures its
// output twice. Output never goes past the limit it is given.
//
// Errors: a code-set pair that iconv_open refuses throws
// exception::InvalidLocale; a size that does not fit 32 bits throws
// exception::OutOfRange; allocation failure std::bad_alloc.
// Thread-safety: each call opens and closes its own iconv descriptor, so
// calls may run on any number of threads at once.
#pragma once

#include <cstdint>

namespace ka::tav::osdep {

class IConv {
public:
  IConv() = delete;

  static constexpr const char* kCodeSetWide = "wchar_t";
  static constexpr const char* kCodeSetLocale = "";
  static constexpr const char* kCodeSetAscii = "US-ASCII";

  // Converts [first, last) from codeSet into wide elements at outFirst, at
  // most up to outEnd; sets outEnd to one past the last element written and
  // returns the number of elements.
  static uint32_t NarrowToWide(const char* first, const char* last, const char* codeSet,
                               wchar_t* outFirst, wchar_t*& outEnd);
  // Converts [first, last) into codeSet bytes at outFirst, at most up to
  // outEnd; sets outEnd to one past the last byte written and returns the
  // number of bytes.
  static uint32_t WideToNarrow(const wchar_t* first, const wchar_t* last, const char* codeSet,
                               char* outFirst, char*& outEnd);

  // Worst-case output sizes, in elements, for an input of `length` units.
  static uint32_t WideWorstCase(uint32_t narrowLength) { return narrowLength; }
  static uint32_t NarrowWorstCase(uint32_t wideLength);  // 4 x length, checked

  // Whole-buffer forms: a new array (new[], released by the caller with
  // delete[]) of worst-case size plus a terminator, holding the converted
  // text followed by 0. The (text, maxLength) forms read up to the first 0
  // within maxLength elements. Empty or null input gives an array holding
  // only the terminator.
  static wchar_t* NarrowToWide(const char* first, const char* last, const char* codeSet);
  static wchar_t* NarrowToWide(const char* text, uint32_t maxLength, const char* codeSet);
  static char* WideToNarrow(const wchar_t* first, const wchar_t* last, const char* codeSet);
  static char* WideToNarrow(const wchar_t* text, uint32_t maxLength, const char* codeSet);
};

}  // namespace ka::tav::osdep
