// The string class's conversions between narrow and wide text, and the
// code-point comparison of Utf8String. Include tav/string_base.h.
//
// Which converter runs depends on the encoding of the narrow side:
//   wchar_t (NarrowString)   iconv with "", the current locale's code set
//   AsciiEncoding            iconv with "US-ASCII"
//   Utf8Encoding             the library's UTF-8 codec
// iconv conversions size their output by its worst case (4 bytes per wide
// element, 1 wide element per byte) and keep that capacity; the UTF-8 codec
// counts first and allocates exactly. What iconv cannot represent becomes
// "?"; malformed UTF-8 throws exception::InvalidSequence.
//
// A converting append that fails leaves the string with its old contents.
#pragma once

#include <cstdint>
#include <locale>

#include "tav/exception.h"
#include "tav/osdep/character_attributes.h"
#include "tav/osdep/iconv.h"
#include "tav/string_core.h"
#include "tav/utf8_to_wide.h"
#include "tav/wide_to_utf8.h"

namespace ka::tav {

namespace string_detail {

inline uint32_t InputLength(const void* first, const void* last, uint32_t elementSize) {
  if (first == nullptr || last <= first) return 0;
  auto bytes = static_cast<uint64_t>(static_cast<const char*>(last) -
                                     static_cast<const char*>(first));
  if (bytes / elementSize >= 0xFFFFFFFFu) KA_THROW(exception::OutOfRange());
  return static_cast<uint32_t>(bytes / elementSize);
}

// Narrow text in an iconv code set. OutputLength is the worst case.
struct IConvCodec {
  static uint32_t OutputLength(const wchar_t* first, const wchar_t* last) {
    return osdep::IConv::NarrowWorstCase(InputLength(first, last, sizeof(wchar_t)));
  }
  static uint32_t OutputLength(const char* first, const char* last) {
    return osdep::IConv::WideWorstCase(InputLength(first, last, 1));
  }
  static uint32_t Convert(const char* codeSet, const wchar_t* first, const wchar_t* last,
                          char* out, char* limit) {
    return osdep::IConv::WideToNarrow(first, last, codeSet, out, limit);
  }
  static uint32_t Convert(const char* codeSet, const char* first, const char* last,
                          wchar_t* out, wchar_t* limit) {
    return osdep::IConv::NarrowToWide(first, last, codeSet, out, limit);
  }
};

template <>
struct NarrowCodec<wchar_t> : IConvCodec {
  template <typename From, typename To>
  static uint32_t Convert(const From* first, const From* last, To* out, To* limit) {
    return IConvCodec::Convert(osdep::IConv::kCodeSetLocale, first, last, out, limit);
  }
};

template <>
struct NarrowCodec<AsciiEncoding> : IConvCodec {
  template <typename From, typename To>
  static uint32_t Convert(const From* first, const From* last, To* out, To* limit) {
    return IConvCodec::Convert(osdep::IConv::kCodeSetAscii, first, last, out, limit);
  }
};

// UTF-8. OutputLength is exact (and validates UTF-8 input); Convert
// requires the whole input to fit.
template <>
struct NarrowCodec<Utf8Encoding> {
  static uint32_t OutputLength(const wchar_t* first, const wchar_t* last) {
    uint32_t length = Utf8Length(first, last, 0xFFFFFFFFu);
    if (length == 0xFFFFFFFFu) KA_THROW(exception::OutOfRange());
    return length;
  }
  static uint32_t OutputLength(const char* first, const char* last) {
    return CountUtf8CodePoints(first, last);
  }
  static uint32_t Convert(const wchar_t* first, const wchar_t* last, char* out, char* limit) {
    if (first == last) return 0;
    return EncodeUtf8Range(first, last, out, limit, kRequireWholeInput);
  }
  static uint32_t Convert(const char* first, const char* last, wchar_t* out, wchar_t* limit) {
    if (first == last) return 0;
    return DecodeUtf8Range(first, last, out, limit, kRequireWholeInput);
  }

