/*
 * Renders a Guid as its braced 38-character text and parses that text back. Both directions walk
 * the fields in the same order and with the same digit counts, so a change to one needs the
 * matching change in the other. Parsing checks the length once, then a forward-only reader throws
 * BadGuidString at the first misfit.
 */
#include "tav/guid.h"

#include "tav/exception.h"
#include "tav/string_base.h"

namespace ka::tav {

namespace {

const wchar_t kDigits[] = L"0123456789ABCDEF";

// Writes value as `digits` hexadecimal digits, most significant first.
wchar_t* PutHex(wchar_t* out, uint32_t value, int digits) {
  // Fills from the right, taking the lowest four bits each time: 0x1 with 4 digits gives 0001.
  // Bits beyond the requested digits are dropped.
  for (int i = digits - 1; i >= 0; --i) {
    out[i] = kDigits[value & 0xF];
    value >>= 4;
  }
  return out + digits;
}

// Reads the text form in order, throwing at the first character that does
// not fit.
class GuidReader {
public:
  explicit GuidReader(const wchar_t* text) : next_(text) {}

  void Expect(wchar_t c) {
    if (*next_++ != c) Fail();
  }

  uint32_t Hex(int digits) {
    uint32_t value = 0;
    // Eight digits exactly fill the 32 bits; 0AB0 accumulates as 0, 0xA, 0xAB, 0xAB0.
    for (int i = 0; i < digits; ++i) value = value << 4 | Digit(*next_++);
    return value;
  }

private:
  [[noreturn]] static void Fail() { KA_THROW(exception::BadGuidString()); }

  // Compares the whole wide character, so 0x130 is refused although its low byte is '0'.
  static uint32_t Digit(wchar_t c) {
    if (c >= L'0' && c <= L'9') return static_cast<uint32_t>(c - L'0');
    if (c >= L'a' && c <= L'f') return static_cast<uint32_t>(c - L'a' + 10);
    if (c >= L'A' && c <= L'F') return static_cast<uint32_t>(c - L'A' + 10);
    Fail();
  }

  const wchar_t* next_;
};

}  // namespace

WideString Guid::ToString() const {
  // Exactly 38 characters with no terminator, which is why the length is passed explicitly below.
  wchar_t text[kTextLength];
  wchar_t* out = text;
  *out++ = L'{';
  out = PutHex(out, time_low, 8);
  *out++ = L'-';
  out = PutHex(out, time_mid, 4);
  *out++ = L'-';
  out = PutHex(out, time_hi_and_version, 4);
  *out++ = L'-';
  out = PutHex(out, clock_seq_hi_and_reserved, 2);
  out = PutHex(out, clock_seq_low, 2);
  *out++ = L'-';
  for (uint8_t byte : node) out = PutHex(out, byte, 2);
  *out++ = L'}';
  return WideString(text, kTextLength);
}

Guid Guid::FromString(const WideString& text) {
  if (text.Length() != kTextLength) KA_THROW(exception::BadGuidString());
  // The length is checked first, so the reader stays inside the text.
  GuidReader reader(text.CStr());
  Guid guid;
  reader.Expect(L'{');
  guid.time_low = reader.Hex(8);
  reader.Expect(L'-');
  // Four digits give at most 0xFFFF, so the narrowing loses nothing.
  guid.time_mid = static_cast<uint16_t>(reader.Hex(4));
  reader.Expect(L'-');
  guid.time_hi_and_version = static_cast<uint16_t>(reader.Hex(4));
  reader.Expect(L'-');
  guid.clock_seq_hi_and_reserved = static_cast<uint8_t>(reader.Hex(2));
  guid.clock_seq_low = static_cast<uint8_t>(reader.Hex(2));
  reader.Expect(L'-');
  for (uint8_t& byte : guid.node) byte = static_cast<uint8_t>(reader.Hex(2));
  reader.Expect(L'}');
  return guid;
}

}  // namespace ka::tav
