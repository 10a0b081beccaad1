// The declaration of ka::tav::StringBase, the library's one string type.
//
// Include tav/string_base.h, not this file: it adds the member definitions
// and the conversions between narrow and wide text. This file exists on its
// own because the exception classes carry a NarrowString message and the
// string operations throw those exceptions; tav/exception.h needs the class
// declared before the member definitions can use the exceptions.
//
// A string owns one malloc'ed buffer and three pointers: begin, end (always
// pointing at a 0 terminator) and capacity end (the buffer holds one element
// more, for the terminator). No sharing, no reference counting, no inline
// buffer. Sizes, positions and counts are 32-bit unsigned; npos (all ones)
// means "to the end" as a count and "not found" as a result.
//
// Errors: positions beyond the length throw exception::OutOfRange2, size
// arithmetic that would not fit 32 bits throws exception::OutOfRange, failed
// allocations throw std::bad_alloc. Every check comes before any change, so
// a failed operation leaves the string as it was, valid and terminated.
//
// Equality and ordering operators ignore letter case; Compare is exact.
// A string is used by one thread at a time.
#pragma once

#include <cstdint>
#include <type_traits>

namespace ka::tav {

// Selectors for the conversion constructors: take the narrow side as ASCII
// or as UTF-8 instead of the string's own encoding.
struct AsciiEncoding {};
struct Utf8Encoding {};

namespace string_detail {
// Only pointers that convert to const Element*.
template <typename Element, typename First, typename Last>
using EnableForPointersTo = std::enable_if_t<
    std::is_pointer_v<First> && std::is_pointer_v<Last> &&
        std::is_convertible_v<First, const Element*> &&
        std::is_convertible_v<Last, const Element*>,
    int>;

// Conversion of narrow text in the encoding `Encoding` to and from wide
// text; specialised in tav/string_conversions.h.
template <typename Encoding>
struct NarrowCodec;
}  // namespace string_detail

// Element: the element type (char or wchar_t).
// OtherElement: the element type of the other width (wchar_t or char).
// Encoding: how the narrow side is encoded: wchar_t stands for the current
// locale's multibyte encoding (the C library's conversion to and from
// wchar_t), AsciiEncoding for ASCII, Utf8Encoding for UTF-8. A WideString
// converts narrow text by the encoding of its narrow source.
template <typename Element, typename OtherElement, typename Encoding>
class StringBase {
public:
  using ElementType = Element;
  using OtherElementType = OtherElement;
  using EncodingType = Encoding;

  static constexpr uint32_t npos = 0xFFFFFFFFu;

  // --- Construction (all allocate exactly the length) ---
  StringBase();
  StringBase(const StringBase& other);
  StringBase(const Element* cString);  // null gives the empty string
  StringBase(const Element* text, uint32_t count);
  // (A template, so that a literal 0 as second argument picks the count.)
  template <typename First, typename Last,
            string_detail::EnableForPointersTo<Element, First, Last> = 0>
  StringBase(First first, Last last);
  StringBase(uint32_t count, Element element);
  // At most `count` elements from `position`; position > other.Length()
  // throws OutOfRange2 "String offset out of range".
  StringBase(const StringBase& other, uint32_t position, uint32_t count = npos);
  ~StringBase();

  // --- Construction from text of the other width ---
  // A narrow string converts by its own encoding; a WideString converts
  // C strings and pointer ranges from the current locale's encoding, and a
  // narrow string by that string's encoding.
  explicit StringBase(const OtherElement* cString);
  StringBase(const OtherElement* text, uint32_t count);
  template <typename First, typename Last,
            string_detail::EnableForPointersTo<OtherElement, First, Last> = 0>
  StringBase(First first, Last last);
  template <typename OtherEncoding>
  explicit StringBase(const StringBase<OtherElement, Element, OtherEncoding>& other);
  // The same, with the narrow side taken as ASCII or UTF-8.
  StringBase(const OtherElement* cString, AsciiEncoding);
  StringBase(const OtherElement* cString, Utf8Encoding);
  StringBase(const OtherElement* text, uint32_t count, AsciiEncoding);
  StringBase(const OtherElement* text, uint32_t count, Utf8Encoding);
  template <typename OtherEncoding>
  StringBase(const StringBase<OtherElement, Element, OtherEncoding>& other, AsciiEncoding);
  template <typename OtherEncoding>
  StringBase(const StringBase<OtherElement, Element, OtherEncoding>& other, Utf8Encoding);

  // --- Access ---
  const Element* CStr() const { return begin_; }
  uint32_t Length() const { return static_cast<uint32_t>(end_ - begin_); }
  bool IsEmpty() const { return end_ == begin_; }
  uint32_t Capacity() const { return static_cast<uint32_t>(capacityEnd_ - begin_); }
  // No bounds check; index Length() is the terminator.
  Element& operator[](uint32_t index) { return begin_[index]; }
  const Element& operator[](uint32_t index) const { return begin_[index]; }
  Element* Begin() { return begin_; }
  Element* End() { return end_; }
  const Element* Begin() const { return begin_; }
  const Element* End() const { return end_; }
  Element* begin() { return begin_; }
  Element* end() { return end_; }
  const Element* begin() const { return begin_; }
  const Element* end() const { return end_; }

