/*
 * Runs the copy and move functions on real files in a fresh temporary directory and judges them by
 * what is on disk afterwards: contents, modes and which names exist. Permission failures run
 * through RunAsNobody, since root would pass the checks they rely on. Moves across file systems
 * need a second device, taken from /dev/shm, and are skipped when there is none. Umask and current
 * directory belong to the whole process, so a test that changes them sets them back before it goes
 * on.
 */
#include "tav/osdep/file_copy.h"

#include <cerrno>
#include <cstdlib>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "tav/exception.h"
#include "tav/osdep/os_exception.h"
#include "tests/support/child_process.h"
#include "tests/support/file_checks.h"
#include "tests/support/privileged_skip.h"
#include "tests/support/temp_dir.h"

namespace ka::tav::osdep {
namespace {

using test::PathExists;
using test::ModeOf;
using test::PosixErrnoOf;

WideString W(const std::string& s) { return WideString(s.c_str()); }




// More than two copy buffers, and not a multiple of one.
std::string Contents() {
  // The loop stops at 10004 characters, so a copy with a 4096-byte buffer takes two full reads and
  // a last one of 1812. The growing numbers make a repeated, lost or swapped block show up in the
  // comparison.
  std::string text;
  for (int i = 0; text.size() < 10000; ++i) text += std::to_string(i * 7919) + ',';
  return text;
}

class CopyFileTest : public ::testing::Test {
protected:
  void SetUp() override {
    test::WriteFile(Source(), Contents());
    ASSERT_EQ(chmod(Source().c_str(), 0644), 0);
  }
  std::string Source() const { return dir_.Join("source"); }
  std::string Target() const { return dir_.Join("target"); }

