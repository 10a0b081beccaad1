// The INI document: parsing, lookups, setters, formatting and saving.
//
// Sections of this file:
//   text helpers     blanks, name comparison, number parsing
//   parser           line splitting, line parsing, joining split values
//   loading          files, buffers, strings, byte order marks
//   lookups          section and key search, typed getters
//   setters          values, escaping, removal
//   saving           formatting, temporary file, rename
#include "ini/ini_document.h"

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

#include "tav/osdep/retry_on_eintr.h"
#include "tav/osdep/scoped_handles.h"
#include "tav/osdep/safe_open.h"

namespace ka::tav {

using osdep::RetryOnEintr;
using osdep::MakeTemporaryFile;
using osdep::OpenDescriptor;
using osdep::ScopedFd;

// ---------------------------------------------------------------- text helpers
namespace {

constexpr size_t kChunkSize = 2084;
constexpr size_t kInitialLineCapacity = 256;
constexpr size_t kInitialScratchCapacity = 256;
constexpr char kSplitMarker[] = " Line";
constexpr size_t kSplitMarkerLength = sizeof(kSplitMarker) - 1;
constexpr char kHeaderlessSection[] = "(null)";

bool IsBlank(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
char Upper(char c) { return static_cast<char>(std::toupper(static_cast<unsigned char>(c))); }

// [begin, end) of `text` without surrounding blanks.
void TrimBounds(const char* text, size_t length, size_t* begin, size_t* end) {
  size_t b = 0, e = length;
  while (b < e && IsBlank(text[b])) ++b;
  while (e > b && IsBlank(text[e - 1])) --e;
  *begin = b;
  *end = e;
}

std::string Trimmed(const char* text, size_t length) {
  size_t b, e;
  TrimBounds(text, length, &b, &e);
  return std::string(text + b, e - b);
}

// Compares two names ignoring surrounding blanks and letter case.
bool EqualIgnoringCaseAndBlanks(const char* a, size_t aLength, const char* b, size_t bLength) {
  size_t ab, ae, bb, be;
  TrimBounds(a, aLength, &ab, &ae);
  TrimBounds(b, bLength, &bb, &be);
  if (ae - ab != be - bb) return false;
  for (size_t i = 0; i < ae - ab; ++i)
    if (Upper(a[ab + i]) != Upper(b[bb + i])) return false;
  return true;
}

bool IsBlankOnly(const std::string& text) {
  for (char c : text)
    if (!IsBlank(c)) return false;
  return true;
}

// Optional blanks, an optional sign, decimal digits, optional blanks. The
// magnitude must not exceed `limit` (`negativeLimit` after a '-'; '-' is
// refused when `allowMinus` is false). Returns false for anything else.
bool ParseDecimal(const std::string& text, bool allowMinus, uint64_t limit,
                  uint64_t negativeLimit, bool* negative, uint64_t* magnitude) {
  size_t i = 0, n = text.size();
  while (i < n && IsBlank(text[i])) ++i;
  *negative = false;
  if (i < n && (text[i] == '+' || (allowMinus && text[i] == '-'))) {
    *negative = text[i] == '-';
    ++i;
  }
  if (i == n || !IsDigit(text[i])) return false;
  const uint64_t max = *negative ? negativeLimit : limit;
  uint64_t value = 0;
  for (; i < n && IsDigit(text[i]); ++i) {
    value = value * 10 + static_cast<uint64_t>(text[i] - '0');
    if (value > max) return false;
  }
  while (i < n && IsBlank(text[i])) ++i;
  if (i != n) return false;
  *magnitude = value;
  return true;
}

// A key of a split value ends in " Line" and decimal digits (the first
// " Line" in the key is the one tested). Gives the base name and whether the
// number is 1.
bool ParseSplitKey(const std::string& key, std::string* base, bool* isFirst) {
  const size_t marker = key.find(kSplitMarker);
  if (marker == std::string::npos) return false;
  const size_t digits = marker + kSplitMarkerLength;
  if (digits == key.size()) return false;
  for (size_t i = digits; i < key.size(); ++i)
    if (!IsDigit(key[i])) return false;
  size_t firstNonZero = digits;
  while (firstNonZero < key.size() && key[firstNonZero] == '0') ++firstNonZero;
  *isFirst = key.size() - firstNonZero == 1 && key[firstNonZero] == '1';
  if (base) base->assign(key, 0, marker);
  return true;
}

// Runs `body`, turning an allocation failure into -12.
template <typename Body>
int GuardMemory(Body body) {
  try {
    return body();
  } catch (const std::bad_alloc&) {
    return kIniErrorOutOfMemory;
  }
}

}  // namespace

// ---------------------------------------------------------------- parser

// Splits the input into lines and feeds each to the document. Lines end at
// LF, CR or a 0 byte; CR LF and LF CR each end one line.
class IniParser {
public:
  explicit IniParser(IniDocument& document) : doc_(document) {
    line_.reserve(kInitialLineCapacity);
  }

