#include "tav/wide_to_utf8.h"

#include <cstring>
#include <cwchar>
#include <memory>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "tav/exception.h"

// The scalar loops below define the codec. On x86 an SSE2 kernel handles
// the bulk of long inputs the same way (mostly ASCII text with scattered
// other characters) while every sequence is sure to fit; the scalar loop
// finishes the rest.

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

#if defined(__SSE2__)

// --- SSE2 kernels -----------------------------------------------------------

inline __m128i Load16(const void* p) { return _mm_loadu_si128(static_cast<const __m128i*>(p)); }

// Bytes of [cursor, last) in chunks of 64 elements that need at most
// three bytes each, while the budget cannot be reached within a chunk
// (64 x 6 bytes). Stops before a chunk holding a value from 0x200000 or
// one that cannot be encoded; the scalar loop measures those.
uint32_t Utf8LengthSse2(const wchar_t*& cursor, const wchar_t* last, uint32_t budget) {
  constexpr uint32_t kChunk = 64;
  const __m128i kOver7Bits = _mm_set1_epi32(0x7F);
  const __m128i kOver11Bits = _mm_set1_epi32(0x7FF);
  const __m128i kOver16Bits = _mm_set1_epi32(0xFFFF);
  const __m128i kFromFourBytes = _mm_set1_epi32(static_cast<int>(0xFFE00000u));
  const wchar_t* p = cursor;
  uint32_t total = 0;
  while (last - p >= kChunk && budget - total >= 6 * kChunk) {
    // Every element counts 1, plus 1 for each bound it passes; the signed
    // comparisons are right for values below 0x200000.
    __m128i extra = _mm_setzero_si128();
    __m128i large = _mm_setzero_si128();
    for (uint32_t i = 0; i < kChunk; i += 4) {
      const __m128i v = Load16(p + i);
      large = _mm_or_si128(large, _mm_and_si128(v, kFromFourBytes));
      extra = _mm_sub_epi32(extra, _mm_add_epi32(_mm_add_epi32(_mm_cmpgt_epi32(v, kOver7Bits),
                                                               _mm_cmpgt_epi32(v, kOver11Bits)),
                                                 _mm_cmpgt_epi32(v, kOver16Bits)));
    }
    if (_mm_movemask_epi8(_mm_cmpeq_epi32(large, _mm_setzero_si128())) != 0xFFFF) {
      break;
    }
    extra = _mm_add_epi32(extra, _mm_shuffle_epi32(extra, 0x4E));
    extra = _mm_add_epi32(extra, _mm_shuffle_epi32(extra, 0xB1));
    total += kChunk + static_cast<uint32_t>(_mm_cvtsi128_si32(extra));
    p += kChunk;
  }
  cursor = p;
  return total;
}

// Elements of the 16 at p that are not ASCII (bit i for element i); the
// low bytes of all 16 are stored at out.
inline uint32_t Narrow16(const wchar_t* p, char* out) {
  const __m128i a = Load16(p);
  const __m128i b = Load16(p + 4);
  const __m128i c = Load16(p + 8);
  const __m128i d = Load16(p + 12);
  const __m128i lowByte = _mm_set1_epi32(0xFF);
  const __m128i aboveAscii = _mm_set1_epi32(static_cast<int>(0xFFFFFF80u));
  const __m128i zero = _mm_setzero_si128();
  const __m128i bytes = _mm_packus_epi16(
      _mm_packs_epi32(_mm_and_si128(a, lowByte), _mm_and_si128(b, lowByte)),
      _mm_packs_epi32(_mm_and_si128(c, lowByte), _mm_and_si128(d, lowByte)));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out), bytes);
  const __m128i ascii = _mm_packs_epi16(
      _mm_packs_epi32(_mm_cmpeq_epi32(_mm_and_si128(a, aboveAscii), zero),
                      _mm_cmpeq_epi32(_mm_and_si128(b, aboveAscii), zero)),
      _mm_packs_epi32(_mm_cmpeq_epi32(_mm_and_si128(c, aboveAscii), zero),
                      _mm_cmpeq_epi32(_mm_and_si128(d, aboveAscii), zero)));
  return ~static_cast<uint32_t>(_mm_movemask_epi8(ascii)) & 0xFFFFu;
}