  // --- Assignment ---
  // A source inside this string's own buffer is handled as if it were a
  // separate copy; a source equal to begin is left alone. Null reads as empty.
  StringBase& Assign(const Element* text, uint32_t count);
  StringBase& Assign(const Element* cString);
  StringBase& Assign(const StringBase& other);
  StringBase& operator=(const StringBase& other) { return Assign(other); }
  StringBase& operator=(const Element* cString) { return Assign(cString); }
  // From text of the other width: converted into a new buffer first.
  StringBase& Assign(const OtherElement* text, uint32_t count);
  StringBase& Assign(const OtherElement* cString);
  template <typename OtherEncoding>
  StringBase& Assign(const StringBase<OtherElement, Element, OtherEncoding>& other);
  StringBase& operator=(const OtherElement* cString) { return Assign(cString); }

  // --- Appending (grows to twice the needed length when it does not fit) ---
  StringBase& Append(const Element* text, uint32_t count);  // null: no change
  StringBase& Append(const Element* cString);               // null: no change
  // From `position` (<= other.Length(), else OutOfRange2), at most `count`.
  StringBase& Append(const StringBase& other, uint32_t position = 0, uint32_t count = npos);
  StringBase& Append(uint32_t count, Element element);
  StringBase& operator+=(const StringBase& other) { return Append(other); }
  StringBase& operator+=(const Element* cString) { return Append(cString); }
  StringBase& operator+=(Element element) {
    if (end_ == capacityEnd_) return Append(1, element);
    *end_++ = element;
    *end_ = 0;
    return *this;
  }
  // Text of the other width, converted straight into the free space; if the
  // conversion fails the string keeps its old contents.
  StringBase& Append(const OtherElement* text, uint32_t count);
  StringBase& Append(const OtherElement* cString);
  template <typename OtherEncoding>
  StringBase& Append(const StringBase<OtherElement, Element, OtherEncoding>& other,
                     uint32_t position = 0, uint32_t count = npos);
  StringBase& operator+=(const OtherElement* cString) { return Append(cString); }
  template <typename OtherEncoding>
  StringBase& operator+=(const StringBase<OtherElement, Element, OtherEncoding>& other) {
    return Append(other);
  }

  // --- Removal and size ---
  // Removes min(count, Length() - position) elements; position > Length()
  // throws OutOfRange2. With shrink set the capacity is fitted afterwards
  // when the buffer is more than twice the new length.
  StringBase& Erase(uint32_t position, uint32_t count = npos, bool shrink = true);
  // Removes [first, last); returns the element now at first's offset.
  Element* Erase(Element* first, Element* last, bool shrink = true);
  StringBase& Clear(bool shrink = true);
  StringBase& Resize(uint32_t length, Element element, bool shrink = true);
  StringBase& Reserve(uint32_t capacity);
  void Swap(StringBase& other);

  // --- Parts ---
  // position > Length() throws OutOfRange2; position + count overflowing
  // 32 bits throws OutOfRange.
  StringBase Substring(uint32_t position, uint32_t count = npos) const;
  // Replaces min(count, Length() - position) elements at position by the
  // source's run. OutOfRange2 for a position beyond either length,
  // BoundExceeded2 "Resulting string too large" for a result of 0xFFFFFFFF
  // elements or more. The source may be this string.
  StringBase& Replace(uint32_t position, uint32_t count, const StringBase& source,
                      uint32_t sourcePosition = 0, uint32_t sourceCount = npos);
  // Copies min(count, Length() - position) elements, without terminator.
  uint32_t CopyOut(Element* destination, uint32_t count, uint32_t position = 0) const;

  // --- Searching (positions, or npos) ---
  uint32_t Find(const StringBase& text, uint32_t position = 0) const;
  uint32_t Find(Element element, uint32_t position = 0) const;
  uint32_t ReverseFind(const StringBase& text, uint32_t position = npos) const;
  uint32_t ReverseFind(Element element, uint32_t position = npos) const;
  uint32_t FindFirstOf(const StringBase& set, uint32_t position = 0) const;
  uint32_t FindFirstOf(Element element, uint32_t position = 0) const;
  uint32_t FindFirstNotOf(const StringBase& set, uint32_t position = 0) const;
  uint32_t FindFirstNotOf(Element element, uint32_t position = 0) const;
  uint32_t FindLastOf(const StringBase& set, uint32_t position = npos) const;
  uint32_t FindLastOf(Element element, uint32_t position = npos) const;
  uint32_t FindLastNotOf(const StringBase& set, uint32_t position = npos) const;
  uint32_t FindLastNotOf(Element element, uint32_t position = npos) const;

