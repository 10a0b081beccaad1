// Fuzz target for the UTF-8 codec.
//
// The input, copied into a heap block of exactly its size (so that
// AddressSanitizer catches any read past its end), is decoded three ways:
// counting, the whole-buffer decoder and a step-by-step DecodeUtf8 walk,
// which must agree on whether it is valid and on every code point. Valid
// input must re-encode to exactly the same bytes (the decoder accepts only
// shortest forms), also through the range codecs with small output blocks.
// The same bytes read as 32-bit values are encoded and decoded back: every
// value below 0x80000000 must survive, every other one become "?".
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "tav/exception.h"
#include "tav/utf8_to_wide.h"
#include "tav/wide_to_utf8.h"

namespace {

using ka::tav::exception::InvalidSequence;

void Require(bool condition) {
  if (!condition) std::abort();
}

// Walks the input with DecodeUtf8; false when a sequence is invalid.
bool Walk(const char* first, const char* last, std::vector<wchar_t>& points) {
  try {
    for (const char* p = first; p < last;) {
      wchar_t point = 0;
      const uint32_t length = ka::tav::DecodeUtf8(p, last, false, &point);
      Require(length >= 1 && length <= 6 && length <= static_cast<size_t>(last - p));
      Require(ka::tav::DecodeUtf8(p, last, true, nullptr) == length);
      points.push_back(point);
      p += length;
    }
    return true;
  } catch (const InvalidSequence&) {
    return false;
  }
}

void CheckDecoding(const char* first, const char* last) {
  const auto size = static_cast<uint32_t>(last - first);
  std::vector<wchar_t> points;
  const bool valid = Walk(first, last, points);
  if (!valid) {
    bool counted = true;
    try {
      ka::tav::CountUtf8CodePoints(first, last);
    } catch (const InvalidSequence&) {
      counted = false;
    }
    Require(!counted);
    bool decoded = true;
    try {
      delete[] ka::tav::Utf8ToWide(first, size);
    } catch (const InvalidSequence&) {
      decoded = false;
    }
    Require(!decoded);
    return;
  }

  const uint32_t count = ka::tav::CountUtf8CodePoints(first, last);
  Require(count == points.size());
  std::unique_ptr<wchar_t[]> wide(ka::tav::Utf8ToWide(first, size));
  Require(std::equal(points.begin(), points.end(), wide.get()));
  Require(wide[count] == 0);

  // Back to UTF-8: the very same bytes.
  Require(ka::tav::Utf8Length(wide.get(), wide.get() + count, 0xFFFFFFFFu) == size);
  std::unique_ptr<char[]> utf8(ka::tav::WideToUtf8(wide.get(), wide.get() + count));
  Require(std::equal(first, last, utf8.get()) && utf8[size] == 0);

  // The range codecs in small blocks give the same results.
  const size_t block = 1 + (size > 0 ? static_cast<uint8_t>(first[0]) % 9 : 0);
  std::vector<wchar_t> pieces;
  std::unique_ptr<wchar_t[]> wideBlock(new wchar_t[block]);
  for (const char* cursor = first; cursor < last;) {
    const uint32_t n = ka::tav::DecodeUtf8Range(cursor, last, wideBlock.get(), wideBlock.get() + block);
    Require(n >= 1 && n <= block);
    pieces.insert(pieces.end(), wideBlock.get(), wideBlock.get() + n);
  }
  Require(pieces == points);

  std::vector<char> bytes;
  std::unique_ptr<char[]> byteBlock(new char[block + 5]);  // room for any one sequence
  const wchar_t* end = wide.get() + count;
  for (const wchar_t* cursor = wide.get(); cursor < end;) {
    const uint32_t n = ka::tav::EncodeUtf8Range(cursor, end, byteBlock.get(), byteBlock.get() + block + 5);
    Require(n >= 1 && n <= block + 5);
    bytes.insert(bytes.end(), byteBlock.get(), byteBlock.get() + n);
  }
  Require(bytes == std::vector<char>(first, last));
}

void CheckEncoding(const uint8_t* data, size_t size) {
  const size_t count = size / sizeof(wchar_t);
  std::unique_ptr<wchar_t[]> wide(new wchar_t[count]);
  std::memcpy(wide.get(), data, count * sizeof(wchar_t));
  const uint32_t length = ka::tav::Utf8Length(wide.get(), wide.get() + count, 0xFFFFFFFFu);
  std::unique_ptr<char[]> utf8(ka::tav::WideToUtf8(wide.get(), wide.get() + count));
  Require(std::strlen(utf8.get()) <= length && utf8[length] == 0);
  std::unique_ptr<wchar_t[]> back(ka::tav::Utf8ToWide(utf8.get(), length));
  for (size_t i = 0; i < count; ++i) {
    const bool encodable = static_cast<uint32_t>(wide[i]) < 0x80000000u;
    Require(back[i] == (encodable ? wide[i] : L'?'));
  }
  Require(back[count] == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1u << 20)) return 0;
  std::unique_ptr<char[]> input(new char[size]);
  if (size > 0) std::memcpy(input.get(), data, size);
  CheckDecoding(input.get(), input.get() + size);
  CheckEncoding(data, size);
  return 0;
}
