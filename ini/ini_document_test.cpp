/*
 * Checks the INI document layer from both ends: text and files are parsed and looked up, and
 * documents built by setters are formatted, saved and read back. The tests are mostly tables of
 * cases run through two small helpers, one that loads a text with given read flags and one that
 * turns a lookup into a comparable string. Settings are applied before the load or the formatting
 * they should affect, and the line of the last lookup is checked right after that lookup, because
 * the next one replaces it. The saving tests compare directory listings, modes, inodes and
 * contents before and after, so that a failed save must show both its status and an untouched
 * target. Conditions that would disturb the test process, such as size limits, private mounts or
 * another user, are set up inside a child that reports back through its exit code.
 */
#include "ini/ini_document.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cmath>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <string>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "tav/osdep/scoped_handles.h"
#include "tests/support/child_process.h"
#include "tests/support/privileged_skip.h"
#include "tests/support/temp_dir.h"

namespace ka::tav {
namespace {

// The value of section/key, or "<status N>" when the lookup does not find it.
std::string ValueOf(IniDocument& doc, const char* section, const char* key) {
  // Copies the value out at once, since the handed-out pointer lasts only until the document
  // changes. A lookup that does not give 1 becomes text such as "<status 0>", so a single string
  // comparison covers both value and status. The lookup also moves LastKeyLine, which many tests
  // read right afterwards.
  const char* value = nullptr;
  const int status = doc.GetValueText(section, key, &value);
  return status == kIniFound ? std::string(value) : "<status " + std::to_string(status) + ">";
}

// Equals the text ValueOf builds for status 0, so a table row can expect an absent key in its
// ordinary value column.
const std::string kMissing = "<status 0>";

// The flags must be set before the load, as the parser works by them. EXPECT is used because
// ASSERT cannot return from a function that yields a value. The document leaves by move, its copy
// constructor being deleted.
IniDocument Parse(const std::string& text, unsigned readFlags = kIniDefaultReadFlags) {
  IniDocument doc;
  doc.SetReadFlags(readFlags);
  EXPECT_EQ(doc.LoadFromBuffer(text.data(), text.size()), kIniSuccess);
  return doc;
}

// ---------------------------------------------------------------- line ends

TEST(IniLineEnds, EveryFormEndsOneLine) {
  // The zero byte needs the count-and-character constructor: a "\0" literal would turn into an
  // empty string and join the lines together.
  for (const std::string& end : {std::string("\r\n"), std::string("\n"), std::string("\r"),
                                 std::string("\n\r"), std::string(1, '\0')}) {
    SCOPED_TRACE(::testing::PrintToString(end));
    IniDocument doc = Parse("[S]" + end + "a=1" + end + "b=2" + end);
    EXPECT_EQ(ValueOf(doc, "S", "a"), "1");
    // Refers to the lookup just made, so this check has to stay between the lookups of a and b.
    EXPECT_EQ(doc.LastKeyLine(), 2);
    EXPECT_EQ(ValueOf(doc, "S", "b"), "2");
    EXPECT_EQ(doc.LastKeyLine(), 3);
    EXPECT_EQ(doc.FirstUnrecognisedLine(), -1);  // no empty line appeared
  }
}

TEST(IniLineEnds, RepeatedBreaksMakeEmptyLines) {
  struct Case {
    const char* text;
    int lineOfB;
  } cases[] = {
      {"[S]\na=1\r\rb=2", 4},      // CR CR: an empty line between
      {"[S]\na=1\n\nb=2", 4},      // LF LF
      {"[S]\na=1\r\n\r\nb=2", 4},  // two CR LF
      {"[S]\na=1\n\r\nb=2", 4},    // LF CR, then LF
      {"[S]\na=1\r\n\rb=2", 4},    // CR LF, then CR
      {"[S]\na=1\r\r\nb=2", 4},    // CR, then CR LF
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(std::string(c.text)));
    IniDocument doc = Parse(c.text);
    EXPECT_EQ(ValueOf(doc, "S", "a"), "1");
    EXPECT_EQ(ValueOf(doc, "S", "b"), "2");
    EXPECT_EQ(doc.LastKeyLine(), c.lineOfB);
    EXPECT_EQ(doc.FirstUnrecognisedLine(), 3);  // the empty line
  }
}

// Bytes handed over one at a time split CR LF across reads and still end
// one line; a long line outgrows every buffer.
TEST(IniLineEnds, ReaderBoundariesDoNotMatter) {
  const std::string longValue(5000, 'v');
  // Ends in a lone CR, so the input runs out just where the second half of a pair could still have
  // come.
  const std::string text = "[S]\r\na=1\r\nlong=" + longValue + "\r\nb=2\r";
  // IniReadFunction is a plain function pointer and cannot carry state, so the position travels
  // through the context pointer into a static member function.
  struct OneByte {
    const std::string* text;
    size_t position;
    static long Read(void* context, char* buffer, size_t size) {
      auto* self = static_cast<OneByte*>(context);
      // Returning 0 marks the end of the input, and the reader keeps returning it if it is asked
      // again.
      if (size == 0 || self->position == self->text->size()) return 0;
      buffer[0] = (*self->text)[self->position++];
      return 1;
    }
  } source{&text, 0};
  IniDocument doc;
  ASSERT_EQ(doc.LoadFromReader(&OneByte::Read, &source), kIniSuccess);
  EXPECT_EQ(ValueOf(doc, "S", "a"), "1");
  EXPECT_EQ(ValueOf(doc, "S", "long"), longValue);
  EXPECT_EQ(ValueOf(doc, "S", "b"), "2");
  EXPECT_EQ(doc.LastKeyLine(), 4);
  EXPECT_EQ(doc.FirstUnrecognisedLine(), -1);
}

TEST(IniLoad, ReadErrorKeepsWhatWasReadBefore) {
  // Delivers the text, then fails instead of reporting its end.
  struct Failing {
    // The text stops in the middle of a line, so the failure arrives with a=1 complete and b still
    // unfinished.
    std::string text = "[S]\na=1\nb=";
    size_t position = 0;
    static long Read(void* context, char* buffer, size_t size) {
      auto* self = static_cast<Failing*>(context);
      // A negative count is a read error, unlike 0, which would end the input normally and let the
      // load succeed.
      if (self->position == self->text.size()) return -1;
      // Never hands over more than the parser asked for, and continues from the saved position if
      // the parser asks in smaller steps.
      const size_t n = std::min(size, self->text.size() - self->position);
      std::memcpy(buffer, self->text.data() + self->position, n);
      self->position += n;
      return static_cast<long>(n);
    }
  } source;
  IniDocument doc;
  EXPECT_EQ(doc.LoadFromReader(&Failing::Read, &source), kIniErrorRead);
  // Only the finished line is checked. What becomes of the broken-off b is left open here.
  EXPECT_EQ(ValueOf(doc, "S", "a"), "1");
}

// ---------------------------------------------------------------- byte order marks

TEST(IniByteOrderMarks, Utf8IsSkippedOthersRefused) {
  struct Case {
    // A std::string rather than a C string, because the four-byte marks contain zero bytes and
    // need an explicit length of 4 to keep them.
    std::string head;
    int status;
  } cases[] = {
      {"", kIniSuccess},
      {"\xEF\xBB\xBF", kIniSuccess},
      {"\xFF\xFE", kIniErrorUnsupportedEncoding},
      {"\xFE\xFF", kIniErrorUnsupportedEncoding},
      {std::string("\xFF\xFE\x00\x00", 4), kIniErrorUnsupportedEncoding},
      {std::string("\x00\x00\xFE\xFF", 4), kIniErrorUnsupportedEncoding},
  };
  test::TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.head));
    const std::string text = c.head + "[Shared]\nkey=value\n";
    const std::string path = dir.Join("bom.ini");
    test::WriteFile(path, text);
    // The same bytes go in once as a buffer and once as a file, to show that both routes treat a
    // mark alike.
    for (bool fromFile : {false, true}) {
      IniDocument doc;
      // Gives the document earlier content, which tells a load that replaced it from one that was
      // refused before changing anything.
      ASSERT_EQ(doc.LoadFromString("[Old]\nx=1"), kIniSuccess);
      EXPECT_EQ(fromFile ? doc.Load(path.c_str()) : doc.LoadFromBuffer(text.data(), text.size()),
                c.status);
      if (c.status == kIniSuccess) {
        EXPECT_EQ(ValueOf(doc, "Shared", "key"), "value");
        EXPECT_EQ(doc.LastKeyLine(), 2);
        EXPECT_EQ(ValueOf(doc, "Old", "x"), kMissing);  // loading replaced the document
      } else {
        EXPECT_EQ(ValueOf(doc, "Old", "x"), "1");  // a refused file changes nothing
      }
    }
  }
}

