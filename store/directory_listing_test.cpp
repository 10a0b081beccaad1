#include "store/directory_listing.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <clocale>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "store/file_identity.h"
#include "store/settled_files.h"
#include "store/store_files.h"
#include "tav/osdep/find_files.h"
#include "tav/osdep/path.h"
#include "tests/support/child_process.h"
#include "tests/support/ext4_image.h"
#include "tests/support/mount_namespace.h"
#include "tests/support/privileged_skip.h"
#include "tests/support/temp_dir.h"

namespace ka::credbox {
namespace {

using test_support::EarlyInASecond;
using test_support::WaitUntilSettled;
using tav::NarrowString;
using tav::WideString;

std::string Text(const NarrowString& text) { return std::string(text.CStr(), text.Length()); }

// What the wildcard listing gives for "<directory>*<suffix>".
std::vector<std::string> ByPattern(const std::string& directory, const char* suffix) {
  // Escaped because the fixture's directory name holds '*', '[' and '?', which would otherwise
  // match as wildcards.
  WideString pattern = tav::osdep::EscapeFindPattern(WideString(NarrowString(directory.c_str())));
  std::vector<std::string> paths;
  for (const WideString& entry :
       tav::osdep::FindFiles(tav::osdep::CombinePaths(pattern, WideString(L"*") + WideString(suffix))))
    paths.push_back(Text(NarrowString(entry)));
  return paths;
}

std::vector<std::string> Paths(const std::vector<ListedFile>& listed) {
  std::vector<std::string> paths;
  for (const ListedFile& file : listed) paths.push_back(Text(file.path));
  return paths;
}

// Sets the collation for the scope; `available` is false when the system
// lacks the locale.
class Collation {
public:
  // Copied before the body changes the locale, since setlocale may reuse the storage it returned.
  explicit Collation(const char* name) : saved_(std::setlocale(LC_COLLATE, nullptr)) {
    available_ = std::setlocale(LC_COLLATE, name) != nullptr;
  }
  ~Collation() { std::setlocale(LC_COLLATE, saved_.c_str()); }
  bool available() const { return available_; }

private:
  std::string saved_;
  bool available_;
};

class DirectoryListingTest : public ::testing::Test {
protected:
  // The wildcard characters and the backslash belong to the directory's real name; both ways of
  // listing must take them literally.
  DirectoryListingTest() : directory_(dir_.Join("st*re[1]?\\x") + "/") {
    mkdir(directory_.c_str(), 0700);
    // Names whose order differs between byte order and dictionary order.
    for (const char* name : {"b.client.pem", "B.client.pem", "a.client.pem", "_c.client.pem", "A-.client.pem",
                             "\xC3\xA9t\xC3\xA9.client.pem", "x.client.pem.bak", "X.CLIENT.PEM", ".hidden.client.pem",
                             ".client.pem", "b.key.pem"})
      Touch(name);
    // A directory whose name ends with the suffix: a listing holds entries of every kind, not only
    // files.
    mkdir((directory_ + "sub.client.pem").c_str(), 0700);
  }
  void Touch(const std::string& name) { test::WriteFile(directory_ + name, "x"); }
  NarrowString Directory() const { return NarrowString(directory_.c_str()); }

