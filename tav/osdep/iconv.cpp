#include "tav/osdep/iconv.h"

#include <algorithm>
#include <cstring>
#include <cwchar>
#include <iconv.h>
#include <memory>

#include "tav/exception.h"
#include "tav/safe_integer.h"

namespace ka::tav::osdep {

namespace {

// Owns one iconv descriptor for the length of one conversion.
class ScopedIconv {
public:
  ScopedIconv(const char* to, const char* from) : descriptor_(iconv_open(to, from)) {
    if (descriptor_ == Invalid()) {
      KA_THROW(exception::InvalidLocale());
    }
  }
  ~ScopedIconv() { iconv_close(descriptor_); }
  ScopedIconv(const ScopedIconv&) = delete;
  ScopedIconv& operator=(const ScopedIconv&) = delete;

  iconv_t Get() const { return descriptor_; }

private:
  static iconv_t Invalid() { return reinterpret_cast<iconv_t>(-1); }

  iconv_t descriptor_;
};

constexpr size_t kConversionFailed = static_cast<size_t>(-1);

// Runs iconv over the input, in units of InUnit, into output units of
// OutUnit. Whenever iconv fails (whatever the reason) while both sides still
// have a unit left, one "?" is written, one input unit skipped and the
// conversion goes on; it stops when either side is exhausted. That also
// covers a character whose bytes do not fit the rest of the output.
// Advances first past the input consumed; returns the number of output
// units written.
template <typename InUnit, typename OutUnit>
uint32_t Convert(iconv_t descriptor, const InUnit*& first, const InUnit* last, OutUnit* outFirst,
                 OutUnit* outLast) {
  // iconv's interface takes char** for the input it does not modify.
  char* in = reinterpret_cast<char*>(const_cast<InUnit*>(first));
  size_t inLeft = static_cast<size_t>(last - first) * sizeof(InUnit);
  char* out = reinterpret_cast<char*>(outFirst);
  size_t outLeft = static_cast<size_t>(outLast - outFirst) * sizeof(OutUnit);
  while (inLeft >= sizeof(InUnit) && outLeft >= sizeof(OutUnit)) {
    if (iconv(descriptor, &in, &inLeft, &out, &outLeft) != kConversionFailed) {
      break;
    }
    if (inLeft < sizeof(InUnit) || outLeft < sizeof(OutUnit)) {
      break;
    }
    const OutUnit replacement = '?';
    std::memcpy(out, &replacement, sizeof replacement);
    out += sizeof(OutUnit);
    outLeft -= sizeof(OutUnit);
    in += sizeof(InUnit);
    inLeft -= sizeof(InUnit);
  }
  first = reinterpret_cast<const InUnit*>(in);
  return static_cast<uint32_t>((out - reinterpret_cast<char*>(outFirst)) / sizeof(OutUnit));
}

// Values above 0x10FFFF (negative ones included) are no Unicode characters.
// glibc would still write some of them as UTF-8-like sequences of four to
// six bytes, and whether one fitted then depended on where it stood in the
// text; every code set gets "?" for them instead.
bool IsBeyondUnicode(wchar_t element) { return static_cast<uint32_t>(element) > 0x10FFFFu; }

uint32_t ConvertWide(iconv_t descriptor, const wchar_t* first, const wchar_t* last, char* outFirst,
                     char* outLast) {
  char* out = outFirst;
  while (first < last && out < outLast) {
    if (IsBeyondUnicode(*first)) {
      *out++ = '?';
      ++first;
      continue;
    }
    const wchar_t* const stop = std::find_if(first, last, IsBeyondUnicode);
    out += Convert(descriptor, first, stop, out, outLast);
    if (first != stop) break;  // the output is full
  }
  return static_cast<uint32_t>(out - outFirst);
}

// A stateful target character set may need a closing sequence that returns
// to its initial shift state; a stateless one (UTF-8, ASCII) writes nothing.
uint32_t ResetShiftState(iconv_t descriptor, char* outFirst, char* outLast) {
  char* out = outFirst;
  size_t outLeft = static_cast<size_t>(outLast - outFirst);
  iconv(descriptor, nullptr, nullptr, &out, &outLeft);
  return static_cast<uint32_t>(out - outFirst);
}

uint32_t InputLength(const void* first, const void* last, size_t unit) {
  if (first == nullptr || last <= first) {
    return 0;
  }
  const size_t units =
      static_cast<size_t>(static_cast<const char*>(last) - static_cast<const char*>(first)) / unit;
  return NumericCast<uint32_t>(units);
}

}  // namespace

uint32_t IConv::NarrowWorstCase(uint32_t wideLength) { return CheckedMultiply(wideLength, 4); }

uint32_t IConv::NarrowToWide(const char* first, const char* last, const char* codeSet,
                             wchar_t* outFirst, wchar_t*& outEnd) {
  ScopedIconv descriptor(kCodeSetWide, codeSet);
  uint32_t written = 0;
  if (first != nullptr && first < last && outFirst != nullptr && outFirst < outEnd) {
    written = Convert(descriptor.Get(), first, last, outFirst, outEnd);
  }
  if (outFirst != nullptr) {
    outEnd = outFirst + written;
  }
  return written;
}

uint32_t IConv::WideToNarrow(const wchar_t* first, const wchar_t* last, const char* codeSet,
                             char* outFirst, char*& outEnd) {
  ScopedIconv descriptor(codeSet, kCodeSetWide);
  uint32_t written = 0;
  if (first != nullptr && first < last && outFirst != nullptr && outFirst < outEnd) {
    written = ConvertWide(descriptor.Get(), first, last, outFirst, outEnd);
    written += ResetShiftState(descriptor.Get(), outFirst + written, outEnd);
  }
  if (outFirst != nullptr) {
    outEnd = outFirst + written;
  }
  return written;
}

wchar_t* IConv::NarrowToWide(const char* first, const char* last, const char* codeSet) {
  const uint32_t length = InputLength(first, last, 1);
  // Worst case plus terminator, in elements and as a 32-bit byte size.
  const uint32_t elements = CheckedAdd(WideWorstCase(length), 1);
  CheckedMultiply(elements, sizeof(wchar_t));
  std::unique_ptr<wchar_t[]> buffer(new wchar_t[elements]);
  wchar_t* end = buffer.get();
  if (length > 0) {
    end = buffer.get() + elements - 1;
    NarrowToWide(first, last, codeSet, buffer.get(), end);
  }
  *end = 0;
  return buffer.release();
}

wchar_t* IConv::NarrowToWide(const char* text, uint32_t maxLength, const char* codeSet) {
  const size_t length = text == nullptr ? 0 : strnlen(text, maxLength);
  return NarrowToWide(text, text == nullptr ? nullptr : text + length, codeSet);
}

char* IConv::WideToNarrow(const wchar_t* first, const wchar_t* last, const char* codeSet) {
  const uint32_t length = InputLength(first, last, sizeof(wchar_t));
  const uint32_t bytes = CheckedAdd(NarrowWorstCase(length), 1);
  std::unique_ptr<char[]> buffer(new char[bytes]);
  char* end = buffer.get();
  if (length > 0) {
    end = buffer.get() + bytes - 1;
    WideToNarrow(first, last, codeSet, buffer.get(), end);
  }
  *end = 0;
  return buffer.release();
}

char* IConv::WideToNarrow(const wchar_t* text, uint32_t maxLength, const char* codeSet) {
  const size_t length = text == nullptr ? 0 : wcsnlen(text, maxLength);
  return WideToNarrow(text, text == nullptr ? nullptr : text + length, codeSet);
}

}  // namespace ka::tav::osdep