// An incomplete UTF-8 mark or a single FF byte must not be refused as an encoding, nor be read
// past its end while looking for the remaining bytes of a mark.
TEST(IniByteOrderMarks, ShortFilesAreText) {
  // Fewer bytes than a mark: parsed as ordinary (unrecognised) text.
  for (const std::string& text : {std::string("\xEF\xBB"), std::string("\xFF"), std::string("\xEF")}) {
    IniDocument doc;
    EXPECT_EQ(doc.LoadFromBuffer(text.data(), text.size()), kIniSuccess);
    EXPECT_EQ(doc.FirstUnrecognisedLine(), 1);
  }
}

// ---------------------------------------------------------------- lines

TEST(IniLines, EntriesSectionsAndUnrecognisedLines) {
  struct Case {
    const char* text;
    // Plain sums of the kIniRead flags: 1 keeps empty values, 2 strips double quotes, 4 strips
    // single quotes, so 6 strips both, and 8 allows ':' as separator and entries before the first
    // header.
    unsigned readFlags;
    const char* section;
    const char* key;
    // Either the expected value or kMissing. An empty string means the key exists with an empty
    // value, as with "key=   " under flag 1, which differs from the dropped "key=" under flag 2.
    std::string value;
    // Number of the first line the parser could not use, or -1. Comment lines do not count, and
    // neither does a well-formed entry before the first header, even though it is dropped without
    // flag 8. Blank lines do count, as the last row shows.
    int firstUnrecognised;
  } cases[] = {
      {"[S]\nkey = value", 2, "S", "key", "value", -1},
      {"[S]\nkey=value", 2, "S", "key", "value", -1},
      {"[S]\n  key\t=\t value  ", 2, "S", "key", "value", -1},
      {"[S]\nkey=v ; n", 2, "S", "key", "v ; n", -1},
      {"[S]\nkey=a=b", 2, "S", "key", "a=b", -1},
      {"[S]\nkey:value", 2, "S", "key", kMissing, 2},
      {"[S]\nkey:value", 8, "S", "key", "value", -1},
      {"[S]\nkey:=value", 8, "S", "key", "value", -1},
      {"[S]\nkey=x:y", 8, "S", "key", "x:y", -1},
      {"[S]\nkey=\"quoted text\"", 2, "S", "key", "quoted text", -1},
      {"[S]\nkey=\"", 2, "S", "key", "\"", -1},
      {"[S]\nkey=\"\"", 2, "S", "key", "", -1},
      {"[S]\nkey=\"quoted\"", 0, "S", "key", "\"quoted\"", -1},
      {"[S]\nkey='single'", 2, "S", "key", "'single'", -1},
      {"[S]\nkey='single'", 4, "S", "key", "single", -1},
      {"[S]\nkey=\"mixed'", 6, "S", "key", "\"mixed'", -1},
      {"[S]\nkey=", 2, "S", "key", kMissing, 2},
      {"[S]\nkey=   ", 1, "S", "key", "", -1},
      {"[S]\n=value", 2, "S", "", kMissing, 2},
      {"[S]\nno separator", 2, "S", "no separator", kMissing, 2},
      {"[S]\n; key=value", 2, "S", "; key", kMissing, -1},
      {"  ; comment\n[S]\nk=v", 2, "S", "k", "v", -1},
      {"key=value\n[S]", 2, "S", "key", kMissing, -1},
      {"key=value\n[S]", 8, "(null)", "key", "value", -1},
      {"[ Shared ]\nk=v", 2, "Shared", "k", "v", -1},
      {"[Shared] trailing\nk=v", 2, "Shared", "k", "v", -1},
      {"[Shared\nk=v", 2, "Shared", "k", kMissing, 1},
      {"[ ]\nk=v", 2, " ", "k", kMissing, 1},
      {"\n\n[S]\nk=v", 2, "S", "k", "v", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(std::string(c.text)) + " flags " + std::to_string(c.readFlags));
    IniDocument doc = Parse(c.text, c.readFlags);
    EXPECT_EQ(ValueOf(doc, c.section, c.key), c.value);
    EXPECT_EQ(doc.FirstUnrecognisedLine(), c.firstUnrecognised);
  }
}

TEST(IniLines, SectionlessSectionIsNotWrittenBack) {
  // With flag 8 the early entry goes into the section named "(null)". That name must not turn into
  // a header on output, or the file would change with each load and save.
  IniDocument doc = Parse("a=1\n[S]\nb=2\n", kIniReadColonAndSectionless);
  // Write flags 0 give a bare "=", no byte order mark and no comment records, which keeps the
  // expected text short.
  ASSERT_EQ(doc.SetWriteOptions(80, 0, 0), kIniFound);
  std::string text;
  ASSERT_EQ(doc.Format(&text), kIniSuccess);
  EXPECT_EQ(text, "a=1\n\n[S]\nb=2\n");
}

// ---------------------------------------------------------------- duplicates and names

TEST(IniDuplicates, MergingJoinsSectionsAndKeepsTheLastValue) {
  const char* text = "[Shared]\na=1\nb=1\n[Other]\nc=1\n[Shared]\na=2\n";
  IniDocument merged = Parse(text);
  EXPECT_EQ(merged.CountSections(), 2);
  EXPECT_EQ(ValueOf(merged, "Shared", "a"), "2");
  // The entry takes over the line of the later value together with the value itself: 7, not 2.
  EXPECT_EQ(merged.LastKeyLine(), 7);
  EXPECT_EQ(merged.CountKeys("Shared"), 2);

  IniDocument separate;
  // Has to come before the load, so that the parse already works without merging.
  separate.SetMergeDuplicates(false);
  ASSERT_EQ(separate.LoadFromString(text), kIniSuccess);
  EXPECT_EQ(separate.CountSections(), 3);
  // Lookup by name stops at the first Shared section, so a=2 in the third one is not found this
  // way, although CountSections includes its section.
  EXPECT_EQ(ValueOf(separate, "Shared", "a"), "1");  // the first section wins
  EXPECT_EQ(separate.LastKeyLine(), 2);

  IniDocument keys;
  keys.SetMergeDuplicates(false);
  ASSERT_EQ(keys.LoadFromString("[S]\nk=first\nk=second\n"), kIniSuccess);
  EXPECT_EQ(keys.CountKeys("S"), 2);
  EXPECT_EQ(ValueOf(keys, "S", "k"), "first");
}