// Writes the 2 to 4 bytes of value (0x80 to 0x1FFFFF) with one 4-byte
// store and returns their number: the six-bit groups spread over the bytes
// of a little-endian word, shifted to the sequence length, marks added.
inline uint32_t WriteShort(char* out, uint32_t value) {
  static constexpr uint32_t kMarks[5] = {0, 0, 0x80C0u, 0x8080E0u, 0x808080F0u};
  const uint32_t length = 2u + (value >= 0x800u) + (value >= 0x10000u);
  const uint32_t spread = (value >> 18) | ((value >> 4) & 0x3F00u) | ((value << 10) & 0x3F0000u) |
                          ((value << 24) & 0x3F000000u);
  const uint32_t word = (spread >> (8 * (4 - length))) | kMarks[length];
  const uint8_t bytes[4] = {static_cast<uint8_t>(word), static_cast<uint8_t>(word >> 8),
                            static_cast<uint8_t>(word >> 16), static_cast<uint8_t>(word >> 24)};
  std::memcpy(out, bytes, 4);
  return length;
}

inline void Copy16(const char* from, char* to) {
  _mm_storeu_si128(reinterpret_cast<__m128i*>(to), Load16(from));
}

// Encodes 48 elements at a time while at least 48 elements of input and
// 352 bytes of output remain (48 x 6 bytes, and the copies that reach up
// to 48 bytes beyond the text). The window's low bytes are narrowed once;
// the ASCII runs between the other elements are copied from there 16
// bytes at a time, each other element is found from the mask.
void EncodeSse2(const wchar_t*& cursor, const wchar_t* end, char*& out, const char* outLast) {
  constexpr uint32_t kWindow = 48;
  const wchar_t* p = cursor;
  char* o = out;
  // The copies read up to 48 bytes past the window: zeros.
  char narrow[kWindow + 48] = {};
  while (end - p >= kWindow && outLast - o >= 352) {
    uint64_t others = Narrow16(p, narrow);
    others |= static_cast<uint64_t>(Narrow16(p + 16, narrow + 16)) << 16;
    others |= static_cast<uint64_t>(Narrow16(p + 32, narrow + 32)) << 32;
    uint32_t done = 0;  // elements of the window encoded
    while (others != 0) {
      const auto next = static_cast<uint32_t>(__builtin_ctzll(others));
      others &= others - 1;
      Copy16(narrow + done, o);
      Copy16(narrow + done + 16, o + 16);
      if (__builtin_expect(next - done > 32, 0)) {
        Copy16(narrow + done + 32, o + 32);
      }
      o += next - done;
      const auto value = static_cast<uint32_t>(p[next]);
      if (__builtin_expect(value < 0x200000u, 1)) {
        o += WriteShort(o, value);
      } else {
        const uint32_t encoded = value >= kFirstUnencodable ? '?' : value;
        const uint32_t length = EncodedLength(encoded);
        WriteSequence(o, encoded, length);
        o += length;
      }
      done = next + 1;
    }
    Copy16(narrow + done, o);
    Copy16(narrow + done + 16, o + 16);
    Copy16(narrow + done + 32, o + 32);
    o += kWindow - done;
    p += kWindow;
  }
  cursor = p;
  out = o;
}

#endif  // __SSE2__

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
  const wchar_t* p = first;
  // total never exceeds budget, so budget - total cannot wrap and
  // total + length cannot overflow.
  uint32_t total = 0;
#if defined(__SSE2__)
  total = Utf8LengthSse2(p, last, budget);
#endif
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
#if defined(__SSE2__)
  EncodeSse2(p, end, out, outLast);
#endif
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
