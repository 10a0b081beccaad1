/*
 * Checks the encoder at three levels: single values through EncodeUtf8, text measured and encoded
 * by Utf8Length and WideToUtf8, and encoding into bounded output through EncodeUtf8Range. The
 * table of boundary values supplies the expected bytes for the single-value, whole-buffer and
 * long-text tests. Where output bounds matter, a test passes a lambda to FilledOutputs, which runs
 * it against two guarded buffers and then compares their contents. Other tests take ownership of
 * the array from WideToUtf8 and compare it directly. The long-text tests also require measuring
 * and encoding to agree on the same input.
 */
#include "tav/wide_to_utf8.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "tav/exception.h"

namespace ka::tav {
namespace {

using Bytes = std::vector<uint8_t>;

// Encodes into two buffers, one filled with 0x00 and one with 0xFF, each
// with room for exactly `room` bytes and a tail that must stay untouched.
class FilledOutputs {
public:
  // Two fills are needed because a stray write of a byte equal to the fill leaves no trace. A
  // stray 0x00 is invisible in the first buffer but shows in the one filled with 0xFF, and the
  // reverse.
  explicit FilledOutputs(size_t room) : room_(room) {
    zeros_.assign(room + kTail, 0x00);
    ones_.assign(room + kTail, 0xFF);
  }

  // The callable runs twice, so it must start from fresh state each time. The range tests declare
  // their cursor inside the lambda for this reason; a cursor kept from the first run would already
  // be advanced in the second.
  template <typename Encode>
  void Run(Encode encode) {
    encode(reinterpret_cast<char*>(zeros_.data()), reinterpret_cast<char*>(zeros_.data()) + room_);
    encode(reinterpret_cast<char*>(ones_.data()), reinterpret_cast<char*>(ones_.data()) + room_);
  }

  // The first n bytes must be `expected` in both buffers, the rest as filled.
  void Expect(const Bytes& expected) const {
    // Keeps the iterator arithmetic below inside the buffer. A failed ASSERT returns from this
    // helper only, and the calling test goes on.
    ASSERT_LE(expected.size(), room_);
    for (const auto* buffer : {&zeros_, &ones_}) {
      const uint8_t fill = buffer == &zeros_ ? 0x00 : 0xFF;
      EXPECT_EQ(Bytes(buffer->begin(), buffer->begin() + expected.size()), expected);
      for (size_t i = expected.size(); i < buffer->size(); ++i) {
        EXPECT_EQ((*buffer)[i], fill) << "byte " << i << " written";
      }
    }
  }