TEST(IniNames, LookupIgnoresCaseAndSurroundingBlanks) {
  IniDocument doc = Parse("[Shared]\nLocal Key=v\n");
  // Blanks around a name are ignored, but blanks inside it count: "LocalKey" and "Local  Key" both
  // miss "Local Key". With case-sensitive names even a leading blank makes the name differ.
  struct Case {
    const char* section;
    const char* key;
    bool caseSensitive;
    bool found;
  } cases[] = {
      {"Shared", "Local Key", false, true},   {"  shared\t", " LOCAL KEY ", false, true},
      {"SHARED", "local key", false, true},   {"Sha red", "Local Key", false, false},
      {"Shared", "LocalKey", false, false},   {"Shared", "Local  Key", false, false},
      {"Shared", "Local Key", true, true},    {"shared", "Local Key", true, false},
      {" Shared", "Local Key", true, false},  {"Shared", "local key", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.section) + "/" + c.key);
    // Switched on the loaded document without parsing again, because the comparison rule is
    // applied at lookup time.
    doc.SetCaseSensitiveNames(c.caseSensitive);
    EXPECT_EQ(doc.HasKey(c.section, c.key), c.found ? kIniFound : kIniNotFound);
  }
}

// ---------------------------------------------------------------- split values

TEST(IniSplitValues, RunsAreJoinedIntoTheFirstEntry) {
  struct Case {
    const char* text;
    // The keys and values that should remain, in file order. A joined run appears once, under the
    // key without its " LineN" ending, at the place of its first piece.
    std::vector<std::pair<std::string, std::string>> entries;
  } cases[] = {
      {"[S]\nText Line0001=ab\nText Line0002=cd", {{"Text", "abcd"}}},
      {"[S]\nText Line1=ab\nText Line2=cd\nText Line3=ef", {{"Text", "abcdef"}}},
      {"[S]\nText Line0001=ab\nOther Line0002=cd", {{"Text", "abcd"}}},  // bases not compared
      {"[S]\nText Line0002=cd", {{"Text Line0002", "cd"}}},              // a run starts at 1
      {"[S]\nText Line0000=cd", {{"Text Line0000", "cd"}}},
      {"[S]\nText Line=ab", {{"Text Line", "ab"}}},
      {"[S]\nText Line01x=ab", {{"Text Line01x", "ab"}}},
      {"[S]\nText Line0001=ab\nx=1\nText Line0002=cd",
       {{"Text", "ab"}, {"x", "1"}, {"Text Line0002", "cd"}}},
      {"[S]\nA Line0001=a\nA Line0002=b\nB Line0001=c\nB Line0002=d", {{"A", "ab"}, {"B", "cd"}}},
      {"[S]\nA Line B Line0001=a\nA Line B Line0002=b",
       {{"A Line B Line0001", "a"}, {"A Line B Line0002", "b"}}},  // the first " Line" decides
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(std::string(c.text)));
    IniDocument doc = Parse(c.text);
    // Stops the test when the count is wrong, since the loop below relies on positions 1 to the
    // expected count being there.
    ASSERT_EQ(doc.CountKeys("S"), static_cast<int>(c.entries.size()));
    for (size_t i = 0; i < c.entries.size(); ++i) {
      const char* key = nullptr;
      // Positions are 1-based, hence the i + 1. The key pointer can be passed on to ValueOf
      // because a lookup does not change the document.
      ASSERT_EQ(doc.KeyAt("S", static_cast<int>(i) + 1, &key), kIniFound);
      EXPECT_EQ(key, c.entries[i].first);
      EXPECT_EQ(ValueOf(doc, "S", key), c.entries[i].second);
    }
  }
}

// ---------------------------------------------------------------- typed getters