  void Feed(const char* data, size_t size) {
    for (size_t i = 0; i < size; ++i) {
      const char c = data[i];
      if (skip_ != 0) {
        const char skip = std::exchange(skip_, '\0');
        if (c == skip) continue;
      }
      if (c == '\n' || c == '\r' || c == '\0') {
        EndLine();
        skip_ = c == '\n' ? '\r' : c == '\r' ? '\n' : '\0';
        continue;
      }
      line_.push_back(c);
    }
  }

  // Ends the input: the last line counts without a break, pending comment
  // records become trailing comments and split values are joined.
  void Finish() {
    if (!line_.empty()) EndLine();
    MoveComments(pending_, doc_.trailingComments_);
    JoinSplitValues();
  }

private:
  using Comment = IniDocument::Comment;
  using Entry = IniDocument::Entry;
  using Section = IniDocument::Section;

  void EndLine() {
    ++lineNumber_;
    ParseLine();
    line_.clear();
  }

  bool Flag(unsigned flag) const { return (doc_.readFlags_ & flag) != 0; }

  void ParseLine() {
    const char* text = line_.data();
    const size_t length = line_.size();
    size_t i = 0;
    while (i < length && IsBlank(text[i])) ++i;
    if (i == length) {
      Unrecognised(/*blank=*/true);
      return;
    }
    seenContent_ = true;
    if (text[i] == ';') {
      KeepComment();
      return;
    }
    if (text[i] == '[') {
      if (!ParseSectionHeader(text + i + 1, length - i - 1)) Unrecognised(false);
      return;
    }
    if (!ParseEntry(text + i, length - i)) Unrecognised(false);
  }

  bool ParseSectionHeader(const char* text, size_t length) {
    const void* close = std::memchr(text, ']', length);
    if (close == nullptr) return false;
    std::string name = Trimmed(text, static_cast<size_t>(static_cast<const char*>(close) - text));
    if (name.empty()) return false;
    size_t index = doc_.merge_ ? doc_.FindSectionIndex(name.c_str()) : IniDocument::kNone;
    if (index == IniDocument::kNone) {
      Section section;
      section.name = std::move(name);
      section.line = lineNumber_;
      doc_.sections_.push_back(std::move(section));
      index = doc_.sections_.size() - 1;
    }
    section_ = index;
    MoveComments(pending_, doc_.sections_[index].comments);
    return true;
  }

  bool ParseEntry(const char* text, size_t length) {
    size_t separator = length, separatorLength = 1;
    for (size_t i = 0; i < length; ++i) {
      if (text[i] == '=') {
        separator = i;
        break;
      }
      if (text[i] == ':' && Flag(kIniReadColonAndSectionless)) {
        separator = i;
        if (i + 1 < length && text[i + 1] == '=') separatorLength = 2;
        break;
      }
    }
    if (separator == length) return false;
    std::string key = Trimmed(text, separator);
    if (key.empty()) return false;
    const size_t valueStart = separator + separatorLength;
    std::string value = Trimmed(text + valueStart, length - valueStart);
    if (value.empty() && !Flag(kIniReadKeepEmptyValues)) return false;

    if (section_ == IniDocument::kNone) {
      if (!Flag(kIniReadColonAndSectionless)) return true;  // dropped, not unrecognised
      section_ = HeaderlessSection();
    }
    const char quote = StripQuotes(&value);
    Section& section = doc_.sections_[section_];
    size_t index = doc_.merge_ ? doc_.FindEntryIndex(section, key.c_str()) : IniDocument::kNone;
    if (index == IniDocument::kNone) {
      section.entries.emplace_back();
      index = section.entries.size() - 1;
      section.entries[index].key = std::move(key);
    }
    Entry& entry = section.entries[index];
    entry.value = std::move(value);
    entry.line = lineNumber_;
    entry.quote = quote;
    MoveComments(pending_, entry.comments);
    return true;
  }

  size_t HeaderlessSection() {
    for (size_t i = 0; i < doc_.sections_.size(); ++i)
      if (doc_.sections_[i].headerless) return i;
    Section section;
    section.name = kHeaderlessSection;
    section.headerless = true;
    doc_.sections_.push_back(std::move(section));
    return doc_.sections_.size() - 1;
  }

  // Removes the quotes of a quoted value; returns the quote character or 0.
  char StripQuotes(std::string* value) const {
    if (value->size() < 2) return 0;
    const char first = value->front();
    if (first != value->back()) return 0;
    if (!((first == '"' && Flag(kIniReadStripDoubleQuotes)) ||
          (first == '\'' && Flag(kIniReadStripSingleQuotes))))
      return 0;
    *value = value->substr(1, value->size() - 2);
    return first;
  }

