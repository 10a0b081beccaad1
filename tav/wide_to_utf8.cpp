#include "tav/wide_to_utf8.h"

#include <cwchar>
#include <memory>

#include "tav/exception.h"

namespace ka::tav {

namespace {

// First-byte marks by sequence length (index 1 to 6).
constexpr uint8_t kLeadMark[7] = {0, 0x00, 0xC0, 0xE0, 0xF0, 0xF8, 0xFC};

constexpr uint32_t kFirstUnencodable = 0x80000000u;

// Sequence length of an encodable value (below 0x80000000).
inline uint32_t EncodedLength(uint32_t value) {
  return 1u + (value >= 0x80u) + (value >= 0x800u) + (value >= 0x10000u) +
         (value >= 0x200000u) + (value >= 0x4000000u);
}

// Bytes the range encoders spend on an element: its sequence, or 1 for "?".
inline uint32_t OutputLength(wchar_t element) {
  const auto value = static_cast<uint32_t>(element);
  return value >= kFirstUnencodable ? 1u : EncodedLength(value);
}

// Writes the `length` bytes of value at out: six bits per continuation
// byte from the last one backwards, the rest in the first byte.
inline void WriteSequence(char* out, uint32_t value, uint32_t length) {
  for (uint32_t i = length - 1; i > 0; --i) {
    out[i] = static_cast<char>(0x80u | (value & 0x3Fu));
    value >>= 6;
  }
  out[0] = static_cast<char>(kLeadMark[length] | value);
}

// True when all of the eight elements at p are ASCII.
inline bool AllAscii8(const wchar_t* p) {
  uint32_t any = 0;
  for (int i = 0; i < 8; ++i) {
    any |= static_cast<uint32_t>(p[i]);
  }
  return any < 0x80u;
}

char* TerminatorOnly() { return new char[1]{0}; }

}  // namespace

int32_t EncodeUtf8(char* out, const char* limit, wchar_t codePoint, bool countOnly) {
  const auto value = static_cast<uint32_t>(codePoint);
  if (value >= kFirstUnencodable) {
    return kUtf8CannotEncode;
  }
  const uint32_t length = EncodedLength(value);
  if (countOnly) {
    return static_cast<int32_t>(length);
  }
  if (out == nullptr || limit < out || static_cast<size_t>(limit - out) < length) {
    return kUtf8NoRoom;
  }
  WriteSequence(out, value, length);
  return static_cast<int32_t>(length);
}

uint32_t Utf8Length(const wchar_t* first, const wchar_t* last, uint32_t budget) {
  if (first == nullptr || last <= first) {
    return 0;
  }
  // total never exceeds budget, so budget - total cannot wrap and
  // total + length cannot overflow.
  uint32_t total = 0;
  const wchar_t* p = first;
  while (p < last) {
    while (last - p >= 8 && budget - total >= 8 && AllAscii8(p)) {
      p += 8;
      total += 8;
    }
    if (p == last) {
      break;
    }
    const uint32_t length = OutputLength(*p);
    if (length > budget - total) {
      break;
    }
    total += length;
    ++p;
  }
  return total;
}

uint32_t EncodeUtf8Range(const wchar_t*& cursor, const wchar_t* end, char* outFirst,
                         char* outLast) {
  if (outFirst == nullptr || outLast < outFirst) {
    KA_THROW(exception::InvalidArgument());
  }
  if (cursor == nullptr || end <= cursor || outLast == outFirst) {
    return 0;
  }
  const wchar_t* p = cursor;
  char* out = outFirst;
  while (p < end) {
    while (end - p >= 8 && outLast - out >= 8 && AllAscii8(p)) {
      for (int i = 0; i < 8; ++i) {
        out[i] = static_cast<char>(p[i]);
      }
      p += 8;
      out += 8;
    }
    if (p == end) {
      break;
    }
    auto value = static_cast<uint32_t>(*p);
    if (value >= kFirstUnencodable) {
      value = '?';
    }
    const uint32_t length = EncodedLength(value);
    if (static_cast<size_t>(outLast - out) < length) {
      break;
    }
    WriteSequence(out, value, length);
    out += length;
    ++p;
  }
  cursor = p;
  return static_cast<uint32_t>(out - outFirst);
}

uint32_t EncodeUtf8Range(const wchar_t*& cursor, const wchar_t* end, char* outFirst,
                         char* outLast, RequireWholeInput) {
  const uint32_t written = EncodeUtf8Range(cursor, end, outFirst, outLast);
  if (cursor != nullptr && cursor < end) {
    KA_THROW(exception::BufferOverflow());
  }
  return written;
}

char* WideToUtf8(const wchar_t* first, const wchar_t* last) {
  if (first == nullptr) {
    return TerminatorOnly();
  }
  const uint32_t length = Utf8Length(first, last, 0xFFFFFFFFu);
  if (length == 0xFFFFFFFFu) {
    KA_THROW(exception::OutOfRange());
  }
  std::unique_ptr<char[]> buffer(new char[length + 1]);
  const wchar_t* cursor = first;
  const uint32_t written =
      EncodeUtf8Range(cursor, last, buffer.get(), buffer.get() + length, kRequireWholeInput);
  buffer[written] = 0;
  return buffer.release();
}

char* WideToUtf8(const wchar_t* text) {
  if (text == nullptr) {
    return TerminatorOnly();
  }
  return WideToUtf8(text, text + std::wcslen(text));
}

}  // namespace ka::tav
