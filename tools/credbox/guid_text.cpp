/*
 * Converts a Guid to its braced text and back, working on the numeric value of each field, so that
 * the byte order of the host plays no part. ParseGuid checks the whole text before it reads a
 * digit, because TakeHex does no checks of its own.
 */
#include "tools/credbox/guid_text.h"

#include <cstdint>

namespace ka::credbox::cli {
namespace {

// Positions of the separators; every other position holds one digit.
constexpr size_t kLength = tav::Guid::kTextLength;
// The opening brace is position 0, so eight digits put the first dash at 9, and each group of four
// puts the next one five further on.
bool IsDashPosition(size_t i) { return i == 9 || i == 14 || i == 19 || i == 24; }

// Writes the highest digit first and keeps leading zeros: 0x12 with 4 digits gives 0012.
void PutHex(std::string& out, uint32_t value, int digits) {
  static const char kDigits[] = "0123456789ABCDEF";
  for (int i = digits - 1; i >= 0; --i) out += kDigits[(value >> (4 * i)) & 0xF];
}

int DigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads `digits` hexadecimal digits at `position`, skipping dashes.
uint32_t TakeHex(const std::string& text, size_t& position, int digits) {
  uint32_t value = 0;
  for (int i = 0; i < digits; ++i) {
    // One test per digit is enough, since no two dashes are adjacent: after time_low the position
    // is 9, a dash, and reading goes on at 10.
    if (IsDashPosition(position)) ++position;
    value = value << 4 | static_cast<uint32_t>(DigitValue(text[position++]));
  }
  return value;
}

}  // namespace

std::string FormatGuid(const tav::Guid& guid) {
  std::string text;
  text.reserve(kLength);
  text += '{';
  PutHex(text, guid.time_low, 8);
  text += '-';
  PutHex(text, guid.time_mid, 4);
  text += '-';
  PutHex(text, guid.time_hi_and_version, 4);
  text += '-';
  PutHex(text, guid.clock_seq_hi_and_reserved, 2);
  PutHex(text, guid.clock_seq_low, 2);
  text += '-';
  for (uint8_t byte : guid.node) PutHex(text, byte, 2);
  text += '}';
  return text;
}

bool ParseGuid(const std::string& text, tav::Guid& guid) {
  // The length is tested first, because front() and back() need a string that is not empty.
  if (text.size() != kLength || text.front() != '{' || text.back() != '}') return false;
  for (size_t i = 1; i + 1 < kLength; ++i) {
    bool valid = IsDashPosition(i) ? text[i] == '-' : DigitValue(text[i]) >= 0;
    if (!valid) return false;
  }
  size_t position = 1;
  tav::Guid parsed;
  parsed.time_low = TakeHex(text, position, 8);
  parsed.time_mid = static_cast<uint16_t>(TakeHex(text, position, 4));
  parsed.time_hi_and_version = static_cast<uint16_t>(TakeHex(text, position, 4));
  parsed.clock_seq_hi_and_reserved = static_cast<uint8_t>(TakeHex(text, position, 2));
  parsed.clock_seq_low = static_cast<uint8_t>(TakeHex(text, position, 2));
  for (uint8_t& byte : parsed.node) byte = static_cast<uint8_t>(TakeHex(text, position, 2));
  guid = parsed;
  return true;
}

}  // namespace ka::credbox::cli
