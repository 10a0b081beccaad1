// Member definitions of ka::tav::StringBase (declared in tav/string_core.h),
// except the conversions between narrow and wide text, which are in
// tav/string_conversions.h. Include tav/string_base.h.
//
// Capacity rules, used by every operation:
// - SetCapacity(n): keeps the buffer when n <= capacity <= 2n, otherwise
//   reallocates to exactly n elements (plus the terminator).
// - Grow(n), when appended text does not fit: capacity 2n, or exactly n when
//   2n is not possible (too large for 32 bits, or realloc refuses).
#pragma once

#include <cctype>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <cwctype>
#include <new>
#include <type_traits>

#include "tav/exception.h"
#include "tav/string_core.h"

namespace ka::tav {

namespace string_detail {

// 32-bit size arithmetic that throws OutOfRange instead of wrapping.
inline uint32_t Add(uint32_t a, uint32_t b) {
  uint32_t sum;
  // The builtin works on the exact mathematical result and returns true when it does not fit the
  // 32-bit sum, as for 0xFFFFFFFF + 1.
  if (__builtin_add_overflow(a, b, &sum)) KA_THROW(exception::OutOfRange());
  return sum;
}
inline uint32_t Multiply(uint32_t a, uint32_t b) {
  uint32_t product;
  if (__builtin_mul_overflow(a, b, &product)) KA_THROW(exception::OutOfRange());
  return product;
}

// The size in bytes of `count` elements. No object is larger than
// PTRDIFF_MAX bytes (2 GiB on the 32-bit target), so a count beyond that
// never reaches a copy; saying so lets the compiler see the copy's bound.
template <typename Element>
inline size_t ElementBytes(uint32_t count) {
  // Widening one factor to 64 bits first keeps the product from wrapping: even 0xFFFFFFFF elements
  // of 4 bytes fit.
  const uint64_t bytes = uint64_t{count} * sizeof(Element);
  if (bytes > static_cast<uint64_t>(PTRDIFF_MAX)) KA_THROW(exception::OutOfRange());
  return static_cast<size_t>(bytes);
}

// Takes the line and file as arguments so that the exception names the member function that failed
// and not this helper.
[[noreturn]] inline void ThrowOffsetOutOfRange(int32_t line, const char* file) {
  exception::ThrowAt(line, file, exception::OutOfRange2("String offset out of range"));
}

// toupper accepts only unsigned char values and EOF. A byte such as 0xE9 in a signed char would be
// negative, so it is converted first.
inline int32_t ToUpper(char c) { return std::toupper(static_cast<unsigned char>(c)); }
inline wint_t ToUpper(wchar_t c) { return std::towupper(static_cast<wint_t>(c)); }

// Narrow elements differ by their unsigned byte values, wide ones by sign.
inline int32_t Difference(int32_t a, int32_t b) { return a - b; }
// Gives no 0 for equal values, so the comparison loops call it only after finding a difference.
// Returning just -1 or 1 avoids a subtraction that could overflow.
inline int32_t Difference(wint_t a, wint_t b) {
  return static_cast<wchar_t>(a) < static_cast<wchar_t>(b) ? -1 : 1;
}
// Bytes from 0x80 up must sort after ASCII: 0xE9 against 'a' gives 233 - 97 = 136, where signed
// chars would give a negative result.
inline int32_t ExactDifference(char a, char b) {
  return static_cast<unsigned char>(a) - static_cast<unsigned char>(b);
}
inline int32_t ExactDifference(wchar_t a, wchar_t b) { return a < b ? -1 : 1; }

inline int32_t CStringCompare(const char* a, const char* b) { return std::strcmp(a, b); }
inline int32_t CStringCompare(const wchar_t* a, const wchar_t* b) { return std::wcscmp(a, b); }

}  // namespace string_detail

// Shorthand for the heads of the member definitions, undefined again at the end of the file so
// that it does not reach including code.
#define KA_STRING_TEMPLATE template <typename Element, typename OtherElement, typename Encoding>
#define KA_STRING StringBase<Element, OtherElement, Encoding>
// Has to be a macro: __LINE__ and __FILE__ are then taken where the check stands.
#define KA_THROW_OFFSET_OUT_OF_RANGE() string_detail::ThrowOffsetOutOfRange(__LINE__, __FILE__)

// ---------------------------------------------------------------------------
// Buffer management
// ---------------------------------------------------------------------------

// (capacity + 1) elements in bytes, checked to fit 32 bits.
KA_STRING_TEMPLATE
uint32_t KA_STRING::BufferBytes(uint32_t capacity) {
  // Both steps are checked. Capacity 0xFFFFFFFF fails in the addition, so a length can never equal
  // npos; with 4-byte elements 0x3FFFFFFF fails in the multiplication, because 0x40000000 * 4 is
  // 2^32.
  return string_detail::Multiply(string_detail::Add(capacity, 1), sizeof(Element));
}

KA_STRING_TEMPLATE
Element* KA_STRING::Allocate(uint32_t capacity) {
  void* buffer = std::malloc(BufferBytes(capacity));
  if (buffer == nullptr) throw std::bad_alloc();
  return static_cast<Element*>(buffer);
}

// For constructors only: it overwrites begin_ without freeing it, so calling it on a live string
// would leak the buffer. Even an empty string gets a one-element buffer for its terminator, which
// is why begin_ is not null afterwards.
KA_STRING_TEMPLATE
void KA_STRING::InitCopy(const Element* text, uint32_t count) {
  begin_ = Allocate(count);
  // text may be null when count is 0, and memcpy must not be given a null pointer even for zero
  // bytes.
  if (count != 0) std::memcpy(begin_, text, count * sizeof(Element));
  end_ = capacityEnd_ = begin_ + count;
  *end_ = 0;
}

KA_STRING_TEMPLATE
void KA_STRING::SetCapacity(uint32_t capacity) {
  uint32_t current = Capacity();
  // For a request of 5, a capacity from 5 to 10 is kept, while 11 is cut to 5 and 4 is raised to
  // 5. The 64-bit doubling keeps requests above 0x7FFFFFFF from wrapping. A request of 0 keeps the
  // buffer only if the capacity is 0 already.
  if (capacity <= current && current <= uint64_t{2} * capacity) return;
  // A request below the current length truncates the text, so callers that shorten a string must
  // have the wanted elements at the front by now.
  uint32_t length = Length() < capacity ? Length() : capacity;
  // A failed realloc leaves the old block alive, and the members are not yet changed, so throwing
  // here keeps the string usable.
  void* buffer = std::realloc(begin_, BufferBytes(capacity));
  if (buffer == nullptr) throw std::bad_alloc();
  begin_ = static_cast<Element*>(buffer);
  end_ = begin_ + length;
  capacityEnd_ = begin_ + capacity;
  *end_ = 0;
}

// Makes room for length elements but keeps the used length; the caller then writes the new
// elements, moves end_ and terminates. The old terminator is carried along by realloc. Any pointer
// into the old buffer is invalid afterwards.
KA_STRING_TEMPLATE
void KA_STRING::Grow(uint32_t length) {
  uint32_t used = Length();
  void* buffer = nullptr;
  uint32_t capacity = 0;
  uint32_t doubledBytes;
  // The first test keeps 2 * length + 1 within 32 bits, and the builtin then checks the size in
  // bytes. For length 5 this gives capacity 10 and room for 11 elements.
  if (length <= 0x7FFFFFFFu &&
      !__builtin_mul_overflow(2 * length + 1, uint32_t{sizeof(Element)}, &doubledBytes)) {
    capacity = 2 * length;
    buffer = std::realloc(begin_, doubledBytes);
  }
  // Reached when doubling does not fit or realloc refused it. The refused call left the old block
  // untouched, so a second attempt with the exact size is possible.
  if (buffer == nullptr) {
    capacity = length;
    buffer = std::realloc(begin_, BufferBytes(length));
    if (buffer == nullptr) throw std::bad_alloc();
  }
  begin_ = static_cast<Element*>(buffer);
  end_ = begin_ + used;
  capacityEnd_ = begin_ + capacity;
}

KA_STRING_TEMPLATE
template <typename Text>
uint32_t KA_STRING::CStringLength(const Text* cString) {
  // Null counts as length 0, which is how the C string overloads come to read null as empty text.
  if (cString == nullptr) return 0;
  const Text* end = cString;
  while (*end != 0) ++end;
  return RangeLength(cString, end);
}

KA_STRING_TEMPLATE
template <typename Text>
uint32_t KA_STRING::RangeLength(const Text* first, const Text* last) {
  // A null or reversed range counts as empty and raises no error. The test also ensures that the
  // difference below is positive.
  if (first == nullptr || last <= first) return 0;
  ptrdiff_t length = last - first;
  // npos itself is refused as well, since a length of that value would be taken for "to the end".
  if (static_cast<uint64_t>(length) >= npos) KA_THROW(exception::OutOfRange());
  return static_cast<uint32_t>(length);
}

KA_STRING_TEMPLATE
int32_t KA_STRING::LengthDifference(uint32_t a, uint32_t b) {
  // Computed in 64 bits and clamped so that the sign survives: 0 against 3000000000 gives
  // INT32_MIN, where a 32-bit wrap would turn it into a positive number.
  int64_t difference = int64_t{a} - int64_t{b};
  if (difference > INT32_MAX) return INT32_MAX;
  if (difference < INT32_MIN) return INT32_MIN;
  return static_cast<int32_t>(difference);
}

// ---------------------------------------------------------------------------
// Construction
// ---------------------------------------------------------------------------

KA_STRING_TEMPLATE
KA_STRING::StringBase() { InitCopy(nullptr, 0); }

KA_STRING_TEMPLATE
KA_STRING::StringBase(const StringBase& other) { InitCopy(other.begin_, other.Length()); }

KA_STRING_TEMPLATE
KA_STRING::StringBase(const Element* cString) { InitCopy(cString, CStringLength(cString)); }

KA_STRING_TEMPLATE
KA_STRING::StringBase(const Element* text, uint32_t count) {
  // A null pointer overrides the count, so nothing is read through it.
  InitCopy(text, text == nullptr ? 0 : count);
}

KA_STRING_TEMPLATE
template <typename First, typename Last,
          string_detail::EnableForPointersTo<Element, First, Last>>
KA_STRING::StringBase(First first, Last last) {
  // The element type is named explicitly because First and Last may differ, for example char* and
  // const char*, and deduction would then fail.
  InitCopy(first, RangeLength<Element>(first, last));
}

KA_STRING_TEMPLATE
KA_STRING::StringBase(uint32_t count, Element element) {
  begin_ = Allocate(count);
  end_ = capacityEnd_ = begin_ + count;
  for (Element* p = begin_; p != end_; ++p) *p = element;
  *end_ = 0;
}

KA_STRING_TEMPLATE
KA_STRING::StringBase(const StringBase& other, uint32_t position, uint32_t count) {
  uint32_t length = other.Length();
  if (position > length) KA_THROW_OFFSET_OUT_OF_RANGE();
  // The subtraction cannot wrap after the check above. A position equal to the length is valid and
  // gives an empty string, and the default count npos is cut to what is available.
  uint32_t available = length - position;
  InitCopy(other.begin_ + position, count < available ? count : available);
}

// Behind operator+ for two strings. It allocates the exact sum, so "ab" + "cde" has capacity 5,
// whereas appending to a copy would have doubled it. Both arguments may be the same string.
KA_STRING_TEMPLATE
KA_STRING::StringBase(const StringBase& a, const StringBase& b) {
  uint32_t length = string_detail::Add(a.Length(), b.Length());
  begin_ = Allocate(length);
  std::memcpy(begin_, a.begin_, a.Length() * sizeof(Element));
  std::memcpy(begin_ + a.Length(), b.begin_, b.Length() * sizeof(Element));
  end_ = capacityEnd_ = begin_ + length;
  *end_ = 0;
}

KA_STRING_TEMPLATE
KA_STRING::~StringBase() { std::free(begin_); }

// ---------------------------------------------------------------------------
// Assignment
// ---------------------------------------------------------------------------

KA_STRING_TEMPLATE
KA_STRING& KA_STRING::Assign(const Element* text, uint32_t count) {
  // Covers self-assignment through the StringBase overload. It looks at the pointer alone, so with
  // text at the start of this buffer the count has no effect.
  if (text == begin_) return *this;
  if (text == nullptr) count = 0;
  // Here the copy has to come before the resize, the reverse of the order used for outside text.
  // Assigning 2 elements from offset 3 of "abcdef" moves "de" to the front, and only then may the
  // buffer shrink.
  if (IsInsideBuffer(text)) {
    // Move the run to the front first: a shrinking realloc could cut it off.
    std::memmove(begin_, text, count * sizeof(Element));
    end_ = begin_ + count;
    *end_ = 0;
    SetCapacity(count);
    return *this;
  }
  // Sizing first means that a failed allocation throws while the old text is still complete.
  SetCapacity(count);
  if (count != 0) std::memcpy(begin_, text, count * sizeof(Element));
  end_ = begin_ + count;
  *end_ = 0;
  return *this;
}

KA_STRING_TEMPLATE
KA_STRING& KA_STRING::Assign(const Element* cString) {
  return Assign(cString, CStringLength(cString));
}

KA_STRING_TEMPLATE
KA_STRING& KA_STRING::Assign(const StringBase& other) {
  return Assign(other.begin_, other.Length());
}

// ---------------------------------------------------------------------------
// Appending
// ---------------------------------------------------------------------------

KA_STRING_TEMPLATE
KA_STRING& KA_STRING::Append(const Element* text, uint32_t count) {
  if (text == nullptr || count == 0) return *this;
  uint32_t length = string_detail::Add(Length(), count);
  if (length > Capacity()) {
    // A source inside this buffer moves with it.
    bool inside = IsInsideBuffer(text);
    ptrdiff_t offset = inside ? text - begin_ : 0;
    Grow(length);
    if (inside) text = begin_ + offset;
  }
  // memmove and not memcpy, because a source inside this buffer may reach up to the terminator,
  // which is where the copy begins.
  std::memmove(end_, text, string_detail::ElementBytes<Element>(count));
  end_ = begin_ + length;
  *end_ = 0;
  return *this;
}

KA_STRING_TEMPLATE
KA_STRING& KA_STRING::Append(const Element* cString) {
  return Append(cString, CStringLength(cString));
}

KA_STRING_TEMPLATE
KA_STRING& KA_STRING::Append(const StringBase& other, uint32_t position, uint32_t count) {
  uint32_t length = other.Length();
  if (position > length) KA_THROW_OFFSET_OUT_OF_RANGE();
  uint32_t available = length - position;
  // Passing a pointer into other is fine even when other is this string, as the pointer overload
  // relocates inside sources.
  return Append(other.begin_ + position, count < available ? count : available);
}

KA_STRING_TEMPLATE
KA_STRING& KA_STRING::Append(uint32_t count, Element element) {
  if (count == 0) return *this;
  uint32_t length = string_detail::Add(Length(), count);
  // Grow sets end_ anew, so the loop below must read it afterwards. The element was passed by
  // value, so one taken from this same string stays valid.
  if (length > Capacity()) Grow(length);
  for (Element* p = end_; p != begin_ + length; ++p) *p = element;
  end_ = begin_ + length;
  *end_ = 0;
  return *this;
}

// ---------------------------------------------------------------------------
// Removal and size
// ---------------------------------------------------------------------------

KA_STRING_TEMPLATE
KA_STRING& KA_STRING::Erase(uint32_t position, uint32_t count, bool shrink) {
  uint32_t length = Length();
  if (position > length) KA_THROW_OFFSET_OUT_OF_RANGE();
  uint32_t available = length - position;
  uint32_t removed = count < available ? count : available;
  // The tail moves down together with its terminator.
  std::memmove(begin_ + position, begin_ + position + removed,
               (available - removed + 1) * sizeof(Element));
  end_ -= removed;
  // Only after the tail has moved may the buffer shrink, since realloc keeps just the front part.
  if (shrink) SetCapacity(Length());
  return *this;
}

KA_STRING_TEMPLATE
Element* KA_STRING::Erase(Element* first, Element* last, bool shrink) {
  // Stored as an offset because the erase may reallocate; the returned pointer is rebuilt from the
  // new begin_, and the caller's first and last must not be used again.
  ptrdiff_t offset = first - begin_;
  if (offset < 0 || offset > end_ - begin_) KA_THROW_OFFSET_OUT_OF_RANGE();
  // A reversed range has length 0 and removes nothing, and a last beyond the end is cut to the
  // available elements.
  Erase(static_cast<uint32_t>(offset), RangeLength(first, last), shrink);
  return begin_ + offset;
}

// With shrink set the buffer drops to the lone terminator; without it the capacity stays for
// reuse.
KA_STRING_TEMPLATE
KA_STRING& KA_STRING::Clear(bool shrink) { return Erase(0, npos, shrink); }

// shrink matters only when shortening. Lengthening goes through Append, so going from a full
// buffer of 2 to 5 elements gives capacity 10.
KA_STRING_TEMPLATE
KA_STRING& KA_STRING::Resize(uint32_t length, Element element, bool shrink) {
  if (length < Length()) return Erase(length, npos, shrink);
  if (length > Length()) return Append(length - Length(), element);
  return *this;
}

KA_STRING_TEMPLATE
KA_STRING& KA_STRING::Reserve(uint32_t capacity) {
  // The guard makes this grow only; otherwise SetCapacity would shrink a buffer of more than twice
  // the request. A larger request is met exactly, without doubling.
  if (capacity > Capacity()) SetCapacity(capacity);
  return *this;
}

// Exchanges ownership without allocating or copying, so it cannot fail. Pointers to elements stay
// valid but now belong to the other string.
KA_STRING_TEMPLATE
void KA_STRING::Swap(StringBase& other) {
  Element* begin = begin_;
  Element* end = end_;
  Element* capacityEnd = capacityEnd_;
  begin_ = other.begin_;
  end_ = other.end_;
  capacityEnd_ = other.capacityEnd_;
  other.begin_ = begin;
  other.end_ = end;
  other.capacityEnd_ = capacityEnd;
}

// ---------------------------------------------------------------------------
// Parts of strings
// ---------------------------------------------------------------------------

KA_STRING_TEMPLATE
KA_STRING KA_STRING::Substring(uint32_t position, uint32_t count) const {
  uint32_t length = Length();
  if (position > length) KA_THROW_OFFSET_OUT_OF_RANGE();
  // npos is tested first because adding it to a nonzero position would overflow and throw. On 10
  // elements, (4, 3) ends at 7 and yields 3 elements, while (4, 20) ends at 24 and falls through
  // to the remaining 6.
  if (count != npos && string_detail::Add(position, count) <= length) {
    return StringBase(begin_ + position, count);
  }
  return StringBase(begin_ + position, length - position);
}

KA_STRING_TEMPLATE
KA_STRING& KA_STRING::Replace(uint32_t position, uint32_t count, const StringBase& source,
                              uint32_t sourcePosition, uint32_t sourceCount) {
  uint32_t length = Length();
  if (position > length || sourcePosition > source.Length()) KA_THROW_OFFSET_OUT_OF_RANGE();
  // The copy holds just the selected run, so the nested call uses all of it with the default
  // arguments and cannot come back into this branch.
  if (&source == this) {
    // Moving the tail would overwrite the source run; take it from a copy.
    StringBase copy(source, sourcePosition, sourceCount);
    return Replace(position, count, copy);
  }
  uint32_t available = length - position;
  uint32_t removed = count < available ? count : available;
  uint32_t sourceAvailable = source.Length() - sourcePosition;
  uint32_t inserted = sourceCount < sourceAvailable ? sourceCount : sourceAvailable;
  // Summed in 64 bits, so a result over 32 bits is seen before anything changes.
  if (uint64_t{length} - removed + inserted >= npos) {
    KA_THROW(exception::BoundExceeded2("Resulting string too large"));
  }
  // For "abcdef" with (1, 2) replaced by "WXYZ", removed is 2, inserted 4 and the new length 8.
  // The tail is 5 - 2 + 1 = 4 elements, moving from index 3 to 5.
  uint32_t newLength = length - removed + inserted;
  uint32_t tail = available - removed + 1;  // with the terminator
  if (removed < inserted) {
    // Growing needs the room before the tail can move up; shrinking below does it the other way
    // round, since an early realloc could cut the tail off. With equal sizes the tail stays where
    // it is.
    SetCapacity(newLength);
    std::memmove(begin_ + position + inserted, begin_ + position + removed, tail * sizeof(Element));
    end_ = begin_ + newLength;
  } else if (inserted < removed) {
    std::memmove(begin_ + position + inserted, begin_ + position + removed, tail * sizeof(Element));
    end_ = begin_ + newLength;
    SetCapacity(newLength);
  }
  if (inserted != 0) {
    std::memcpy(begin_ + position, source.begin_ + sourcePosition, inserted * sizeof(Element));
  }
  return *this;
}

KA_STRING_TEMPLATE
uint32_t KA_STRING::CopyOut(Element* destination, uint32_t count, uint32_t position) const {
  uint32_t length = Length();
  if (position > length) KA_THROW_OFFSET_OUT_OF_RANGE();
  uint32_t available = length - position;
  uint32_t copied = count < available ? count : available;
  // Skipping the call for zero elements means destination is not used then. The return value is
  // the caller's only notice of how much was copied.
  if (copied != 0) std::memcpy(destination, begin_ + position, copied * sizeof(Element));
  return copied;
}

// ---------------------------------------------------------------------------
// Searching
// ---------------------------------------------------------------------------

KA_STRING_TEMPLATE
uint32_t KA_STRING::Find(const StringBase& text, uint32_t position) const {
  uint32_t length = Length();
  uint32_t textLength = text.Length();
  // An empty text matches at once at any position below the length, but not at the length itself,
  // so an empty string finds nothing. The check also keeps the subtraction below from wrapping.
  if (position >= length) return npos;
  if (textLength > length - position) return npos;
  for (uint32_t i = position; i <= length - textLength; ++i) {
    if (std::memcmp(begin_ + i, text.begin_, textLength * sizeof(Element)) == 0) return i;
  }
  return npos;
}

KA_STRING_TEMPLATE
uint32_t KA_STRING::Find(Element element, uint32_t position) const {
  uint32_t length = Length();
  for (uint32_t i = position; i < length; ++i) {
    if (begin_[i] == element) return i;
  }
  return npos;
}

KA_STRING_TEMPLATE
uint32_t KA_STRING::ReverseFind(const StringBase& text, uint32_t position) const {
  uint32_t length = Length();
  uint32_t textLength = text.Length();
  if (textLength > length) return npos;
  // position is the last index at which a match may start. In "abcab", "ab" is found at 3 by
  // default, but from position 2 the result is 0. An empty text matches at this start index.
  uint32_t start = position < length - textLength ? position : length - textLength;
  // Testing before decrementing lets the unsigned loop include index 0 and still stop. start + 1
  // cannot wrap, as a length stays below npos.
  for (uint32_t i = start + 1; i-- > 0;) {
    if (std::memcmp(begin_ + i, text.begin_, textLength * sizeof(Element)) == 0) return i;
  }
  return npos;
}

KA_STRING_TEMPLATE
uint32_t KA_STRING::ReverseFind(Element element, uint32_t position) const {
  uint32_t length = Length();
  // Without this check length - 1 would wrap to npos.
  if (length == 0) return npos;
  uint32_t start = position < length - 1 ? position : length - 1;
  for (uint32_t i = start + 1; i-- > 0;) {
    if (begin_[i] == element) return i;
  }
  return npos;
}

KA_STRING_TEMPLATE
uint32_t KA_STRING::FindFirstOf(const StringBase& set, uint32_t position) const {
  uint32_t length = Length();
  for (uint32_t i = position; i < length; ++i) {
    // Each element is looked up in set, so the cost is the product of both lengths. An empty set
    // matches no element and the result is npos.
    if (set.Find(begin_[i]) != npos) return i;
  }
  return npos;
}

KA_STRING_TEMPLATE
uint32_t KA_STRING::FindFirstOf(Element element, uint32_t position) const {
  return Find(element, position);
}

KA_STRING_TEMPLATE
uint32_t KA_STRING::FindFirstNotOf(const StringBase& set, uint32_t position) const {
  uint32_t length = Length();
  for (uint32_t i = position; i < length; ++i) {
    // The reverse of the lookup above: with an empty set the first element examined already
    // qualifies, so position is returned if it is below the length.
    if (set.Find(begin_[i]) == npos) return i;
  }
  return npos;
}

KA_STRING_TEMPLATE
uint32_t KA_STRING::FindFirstNotOf(Element element, uint32_t position) const {
  uint32_t length = Length();
  for (uint32_t i = position; i < length; ++i) {
    if (begin_[i] != element) return i;
  }
  return npos;
}

KA_STRING_TEMPLATE
uint32_t KA_STRING::FindLastOf(const StringBase& set, uint32_t position) const {
  uint32_t length = Length();
  if (length == 0) return npos;
  // The default npos is cut to the last index, so the scan runs from the end; a smaller position
  // excludes what comes after it.
  uint32_t start = position < length - 1 ? position : length - 1;
  for (uint32_t i = start + 1; i-- > 0;) {
    if (set.Find(begin_[i]) != npos) return i;
  }
  return npos;
}

KA_STRING_TEMPLATE
uint32_t KA_STRING::FindLastOf(Element element, uint32_t position) const {
  return ReverseFind(element, position);
}

KA_STRING_TEMPLATE
uint32_t KA_STRING::FindLastNotOf(const StringBase& set, uint32_t position) const {
  uint32_t length = Length();
  if (length == 0) return npos;
  uint32_t start = position < length - 1 ? position : length - 1;
  for (uint32_t i = start + 1; i-- > 0;) {
    // Useful for trimming: in "ab  " with a set holding a space, indexes 3 and 2 are passed over
    // and 1 is returned.
    if (set.Find(begin_[i]) == npos) return i;
  }
  return npos;
}

KA_STRING_TEMPLATE
uint32_t KA_STRING::FindLastNotOf(Element element, uint32_t position) const {
  uint32_t length = Length();
  if (length == 0) return npos;
  uint32_t start = position < length - 1 ? position : length - 1;
  for (uint32_t i = start + 1; i-- > 0;) {
    if (begin_[i] != element) return i;
  }
  return npos;
}

// ---------------------------------------------------------------------------
// Comparison
// ---------------------------------------------------------------------------

KA_STRING_TEMPLATE
int32_t KA_STRING::Compare(const Element* cString) const {
  static const Element kEmpty[1] = {0};
  if constexpr (std::is_same_v<Encoding, Utf8Encoding>) {
    return CodecFor<Encoding>::Compare(begin_, end_, cString, cString + CStringLength(cString),
                                       false);
  }
  // Outside UTF-8 this stops at the first 0 element. A string of 'a', 0, 'b' therefore equals "a"
  // here, while the StringBase overload counts lengths and returns 3 - 1 = 2.
  return string_detail::CStringCompare(begin_, cString == nullptr ? kEmpty : cString);
}

KA_STRING_TEMPLATE
int32_t KA_STRING::Compare(const StringBase& other) const {
  if constexpr (std::is_same_v<Encoding, Utf8Encoding>) {
    // UTF-8 text goes to the codec, which decodes both sides; the last argument selects exact
    // (false) or case-blind (true) comparison.
    return CodecFor<Encoding>::Compare(begin_, end_, other.begin_, other.end_, false);
  }
  uint32_t length = Length();
  uint32_t otherLength = other.Length();
  uint32_t common = length < otherLength ? length : otherLength;
  for (uint32_t i = 0; i < common; ++i) {
    if (begin_[i] != other.begin_[i]) {
      return string_detail::ExactDifference(begin_[i], other.begin_[i]);
    }
  }
  // Equal up to the shorter length, so the longer string is the greater one.
  return LengthDifference(length, otherLength);
}

KA_STRING_TEMPLATE
int32_t KA_STRING::CompareNoCase(const Element* cString) const {
  if constexpr (std::is_same_v<Encoding, Utf8Encoding>) {
    return CodecFor<Encoding>::Compare(begin_, end_, cString, cString + CStringLength(cString),
                                       true);
  }
  static const Element kEmpty[1] = {0};
  const Element* a = begin_;
  const Element* b = cString == nullptr ? kEmpty : cString;
  for (;; ++a, ++b) {
    auto upperA = string_detail::ToUpper(*a);
    auto upperB = string_detail::ToUpper(*b);
    // If one side ends first, its 0 differs from the other element and decides here: "ab" against
    // "abc" gives 0 - 'C' = -67, where the overload with lengths gives -1.
    if (upperA != upperB) return string_detail::Difference(upperA, upperB);
    if (*a == 0 || *b == 0) return 0;
  }
}

KA_STRING_TEMPLATE
int32_t KA_STRING::CompareNoCase(const StringBase& other) const {
  // Passing the length and not npos makes elements after an embedded 0 count too.
  return CompareNoCase(0, npos, other.begin_, other.Length());
}

KA_STRING_TEMPLATE
int32_t KA_STRING::CompareNoCase(uint32_t position, uint32_t count, const Element* text,
                                 uint32_t textCount) const {
  uint32_t length = Length();
  if (position > length) KA_THROW_OFFSET_OUT_OF_RANGE();
  uint32_t available = length - position;
  uint32_t runLength = count < available ? count : available;
  // Null must be handled before the lengths are used, so that an explicit count with a null text
  // reads nothing.
  if (text == nullptr) textCount = 0;
  if (textCount == npos) textCount = CStringLength(text);
  const Element* run = begin_ + position;
  if constexpr (std::is_same_v<Encoding, Utf8Encoding>) {
    return CodecFor<Encoding>::Compare(run, run + runLength, text, text + textCount, true);
  }
  uint32_t common = runLength < textCount ? runLength : textCount;
  for (uint32_t i = 0; i < common; ++i) {
    auto upperA = string_detail::ToUpper(run[i]);
    auto upperB = string_detail::ToUpper(text[i]);
    // Both elements were mapped to upper case, so characters between the two alphabets, such as
    // '_' (95), sort after all ASCII letters.
    if (upperA != upperB) return string_detail::Difference(upperA, upperB);
  }
  return LengthDifference(runLength, textCount);
}

// ---------------------------------------------------------------------------
// Serialisation
// ---------------------------------------------------------------------------
// Narrow records hold length + 1 and a terminating 0; UTF-8 records hold the
// bare bytes; wide records hold UTF-8 text (tav/string_conversions.h).

KA_STRING_TEMPLATE
uint32_t KA_STRING::SerializedSize() const {
  // A wide string has to be measured by the codec first, since its UTF-8 size differs from its
  // length. The added 4 is the length field; the 5 also counts the terminator, so a NarrowString
  // "ab" takes 7 bytes.
  if constexpr (!kNarrow) {
    return string_detail::Add(CodecFor<Utf8Encoding>::OutputLength(begin_, end_), 4);
  } else if constexpr (std::is_same_v<Encoding, Utf8Encoding>) {
    return string_detail::Add(Length(), 4);
  } else {
    return string_detail::Add(Length(), 5);
  }
}

KA_STRING_TEMPLATE
void KA_STRING::Serialize(uint8_t*& cursor, const uint8_t* limit) const {
  uint32_t size = SerializedSize();
  // The order matters: the pointers are compared before they are subtracted, so the cast sees no
  // negative value. Nothing has been written yet when this throws.
  if (cursor == nullptr || limit < cursor || static_cast<uint64_t>(limit - cursor) < size) {
    KA_THROW(exception::BufferOverflow());
  }
  uint32_t field = size - 4;
  // memcpy is used because the cursor need not be aligned for a 32-bit write.
  std::memcpy(cursor, &field, 4);
  uint8_t* text = cursor + 4;
  if constexpr (!kNarrow) {
    CodecFor<Utf8Encoding>::Convert(begin_, end_, reinterpret_cast<char*>(text),
                                    reinterpret_cast<char*>(text) + field);
  } else {
    std::memcpy(text, begin_, Length());
    // field exceeds the length only in records that store a terminator, so this one test tells
    // them from bare UTF-8 records.
    if (field != Length()) text[Length()] = 0;
  }
  cursor += size;
}

KA_STRING_TEMPLATE
KA_STRING& KA_STRING::Deserialize(const uint8_t*& cursor, const uint8_t* limit) {
  uint32_t field;
  if (cursor == nullptr || limit < cursor || limit - cursor < 4) {
    KA_THROW(exception::DeserializationError());
  }
  std::memcpy(&field, cursor, 4);
  const uint8_t* text = cursor + 4;
  // Compares the remaining size with the field instead of forming text + field, which a large
  // field could push past the end of the buffer.
  if (static_cast<uint64_t>(limit - text) < field) KA_THROW(exception::DeserializationError());
  const char* first = reinterpret_cast<const char*>(text);
  if constexpr (!kNarrow) {
    // Decoding goes into a separate string, so bad UTF-8 throws before this one changes. After the
    // swap, decoded frees the old buffer.
    StringBase decoded(first, field, Utf8Encoding());
    Swap(decoded);
  } else if constexpr (std::is_same_v<Encoding, Utf8Encoding>) {
    Assign(first, field);
  } else {
    // A valid record has at least its terminator, and testing for 0 first keeps field - 1 from
    // wrapping. A field of 3 with 'a', 'b', 0 yields two elements.
    if (field == 0 || text[field - 1] != 0) KA_THROW(exception::DeserializationError());
    Assign(first, field - 1);
  }
  // Comes last, so any exception above leaves the caller's cursor at the start of the record.
  cursor = text + field;
  return *this;
}

#undef KA_THROW_OFFSET_OUT_OF_RANGE
#undef KA_STRING
#undef KA_STRING_TEMPLATE

}  // namespace ka::tav
