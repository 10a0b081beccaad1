#include "tav/utf8_to_wide.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "tav/exception.h"
#include "tav/wide_to_utf8.h"

namespace ka::tav {
namespace {

using Bytes = std::vector<uint8_t>;

// The input in a heap block of exactly its size, so that AddressSanitizer
// reports any read at or past its end.
class ExactInput {
public:
  explicit ExactInput(const Bytes& bytes)
      : size_(bytes.size()), data_(new char[bytes.empty() ? 1 : bytes.size()]) {
    if (!bytes.empty()) std::memcpy(data_.get(), bytes.data(), bytes.size());
  }
  const char* Begin() const { return data_.get(); }
  const char* End() const { return data_.get() + size_; }
  uint32_t Size() const { return static_cast<uint32_t>(size_); }

private:
  size_t size_;
  std::unique_ptr<char[]> data_;
};

std::string Hex(const Bytes& bytes) {
  std::string text;
  char part[4];
  for (uint8_t b : bytes) {
    std::snprintf(part, sizeof part, "%02X ", b);
    text += part;
  }
  return text;
}

struct ValidCase {
  Bytes bytes;
  uint32_t value;
};

// Each row of the sequence table at both bounds, plus the values the
// decoder accepts that strict UTF-8 would not (surrogates, above 0x10FFFF).
const ValidCase kValid[] = {
    {{0x00}, 0x0},
    {{0x7F}, 0x7F},
    {{0xC2, 0x80}, 0x80},
    {{0xC3, 0xA9}, 0xE9},
    {{0xDF, 0xBF}, 0x7FF},
    {{0xE0, 0xA0, 0x80}, 0x800},
    {{0xED, 0xA0, 0x80}, 0xD800},
    {{0xED, 0xBF, 0xBF}, 0xDFFF},
    {{0xEF, 0xBF, 0xBF}, 0xFFFF},
    {{0xF0, 0x90, 0x80, 0x80}, 0x10000},
    {{0xF4, 0x8F, 0xBF, 0xBF}, 0x10FFFF},
    {{0xF4, 0x90, 0x80, 0x80}, 0x110000},
    {{0xF7, 0xBF, 0xBF, 0xBF}, 0x1FFFFF},
    {{0xF8, 0x88, 0x80, 0x80, 0x80}, 0x200000},
    {{0xFB, 0xBF, 0xBF, 0xBF, 0xBF}, 0x3FFFFFF},
    {{0xFC, 0x84, 0x80, 0x80, 0x80, 0x80}, 0x4000000},
    {{0xFD, 0xBF, 0xBF, 0xBF, 0xBF, 0xBF}, 0x7FFFFFFF},
};

// Overlong neighbours (the largest value of the row below, one byte too
// long), bytes that never start a sequence, and bad continuation bytes.
const Bytes kInvalid[] = {
    {0x80}, {0xBF}, {0xC0, 0x80}, {0xC1, 0xBF}, {0xFE}, {0xFF},
    {0xE0, 0x80, 0x80}, {0xE0, 0x9F, 0xBF},
    {0xF0, 0x8F, 0xBF, 0xBF},
    {0xF8, 0x87, 0xBF, 0xBF, 0xBF},
    {0xFC, 0x83, 0xBF, 0xBF, 0xBF, 0xBF},
    {0xC3, 0x41}, {0xC3, 0xC3}, {0xC3, 0xC0}, {0xE0, 0xA0, 0x41},
    {0xF0, 0x90, 0x80, 0x7F}, {0xF8, 0x88, 0x80, 0x80, 0xC0},
    {0xFC, 0x84, 0x80, 0x80, 0x80, 0xFF},
};

TEST(DecodeUtf8, DecodesEachRowAtItsBounds) {
  for (const ValidCase& c : kValid) {
    SCOPED_TRACE(Hex(c.bytes));
    ExactInput input(c.bytes);
    wchar_t value = 0;
    EXPECT_EQ(DecodeUtf8(input.Begin(), input.End(), false, &value), c.bytes.size());
    EXPECT_EQ(static_cast<uint32_t>(value), c.value);
    EXPECT_EQ(DecodeUtf8(input.Begin(), input.End(), true, nullptr), c.bytes.size());
    EXPECT_EQ(CountUtf8CodePoints(input.Begin(), input.End()), 1u);

    std::unique_ptr<wchar_t[]> wide(Utf8ToWide(input.Begin(), input.Size()));
    EXPECT_EQ(static_cast<uint32_t>(wide[0]), c.value);
    EXPECT_EQ(wide[1], 0);
  }
}

TEST(DecodeUtf8, RejectsInvalidAndOverlongSequences) {
  for (const Bytes& bytes : kInvalid) {
    SCOPED_TRACE(Hex(bytes));
    ExactInput input(bytes);
    wchar_t value = 0;
    EXPECT_THROW(DecodeUtf8(input.Begin(), input.End(), false, &value), exception::InvalidSequence);
    EXPECT_THROW(DecodeUtf8(input.Begin(), input.End(), true, nullptr), exception::InvalidSequence);
    EXPECT_THROW(CountUtf8CodePoints(input.Begin(), input.End()), exception::InvalidSequence);
    EXPECT_THROW(delete[] Utf8ToWide(input.Begin(), input.Size()), exception::InvalidSequence);
  }
}

// Every proper prefix of a valid sequence, alone at the end of an exactly
// sized buffer, is rejected without a read past that end.
TEST(DecodeUtf8, RejectsSequencesTruncatedAtTheEnd) {
  for (const ValidCase& c : kValid) {
    for (size_t length = 1; length < c.bytes.size(); ++length) {
      Bytes prefix(c.bytes.begin(), c.bytes.begin() + length);
      prefix.insert(prefix.begin(), 'a');
      SCOPED_TRACE(Hex(prefix));
      ExactInput input(prefix);
      EXPECT_THROW(DecodeUtf8(input.Begin() + 1, input.End(), true, nullptr),
                   exception::InvalidSequence);
      EXPECT_THROW(CountUtf8CodePoints(input.Begin(), input.End()), exception::InvalidSequence);
      wchar_t out[8];
      const char* cursor = input.Begin();
      EXPECT_THROW(DecodeUtf8Range(cursor, input.End(), out, out + 8), exception::InvalidSequence);
      EXPECT_EQ(cursor, input.Begin() + 1) << "cursor stays at the bad sequence";
      EXPECT_THROW(delete[] Utf8ToWide(input.Begin(), input.Size()), exception::InvalidSequence);
    }
  }
}

TEST(DecodeUtf8, EmptyOrNullInput) {
  const char text[] = "a";
  EXPECT_THROW(DecodeUtf8(text, text, true, nullptr), exception::InvalidSequence);
  EXPECT_THROW(DecodeUtf8(nullptr, nullptr, true, nullptr), exception::InvalidSequence);
  EXPECT_EQ(CountUtf8CodePoints(nullptr, nullptr), 0u);
  EXPECT_EQ(CountUtf8CodePoints(text, text), 0u);

  std::unique_ptr<wchar_t[]> fromNull(Utf8ToWide(nullptr, 5));
  EXPECT_EQ(fromNull[0], 0);
  std::unique_ptr<wchar_t[]> fromEmpty(Utf8ToWide(text, 0));
  EXPECT_EQ(fromEmpty[0], 0);
}

TEST(DecodeUtf8, InvalidSequenceText) {
  const char bad[] = "\xFF";
  try {
    DecodeUtf8(bad, bad + 1, true, nullptr);
    FAIL() << "no exception";
  } catch (const exception::Exception& error) {
    EXPECT_STREQ(error.what(), "Invalid UTF8 encoding sequence");
    EXPECT_EQ(error.ErrorCode(), static_cast<int32_t>(0x8ABC7030u));
  }
}

TEST(DecodeUtf8Range, RejectsBadOutputRanges) {
  const char text[] = "abc";
  const char* cursor = text;
  wchar_t out[4];
  EXPECT_THROW(DecodeUtf8Range(cursor, text + 3, nullptr, out + 4), exception::InvalidArgument);
  EXPECT_THROW(DecodeUtf8Range(cursor, text + 3, out + 1, out), exception::InvalidArgument);
  EXPECT_THROW(DecodeUtf8Range(cursor, text + 3, nullptr, nullptr, kRequireWholeInput),
               exception::InvalidArgument);
  EXPECT_EQ(cursor, text);
}

TEST(DecodeUtf8Range, StopsWhenTheOutputIsFull) {
  // 'a', U+00E9, U+20AC, 'b'
  const Bytes bytes = {'a', 0xC3, 0xA9, 0xE2, 0x82, 0xAC, 'b'};
  ExactInput input(bytes);
  const struct {
    size_t room;
    uint32_t written;
    ptrdiff_t consumed;
  } cases[] = {{0, 0, 0}, {1, 1, 1}, {2, 2, 3}, {3, 3, 6}, {4, 4, 7}, {9, 4, 7}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.room);
    std::vector<wchar_t> out(c.room + 1, L'#');
    const char* cursor = input.Begin();
    EXPECT_EQ(DecodeUtf8Range(cursor, input.End(), out.data(), out.data() + c.room), c.written);
    EXPECT_EQ(cursor - input.Begin(), c.consumed);
    EXPECT_EQ(out[c.written], L'#') << "nothing written past the last code point";

    cursor = input.Begin();
    if (c.consumed == 7) {
      EXPECT_EQ(DecodeUtf8Range(cursor, input.End(), out.data(), out.data() + c.room,
                                kRequireWholeInput),
                4u);
    } else {
      EXPECT_THROW(DecodeUtf8Range(cursor, input.End(), out.data(), out.data() + c.room,
                                   kRequireWholeInput),
                   exception::BufferOverflow);
    }
  }
  wchar_t out[1];
  const char* cursor = nullptr;
  EXPECT_EQ(DecodeUtf8Range(cursor, nullptr, out, out + 1, kRequireWholeInput), 0u);
}

// The ASCII fast paths work in blocks; a multi-byte sequence at every
// offset of texts of every length around the block size must survive a
// round trip through both directions.
TEST(Utf8ToWide, RoundTripsAcrossBlockBoundaries) {
  const wchar_t kOthers[] = {0xE9, 0x20AC, 0x1F600, 0x7FFFFFFF};
  for (wchar_t other : kOthers) {
    for (size_t length = 1; length <= 40; ++length) {
      for (size_t at = 0; at < length; ++at) {
        std::wstring wide(length, L'x');
        for (size_t i = 0; i < length; ++i) wide[i] = static_cast<wchar_t>('a' + i % 26);
        wide[at] = other;
        std::unique_ptr<char[]> utf8(WideToUtf8(wide.c_str()));
        const std::string bytes(utf8.get());
        ExactInput input(Bytes(bytes.begin(), bytes.end()));
        ASSERT_EQ(CountUtf8CodePoints(input.Begin(), input.End()), length);
        std::unique_ptr<wchar_t[]> back(Utf8ToWide(input.Begin(), input.Size()));
        ASSERT_EQ(std::wstring(back.get()), wide) << "length " << length << " at " << at;
      }
    }
  }
}

// Long texts go through block-wise kernels: every sequence of the tables
// and every truncated one, at every offset of a long ASCII text, in the
// middle and at the very end of the input, must be judged as it is alone.
TEST(Utf8ToWide, JudgesEverySequenceAtEveryOffsetOfALongText) {
  constexpr size_t kLength = 150;
  std::vector<Bytes> bad(std::begin(kInvalid), std::end(kInvalid));
  for (const ValidCase& c : kValid) {
    for (size_t length = 1; length < c.bytes.size(); ++length) {
      bad.emplace_back(c.bytes.begin(), c.bytes.begin() + length);
    }
  }
  for (size_t offset = 0; offset < kLength; ++offset) {
    SCOPED_TRACE(offset);
    for (const ValidCase& c : kValid) {
      if (offset + c.bytes.size() > kLength) continue;
      Bytes text(kLength, 'a');
      std::copy(c.bytes.begin(), c.bytes.end(), text.begin() + offset);
      const size_t count = kLength - c.bytes.size() + 1;
      ExactInput input(text);
      ASSERT_EQ(CountUtf8CodePoints(input.Begin(), input.End()), count) << Hex(c.bytes);
      std::unique_ptr<wchar_t[]> wide(Utf8ToWide(input.Begin(), input.Size()));
      ASSERT_EQ(static_cast<uint32_t>(wide[offset]), c.value) << Hex(c.bytes);
      ASSERT_EQ(std::wstring(wide.get() + offset + 1), std::wstring(count - offset - 1, L'a'));
      ASSERT_EQ(std::wstring(wide.get(), offset), std::wstring(offset, L'a'));
    }
    for (const Bytes& sequence : bad) {
      if (offset + sequence.size() > kLength) continue;
      Bytes text(kLength, 'a');
      std::copy(sequence.begin(), sequence.end(), text.begin() + offset);
      for (size_t size : {kLength, offset + sequence.size()}) {
        ExactInput input(Bytes(text.begin(), text.begin() + size));
        ASSERT_THROW(CountUtf8CodePoints(input.Begin(), input.End()), exception::InvalidSequence)
            << Hex(sequence) << " in " << size << " bytes";
        ASSERT_THROW(delete[] Utf8ToWide(input.Begin(), input.Size()), exception::InvalidSequence)
            << Hex(sequence) << " in " << size << " bytes";
      }
    }
  }
}

// Step-by-step decoding with DecodeUtf8, the reference for the others.
bool WalkDecodes(const ExactInput& input, std::vector<wchar_t>& points) {
  try {
    for (const char* p = input.Begin(); p < input.End();) {
      wchar_t point = 0;
      p += DecodeUtf8(p, input.End(), false, &point);
      points.push_back(point);
    }
    return true;
  } catch (const exception::InvalidSequence&) {
    return false;
  }
}

// Every pair of bytes inside a long text, followed by continuation bytes
// (so that the longest forms can complete) or by ASCII: counting judges it
// as the step-by-step decoder does. The pair straddles two of the blocks
// that long texts are checked in.
TEST(CountUtf8CodePoints, AgreesWithStepByStepDecodingOnEveryPairOfBytes) {
  for (unsigned first = 0; first < 256; ++first) {
    for (unsigned second = 0; second < 256; ++second) {
      for (uint8_t filler : {uint8_t{0x80}, uint8_t{'b'}}) {
        if (first < 0xC0 && filler == 0x80) continue;  // nothing to complete
        Bytes text(31, 'a');
        text.push_back(static_cast<uint8_t>(first));
        text.push_back(static_cast<uint8_t>(second));
        text.insert(text.end(), 4, filler);
        text.insert(text.end(), 30, 'a');
        ExactInput input(text);
        std::vector<wchar_t> points;
        if (WalkDecodes(input, points)) {
          ASSERT_EQ(CountUtf8CodePoints(input.Begin(), input.End()), points.size()) << Hex(text);
        } else {
          ASSERT_THROW(CountUtf8CodePoints(input.Begin(), input.End()), exception::InvalidSequence)
              << Hex(text);
        }
      }
    }
  }
}

TEST(Utf8ToWide, ValidatesBeforeAllocatingAndReportsLateErrors) {
  // The bad sequence comes after a long valid run: nothing may be returned.
  std::string text(1000, 'a');
  text += "\xE0\x80\x80";
  EXPECT_THROW(delete[] Utf8ToWide(text.data(), static_cast<uint32_t>(text.size())),
               exception::InvalidSequence);
}

TEST(Utf8ToWide, KeepsEmbeddedZeros) {
  const char text[] = {'a', 0, 'b'};
  std::unique_ptr<wchar_t[]> wide(Utf8ToWide(text, 3));
  EXPECT_EQ(wide[0], L'a');
  EXPECT_EQ(wide[1], 0);
  EXPECT_EQ(wide[2], L'b');
  EXPECT_EQ(wide[3], 0);
}

}  // namespace
}  // namespace ka::tav