TEST(IniGetters, Unsigned) {
  struct Case {
    // Text placed after the "=" in the file. The quotes in some rows protect inner blanks from the
    // parser's trimming, so that the getter itself has to deal with them.
    const char* value;
    int status;
    // 4294967295 is the largest value 32 bits hold and 4294967296 is one too many. The row of
    // twenty nines exceeds 64 bits as well, so a wider accumulator alone would not catch it.
    uint32_t result;
  } cases[] = {
      {"30", kIniFound, 30},
      {"\" +30 \"", kIniFound, 30},
      {"+30", kIniFound, 30},
      {"0", kIniFound, 0},
      {"007", kIniFound, 7},
      {"4294967295", kIniFound, 4294967295u},
      {"-30", kIniErrorNotUnsigned, 0},
      {"-0", kIniErrorNotUnsigned, 0},
      {"+ 30", kIniErrorNotUnsigned, 0},
      {"30s", kIniErrorNotUnsigned, 0},
      {"3 0", kIniErrorNotUnsigned, 0},
      {"4294967296", kIniErrorNotUnsigned, 0},
      {"99999999999999999999", kIniErrorNotUnsigned, 0},
      {"0x10", kIniErrorNotUnsigned, 0},
      {"+", kIniErrorNotUnsigned, 0},
      {"\"\"", kIniNotFound, 0},
      {"\"   \"", kIniNotFound, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    IniDocument doc = Parse(std::string("[Shared]\nLocalAdapterCacheTimeoutSeconds=") + c.value);
    // A marker value: on any status but 1 the getter must leave the caller's variable as it was.
    uint32_t result = 12345;
    EXPECT_EQ(doc.GetUnsigned("Shared", "LocalAdapterCacheTimeoutSeconds", &result), c.status);
    EXPECT_EQ(result, c.status == kIniFound ? c.result : 12345u);
  }
  // Without this flag the line "k=" would be dropped, and the check would only repeat the
  // missing-key case. Here the entry exists and its empty value still gives 0, not an error.
  IniDocument empty = Parse("[Shared]\nk=", kIniReadKeepEmptyValues);
  uint32_t result = 0;
  EXPECT_EQ(empty.GetUnsigned("Shared", "k", &result), kIniNotFound);
  EXPECT_EQ(empty.GetUnsigned("Shared", "missing", &result), kIniNotFound);
  EXPECT_EQ(empty.GetUnsigned("Missing", "k", &result), kIniNotFound);
}

TEST(IniGetters, Signed) {
  struct Case {
    const char* value;
    int status;
    // The range is lopsided: -2147483648 is accepted, while 2147483648, the same digits without
    // the sign, is refused. Unlike the unsigned getter, this one takes "-0".
    int32_t result;
  } cases[] = {
      {"-30", kIniFound, -30},          {"+30", kIniFound, 30},
      {"\" -7 \"", kIniFound, -7},      {"-0", kIniFound, 0},
      {"2147483647", kIniFound, INT32_MAX}, {"-2147483648", kIniFound, INT32_MIN},
      {"2147483648", kIniErrorNotSigned, 0}, {"-2147483649", kIniErrorNotSigned, 0},
      {"- 5", kIniErrorNotSigned, 0},   {"--5", kIniErrorNotSigned, 0},
      {"5-", kIniErrorNotSigned, 0},    {"\"  \"", kIniNotFound, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    IniDocument doc = Parse(std::string("[S]\nk=") + c.value);
    int32_t result = 12345;
    EXPECT_EQ(doc.GetSigned("S", "k", &result), c.status);
    EXPECT_EQ(result, c.status == kIniFound ? c.result : 12345);
  }
}

TEST(IniGetters, Double) {
  struct Case {
    const char* value;
    int status;
    // Compared exactly below, which is fine as 1.5 and -2500 have exact binary forms and
    // infinities compare equal. strtod also returns HUGE_VAL for "1e999", so the getter must tell
    // that overflow from a written "Inf".
    double result;
  } cases[] = {
      {"1.5", kIniFound, 1.5},
      {"-2.5e3", kIniFound, -2500.0},
      {"Inf", kIniFound, HUGE_VAL},
      {"+inf", kIniFound, HUGE_VAL},
      {"\" -INF \"", kIniFound, -HUGE_VAL},
      {"infinity", kIniFound, HUGE_VAL},  // strtod's own spelling
      {"1e999", kIniErrorNotDouble, 0},   // ERANGE
      {"1.5x", kIniErrorNotDouble, 0},
      {"abc", kIniErrorNotDouble, 0},
      {"\"1.5 \"", kIniErrorNotDouble, 0},  // strtod must consume it all
      {"\" \"", kIniNotFound, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    IniDocument doc = Parse(std::string("[S]\nk=") + c.value);
    double result = 42;
    EXPECT_EQ(doc.GetDouble("S", "k", &result), c.status);
    EXPECT_EQ(result, c.status == kIniFound ? c.result : 42);
  }
}

TEST(IniGetters, Bool) {
  struct Case {
    const char* value;
    int status;
    bool result;
  } cases[] = {
      {"True", kIniFound, true},    {"false", kIniFound, false},  {"\" TRUE \"", kIniFound, true},
      {"yes", kIniErrorNotBool, false}, {"1", kIniErrorNotBool, false}, {"Truee", kIniErrorNotBool, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    IniDocument doc = Parse(std::string("[S]\nk=") + c.value);
    // Starts as the opposite of the expected result, so a getter that reports 1 without writing
    // its output fails the check.
    bool result = !c.result;
    EXPECT_EQ(doc.GetBool("S", "k", &result), c.status);
    if (c.status == kIniFound) {
      EXPECT_EQ(result, c.result);
    }
  }
}

TEST(IniGetters, EscapedString) {
  struct Case {
    // Raw string literals, so the backslashes reach the parser exactly as they would stand in a
    // file.
    const char* stored;
    // A std::string with an explicit length, because the \x00 row decodes to a zero byte followed
    // by z, two bytes in all.
    std::string decoded;
  } cases[] = {
      {R"(a\\b)", "a\\b"},
      {R"(line\nnext\ttab)", "line\nnext\ttab"},
      {R"(\x41\x4a\x4B)", "AJK"},
      {R"(\x00z)", std::string("\0z", 2)},
      {R"(\q\"\;)", "q\";"},
      {R"(\xZZ)", "xZZ"},  // not two hexadecimal digits: the x stands for itself
      {R"(\x4)", "x4"},
      {R"(end\)", "end\\"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stored);
    IniDocument doc = Parse(std::string("[S]\nk=") + c.stored);
    const char* value = nullptr;
    size_t length = 0;
    ASSERT_EQ(doc.GetEscapedString("S", "k", &value, &length), kIniFound);
    // Built from pointer and length; measuring the value as a C string would end it at a decoded
    // zero byte.
    EXPECT_EQ(std::string(value, length), c.decoded);
  }
}

// ---------------------------------------------------------------- setters

TEST(IniSetters, WriteTheirTextsAndCreateSections) {
  IniDocument doc;
  // An empty, blank or null name gives -6 and a null value gives -22. A key of blanks only counts
  // as empty because names are trimmed before they are stored.
  EXPECT_EQ(doc.SetString("", "k", "v"), kIniErrorEmptyName);
  EXPECT_EQ(doc.SetString("S", "  ", "v"), kIniErrorEmptyName);
  EXPECT_EQ(doc.SetString(nullptr, "k", "v"), kIniErrorEmptyName);
  EXPECT_EQ(doc.SetString("S", "k", nullptr), kIniErrorInvalidArgument);
  // The names lose their outer blanks, so " S " and " text " are the same section and key that the
  // later calls and the expected text spell without them.
  ASSERT_EQ(doc.SetString(" S ", " text ", "  padded  "), kIniFound);
  ASSERT_EQ(doc.SetBool("S", "yes", true), kIniFound);
  ASSERT_EQ(doc.SetBool("S", "no", false), kIniFound);
  ASSERT_EQ(doc.SetUnsigned("S", "u", 4294967295u), kIniFound);
  ASSERT_EQ(doc.SetSigned("S", "i", INT32_MIN), kIniFound);
  ASSERT_EQ(doc.SetDouble("S", "d", 0.1), kIniFound);
  ASSERT_EQ(doc.SetQuotedString("T", "q", "a b"), kIniFound);
  // Replaces the padded value and keeps the entry's place at the head of the section, so the
  // padding does not show up in the formatted text.
  ASSERT_EQ(doc.SetString("S", "text", "replaced"), kIniFound);  // merging: same entry
  ASSERT_EQ(doc.SetWriteOptions(80, 0, 0), kIniFound);
  std::string text;
  ASSERT_EQ(doc.Format(&text), kIniSuccess);
  EXPECT_EQ(text,
            "[S]\ntext=replaced\nyes=True\nno=False\nu=4294967295\ni=-2147483648\n"
            "d=1.00000000000000e-01\n\n[T]\nq=\"a b\"\n");
  ASSERT_EQ(doc.SetWriteOptions(80, 0, kIniWriteSpacedSeparator | kIniWriteByteOrderMark), kIniFound);
  ASSERT_EQ(doc.Format(&text), kIniSuccess);
  // 23 bytes are 3 for the byte order mark, 4 for "[S]" with its line feed and 16 for "text =
  // replaced" with its own.
  EXPECT_EQ(text.substr(0, 23), "\xEF\xBB\xBF[S]\ntext = replaced\n");

  // With merging off a setter appends instead of replacing, so the same key ends up in the section
  // twice.
  IniDocument appending;
  appending.SetMergeDuplicates(false);
  ASSERT_EQ(appending.SetString("S", "k", "1"), kIniFound);
  ASSERT_EQ(appending.SetString("S", "k", "2"), kIniFound);
  EXPECT_EQ(appending.CountKeys("S"), 2);
}

TEST(IniSetters, EscapedValuesComeBackThroughAFile) {
  // Mixes the characters with a short escape or a backslash form with two control characters, 0x01
  // and 0x7f, that need the \xHH form.
  const std::string original = "tab\there \"quoted\" back\\slash\nnext\x01\x7f end";
  IniDocument doc;
  ASSERT_EQ(doc.SetQuotedEscapedString("S", "k", original.c_str()), kIniFound);
  const char* stored = nullptr;
  ASSERT_EQ(doc.GetValueText("S", "k", &stored), kIniFound);
  // Checks the stored form before any file is involved, which separates a mistake in escaping from
  // one in writing or reading.
  EXPECT_STREQ(stored, R"(tab\there \"quoted\" back\\slash\nnext\x01\x7f end)");
  std::string text;
  ASSERT_EQ(doc.Format(&text), kIniSuccess);
  // The default read flags strip the enclosing quotes again, leaving the escaped text for
  // GetEscapedString to decode. The escaped inner quotes must survive that step.
  IniDocument reread = Parse(text);
  const char* value = nullptr;
  size_t length = 0;
  ASSERT_EQ(reread.GetEscapedString("S", "k", &value, &length), kIniFound);
  EXPECT_EQ(std::string(value, length), original);
}

TEST(IniSetters, BreakCharacterMustBeBelow128) {
  IniDocument doc;
  // The width of 60 is valid by itself, but one bad argument refuses the call as a whole, so the
  // width stays 80 as checked below.
  EXPECT_EQ(doc.SetWriteOptions(60, 128, 0), kIniErrorNotSigned);
  EXPECT_EQ(doc.SetWriteOptions(60, -1, 0), kIniErrorNotSigned);
  EXPECT_EQ(doc.Width(), kIniDefaultWidth);  // nothing changed
  EXPECT_EQ(doc.SetWriteOptions(60, ',', 0), kIniFound);
  EXPECT_EQ(doc.BreakCharacter(), ',');
}

TEST(IniRemove, CommentsMoveToTheFollowingItem) {
  const char* text = "[A]\n; about a\na=1\n; about b\nb=2\n; about B\n[B]\nc=3\n; the end\n";
  // Comment records are kept only when asked for at load time and written only when asked for
  // again through the write flags; the test needs both.
  IniDocument doc = Parse(text, kIniDefaultReadFlags | kIniReadKeepComments);
  ASSERT_EQ(doc.SetWriteOptions(80, 0, kIniWriteComments), kIniFound);
  std::string out;
  ASSERT_EQ(doc.Format(&out), kIniSuccess);
  EXPECT_EQ(out, text);  // comments come back where they were

  ASSERT_EQ(doc.RemoveKey("A", "a"), kIniFound);
  // Comments travel forward step by step: a's went to b, and now both go on to [B], the next item,
  // since section A has no further entry.
  ASSERT_EQ(doc.RemoveKey("A", "b"), kIniFound);  // its and a's comments go to [B]
  EXPECT_EQ(doc.RemoveKey("A", "b"), kIniNotFound);
  ASSERT_EQ(doc.RemoveSection("B"), kIniFound);   // [B]'s comments go to the trailing ones
  EXPECT_EQ(doc.RemoveSection("B"), kIniNotFound);
  ASSERT_EQ(doc.Format(&out), kIniSuccess);
  // The moved comments keep their order and stand before "; the end", which was already a trailing
  // comment. Section A is still written although it has no entries left.
  EXPECT_EQ(out, "[A]\n; about a\n; about b\n; about B\n; the end\n");
}

// ---------------------------------------------------------------- formatting

std::string Repeat(const std::string& piece, size_t times) {
  // A count of 0 gives an empty string, as the condition is tested before the first append.
  std::string out;
  while (times--) out += piece;
  return out;
}

TEST(IniFormat, LongValuesAreSplitAndJoinedAgain) {
  std::string value;
  // Cycling through the alphabet makes a shifted or swapped piece visible, which a value of one
  // repeated letter would hide.
  for (int i = 0; i < 200; ++i) value += static_cast<char>('a' + i % 26);
  struct Case {
    char quote;
    unsigned flags;
    int breakCharacter;
    // The 12 reserved characters are " Line0001" (9) and " = " (3), set aside even when the
    // separator is a plain "="; quotes take 2 more. So 200 characters become 64, 64, 64 and 8.
    // With 'e' as break character the last one among the first 64 is at index 56, giving 57; the
    // next cuts fall after indexes 108 and 160, giving 52 and 52, and the remaining 39 fit whole.
    std::vector<size_t> pieces;
  } cases[] = {
      {0, 0, 0, {64, 64, 64, 8}},                           // 80 - 4 - 12
      {0, kIniWriteSpacedSeparator, 0, {64, 64, 64, 8}},    // the lines are then 80 long
      {'"', 0, 0, {62, 62, 62, 14}},                        // 80 - 4 - 14
      {0, 0, 'e', {57, 52, 52, 39}},                        // each ends after the last 'e'
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "quote " << int(c.quote) << " flags " << c.flags);
    IniDocument doc;
    ASSERT_EQ(c.quote ? doc.SetQuotedString("S", "Key4", value.c_str())
                      : doc.SetString("S", "Key4", value.c_str()),
              kIniFound);
    ASSERT_EQ(doc.SetWriteOptions(80, c.breakCharacter, c.flags), kIniFound);
    std::string text;
    ASSERT_EQ(doc.Format(&text), kIniSuccess);
    const std::string separator = (c.flags & kIniWriteSpacedSeparator) ? " = " : "=";
    const std::string quote = c.quote ? std::string(1, c.quote) : "";
    std::string expected = "[S]\n";
    size_t position = 0;
    for (size_t i = 0; i < c.pieces.size(); ++i) {
      char name[32];
      // Piece numbers start at 1 and are padded to four digits, the form the reader recognises as
      // the beginning of a run.
      std::snprintf(name, sizeof name, "Key4 Line%04zu", i + 1);
      const std::string line = name + separator + quote + value.substr(position, c.pieces[i]) + quote;
      // The width does not include the line feed. The spaced case reaches exactly 4 + 9 + 3 + 64 =
      // 80.
      EXPECT_LE(line.size(), 80u);
      expected += line + "\n";
      position += c.pieces[i];
    }
    // Guards the table itself: the listed pieces must add up to the full 200 characters.
    EXPECT_EQ(position, value.size());
    EXPECT_EQ(text, expected);
    IniDocument reread = Parse(text);
    EXPECT_EQ(ValueOf(reread, "S", "Key4"), value);
  }
}

// Reading trims the blanks around each piece, so the writer never cuts a
// value beside a blank unless the pieces are quoted.
TEST(IniFormat, BlanksAtPieceBoundariesSurviveTheRoundTrip) {
  struct Case {
    // Cut at 7 characters, the first value would give "abcdef " and lose its blank on reading; the
    // second would start its next piece with one. The writer has to cut elsewhere in both.
    const char* value;
    char quote;
    int breakCharacter;
  } cases[] = {
      {"abcdef ghijklm nopqrs tuv", 0, 0},    // a blank where the first piece would end
      {"abcdefg hijklmn opqrstu v", 0, 0},    // a blank where the next would start
      {"ab  cd  ef  gh  ij  kl  mn", 0, 0},
      {"a\tbcdefg\thijklmn\topq", 0, 0},       // any blank, not only the space
      {"aaa bbb ccc ddd eee fff", 0, ' '},    // a blank break character
      {"a, b, c, d, e, f, g, h, i", 0, ','},  // a blank after each break character
      {"ab,cd,ef,gh,ij,kl,mn", 0, ','},
      {"abcdef ghijklm nopqrs tuv", '"', 0},  // quoted pieces keep their blanks
      {"a     b     c     d     e", '"', ' '},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << '"' << c.value << "\" quote " << int(c.quote)
                                      << " break " << c.breakCharacter);
    IniDocument doc;
    ASSERT_EQ(c.quote ? doc.SetQuotedString("S", "K", c.value) : doc.SetString("S", "K", c.value),
              kIniFound);
    // The key takes 1 character and the reserve 12, so 20 - 1 - 12 = 7; two quotes bring that down
    // to 5.
    ASSERT_EQ(doc.SetWriteOptions(20, c.breakCharacter, 0), kIniFound);  // pieces of 7, or 5 quoted
    std::string text;
    ASSERT_EQ(doc.Format(&text), kIniSuccess);
    // Without this check a value left on one line would pass the round trip and prove nothing
    // about cutting.
    EXPECT_NE(text.find("K Line0002="), std::string::npos) << "split at all";
    for (size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
      EXPECT_LE(end - start, 20u) << text.substr(start, end - start);
    IniDocument reread = Parse(text);
    EXPECT_EQ(ValueOf(reread, "S", "K"), c.value) << text;
  }
}

TEST(IniFormat, ARunOfBlanksWiderThanAPieceCannotBeSplit) {
  IniDocument doc;
  // Outside quotes a cut has to fall between two non-blanks, so a run of blanks must fit in one
  // piece with a character on either side: 1 + 8 + 1 = 10 is more than 7, while 1 + 5 + 1 = 7 just
  // fits.
  ASSERT_EQ(doc.SetString("S", "K", "abc        defghijklmnop"), kIniFound);  // 8 blanks, pieces of 7
  ASSERT_EQ(doc.SetWriteOptions(20, 0, 0), kIniFound);
  std::string text;
  EXPECT_EQ(doc.Format(&text), kIniErrorCannotSplit);
  // Merging is on, so this replaces the value of the same entry and the width set above still
  // applies.
  ASSERT_EQ(doc.SetString("S", "K", "abc     defghijklmnop"), kIniFound);  // 5 fit inside a piece
  ASSERT_EQ(doc.Format(&text), kIniSuccess);
  IniDocument reread = Parse(text);
  EXPECT_EQ(ValueOf(reread, "S", "K"), "abc     defghijklmnop");
}

TEST(IniFormat, TooNarrowForTheKeyFails) {
  IniDocument doc;
  // The key is 16 characters long, and the value of 100 does not fit beside it, so splitting
  // cannot be avoided.
  ASSERT_EQ(doc.SetString("S", "AVeryLongKeyName", Repeat("x", 100).c_str()), kIniFound);
  ASSERT_EQ(doc.SetWriteOptions(28, 0, 0), kIniFound);  // 28 - 16 - 12 = 0
  // Shows that a failed Format leaves the caller's string alone instead of handing back half a
  // document.
  std::string text = "untouched";
  EXPECT_EQ(doc.Format(&text), kIniErrorCannotSplit);
  EXPECT_EQ(text, "untouched");
  // One more column leaves one character per piece, the least that still makes progress, so the
  // value is spread over 100 lines.
  ASSERT_EQ(doc.SetWriteOptions(29, 0, 0), kIniFound);
  EXPECT_EQ(doc.Format(&text), kIniSuccess);
}

TEST(IniFormat, BlankLinesBetweenSections) {
  // Without comment records every section but the last ends with an empty
  // line; with them only sections made by a setter do, since a file's own
  // blank lines come back as records.
  IniDocument doc = Parse("[A]\na=1\n\n[B]\nb=2\n", kIniDefaultReadFlags | kIniReadKeepComments);
  // C and D come from setters and have no lines in the file, which is what sets them apart from A
  // and B in the second format below.
  ASSERT_EQ(doc.SetString("C", "c", "3"), kIniFound);
  ASSERT_EQ(doc.SetString("D", "d", "4"), kIniFound);
  std::string text;
  ASSERT_EQ(doc.SetWriteOptions(80, 0, 0), kIniFound);
  ASSERT_EQ(doc.Format(&text), kIniSuccess);
  EXPECT_EQ(text, "[A]\na=1\n\n[B]\nb=2\n\n[C]\nc=3\n\n[D]\nd=4\n");
  ASSERT_EQ(doc.SetWriteOptions(80, 0, kIniWriteComments), kIniFound);
  ASSERT_EQ(doc.Format(&text), kIniSuccess);
  // The gap after [A] is the file's own blank line, kept as a record. [B] gets none because the
  // file had none there, [C] ends with one because a setter made it, and [D] is the last section.
  EXPECT_EQ(text, "[A]\na=1\n\n[B]\nb=2\n[C]\nc=3\n\n[D]\nd=4\n");
}

// ---------------------------------------------------------------- files

struct stat StatOf(const std::string& path) {
  struct stat info;
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  return info;
}

std::vector<std::string> Listing(const std::string& dir) {
  std::vector<std::string> names;
  // readdir64: a 32-bit readdir fails on directories whose offsets need 64 bits.
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent64* e = readdir64(d))
      if (std::strcmp(e->d_name, ".") && std::strcmp(e->d_name, "..")) names.push_back(e->d_name);
    closedir(d);
  }
  // Directory order is unspecified, so the names are sorted to make comparison with a literal list
  // reliable. A directory that cannot be opened gives an empty list.
  std::sort(names.begin(), names.end());
  return names;
}

uid_t NobodyUid() {
  const passwd* nobody = getpwnam("nobody");
  // Falls back to the usual Linux number when the system has no account entry for nobody.
  return nobody ? nobody->pw_uid : 65534;
}

TEST(IniLoadFile, MissingUnreadableAndDirectory) {
  test::TempDir dir;
  IniDocument doc;
  EXPECT_EQ(doc.Load(nullptr), kIniErrorInvalidArgument);
  EXPECT_EQ(doc.Load(dir.Join("missing.ini").c_str()), kIniErrorInvalidArgument);
  EXPECT_EQ(doc.Load(dir.Join("missing/below.ini").c_str()), kIniErrorInvalidArgument);
  // On Linux a directory can be opened for reading and only the read itself fails, hence the read
  // error and not -5001.
  EXPECT_EQ(doc.Load(dir.Path().c_str()), kIniErrorRead);
  // None of the failed loads may leave a path behind, so there is nothing to compare with yet.
  EXPECT_EQ(doc.ChangedOnDisk(), kIniErrorNoPath);

  // Lets the other user pass through the directory, so that the refusal comes from the file's own
  // mode 0600.
  ASSERT_EQ(::chmod(dir.Path().c_str(), 0755), 0);
  const std::string secret = dir.Join("secret.ini");
  test::WriteFile(secret, "[S]\nk=v\n");
  ASSERT_EQ(::chmod(secret.c_str(), 0600), 0);
  const int status = test::RunAsNobody([&] {
    IniDocument other;
    // The expected status is turned into exit code 0 inside the child, because only that code
    // comes back to the checks below.
    return other.Load(secret.c_str()) == kIniErrorCannotOpen ? 0 : 1;
  });
  EXPECT_EQ(test::ExitCode(status), 0);
}

TEST(IniLoadFile, RemembersPathAndTime) {
  test::TempDir dir;
  const std::string path = dir.Join("conf.ini");
  test::WriteFile(path, "[S]\nk=v\n");
  IniDocument doc;
  ASSERT_EQ(doc.Load(path.c_str()), kIniSuccess);
  EXPECT_EQ(doc.Path(), path);
  EXPECT_EQ(doc.FileTime(), StatOf(path).st_mtime);
  EXPECT_EQ(doc.ChangedOnDisk(), kIniNotFound);
  // The first element, the access time, is left alone; the second moves the modification time back
  // by 100 seconds. An older time must count as a change too, and whole seconds are needed as the
  // remembered time is a time_t.
  const timespec times[2] = {{0, UTIME_OMIT}, {doc.FileTime() - 100, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  EXPECT_EQ(doc.ChangedOnDisk(), kIniFound);
  ASSERT_EQ(::unlink(path.c_str()), 0);
  EXPECT_EQ(doc.ChangedOnDisk(), kIniFound);
}

TEST(IniSave, ThroughTemporaryFileKeepsModeAndOwner) {
  test::TempDir dir;
  const std::string path = dir.Join("conf.ini");
  test::WriteFile(path, "[S]\nold=1\n");
  // Differs from the 0644 a newly created file gets, so a save that lost the old mode would be
  // noticed.
  ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
  // The group argument of -1 leaves the group unchanged. Giving the file away requires privilege,
  // and so does restoring that owner on the replacement.
  ASSERT_EQ(::chown(path.c_str(), NobodyUid(), static_cast<gid_t>(-1)), 0);
  const struct stat before = StatOf(path);

  IniDocument doc;
  ASSERT_EQ(doc.Load(path.c_str()), kIniSuccess);
  ASSERT_EQ(doc.SetString("S", "new", "2"), kIniFound);
  ASSERT_EQ(doc.WriteFlags(), kIniDefaultWriteFlags);  // temporary file by mkstemp, fsync
  ASSERT_EQ(doc.Save(path.c_str()), kIniSuccess);

  const struct stat after = StatOf(path);
  EXPECT_NE(after.st_ino, before.st_ino);  // a new file took the old one's place
  EXPECT_EQ(after.st_mode & 07777, 0640u);
  EXPECT_EQ(after.st_uid, NobodyUid());
  EXPECT_EQ(after.st_gid, before.st_gid);
  EXPECT_EQ(test::ReadFile(path), "[S]\nold = 1\nnew = 2\n");
  EXPECT_EQ(Listing(dir.Path()), std::vector<std::string>{"conf.ini"});  // no temporary left
  EXPECT_EQ(doc.FileTime(), after.st_mtime);
  // The save stores the new modification time, so the document does not mistake its own write for
  // a change from outside.
  EXPECT_EQ(doc.ChangedOnDisk(), kIniNotFound);
}

TEST(IniSave, NewFileAndInPlaceAndNamedTemporary) {
  test::TempDir dir;
  IniDocument doc;
  ASSERT_EQ(doc.SetString("S", "k", "v"), kIniFound);
  EXPECT_EQ(doc.Save(""), kIniErrorInvalidArgument);
  EXPECT_EQ(doc.Save(nullptr), kIniErrorInvalidArgument);

  // A new file through mkstemp has mode 0644.
  const std::string fresh = dir.Join("fresh.ini");
  ASSERT_EQ(doc.Save(fresh.c_str()), kIniSuccess);
  // mkstemp creates its file with mode 0600, so the wider mode has to be set explicitly before the
  // file takes its place.
  EXPECT_EQ(StatOf(fresh).st_mode & 07777, 0644u);
  EXPECT_EQ(doc.Path(), fresh);

  // In place: the same inode is rewritten.
  ASSERT_EQ(doc.SetWriteOptions(80, 0, 0), kIniFound);
  // Taken before the second save. An unchanged number afterwards proves rewriting in place, where
  // the temporary-file route would give a new inode.
  const ino_t inode = StatOf(fresh).st_ino;
  ASSERT_EQ(doc.SetString("S", "k", "w"), kIniFound);
  ASSERT_EQ(doc.Save(fresh.c_str()), kIniSuccess);
  EXPECT_EQ(StatOf(fresh).st_ino, inode);
  EXPECT_EQ(test::ReadFile(fresh), "[S]\nk=w\n");

  // Without mkstemp the temporary file is the target with extension TMP
  // (".TMP" appended when there is none or it already is TMP): a directory
  // in that place makes the save fail and leaves the target alone.
  struct Case {
    const char* target;
    // Only the last part of the path is searched for an extension: "dir.d/name" has none despite
    // the dot in its directory, so it gets ".TMP" appended.
    const char* temporary;
  } cases[] = {{"named.ini", "named.TMP"}, {"plain", "plain.TMP"}, {"twice.TMP", "twice.TMP.TMP"},
               {"dir.d/name", "dir.d/name.TMP"}};
  ASSERT_EQ(::mkdir(dir.Join("dir.d").c_str(), 0755), 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    const std::string target = dir.Join(c.target), temporary = dir.Join(c.temporary);
    test::WriteFile(target, "original");
    ASSERT_EQ(doc.SetWriteOptions(80, 0, kIniWriteViaTempFile), kIniFound);
    ASSERT_EQ(::mkdir(temporary.c_str(), 0755), 0);
    EXPECT_EQ(doc.Save(target.c_str()), kIniErrorCannotCreate);
    EXPECT_EQ(test::ReadFile(target), "original");
    // With the obstacle gone the same call succeeds, which ties the earlier failure to that one
    // name.
    ASSERT_EQ(::rmdir(temporary.c_str()), 0);
    EXPECT_EQ(doc.Save(target.c_str()), kIniSuccess);
    EXPECT_EQ(test::ReadFile(target), "[S]\nk=w\n");
    EXPECT_NE(::access(temporary.c_str(), F_OK), 0);
  }
}

// A document whose text is far larger than the files it replaces.
IniDocument LargeDocument() {
  IniDocument doc;
  // The numbered keys keep merging from folding the entries together. At just under 30 bytes a
  // line this comes to about 12000 bytes, well over the 4096-byte limit and the full file system
  // used below.
  for (int i = 0; i < 400; ++i)
    EXPECT_EQ(doc.SetString("S", ("key" + std::to_string(i)).c_str(), "a value of some length"),
              kIniFound);
  return doc;
}

// Short enough to fit under the size limit, and using a key the large document does not have, so a
// partial overwrite is easy to see.
const std::string kOriginal = "[S]\nk=old\n";

// Every way of saving, each of which must fail cleanly.
struct SaveWay {
  const char* name;
  unsigned flags;
} const kSaveWays[] = {
    {"in place", 0},
    {"in place, synced", kIniWriteSync},
    {"named temporary", kIniWriteViaTempFile},
    {"mkstemp temporary", kIniDefaultWriteFlags},
};

TEST(IniSave, AFileSizeLimitFailsTheSaveAndKeepsThePreviousContent) {
  for (const SaveWay& way : kSaveWays) {
    SCOPED_TRACE(way.name);
    test::TempDir dir;
    const std::string existing = dir.Join("existing.ini");
    const std::string fresh = dir.Join("fresh.ini");
    test::WriteFile(existing, kOriginal);
    // The signal setting and the limit apply to the process as a whole, so they are confined to a
    // child and do not affect later tests.
    const int status = test::RunInChild([&] {
      std::signal(SIGXFSZ, SIG_IGN);  // the write fails with EFBIG instead
      const rlimit limit{4096, 4096};
      if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) return 2;
      IniDocument doc = LargeDocument();
      doc.SetWriteOptions(80, 0, way.flags);
      int failures = 0;
      // Covers a target that exists and one that does not: the first must keep its content, the
      // second must not remain as a partly written file.
      for (const std::string& path : {existing, fresh}) {
        const int result = doc.Save(path.c_str());
        if (result != kIniErrorWriteFailed) std::fprintf(stderr, "%s: status %d\n", path.c_str(), result);
        // Adds 1 for each wrong status, so exit code 0 means that both saves failed as expected.
        failures += result != kIniErrorWriteFailed;
      }
      return failures;
    });
    EXPECT_EQ(test::ExitCode(status), 0);
    EXPECT_EQ(test::ReadFile(existing), kOriginal);
    EXPECT_EQ(Listing(dir.Path()), std::vector<std::string>{"existing.ini"});  // nothing left over
  }
}

// A file system that is full: a private mount namespace with a small tmpfs.
TEST(IniSave, AFullFileSystemFailsTheSaveAndKeepsThePreviousContent) {
  // Kept apart from the codes 3 to 6 returned further down, so the parent can tell "cannot run
  // here" from a real failure.
  constexpr int kNoNamespace = 77;
  test::TempDir dir;
  const std::string mountPoint = dir.Path();
  for (const SaveWay& way : kSaveWays) {
    SCOPED_TRACE(way.name);
    const int status = test::RunInChild([&] {
      if (::unshare(CLONE_NEWNS) != 0) return kNoNamespace;
      // A new namespace may still share mount events with its parent. Making the whole tree
      // private first keeps the tmpfs below from appearing outside the child.
      if (::mount("none", "/", "none", MS_REC | MS_PRIVATE, nullptr) != 0) return kNoNamespace;
      if (::mount("tmpfs", mountPoint.c_str(), "tmpfs", 0, "size=64k") != 0) return kNoNamespace;
      const std::string path = mountPoint + "/existing.ini";
      // Written while there is still room; the filler then takes the rest, leaving the save no
      // free space for its new text.
      test::WriteFile(path, kOriginal);
      {
        // Fill what is left.
        osdep::ScopedFd filler(::open((mountPoint + "/filler").c_str(), O_WRONLY | O_CREAT, 0600));
        const std::string block(4096, 'x');
        // Whole blocks first, then single bytes, so that no remainder smaller than a block is left
        // over.
        while (::write(filler.Get(), block.data(), block.size()) > 0) {}
        while (::write(filler.Get(), block.data(), 1) > 0) {}
        // Confirms that the loops stopped because the space ran out. If the filler could not be
        // opened, the writes fail with a different error and the child returns 3.
        if (errno != ENOSPC) return 3;
      }
      IniDocument doc = LargeDocument();
      doc.SetWriteOptions(80, 0, way.flags);
      const int result = doc.Save(path.c_str());
      if (result != kIniErrorWriteFailed) std::fprintf(stderr, "status %d\n", result);
      if (result != kIniErrorWriteFailed) return 4;
      if (test::ReadFile(path) != kOriginal) return 5;
      // The filler belongs in the listing; any further name would be a temporary file left behind.
      return Listing(mountPoint) == std::vector<std::string>{"existing.ini", "filler"} ? 0 : 6;
    });
    // Checked in the parent, since skipping has to happen in the process that runs the test.
    if (test::ExitCode(status) == kNoNamespace) {
      KA_SKIP_WITHOUT_PRIVILEGE("no private mount namespace with a tmpfs");
    }
    EXPECT_EQ(test::ExitCode(status), 0);
  }
}

// The named temporary file has a fixed name that may be a file of its own.
TEST(IniSave, AnExistingNamedTemporaryIsNeverTakenOver) {
  test::TempDir dir;
  const std::string target = dir.Join("conf.ini");
  const std::string temporary = dir.Join("conf.TMP");
  const std::string elsewhere = dir.Join("elsewhere");
  IniDocument doc;
  ASSERT_EQ(doc.SetString("S", "k", "new"), kIniFound);
  ASSERT_EQ(doc.SetWriteOptions(80, 0, kIniWriteViaTempFile), kIniFound);

  // The second round needs the target to be absent, which the unlink at the end of the first round
  // provides.
  for (bool targetExists : {true, false}) {
    SCOPED_TRACE(targetExists ? "target exists" : "no target");
    if (targetExists) test::WriteFile(target, kOriginal);
    test::WriteFile(temporary, "someone's own");
    EXPECT_EQ(doc.Save(target.c_str()), kIniErrorCannotCreate);
    EXPECT_EQ(test::ReadFile(temporary), "someone's own");
    // A refused save must neither remove an existing target nor create a missing one.
    EXPECT_EQ(::access(target.c_str(), F_OK) == 0, targetExists);
    if (targetExists) {
      EXPECT_EQ(test::ReadFile(target), kOriginal);
    }
    ASSERT_EQ(::unlink(temporary.c_str()), 0);

    // The link points at a name that does not exist. Opening through it with creation allowed
    // would make that file, and the access check below would find it.
    ASSERT_EQ(::symlink(elsewhere.c_str(), temporary.c_str()), 0);  // never followed
    EXPECT_EQ(doc.Save(target.c_str()), kIniErrorCannotCreate);
    EXPECT_NE(::access(elsewhere.c_str(), F_OK), 0);
    ASSERT_EQ(::unlink(temporary.c_str()), 0);
    ::unlink(target.c_str());
  }
  // The earlier refusals left the document usable: once the name is free, the same object saves
  // without being set up again.
  ASSERT_EQ(doc.Save(target.c_str()), kIniSuccess);
  EXPECT_EQ(test::ReadFile(target), "[S]\nk=new\n");
}

TEST(IniSave, FailuresAsAnUnprivilegedUser) {
  test::TempDir dir;
  ASSERT_EQ(::chmod(dir.Path().c_str(), 0755), 0);  // root's directory, not writable by nobody
  const std::string owned = dir.Join("owned.ini");      // nobody's file inside it
  test::WriteFile(owned, "original");
  // Nobody may write this file but cannot create another beside it, so only the routes that need a
  // temporary file fail on it.
  ASSERT_EQ(::chown(owned.c_str(), NobodyUid(), static_cast<gid_t>(-1)), 0);
  const std::string rootFile = dir.Join("root.ini");
  test::WriteFile(rootFile, "original");
  ASSERT_EQ(::chmod(rootFile.c_str(), 0644), 0);

  struct Case {
    const char* name;
    std::string path;
    unsigned flags;
    // The status depends on the step that fails. A target nobody may not write, or may not create,
    // gives -13 before any temporary file; for the owned file it is the temporary that cannot be
    // made, -5003 with mkstemp and -5004 with the fixed name. In place, opening the target itself
    // fails with -5004.
    int status;
  } cases[] = {
      {"root's file", rootFile, kIniDefaultWriteFlags, kIniErrorNotWritable},
      {"missing file in root's directory", dir.Join("new.ini"), kIniDefaultWriteFlags,
       kIniErrorNotWritable},
      {"no room for mkstemp", owned, kIniDefaultWriteFlags, kIniErrorTempFile},
      {"no room for the named temporary", owned, kIniWriteViaTempFile, kIniErrorCannotCreate},
      {"in place, root's file", rootFile, 0, kIniErrorCannotCreate},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int status = test::RunAsNobody([&] {
      IniDocument doc;
      if (doc.SetString("S", "k", "v") != kIniFound) return 2;
      doc.SetWriteOptions(80, 0, c.flags);
      const int result = doc.Save(c.path.c_str());
      if (result != c.status) std::fprintf(stderr, "status %d\n", result);
      return result == c.status ? 0 : 1;
    });
    EXPECT_EQ(test::ExitCode(status), 0);
  }
  EXPECT_EQ(test::ReadFile(owned), "original");
  EXPECT_EQ(test::ReadFile(rootFile), "original");
  // No case may leave a file behind, neither a temporary nor the "new.ini" that was refused.
  EXPECT_EQ(Listing(dir.Path()), (std::vector<std::string>{"owned.ini", "root.ini"}));
}

TEST(IniSave, InPlaceSuccessAsOwner) {
  // The other side of the table above: nobody may rewrite its own file in
  // place even in a directory it cannot write.
  test::TempDir dir;
  ASSERT_EQ(::chmod(dir.Path().c_str(), 0755), 0);
  const std::string owned = dir.Join("owned.ini");
  test::WriteFile(owned, "original");
  ASSERT_EQ(::chown(owned.c_str(), NobodyUid(), static_cast<gid_t>(-1)), 0);
  const int status = test::RunAsNobody([&] {
    IniDocument doc;
    doc.SetString("S", "k", "v");
    // Sync without the temporary-file flag: the file is rewritten in place, which needs write
    // permission on the file only and not on its directory.
    doc.SetWriteOptions(80, 0, kIniWriteSync);
    return doc.Save(owned.c_str()) == kIniSuccess ? 0 : 1;
  });
  EXPECT_EQ(test::ExitCode(status), 0);
  EXPECT_EQ(test::ReadFile(owned), "[S]\nk=v\n");
}

}  // namespace
}  // namespace ka::tav
