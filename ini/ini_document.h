// The document layer of the INI library: a parsed INI file in memory, typed
// lookups, setters and saving.
//
// Contract: no operation throws (running out of memory gives -12). Every
// operation returns an integer status:
//   1   done or found,
//   0   not found (for loading and saving: success),
//   < 0 an error, one of the kIniError* codes below.
// A failed parse leaves the document holding what was read before the error.
// Pointers handed out (values, keys, the escaped-string result) stay valid
// until the document is next changed, loaded or destroyed.
//
// Every way of loading (a file, a string, a byte buffer) goes through one
// parser that pulls its bytes from an IniReadFunction, so they behave alike.
//
// Names: with case-sensitive names off (the default), section and key names
// compare without regard to surrounding blanks and letter case (C library
// isspace and toupper, so the process's current locale applies).
//
// Thread-safety: none; a document is used by one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

namespace ka::tav {

// Status values.
constexpr int kIniFound = 1;
constexpr int kIniNotFound = 0;
constexpr int kIniSuccess = 0;
constexpr int kIniErrorCannotSplit = -2;          // value cannot be split within the width
constexpr int kIniErrorUnsupportedEncoding = -3;  // UTF-16 or UTF-32 byte order mark
constexpr int kIniErrorNoPath = -4;               // no path to read a file time from
constexpr int kIniErrorEmptyName = -6;            // empty section or key in a setter
constexpr int kIniErrorOutOfMemory = -12;
constexpr int kIniErrorNotWritable = -13;         // target not writable, or final rename failed
constexpr int kIniErrorInvalidArgument = -22;     // no path, or the file does not exist
constexpr int kIniErrorWriteFailed = -28;
constexpr int kIniErrorCannotOpen = -5001;        // exists but cannot be opened for reading
constexpr int kIniErrorRead = -5002;
constexpr int kIniErrorTempFile = -5003;
constexpr int kIniErrorCannotCreate = -5004;      // output file cannot be opened
constexpr int kIniErrorNotSigned = -5021;         // also: break character of 128 or more
constexpr int kIniErrorNotUnsigned = -5022;
constexpr int kIniErrorNotDouble = -5023;
constexpr int kIniErrorNotBool = -5024;

// Read flags.
constexpr unsigned kIniReadKeepEmptyValues = 0x01;
constexpr unsigned kIniReadStripDoubleQuotes = 0x02;
constexpr unsigned kIniReadStripSingleQuotes = 0x04;
// ':' separates too (":=" counts as one separator), and entries before the
// first section header go into the headerless section "(null)".
constexpr unsigned kIniReadColonAndSectionless = 0x08;
constexpr unsigned kIniReadKeepComments = 0x10;  // comment, blank, unrecognised lines
constexpr unsigned kIniDefaultReadFlags = kIniReadStripDoubleQuotes;

// Write flags.
constexpr unsigned kIniWriteByteOrderMark = 0x01;
constexpr unsigned kIniWriteViaTempFile = 0x02;
constexpr unsigned kIniWriteMkstemp = 0x04;          // temporary file made by mkstemp
constexpr unsigned kIniWriteSpacedSeparator = 0x08;  // " = " instead of "="
constexpr unsigned kIniWriteComments = 0x10;
constexpr unsigned kIniWriteSync = 0x20;             // fsync before closing
constexpr unsigned kIniDefaultWriteFlags = 0x2E;

constexpr int kIniDefaultWidth = 80;

// Supplies the next bytes of the input: fills at most `size` bytes of
// `buffer` and returns how many it wrote, 0 at the end of the input, or a
// negative number on a read error (the parse then fails with -5002).
using IniReadFunction = long (*)(void* context, char* buffer, size_t size);

class IniDocument {
public:
  IniDocument();
  ~IniDocument();
  IniDocument(IniDocument&&) noexcept;
  IniDocument& operator=(IniDocument&&) noexcept;
  IniDocument(const IniDocument&) = delete;
  IniDocument& operator=(const IniDocument&) = delete;

  // --- Loading. Each replaces the sections and trailing comments; a load
  // that fails before parsing (missing file, UTF-16/32 mark) changes nothing.

  // Reads the file (-22 when missing or null, -5001 when it cannot be opened).
  // On success remembers the path and the file's modification time.
  int Load(const char* path);
  // Parses `size` bytes at `data`; never reads beyond them.
  int LoadFromBuffer(const void* data, size_t size);
  // Parses a terminated string (null gives -22).
  int LoadFromString(const char* text);
  int LoadFromReader(IniReadFunction read, void* context);

  // --- Lookups. Each records the entry's line as the last key line.

  // The value as stored.
  int GetValueText(const char* section, const char* key, const char** value);
  int GetString(const char* section, const char* key, const char** value);
  // The value with \\ \n \t \xHH and \<other> decoded; `length` (optional)
  // receives the length, as a \x00 escape gives a 0 byte.
  int GetEscapedString(const char* section, const char* key, const char** value,
                       size_t* length = nullptr);
  // The typed getters give 0 also for a value of blanks only.
  int GetBool(const char* section, const char* key, bool* value);         // -5024
  int GetUnsigned(const char* section, const char* key, uint32_t* value);  // -5022
  int GetSigned(const char* section, const char* key, int32_t* value);     // -5021
  int GetDouble(const char* section, const char* key, double* value);      // -5023

