// The store lock against forked children and other users.

#include <cerrno>
#include <csignal>
#include <dirent.h>
#include <fcntl.h>
#include <functional>
#include <gtest/gtest.h>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "store/store_lock.h"
#include "store/store_test_support.h"
#include "tests/support/child_process.h"
#include "tests/support/flock_waits.h"

namespace ka::credbox {
namespace {

using namespace test_support;
using tav::Guid;

constexpr int kPatienceMs = 15000;

class StoreLockTest : public StoreTest {
protected:
  static std::string Lock() { return S(GetStoreLockDirectory()); }

  // The body of another process of the store: it opens a repository of its
  // own, imports a CA and then notifies `imported`.
  static std::function<int()> ImportThenNotify(test::Signal& imported) {
    return [&imported] {
      Repository own = OpenRepository();
      Guid id;
      int32_t status = own->AddTrustedCertificate(N(Set().rootCaPem), id);
      imported.Notify();
      return status == 0 ? 0 : 1;
    };
  }
};

// The parent holds the store; a forked child uses the same repository
// object and a third process imports. The child's stray Unlock must not
// free the parent's hold, and neither the child's Lock nor the import may
// go ahead before the parent's Unlock; then both do.
TEST_F(StoreLockTest, AForkedChildNeitherSharesNorFreesItsParentsHold) {
  Repository repository = OpenRepository();
  repository->Lock();
  test::Signal unlocked, acquired, imported;
  test::ChildProcess child([&] {
    repository->Unlock();  // holds nothing in this process
    unlocked.Notify();
    repository->Lock();
    acquired.Notify();
    repository->Unlock();
    return 0;
  });
  ASSERT_TRUE(unlocked.WaitFor(kPatienceMs));
  ASSERT_TRUE(test::WaitUntilBlockedInFlock(child.Pid(), Lock(), kPatienceMs));
  test::ChildProcess third(ImportThenNotify(imported));
  EXPECT_TRUE(test::WaitUntilBlockedInFlock(third.Pid(), Lock(), kPatienceMs));
  EXPECT_FALSE(acquired.WaitFor(0));
  EXPECT_FALSE(imported.WaitFor(0));
  EXPECT_EQ(ListNames(Trusted()), std::vector<std::string>());

  repository->Unlock();
  EXPECT_TRUE(acquired.WaitFor(kPatienceMs));
  EXPECT_TRUE(imported.WaitFor(kPatienceMs));
  EXPECT_EQ(test::ExitCode(child.Wait(kPatienceMs)), 0);
  EXPECT_EQ(test::ExitCode(third.Wait(kPatienceMs)), 0);
}

// Opens and locks (shared, without waiting) everything below `directory`
// that it can, and keeps the descriptors.
void LockEverythingBelow(const std::string& directory, std::vector<int>& held) {
  int fd = open(directory.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd >= 0) {
    flock(fd, LOCK_SH | LOCK_NB);
    held.push_back(fd);
  }
  DIR* listing = opendir(directory.c_str());
  if (listing == nullptr) return;
  while (const dirent* entry = readdir(listing)) {
    std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    std::string path = directory + "/" + name;
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      LockEverythingBelow(path, held);
    } else if (S_ISREG(st.st_mode)) {
      int file = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
      if (file >= 0) {
        flock(file, LOCK_SH | LOCK_NB);
        held.push_back(file);
      }
    }
  }
  closedir(listing);
}

// Any local user may reach the shared directory and the path to the store.
// Whatever nobody locks there, root still opens its store and imports.
TEST_F(StoreLockTest, AnotherUserCannotLockRootOut) {
  { OpenRepository(); }  // the lock and the shared directory as root leaves them
  const std::string root = Store().Root();
  ASSERT_EQ(chmod(root.c_str(), 0755), 0);
  test::Signal holding;
  test::ChildProcess attacker([&] {
    if (!test::DropToNobody()) return test::kChildCannotDrop;
    std::vector<int> held;
    LockEverythingBelow(root, held);
    holding.Notify();
    for (;;) pause();
    return 0;
  });
  ASSERT_TRUE(holding.WaitFor(kPatienceMs));
  int status = test::RunInChild(
      [&] {
        Repository repository = OpenRepository();
        Guid id;
        return repository->AddTrustedCertificate(N(Set().rootCaPem), id) == 0 ? 0 : 1;
      },
      kPatienceMs);
  EXPECT_EQ(test::ExitCode(status), 0) << "root waited for nobody's lock";
  attacker.Kill(SIGKILL);
  attacker.Wait();
  chmod(root.c_str(), 0700);
}

// nobody was first in the shared directory, so it owns the "mutex"
// directory there and may rename anything in it. While root holds the store,
// nobody renames a new file of its own over the store lock's name there. A
// second root process must still wait for the first: the store lock is none
// of nobody's names.
TEST_F(StoreLockTest, AFileRenamedOverTheLockNameLetsNoOneIn) {
  const std::string root = Store().Root();
  const std::string mutexDirectory = root + "/shared/mutex";
  const std::string name = mutexDirectory + "/" + kStoreLockName;
  ASSERT_TRUE(test::RemoveTree(root + "/shared"));
  ASSERT_EQ(chmod(root.c_str(), 0755), 0);
  // As if nobody had made it in a sticky directory such as /var/tmp.
  ASSERT_EQ(mkdir((root + "/shared").c_str(), 0755), 0);
  ASSERT_EQ(chown((root + "/shared").c_str(), 65534, 65534), 0);
  ASSERT_EQ(test::ExitCode(test::RunAsNobody([&] { return mkdir(mutexDirectory.c_str(), 01777) == 0 ? 0 : 1; })), 0);

  Repository repository = OpenRepository();
  repository->Lock();
  int renamed = test::RunAsNobody([&] {
    const std::string own = mutexDirectory + "/own";
    int fd = open(own.c_str(), O_RDWR | O_CREAT | O_EXCL, 0666);
    if (fd < 0 || close(fd) != 0) return 1;
    return rename(own.c_str(), name.c_str()) == 0 ? 0 : 2;
  });
  EXPECT_EQ(test::ExitCode(renamed), 0);
  test::Signal imported;
  test::ChildProcess second(ImportThenNotify(imported));
  EXPECT_TRUE(test::WaitUntilBlockedInFlock(second.Pid(), Lock(), kPatienceMs)) << "the second root process ran at once";
  EXPECT_FALSE(imported.WaitFor(0));
  EXPECT_EQ(ListNames(Trusted()), std::vector<std::string>());

  repository->Unlock();
  EXPECT_TRUE(imported.WaitFor(kPatienceMs));
  EXPECT_EQ(test::ExitCode(second.Wait(kPatienceMs)), 0);
  chmod(root.c_str(), 0700);
  EXPECT_TRUE(test::RemoveTree(root + "/shared"));
}

}  // namespace
}  // namespace ka::credbox
