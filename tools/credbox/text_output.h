// Plain-text output of credbox: certificate texts made safe for a terminal,
// and aligned tables.
//
// Names in certificates are whatever bytes their issuer put there. Control
// characters (escape sequences included) are shown as \xNN so that a
// certificate cannot move the cursor or retitle the terminal of whoever
// lists the store; other bytes pass unchanged. Reentrant.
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