  // The first bytes must be `expected`; the range encoders may use the
  // rest of the room as scratch, but nothing past it may change.
  void ExpectPrefix(const Bytes& expected) const {
    ASSERT_LE(expected.size(), room_);
    for (const auto* buffer : {&zeros_, &ones_}) {
      const uint8_t fill = buffer == &zeros_ ? 0x00 : 0xFF;
      EXPECT_EQ(Bytes(buffer->begin(), buffer->begin() + expected.size()), expected);
      // Starts at room_ and not at expected.size(), so the bytes between the reported length and
      // the limit are not examined. Expect is the stricter check and covers that gap too.
      for (size_t i = room_; i < buffer->size(); ++i) {
        EXPECT_EQ((*buffer)[i], fill) << "byte " << i << " written past the limit";
      }
    }
  }

private:
  // Longer than the longest sequence of six bytes, so a whole sequence wrongly begun at the limit
  // still lands inside the vector and is detected there.
  static constexpr size_t kTail = 8;
  size_t room_;
  Bytes zeros_;
  Bytes ones_;
};

// The value is held unsigned and cast to wchar_t at each use, because 0x80000000 and above do not
// fit a signed 32-bit wchar_t.
struct EncodeCase {
  uint32_t value;
  Bytes bytes;
};

// First and last value of each row of the sequence table.
const EncodeCase kEncodable[] = {
    {0x0, {0x00}},
    {0x7F, {0x7F}},
    {0x80, {0xC2, 0x80}},
    {0x7FF, {0xDF, 0xBF}},
    {0x800, {0xE0, 0xA0, 0x80}},
    {0xD800, {0xED, 0xA0, 0x80}},
    {0xFFFF, {0xEF, 0xBF, 0xBF}},
    {0x10000, {0xF0, 0x90, 0x80, 0x80}},
    {0x110000, {0xF4, 0x90, 0x80, 0x80}},
    {0x1FFFFF, {0xF7, 0xBF, 0xBF, 0xBF}},
    {0x200000, {0xF8, 0x88, 0x80, 0x80, 0x80}},
    {0x3FFFFFF, {0xFB, 0xBF, 0xBF, 0xBF, 0xBF}},
    {0x4000000, {0xFC, 0x84, 0x80, 0x80, 0x80, 0x80}},
    {0x7FFFFFFF, {0xFD, 0xBF, 0xBF, 0xBF, 0xBF, 0xBF}},
};

// The two ends of the 32-bit range that has no sequence.
const uint32_t kUnencodable[] = {0x80000000u, 0xFFFFFFFFu};

TEST(EncodeUtf8, EncodesEachRowAtItsBoundsExactlyWithinTheLimit) {
  for (const EncodeCase& c : kEncodable) {
    SCOPED_TRACE(c.value);
    const auto point = static_cast<wchar_t>(c.value);
    const auto length = static_cast<int32_t>(c.bytes.size());
    EXPECT_EQ(EncodeUtf8(nullptr, nullptr, point, true), length);

    // The limit sits directly after the last byte, so a bound check that is too strict by one
    // fails here.
    FilledOutputs exact(c.bytes.size());
    exact.Run([&](char* out, char* limit) { EXPECT_EQ(EncodeUtf8(out, limit, point, false), length); });
    exact.Expect(c.bytes);

    // One byte too few. For one-byte values the room is 0, so out equals limit. The empty
    // expectation proves that no leading part of the sequence was written before the refusal.
    FilledOutputs short1(c.bytes.size() - 1);
    short1.Run([&](char* out, char* limit) {
      EXPECT_EQ(EncodeUtf8(out, limit, point, false), kUtf8NoRoom);
    });
    short1.Expect({});
  }
}

TEST(EncodeUtf8, RefusesValuesFrom0x80000000) {
  for (uint32_t value : kUnencodable) {
    SCOPED_TRACE(value);
    const auto point = static_cast<wchar_t>(value);
    EXPECT_EQ(EncodeUtf8(nullptr, nullptr, point, true), kUtf8CannotEncode);
    // Six bytes would hold the longest sequence, so the refusal can only come from the value and
    // not from lack of room.
    FilledOutputs outputs(6);
    outputs.Run([&](char* out, char* limit) {
      EXPECT_EQ(EncodeUtf8(out, limit, point, false), kUtf8CannotEncode);
    });
    outputs.Expect({});

    // EncodeUtf8 refuses the value, while the text functions replace it with one byte: 1 + 1 + 1 =
    // 3.
    const wchar_t text[] = {L'a', point, L'b'};
    EXPECT_EQ(Utf8Length(text, text + 3, 0xFFFFFFFFu), 3u);
    std::unique_ptr<char[]> utf8(WideToUtf8(text, text + 3));
    EXPECT_STREQ(utf8.get(), "a?b");
  }
}

TEST(WideToUtf8, EncodesEachRowAsAWholeBuffer) {
  for (const EncodeCase& c : kEncodable) {
    SCOPED_TRACE(c.value);
    const wchar_t text[] = {static_cast<wchar_t>(c.value)};
    EXPECT_EQ(Utf8Length(text, text + 1, 0xFFFFFFFFu), c.bytes.size());
    std::unique_ptr<char[]> utf8(WideToUtf8(text, text + 1));
    // Compared as bytes including the terminator, since a string comparison would stop early for
    // the value 0, whose correct result is two zero bytes.
    EXPECT_EQ(Bytes(utf8.get(), utf8.get() + c.bytes.size() + 1),
              [&] { Bytes b = c.bytes; b.push_back(0); return b; }());
  }
}

TEST(WideToUtf8, NullAndEmptyInputGiveATerminatorOnly) {
  const wchar_t empty[] = L"";
  for (char* result : {WideToUtf8(empty, empty), WideToUtf8(nullptr, nullptr), WideToUtf8(nullptr),
                       WideToUtf8(empty)}) {
    // Takes ownership so that delete[] releases each array.
    std::unique_ptr<char[]> owned(result);
    EXPECT_EQ(owned[0], 0);
  }
}

TEST(WideToUtf8, CStringFormStopsAtTheTerminator) {
  std::unique_ptr<char[]> utf8(WideToUtf8(L"\u00E9t\u00E9"));
  EXPECT_STREQ(utf8.get(), "\xC3\xA9t\xC3\xA9");
}

TEST(Utf8Length, CountsTheLongestPrefixWithinTheBudget) {
  // 1 + 2 + 3 + 4 + 1 bytes.
  const wchar_t text[] = {L'a', 0xE9, 0x20AC, 0x1F600, L'b'};
  // The running totals are 1, 3, 6, 10 and 11, and the result is the largest total within the
  // budget. A budget of 5 gives 3, because the three-byte value would raise the sum to 6.
  const struct {
    uint32_t budget;
    uint32_t length;
  } cases[] = {{0, 0}, {1, 1}, {2, 1}, {3, 3}, {5, 3}, {6, 6}, {9, 6}, {10, 10}, {11, 11},
               {0xFFFFFFFFu, 11}};
  for (const auto& c : cases) {
    EXPECT_EQ(Utf8Length(text, text + 5, c.budget), c.length) << "budget " << c.budget;
  }
  EXPECT_EQ(Utf8Length(nullptr, nullptr, 100), 0u);
  EXPECT_EQ(Utf8Length(text, text, 100), 0u);

  // The ASCII fast path honours the budget too.
  const std::wstring ascii(20, L'x');
  for (uint32_t budget = 0; budget <= 21; ++budget) {
    EXPECT_EQ(Utf8Length(ascii.data(), ascii.data() + 20, budget), std::min(budget, 20u));
  }
}

TEST(EncodeUtf8Range, RejectsBadOutputRanges) {
  const wchar_t text[] = L"abc";
  const wchar_t* cursor = text;
  char out[4];
  EXPECT_THROW(EncodeUtf8Range(cursor, text + 3, nullptr, out + 4), exception::InvalidArgument);
  EXPECT_THROW(EncodeUtf8Range(cursor, text + 3, out + 1, out), exception::InvalidArgument);
  // With no room and unread input the strict form could also report BufferOverflow; this pins that
  // the range check comes first.
  EXPECT_THROW(EncodeUtf8Range(cursor, text + 3, nullptr, nullptr, kRequireWholeInput),
               exception::InvalidArgument);
  EXPECT_EQ(cursor, text);
}

TEST(EncodeUtf8Range, NullOrEmptyInputOrOutputGivesZero) {
  const wchar_t text[] = L"abc";
  char out[4];
  const wchar_t* cursor = nullptr;
  EXPECT_EQ(EncodeUtf8Range(cursor, nullptr, out, out + 4), 0u);
  cursor = text;
  EXPECT_EQ(EncodeUtf8Range(cursor, text, out, out + 4), 0u);
  EXPECT_EQ(EncodeUtf8Range(cursor, text + 3, out, out), 0u);
  EXPECT_EQ(cursor, text);
  // Zero room is a valid range, so the plain form returns 0, but three values stay unread and the
  // strict form must throw.
  EXPECT_THROW(EncodeUtf8Range(cursor, text + 3, out, out, kRequireWholeInput),
               exception::BufferOverflow);
}

// A sequence that does not fit is not begun: the output ends after the
// last whole sequence and the cursor stays on the value that did not fit.
TEST(EncodeUtf8Range, StopsBeforeASequenceThatDoesNotFit) {
  const wchar_t text[] = {L'a', 0xE9, 0x20AC, static_cast<wchar_t>(0x80000000u), L'b'};
  const Bytes all = {'a', 0xC3, 0xA9, 0xE2, 0x82, 0xAC, '?', 'b'};
  // With room 2, 'a' takes one byte and 0xE9 would end at 3, so one byte is written and one value
  // consumed. With room 7 the unencodable value is consumed as a single "?", giving 7 bytes and 4
  // values.
  const struct {
    size_t room;
    size_t written;
    ptrdiff_t consumed;
  } cases[] = {{1, 1, 1}, {2, 1, 1}, {3, 3, 2}, {5, 3, 2}, {6, 6, 3}, {7, 7, 4}, {8, 8, 5}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.room);
    FilledOutputs outputs(c.room);
    outputs.Run([&](char* out, char* limit) {
      const wchar_t* cursor = text;
      EXPECT_EQ(EncodeUtf8Range(cursor, text + 5, out, limit), c.written);
      EXPECT_EQ(cursor - text, c.consumed);
    });
    outputs.Expect(Bytes(all.begin(), all.begin() + c.written));

    FilledOutputs strict(c.room);
    strict.Run([&](char* out, char* limit) {
      const wchar_t* cursor = text;
      // Only room 8 lets the cursor reach the end; the smaller rooms leave input over and must
      // throw.
      if (c.consumed == 5) {
        EXPECT_EQ(EncodeUtf8Range(cursor, text + 5, out, limit, kRequireWholeInput), 8u);
      } else {
        EXPECT_THROW(EncodeUtf8Range(cursor, text + 5, out, limit, kRequireWholeInput),
                     exception::BufferOverflow);
      }
    });
  }
}

// The ASCII block path must stop exactly at the output limit.
TEST(EncodeUtf8Range, AsciiBlocksStopAtTheLimit) {
  const std::wstring text(20, L'x');
  // Goes one past the text length, so the stop is caused by the output limit below 20 and by the
  // end of input from 20 on.
  for (size_t room = 0; room <= 21; ++room) {
    SCOPED_TRACE(room);
    FilledOutputs outputs(room);
    const size_t expected = std::min<size_t>(room, 20);
    outputs.Run([&](char* out, char* limit) {
      const wchar_t* cursor = text.data();
      EXPECT_EQ(EncodeUtf8Range(cursor, text.data() + 20, out, limit), expected);
      EXPECT_EQ(static_cast<size_t>(cursor - text.data()), expected);
    });
    outputs.Expect(Bytes(expected, 'x'));
  }
}

// Long texts go through a block-wise kernel: every value of the tables at
// every offset of a long ASCII text must come out as it does alone.
TEST(WideToUtf8, EncodesEveryValueAtEveryOffsetOfALongText) {
  constexpr size_t kLength = 800;
  std::vector<EncodeCase> cases(std::begin(kEncodable), std::end(kEncodable));
  for (uint32_t value : kUnencodable) cases.push_back({value, {'?'}});
  for (const EncodeCase& c : cases) {
    SCOPED_TRACE(c.value);
    for (size_t offset = 0; offset < kLength; ++offset) {
      std::wstring text(kLength, L'a');
      text[offset] = static_cast<wchar_t>(c.value);
      // Expected output is the ASCII before the value, its own sequence, then the remaining ASCII.
      // The value 0x800 at offset 3 gives 3 + 3 + 796 = 802 bytes.
      Bytes expected(offset, 'a');
      expected.insert(expected.end(), c.bytes.begin(), c.bytes.end());
      expected.insert(expected.end(), kLength - offset - 1, 'a');
      ASSERT_EQ(Utf8Length(text.data(), text.data() + kLength, 0xFFFFFFFFu), expected.size());
      std::unique_ptr<char[]> utf8(WideToUtf8(text.data(), text.data() + kLength));
      // ASSERT ends the test at the first wrong offset, where EXPECT could print thousands of
      // failures.
      ASSERT_EQ(Bytes(utf8.get(), utf8.get() + expected.size()), expected) << "offset " << offset;
      ASSERT_EQ(utf8[expected.size()], 0);
    }
  }
}

// Long texts into outputs of sizes around the kernel's limits: exactly the
// longest prefix of whole sequences that fits, nothing written past the
// limit, and Utf8Length agrees for the same budget. One text is mixed, the
// other all six-byte sequences (the most output per element).
TEST(EncodeUtf8Range, LongTextStopsExactlyAtTheLimit) {
  const wchar_t kMix[] = {L'a', 0xE9, L'b', L'c', 0x20AC, L'd', 0x1F600, L'e', L'f', L'g',
                          0x200000, L'h', 0x4000000, L'i'};
  // Each round adds 34 elements encoding to 49 bytes, so the loop ends after 21 rounds with 714
  // elements and 1029 bytes.
  std::wstring mixed;
  while (mixed.size() < 700) mixed += std::wstring(kMix, kMix + 14) + std::wstring(20, L'z');
  const std::wstring longest(200, static_cast<wchar_t>(0x7FFFFFFF));
  for (const std::wstring& text : {mixed, longest}) {
    std::unique_ptr<char[]> all(WideToUtf8(text.data(), text.data() + text.size()));
    // strlen finds the true length only because neither text contains the value 0.
    const Bytes whole(all.get(), all.get() + std::strlen(all.get()));
    // Where each element's sequence ends in the whole output.
    std::vector<size_t> ends;
    size_t at = 0;
    for (wchar_t c : text) {
      // Adding the return value directly relies on both texts holding encodable values only;
      // kUtf8CannotEncode would corrupt the sums. The mixed text starts with the ends 1, 3, 4, 5,
      // 8.
      ends.push_back(at += static_cast<size_t>(EncodeUtf8(nullptr, nullptr, c, true)));
    }
    ASSERT_EQ(at, whole.size());
    std::vector<size_t> rooms = {0, 1, 5, 6, 7, whole.size() - 1, whole.size(), whole.size() + 1};
    // Consecutive sizes place the limit at each possible position within a sequence, including all
    // six remainders for the text of six-byte sequences.
    for (size_t room = 280; room <= 420; ++room) rooms.push_back(room);
    for (size_t room : rooms) {
      SCOPED_TRACE(room);
      // upper_bound counts the ends not greater than room, which is the number of whole sequences
      // that fit. For six-byte sequences and room 7 the ends 6, 12, ... give one element and 6
      // bytes.
      const size_t fits = std::upper_bound(ends.begin(), ends.end(), room) - ends.begin();
      const size_t bytes = fits == 0 ? 0 : ends[fits - 1];
      FilledOutputs outputs(room);
      outputs.Run([&](char* out, char* limit) {
        const wchar_t* cursor = text.data();
        EXPECT_EQ(EncodeUtf8Range(cursor, text.data() + text.size(), out, limit), bytes);
        EXPECT_EQ(static_cast<size_t>(cursor - text.data()), fits);
      });
      outputs.ExpectPrefix(Bytes(whole.begin(), whole.begin() + bytes));
      EXPECT_EQ(Utf8Length(text.data(), text.data() + text.size(), static_cast<uint32_t>(room)),
                bytes);
    }
  }
}

}  // namespace
}  // namespace ka::tav