  // --- Comparison (negative, zero, positive) ---
  int32_t Compare(const Element* cString) const;  // exact; null is empty
  int32_t Compare(const StringBase& other) const;
  int32_t CompareNoCase(const Element* cString) const;
  int32_t CompareNoCase(const StringBase& other) const;
  // This string's run at position (at most count elements) against text,
  // read as a C string when textCount is npos.
  int32_t CompareNoCase(uint32_t position, uint32_t count, const Element* text,
                        uint32_t textCount = npos) const;

  friend bool operator==(const StringBase& a, const StringBase& b) { return a.CompareNoCase(b) == 0; }
  friend bool operator!=(const StringBase& a, const StringBase& b) { return a.CompareNoCase(b) != 0; }
  friend bool operator<(const StringBase& a, const StringBase& b) { return a.CompareNoCase(b) < 0; }
  friend bool operator>(const StringBase& a, const StringBase& b) { return a.CompareNoCase(b) > 0; }
  friend bool operator==(const StringBase& a, const Element* b) { return a.CompareNoCase(b) == 0; }
  friend bool operator!=(const StringBase& a, const Element* b) { return a.CompareNoCase(b) != 0; }
  friend bool operator<(const StringBase& a, const Element* b) { return a.CompareNoCase(b) < 0; }
  friend bool operator>(const StringBase& a, const Element* b) { return a.CompareNoCase(b) > 0; }

  // --- Concatenation ---
  friend StringBase operator+(const StringBase& a, const StringBase& b) {
    return StringBase(a, b);
  }
  friend StringBase operator+(const StringBase& a, const Element* b) {
    StringBase result(a);
    result.Append(b);
    return result;
  }
  friend StringBase operator+(const StringBase& a, Element b) {
    StringBase result(a);
    result.Append(1, b);
    return result;
  }
  friend StringBase operator+(const StringBase& a, const OtherElement* b) {
    StringBase result(a);
    result.Append(b);
    return result;
  }
  template <typename OtherEncoding>
  friend StringBase operator+(const StringBase& a,
                              const StringBase<OtherElement, Element, OtherEncoding>& b) {
    StringBase result(a);
    result.Append(b);
    return result;
  }

  // --- Serialisation into a caller's byte range ---
  // The length field is 32-bit unsigned in machine byte order. Serialize
  // throws BufferOverflow when [cursor, limit) is too small; Deserialize
  // throws DeserializationError for a short or malformed record (and
  // InvalidSequence for bad UTF-8 in a WideString record). The cursor moves
  // past the record only on success.
  uint32_t SerializedSize() const;
  void Serialize(uint8_t*& cursor, const uint8_t* limit) const;
  StringBase& Deserialize(const uint8_t*& cursor, const uint8_t* limit);

private:
  template <typename, typename, typename>
  friend class StringBase;

  StringBase(const StringBase& a, const StringBase& b);  // a followed by b

  static constexpr bool kNarrow = sizeof(Element) == 1;
  // The codec for other-width text whose narrow side is in `SourceEncoding`
  // (a narrow string always uses its own encoding).
  template <typename SourceEncoding>
  using CodecFor = string_detail::NarrowCodec<
      typename std::conditional<kNarrow, Encoding, SourceEncoding>::type>;

  static uint32_t BufferBytes(uint32_t capacity);
  static Element* Allocate(uint32_t capacity);
  void InitCopy(const Element* text, uint32_t count);
  void SetCapacity(uint32_t capacity);
  void Grow(uint32_t length);
  bool IsInsideBuffer(const Element* p) const {
    auto address = reinterpret_cast<uintptr_t>(p);
    return address >= reinterpret_cast<uintptr_t>(begin_) &&
           address <= reinterpret_cast<uintptr_t>(capacityEnd_);
  }
  template <typename Text>
  static uint32_t CStringLength(const Text* cString);
  template <typename Text>
  static uint32_t RangeLength(const Text* first, const Text* last);
  static int32_t LengthDifference(uint32_t a, uint32_t b);

  template <typename Codec, typename Other>
  void InitConverted(const Other* first, const Other* last);
  template <typename Codec, typename Other>
  StringBase& AppendConverted(const Other* first, const Other* last);

  Element* begin_;
  Element* end_;
  Element* capacityEnd_;
};

// Bytes in the current locale's multibyte encoding.
using NarrowString = StringBase<char, wchar_t, wchar_t>;
// One UTF-32 code point per element.
using WideString = StringBase<wchar_t, char, wchar_t>;
using AsciiString = StringBase<char, wchar_t, AsciiEncoding>;
// UTF-8 bytes; compares by code points.
using Utf8String = StringBase<char, wchar_t, Utf8Encoding>;

}  // namespace ka::tav
