#include "tav/utf8_to_wide.h"

#include <array>
#include <cstddef>
#include <cstring>
#include <memory>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "tav/exception.h"
#include "tav/safe_integer.h"

// The scalar loops below define the codec. On x86 an SSE2 kernel handles
// the bulk of long inputs the same way (mostly ASCII text with scattered
// multi-byte sequences); the fuzz target and the tests compare the two.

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

uint32_t CountScalar(const uint8_t* p, const uint8_t* end) {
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

#if defined(__SSE2__)

// --- SSE2 kernels -----------------------------------------------------------

inline __m128i Load16(const void* p) { return _mm_loadu_si128(static_cast<const __m128i*>(p)); }
inline __m128i Splat(uint8_t value) { return _mm_set1_epi8(static_cast<char>(value)); }
inline __m128i IsZero(__m128i x) { return _mm_cmpeq_epi8(x, _mm_setzero_si128()); }
// Nonzero in the lanes (bytes) of x that exceed `bound`.
inline __m128i Above(__m128i x, uint8_t bound) { return _mm_subs_epu8(x, Splat(bound)); }

// Checks the 16 bytes at p against the sequence table, reading p[-5] to
// p[15]; lanes of the result are nonzero where a rule is broken:
// - a byte is a continuation byte exactly when one of the five before it
//   starts a sequence that reaches it (prev1 >= C0, prev2 >= E0,
//   prev3 >= F0, prev4 >= F8, prev5 >= FC);
// - C0, C1, FE and FF never occur;
// - E0, F0, F8 and FC must not be followed by a byte below A0, 90, 88 and
//   84 (overlong). These first bytes are the ones made of ones and then
//   zeros, and the bound is 0x80 plus their lowest set bit (0x20, 0x10, 8,
//   4), so one test covers the four.
// The continuation lanes are subtracted from `continuations` (one count per
// lane, which the caller empties before it can wrap).
inline __m128i BlockErrors(const uint8_t* p, __m128i& continuations) {
  const __m128i b = Load16(p);
  const __m128i prev1 = Load16(p - 1);
  const __m128i isContinuation = _mm_cmpeq_epi8(_mm_and_si128(b, Splat(0xC0)), Splat(0x80));
  continuations = _mm_sub_epi8(continuations, isContinuation);
  const __m128i prev1Leads = Above(prev1, 0xBF);
  const __m128i needed = _mm_or_si128(
      _mm_or_si128(prev1Leads, Above(Load16(p - 2), 0xDF)),
      _mm_or_si128(_mm_or_si128(Above(Load16(p - 3), 0xEF), Above(Load16(p - 4), 0xF7)),
                   Above(Load16(p - 5), 0xFB)));
  // Equal where a continuation is not needed but present, or needed but absent.
  __m128i errors = _mm_cmpeq_epi8(IsZero(needed), isContinuation);
  errors = _mm_or_si128(errors, _mm_cmpeq_epi8(_mm_and_si128(b, Splat(0xFE)), Splat(0xC0)));
  errors = _mm_or_si128(errors, Above(b, 0xFD));
  const __m128i lowestBit = _mm_and_si128(prev1, _mm_sub_epi8(_mm_setzero_si128(), prev1));
  const __m128i onesThenZeros =
      _mm_andnot_si128(IsZero(prev1Leads), IsZero(_mm_add_epi8(prev1, lowestBit)));
  const __m128i belowBound = _mm_subs_epu8(lowestBit, _mm_and_si128(b, Splat(0x3F)));
  return _mm_or_si128(errors, _mm_andnot_si128(IsZero(belowBound), onesThenZeros));
}

inline uint64_t SumLanes(__m128i counts) {
  const __m128i sums = _mm_sad_epu8(counts, _mm_setzero_si128());
  return static_cast<uint64_t>(_mm_cvtsi128_si32(sums)) +
         static_cast<uint64_t>(_mm_cvtsi128_si32(_mm_unpackhi_epi64(sums, sums)));
}

// Validates and counts all of [first, last): the code points are the bytes
// that are not continuation bytes. The first and last blocks are checked
// in zero-padded copies, so that nothing outside the input is read and a
// sequence cut off by the end meets a zero where it needs a continuation.
uint32_t CountSse2(const uint8_t* first, const uint8_t* last) {
  const size_t size = static_cast<size_t>(last - first);
  __m128i errors = _mm_setzero_si128();
  __m128i laneCounts = _mm_setzero_si128();
  uint64_t continuations = 0;
  uint32_t blocksCounted = 0;
  auto check = [&](const uint8_t* block) {
    errors = _mm_or_si128(errors, BlockErrors(block, laneCounts));
    if (++blocksCounted == 255) {
      continuations += SumLanes(laneCounts);
      laneCounts = _mm_setzero_si128();
      blocksCounted = 0;
    }
  };
  const uint8_t* p = first;
  if (size >= 16) {
    uint8_t head[5 + 16] = {};
    std::memcpy(head + 5, first, 16);
    check(head + 5);
    p += 16;
    while (last - p >= 64) {
      // Four blocks of ASCII after five ASCII bytes hold nothing to check:
      // look at all of [p - 5, p + 64).
      const __m128i any = _mm_or_si128(
          _mm_or_si128(_mm_or_si128(Load16(p - 5), Load16(p + 11)), Load16(p + 27)),
          _mm_or_si128(Load16(p + 43), Load16(p + 48)));
      if (_mm_movemask_epi8(any) != 0) {
        check(p);
        check(p + 16);
        check(p + 32);
        check(p + 48);
      }
      p += 64;
    }
    while (last - p >= 16) {
      check(p);
      p += 16;
    }
  }
  // The rest (under 16 bytes) with the five bytes before it, and zeros after.
  uint8_t tail[5 + 32] = {};
  const size_t before = static_cast<size_t>(p - first) < 5 ? static_cast<size_t>(p - first) : 5;
  std::memcpy(tail + 5 - before, p - before, static_cast<size_t>(last - p) + before);
  check(tail + 5);
  check(tail + 21);
  continuations += SumLanes(laneCounts);
  if (_mm_movemask_epi8(_mm_cmpeq_epi8(errors, _mm_setzero_si128())) != 0xFFFF) {
    ThrowInvalidSequence();
  }
  return static_cast<uint32_t>(size - continuations);
}

// Widens the 16 bytes at p into 16 wide elements at out.
inline void Widen16(const uint8_t* p, wchar_t* out) {
  const __m128i bytes = Load16(p);
  const __m128i zero = _mm_setzero_si128();
  const __m128i low = _mm_unpacklo_epi8(bytes, zero);
  const __m128i high = _mm_unpackhi_epi8(bytes, zero);
  auto* target = reinterpret_cast<__m128i*>(out);
  _mm_storeu_si128(target, _mm_unpacklo_epi16(low, zero));
  _mm_storeu_si128(target + 1, _mm_unpackhi_epi16(low, zero));
  _mm_storeu_si128(target + 2, _mm_unpacklo_epi16(high, zero));
  _mm_storeu_si128(target + 3, _mm_unpackhi_epi16(high, zero));
}

// Bit i is set when byte i of the 16 at p starts a multi-byte sequence
// (C0 and above): bit 7 of b & (b << 1) is set when bits 7 and 6 of b are.
inline uint64_t LeadBytes16(const uint8_t* p) {
  const __m128i b = Load16(p);
  return static_cast<uint32_t>(_mm_movemask_epi8(_mm_and_si128(b, _mm_add_epi8(b, b))));
}

// A sequence of 2 to 4 bytes at p (4 bytes readable) without a loop: the
// bytes as a big-endian word, cut to `length` bytes, six bits per byte
// gathered, then the value bits of the row kept.
inline uint32_t AssembleShort(const uint8_t* p, uint32_t length) {
  static constexpr uint32_t kValueBits[5] = {0, 0x7F, 0x7FF, 0xFFFF, 0x1FFFFF};
  const uint32_t word = (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
                        (static_cast<uint32_t>(p[2]) << 8) | p[3];
  const uint32_t x = word >> (32 - 8 * length);
  const uint32_t value =
      (x & 0x3Fu) | ((x >> 2) & 0xFC0u) | ((x >> 4) & 0x3F000u) | ((x >> 6) & 0x1C0000u);
  return value & kValueBits[length];
}

// Decodes a prefix of input that CountSse2 has validated, 48 bytes at a
// time: the ASCII runs between sequences are widened 16 bytes at a time
// (a little beyond the run; the next store overwrites it), each sequence
// is found from the lead-byte mask. Stops with at least 96 bytes of input
// and 96 elements of output left, so every read and write stays in bounds
// even if the input were not valid.
void DecodeValidatedSse2(const uint8_t*& cursor, const uint8_t* end, wchar_t*& out,
                         wchar_t* outLast) {
  constexpr uint32_t kWindow = 48;
  const uint8_t* p = cursor;
  wchar_t* o = out;
  while (end - p >= 96 && outLast - o >= 96) {
    uint64_t leads = LeadBytes16(p) | (LeadBytes16(p + 16) << 16) | (LeadBytes16(p + 32) << 32);
    uint32_t done = 0;  // bytes of the window decoded
    while (leads != 0) {
      const auto lead = static_cast<uint32_t>(__builtin_ctzll(leads));
      leads &= leads - 1;
      if (lead < done) {
        continue;  // inside the last sequence: never so in valid input
      }
      Widen16(p + done, o);
      Widen16(p + done + 16, o + 16);
      if (__builtin_expect(lead - done > 32, 0)) {
        Widen16(p + done + 32, o + 32);
      }
      o += lead - done;
      uint32_t length = kSequenceLength[p[lead]];
      if (length == 0) {
        length = 1;  // never so in valid input
      }
      *o++ = static_cast<wchar_t>(length <= 4 ? AssembleShort(p + lead, length)
                                              : Assemble(p + lead, length));
      done = lead + length;
    }
    if (done < kWindow) {
      Widen16(p + done, o);
      Widen16(p + done + 16, o + 16);
      Widen16(p + done + 32, o + 32);
      o += kWindow - done;
      done = kWindow;
    }
    p += done;
  }
  cursor = p;
  out = o;
}

#endif  // __SSE2__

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
#if defined(__SSE2__)
  // Short texts (paths, names) are cheaper without the kernel's padded
  // first and last blocks.
  if (end - p >= 64) {
    return CountSse2(p, end);
  }
#endif
  return CountScalar(p, end);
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
  const char* const end = text + length;
  const uint32_t count = CountUtf8CodePoints(text, end);
  // The buffer of count + 1 wide elements must have a 32-bit byte size.
  const uint32_t elements = CheckedAdd(count, 1);
  CheckedMultiply(elements, sizeof(wchar_t));
  std::unique_ptr<wchar_t[]> buffer(new wchar_t[elements]);
  wchar_t* out = buffer.get();
  wchar_t* const outLast = buffer.get() + count;
  const char* cursor = text;
#if defined(__SSE2__)
  // Counting has validated the whole input.
  const auto* bytes = reinterpret_cast<const uint8_t*>(cursor);
  DecodeValidatedSse2(bytes, reinterpret_cast<const uint8_t*>(end), out, outLast);
  cursor = reinterpret_cast<const char*>(bytes);
#endif
  out += DecodeUtf8Range(cursor, end, out, outLast, kRequireWholeInput);
  *out = 0;
  return buffer.release();
}

}  // namespace ka::tav
