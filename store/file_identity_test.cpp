#include "store/file_identity.h"

#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <functional>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "store/settled_files.h"
#include "tests/support/temp_dir.h"

namespace ka::credbox {
namespace {

using test_support::WaitUntilSettled;
using tav::NarrowString;

NarrowString N(const std::string& text) { return NarrowString(text.c_str()); }

FileIdentity IdentityOf(const std::string& path) {
  FileIdentity identity;
  EXPECT_TRUE(ReadFileIdentity(N(path), identity)) << path;
  return identity;
}

void Overwrite(const std::string& path, const std::string& contents, int flags) {
  int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC | flags, 0600);
  ASSERT_GE(fd, 0) << path;
  ASSERT_EQ(write(fd, contents.data(), contents.size()), static_cast<ssize_t>(contents.size()));
  close(fd);
}

class FileIdentityTest : public ::testing::Test {
protected:
  std::string Path(const char* name) const { return dir_.Join(name); }
  // A file in the directory, one in a directory below it, and one outside.
  void MakeFilesAround() {
    test::WriteFile(Path("inside"), "1");
    ASSERT_EQ(mkdir(Path("sub").c_str(), 0700), 0);
    test::WriteFile(Path("sub/deeper"), "22");
    test::WriteFile(other_.Join("outside"), "333");
  }
  test::TempDir dir_;
  test::TempDir other_;
};

TEST_F(FileIdentityTest, TakesTheFieldsOfStat) {
  std::string path = Path("file");
  test::WriteFile(path, "12345");
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  FileIdentity identity = IdentityOf(path);
  EXPECT_EQ(identity.device, static_cast<uint64_t>(st.st_dev));
  EXPECT_EQ(identity.inode, static_cast<uint64_t>(st.st_ino));
  EXPECT_EQ(identity.size, 5);
  EXPECT_EQ(identity.modifiedSeconds, st.st_mtim.tv_sec);
  EXPECT_EQ(identity.modifiedNanoseconds, st.st_mtim.tv_nsec);
  EXPECT_EQ(identity.changedSeconds, st.st_ctim.tv_sec);
  EXPECT_EQ(identity.changedNanoseconds, st.st_ctim.tv_nsec);
  EXPECT_TRUE(identity == IdentityOf(path));

  // Through a link: the file the link names, as a load would open it.
  ASSERT_EQ(symlink(path.c_str(), Path("link").c_str()), 0);
  EXPECT_TRUE(IdentityOf(Path("link")) == identity);

  FileIdentity untouched;
  untouched.size = 77;
  errno = 0;
  EXPECT_FALSE(ReadFileIdentity(N(Path("missing")), untouched));
  EXPECT_EQ(errno, ENOENT);
}

// Every way of giving a name other content, once the file has settled,
// gives another identity; also with the same size, and also when the
// modification time is put back (the change time cannot be).
TEST_F(FileIdentityTest, ChangesOfASettledFileChangeItsIdentity) {
  struct Case {
    const char* what;
    std::function<void(const std::string&)> change;
  } cases[] = {
      {"rewritten in place, same size",
       [](const std::string& path) { Overwrite(path, "BBBBBBBB", O_TRUNC); }},
      {"one byte changed in place", [](const std::string& path) { Overwrite(path, "B", 0); }},
      {"replaced by another file of the same size",
       [](const std::string& path) {
         test::WriteFile(path + ".new", "BBBBBBBB");
         ASSERT_EQ(rename((path + ".new").c_str(), path.c_str()), 0);
       }},
      {"rewritten in place, modification time put back",
       [](const std::string& path) {
         struct stat before;
         ASSERT_EQ(stat(path.c_str(), &before), 0);
         Overwrite(path, "BBBBBBBB", O_TRUNC);
         timespec times[2] = {before.st_atim, before.st_mtim};
         ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
       }},
      {"mode changed", [](const std::string& path) { ASSERT_EQ(chmod(path.c_str(), 0640), 0); }},
  };
  for (const Case& c : cases) {
    std::string path = Path("file");
    test::WriteFile(path, "AAAAAAAA");
    WaitUntilSettled();
    timespec start = StartOfIdentityTick();
    FileIdentity before = IdentityOf(path);
    ASSERT_TRUE(ChangedBefore(before, start)) << c.what;
    ASSERT_NO_FATAL_FAILURE(c.change(path)) << c.what;
    EXPECT_TRUE(IdentityOf(path) != before) << c.what;
    unlink(path.c_str());
  }
}

// A file changed at or after the start of the examination's tick is not
// trusted: a second change in that tick could keep all of its fields.
TEST_F(FileIdentityTest, AFileChangedInTheExaminationTickIsNotSettled) {
  timespec start = StartOfIdentityTick();
  std::string path = Path("fresh");
  test::WriteFile(path, "x");
  EXPECT_FALSE(ChangedBefore(IdentityOf(path), start));

  WaitUntilSettled();
  EXPECT_TRUE(ChangedBefore(IdentityOf(path), StartOfIdentityTick()));
}

TEST(FileIdentityRule, ChangeTimeAgainstTheStartOfTheTick) {
  const timespec start = {1000, 500};
  struct Case {
    int64_t seconds;
    int64_t nanoseconds;
    bool settled;
  } cases[] = {
      {1000, 499, true},      // one nanosecond before
      {1000, 500, false},     // in the tick itself
      {1000, 501, false},     // later (fine-grained change times)
      {999, 999999999, true},
      {1001, 1, false},
      // Whole seconds: a file system with one- or two-second steps; the
      // step must be over.
      {998, 0, true},
      {999, 0, false},
      {1000, 0, false},
  };
  for (const Case& c : cases) {
    FileIdentity identity;
    identity.changedSeconds = c.seconds;
    identity.changedNanoseconds = c.nanoseconds;
    EXPECT_EQ(ChangedBefore(identity, start), c.settled) << c.seconds << "." << c.nanoseconds;
  }
}

TEST_F(FileIdentityTest, DirectoryExaminerAgreesWithTheFullPath) {
  std::string directory = dir_.Path() + "/";
  MakeFilesAround();
  const test::TempDir& other = other_;

  DirectoryExaminer examiner(N(directory));
  for (const std::string& path : {Path("inside"), Path("sub/deeper"), other.Join("outside")}) {
    FileIdentity identity;
    EXPECT_TRUE(examiner.Read(N(path), identity)) << path;
    EXPECT_TRUE(identity == IdentityOf(path)) << path;
  }
  FileIdentity identity;
  errno = 0;
  EXPECT_FALSE(examiner.Read(N(Path("missing")), identity));
  EXPECT_EQ(errno, ENOENT);

  // A directory that cannot be opened: every path by its full name.
  DirectoryExaminer without(N(dir_.Join("no-such-directory/")));
  EXPECT_TRUE(without.Read(N(Path("inside")), identity));
  EXPECT_TRUE(identity == IdentityOf(Path("inside")));
}

TEST(NameOffsetRule, TheLengthOfTheDirectoryWhenANameFollowsIt) {
  struct Case {
    const char* directory;
    const char* path;
    uint32_t offset;
  };
  const Case cases[] = {
      {"/s/dir/", "/s/dir/name", 7},    {"/s/dir/", "/s/dir/sub/name", 0}, {"/s/dir/", "/s/dir/", 0},
      {"/s/dir/", "/s/dix/name", 0},    {"/s/dir/", "/s/dir", 0},          {"/s/dir/", "", 0},
      {"", "name", 0},                  {"/s/dir/", "/S/DIR/name", 0},     {"/s/dir/", "/s/dir/name/", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(NameOffset(N(c.directory), N(c.path)), c.offset) << c.directory << " " << c.path;
}

// An offset that a caller vouches for examines the same file as the check;
// one that does not fit the examiner's directory is checked.
TEST_F(FileIdentityTest, DirectoryExaminerWithANameOffsetAgreesWithTheFullPath) {
  std::string directory = dir_.Path() + "/";
  MakeFilesAround();
  const test::TempDir& other = other_;
  DirectoryExaminer examiner(N(directory));
  uint32_t own = static_cast<uint32_t>(directory.size());
  struct Case {
    std::string path;
    uint32_t nameAt;
  };
  const Case cases[] = {
      {Path("inside"), NameOffset(N(directory), N(Path("inside")))},
      {Path("inside"), own + 1},
      {Path("inside"), own - 1},
      {Path("sub/deeper"), 0},
      {Path("sub/deeper"), own + 4},
      {other.Join("outside"), 0},
      {other.Join("outside"), own + 2},
  };
  for (const Case& c : cases) {
    FileIdentity identity;
    EXPECT_TRUE(examiner.Read(N(c.path), identity, c.nameAt)) << c.path << " at " << c.nameAt;
    EXPECT_TRUE(identity == IdentityOf(c.path)) << c.path << " at " << c.nameAt;
  }
  FileIdentity identity;
  errno = 0;
  EXPECT_FALSE(examiner.Read(N(Path("missing")), identity, own));
  EXPECT_EQ(errno, ENOENT);
  // An empty path (a listed client without companions) with the offset.
  errno = 0;
  EXPECT_FALSE(examiner.Read(N(""), identity, own));
  EXPECT_EQ(errno, ENOENT);
}

}  // namespace
}  // namespace ka::credbox
