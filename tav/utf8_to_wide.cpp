#include "tav/utf8_to_wide.h"

#include <array>
#include <cstddef>
#include <cstring>
#include <memory>

#include "tav/exception.h"
#include "tav/safe_integer.h"

namespace ka::tav {

namespace {

// The high bit of each of eight bytes: none set means eight ASCII bytes.
constexpr uint64_t kAsciiMask8 = 0x8080808080808080ull;

inline uint64_t Load8(const uint8_t* p) {
  uint64_t word;
  std::memcpy(&word, p, sizeof word);
  return word;
}

// Sequence length by first byte; 0 marks a byte that never starts one.
constexpr std::array<uint8_t, 256> kSequenceLength = [] {
  std::array<uint8_t, 256> table{};
  for (unsigned b = 0; b < 256; ++b) {
    table[b] = b < 0x80 ? 1 : b < 0xC2 ? 0 : b < 0xE0 ? 2 : b < 0xF0 ? 3
             : b < 0xF8 ? 4 : b < 0xFC ? 5 : b < 0xFE ? 6 : 0;
  }
  return table;
}();

// Lowest second byte a first byte allows: a lower one would encode a value
// that a shorter sequence holds (overlong). The highest is always 0xBF.
constexpr std::array<uint8_t, 256> kMinimumSecondByte = [] {
  std::array<uint8_t, 256> table{};
  for (unsigned b = 0; b < 256; ++b) {
    table[b] = b == 0xE0 ? 0xA0 : b == 0xF0 ? 0x90 : b == 0xF8 ? 0x88 : b == 0xFC ? 0x84 : 0x80;
  }
  return table;
}();

[[noreturn]] __attribute__((noinline, cold)) void ThrowInvalidSequence() {
  KA_THROW(exception::InvalidSequence());
}

// Length of the multi-byte sequence at p (*p >= 0x80, p < end), or 0 when
// it is invalid, overlong or truncated. Reads no byte at or past end.
inline uint32_t CheckedSequenceLength(const uint8_t* p, const uint8_t* end) {
  const uint32_t length = kSequenceLength[p[0]];
  if (length == 0 || static_cast<size_t>(end - p) < length) {
    return 0;
  }
  if (p[1] < kMinimumSecondByte[p[0]] || p[1] > 0xBF) {
    return 0;
  }
  for (uint32_t i = 2; i < length; ++i) {
    if ((p[i] & 0xC0) != 0x80) {
      return 0;
    }
  }
  return length;
}

// The value of a validated sequence: the low (7 - length) bits of the first
// byte, then six bits from each continuation byte.
inline uint32_t Assemble(const uint8_t* p, uint32_t length) {
  uint32_t value = p[0] & (0x7Fu >> length);
  for (uint32_t i = 1; i < length; ++i) {
    value = (value << 6) | (p[i] & 0x3Fu);
  }
  return value;
}

}  // namespace

uint32_t DecodeUtf8(const char* sequence, const char* end, bool countOnly,
                    wchar_t* codePoint) {
  if (sequence == nullptr || end <= sequence) {
    ThrowInvalidSequence();
  }
  const auto* p = reinterpret_cast<const uint8_t*>(sequence);
  uint32_t length = 1;
  if (p[0] >= 0x80) {
    length = CheckedSequenceLength(p, reinterpret_cast<const uint8_t*>(end));
    if (length == 0) {
      ThrowInvalidSequence();
    }
  }
  if (!countOnly) {
    *codePoint = static_cast<wchar_t>(length == 1 ? p[0] : Assemble(p, length));
  }
  return length;
}

uint32_t CountUtf8CodePoints(const char* first, const char* last) {
  if (first == nullptr || last <= first) {
    return 0;
  }
  if (static_cast<size_t>(last - first) > UINT32_MAX) {
    KA_THROW(exception::OutOfRange());
  }
  const auto* p = reinterpret_cast<const uint8_t*>(first);
  const auto* end = reinterpret_cast<const uint8_t*>(last);
  uint32_t count = 0;
  while (p < end) {
    if (p[0] < 0x80) {
      // Text is mostly ASCII: skip it eight bytes at a time.
      while (end - p >= 8 && (Load8(p) & kAsciiMask8) == 0) {
        p += 8;
        count += 8;
      }
      while (p < end && p[0] < 0x80) {
        ++p;
        ++count;
      }
      continue;
    }
    const uint32_t length = CheckedSequenceLength(p, end);
    if (length == 0) {
      ThrowInvalidSequence();
    }
    p += length;
    ++count;
  }
  return count;
}

uint32_t DecodeUtf8Range(const char*& cursor, const char* end, wchar_t* outFirst,
                         wchar_t* outLast) {
  if (outFirst == nullptr || outLast < outFirst) {
    KA_THROW(exception::InvalidArgument());
  }
  if (cursor == nullptr || end <= cursor) {
    return 0;
  }
  const auto* p = reinterpret_cast<const uint8_t*>(cursor);
  const auto* inEnd = reinterpret_cast<const uint8_t*>(end);
  wchar_t* out = outFirst;
  while (p < inEnd && out < outLast) {
    if (p[0] < 0x80) {
      while (inEnd - p >= 8 && outLast - out >= 8 && (Load8(p) & kAsciiMask8) == 0) {
        for (int i = 0; i < 8; ++i) {
          out[i] = static_cast<wchar_t>(p[i]);
        }
        p += 8;
        out += 8;
      }
      while (p < inEnd && out < outLast && p[0] < 0x80) {
        *out++ = static_cast<wchar_t>(*p++);
      }
      continue;
    }
    const uint32_t length = CheckedSequenceLength(p, inEnd);
    if (length == 0) {
      cursor = reinterpret_cast<const char*>(p);
      ThrowInvalidSequence();
    }
    *out++ = static_cast<wchar_t>(Assemble(p, length));
    p += length;
  }
  cursor = reinterpret_cast<const char*>(p);
  return static_cast<uint32_t>(out - outFirst);
}

uint32_t DecodeUtf8Range(const char*& cursor, const char* end, wchar_t* outFirst,
                         wchar_t* outLast, RequireWholeInput) {
  const uint32_t written = DecodeUtf8Range(cursor, end, outFirst, outLast);
  if (cursor != nullptr && cursor < end) {
    KA_THROW(exception::BufferOverflow());
  }
  return written;
}

wchar_t* Utf8ToWide(const char* text, uint32_t length) {
  if (text == nullptr) {
    return new wchar_t[1]{0};
  }
  const uint32_t count = CountUtf8CodePoints(text, text + length);
  // The buffer of count + 1 wide elements must have a 32-bit byte size.
  const uint32_t elements = CheckedAdd(count, 1);
  CheckedMultiply(elements, sizeof(wchar_t));
  std::unique_ptr<wchar_t[]> buffer(new wchar_t[elements]);
  const char* cursor = text;
  const uint32_t written =
      DecodeUtf8Range(cursor, text + length, buffer.get(), buffer.get() + count, kRequireWholeInput);
  buffer[written] = 0;
  return buffer.release();
}

}  // namespace ka::tav
