// Plain-text output of credbox: certificate texts made safe for a terminal,
// and aligned tables.
//
// Names in certificates are whatever bytes their issuer put there. Control
// characters are escaped so that a certificate cannot move the cursor,
// retitle the terminal of whoever lists the store, or turn the text that
// follows around:
//   bytes below 0x20, 0x7F and '\'        \xNN
//   C1 controls U+0080-U+009F (C2 80-C2 9F)  \u0080-\u009F
//   bidirectional embeddings and overrides
//   U+202A-U+202E, isolates U+2066-U+2069  \u202A-\u202E, \u2066-\u2069
//   a byte 0x80-0x9F outside a valid UTF-8 sequence (a C1 control to a
//   terminal that reads 8-bit text)        \xNN
// Everything else passes unchanged. Reentrant.
#pragma once

#include <string>
#include <vector>

namespace ka::credbox::cli {

std::string Printable(const std::string& text);

// Columns separated by two spaces, each as wide as its widest cell (counted
// in UTF-8 characters); the last column is not padded.
class TextTable {
public:
  explicit TextTable(std::vector<std::string> header) { rows_.push_back(std::move(header)); }
  // Cells are made Printable here.
  void AddRow(const std::vector<std::string>& cells);
  std::string Render() const;

private:
  std::vector<std::vector<std::string>> rows_;
};

}  // namespace ka::credbox::cli