  int HasKey(const char* section, const char* key);
  // Number of entries of the section (0 when it is missing).
  int CountKeys(const char* section);
  // Key of the entry at a 1-based position.
  int KeyAt(const char* section, int position, const char** key);
  int CountSections() const;
  // Name of the section at a 1-based position.
  int SectionAt(int position, const char** name) const;

  // --- Setters: -6 for an empty section or key, -22 for a null value. The
  // section is created at the end when missing; with merging on an existing
  // key gets the new value, otherwise a new entry is appended.

  int SetString(const char* section, const char* key, const char* value);
  // Written back enclosed in double quotes.
  int SetQuotedString(const char* section, const char* key, const char* value);
  // Escapes tab, line feed, '"', '\\' and other control characters first.
  int SetQuotedEscapedString(const char* section, const char* key, const char* value);
  int SetBool(const char* section, const char* key, bool value);         // True/False
  int SetUnsigned(const char* section, const char* key, uint32_t value);  // %u
  int SetSigned(const char* section, const char* key, int32_t value);     // %d
  int SetDouble(const char* section, const char* key, double value);      // %.14e

  // Each moves the item's comment records to the item that followed it, or
  // to the trailing comments.
  int RemoveKey(const char* section, const char* key);
  int RemoveSection(const char* section);

  // --- Saving.

  // Writes the document to `path` as the write flags say (-22 for an empty
  // path); on success remembers the path and the new modification time.
  // - In place (no flag 2): room for the new text is reserved before the old
  //   is overwritten, so a full file system or a file-size limit fails the
  //   save (-28) with the old content intact.
  // - Through a temporary file (flag 2): a kill or failure leaves the old
  //   file whole. Without flag 4 the temporary file's fixed name must be
  //   free: an existing file or link there is left alone and fails the save
  //   (-5004).
  int Save(const char* path);
  // The bytes Save would write (-2 when a value cannot be split).
  int Format(std::string* out) const;
  // 1 when the modification time of the remembered file differs from the
  // one remembered (also when the file is gone), 0 when not, -4 without a
  // path.
  int ChangedOnDisk() const;

  // --- Settings.

  void SetMergeDuplicates(bool merge) { merge_ = merge; }
  bool MergeDuplicates() const { return merge_; }
  void SetCaseSensitiveNames(bool caseSensitive) { caseSensitive_ = caseSensitive; }
  bool CaseSensitiveNames() const { return caseSensitive_; }
  void SetReadFlags(unsigned flags) { readFlags_ = flags; }
  unsigned ReadFlags() const { return readFlags_; }
  // Width of the longest line before a value is split, the preferred split
  // character (0 for none; -5021 unless below 128) and the write flags.
  int SetWriteOptions(int width, int breakCharacter, unsigned writeFlags);
  int Width() const { return width_; }
  int BreakCharacter() const { return breakCharacter_; }
  unsigned WriteFlags() const { return writeFlags_; }
  int LastKeyLine() const { return lastKeyLine_; }
  int FirstUnrecognisedLine() const { return firstUnrecognisedLine_; }
  const std::string& Path() const { return path_; }
  time_t FileTime() const { return fileTime_; }

private:
  friend class IniParser;

  struct Comment {
    std::string text;
    int line;
  };
  struct Entry {
    std::string key;
    std::string value;
    std::vector<Comment> comments;
    int line = -1;
    char quote = 0;  // 0, '"' or '\''
  };
  struct Section {
    std::string name;
    std::vector<Entry> entries;
    std::vector<Comment> comments;
    int line = -1;
    bool headerless = false;  // the "(null)" section of sectionless entries
  };
  static constexpr size_t kNone = static_cast<size_t>(-1);

  bool NamesEqual(const std::string& stored, const char* asked) const;
  size_t FindSection(const char* name);
  size_t FindSectionIndex(const char* name) const;
  Entry* FindEntry(const char* section, const char* key);
  size_t FindEntryIndex(const Section& section, const char* key) const;
  // The entry for a typed getter: 1 with `entry` set, else 0.
  int FindTypedEntry(const char* section, const char* key, const Entry** entry);
  int Set(const char* section, const char* key, const char* value, char quote);
  size_t PieceLength(const std::string& value, size_t position, size_t limit, bool quoted) const;
  int FormatEntry(const Entry& entry, const std::string& separator, std::string* out) const;
  int WriteTo(const char* path, const std::string& data);
  int WriteInPlace(const std::string& path, const std::string& data);

  std::vector<Section> sections_;
  std::vector<Comment> trailingComments_;
  size_t current_ = kNone;
  bool merge_ = true;
  bool caseSensitive_ = false;
  int lastKeyLine_ = -1;
  std::string scratch_;
  int width_ = kIniDefaultWidth;
  int breakCharacter_ = 0;
  unsigned writeFlags_ = kIniDefaultWriteFlags;
  unsigned readFlags_ = kIniDefaultReadFlags;
  int firstUnrecognisedLine_ = -1;
  std::string path_;
  time_t fileTime_ = 0;
};

}  // namespace ka::tav
