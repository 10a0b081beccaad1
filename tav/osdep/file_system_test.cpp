/*
 * Exercises the file system helpers on real files below temporary directories. FileSystemTest
 * tests start from the same small tree of a file, a directory and links, while the
 * directory-creation and tree-removal tests build their own. Starting states and results are
 * mostly set up and checked with plain POSIX calls and test helpers, so that a function under test
 * does not vouch for itself. The working directory and the umask belong to the whole process and
 * are changed through scoped objects that put them back. The access-denied case runs its body as
 * an unprivileged user and reports through an exit code.
 */
#include "tav/osdep/file_system.h"

#include <cerrno>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "tav/exception.h"
#include "tav/osdep/os_exception.h"
#include "tests/support/child_process.h"
#include "tests/support/file_checks.h"
#include "tests/support/temp_dir.h"

namespace ka::tav::osdep {
namespace {

using test::TempDir;
using test::PathExists;
using test::ModeOf;
using test::ScopedUmask;
using test::PosixErrnoOf;

WideString W(const std::string& s) { return WideString(s.c_str()); }




// Enters a directory for one scope, so that a relative name used there does exist and a rejection
// can be due only to its being relative. The fixture's dir_ outlives such an object, so the
// process has left the directory before dir_ is destroyed.
class ScopedWorkingDir {
public:
  // The initialiser runs before chdir, so old_ holds the directory to return to.
  explicit ScopedWorkingDir(const std::string& path) : old_(get_current_dir_name()) {
    EXPECT_EQ(chdir(path.c_str()), 0);
  }
  ~ScopedWorkingDir() {
    // Constructors and destructors cannot use the fatal ASSERT macros, which return from the
    // function, hence EXPECT here.
    EXPECT_EQ(chdir(old_), 0);
    free(old_);
  }

private:
  // Allocated with malloc by get_current_dir_name and owned here, so it is released with free, not
  // delete.
  char* old_;
};

// Makes the temporary directory reachable for the unprivileged user of
// RunAsNobody (mkdtemp creates it 0700).
void OpenForNobody(const TempDir& dir) { ASSERT_EQ(chmod(dir.Path().c_str(), 0755), 0); }


// The link targets are relative and resolve against the directory that holds the link, so they
// work from any working directory. No test creates "missing", which keeps "dangling" without a
// target.
class FileSystemTest : public ::testing::Test {
protected:
  void SetUp() override {
    test::WriteFile(dir_.Join("file"), "12345");
    ASSERT_EQ(mkdir(dir_.Join("dir").c_str(), 0700), 0);
    ASSERT_EQ(symlink("file", dir_.Join("link-to-file").c_str()), 0);
    ASSERT_EQ(symlink("dir", dir_.Join("link-to-dir").c_str()), 0);
    ASSERT_EQ(symlink("missing", dir_.Join("dangling").c_str()), 0);
  }
  std::string P(const char* name) const { return dir_.Join(name); }

