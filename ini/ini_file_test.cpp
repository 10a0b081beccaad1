/*
 * Tests IniFile against real files in a temporary directory. Most tests write a text through Open,
 * call the typed getters and setters on the resulting object, and compare values, key lists or the
 * exact bytes saved. They pin which value forms are accepted, how empty names resolve, and when
 * memory and disk differ.
 */
#include "ini/ini_file.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/temp_dir.h"

namespace ka::tav {
namespace {

// Holds one IniFile at a time. A second Open in the same test destroys the previous object, so
// references returned earlier must not be used after it.
class IniFileTest : public ::testing::Test {
protected:
  // Writes `text` to a fresh file and opens it with section "Shared".
  IniFile& Open(const std::string& text) {
    // The file must be written first, because the IniFile constructor loads it.
    test::WriteFile(path_, text);
    file_ = std::make_unique<IniFile>(NarrowString(path_.c_str()), NarrowString("Shared"));
    return *file_;
  }

  test::TempDir dir_;
  // Its initializer calls dir_, so it has to stay declared after dir_; members are initialized in
  // declaration order.
  std::string path_ = dir_.Join("pathwyre.ini");
  std::unique_ptr<IniFile> file_;
};

// The cache lifetime read as HostInfo reads it: every accepted and refused
// form of the value.
TEST_F(IniFileTest, CacheLifetimeValueForms) {
  struct Case {
    const char* line;
    bool read;
    // Compared only when read is true; the refused rows just carry 0 here.
    uint32_t seconds;
  } cases[] = {
      {"LocalAdapterCacheTimeoutSeconds=30", true, 30},
      {"LocalAdapterCacheTimeoutSeconds = 30", true, 30},
      {"LocalAdapterCacheTimeoutSeconds=\"  +30  \"", true, 30},
      {"LocalAdapterCacheTimeoutSeconds=\t+30\t", true, 30},
      {"LocalAdapterCacheTimeoutSeconds=0", true, 0},
      {"LocalAdapterCacheTimeoutSeconds=4294967295", true, 4294967295u},
      {"localadaptercachetimeoutseconds=45", true, 45},
      {"LocalAdapterCacheTimeoutSeconds=-30", false, 0},
      {"LocalAdapterCacheTimeoutSeconds=-5", false, 0},
      {"LocalAdapterCacheTimeoutSeconds=+ 30", false, 0},
      {"LocalAdapterCacheTimeoutSeconds=30s", false, 0},
      {"LocalAdapterCacheTimeoutSeconds=abc", false, 0},
      {"LocalAdapterCacheTimeoutSeconds=4294967296", false, 0},
      {"LocalAdapterCacheTimeoutSeconds=", false, 0},
      {"LocalAdapterCacheTimeoutSeconds=\"\"", false, 0},
      {"OtherKey=30", false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    // Each row gets a new file and a new object, so the reference is taken inside the loop.
    IniFile& file = Open(std::string("[Shared]\n") + c.line + "\n");
    ASSERT_TRUE(file.IsLoaded());
    // A marker that no row uses, so a refused value that still wrote to the output would show. For
    // 4294967295, the largest uint32_t, the read succeeds; for 4294967296 it must return false and
    // leave 777.
    uint32_t seconds = 777;
    EXPECT_EQ(file.GetUnsigned("Shared", "LocalAdapterCacheTimeoutSeconds", seconds), c.read);
    EXPECT_EQ(seconds, c.read ? c.seconds : 777u);
  }
}

TEST_F(IniFileTest, MissingOrRefusedFileLeavesAnEmptyDocument) {
  IniFile missing(NarrowString(dir_.Join("none.ini").c_str()), NarrowString("Shared"));
  EXPECT_FALSE(missing.IsLoaded());
  uint32_t value = 1;
  EXPECT_FALSE(missing.GetUnsigned("Shared", "k", value));
  EXPECT_TRUE(missing.Keys("Shared").empty());

  // Unlike the first case, this file exists but starts with the UTF-16 little-endian byte order
  // mark, and the load must refuse it.
  IniFile& utf16 = Open("\xFF\xFE[\0S\0]\0");
  EXPECT_FALSE(utf16.IsLoaded());
}

TEST_F(IniFileTest, EmptyNamesMeanTheFallbacks) {
  // Default stands in both sections with different values, so the result shows which section was
  // used. k has its own value to show that an empty section works with a named key.
  IniFile& file = Open("[Vantree Works]\nDefault=fallback\nk=key\n[Shared]\nDefault=shared\n");
  NarrowString text;
  ASSERT_TRUE(file.GetString("", "", text));
  EXPECT_EQ(text.Compare("fallback"), 0);
  ASSERT_TRUE(file.GetString("", "k", text));
  EXPECT_EQ(text.Compare("key"), 0);
  ASSERT_TRUE(file.GetString("Shared", "", text));
  EXPECT_EQ(text.Compare("shared"), 0);
  EXPECT_TRUE(file.HasKey("", ""));
  // Removes Default from [Vantree Works], which is why the same lookup fails on the next line.
  EXPECT_TRUE(file.RemoveKey("", ""));
  EXPECT_FALSE(file.HasKey("", ""));
}

TEST_F(IniFileTest, TypedGettersAndKeys) {
  IniFile& file = Open(
      "[Shared]\nu=7\ni=-7\nd=2.5\nb=true\ns=\"text\"\ne=\"a\\tb\\x00c\"\nbad=x\n");
  uint32_t u = 0;
  int32_t i = 0;
  double d = 0;
  bool b = false;
  NarrowString s, e;
  EXPECT_TRUE(file.GetUnsigned("Shared", "u", u));
  EXPECT_TRUE(file.GetSigned("Shared", "i", i));
  EXPECT_TRUE(file.GetDouble("Shared", "d", d));
  EXPECT_TRUE(file.GetBool("Shared", "b", b));
  EXPECT_TRUE(file.GetString("Shared", "s", s));
  EXPECT_TRUE(file.GetEscapedString("Shared", "e", e));
  EXPECT_EQ(u, 7u);
  EXPECT_EQ(i, -7);
  EXPECT_EQ(d, 2.5);
  EXPECT_TRUE(b);
  EXPECT_EQ(s.Compare("text"), 0);
  // Compared by length because the decoded text is five characters: a, tab, b, a 0 byte and c. A C
  // string comparison would stop after b. The c is itself a hex digit, so this also pins that \x
  // takes exactly two digits.
  EXPECT_EQ(std::string(e.CStr(), e.Length()), std::string("a\tb\0c", 5));
  EXPECT_FALSE(file.GetUnsigned("Shared", "bad", u));
  EXPECT_FALSE(file.GetBool("Shared", "bad", b));
  EXPECT_FALSE(file.GetDouble("Shared", "bad", d));

  std::vector<std::string> keys;
  for (const NarrowString& key : file.Keys("Shared")) keys.emplace_back(key.CStr());
  // File order, with bad included: a key is listed even if its value fits none of the typed
  // getters tried above.
  EXPECT_EQ(keys, (std::vector<std::string>{"u", "i", "d", "b", "s", "e", "bad"}));
}

TEST_F(IniFileTest, SetSaveAndReload) {
  IniFile& file = Open("[Shared]\nkeep=1\n");
  EXPECT_TRUE(file.SetUnsigned("Shared", "u", 30));
  EXPECT_TRUE(file.SetSigned("Shared", "i", -30));
  EXPECT_TRUE(file.SetDouble("Shared", "d", 0.5));
  EXPECT_TRUE(file.SetBool("Shared", "b", false));
  EXPECT_TRUE(file.SetQuotedString("Shared", "q", "two words"));
  EXPECT_TRUE(file.SetQuotedEscapedString("Shared", "e", "tab\there"));
  ASSERT_TRUE(file.Save());
  // Saving rewrites untouched lines too: keep=1 comes back with spaces around the equals sign. New
  // keys follow in the order they were set, and the double 0.5 is written in exponent form with 14
  // decimals.
  EXPECT_EQ(test::ReadFile(path_),
            "[Shared]\nkeep = 1\nu = 30\ni = -30\nd = 5.00000000000000e-01\nb = False\n"
            "q = \"two words\"\ne = \"tab\\there\"\n");

  // Changes the file behind the object's back, so memory holds 30 and the disk 99 until Reload.
  test::WriteFile(path_, "[Shared]\nu=99\n");
  uint32_t u = 0;
  EXPECT_TRUE(file.GetUnsigned("Shared", "u", u));
  EXPECT_EQ(u, 30u);  // the document in memory
  ASSERT_TRUE(file.Reload());
  EXPECT_TRUE(file.GetUnsigned("Shared", "u", u));
  EXPECT_EQ(u, 99u);
  // Reload replaces the document instead of merging, so a key absent from the new file is gone.
  EXPECT_FALSE(file.HasKey("Shared", "keep"));

  IniFile fresh(NarrowString(dir_.Join("new.ini").c_str()), NarrowString("Shared"));
  EXPECT_FALSE(fresh.IsLoaded());
  // A document whose file was missing can still be edited. The setter creates the fallback section
  // along with the key, and Save then creates the file.
  EXPECT_TRUE(fresh.SetUnsigned("", "", 1));
  ASSERT_TRUE(fresh.Save());
  EXPECT_TRUE(fresh.IsLoaded());
  EXPECT_EQ(test::ReadFile(dir_.Join("new.ini")), "[Vantree Works]\nDefault = 1\n");
}

}  // namespace
}  // namespace ka::tav
