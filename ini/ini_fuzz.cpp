// Fuzz target for the INI parser: any bytes in, no crash, no leak, no read
// past the buffer. The first byte chooses the read settings, the second the
// write settings; the rest is the file. Each document is also formatted and
// parsed again, and escaping must give back what it was given.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "ini/ini_document.h"

namespace {

using ka::tav::IniDocument;

// Every typed getter on the first keys of each section (lookups are linear,
// so all keys of a long input would make each run quadratic).
void ReadEverything(IniDocument& doc) {
  constexpr int kKeysPerSection = 8;
  for (int s = 1; s <= doc.CountSections(); ++s) {
    const char* section = nullptr;
    if (doc.SectionAt(s, &section) != ka::tav::kIniFound) __builtin_trap();
    const std::string name = section;
    const int count = doc.CountKeys(name.c_str());
    const int keys = count < kKeysPerSection ? count : kKeysPerSection;
    for (int k = 1; k <= keys; ++k) {
      const char* key = nullptr;
      if (doc.KeyAt(name.c_str(), k, &key) != ka::tav::kIniFound) continue;
      const std::string keyName = key;
      const char* text = nullptr;
      size_t length = 0;
      uint32_t u;
      int32_t i;
      double d;
      bool b;
      doc.GetValueText(name.c_str(), keyName.c_str(), &text);
      doc.GetEscapedString(name.c_str(), keyName.c_str(), &text, &length);
      doc.GetUnsigned(name.c_str(), keyName.c_str(), &u);
      doc.GetSigned(name.c_str(), keyName.c_str(), &i);
      doc.GetDouble(name.c_str(), keyName.c_str(), &d);
      doc.GetBool(name.c_str(), keyName.c_str(), &b);
    }
  }
}

// Escaping and unescaping are inverse, up to the blanks the setter trims.
void CheckEscaping(IniDocument& doc) {
  const char* section = nullptr;
  const char* key = nullptr;
  const char* value = nullptr;
  if (doc.SectionAt(1, &section) != ka::tav::kIniFound) return;
  const std::string name = section;
  if (doc.KeyAt(name.c_str(), 1, &key) != ka::tav::kIniFound) return;
  const std::string keyName = key;
  if (doc.GetValueText(name.c_str(), keyName.c_str(), &value) != ka::tav::kIniFound) return;
  std::string original = value;
  while (!original.empty() && original.back() == ' ') original.pop_back();
  original.erase(0, original.find_first_not_of(' ') == std::string::npos ? original.size()
                                                                          : original.find_first_not_of(' '));
  IniDocument scratch;
  if (scratch.SetQuotedEscapedString("F", "k", value) != ka::tav::kIniFound) __builtin_trap();
  const char* decoded = nullptr;
  size_t length = 0;
  if (scratch.GetEscapedString("F", "k", &decoded, &length) != ka::tav::kIniFound) __builtin_trap();
  if (std::string(decoded, length) != original) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) {
    IniDocument doc;
    doc.LoadFromBuffer(data, size);
    return 0;
  }
  const uint8_t readSettings = data[0], writeSettings = data[1];
  IniDocument doc;
  doc.SetReadFlags(readSettings & 0x1F);
  doc.SetMergeDuplicates((readSettings & 0x20) == 0);
  doc.SetCaseSensitiveNames((readSettings & 0x40) != 0);
  doc.SetWriteOptions(16 + (writeSettings & 0x3F), (writeSettings & 0x40) ? ',' : 0,
                      (writeSettings & 0x80) ? 0x19 : 0x08);
  doc.LoadFromBuffer(data + 2, size - 2);
  ReadEverything(doc);
  CheckEscaping(doc);

  std::string text;
  if (doc.Format(&text) == ka::tav::kIniSuccess) {
    IniDocument again;
    again.SetReadFlags(readSettings & 0x1F);
    again.LoadFromBuffer(text.data(), text.size());
    ReadEverything(again);
  }
  doc.RemoveKey("a", "b");
  doc.RemoveSection("a");
  return 0;
}
