/*
 * Checks the directory functions against real process state: table cases set or unset one
 * environment variable at a time, and the working-directory tests move the process into a
 * temporary directory and back. Both kinds of state are shared by the whole process, so EnvSetting
 * puts the variable back when its scope ends, and the directory tests return to a saved start path
 * as their last step.
 */
#include "tav/osdep/standard_dirs.h"

#include <cstdlib>
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>

#include "tav/osdep/os_exception.h"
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
