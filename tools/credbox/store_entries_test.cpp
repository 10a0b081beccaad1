/*
 * Checks how the text a user types is matched to store entries, with no store, library or disk
 * behind it. One test feeds strings to RequireIdentifierText, which looks at form alone; the other
 * resolves strings against two hand-made entries. Both are driven by tables, and both read a
 * ToolError as a refusal whose exit code is checked too.
 */
#include "tools/credbox/store_entries.h"

#include <gtest/gtest.h>

#include "tools/credbox/tool_error.h"

namespace ka::credbox::cli {
namespace {

struct TextCase {
  const char* text;
  bool accepted;
};

// What may name an entry before the store is even opened: a prefix of an
// identifier (braces optional, dashes kept) or of a fingerprint (colons
// optional); nothing else.
TEST(StoreEntriesTest, TellsIdentifierTextFromOtherText) {
  const TextCase cases[] = {
      {"{5DCB1616-8ADE-4496-8D70-895D84034A17}", true},
      {"5dcb1616-8a", true},
      {"{5DCB", true},
      {"5DCB}", true},
      {"BA:4F:34", true},
      {"ba4f34e6", true},
      {"", false},
      {"{", false},
      {"{}", false},
      {"5DCB-G", false},
      {"BA:4F:3G", false},
      {"5D CB", false},
      {"{5D:CB}", false},
  };
  for (const TextCase& c : cases) {
    // Stays true unless a ToolError arrives, so a row that should be refused but passes is caught
    // by the comparison after the try block.
    bool accepted = true;
    try {
      RequireIdentifierText(c.text);
    } catch (const ToolError& error) {
      accepted = false;
      EXPECT_EQ(error.Code(), kExitUsage) << c.text;
    }
    EXPECT_EQ(accepted, c.accepted) << "'" << c.text << "'";
  }
}

// The two entries agree in the first four digits of both identifier (5DCB) and fingerprint (BA4F).
// Four digits are therefore ambiguous and the fifth decides: "5dcb1" names the first, "{5DCB2" the
// second. Changing these values changes what the table below proves.
std::vector<StoredEntry> TwoEntries() {
  StoredEntry first;
  first.id = "{5DCB1616-8ADE-4496-8D70-895D84034A17}";
  first.fingerprint = "BA:4F:34:E6";
  first.subjectCommonName = "First";
  StoredEntry second;
  second.id = "{5DCB2222-8ADE-4496-8D70-895D84034A17}";
  second.fingerprint = "BA:4F:99:00";
  second.subjectCommonName = "Second";
  return {first, second};
}

struct ResolveCase {
  const char* text;
  const char* id;  // null: refused
  int exitCode;    // when refused
};

TEST(StoreEntriesTest, ResolvesUniquePrefixesOnly) {
  const std::vector<StoredEntry> entries = TwoEntries();
  const ResolveCase cases[] = {
      {"{5DCB1616-8ADE-4496-8D70-895D84034A17}", "{5DCB1616-8ADE-4496-8D70-895D84034A17}", 0},
      {"5dcb1", "{5DCB1616-8ADE-4496-8D70-895D84034A17}", 0},
      {"{5DCB2", "{5DCB2222-8ADE-4496-8D70-895D84034A17}", 0},
      {"ba4f34", "{5DCB1616-8ADE-4496-8D70-895D84034A17}", 0},
      {"BA:4F:99", "{5DCB2222-8ADE-4496-8D70-895D84034A17}", 0},
      {"5DCB", nullptr, kExitUsage},  // both
      {"BA4F", nullptr, kExitUsage},  // both
      {"{00000000-1111-2222-3333-444444444444}", nullptr, 17},
      {"FFFF", nullptr, 17},
  };
  for (const ResolveCase& c : cases) {
    try {
      const StoredEntry& entry = ResolveIdentifier(c.text, entries);
      EXPECT_NE(c.id, nullptr) << c.text << " resolved to " << entry.id;
      // Comparing a std::string with a null char pointer is undefined, so a wrongly resolved row
      // stops at the failure reported above.
      if (c.id) {
        EXPECT_EQ(entry.id, c.id) << c.text;
      }
    } catch (const ToolError& error) {
      EXPECT_EQ(c.id, nullptr) << c.text << ": " << error.what();
      EXPECT_EQ(error.Code(), c.exitCode) << c.text << ": " << error.what();
    }
  }
}

}  // namespace
}  // namespace ka::credbox::cli