  void Unrecognised(bool blank) {
    if (doc_.firstUnrecognisedLine_ < 0) doc_.firstUnrecognisedLine_ = lineNumber_;
    // Empty lines before any content are not kept.
    if (blank && !seenContent_) return;
    KeepComment();
  }

  void KeepComment() {
    if (Flag(kIniReadKeepComments)) pending_.push_back(Comment{line_, lineNumber_});
  }

  static void MoveComments(std::vector<Comment>& from, std::vector<Comment>& to) {
    for (Comment& comment : from) to.push_back(std::move(comment));
    from.clear();
  }

  // Joins runs "<key> Line0001", "<key> Line0002", ... into one entry <key>.
  void JoinSplitValues() {
    for (Section& section : doc_.sections_) {
      std::vector<Entry>& entries = section.entries;
      for (size_t i = 0; i < entries.size(); ++i) {
        std::string base;
        bool isFirst = false;
        if (!ParseSplitKey(entries[i].key, &base, &isFirst) || !isFirst) continue;
        size_t end = i + 1;
        for (bool next = false; end < entries.size() &&
                                ParseSplitKey(entries[end].key, nullptr, &next) && !next;
             ++end) {
          entries[i].value += entries[end].value;
          MoveComments(entries[end].comments, entries[i].comments);
        }
        entries[i].key = std::move(base);
        entries.erase(entries.begin() + static_cast<std::ptrdiff_t>(i + 1),
                      entries.begin() + static_cast<std::ptrdiff_t>(end));
      }
    }
  }

