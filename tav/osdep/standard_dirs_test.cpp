#include "tav/osdep/standard_dirs.h"

#include <clocale>
#include <cstdlib>
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>

#include "tav/osdep/os_exception.h"
#include "tav/exception.h"
#include "tav/osdep/path.h"
#include "tav/osdep/shared_unix_file.h"
#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"

namespace ka::tav::osdep {
namespace {

std::string Text(const WideString& s) { return NarrowString(s).CStr(); }

struct EnvCase {
  const char* value;  // null: unset
  const char* expected;
};

// Sets or unsets a variable for a scope.
class EnvSetting {
public:
  EnvSetting(const char* name, const char* value) : name_(name) {
    // The old value is copied because the setenv or unsetenv below may invalidate the pointer that
    // getenv returned.
    if (const char* old = std::getenv(name)) old_ = old, hadOld_ = true;
    if (value)
      setenv(name, value, 1);
    else
      unsetenv(name);
  }
  ~EnvSetting() {
    if (hadOld_)
      setenv(name_, old_.c_str(), 1);
    else
      unsetenv(name_);
  }

private:
  // Not copied, so the name must outlive the object; the tests pass literals.
  const char* name_;
  std::string old_;
  // Tells a variable that was set but empty from one that was unset, as old_ is empty in both
  // cases.
  bool hadOld_ = false;
};

TEST(GetPublicAppDataDirTest, UsesOnlyAnAbsoluteValueAsItStands) {
  const EnvCase cases[] = {
      {nullptr, "/var/local/vantree/"},
      {"", "/var/local/vantree/"},
      {"relative/dir", "/var/local/vantree/"},
      {"/data", "/data"},     // no separator added
      {"/data/", "/data/"},   // none removed
      {"//x//", "//x//"},
  };
  for (const EnvCase& c : cases) {
    EnvSetting env("KAPUBAPPDATADIR", c.value);
    EXPECT_EQ(Text(GetPublicAppDataDir()), c.expected) << (c.value ? c.value : "(unset)");
  }
}

// Bytes that the locale's code set cannot represent must not reach the file
// system as '?': processes in different locales would use different stores
// and locks. Such a value is refused with a message naming the variable;
// one that the locale represents is used byte for byte, and a relative one
// still means the default. Each case runs in a child of its own locale.
TEST(PathFromEnvironmentTest, UsesTheBytesExactlyOrRefusesThem) {
  struct Case {
    const char* locale;
    const char* value;
    const char* expected;  // null: refused; empty: the default
  } cases[] = {
      {"C", "/srv/caf\xC3\xA9", nullptr},
      {"C.UTF-8", "/srv/caf\xC3\xA9", "/srv/caf\xC3\xA9"},
      {"C.UTF-8", "/srv/\xFF", nullptr},
      {"C.UTF-8", "/srv/?", "/srv/?"},
      {"C", "rel\xFF", ""},
  };
  struct Variable {
    const char* name;
    WideString (*read)();
    const char* fallback;
  } variables[] = {{"KAPUBAPPDATADIR", GetPublicAppDataDir, "/var/local/vantree/"},
                   {"KATAVTMPSHAREDFILEDIR", GetSharedFileDir, "/var/tmp/vantree/shared"}};
  for (const Case& c : cases) {
    for (const Variable& variable : variables) {
      SCOPED_TRACE(std::string(variable.name) + " in " + c.locale + ": " + c.value);
      EnvSetting env(variable.name, c.value);
      int status = test::RunInChild([&] {
        if (setlocale(LC_ALL, c.locale) == nullptr) return 3;
        try {
          std::string path = ToSystemPath(variable.read()).CStr();
          if (c.expected == nullptr) return 1;
          EXPECT_EQ(path, c.expected[0] == 0 ? variable.fallback : c.expected);
          return 0;
        } catch (const exception::InvalidArgument& e) {
          EXPECT_NE(std::string(e.what()).find(variable.name), std::string::npos) << e.what();
          return c.expected == nullptr ? 0 : 4;
        }
      });
      EXPECT_EQ(test::ExitCode(status), 0);
    }
  }
}

TEST(GetTempDirTest, TakesTmpdirUnchanged) {
  const EnvCase cases[] = {{nullptr, "/tmp"}, {"", ""}, {"rel", "rel"}, {"/scratch/", "/scratch/"}};
  for (const EnvCase& c : cases) {
    EnvSetting env("TMPDIR", c.value);
    EXPECT_EQ(Text(GetTempDir()), c.expected) << (c.value ? c.value : "(unset)");
  }
}

TEST(CurrentDirTest, ChangeReportsThePreviousDirectory) {
  test::TempDir dir;
  // The result is allocated with malloc, so the test frees it once the start directory is
  // restored.
  char* start = get_current_dir_name();
  ASSERT_NE(start, nullptr);

  WideString previous = ChangeCurrentDir(WideString(dir.Path().c_str()));
  EXPECT_EQ(Text(previous), start);
  EXPECT_EQ(Text(GetCurrentDir()), dir.Path());
  EXPECT_EQ(Text(MakeAbsolutePath(WideString(L"."))), dir.Path());
  EXPECT_EQ(Text(MakeAbsolutePath(WideString(L"a/b"))), dir.Join("a/b"));
  EXPECT_EQ(Text(MakeAbsolutePath(WideString(L"/abs"))), "/abs");

  EXPECT_THROW(ChangeCurrentDir(WideString(dir.Join("missing").c_str())), PosixError);
  EXPECT_EQ(Text(GetCurrentDir()), dir.Path());

  ChangeCurrentDir(WideString(start));
  free(start);
}

TEST(CurrentDirTest, EmptyWhenTheDirectoryIsGone) {
  char* start = get_current_dir_name();
  ASSERT_NE(start, nullptr);
  {
    // The inner scope ends the TempDir while the process still stands in its directory, and the
    // lookup after it is expected to give an empty string.
    test::TempDir dir;
    ASSERT_EQ(chdir(dir.Path().c_str()), 0);
  }
  EXPECT_TRUE(GetCurrentDir().IsEmpty());
  ASSERT_EQ(chdir(start), 0);
  free(start);
}

}  // namespace
}  // namespace ka::tav::osdep
