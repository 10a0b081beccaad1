/*
 * Checks on a real file system that shared directories and files end up with their exact modes,
 * and that links, special files and other users' entries are turned away. Each case builds its own
 * tree in a temporary directory, makes the call, then compares the errno or the resulting modes.
 * Cases about ownership play two users: the test process acts as root, and a child running as
 * nobody either plants something first or makes the call itself. The file cases share a fixture
 * that creates the shared directory beforehand, because opening a file never creates its
 * directories.
 */
#include "tav/osdep/shared_unix_file.h"

#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "tav/exception.h"
#include "tav/osdep/os_exception.h"
#include "tests/support/child_process.h"
#include "tests/support/file_checks.h"
#include "tests/support/temp_dir.h"

namespace ka::tav::osdep {
namespace {

using test::TempDir;
using test::ModeOf;
using test::ScopedUmask;
using test::PosixErrnoOf;

// Directory calls take a wide path and file calls a narrow one in system-call form, hence two
// converters.
WideString W(const std::string& s) { return WideString(s.c_str()); }
NarrowString N(const std::string& s) { return NarrowString(s.c_str()); }




// Relative and empty values fall back to the default. An absolute value comes back unchanged, so
// "/srv/shared/" keeps its trailing slash.
TEST(GetSharedFileDirTest, UsesOnlyAnAbsoluteValue) {
  struct Case {
    const char* value;
    const char* expected;
  } cases[] = {
      {"relative", "/var/tmp/vantree/shared"},
      {"", "/var/tmp/vantree/shared"},
      {"/srv/shared", "/srv/shared"},
      {"/srv/shared/", "/srv/shared/"},
  };
  for (const Case& c : cases) {
    test::ScopedEnv env("KATAVTMPSHAREDFILEDIR", c.value);
    EXPECT_EQ(std::string(NarrowString(GetSharedFileDir()).CStr()), c.expected) << c.value;
  }
  // An unset variable is a separate case from the empty one in the table.
  unsetenv("KATAVTMPSHAREDFILEDIR");
  EXPECT_EQ(GetSharedFileDir().Compare(L"/var/tmp/vantree/shared"), 0);
}

TEST(CreateSharedUnixDirTest, CreatesEveryMissingDirectorySticky) {
  TempDir dir;
  // With this umask mkdirat alone would leave 01700; the fchmod on each newly made directory
  // restores 01777.
  ScopedUmask mask(077);
  CreateSharedUnixDir(W(dir.Join("a/b/mutex/")));
  for (const char* d : {"a", "a/b", "a/b/mutex"}) EXPECT_EQ(ModeOf(dir.Join(d)), 01777u) << d;
}

// The directory already exists, so the walk creates nothing and the final fchmod on the last
// component does the widening. Narrowing it to 0755 in between shows that the second call applies
// the mode again.
TEST(CreateSharedUnixDirTest, WidensAnExistingDirectoryOnEveryCall) {
  TempDir dir;
  ASSERT_EQ(mkdir(dir.Join("m").c_str(), 0700), 0);
  CreateSharedUnixDir(W(dir.Join("m/")));
  EXPECT_EQ(ModeOf(dir.Join("m")), 01777u);
  ASSERT_EQ(chmod(dir.Join("m").c_str(), 0755), 0);
  CreateSharedUnixDir(W(dir.Join("m")));  // also without the trailing '/'
  EXPECT_EQ(ModeOf(dir.Join("m")), 01777u);
}

TEST(CreateSharedUnixDirTest, ADirectoryOfAnotherUserIsLeftAsItIs) {
  TempDir dir;
  // Lets nobody search the temporary directory on the way to m.
  ASSERT_EQ(chmod(dir.Path().c_str(), 0755), 0);
  ASSERT_EQ(mkdir(dir.Join("m").c_str(), 0755), 0);
  ASSERT_EQ(chmod(dir.Join("m").c_str(), 0755), 0);
  const WideString path = W(dir.Join("m/"));
  // Root's directory passes the owner check, but its owner is not the child's effective user, so
  // the walk returns the descriptor without changing the mode.
  int status = test::RunAsNobody([&] {
    CreateSharedUnixDir(path);  // chmod fails with EPERM, which is ignored
    return 0;
  });
  EXPECT_EQ(test::ExitCode(status), 0);
  EXPECT_EQ(ModeOf(dir.Join("m")), 0755u);
}

TEST(CreateSharedUnixDirTest, RefusesALinkAndWhatIsNoDirectory) {
  TempDir dir;
  TempDir elsewhere;
  ASSERT_EQ(chmod(elsewhere.Path().c_str(), 0700), 0);
  ASSERT_EQ(symlink(elsewhere.Path().c_str(), dir.Join("link").c_str()), 0);
  // The slash is split off before the open, so the link itself is what gets opened. Should the
  // kernel answer ENOTDIR, the walk looks at the entry and reports ELOOP for a link; a plain file,
  // as below, stays ENOTDIR.
  EXPECT_EQ(PosixErrnoOf([&] { CreateSharedUnixDir(W(dir.Join("link/"))); }), ELOOP);
  EXPECT_EQ(ModeOf(elsewhere.Path()), 0700u);  // the target was not widened

  test::WriteFile(dir.Join("file"), "");
  EXPECT_EQ(PosixErrnoOf([&] { CreateSharedUnixDir(W(dir.Join("file/"))); }), ENOTDIR);
  EXPECT_EQ(PosixErrnoOf([&] { CreateSharedUnixDir(W(dir.Join("file"))); }), ENOTDIR);
  EXPECT_THROW(CreateSharedUnixDir(W("relative/mutex/")), exception::InvalidArgument);
}

// nobody got to a place along the path first. Whatever it made there, root
// must neither follow it nor widen anything through it: the victim, a
// directory of root's, keeps its mode and gets no file.
TEST(CreateSharedUnixDirTest, RefusesWhatAnotherUserOwnsOrLinksAlongThePath) {
  struct Case {
    const char* what;
    const char* nobodyMakes;  // below the sticky directory
    bool link;                // nobodyMakes is a link to the victim's parent
    const char* path;         // what root then makes shared
    int error;
  } cases[] = {
      {"a link above the last component", "shared", true, "shared/mutex/", ELOOP},
      {"a link as the last component", "mutex", true, "mutex/", ELOOP},
      {"a directory of nobody's above", "vantree", false, "vantree/shared/mutex/", EPERM},
      {"a directory of nobody's last", "mutex", false, "mutex/", EPERM},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    // World-writable so that nobody can plant an entry here.
    ASSERT_EQ(chmod(dir.Path().c_str(), 01777), 0);  // as /var/tmp
    TempDir victimParent;
    const std::string victim = victimParent.Join("mutex");
    ASSERT_EQ(mkdir(victim.c_str(), 0700), 0);
    const std::string planted = dir.Join(c.nobodyMakes);
    const std::string target = victimParent.Path();
    int made = test::RunAsNobody([&] {
      return (c.link ? symlink(target.c_str(), planted.c_str()) : mkdir(planted.c_str(), 0777)) == 0 ? 0 : 1;
    });
    ASSERT_EQ(test::ExitCode(made), 0);

    EXPECT_EQ(PosixErrnoOf([&] { CreateSharedUnixDir(W(dir.Join(c.path))); }), c.error);
    EXPECT_EQ(ModeOf(victim), 0700u);
    // When the link is the last component it points at this parent, so following it would widen
    // the parent rather than the victim.
    EXPECT_EQ(ModeOf(victimParent.Path()), 0700u);
    EXPECT_FALSE(test::PathExists(victim + "/mutex"));
    // The read-only walk stops at the same planted component, so the error is the same one and not
    // ENOENT for directories that were never made.
    EXPECT_EQ(PosixErrnoOf([&] { CreateSharedUnixFile(N(dir.Join(c.path) + "name")); }), c.error);
  }
}

// The effective user's own directories along the path are as good as root's.
TEST(CreateSharedUnixDirTest, TheEffectiveUsersOwnDirectoriesAreUsed) {
  TempDir dir;
  ASSERT_EQ(chmod(dir.Path().c_str(), 01777), 0);
  const WideString path = W(dir.Join("mine/shared/mutex/"));
  const NarrowString file = N(dir.Join("mine/shared/mutex/name"));
  int status = test::RunAsNobody([&] {
    // Only the last directory and newly made ones get 01777, so this one keeps its own mode and
    // passes purely by its owner.
    if (mkdir(dir.Join("mine").c_str(), 0755) != 0) return 1;
    CreateSharedUnixDir(path);
    return CreateSharedUnixFile(file) ? 0 : 2;
  });
  EXPECT_EQ(test::ExitCode(status), 0);
  EXPECT_EQ(ModeOf(dir.Join("mine/shared/mutex")), 01777u);
}

// The first users of a fresh system create the same directories at once;
// losing that race must not fail anyone.
TEST(CreateSharedUnixDirTest, ConcurrentCreatorsAllSucceed) {
  // Repeated on a fresh tree, since a single round may not hit the window between a failed open
  // and mkdirat. A thread that gets EEXIST there loops and opens the directory the winner made.
  for (int round = 0; round < 20; ++round) {
    TempDir dir;
    const WideString path = W(dir.Join("a/b/c/d/mutex/"));
    std::atomic<bool> go{false};
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([&] {
        while (!go) std::this_thread::yield();
        // An exception leaving a thread function would end the whole process, so it is counted
        // instead.
        try {
          CreateSharedUnixDir(path);
        } catch (...) {
          ++failures;
        }
      });
    }
    go = true;
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(ModeOf(dir.Join("a/b/c/d/mutex")), 01777u);
  }
}

// The trailing slash of Dir() matters: File() and the missing-directory case append names straight
// to it.
class SharedFileTest : public ::testing::Test {
protected:
  void SetUp() override { CreateSharedUnixDir(W(Dir())); }
  std::string Dir() const { return dir_.Join("shared/"); }
  std::string File() const { return Dir() + "name"; }

