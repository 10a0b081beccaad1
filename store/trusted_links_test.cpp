#include "store/trusted_links.h"

#include <functional>
#include <gtest/gtest.h>
#include <map>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "store/certificate_info.h"
#include "store/store_status.h"
#include "store/store_test_support.h"
#include "tests/support/capture_stdout.h"
#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_certificates.h"

namespace ka::credbox {
namespace {

using test_support::LinkTarget;
using test_support::ListNames;
using test_support::N;
using tav::RefCountedPtr;

std::string HashLink(uint32_t hash, unsigned counter) {
  char name[20];
  std::snprintf(name, sizeof name, "%08x.%u", hash, counter);
  return name;
}

// A trusted directory holding two stored CAs with one subject, and a client
// certificate that is loaded but must never be linked.
class TrustedLinksTest : public ::testing::Test {
protected:
  void SetUp() override {
    directory_ = dir_.Join("trusted/");
    ASSERT_EQ(mkdir(directory_.c_str(), 0755), 0);
    first_ = Store(twinFirst_, "{00000000-0000-1000-8000-000000000001}");
    second_ = Store(twinSecond_, "{00000000-0000-1000-8000-000000000002}");

    std::string client = dir_.Join("client.pem");
    std::string key = dir_.Join("client.key.pem");
    client_.Write(client);
    client_.Key().Write(key);
    RefCountedPtr<ICertificateInfo> info(new tCertificateInfo());
    ASSERT_EQ(info->LoadForImport(N(client), N(key), ""), kStatusOk);
    list_.push_back(info);
  }

  std::string Store(const test::TestCertificate& ca, const std::string& id) {
    std::string path = directory_ + id + ".ca.pem";
    ca.Write(path);
    RefCountedPtr<ICertificateInfo> info(new tCertificateInfo());
    EXPECT_EQ(info->LoadFromStore(N(path), "", ""), kStatusOk);
    list_.push_back(info);
    return path;
  }

  int32_t Rebuild() { return RebuildTrustedLinks(N(directory_), list_.data(), list_.data() + list_.size()); }