  // Code point by code point, optionally upper-cased through the classic
  // locale; when one side runs out, the difference of the remaining bytes.
  static int32_t Compare(const char* a, const char* aEnd, const char* b, const char* bEnd,
                         bool ignoreCase) {
    static const std::ctype<wchar_t>& facet =
        std::use_facet<std::ctype<wchar_t>>(osdep::ClassicLocale());
    while (a != aEnd && b != bEnd) {
      wchar_t codePointA;
      wchar_t codePointB;
      a += DecodeUtf8(a, aEnd, false, &codePointA);
      b += DecodeUtf8(b, bEnd, false, &codePointB);
      if (ignoreCase) {
        codePointA = facet.toupper(codePointA);
        codePointB = facet.toupper(codePointB);
      }
      if (codePointA != codePointB) return codePointA < codePointB ? -1 : 1;
    }
    int64_t difference = int64_t{aEnd - a} - int64_t{bEnd - b};
    if (difference > INT32_MAX) return INT32_MAX;
    if (difference < INT32_MIN) return INT32_MIN;
    return static_cast<int32_t>(difference);
  }
};

}  // namespace string_detail

#define KA_STRING_TEMPLATE template <typename Element, typename OtherElement, typename Encoding>
#define KA_STRING StringBase<Element, OtherElement, Encoding>

// ---------------------------------------------------------------------------
// The two converting primitives
// ---------------------------------------------------------------------------

// Allocates the converter's output size and converts into it; used only by
// constructors (the string holds no buffer yet).
KA_STRING_TEMPLATE
template <typename Codec, typename Other>
void KA_STRING::InitConverted(const Other* first, const Other* last) {
  if (first == nullptr || last <= first) {
    InitCopy(nullptr, 0);
    return;
  }
  uint32_t capacity = Codec::OutputLength(first, last);
  begin_ = Allocate(capacity);
  capacityEnd_ = begin_ + capacity;
  uint32_t length;
  try {
    length = Codec::Convert(first, last, begin_, capacityEnd_);
  } catch (...) {
    std::free(begin_);
    throw;
  }
  end_ = begin_ + length;
  *end_ = 0;
}

// Converts straight into the free space after the last element.
KA_STRING_TEMPLATE
template <typename Codec, typename Other>
KA_STRING& KA_STRING::AppendConverted(const Other* first, const Other* last) {
  if (first == nullptr || last <= first) return *this;
  uint32_t size = Codec::OutputLength(first, last);
  if (Capacity() - Length() < size) Grow(string_detail::Add(Length(), size));
  uint32_t added;
  try {
    added = Codec::Convert(first, last, end_, end_ + size);
  } catch (...) {
    *end_ = 0;
    throw;
  }
  end_ += added;
  *end_ = 0;
  return *this;
}

// ---------------------------------------------------------------------------
// Construction
// ---------------------------------------------------------------------------

KA_STRING_TEMPLATE
KA_STRING::StringBase(const OtherElement* cString) {
  InitConverted<CodecFor<wchar_t>>(cString, cString + CStringLength(cString));
}

KA_STRING_TEMPLATE
KA_STRING::StringBase(const OtherElement* text, uint32_t count) {
  InitConverted<CodecFor<wchar_t>>(text, text == nullptr ? text : text + count);
}

KA_STRING_TEMPLATE
template <typename First, typename Last,
          string_detail::EnableForPointersTo<OtherElement, First, Last>>
KA_STRING::StringBase(First first, Last last) {
  InitConverted<CodecFor<wchar_t>>(static_cast<const OtherElement*>(first),
                                   static_cast<const OtherElement*>(last));
}

KA_STRING_TEMPLATE
template <typename OtherEncoding>
KA_STRING::StringBase(const StringBase<OtherElement, Element, OtherEncoding>& other) {
  InitConverted<CodecFor<OtherEncoding>>(other.begin_, other.end_);
}

KA_STRING_TEMPLATE
KA_STRING::StringBase(const OtherElement* cString, AsciiEncoding) {
  InitConverted<string_detail::NarrowCodec<AsciiEncoding>>(cString,
                                                           cString + CStringLength(cString));
}

KA_STRING_TEMPLATE
KA_STRING::StringBase(const OtherElement* cString, Utf8Encoding) {
  InitConverted<string_detail::NarrowCodec<Utf8Encoding>>(cString,
                                                          cString + CStringLength(cString));
}

KA_STRING_TEMPLATE
KA_STRING::StringBase(const OtherElement* text, uint32_t count, AsciiEncoding) {
  InitConverted<string_detail::NarrowCodec<AsciiEncoding>>(text,
                                                           text == nullptr ? text : text + count);
}

KA_STRING_TEMPLATE
KA_STRING::StringBase(const OtherElement* text, uint32_t count, Utf8Encoding) {
  InitConverted<string_detail::NarrowCodec<Utf8Encoding>>(text,
                                                          text == nullptr ? text : text + count);
}

KA_STRING_TEMPLATE
template <typename OtherEncoding>
KA_STRING::StringBase(const StringBase<OtherElement, Element, OtherEncoding>& other,
                      AsciiEncoding) {
  InitConverted<string_detail::NarrowCodec<AsciiEncoding>>(other.begin_, other.end_);
}

KA_STRING_TEMPLATE
template <typename OtherEncoding>
KA_STRING::StringBase(const StringBase<OtherElement, Element, OtherEncoding>& other,
                      Utf8Encoding) {
  InitConverted<string_detail::NarrowCodec<Utf8Encoding>>(other.begin_, other.end_);
}

// ---------------------------------------------------------------------------
// Assignment: convert into a new buffer, then give up the old one
// ---------------------------------------------------------------------------

KA_STRING_TEMPLATE
KA_STRING& KA_STRING::Assign(const OtherElement* text, uint32_t count) {
  StringBase converted(text, count);
  Swap(converted);
  return *this;
}

KA_STRING_TEMPLATE
KA_STRING& KA_STRING::Assign(const OtherElement* cString) {
  StringBase converted(cString);
  Swap(converted);
  return *this;
}

KA_STRING_TEMPLATE
template <typename OtherEncoding>
KA_STRING& KA_STRING::Assign(const StringBase<OtherElement, Element, OtherEncoding>& other) {
  StringBase converted(other);
  Swap(converted);
  return *this;
}

// ---------------------------------------------------------------------------
// Appending
// ---------------------------------------------------------------------------

KA_STRING_TEMPLATE
KA_STRING& KA_STRING::Append(const OtherElement* text, uint32_t count) {
  if (text == nullptr) return *this;
  return AppendConverted<CodecFor<wchar_t>>(text, text + count);
}

KA_STRING_TEMPLATE
KA_STRING& KA_STRING::Append(const OtherElement* cString) {
  if (cString == nullptr) return *this;
  return AppendConverted<CodecFor<wchar_t>>(cString, cString + CStringLength(cString));
}

KA_STRING_TEMPLATE
template <typename OtherEncoding>
KA_STRING& KA_STRING::Append(const StringBase<OtherElement, Element, OtherEncoding>& other,
                             uint32_t position, uint32_t count) {
  uint32_t length = other.Length();
  if (position > length) string_detail::ThrowOffsetOutOfRange(__LINE__, __FILE__);
  uint32_t available = length - position;
  const OtherElement* first = other.begin_ + position;
  return AppendConverted<CodecFor<OtherEncoding>>(first,
                                                  first + (count < available ? count : available));
}

#undef KA_STRING
#undef KA_STRING_TEMPLATE

}  // namespace ka::tav
