// A small writer of JSON text for the tool's --json output.
//
// Strings from certificates are bytes as the certificate stored them, not
// necessarily UTF-8. Every output is valid UTF-8 JSON all the same: '"',
// '\' and control characters are escaped, well-formed UTF-8 sequences pass
// unchanged, and each byte that is not part of one is written as the code
// point of the same value (its Latin-1 reading, \u00XX), so nothing is lost
// or merged.
//
// The writer indents by two spaces per level and puts the commas itself; the
// caller only has to pair Begin and End calls. Not thread-safe; one writer
// per output.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace ka::credbox::cli {

// `text` as a JSON string literal, quotes included.
std::string JsonQuote(const std::string& text);

class JsonWriter {
public:
  void BeginObject() { Open('{'); }
  void EndObject() { Close('}'); }
  void BeginArray() { Open('['); }
  void EndArray() { Close(']'); }

  // Names the next member of the current object.
  void Key(const std::string& name);

  void String(const std::string& value);
  void Number(int64_t value);
  void Null();
  void Bool(bool value);

  // Key followed by its value.
  void Field(const std::string& name, const std::string& value) {
    Key(name);
    String(value);
  }
  void Field(const std::string& name, int64_t value) {
    Key(name);
    Number(value);
  }
  void Field(const std::string& name, bool value) {
    Key(name);
    Bool(value);
  }
  // Without this, a string literal would choose the bool overload.
  void Field(const std::string& name, const char* value) { Field(name, std::string(value)); }

  // The text so far, with a final line break once everything is closed.
  std::string Text() const;

private:
  struct Level {
    char close;
    bool empty;
  };

  void Open(char bracket);
  void Close(char bracket);
  // Separates and indents before a value (not after a key).
  void StartValue();
  void NewLine();

  std::string text_;
  std::vector<Level> levels_;
  bool afterKey_ = false;
};

}  // namespace ka::credbox::cli
