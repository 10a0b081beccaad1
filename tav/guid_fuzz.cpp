// Fuzz target for the Guid text parser.
//
// The first input byte chooses how the rest becomes wide text: one byte per
// character, or four bytes per character (any 32-bit value, so that
// characters whose low byte looks like a digit are tried). A text that parses
// must render back as itself with its letters in upper case and parse again
// to the same value; any other outcome than BadGuidString aborts.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "tav/exception.h"
#include "tav/guid.h"
#include "tav/string_base.h"

namespace {

using ka::tav::Guid;
using ka::tav::WideString;

std::vector<wchar_t> WideText(const uint8_t* data, size_t size) {
  std::vector<wchar_t> text;
  if (size == 0) return text;
  const bool fourBytes = (data[0] & 1) != 0;
  ++data;
  --size;
  if (fourBytes) {
    for (size_t i = 0; i + 4 <= size; i += 4) {
      uint32_t value;
      std::memcpy(&value, data + i, 4);
      text.push_back(static_cast<wchar_t>(value));
    }
  } else {
    for (size_t i = 0; i < size; ++i) text.push_back(static_cast<wchar_t>(data[i]));
  }
  return text;
}

wchar_t AsciiUpper(wchar_t c) { return c >= L'a' && c <= L'z' ? c - L'a' + L'A' : c; }

void Check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::vector<wchar_t> chars = WideText(data, size);
  const WideString text(chars.data(), static_cast<uint32_t>(chars.size()));
  Guid guid;
  try {
    guid = Guid::FromString(text);
  } catch (const ka::tav::exception::BadGuidString&) {
    return 0;
  }
  const WideString rendered = guid.ToString();
  Check(rendered.Length() == Guid::kTextLength && text.Length() == Guid::kTextLength);
  for (uint32_t i = 0; i < text.Length(); ++i) Check(rendered[i] == AsciiUpper(text[i]));
  Check(Guid::FromString(rendered) == guid);
  return 0;
}