  test::TempDir dir_;
  std::string directory_;
};

TEST_F(DirectoryListingTest, ListsAsTheWildcardListingInEveryCollation) {
  for (const char* locale : {"C", "en_US.UTF-8"}) {
    Collation collation(locale);
    // A system without the locale passes over it; "C" is present everywhere, so at least one round
    // runs.
    if (!collation.available()) continue;
    SCOPED_TRACE(locale);
    for (const char* suffix : {kClientSuffix, ".key.pem", kTrustedSuffix})
      EXPECT_EQ(ByPattern(directory_, suffix), Paths(ListDirectory(Directory(), suffix))) << suffix;
  }
  std::vector<ListedFile> listed = ListDirectory(Directory(), kClientSuffix);
  ASSERT_FALSE(listed.empty());
  EXPECT_EQ(Text(listed[0].path).substr(0, directory_.size()), directory_);
  for (const ListedFile& file : listed) {
    std::string path = Text(file.path);
    // Companions come from the name alone: a.client.pem must give a.key.pem and a.password
    // although neither file exists.
    std::string base = path.substr(0, path.size() - std::string(kClientSuffix).size());
    EXPECT_EQ(base + ".key.pem", Text(file.keyPath));
    EXPECT_EQ(base + ".password", Text(file.passwordPath));
  }
}

TEST_F(DirectoryListingTest, ADirectoryThatCannotBeListedListsNothing) {
  // The directory stream cannot be opened, so the listing stays empty and no error is raised.
  EXPECT_TRUE(ListDirectory(NarrowString((directory_ + "missing/").c_str()), kClientSuffix).empty());
}

// A kept listing is what a fresh one would be after names come and go and
// after the collation changes.
TEST_F(DirectoryListingTest, AKeptListingFollowsTheDirectory) {
  DirectoryListing listing;
  auto fresh = [&] { return ByPattern(directory_, kClientSuffix); };
  auto kept = [&] {
    // Lets the last change fall before the tick read below, so that ChangedBefore holds and the
    // listing may be reused. Without the wait the calls could list afresh each time and the reuse
    // would go untested.
    WaitUntilSettled();
    // No watch is passed, so each change has to be noticed by the directory's identity or the
    // locale, never by mending.
    return Paths(listing.List(Directory(), kClientSuffix, StartOfIdentityTick()));
  };
  EXPECT_EQ(fresh(), kept());
  EXPECT_EQ(fresh(), kept());  // reused
  Touch("new.client.pem");
  EXPECT_EQ(fresh(), kept());
  ASSERT_EQ(0, unlink((directory_ + "a.client.pem").c_str()));
  EXPECT_EQ(fresh(), kept());
  // One name goes and another comes, so the number of entries stays the same and only their names
  // tell the listings apart.
  ASSERT_EQ(0, rename((directory_ + "b.client.pem").c_str(), (directory_ + "c.client.pem").c_str()));
  EXPECT_EQ(fresh(), kept());
  // The directory itself is untouched from here on. Its identity still matches, so only the
  // changed locale key can make List sort the names again.
  Collation collation("en_US.UTF-8");
  if (!collation.available()) GTEST_SKIP() << "no en_US.UTF-8 locale to change the collation to";
  EXPECT_EQ(fresh(), kept());
}

// A directory replaced by one of the same times, as directories made in one
// second on a file system that keeps whole seconds have: one on another file
// system with the same inode number, or another one on the same. A kept
// listing still follows the directory, by its device and inode.
TEST_F(DirectoryListingTest, AKeptListingFollowsADirectoryReplacedByOneOfTheSameTimes) {
  constexpr int kNoMount = 77;
  int status = test::RunInChild([&] {
    std::string first = dir_.Join("first");
    std::string second = dir_.Join("second");
    if (mkdir(first.c_str(), 0700) != 0 || mkdir(second.c_str(), 0700) != 0) return 1;
    // Inodes of 128 bytes keep whole seconds.
    if (!test::EnterPrivateMountNamespace() || !test::MountExt4Image(dir_.Join("first.img"), first, "-I 128 -N 64", "") ||
        !test::MountExt4Image(dir_.Join("second.img"), second, "-I 128 -N 64", ""))
      return kNoMount;
    // The directories and the certificate in each, all in one second.
    const std::string targets[] = {first + "/t", second + "/t", first + "/u"};
    time_t made = 0;
    for (int attempt = 0; attempt < 5 && made == 0; ++attempt) {
      time_t start = EarlyInASecond();
      for (size_t i = 0; i < 3; ++i) {
        test::RemoveTree(targets[i]);
        mkdir(targets[i].c_str(), 0700);
        test::WriteFile(targets[i] + "/" + std::to_string(i) + ".client.pem", "x");
      }
      if (StartOfIdentityTick().tv_sec == start) made = start;
    }
    EXPECT_NE(made, 0) << "the directories were never made in one second";
    while (StartOfIdentityTick().tv_sec < made + 2) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    struct stat a {}, b {}, c {};
    EXPECT_TRUE(stat(targets[0].c_str(), &a) == 0 && stat(targets[1].c_str(), &b) == 0 &&
                stat(targets[2].c_str(), &c) == 0);
    EXPECT_EQ(a.st_ctim.tv_sec, b.st_ctim.tv_sec);
    EXPECT_EQ(a.st_ctim.tv_sec, c.st_ctim.tv_sec);
    EXPECT_EQ(a.st_mtim.tv_sec, c.st_mtim.tv_sec);

    std::string link = dir_.Join("store");
    DirectoryListing listing;
    for (size_t i = 0; i < 3; ++i) {
      SCOPED_TRACE(targets[i]);
      unlink((link + ".new").c_str());
      EXPECT_EQ(symlink(targets[i].c_str(), (link + ".new").c_str()), 0);
      EXPECT_EQ(rename((link + ".new").c_str(), link.c_str()), 0);
      std::vector<std::string> listed =
          Paths(listing.List(NarrowString((link + "/").c_str()), kClientSuffix, StartOfIdentityTick()));
      EXPECT_EQ(listed, std::vector<std::string>{link + "/" + std::to_string(i) + ".client.pem"});
    }
    umount2(first.c_str(), 0);
    umount2(second.c_str(), 0);
    return ::testing::Test::HasFailure() ? 1 : 0;
  });
  int code = test::ExitCode(status);
  if (code == kNoMount)
    KA_SKIP_WITHOUT_PRIVILEGE("no ext4 file system on a loop device in a private mount namespace here");
  EXPECT_EQ(code, 0) << "failed in the child (its messages are above); wait status " << status;
}

// The name offsets a listing records examine the files its paths name, in
// a directory of plain names and in one whose own name is not plain ASCII.
TEST_F(DirectoryListingTest, EachListedFileIsExaminedThroughItsNameOffsetAsByItsPath) {
  Touch("a.key.pem");
  Touch("a.password");
  Touch("t.ca.pem");
  std::string wide = dir_.Join("d\xC3\xA9j\xC3\xA0") + "/";
  ASSERT_EQ(mkdir(wide.c_str(), 0700), 0);
  test::WriteFile(wide + "w.client.pem", "x");
  test::WriteFile(wide + "w.key.pem", "x");
  for (const std::string& directory : {directory_, wide}) {
    NarrowString listed(directory.c_str());
    DirectoryExaminer examiner(listed);
    size_t offsets = 0;
    for (const char* suffix : {kClientSuffix, kTrustedSuffix}) {
      for (const ListedFile& file : ListDirectory(listed, suffix)) {
        offsets += file.nameAt != 0;
        for (const NarrowString* path : {&file.path, &file.keyPath, &file.passwordPath}) {
          if (path->IsEmpty()) continue;
          SCOPED_TRACE(Text(*path));
          if (file.nameAt != 0) {
            EXPECT_EQ(file.nameAt, NameOffset(listed, *path));
          }
          FileIdentity expected;
          FileIdentity identity;
          errno = 0;
          bool found = ReadFileIdentity(*path, expected);
          int error = errno;
          errno = 0;
          EXPECT_EQ(examiner.Read(*path, identity, file.nameAt), found);
          if (found) {
            EXPECT_TRUE(identity == expected);
          } else {
            EXPECT_EQ(errno, error);
          }
        }
      }
    }
    // The listing of a directory whose name is not plain ASCII converts its
    // paths, which then need not begin with the directory's bytes.
    if (directory == directory_) {
      EXPECT_GT(offsets, 0u);
    }
  }
}

}  // namespace
}  // namespace ka::credbox