  IniDocument& doc_;
  std::string line_;
  int lineNumber_ = 0;
  char skip_ = '\0';          // the break character that may follow the last one
  bool seenContent_ = false;  // a non-blank line was read
  size_t section_ = IniDocument::kNone;
  std::vector<Comment> pending_;
};

// ---------------------------------------------------------------- loading

IniDocument::IniDocument() { scratch_.reserve(kInitialScratchCapacity); }
IniDocument::~IniDocument() = default;
IniDocument::IniDocument(IniDocument&&) noexcept = default;
IniDocument& IniDocument::operator=(IniDocument&&) noexcept = default;

namespace {

struct BufferSource {
  const char* data;
  size_t size;
};

long ReadFromBuffer(void* context, char* buffer, size_t size) {
  auto* source = static_cast<BufferSource*>(context);
  const size_t n = source->size < size ? source->size : size;
  std::memcpy(buffer, source->data, n);
  source->data += n;
  source->size -= n;
  return static_cast<long>(n);
}

long ReadFromDescriptor(void* context, char* buffer, size_t size) {
  const int fd = *static_cast<int*>(context);
  const ssize_t n = RetryOnEintr([&] { return ::read(fd, buffer, size); });
  return n < 0 ? -1 : static_cast<long>(n);
}

// Reads until `size` bytes are there or the input ends; -1 on a read error.
long ReadFully(IniReadFunction read, void* context, char* buffer, size_t size) {
  size_t total = 0;
  while (total < size) {
    const long n = read(context, buffer + total, size - total);
    if (n < 0) return -1;
    if (n == 0) break;
    total += static_cast<size_t>(n);
  }
  return static_cast<long>(total);
}

bool StartsWith(const unsigned char* bytes, long count, const char* mark, long markLength) {
  return count >= markLength && std::memcmp(bytes, mark, static_cast<size_t>(markLength)) == 0;
}

}  // namespace

int IniDocument::LoadFromReader(IniReadFunction read, void* context) {
  if (read == nullptr) return kIniErrorInvalidArgument;
  return GuardMemory([&] {
    unsigned char head[4];
    const long count = ReadFully(read, context, reinterpret_cast<char*>(head), sizeof head);
    if (count < 0) return kIniErrorRead;
    if (StartsWith(head, count, "\xFF\xFE\x00\x00", 4) ||
        StartsWith(head, count, "\x00\x00\xFE\xFF", 4))
      return kIniErrorUnsupportedEncoding;
    long start = 0;
    if (StartsWith(head, count, "\xEF\xBB\xBF", 3))
      start = 3;
    else if (StartsWith(head, count, "\xFF\xFE", 2) || StartsWith(head, count, "\xFE\xFF", 2))
      return kIniErrorUnsupportedEncoding;

    sections_.clear();
    trailingComments_.clear();
    current_ = kNone;
    firstUnrecognisedLine_ = -1;
    IniParser parser(*this);
    parser.Feed(reinterpret_cast<const char*>(head) + start, static_cast<size_t>(count - start));
    std::vector<char> chunk(kChunkSize);
    for (;;) {
      const long n = read(context, chunk.data(), chunk.size());
      if (n < 0) return kIniErrorRead;  // what was read so far stays
      if (n == 0) break;
      parser.Feed(chunk.data(), static_cast<size_t>(n));
    }
    parser.Finish();
    return kIniSuccess;
  });
}

int IniDocument::LoadFromBuffer(const void* data, size_t size) {
  if (data == nullptr && size != 0) return kIniErrorInvalidArgument;
  BufferSource source{static_cast<const char*>(data), size};
  return LoadFromReader(ReadFromBuffer, &source);
}

int IniDocument::LoadFromString(const char* text) {
  if (text == nullptr) return kIniErrorInvalidArgument;
  return LoadFromBuffer(text, std::strlen(text));
}

int IniDocument::Load(const char* path) {
  if (path == nullptr) return kIniErrorInvalidArgument;
  ScopedFd fd(OpenDescriptor(path, O_RDONLY | O_CLOEXEC));
  if (!fd) return errno == ENOENT || errno == ENOTDIR ? kIniErrorInvalidArgument : kIniErrorCannotOpen;
  int descriptor = fd.Get();
  const int status = LoadFromReader(ReadFromDescriptor, &descriptor);
  if (status == kIniSuccess) {
    struct stat info;
    const int statResult = RetryOnEintr([&] { return ::fstat(descriptor, &info); });
    const int remembered = GuardMemory([&] {
      path_ = path;
      return kIniSuccess;
    });
    if (remembered != kIniSuccess) return remembered;
    fileTime_ = statResult == 0 ? info.st_mtime : 0;
  }
  return status;
}

// ---------------------------------------------------------------- lookups

bool IniDocument::NamesEqual(const std::string& stored, const char* asked) const {
  if (caseSensitive_) return stored == asked;
  return EqualIgnoringCaseAndBlanks(stored.data(), stored.size(), asked, std::strlen(asked));
}

size_t IniDocument::FindSectionIndex(const char* name) const {
  if (name == nullptr) return kNone;
  if (current_ != kNone && current_ < sections_.size() && NamesEqual(sections_[current_].name, name))
    return current_;
  for (size_t i = 0; i < sections_.size(); ++i)
    if (NamesEqual(sections_[i].name, name)) return i;
  return kNone;
}

size_t IniDocument::FindSection(const char* name) {
  const size_t index = FindSectionIndex(name);
  if (index != kNone) current_ = index;
  return index;
}

size_t IniDocument::FindEntryIndex(const Section& section, const char* key) const {
  if (key == nullptr) return kNone;
  for (size_t i = 0; i < section.entries.size(); ++i)
    if (NamesEqual(section.entries[i].key, key)) return i;
  return kNone;
}

IniDocument::Entry* IniDocument::FindEntry(const char* section, const char* key) {
  const size_t s = FindSection(section);
  if (s == kNone) return nullptr;
  const size_t e = FindEntryIndex(sections_[s], key);
  return e == kNone ? nullptr : &sections_[s].entries[e];
}

int IniDocument::GetValueText(const char* section, const char* key, const char** value) {
  const Entry* entry = FindEntry(section, key);
  if (entry == nullptr) return kIniNotFound;
  lastKeyLine_ = entry->line;
  if (value) *value = entry->value.c_str();
  return kIniFound;
}

int IniDocument::GetString(const char* section, const char* key, const char** value) {
  return GetValueText(section, key, value);
}

int IniDocument::FindTypedEntry(const char* section, const char* key, const Entry** entry) {
  Entry* found = FindEntry(section, key);
  if (found == nullptr) return kIniNotFound;
  lastKeyLine_ = found->line;
  if (IsBlankOnly(found->value)) return kIniNotFound;
  *entry = found;
  return kIniFound;
}

namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void Unescape(const std::string& text, std::string* out) {
  out->clear();
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\' || i + 1 == text.size()) {  // a final lone backslash stays
      out->push_back(text[i]);
      continue;
    }
    const char next = text[++i];
    switch (next) {
      case 'n': out->push_back('\n'); break;
      case 't': out->push_back('\t'); break;
      case 'x':
        // Without two hexadecimal digits the x stands for itself.
        if (i + 2 < text.size() && HexValue(text[i + 1]) >= 0 && HexValue(text[i + 2]) >= 0) {
          out->push_back(static_cast<char>(HexValue(text[i + 1]) * 16 + HexValue(text[i + 2])));
          i += 2;
        } else {
          out->push_back('x');
        }
        break;
      default: out->push_back(next); break;  // also \\ and \"
    }
  }
}

}  // namespace

int IniDocument::GetEscapedString(const char* section, const char* key, const char** value,
                                  size_t* length) {
  const Entry* entry = FindEntry(section, key);
  if (entry == nullptr) return kIniNotFound;
  lastKeyLine_ = entry->line;
  return GuardMemory([&] {
    Unescape(entry->value, &scratch_);
    if (value) *value = scratch_.c_str();
    if (length) *length = scratch_.size();
    return kIniFound;
  });
}

