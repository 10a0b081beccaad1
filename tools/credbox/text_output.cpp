/*
 * Escapes control and direction-changing characters in text and lays rows out as aligned columns.
 * Printable walks the bytes from left to right, handling ASCII itself and asking DecodeUtf8 about
 * bytes from 0x80 up; the answer decides between copying and escaping. TextTable keeps cells that
 * AddRow has already escaped, so Render measures and pads the text as it will be shown.
 */
#include "tools/credbox/text_output.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>

namespace ka::credbox::cli {
namespace {

size_t DisplayWidth(const std::string& text) {
  // UTF-8 continuation bytes take no column of their own.
  return static_cast<size_t>(std::count_if(text.begin(), text.end(), [](char c) {
    return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  }));
}

}  // namespace

namespace {

// The code point of the well-formed UTF-8 sequence at text[at] and its
// length, or length 0 when none starts there.
//   U+0080-U+07FF    110xxxxx 10xxxxxx
//   U+0800-U+FFFF    1110xxxx 10xxxxxx 10xxxxxx (no surrogates)
//   U+10000-U+10FFFF 11110xxx 10xxxxxx 10xxxxxx 10xxxxxx
struct Decoded {
  uint32_t codePoint;
  size_t length;
};

Decoded DecodeUtf8(const std::string& text, size_t at) {
  auto byte = [&](size_t i) { return static_cast<uint32_t>(static_cast<unsigned char>(text[i])); };
  uint32_t first = byte(at);
  // C0 and C1 could only begin overlong forms, and F5 and above would pass U+10FFFF, so neither
  // counts as a lead byte; nor does a continuation byte.
  size_t length = first >= 0xF0 && first <= 0xF4 ? 4 : first >= 0xE0 ? (first < 0xF0 ? 3 : 0) : first >= 0xC2 ? 2 : 0;
  if (length == 0 || at + length > text.size()) return {0, 0};
  // Keeps the payload bits of the lead byte: for E2 82 AC the mask is 0x0F, leaving 2, and the
  // loop builds 0x82 and then 0x20AC.
  uint32_t codePoint = first & (0x7F >> length);
  for (size_t i = 1; i < length; ++i) {
    if ((byte(at + i) & 0xC0) != 0x80) return {0, 0};
    codePoint = (codePoint << 6) | (byte(at + i) & 0x3F);
  }
  // Indexed by length: the smallest code point that needs that many bytes. E0 80 80 decodes to 0,
  // below 0x800, and is refused as overlong.
  const uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
  if (codePoint < least[length] || codePoint > 0x10FFFF || (codePoint >= 0xD800 && codePoint <= 0xDFFF))
    return {0, 0};
  return {codePoint, length};
}

bool IsEscapedCodePoint(uint32_t c) {
  return (c >= 0x80 && c <= 0x9F) || (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

}  // namespace

std::string Printable(const std::string& text) {
  std::string out;
  for (size_t at = 0; at < text.size();) {
    auto byte = static_cast<unsigned char>(text[at]);
    char escape[16];
    if (byte < 0x80) {
      // The backslash is escaped too, so that a literal "\x1B" in the input cannot be mistaken for
      // an escape written here.
      if (byte < 0x20 || byte == 0x7F || byte == '\\') {
        std::snprintf(escape, sizeof escape, "\\x%02X", byte);
        out += escape;
      } else {
        out += text[at];
      }
      ++at;
      continue;
    }
    Decoded decoded = DecodeUtf8(text, at);
    if (decoded.length == 0) {
      if (byte <= 0x9F) {
        std::snprintf(escape, sizeof escape, "\\x%02X", byte);
        out += escape;
      } else {
        out += text[at];
      }
      // Only the one byte is consumed, so the bytes after it are examined afresh: in a cut E2 80,
      // E2 is copied and 80 then becomes \x80.
      ++at;
    } else if (IsEscapedCodePoint(decoded.codePoint)) {
      std::snprintf(escape, sizeof escape, "\\u%04X", static_cast<unsigned>(decoded.codePoint));
      out += escape;
      at += decoded.length;
    } else {
      out.append(text, at, decoded.length);
      at += decoded.length;
    }
  }
  return out;
}

void TextTable::AddRow(const std::vector<std::string>& cells) {
  std::vector<std::string> row;
  for (const std::string& cell : cells) row.push_back(Printable(cell));
  rows_.push_back(std::move(row));
}

std::string TextTable::Render() const {
  std::vector<size_t> widths;
  for (const auto& row : rows_) {
    // Rows may differ in length; the longest one sets the number of columns.
    if (widths.size() < row.size()) widths.resize(row.size(), 0);
    for (size_t i = 0; i < row.size(); ++i) widths[i] = std::max(widths[i], DisplayWidth(row[i]));
  }
  std::string out;
  for (const auto& row : rows_) {
    std::string line;
    for (size_t i = 0; i < row.size(); ++i) {
      line += row[i];
      // The subtraction cannot wrap, since widths[i] is the maximum over the same rows: a cell of
      // 3 in a column of 5 gets 4 spaces.
      if (i + 1 < row.size()) line.append(widths[i] - DisplayWidth(row[i]) + 2, ' ');
    }
    while (!line.empty() && line.back() == ' ') line.pop_back();
    out += line + "\n";
  }
  return out;
}

}  // namespace ka::credbox::cli