  test::TempDir dir_;
};

TEST_F(CopyFileTest, CopiesByteForByteIntoAPrivateFile) {
  // A fixed umask makes the mode independent of the environment. 022 takes nothing from 0600, so
  // the expected mode is the full 0600.
  mode_t old = umask(022);
  CopyFile(W(Source()), W(Target()), false);
  umask(old);
  EXPECT_EQ(test::ReadFile(Target()), Contents());
  EXPECT_EQ(ModeOf(Target()), 0600u);  // nothing of the source's 0644
}

TEST_F(CopyFileTest, AnEmptyFileGives0600LessTheUmask) {
  test::WriteFile(dir_.Join("empty"), "");
  struct {
    mode_t umask;
    // The expected mode is 0600 with the umask's bits cleared: 0277 removes the owner's write bit
    // and leaves 0400, while 022 and 077 touch only group and others.
    mode_t expected;
  } cases[] = {{022, 0600}, {077, 0600}, {0277, 0400}};
  for (const auto& c : cases) {
    // Each round needs a free name: the copy runs without overwrite, and an existing file would
    // keep its old mode. In the first round there is nothing to remove and the failure does not
    // matter.
    unlink(Target().c_str());
    mode_t old = umask(c.umask);
    CopyFile(W(dir_.Join("empty")), W(Target()), false);
    umask(old);
    EXPECT_EQ(test::ReadFile(Target()), "");
    EXPECT_EQ(ModeOf(Target()), c.expected) << std::oct << c.umask;
  }
}

TEST_F(CopyFileTest, WithoutOverwriteNothingThatExistsIsTouched) {
  test::WriteFile(Target(), "precious");
  ASSERT_EQ(chmod(Target().c_str(), 0640), 0);
  EXPECT_THROW(CopyFile(W(Source()), W(Target()), false), exception::FileAlreadyExists);
  EXPECT_EQ(test::ReadFile(Target()), "precious");
  EXPECT_EQ(ModeOf(Target()), 0640u);

  // A link in the destination's place is not written through, dangling or not.
  const std::string aim = dir_.Join("aim");
  // The link dangles, so the check with IsRegularFile, which follows links, finds nothing. It is
  // the exclusive open that refuses the name; without it the copy would create the file the link
  // points to.
  ASSERT_EQ(symlink(aim.c_str(), dir_.Join("link").c_str()), 0);
  EXPECT_THROW(CopyFile(W(Source()), W(dir_.Join("link")), false), exception::FileAlreadyExists);
  EXPECT_FALSE(PathExists(aim));

  // A directory is no regular file either, so this case too passes the first check and is refused
  // by the exclusive open.
  ASSERT_EQ(mkdir(dir_.Join("dir").c_str(), 0700), 0);
  EXPECT_THROW(CopyFile(W(Source()), W(dir_.Join("dir")), false), exception::FileAlreadyExists);
}

TEST_F(CopyFileTest, WithOverwriteTheDestinationIsTruncatedAndRewritten) {
  // The old contents are twice as long as the new, so a copy that did not truncate would leave the
  // second half behind.
  test::WriteFile(Target(), Contents() + Contents());
  CopyFile(W(Source()), W(Target()), true);
  EXPECT_EQ(test::ReadFile(Target()), Contents());
}

TEST_F(CopyFileTest, TheSameFileIsLeftAlone) {
  // The same text: nothing happens (without overwrite the existence check
  // comes first).
  CopyFile(W(Source()), W(Source()), true);
  // The existence check runs before the comparison of the path texts, so copying a file to itself
  // without overwrite raises instead of returning quietly.
  EXPECT_THROW(CopyFile(W(Source()), W(Source()), false), exception::FileAlreadyExists);
  EXPECT_EQ(test::ReadFile(Source()), Contents());
  // Another text for the same file must not truncate it either.
  CopyFile(W(Source()), W(dir_.Join("./source")), true);
  // The two names share no text, so only the comparison of device and inode numbers can tell that
  // they are one file. Opening the destination with truncation would empty the source before its
  // first read.
  ASSERT_EQ(link(Source().c_str(), dir_.Join("hard").c_str()), 0);
  CopyFile(W(dir_.Join("hard")), W(Source()), true);
  EXPECT_EQ(test::ReadFile(Source()), Contents());
}

TEST_F(CopyFileTest, RelativePathsAreRefused) {
  // From inside the directory the name "source" would resolve to a real file, so the refusal is
  // due to the relative form and not to a missing file.
  ASSERT_EQ(chdir(dir_.Path().c_str()), 0);
  EXPECT_THROW(CopyFile(WideString(L"source"), W(Target()), false), exception::InvalidArgument);
  EXPECT_THROW(CopyFile(W(Source()), WideString(L"target"), false), exception::InvalidArgument);
  // Equal texts would otherwise return early; this shows that the check for absolute paths comes
  // first.
  EXPECT_THROW(CopyFile(WideString(L"source"), WideString(L"source"), true), exception::InvalidArgument);
  EXPECT_FALSE(PathExists(Target()));
  // Leaves the temporary directory before it is removed, so that later tests do not run in a
  // directory that is gone.
  ASSERT_EQ(chdir("/"), 0);
}

TEST_F(CopyFileTest, OpenReadAndWriteFailures) {
  EXPECT_EQ(PosixErrnoOf([&] { CopyFile(W(dir_.Join("missing")), W(Target()), false); }), ENOENT);
  EXPECT_FALSE(PathExists(Target()));  // the source is opened first

  // A directory can be opened for reading, but read on it fails, so the error comes from the copy
  // loop and not from the open.
  ASSERT_EQ(mkdir(dir_.Join("dir").c_str(), 0700), 0);
  EXPECT_THROW(CopyFile(W(dir_.Join("dir")), W(Target()), false), exception::FileReadFailed);

  // Linux fails every write to /dev/full with ENOSPC. Overwrite is needed because the device
  // already exists.
  EXPECT_THROW(CopyFile(W(Source()), WideString(L"/dev/full"), true), exception::FileWriteFailed);
}

TEST_F(CopyFileTest, AccessFailures) {
  // Nobody must be able to pass through the directory but not write in it. The first EACCES then
  // comes from the source's own mode and the second from creating the destination.
  ASSERT_EQ(chmod(dir_.Path().c_str(), 0755), 0);
  ASSERT_EQ(chmod(Source().c_str(), 0600), 0);  // root's, unreadable for nobody
  test::WriteFile(dir_.Join("readable"), "r");
  ASSERT_EQ(chmod(dir_.Join("readable").c_str(), 0644), 0);
  const WideString unreadable = W(Source());
  const WideString readable = W(dir_.Join("readable"));
  const WideString inClosedDir = W(dir_.Join("target"));  // the directory is root's 0755
  // Each check has its own non-zero code, so the exit code tells which one failed.
  int status = test::RunAsNobody([&] {
    if (PosixErrnoOf([&] { CopyFile(unreadable, W("/tmp/never"), false); }) != EACCES) return 1;
    if (PosixErrnoOf([&] { CopyFile(readable, inClosedDir, false); }) != EACCES) return 2;
    return 0;
  });
  EXPECT_EQ(test::ExitCode(status), 0);
  EXPECT_FALSE(PathExists(Target()));
}

// A directory on another file system than the test's temporary directory.
class OtherFileSystem {
public:
  // mkdtemp writes the final name over the X's, so the pattern must be a writable array. When it
  // fails the path stays empty, which the tests take as a reason to skip.
  OtherFileSystem() {
    char pattern[] = "/dev/shm/kacredbox-test-XXXXXX";
    if (mkdtemp(pattern)) path_ = pattern;
  }
  ~OtherFileSystem() {
    if (!path_.empty()) test::RemoveTree(path_);
  }
  const std::string& Path() const { return path_; }

private:
  std::string path_;
};

// Gives 0 when stat fails, so two paths that both fail compare as the same device and the test is
// skipped.
dev_t DeviceOf(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? st.st_dev : 0;
}

TEST(MoveFileTest, RenamesWithinAFileSystem) {
  test::TempDir dir;
  test::WriteFile(dir.Join("a"), "moved");
  test::WriteFile(dir.Join("b"), "replaced");
  MoveFile(W(dir.Join("a")), W(dir.Join("b")));
  EXPECT_FALSE(PathExists(dir.Join("a")));
  EXPECT_EQ(test::ReadFile(dir.Join("b")), "moved");

  MoveFile(W(dir.Join("b")), W(dir.Join("b")));  // the same text: nothing
  EXPECT_EQ(test::ReadFile(dir.Join("b")), "moved");
  // The file left this name in the first move, so rename itself fails. Only EXDEV leads to the
  // copy; ENOENT is raised as it is.
  EXPECT_EQ(PosixErrnoOf([&] { MoveFile(W(dir.Join("a")), W(dir.Join("c"))); }), ENOENT);
  EXPECT_THROW(MoveFile(WideString(L"b"), W(dir.Join("c"))), exception::InvalidArgument);
}

TEST(MoveFileTest, CopiesAndRemovesAcrossFileSystems) {
  test::TempDir dir;
  OtherFileSystem other;
  // On a single device rename would succeed and the copy would never run.
  if (other.Path().empty() || DeviceOf(other.Path()) == DeviceOf(dir.Path()))
    KA_SKIP_WITHOUT_PRIVILEGE("no second file system at /dev/shm");
  test::WriteFile(dir.Join("a"), Contents());
  const std::string target = other.Path() + "/a";
  // MoveFile has to delete this file itself, because the copy that follows runs without overwrite
  // and would refuse an existing name.
  test::WriteFile(target, "replaced");
  MoveFile(W(dir.Join("a")), W(target));
  EXPECT_FALSE(PathExists(dir.Join("a")));
  EXPECT_EQ(test::ReadFile(target), Contents());
}

TEST(MoveFileTest, ACopyWhoseSourceCannotGoIsRemovedAgain) {
  test::TempDir dir;
  OtherFileSystem other;
  if (other.Path().empty() || DeviceOf(other.Path()) == DeviceOf(dir.Path()))
    KA_SKIP_WITHOUT_PRIVILEGE("no second file system at /dev/shm");
  ASSERT_EQ(chmod(dir.Path().c_str(), 0755), 0);
  // Nobody must be able to create the copy here and to remove it again; the sticky bit still lets
  // a file's owner unlink it.
  ASSERT_EQ(chmod(other.Path().c_str(), 01777), 0);
  test::WriteFile(dir.Join("a"), "stays");
  ASSERT_EQ(chmod(dir.Join("a").c_str(), 0644), 0);
  const WideString source = W(dir.Join("a"));  // in root's directory: nobody cannot unlink it
  const std::string target = other.Path() + "/a";
  int status = test::RunAsNobody([&] {
    try {
      MoveFile(source, W(target));
      return 1;
    } catch (const PosixError& e) {
      // EACCES comes from unlinking the source, after the copy succeeded. It is rethrown once the
      // copy has been deleted, so the caller sees the first failure.
      return e.OSErrorCode() == EACCES ? 0 : 2;
    }
  });
  EXPECT_EQ(test::ExitCode(status), 0);
  EXPECT_EQ(test::ReadFile(dir.Join("a")), "stays");
  EXPECT_FALSE(PathExists(target));
}

TEST(CopyDirectoryTreeTest, CopiesVisibleEntriesRecursively) {
  test::TempDir dir;
  const std::string from = dir.Join("from[1]*");  // wildcards in the name itself
  // Parents stand before their children, since mkdir creates one level at a time.
  for (const char* d : {"", "/sub", "/sub/deeper", "/.hidden-dir"}) ASSERT_EQ(mkdir((from + d).c_str(), 0755), 0);
  test::WriteFile(from + "/top", "top");
  test::WriteFile(from + "/.hidden", "h");
  test::WriteFile(from + "/sub/deeper/leaf", Contents());
  ASSERT_EQ(mkdir(dir.Join("from1x").c_str(), 0755), 0);  // what an unescaped pattern would match
  test::WriteFile(dir.Join("from1x/intruder"), "");

  const std::string to = dir.Join("to");
  test::WriteFile(dir.Join("pre"), "");
  // The final slash matters: CreateDirectory takes what follows the last slash as a file name and
  // would not create "to" without it.
  CopyDirectoryTree(W(from), W(to + "/"));
  EXPECT_EQ(test::ReadFile(to + "/top"), "top");
  EXPECT_EQ(test::ReadFile(to + "/sub/deeper/leaf"), Contents());
  EXPECT_FALSE(PathExists(to + "/.hidden"));
  EXPECT_FALSE(PathExists(to + "/.hidden-dir"));
  EXPECT_FALSE(PathExists(to + "/intruder"));

  // Again over the copy: files are overwritten.
  test::WriteFile(from + "/top", "new");
  // No final slash is needed now, because the directory exists and is not created again.
  CopyDirectoryTree(W(from), W(to));
  EXPECT_EQ(test::ReadFile(to + "/top"), "new");
}

TEST(CopyDirectoryTreeTest, Failures) {
  test::TempDir dir;
  EXPECT_THROW(CopyDirectoryTree(W(dir.Join("missing")), W(dir.Join("to/"))), exception::NonexistentException);
  test::WriteFile(dir.Join("file"), "");
  EXPECT_THROW(CopyDirectoryTree(W(dir.Join("file")), W(dir.Join("to/"))), exception::NonexistentException);
  EXPECT_THROW(CopyDirectoryTree(WideString(L"rel"), W(dir.Join("to/"))), exception::InvalidArgument);
  EXPECT_THROW(CopyDirectoryTree(W(dir.Path()), WideString(L"rel/")), exception::InvalidArgument);
  // Both the path check and the check of the source come before the destination is created, so a
  // refused call leaves nothing behind.
  EXPECT_FALSE(PathExists(dir.Join("to")));
}

}  // namespace
}  // namespace ka::tav::osdep