int IniDocument::GetBool(const char* section, const char* key, bool* value) {
  const Entry* entry = nullptr;
  const int status = FindTypedEntry(section, key, &entry);
  if (status != kIniFound) return status;
  const std::string& text = entry->value;
  if (EqualIgnoringCaseAndBlanks(text.data(), text.size(), "True", 4)) {
    if (value) *value = true;
  } else if (EqualIgnoringCaseAndBlanks(text.data(), text.size(), "False", 5)) {
    if (value) *value = false;
  } else {
    return kIniErrorNotBool;
  }
  return kIniFound;
}

int IniDocument::GetUnsigned(const char* section, const char* key, uint32_t* value) {
  const Entry* entry = nullptr;
  const int status = FindTypedEntry(section, key, &entry);
  if (status != kIniFound) return status;
  bool negative;
  uint64_t magnitude;
  if (!ParseDecimal(entry->value, false, UINT32_MAX, 0, &negative, &magnitude))
    return kIniErrorNotUnsigned;
  if (value) *value = static_cast<uint32_t>(magnitude);
  return kIniFound;
}

int IniDocument::GetSigned(const char* section, const char* key, int32_t* value) {
  const Entry* entry = nullptr;
  const int status = FindTypedEntry(section, key, &entry);
  if (status != kIniFound) return status;
  bool negative;
  uint64_t magnitude;
  if (!ParseDecimal(entry->value, true, INT32_MAX, uint64_t{INT32_MAX} + 1, &negative, &magnitude))
    return kIniErrorNotSigned;
  const int64_t signedValue = negative ? -static_cast<int64_t>(magnitude) : static_cast<int64_t>(magnitude);
  if (value) *value = static_cast<int32_t>(signedValue);
  return kIniFound;
}

int IniDocument::GetDouble(const char* section, const char* key, double* value) {
  const Entry* entry = nullptr;
  const int status = FindTypedEntry(section, key, &entry);
  if (status != kIniFound) return status;
  const std::string& text = entry->value;
  double result;
  if (EqualIgnoringCaseAndBlanks(text.data(), text.size(), "+Inf", 4) ||
      EqualIgnoringCaseAndBlanks(text.data(), text.size(), "Inf", 3)) {
    result = HUGE_VAL;
  } else if (EqualIgnoringCaseAndBlanks(text.data(), text.size(), "-Inf", 4)) {
    result = -HUGE_VAL;
  } else {
    char* end = nullptr;
    errno = 0;
    result = std::strtod(text.c_str(), &end);
    if (errno != 0 || end != text.c_str() + text.size()) return kIniErrorNotDouble;
  }
  if (value) *value = result;
  return kIniFound;
}

int IniDocument::HasKey(const char* section, const char* key) {
  return FindEntry(section, key) != nullptr ? kIniFound : kIniNotFound;
}

int IniDocument::CountKeys(const char* section) {
  const size_t s = FindSection(section);
  return s == kNone ? 0 : static_cast<int>(sections_[s].entries.size());
}

int IniDocument::KeyAt(const char* section, int position, const char** key) {
  const size_t s = FindSection(section);
  if (s == kNone || position < 1 || static_cast<size_t>(position) > sections_[s].entries.size())
    return kIniNotFound;
  if (key) *key = sections_[s].entries[static_cast<size_t>(position) - 1].key.c_str();
  return kIniFound;
}

int IniDocument::CountSections() const { return static_cast<int>(sections_.size()); }

int IniDocument::SectionAt(int position, const char** name) const {
  if (position < 1 || static_cast<size_t>(position) > sections_.size()) return kIniNotFound;
  if (name) *name = sections_[static_cast<size_t>(position) - 1].name.c_str();
  return kIniFound;
}

// ---------------------------------------------------------------- setters

namespace {

bool IsEmptyName(const char* name) {
  if (name == nullptr) return true;
  for (; *name; ++name)
    if (!IsBlank(*name)) return false;
  return true;
}

std::string Escape(const char* value) {
  std::string out;
  for (; *value; ++value) {
    const char c = *value;
    switch (c) {
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      default:
        if (std::iscntrl(static_cast<unsigned char>(c))) {
          char hex[8];
          std::snprintf(hex, sizeof hex, "\\x%02x", static_cast<unsigned char>(c));
          out += hex;
        } else {
          out.push_back(c);
        }
    }
  }
  return out;
}

}  // namespace

