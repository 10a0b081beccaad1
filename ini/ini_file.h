// One INI file and one section, over an IniDocument (ini/ini_document.h).
//
// The constructor loads the file; a missing or unreadable file leaves an
// empty document (IsLoaded() tells which). Every operation answers true
// only when the document layer reports success (1 for lookups and setters,
// 0 for saving), and never throws; only the constructor can throw, and only
// std::bad_alloc. An empty section argument stands for the fallback section
// "Vantree Works", an empty key for the fallback key "Default".
//
// An IniFile is private to its user; it has no lock.
#pragma once

#include <cstdint>
#include <vector>

#include "ini/ini_document.h"
#include "tav/string_base.h"

namespace ka::tav {

class IniFile {
public:
  IniFile(const NarrowString& path, const NarrowString& section);
  ~IniFile();
  IniFile(const IniFile&) = delete;
  IniFile& operator=(const IniFile&) = delete;

  // Whether the last load (or a later save) succeeded.
  bool IsLoaded() const { return loaded_; }
  const NarrowString& Path() const { return path_; }
  const NarrowString& Section() const { return section_; }

  bool GetUnsigned(const NarrowString& section, const NarrowString& key, uint32_t& value);
  bool GetSigned(const NarrowString& section, const NarrowString& key, int32_t& value);
  bool GetDouble(const NarrowString& section, const NarrowString& key, double& value);
  bool GetBool(const NarrowString& section, const NarrowString& key, bool& value);
  bool GetString(const NarrowString& section, const NarrowString& key, NarrowString& value);
  bool GetEscapedString(const NarrowString& section, const NarrowString& key, NarrowString& value);

  bool SetUnsigned(const NarrowString& section, const NarrowString& key, uint32_t value);
  bool SetSigned(const NarrowString& section, const NarrowString& key, int32_t value);
  bool SetDouble(const NarrowString& section, const NarrowString& key, double value);
  bool SetBool(const NarrowString& section, const NarrowString& key, bool value);
  bool SetQuotedString(const NarrowString& section, const NarrowString& key, const NarrowString& value);
  bool SetQuotedEscapedString(const NarrowString& section, const NarrowString& key,
                              const NarrowString& value);

  bool HasKey(const NarrowString& section, const NarrowString& key);
  bool RemoveKey(const NarrowString& section, const NarrowString& key);
  // The keys of the section in file order (empty when it is missing).
  std::vector<NarrowString> Keys(const NarrowString& section);

  // Writes the document to Path(); success also sets IsLoaded().
  bool Save();
  // Replaces the document by a freshly loaded one; returns IsLoaded().
  bool Reload();

  IniDocument& Document() { return document_; }

private:
  const char* SectionName(const NarrowString& section) const;
  const char* KeyName(const NarrowString& key) const;

  NarrowString fallbackSection_;
  NarrowString fallbackKey_;
  NarrowString section_;
  NarrowString path_;
  IniDocument document_;
  bool loaded_ = false;
};

}  // namespace ka::tav
