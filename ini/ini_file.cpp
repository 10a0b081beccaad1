/*
 * Gives typed access to an INI document held in memory. Each lookup or edit resolves its section
 * and key arguments through SectionName and KeyName, passes them to the document and reduces the
 * result code to a bool. The constructor and Reload read from path_ and Save writes to it, so
 * edits stay in memory until Save is called.
 */
#include "ini/ini_file.h"

#include <new>

namespace ka::tav {

// The section given here is only kept for Section(). An empty section argument in a later call
// resolves to "Vantree Works", not to this one.
IniFile::IniFile(const NarrowString& path, const NarrowString& section)
    : fallbackSection_("Vantree Works"), fallbackKey_("Default"), section_(section), path_(path) {
  loaded_ = document_.Load(path_.CStr()) == kIniSuccess;
}

IniFile::~IniFile() = default;

// Both branches of the conditional are lvalues of the same type, so no temporary is made and the
// pointer belongs to the caller's string or to the member. It must not outlive or be kept across a
// change of that string.
const char* IniFile::SectionName(const NarrowString& section) const {
  return (section.IsEmpty() ? fallbackSection_ : section).CStr();
}

const char* IniFile::KeyName(const NarrowString& key) const {
  return (key.IsEmpty() ? fallbackKey_ : key).CStr();
}

bool IniFile::GetUnsigned(const NarrowString& section, const NarrowString& key, uint32_t& value) {
  return document_.GetUnsigned(SectionName(section), KeyName(key), &value) == kIniFound;
}

bool IniFile::GetSigned(const NarrowString& section, const NarrowString& key, int32_t& value) {
  return document_.GetSigned(SectionName(section), KeyName(key), &value) == kIniFound;
}

bool IniFile::GetDouble(const NarrowString& section, const NarrowString& key, double& value) {
  return document_.GetDouble(SectionName(section), KeyName(key), &value) == kIniFound;
}

bool IniFile::GetBool(const NarrowString& section, const NarrowString& key, bool& value) {
  return document_.GetBool(SectionName(section), KeyName(key), &value) == kIniFound;
}

bool IniFile::GetString(const NarrowString& section, const NarrowString& key, NarrowString& value) {
  const char* text = nullptr;
  // A miss returns before Assign, so the caller's value keeps its old content.
  if (document_.GetString(SectionName(section), KeyName(key), &text) != kIniFound) return false;
  // Running out of memory also ends as false, so false does not prove that the key is missing.
  try {
    value.Assign(text);
    return true;
  } catch (const std::bad_alloc&) {
    return false;
  }
}

bool IniFile::GetEscapedString(const NarrowString& section, const NarrowString& key,
                               NarrowString& value) {
  const char* text = nullptr;
  size_t length = 0;
  if (document_.GetEscapedString(SectionName(section), KeyName(key), &text, &length) != kIniFound)
    return false;
  try {
    // The decoded text may hold 0 bytes (\x00).
    value.Assign(text, static_cast<uint32_t>(length));
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

bool IniFile::SetUnsigned(const NarrowString& section, const NarrowString& key, uint32_t value) {
  return document_.SetUnsigned(SectionName(section), KeyName(key), value) == kIniFound;
}

bool IniFile::SetSigned(const NarrowString& section, const NarrowString& key, int32_t value) {
  return document_.SetSigned(SectionName(section), KeyName(key), value) == kIniFound;
}

bool IniFile::SetDouble(const NarrowString& section, const NarrowString& key, double value) {
  return document_.SetDouble(SectionName(section), KeyName(key), value) == kIniFound;
}

bool IniFile::SetBool(const NarrowString& section, const NarrowString& key, bool value) {
  return document_.SetBool(SectionName(section), KeyName(key), value) == kIniFound;
}

bool IniFile::SetQuotedString(const NarrowString& section, const NarrowString& key,
                              const NarrowString& value) {
  return document_.SetQuotedString(SectionName(section), KeyName(key), value.CStr()) == kIniFound;
}

// Escapes the text as well as quoting it: a tab character is saved as a backslash and a t.
bool IniFile::SetQuotedEscapedString(const NarrowString& section, const NarrowString& key,
                                     const NarrowString& value) {
  return document_.SetQuotedEscapedString(SectionName(section), KeyName(key), value.CStr()) ==
         kIniFound;
}

bool IniFile::HasKey(const NarrowString& section, const NarrowString& key) {
  return document_.HasKey(SectionName(section), KeyName(key)) == kIniFound;
}

bool IniFile::RemoveKey(const NarrowString& section, const NarrowString& key) {
  return document_.RemoveKey(SectionName(section), KeyName(key)) == kIniFound;
}

std::vector<NarrowString> IniFile::Keys(const NarrowString& section) {
  std::vector<NarrowString> keys;
  const char* name = SectionName(section);
  try {
    const int count = document_.CountKeys(name);
    // Positions count from 1, so a section with three keys is read at 1, 2 and 3.
    for (int position = 1; position <= count; ++position) {
      const char* key = nullptr;
      if (document_.KeyAt(name, position, &key) == kIniFound) keys.emplace_back(key);
    }
  } catch (const std::bad_alloc&) {
    // Drops the keys gathered so far, so a caller gets the full list or an empty one, not a
    // cut-off one.
    keys.clear();
  }
  return keys;
}

bool IniFile::Save() {
  // A failed save leaves loaded_ as it was.
  if (document_.Save(path_.CStr()) != kIniSuccess) return false;
  loaded_ = true;
  return true;
}

bool IniFile::Reload() {
  IniDocument fresh;
  loaded_ = fresh.Load(path_.CStr()) == kIniSuccess;
  // The swap happens even when the load failed, so unsaved edits are lost either way.
  document_ = std::move(fresh);
  return loaded_;
}

}  // namespace ka::tav