int IniDocument::Set(const char* section, const char* key, const char* value, char quote) {
  if (IsEmptyName(section) || IsEmptyName(key)) return kIniErrorEmptyName;
  if (value == nullptr) return kIniErrorInvalidArgument;
  return GuardMemory([&] {
    std::string trimmedValue = Trimmed(value, std::strlen(value));
    size_t s = FindSection(section);
    if (s == kNone) {
      Section created;
      created.name = Trimmed(section, std::strlen(section));
      sections_.push_back(std::move(created));
      s = current_ = sections_.size() - 1;
    }
    Section& target = sections_[s];
    const size_t e = merge_ ? FindEntryIndex(target, key) : kNone;
    if (e != kNone) {
      target.entries[e].value = std::move(trimmedValue);
      target.entries[e].quote = quote;
      return kIniFound;
    }
    Entry entry;
    entry.key = Trimmed(key, std::strlen(key));
    entry.value = std::move(trimmedValue);
    entry.quote = quote;
    target.entries.push_back(std::move(entry));
    return kIniFound;
  });
}

int IniDocument::SetString(const char* section, const char* key, const char* value) {
  return Set(section, key, value, 0);
}

int IniDocument::SetQuotedString(const char* section, const char* key, const char* value) {
  return Set(section, key, value, '"');
}

int IniDocument::SetQuotedEscapedString(const char* section, const char* key, const char* value) {
  if (value == nullptr) return Set(section, key, value, '"');
  return GuardMemory([&] { return Set(section, key, Escape(value).c_str(), '"'); });
}

int IniDocument::SetBool(const char* section, const char* key, bool value) {
  return SetString(section, key, value ? "True" : "False");
}

int IniDocument::SetUnsigned(const char* section, const char* key, uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof text, "%u", static_cast<unsigned>(value));
  return SetString(section, key, text);
}

int IniDocument::SetSigned(const char* section, const char* key, int32_t value) {
  char text[16];
  std::snprintf(text, sizeof text, "%d", static_cast<int>(value));
  return SetString(section, key, text);
}

int IniDocument::SetDouble(const char* section, const char* key, double value) {
  char text[64];
  std::snprintf(text, sizeof text, "%.14e", value);
  return SetString(section, key, text);
}

namespace {

// Puts `moved` in front of `to`: the moved records stood before it.
template <typename Comment>
void PrependComments(std::vector<Comment>& moved, std::vector<Comment>& to) {
  to.insert(to.begin(), std::make_move_iterator(moved.begin()), std::make_move_iterator(moved.end()));
  moved.clear();
}

}  // namespace

int IniDocument::RemoveKey(const char* section, const char* key) {
  const size_t s = FindSection(section);
  if (s == kNone) return kIniNotFound;
  std::vector<Entry>& entries = sections_[s].entries;
  const size_t e = FindEntryIndex(sections_[s], key);
  if (e == kNone) return kIniNotFound;
  return GuardMemory([&] {
    std::vector<Comment>& moved = entries[e].comments;
    if (e + 1 < entries.size())
      PrependComments(moved, entries[e + 1].comments);
    else if (s + 1 < sections_.size())
      PrependComments(moved, sections_[s + 1].comments);
    else
      PrependComments(moved, trailingComments_);
    entries.erase(entries.begin() + static_cast<std::ptrdiff_t>(e));
    return kIniFound;
  });
}

int IniDocument::RemoveSection(const char* section) {
  const size_t s = FindSection(section);
  if (s == kNone) return kIniNotFound;
  return GuardMemory([&] {
    std::vector<Comment>& moved = sections_[s].comments;
    if (s + 1 < sections_.size())
      PrependComments(moved, sections_[s + 1].comments);
    else
      PrependComments(moved, trailingComments_);
    sections_.erase(sections_.begin() + static_cast<std::ptrdiff_t>(s));
    current_ = kNone;
    return kIniFound;
  });
}

// ---------------------------------------------------------------- saving

int IniDocument::SetWriteOptions(int width, int breakCharacter, unsigned writeFlags) {
  if (breakCharacter < 0 || breakCharacter >= 128) return kIniErrorNotSigned;
  width_ = width;
  breakCharacter_ = breakCharacter;
  writeFlags_ = writeFlags;
  return kIniFound;
}

// The length of the piece of `value` from `position` when the rest is
// longer than `limit`: after the last break character that fits, else
// `limit`. Reading trims the blanks around every value, so an unquoted piece
// never ends with a blank nor leaves one at the start of the next: the end
// moves back until neither side is blank. 0 when no such end fits.
size_t IniDocument::PieceLength(const std::string& value, size_t position, size_t limit,
                                bool quoted) const {
  auto keepsBlanks = [&](size_t end) {
    return quoted || (!IsBlank(value[end - 1]) && !IsBlank(value[end]));
  };
  if (breakCharacter_ != 0) {
    for (size_t end = position + limit; end > position; --end)
      if (value[end - 1] == static_cast<char>(breakCharacter_) && keepsBlanks(end)) return end - position;
  }
  for (size_t end = position + limit; end > position; --end)
    if (keepsBlanks(end)) return end - position;
  return 0;
}