  test::TempDir dir_;
  std::string directory_;
  test::TestCertificate twinFirst_ = test::CertificateBuilder().CommonName("Twin").Ca().Build();
  test::TestCertificate twinSecond_ =
      test::CertificateBuilder().CommonName("Twin").Key(test::TestKey::Rsa(2048, 1)).Ca().Build();
  test::TestCertificate client_ = test::CertificateBuilder().CommonName("Client").Build();
  std::string first_;
  std::string second_;
  std::vector<RefCountedPtr<ICertificateInfo>> list_;
};

TEST_F(TrustedLinksTest, LinksOnlyTrustedCertificatesInListOrder) {
  test::CaptureStdout capture;
  EXPECT_EQ(Rebuild(), kStatusOk);
  EXPECT_EQ(capture.Finish(), "");
  uint32_t hash = twinFirst_.SubjectHash();
  EXPECT_EQ(LinkTarget(directory_ + HashLink(hash, 0)), first_);
  EXPECT_EQ(LinkTarget(directory_ + HashLink(hash, 1)), second_);
  EXPECT_EQ(ListNames(directory_).size(), 4u);  // two files, two links

  // A second rebuild gives the same links, not h.2 and h.3.
  EXPECT_EQ(Rebuild(), kStatusOk);
  EXPECT_EQ(ListNames(directory_).size(), 4u);
}

ino_t Inode(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// A rebuild changes only what is wrong: links already right keep their
// inode, wrong targets are replaced, and only symbolic links with names of
// the hash-link form are removed, the leftovers of an interrupted rebuild
// among them.
TEST_F(TrustedLinksTest, ChangesOnlyWhatIsWrongAndRemovesOnlyHashLinks) {
  uint32_t hash = twinFirst_.SubjectHash();
  std::string outside = dir_.Join("outside.pem");
  twinFirst_.Write(outside);
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::string>> links;  // name -> target before
    std::vector<std::string> kept;                           // names that must stay untouched
    std::vector<std::string> gone;
    size_t others;  // entries beside the two files and their two links
  };
  const Case cases[] = {
      {"both right", {{HashLink(hash, 0), first_}, {HashLink(hash, 1), second_}}, {HashLink(hash, 0), HashLink(hash, 1)}, {}, 0},
      {"second wrong", {{HashLink(hash, 0), first_}, {HashLink(hash, 1), outside}}, {HashLink(hash, 0)}, {}, 0},
      {"swapped", {{HashLink(hash, 0), second_}, {HashLink(hash, 1), first_}}, {}, {}, 0},
      {"stale above", {{HashLink(hash, 0), first_}, {HashLink(hash, 1), second_}, {HashLink(hash, 2), outside}},
       {HashLink(hash, 0), HashLink(hash, 1)}, {HashLink(hash, 2)}, 0},
      {"hash-form names only",
       {{"deadbeef.0", outside}, {"deadbeef.12", "/nonexistent"}, {"DEADBEEF.0", outside}, {"deadbeef.0x", outside},
        {"deadbee.0", outside}, {"stale", outside}},
       {"DEADBEEF.0", "deadbeef.0x", "deadbee.0", "stale"}, {"deadbeef.0", "deadbeef.12"}, 4},
      {"pending leftovers",
       {{"." + HashLink(hash, 0) + ".pending", outside}, {".other.pending", outside}},
       {".other.pending"}, {"." + HashLink(hash, 0) + ".pending"}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (const std::string& name : ListNames(directory_))
      if (name[0] != '{') {
        ASSERT_EQ(unlink((directory_ + name).c_str()), 0);
      }
    std::map<std::string, ino_t> inodes;
    for (const auto& [name, target] : c.links) {
      ASSERT_EQ(symlink(target.c_str(), (directory_ + name).c_str()), 0);
      inodes[name] = Inode(directory_ + name);
    }
    EXPECT_EQ(Rebuild(), kStatusOk);
    EXPECT_EQ(LinkTarget(directory_ + HashLink(hash, 0)), first_);
    EXPECT_EQ(LinkTarget(directory_ + HashLink(hash, 1)), second_);
    for (const std::string& name : c.kept) EXPECT_EQ(Inode(directory_ + name), inodes[name]) << name;
    for (const std::string& name : c.gone) EXPECT_FALSE(test_support::PathExists(directory_ + name)) << name;
    EXPECT_EQ(ListNames(directory_).size(), 4 + c.others) << "two files, two links and the other entries";
  }
}

// A stored certificate that is itself a symbolic link is no hash link: it
// stays, and its CA is linked.
TEST_F(TrustedLinksTest, StoredCertificateThatIsASymbolicLinkStays) {
  std::string outside = dir_.Join("elsewhere.pem");
  test::TestCertificate ca = test::CertificateBuilder().CommonName("Linked file").Ca().Build();
  ca.Write(outside);
  std::string stored = directory_ + "{00000000-0000-1000-8000-000000000003}.ca.pem";
  ASSERT_EQ(symlink(outside.c_str(), stored.c_str()), 0);
  RefCountedPtr<ICertificateInfo> info(new tCertificateInfo());
  ASSERT_EQ(info->LoadFromStore(N(stored), "", ""), kStatusOk);
  list_.push_back(info);
  for (int round = 0; round < 2; ++round) {
    EXPECT_EQ(Rebuild(), kStatusOk);
    EXPECT_EQ(LinkTarget(stored), outside);
    EXPECT_EQ(LinkTarget(directory_ + HashLink(ca.SubjectHash(), 0)), stored);
  }
}

// Removing the first of two CAs with one hash renumbers the second down;
// adding it again in front renumbers it up.
TEST_F(TrustedLinksTest, RenumbersWhenACaOfTheSameHashGoesOrComes) {
  uint32_t hash = twinFirst_.SubjectHash();
  ASSERT_EQ(Rebuild(), kStatusOk);
  RefCountedPtr<ICertificateInfo> removed = list_[0];
  list_.erase(list_.begin());
  EXPECT_EQ(Rebuild(), kStatusOk);
  EXPECT_EQ(LinkTarget(directory_ + HashLink(hash, 0)), second_);
  EXPECT_FALSE(test_support::PathExists(directory_ + HashLink(hash, 1)));
  list_.insert(list_.begin(), removed);
  EXPECT_EQ(Rebuild(), kStatusOk);
  EXPECT_EQ(LinkTarget(directory_ + HashLink(hash, 0)), first_);
  EXPECT_EQ(LinkTarget(directory_ + HashLink(hash, 1)), second_);
}

// A CA about to be published gets the first name of its hash that nothing
// usable holds, pointing at its final path.
TEST_F(TrustedLinksTest, LinkAheadTakesTheFirstFreeNameOfTheHash) {
  const uint32_t hash = 0x0badf00d;
  std::string target = directory_ + "{00000000-0000-1000-8000-00000000000A}.ca.pem";
  struct Case {
    const char* what;
    std::vector<std::string> links;  // names linked to an existing file
    std::vector<std::string> files;
    std::vector<std::string> dangling;
    unsigned expected;
  };
  const Case cases[] = {
      {"no name taken", {}, {}, {}, 0},
      {"a link", {HashLink(hash, 0)}, {}, {}, 1},
      {"a regular file", {}, {HashLink(hash, 0)}, {}, 1},
      {"a link and a file", {HashLink(hash, 0)}, {HashLink(hash, 1)}, {}, 2},
      {"a link to a missing file", {}, {}, {HashLink(hash, 0)}, 0},
      {"a dangling link above a link", {HashLink(hash, 0)}, {}, {HashLink(hash, 1)}, 1},
      {"ten links and a file",
       {HashLink(hash, 0), HashLink(hash, 1), HashLink(hash, 2), HashLink(hash, 3), HashLink(hash, 4),
        HashLink(hash, 5), HashLink(hash, 6), HashLink(hash, 7), HashLink(hash, 8), HashLink(hash, 9)},
       {HashLink(hash, 10)},
       {},
       11},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (const std::string& name : ListNames(directory_))
      if (name[0] != '{') {
        ASSERT_EQ(unlink((directory_ + name).c_str()), 0);
      }
    for (const std::string& name : c.links) ASSERT_EQ(symlink(first_.c_str(), (directory_ + name).c_str()), 0);
    for (const std::string& name : c.files) test::WriteFile(directory_ + name, "not a link");
    for (const std::string& name : c.dangling) ASSERT_EQ(symlink("/nonexistent", (directory_ + name).c_str()), 0);
    tav::NarrowString link;
    EXPECT_EQ(LinkAhead(N(directory_), hash, N(target), link), kStatusOk);
    EXPECT_EQ(test_support::S(link), directory_ + HashLink(hash, c.expected));
    EXPECT_EQ(LinkTarget(directory_ + HashLink(hash, c.expected)), target);
    for (const std::string& name : c.links) EXPECT_EQ(LinkTarget(directory_ + name), first_);
    for (const std::string& name : c.files) EXPECT_EQ(test::ReadFile(directory_ + name), "not a link");
  }
}

TEST_F(TrustedLinksTest, LinkAheadInADirectoryThatRefusesLinks) {
  ASSERT_EQ(chmod(dir_.Path().c_str(), 0755), 0);
  int status = test::RunAsNobody([&] {
    tav::NarrowString link;
    test::CaptureStdout capture;
    if (LinkAhead(N(directory_), 1, N(first_), link) != kStatusGeneralFailure) return 1;
    return capture.Finish().empty() ? 0 : 2;
  });
  EXPECT_EQ(test::ExitCode(status), 0);
}

// A directory that refuses changes fails the rebuild even when every link
// is already right, as a rebuild that made each link anew always did.
TEST_F(TrustedLinksTest, ReadOnlyDirectoryFailsAlsoWithEveryLinkRight) {
  ASSERT_EQ(Rebuild(), kStatusOk);
  ASSERT_EQ(chmod(dir_.Path().c_str(), 0755), 0);
  std::vector<std::string> before = ListNames(directory_);
  int status = test::RunAsNobody([&] {
    test::CaptureStdout capture;
    if (Rebuild() != kStatusGeneralFailure) return 1;
    return capture.Finish().empty() ? 0 : 2;
  });
  EXPECT_EQ(test::ExitCode(status), 0);
  EXPECT_EQ(ListNames(directory_), before);
}

TEST_F(TrustedLinksTest, DirectoryThatCannotBeOpened) {
  std::string missing = dir_.Join("missing/");
  test::CaptureStdout capture;
  EXPECT_EQ(RebuildTrustedLinks(N(missing), list_.data(), list_.data() + list_.size()), kStatusGeneralFailure);
  EXPECT_EQ(capture.Finish(), "Failed to open directory " + missing + "\n");
}

// Readable but not writable: old links cannot be removed (ignored) and no
// link can be made; every certificate is still tried.
TEST_F(TrustedLinksTest, LinksThatCannotBeCreated) {
  ASSERT_EQ(symlink(first_.c_str(), (directory_ + "stale").c_str()), 0);
  ASSERT_EQ(chmod(dir_.Path().c_str(), 0755), 0);
  int status = test::RunAsNobody([&] {
    test::CaptureStdout capture;
    if (Rebuild() != kStatusGeneralFailure) return 1;
    return capture.Finish().empty() ? 0 : 2;
  });
  EXPECT_EQ(test::ExitCode(status), 0);
  EXPECT_EQ(ListNames(directory_),
            (std::vector<std::string>{"stale", "{00000000-0000-1000-8000-000000000001}.ca.pem",
                                      "{00000000-0000-1000-8000-000000000002}.ca.pem"}));
}


// ---------------------------------------------------------------------------
// Rebuilds that remember their links

// What a directory holds beside the stored files: each link with its
// target, every other entry as "(not a link)".
std::map<std::string, std::string> Entries(const std::string& directory) {
  std::map<std::string, std::string> entries;
  for (const std::string& name : ListNames(directory)) {
    if (name[0] == '{') continue;
    struct stat st {};
    bool link = lstat((directory + name).c_str(), &st) == 0 && S_ISLNK(st.st_mode);
    entries[name] = link ? LinkTarget(directory + name) : "(not a link)";
  }
  return entries;
}

// The fixture's directory watched as the repository watches it, beside a
// second directory.
class TrustedLinkKeeperTest : public TrustedLinksTest {
protected:
  void SetUp() override {
    TrustedLinksTest::SetUp();
    other_ = dir_.Join("client/");
    ASSERT_EQ(mkdir(other_.c_str(), 0755), 0);
  }

  void StartWatch() { watch_.Quiet(N(directory_), N(other_)); }
  int32_t KeeperRebuild() { return keeper_.Rebuild(N(directory_), list_.data(), list_.data() + list_.size()); }

  void ClearLinks() {
    for (const std::string& name : ListNames(directory_))
      if (name[0] != '{') {
        ASSERT_EQ(unlink((directory_ + name).c_str()), 0);
      }
  }

  std::string other_;
  ChangeWatch watch_;
  TrustedLinkKeeper keeper_{watch_};
};

// Whatever happens to the links between two rebuilds, by this process or
// another, the second leaves what a rebuild that reads everything leaves.
TEST_F(TrustedLinkKeeperTest, ChangesBetweenRebuildsAreRepaired) {
  uint32_t hash = twinFirst_.SubjectHash();
  std::string zero = directory_ + HashLink(hash, 0);
  std::string one = directory_ + HashLink(hash, 1);
  std::string outside = dir_.Join("outside.pem");
  twinFirst_.Write(outside);
  const std::map<std::string, std::string> right = {{HashLink(hash, 0), first_}, {HashLink(hash, 1), second_}};
  struct Case {
    const char* what;
    std::function<void()> change;
    std::map<std::string, std::string> expected;
  };
  const Case cases[] = {
      {"nothing", [] {}, right},
      {"a link removed", [&] { ASSERT_EQ(unlink(one.c_str()), 0); }, right},
      {"a link pointed elsewhere",
       [&] {
         ASSERT_EQ(unlink(zero.c_str()), 0);
         ASSERT_EQ(symlink(outside.c_str(), zero.c_str()), 0);
       },
       right},
      {"both links swapped",
       [&] {
         ASSERT_EQ(rename(zero.c_str(), (directory_ + "swap").c_str()), 0);
         ASSERT_EQ(rename(one.c_str(), zero.c_str()), 0);
         ASSERT_EQ(rename((directory_ + "swap").c_str(), one.c_str()), 0);
       },
       right},
      {"a file in a link's place",
       [&] {
         ASSERT_EQ(unlink(zero.c_str()), 0);
         test::WriteFile(zero, "x");
       },
       {{HashLink(hash, 0), "(not a link)"}, {HashLink(hash, 1), first_}, {HashLink(hash, 2), second_}}},
      {"a stray hash link", [&] { ASSERT_EQ(symlink(outside.c_str(), (directory_ + "0badcafe.0").c_str()), 0); },
       right},
      {"a pending leftover",
       [&] { ASSERT_EQ(symlink(outside.c_str(), (directory_ + "." + HashLink(hash, 4) + ".pending").c_str()), 0); },
       right},
      {"every link removed", [&] { ClearLinks(); }, right},
  };
  StartWatch();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ClearLinks();
    ASSERT_EQ(KeeperRebuild(), kStatusOk);
    ASSERT_EQ(KeeperRebuild(), kStatusOk);
    ASSERT_EQ(Entries(directory_), right);
    c.change();
    EXPECT_EQ(KeeperRebuild(), kStatusOk);
    EXPECT_EQ(Entries(directory_), c.expected);
    // Nothing is left that a full rebuild would still change.
    std::map<std::string, ino_t> inodes;
    for (const auto& [name, target] : c.expected) inodes[name] = Inode(directory_ + name);
    EXPECT_EQ(Rebuild(), kStatusOk);
    for (const auto& [name, target] : c.expected) EXPECT_EQ(Inode(directory_ + name), inodes[name]) << name;
  }
}

// Names with counters of more than one digit, where other entries hold the
// first ten names of the hash.
TEST_F(TrustedLinksTest, CountersOfSeveralDigits) {
  uint32_t hash = twinFirst_.SubjectHash();
  for (unsigned counter = 0; counter < 10; ++counter) test::WriteFile(directory_ + HashLink(hash, counter), "x");
  EXPECT_EQ(Rebuild(), kStatusOk);
  EXPECT_EQ(LinkTarget(directory_ + HashLink(hash, 10)), first_);
  EXPECT_EQ(LinkTarget(directory_ + HashLink(hash, 11)), second_);
}

// Removing and adding CAs of one hash renumbers them as the plain rebuild
// does, also when the rebuilds before went the short way.
TEST_F(TrustedLinkKeeperTest, RenumbersLikeThePlainRebuild) {
  uint32_t hash = twinFirst_.SubjectHash();
  StartWatch();
  ASSERT_EQ(KeeperRebuild(), kStatusOk);
  ASSERT_EQ(KeeperRebuild(), kStatusOk);
  RefCountedPtr<ICertificateInfo> removed = list_[0];
  list_.erase(list_.begin());
  EXPECT_EQ(KeeperRebuild(), kStatusOk);
  EXPECT_EQ(Entries(directory_), (std::map<std::string, std::string>{{HashLink(hash, 0), second_}}));
  list_.insert(list_.begin(), removed);
  EXPECT_EQ(KeeperRebuild(), kStatusOk);
  EXPECT_EQ(Entries(directory_),
            (std::map<std::string, std::string>{{HashLink(hash, 0), first_}, {HashLink(hash, 1), second_}}));
}

// Without a watch (none set up, or a directory the watch does not cover)
// nothing vouches for the remembered links: every rebuild reads the
// directory, and a link removed in between comes back.
TEST_F(TrustedLinkKeeperTest, WithoutAWatchEveryRebuildReadsTheDirectory) {
  uint32_t hash = twinFirst_.SubjectHash();
  for (bool watched : {false, true}) {
    SCOPED_TRACE(watched ? "watch of other directories" : "no watch");
    if (watched) watch_.Quiet(N(other_), N(dir_.Join("")));
    ASSERT_EQ(KeeperRebuild(), kStatusOk);
    ASSERT_EQ(KeeperRebuild(), kStatusOk);
    ASSERT_EQ(unlink((directory_ + HashLink(hash, 1)).c_str()), 0);
    EXPECT_EQ(KeeperRebuild(), kStatusOk);
    EXPECT_EQ(LinkTarget(directory_ + HashLink(hash, 1)), second_);
  }
}

}  // namespace
}  // namespace ka::credbox