  TempDir dir_;
};

TEST_F(SharedFileTest, CreatesTheFileReadWriteForEveryoneAndCloseOnExec) {
  // Set after SetUp, so it affects only the file: openat would create it 0600, and fchmod makes it
  // 0666.
  ScopedUmask mask(077);
  ScopedDescriptor fd = CreateSharedUnixFile(N(File()));
  ASSERT_TRUE(fd);
  EXPECT_EQ(ModeOf(File()), 0666u);
  EXPECT_EQ(fcntl(fd.Get(), F_GETFL) & O_ACCMODE, O_RDWR);
  EXPECT_TRUE(fcntl(fd.Get(), F_GETFD) & FD_CLOEXEC);
}

// The existing file is opened without truncation, so only its mode changes.
TEST_F(SharedFileTest, OpensAndWidensAnExistingFile) {
  test::WriteFile(File(), "kept");
  ASSERT_EQ(chmod(File().c_str(), 0600), 0);
  ScopedDescriptor fd = CreateSharedUnixFile(N(File()));
  EXPECT_EQ(ModeOf(File()), 0666u);
  EXPECT_EQ(test::ReadFile(File()), "kept");
}

// What another user might plant under the name: nothing of it may be
// followed, widened or written.
TEST_F(SharedFileTest, RefusesPlantedLinksAndSpecialFiles) {
  TempDir victimDir;
  const std::string victim = victimDir.Join("shadow");
  test::WriteFile(victim, "secret");
  ASSERT_EQ(chmod(victim.c_str(), 0600), 0);

  ASSERT_EQ(symlink(victim.c_str(), File().c_str()), 0);
  EXPECT_EQ(PosixErrnoOf([&] { CreateSharedUnixFile(N(File())); }), ELOOP);
  ASSERT_EQ(unlink(File().c_str()), 0);

  ASSERT_EQ(symlink(victimDir.Join("not-yet").c_str(), File().c_str()), 0);  // dangling
  // O_NOFOLLOW yields ELOOP even for a dangling link. ENOENT would have led on to the creating
  // open.
  EXPECT_EQ(PosixErrnoOf([&] { CreateSharedUnixFile(N(File())); }), ELOOP);
  EXPECT_NE(access(victimDir.Join("not-yet").c_str(), F_OK), 0);
  ASSERT_EQ(unlink(File().c_str()), 0);

  // A second name of the victim is opened, but never widened.
  ASSERT_EQ(link(victim.c_str(), File().c_str()), 0);
  // The link count is 2 here, so the function returns before its fchmod.
  EXPECT_TRUE(CreateSharedUnixFile(N(File())));
  ASSERT_EQ(unlink(File().c_str()), 0);

  ASSERT_EQ(mkfifo(File().c_str(), 0666), 0);
  // The FIFO does open, without blocking, and is then refused by the regular-file check.
  EXPECT_EQ(PosixErrnoOf([&] { CreateSharedUnixFile(N(File())); }), EINVAL);

  EXPECT_EQ(ModeOf(victim), 0600u);
  EXPECT_EQ(test::ReadFile(victim), "secret");
}

TEST_F(SharedFileTest, AFileNotWritableForUsFailsWithEacces) {
  ASSERT_EQ(chmod(dir_.Path().c_str(), 0755), 0);
  test::WriteFile(File(), "");
  ASSERT_EQ(chmod(File().c_str(), 0644), 0);  // root's, read-only for others
  const NarrowString path = N(File());
  // Each of the three attempts gets EACCES and is followed by a 1 ms sleep before the error is
  // raised.
  int status = test::RunAsNobody([&] { return PosixErrnoOf([&] { CreateSharedUnixFile(path); }) == EACCES ? 0 : 1; });
  EXPECT_EQ(test::ExitCode(status), 0);
  EXPECT_EQ(ModeOf(File()), 0644u);
}

TEST_F(SharedFileTest, AWritableFileOfRootsIsUsedByOthersAsItIs) {
  ASSERT_EQ(chmod(dir_.Path().c_str(), 0755), 0);
  test::WriteFile(File(), "");
  // Others may read and write, yet the mode differs from 0666, so an unwanted chmod would show in
  // the last check.
  ASSERT_EQ(chmod(File().c_str(), 0646), 0);  // nobody may not change it
  const NarrowString path = N(File());
  int status = test::RunAsNobody([&] { return CreateSharedUnixFile(path) ? 0 : 1; });
  EXPECT_EQ(test::ExitCode(status), 0);
  EXPECT_EQ(ModeOf(File()), 0646u);
}

// nobody renamed (or created) a file of its own under the name in a
// directory it can write: whoever owns the file decides who may lock it.
TEST_F(SharedFileTest, AFileOfAnotherUserIsRefused) {
  ASSERT_EQ(chmod(dir_.Path().c_str(), 0755), 0);
  const std::string path = File();
  ASSERT_EQ(test::ExitCode(test::RunAsNobody([&] {
              int fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL, 0666);
              return fd >= 0 && close(fd) == 0 ? 0 : 1;
            })),
            0);
  // Root can open the file whatever its mode, so the refusal comes from the owner check on the
  // opened descriptor.
  EXPECT_EQ(PosixErrnoOf([&] { CreateSharedUnixFile(N(File())); }), EPERM);
}

TEST_F(SharedFileTest, AMissingDirectoryIsReported) {
  // The walk runs without creation, so it stops at the missing directory before the file name is
  // tried.
  EXPECT_EQ(PosixErrnoOf([&] { CreateSharedUnixFile(N(Dir() + "missing/name")); }), ENOENT);
}

}  // namespace
}  // namespace ka::tav::osdep