int IniDocument::FormatEntry(const Entry& entry, const std::string& separator, std::string* out) const {
  const bool quoted = entry.quote != 0;
  const size_t quotes = quoted ? 2 : 0;
  const size_t lineLength = entry.key.size() + separator.size() + entry.value.size() + quotes;
  if (lineLength <= static_cast<size_t>(width_ < 0 ? 0 : width_)) {
    *out += entry.key;
    *out += separator;
    if (quoted) out->push_back(entry.quote);
    *out += entry.value;
    if (quoted) out->push_back(entry.quote);
    out->push_back('\n');
    return kIniSuccess;
  }
  // Pieces named <key> Line0001, <key> Line0002, ...: 14 characters of each
  // line go to the name suffix, the separator and the quotes (12 without).
  const long piece = static_cast<long>(width_) - static_cast<long>(entry.key.size()) - (quoted ? 14 : 12);
  if (piece <= 0) return kIniErrorCannotSplit;
  const std::string& value = entry.value;
  size_t position = 0;
  for (int number = 1; position < value.size(); ++number) {
    size_t length = value.size() - position;
    if (length > static_cast<size_t>(piece)) {
      length = PieceLength(value, position, static_cast<size_t>(piece), quoted);
      if (length == 0) return kIniErrorCannotSplit;
    }
    char suffix[24];
    std::snprintf(suffix, sizeof suffix, "%s%04d", kSplitMarker, number);
    *out += entry.key;
    *out += suffix;
    *out += separator;
    if (quoted) out->push_back(entry.quote);
    out->append(value, position, length);
    if (quoted) out->push_back(entry.quote);
    out->push_back('\n');
    position += length;
  }
  return kIniSuccess;
}

int IniDocument::Format(std::string* out) const {
  if (out == nullptr) return kIniErrorInvalidArgument;
  return GuardMemory([&] {
    std::string text;
    const bool comments = (writeFlags_ & kIniWriteComments) != 0;
    const std::string separator = (writeFlags_ & kIniWriteSpacedSeparator) ? " = " : "=";
    auto writeComments = [&](const std::vector<Comment>& records) {
      if (!comments) return;
      for (const Comment& record : records) {
        text += record.text;
        text.push_back('\n');
      }
    };
    if (writeFlags_ & kIniWriteByteOrderMark) text += "\xEF\xBB\xBF";
    for (size_t s = 0; s < sections_.size(); ++s) {
      const Section& section = sections_[s];
      if (!section.headerless) {
        writeComments(section.comments);
        text += '[';
        text += section.name;
        text += "]\n";
      }
      for (const Entry& entry : section.entries) {
        writeComments(entry.comments);
        const int status = FormatEntry(entry, separator, &text);
        if (status != kIniSuccess) return status;
      }
      // A file that was read brings its blank lines back as comment records.
      if (s + 1 < sections_.size() && (!comments || section.line == -1)) text.push_back('\n');
    }
    writeComments(trailingComments_);
    *out = std::move(text);
    return kIniSuccess;
  });
}

