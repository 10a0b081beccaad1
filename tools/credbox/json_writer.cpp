#include "tools/credbox/json_writer.h"

#include <cstdio>

namespace ka::credbox::cli {
namespace {

// Length of the well-formed UTF-8 sequence at text[i], or 0 when the byte
// there does not start one (overlong forms, surrogates and values above
// U+10FFFF are not well-formed).
size_t Utf8SequenceLength(const std::string& text, size_t i) {
  auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
  unsigned char lead = byte(i);
  size_t length = 0;
  unsigned char low = 0x80, high = 0xBF;  // range of the second byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  if (i + length > text.size()) return 0;
  if (byte(i + 1) < low || byte(i + 1) > high) return 0;
  for (size_t k = 2; k < length; ++k) {
    if (byte(i + k) < 0x80 || byte(i + k) > 0xBF) return 0;
  }
  return length;
}

void AppendUnicodeEscape(std::string& out, unsigned value) {
  char escape[8];
  std::snprintf(escape, sizeof escape, "\\u%04X", value);
  out += escape;
}

}  // namespace

std::string JsonQuote(const std::string& text) {
  std::string out = "\"";
  for (size_t i = 0; i < text.size();) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
      ++i;
    } else if (c == '\n') {
      out += "\\n";
      ++i;
    } else if (c == '\t') {
      out += "\\t";
      ++i;
    } else if (c < 0x20 || c == 0x7F) {
      AppendUnicodeEscape(out, c);
      ++i;
    } else if (c < 0x80) {
      out += static_cast<char>(c);
      ++i;
    } else if (size_t length = Utf8SequenceLength(text, i)) {
      out.append(text, i, length);
      i += length;
    } else {
      AppendUnicodeEscape(out, c);
      ++i;
    }
  }
  out += '"';
  return out;
}

void JsonWriter::Key(const std::string& name) {
  StartValue();
  text_ += JsonQuote(name);
  text_ += ": ";
  afterKey_ = true;
}

void JsonWriter::String(const std::string& value) {
  StartValue();
  text_ += JsonQuote(value);
}

void JsonWriter::Number(int64_t value) {
  StartValue();
  text_ += std::to_string(value);
}

void JsonWriter::Null() {
  StartValue();
  text_ += "null";
}

void JsonWriter::Bool(bool value) {
  StartValue();
  text_ += value ? "true" : "false";
}

std::string JsonWriter::Text() const { return levels_.empty() ? text_ + "\n" : text_; }

void JsonWriter::Open(char bracket) {
  StartValue();
  text_ += bracket;
  levels_.push_back({bracket == '{' ? '}' : ']', true});
}

void JsonWriter::Close(char bracket) {
  if (levels_.empty() || levels_.back().close != bracket) return;
  bool empty = levels_.back().empty;
  levels_.pop_back();
  if (!empty) NewLine();
  text_ += bracket;
}

void JsonWriter::StartValue() {
  if (afterKey_) {
    afterKey_ = false;
    return;
  }
  if (levels_.empty()) return;
  if (!levels_.back().empty) text_ += ',';
  levels_.back().empty = false;
  NewLine();
}

void JsonWriter::NewLine() {
  text_ += '\n';
  text_.append(2 * levels_.size(), ' ');
}

}  // namespace ka::credbox::cli