  TempDir dir_;
};

TEST_F(FileSystemTest, IsDirectoryFollowsLinksAndNeedsAnAbsolutePath) {
  EXPECT_TRUE(IsDirectory(W(P("dir"))));
  EXPECT_TRUE(IsDirectory(W(P("dir/"))));
  EXPECT_TRUE(IsDirectory(W(P("link-to-dir"))));
  EXPECT_FALSE(IsDirectory(W(P("file"))));
  EXPECT_FALSE(IsDirectory(W(P("missing"))));
  EXPECT_FALSE(IsDirectory(W(P("file/below"))));  // ENOTDIR is just false
  // An empty path is answered with false as well, not with an exception.
  EXPECT_FALSE(IsDirectory(WideString()));

  ScopedWorkingDir inside(dir_.Path());
  ASSERT_EQ(access("dir", F_OK), 0);
  EXPECT_FALSE(IsDirectory(WideString(L"dir")));
}

TEST_F(FileSystemTest, IsRegularFileAnswersOrRaises) {
  EXPECT_TRUE(IsRegularFile(W(P("file"))));
  EXPECT_TRUE(IsRegularFile(W(P("link-to-file"))));
  EXPECT_FALSE(IsRegularFile(W(P("dir"))));
  EXPECT_FALSE(IsRegularFile(W(P("missing"))));
  // Following the link ends in ENOENT, so a dangling link gets the same answer as a missing name.
  EXPECT_FALSE(IsRegularFile(W(P("dangling"))));
  // Failures other than ENOENT are not answered with false.
  EXPECT_EQ(PosixErrnoOf([&] { IsRegularFile(W(P("file/below"))); }), ENOTDIR);

  ScopedWorkingDir inside(dir_.Path());
  // A relative path raises here, whereas IsDirectory answers it with false.
  EXPECT_THROW(IsRegularFile(WideString(L"file")), exception::InvalidArgument);
}

TEST_F(FileSystemTest, IsSymbolicLinkDoesNotFollow) {
  EXPECT_TRUE(IsSymbolicLink(W(P("link-to-file"))));
  // Following this link would fail with ENOENT, so true shows that the link itself is examined.
  EXPECT_TRUE(IsSymbolicLink(W(P("dangling"))));
  EXPECT_FALSE(IsSymbolicLink(W(P("file"))));
  EXPECT_FALSE(IsSymbolicLink(W(P("missing"))));
  EXPECT_TRUE(IsSymbolicLink(NarrowString(P("link-to-dir").c_str())));

  // Only the narrow form takes relative paths.
  ScopedWorkingDir inside(dir_.Path());
  EXPECT_FALSE(IsSymbolicLink(WideString(L"link-to-file")));
  EXPECT_TRUE(IsSymbolicLink(NarrowString("link-to-file")));
}

TEST_F(FileSystemTest, GetFileSizeIsSixtyFourBitsWide) {
  EXPECT_EQ(GetFileSize(W(P("file"))), 5);
  EXPECT_EQ(GetFileSize(W(P("link-to-file"))), 5);

  // A sparse file beyond 4 GiB must not wrap or fail on a 32-bit system.
  const int64_t big = (int64_t{5} << 30) + 3;
  // O_LARGEFILE and ftruncate64 keep the test's own calls 64 bits wide in a 32-bit build too.
  int fd = open(P("big").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_LARGEFILE, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(ftruncate64(fd, big), 0);
  close(fd);
  // The size is 5368709123; cut to 32 bits it would read 1073741827, so a narrow result cannot
  // pass.
  EXPECT_EQ(GetFileSize(W(P("big"))), big);

  try {
    GetFileSize(W(P("missing")));
    // FAIL records the failure and returns from the test, so reaching it means that GetFileSize
    // did not throw.
    FAIL() << "no exception";
  } catch (const PosixError& e) {
    EXPECT_EQ(e.OSErrorCode(), ENOENT);
    // The exception carries its own code besides the errno value; both are part of what callers
    // can rely on.
    EXPECT_EQ(e.ErrorCode(), 7);
  }
}

TEST_F(FileSystemTest, ReadSymbolicLinkGivesTheTargetText) {
  // Normalising the target would drop "./" and change the text, so this target shows that it comes
  // back untouched. symlink does not check that a target exists.
  ASSERT_EQ(symlink("../x/./y", P("odd").c_str()), 0);
  EXPECT_EQ(ReadSymbolicLink(W(P("odd"))).Compare(L"../x/./y"), 0);
  EXPECT_EQ(ReadSymbolicLink(W(P("dangling"))).Compare(L"missing"), 0);
  EXPECT_THROW(ReadSymbolicLink(W(P("file"))), exception::InvalidArgument);
  // A missing name and an existing non-link raise the same exception, so its type does not tell
  // them apart.
  EXPECT_THROW(ReadSymbolicLink(W(P("missing"))), exception::InvalidArgument);
  ScopedWorkingDir inside(dir_.Path());
  EXPECT_THROW(ReadSymbolicLink(WideString(L"odd")), exception::InvalidArgument);
}

TEST_F(FileSystemTest, CreateSymbolicLink) {
  CreateSymbolicLink(W(P("new-link")), WideString(L"file"));
  EXPECT_EQ(test::ReadFile(P("new-link")), "12345");
  // The existing link is not replaced, even though the new target differs.
  EXPECT_EQ(PosixErrnoOf([&] { CreateSymbolicLink(W(P("new-link")), WideString(L"dir")); }), EEXIST);
}

// One row of the mode table; mode is passed to CreateDirectory only when withMode is set.
struct DirectoryModeCase {
  mode_t umask;
  bool withMode;
  mode_t mode;
  mode_t expected;
};

TEST(CreateDirectoryTest, ModesUnderAGivenUmask) {
  // With umask 022, mkdir alone would turn 0777 into 0755, so the explicit rows catch a mode that
  // is merely handed to mkdir. In the second row 0700 less 0100 leaves 0600, without search
  // permission on "a", so reaching "a/b" takes a user exempt from that check, such as root.
  const DirectoryModeCase cases[] = {
      {022, false, 0, 0700},       // 0700 less the umask ...
      {0100, false, 0, 0600},      // ... and the umask does apply
      {022, true, 0777, 0777},     // an explicit mode is exact
      {0077, true, 0777, 0777},
      {022, true, 01777, 01777},
      {0077, true, 0750, 0750},
  };
  for (const DirectoryModeCase& c : cases) {
    // A fresh directory for each row, because existing directories keep their modes and would
    // carry over the previous row's result.
    TempDir dir;
    {
      ScopedUmask mask(c.umask);
      if (c.withMode)
        CreateDirectory(W(dir.Join("a/b/")), c.mode);
      else
        CreateDirectory(W(dir.Join("a/b/")));
    }
    EXPECT_EQ(ModeOf(dir.Join("a")), c.expected) << std::oct << c.umask << " " << c.mode;
    EXPECT_EQ(ModeOf(dir.Join("a/b")), c.expected) << std::oct << c.umask << " " << c.mode;
  }
}

TEST(CreateDirectoryTest, TheFinalComponentCountsOnlyInDirectoryForm) {
  TempDir dir;
  // Without a trailing separator "z" counts as a file name and just its parents are created.
  CreateDirectory(W(dir.Join("x/y/z")));
  EXPECT_TRUE(PathExists(dir.Join("x/y")));
  EXPECT_FALSE(PathExists(dir.Join("x/y/z")));
  CreateDirectory(W(dir.Join("x/y/z/")));
  EXPECT_TRUE(PathExists(dir.Join("x/y/z")));
  // Doubled separators and existing directories are walked through.
  CreateDirectory(W(dir.Join("x//y/w/")));
  EXPECT_TRUE(PathExists(dir.Join("x/y/w")));
}

TEST(CreateDirectoryTest, ExistingDirectoriesKeepTheirModes) {
  TempDir dir;
  ASSERT_EQ(mkdir(dir.Join("a").c_str(), 0711), 0);
  // mkdir's mode is reduced by the umask, for example to 0700 under 077; chmod makes it exactly
  // 0711.
  ASSERT_EQ(chmod(dir.Join("a").c_str(), 0711), 0);
  CreateDirectory(W(dir.Join("a/b/")), 0777);
  EXPECT_EQ(ModeOf(dir.Join("a")), 0711u);
  EXPECT_EQ(ModeOf(dir.Join("a/b")), 0777u);
  CreateDirectory(W(dir.Join("a/b/")), 0700);  // nothing to create: nothing changes
  EXPECT_EQ(ModeOf(dir.Join("a/b")), 0777u);
}

TEST(CreateDirectoryTest, Failures) {
  TempDir dir;
  EXPECT_THROW(CreateDirectory(WideString(L"relative/dir/")), exception::InvalidArgument);
  EXPECT_THROW(CreateDirectory(WideString(L"relative/dir/"), 0777), exception::InvalidArgument);

  // A file where a directory should be.
  test::WriteFile(dir.Join("file"), "");
  // The obstacle is reported as an existing object, not as a bad path or a raw errno.
  EXPECT_THROW(CreateDirectory(W(dir.Join("file/sub/"))), exception::ObjectAlreadyExists);
  EXPECT_THROW(CreateDirectory(W(dir.Join("file/sub/")), 0777), exception::ObjectAlreadyExists);
}

TEST(CreateDirectoryTest, AccessDeniedNamesTheFirstPrefixThatFailed) {
  TempDir dir;
  // A fatal assertion inside a helper leaves only the helper; this wrapper ends the test as well.
  ASSERT_NO_FATAL_FAILURE(OpenForNobody(dir));
  ASSERT_EQ(mkdir(dir.Join("closed").c_str(), 0755), 0);  // root's, not writable for nobody
  // The message must name "closed/a", the first directory that cannot be made, not the requested
  // "closed/a/b/".
  const std::string expected = "Access denied: " + dir.Join("closed/a");
  const WideString path = W(dir.Join("closed/a/b/"));
  // The result becomes the exit code: 1 means no exception, 2 a wrong message, 0 that both
  // overloads behaved.
  int status = test::RunAsNobody([&] {
    for (bool withMode : {false, true}) {
      try {
        if (withMode)
          CreateDirectory(path, 0777);
        else
          CreateDirectory(path);
        return 1;
      } catch (const exception::AccessDenied& e) {
        if (expected != e.what()) return 2;
      }
    }
    return 0;
  });
  EXPECT_EQ(test::ExitCode(status), 0);
  EXPECT_FALSE(PathExists(dir.Join("closed/a")));
}

TEST_F(FileSystemTest, DeleteFileUnlinksTheNameOnly) {
  DeleteFile(W(P("link-to-file")));
  EXPECT_FALSE(PathExists(P("link-to-file")));
  EXPECT_EQ(test::ReadFile(P("file")), "12345");
  DeleteFile(W(P("file")));
  EXPECT_FALSE(PathExists(P("file")));

  EXPECT_EQ(PosixErrnoOf([&] { DeleteFile(W(P("file"))); }), ENOENT);
  EXPECT_NO_THROW(DeleteFile(W(P("file")), true));
  // EISDIR is what Linux reports for unlink on a directory.
  EXPECT_EQ(PosixErrnoOf([&] { DeleteFile(W(P("dir"))); }), EISDIR);
  EXPECT_THROW(DeleteFile(WideString(L"relative")), exception::InvalidArgument);
  // With the flag set, a relative name that does not exist passes silently instead of being
  // rejected as above.
  EXPECT_NO_THROW(DeleteFile(WideString(L"relative-and-missing"), true));
}

TEST_F(FileSystemTest, RemoveDirectory) {
  RemoveDirectory(W(P("link-to-dir")));  // the link only
  EXPECT_FALSE(PathExists(P("link-to-dir")));
  EXPECT_TRUE(PathExists(P("dir")));

  test::WriteFile(P("dir/content"), "x");
  try {
    RemoveDirectory(W(P("dir")));
    FAIL() << "no exception";
  } catch (const exception::AccessDenied& e) {
    // A directory that is not empty is reported as access denied, with its path in the message.
    EXPECT_EQ(std::string(e.what()), "Access denied: " + P("dir"));
  }
  unlink(P("dir/content").c_str());
  RemoveDirectory(W(P("dir")));
  EXPECT_FALSE(PathExists(P("dir")));

  EXPECT_THROW(RemoveDirectory(W(P("dir"))), exception::NonexistentException);
  // An existing regular file counts as a nonexistent directory.
  EXPECT_THROW(RemoveDirectory(W(P("file"))), exception::NonexistentException);
}

TEST(RemoveDirectoryTreeTest, RemovesEverythingBelowButFollowsNoLink) {
  TempDir dir;
  TempDir outside;
  test::WriteFile(outside.Join("keep"), "outside");
  ASSERT_EQ(mkdir(dir.Join("t").c_str(), 0700), 0);
  ASSERT_EQ(mkdir(dir.Join("t/sub").c_str(), 0700), 0);
  // A plain "*" skips names with a leading dot; anything left behind would keep "t" from being
  // removed.
  ASSERT_EQ(mkdir(dir.Join("t/.hidden-dir").c_str(), 0700), 0);
  test::WriteFile(dir.Join("t/.hidden"), "");
  test::WriteFile(dir.Join("t/sub/file"), "");
  test::WriteFile(dir.Join("t/.hidden-dir/file"), "");
  // Descending through this link would delete "keep" in the other temporary directory.
  ASSERT_EQ(symlink(outside.Path().c_str(), dir.Join("t/sub/link-out").c_str()), 0);

  RemoveDirectoryTree(W(dir.Join("t")));
  EXPECT_FALSE(PathExists(dir.Join("t")));
  EXPECT_EQ(test::ReadFile(outside.Join("keep")), "outside");
  EXPECT_THROW(RemoveDirectoryTree(W(dir.Join("t"))), exception::NonexistentException);
}

TEST(RemoveDirectoryTreeTest, WildcardsInTheDirectoryNameMatchNothingElse) {
  TempDir dir;
  // "dx" is the bystander: as patterns, "d*", "d?" and "d[x]" would each match it.
  for (const char* name : {"d*", "dx", "d?", "d[x]"}) {
    ASSERT_EQ(mkdir(dir.Join(name).c_str(), 0700), 0);
    test::WriteFile(dir.Join(std::string(name) + "/f"), name);
  }
  RemoveDirectoryTree(W(dir.Join("d*")));
  RemoveDirectoryTree(W(dir.Join("d?")));
  RemoveDirectoryTree(W(dir.Join("d[x]")));
  EXPECT_FALSE(PathExists(dir.Join("d*")));
  EXPECT_EQ(test::ReadFile(dir.Join("dx/f")), "dx");
}

TEST(RemoveDirectoryTreeTest, ALinkToADirectoryIsUnlinkedOnly) {
  TempDir dir;
  ASSERT_EQ(mkdir(dir.Join("real").c_str(), 0700), 0);
  test::WriteFile(dir.Join("real/f"), "x");
  ASSERT_EQ(symlink("real", dir.Join("link").c_str()), 0);
  // Any check that follows links sees a directory here, so the link has to be recognised before
  // its contents are touched.
  RemoveDirectoryTree(W(dir.Join("link")));
  EXPECT_FALSE(PathExists(dir.Join("link")));
  EXPECT_EQ(test::ReadFile(dir.Join("real/f")), "x");
}

}  // namespace
}  // namespace ka::tav::osdep