namespace {

bool WriteAll(int fd, const std::string& data) {
  size_t written = 0;
  while (written < data.size()) {
    const ssize_t n =
        RetryOnEintr([&] { return ::write(fd, data.data() + written, data.size() - written); });
    if (n <= 0) return false;
    written += static_cast<size_t>(n);
  }
  return true;
}

// The directory part of a path with its trailing '/', or "".
std::string DirectoryOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

// The target with its extension replaced by "TMP", or with ".TMP" appended
// when it has no '/', no extension, or already the extension "TMP".
std::string TempNameFor(const std::string& path) {
  const size_t slash = path.rfind('/');
  const size_t dot = path.rfind('.');
  if (slash == std::string::npos || dot == std::string::npos || dot < slash ||
      path.compare(dot + 1, std::string::npos, "TMP") == 0)
    return path + ".TMP";
  return path.substr(0, dot + 1) + "TMP";
}

// The named temporary file is created, never taken over: a file of that
// name may be someone's own (the target "a.ini" has the temporary "a.TMP"),
// and following a link there would write wherever it points.
int CreateExclusively(const std::string& path) {
  return OpenDescriptor(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
}

// Makes sure the file has room for `size` bytes before anything of it is
// overwritten, so that a full file system or a file-size limit fails the
// save while the old content is still whole.
bool Reserve(int fd, size_t size) {
  if (size == 0) return true;
  int error;
  do {
    error = ::posix_fallocate(fd, 0, static_cast<off_t>(size));
  } while (error == EINTR);
  return error == 0;
}

// Makes sure the target can be written: opens an existing file for update,
// or creates a missing one and removes it again. The probe file is created
// exclusively, so that only a file made here is ever removed.
bool CanWriteTarget(const std::string& path, bool exists) {
  if (exists) {
    ScopedFd fd(OpenDescriptor(path.c_str(), O_RDWR | O_CLOEXEC));
    return fd.IsValid();
  }
  ScopedFd fd(OpenDescriptor(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
  if (!fd) return false;
  fd.Reset();
  RetryOnEintr([&] { return ::unlink(path.c_str()); });
  return true;
}

}  // namespace

// Writes `data` into the target itself, or into a temporary file renamed
// over it. An existing file of the temporary file's fixed name is left
// alone and fails the save (-5004).
int IniDocument::WriteTo(const char* target, const std::string& data) {
  const std::string path = target;
  if ((writeFlags_ & kIniWriteViaTempFile) == 0) return WriteInPlace(path, data);

  // Only a target known to be missing is probed by creating it.
  struct stat old;
  const bool existed = RetryOnEintr([&] { return ::stat(path.c_str(), &old); }) == 0;
  if (!existed && errno != ENOENT) return kIniErrorNotWritable;
  if (!CanWriteTarget(path, existed)) return kIniErrorNotWritable;

  std::string written;
  ScopedFd fd;
  if (writeFlags_ & kIniWriteMkstemp) {
    written = DirectoryOf(path) + "ini$$.TMPXXXXXX";
    fd.Reset(MakeTemporaryFile(&written[0], O_CLOEXEC));
    if (!fd) return kIniErrorTempFile;
    RetryOnEintr([&] { return ::fchmod(fd.Get(), 0644); });
  } else {
    written = TempNameFor(path);
    fd.Reset(CreateExclusively(written));
    if (!fd) return kIniErrorCannotCreate;
  }

  auto fail = [&](int status) {
    fd.Reset();
    RetryOnEintr([&] { return ::unlink(written.c_str()); });
    return status;
  };
  if (!WriteAll(fd.Get(), data)) return fail(kIniErrorWriteFailed);
  if (existed) {
    // The replacement keeps the old file's owner, group and mode; set here on
    // the open file, so the target never appears with other rights.
    RetryOnEintr([&] { return ::fchown(fd.Get(), old.st_uid, old.st_gid); });
    RetryOnEintr([&] { return ::fchmod(fd.Get(), old.st_mode & 07777); });
  }
  if ((writeFlags_ & kIniWriteSync) && RetryOnEintr([&] { return ::fsync(fd.Get()); }) != 0)
    return fail(kIniErrorWriteFailed);
  if (fd.Reset() != 0) return fail(kIniErrorWriteFailed);
  if (RetryOnEintr([&] { return ::rename(written.c_str(), path.c_str()); }) != 0) {
    RetryOnEintr([&] { return ::unlink(written.c_str()); });
    return kIniErrorNotWritable;
  }
  return kIniSuccess;
}

// Rewrites the target itself: room for the new content is reserved first,
// then the content is written over the old and the file cut to its length.
// A failure before the writing (no space, a file-size limit) leaves the old
// content as it was; a file that this save created is removed again. A
// crash or an I/O error while writing may leave old and new content mixed:
// only the temporary-file save guards against that.
int IniDocument::WriteInPlace(const std::string& path, const std::string& data) {
  bool created = true;
  ScopedFd fd(CreateExclusively(path));
  if (!fd && errno == EEXIST) {
    created = false;
    fd.Reset(OpenDescriptor(path.c_str(), O_WRONLY | O_CLOEXEC));
  }
  if (!fd) return kIniErrorCannotCreate;

  auto fail = [&] {
    fd.Reset();
    if (created) RetryOnEintr([&] { return ::unlink(path.c_str()); });
    return kIniErrorWriteFailed;
  };
  if (!Reserve(fd.Get(), data.size()) || !WriteAll(fd.Get(), data) ||
      RetryOnEintr([&] { return ::ftruncate(fd.Get(), static_cast<off_t>(data.size())); }) != 0)
    return fail();
  if ((writeFlags_ & kIniWriteSync) && RetryOnEintr([&] { return ::fsync(fd.Get()); }) != 0)
    return fail();
  if (fd.Reset() != 0) return fail();
  return kIniSuccess;
}

int IniDocument::Save(const char* path) {
  if (path == nullptr || *path == '\0') return kIniErrorInvalidArgument;
  return GuardMemory([&] {
    std::string data;
    int status = Format(&data);
    if (status != kIniSuccess) return status;
    status = WriteTo(path, data);
    if (status != kIniSuccess) return status;
    path_ = path;
    struct stat info;
    fileTime_ = RetryOnEintr([&] { return ::stat(path, &info); }) == 0 ? info.st_mtime : 0;
    return kIniSuccess;
  });
}

int IniDocument::ChangedOnDisk() const {
  if (path_.empty()) return kIniErrorNoPath;
  struct stat info;
  if (RetryOnEintr([&] { return ::stat(path_.c_str(), &info); }) != 0) return kIniFound;
  return info.st_mtime != fileTime_ ? kIniFound : kIniNotFound;
}

}  // namespace ka::tav
