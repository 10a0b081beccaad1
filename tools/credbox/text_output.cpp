/*
 * Escapes control bytes in text and lays out rows of such text in aligned columns. Added rows are
 * escaped before they are stored, so Render measures exactly what it prints. It passes over the
 * rows twice: once to find the column widths, once to pad.
 */
#include "tools/credbox/text_output.h"

#include <algorithm>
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

std::string Printable(const std::string& text) {
  std::string out;
  for (char c : text) {
    auto byte = static_cast<unsigned char>(c);
    // The backslash is escaped as well, so that a real ESC byte, shown as \x1B, differs from those
    // four characters typed in a name, shown as \x5Cx1B.
    if (byte < 0x20 || byte == 0x7F || c == '\\') {
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\x%02X", byte);
      out += escape;
    } else {
      out += c;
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
    // Rows may differ in length; the widest decides the number of columns.
    if (widths.size() < row.size()) widths.resize(row.size(), 0);
    for (size_t i = 0; i < row.size(); ++i) widths[i] = std::max(widths[i], DisplayWidth(row[i]));
  }
  std::string out;
  for (const auto& row : rows_) {
    std::string line;
    for (size_t i = 0; i < row.size(); ++i) {
      line += row[i];
      if (i + 1 < row.size()) line.append(widths[i] - DisplayWidth(row[i]) + 2, ' ');
    }
    while (!line.empty() && line.back() == ' ') line.pop_back();
    out += line + "\n";
  }
  return out;
}

}  // namespace ka::credbox::cli
