#include "store/trusted_links.h"

#include <algorithm>
#include <cstddef>
#include <functional>
#include <gtest/gtest.h>
#include <map>
#include <string>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "store/certificate_info.h"
#include "store/file_identity.h"
#include "store/settled_files.h"
#include "store/store_status.h"
#include "store/store_test_support.h"
#include "tests/support/capture_stdout.h"
#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_certificates.h"
#include "tav/osdep/scoped_handles.h"

namespace ka::credbox {
namespace {

using test_support::LinkTarget;
using test_support::ListNames;
using test_support::N;
using test_support::WaitUntilSettled;
using tav::RefCountedPtr;

std::string HashLink(uint32_t hash, unsigned counter) {
  char name[20];
  std::snprintf(name, sizeof name, "%08x.%u", hash, counter);
  return name;
}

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

// Before a CA's file goes, its link becomes the last of its hash's numbers
// and its twins keep list order below it, whichever of three it is (one
// already last keeps its link): once its file is gone, the dangling link
// hides none of them. The rebuild after the removal drops that last link.
TEST_F(TrustedLinksTest, LinkLastOfItsHashPutsTheCaToBeRemovedBehindItsTwins) {
  const test::TestCertificate twinThird =
      test::CertificateBuilder().CommonName("Twin").Key(test::TestKey::Rsa(2048, 2)).Ca().Build();
  const std::vector<std::string> twins = {first_, second_,
                                          Store(twinThird, "{00000000-0000-1000-8000-000000000003}")};
  const uint32_t hash = twinFirst_.SubjectHash();
  auto linksOf = [&](const std::vector<std::string>& targets) {
    std::map<std::string, std::string> links;
    for (unsigned i = 0; i < targets.size(); ++i) links[HashLink(hash, i)] = targets[i];
    return links;
  };
  for (const std::string& removed : twins) {
    SCOPED_TRACE(removed);
    ASSERT_EQ(Rebuild(), kStatusOk);
    ASSERT_EQ(Entries(directory_), linksOf(twins));
    auto ca = std::find_if(list_.begin(), list_.end(), [&](const RefCountedPtr<ICertificateInfo>& listed) {
      return test_support::S(listed->GetCertificatePath()) == removed;
    });
    ASSERT_NE(ca, list_.end());
    RefCountedPtr<ICertificateInfo> removedCa = *ca;

    test::CaptureStdout capture;
    EXPECT_EQ(LinkLastOfItsHash(N(directory_), list_.data(), list_.data() + list_.size(), removedCa), kStatusOk);
    std::vector<std::string> others;
    for (const std::string& twin : twins)
      if (twin != removed) others.push_back(twin);
    std::vector<std::string> expected = others;
    expected.push_back(removed);
    EXPECT_EQ(Entries(directory_), linksOf(expected));

    std::string bytes = test::ReadFile(removed);
    ASSERT_EQ(unlink(removed.c_str()), 0);
    ptrdiff_t index = ca - list_.begin();
    list_.erase(ca);
    EXPECT_EQ(Rebuild(), kStatusOk);
    EXPECT_EQ(Entries(directory_), linksOf(others));
    EXPECT_EQ(capture.Finish(), "");

    test::WriteFile(removed, bytes);
    list_.insert(list_.begin() + index, removedCa);
  }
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

// The fixture's directory rebuilt by one keeper.
class TrustedLinkKeeperTest : public TrustedLinksTest {
protected:
  int32_t KeeperRebuild() { return keeper_.Rebuild(N(directory_), list_.data(), list_.data() + list_.size()); }

  void ClearLinks() {
    for (const std::string& name : ListNames(directory_))
      if (name[0] != '{') {
        ASSERT_EQ(unlink((directory_ + name).c_str()), 0);
      }
  }

  TrustedLinkKeeper keeper_;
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
  // Each change follows a rebuild that read a settled directory and
  // changed nothing, which the keeper remembers.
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
  // The next rebuild comes at once, or once the change has settled (so
  // that only the directory's changed identity tells of it).
  for (bool settle : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.what + std::string(settle ? ", settled" : ""));
      ClearLinks();
      ASSERT_EQ(KeeperRebuild(), kStatusOk);
      WaitUntilSettled();
      ASSERT_EQ(KeeperRebuild(), kStatusOk);
      ASSERT_EQ(Entries(directory_), right);
      c.change();
      if (settle) WaitUntilSettled();
      EXPECT_EQ(KeeperRebuild(), kStatusOk);
      EXPECT_EQ(Entries(directory_), c.expected);
      // Nothing is left that a full rebuild would still change.
      std::map<std::string, ino_t> inodes;
      for (const auto& [name, target] : c.expected) inodes[name] = Inode(directory_ + name);
      EXPECT_EQ(Rebuild(), kStatusOk);
      for (const auto& [name, target] : c.expected) EXPECT_EQ(Inode(directory_ + name), inodes[name]) << name;
    }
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

// A rebuild that ended with every link right and changed nothing is
// remembered; a change of the directory in the same tick as that rebuild,
// which leaves it as many entries, is still read by the next one.
TEST_F(TrustedLinkKeeperTest, AChangeInTheTickOfARememberedRebuildIsRead) {
  uint32_t hash = twinFirst_.SubjectHash();
  std::string zero = directory_ + HashLink(hash, 0);
  std::string one = directory_ + HashLink(hash, 1);
  auto swap = [&] {
    ASSERT_EQ(rename(zero.c_str(), (directory_ + "swap").c_str()), 0);
    ASSERT_EQ(rename(one.c_str(), zero.c_str()), 0);
    ASSERT_EQ(rename((directory_ + "swap").c_str(), one.c_str()), 0);
  };
  ASSERT_EQ(KeeperRebuild(), kStatusOk);
  for (int attempt = 0; attempt < 3; ++attempt) {
    timespec tick = StartOfIdentityTick();
    swap();
    ASSERT_EQ(KeeperRebuild(), kStatusOk);
    ASSERT_EQ(KeeperRebuild(), kStatusOk);
    swap();
    EXPECT_EQ(KeeperRebuild(), kStatusOk);
    EXPECT_EQ(LinkTarget(zero), first_);
    EXPECT_EQ(LinkTarget(one), second_);
    timespec now = StartOfIdentityTick();
    if (now.tv_sec == tick.tv_sec && now.tv_nsec == tick.tv_nsec) break;
  }
}

// ---------------------------------------------------------------------------
// Rebuilds after the list changed

// What happens to the entries of a directory, in order, as the kernel
// reports it: "+name" created, "-name" removed, "<name" renamed away,
// ">name" renamed to. Inotify reports every link made, renamed or removed,
// so that two rebuilds that report the same made the same changes in the
// same order.
class DirectoryChanges {
public:
  explicit DirectoryChanges(const std::string& directory) : descriptor_(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    constexpr uint32_t kEvents = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO;
    watching_ = descriptor_ && inotify_add_watch(descriptor_.Get(), directory.c_str(), kEvents) >= 0;
  }

  bool Watching() const { return watching_; }

  // What was reported since the last call.
  std::vector<std::string> Take() {
    std::vector<std::string> changes;
    alignas(inotify_event) char buffer[4096];
    for (;;) {
      ssize_t length = read(descriptor_.Get(), buffer, sizeof buffer);
      if (length <= 0) return changes;
      for (size_t at = 0; at < static_cast<size_t>(length);) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
        changes.push_back(Kind(event->mask) + std::string(event->len != 0 ? event->name : ""));
        at += sizeof(inotify_event) + event->len;
      }
    }
  }

private:
  static std::string Kind(uint32_t mask) {
    if (mask & IN_CREATE) return "+";
    if (mask & IN_DELETE) return "-";
    if (mask & IN_MOVED_FROM) return "<";
    if (mask & IN_MOVED_TO) return ">";
    return "?";
  }

  tav::osdep::ScopedFd descriptor_;
  bool watching_ = false;
};

// A pool of stored CAs that the cases list in various orders:
//   0, 1, 2  one subject ("Twin"), so one hash
//   3, 6     another subject, one hash
//   4, 5     a subject each
//   7, 8     one path, loaded before and after its file was rewritten with
//            another subject; 9 is another CA of 8's subject
// and the client certificate, which is never linked, and null.
class TrustedLinkListTest : public TrustedLinkKeeperTest {
protected:
  static constexpr int kClient = -1;
  static constexpr int kNull = -2;

  void SetUp() override {
    TrustedLinkKeeperTest::SetUp();
    client_info_ = list_.back();
    auto ca = [](const char* name, int serial) {
      return test::CertificateBuilder().CommonName(name).Serial(serial).Ca().Build();
    };
    Store(ca("Twin", 3), Id(3));
    Store(ca("Other", 4), Id(4));
    Store(ca("Single", 5), Id(5));
    Store(ca("Alone", 6), Id(6));
    Store(ca("Other", 7), Id(7));
    std::string rewritten = Store(ca("Rewritten before", 8), Id(8));
    ca("Rewritten after", 9).Write(rewritten);
    RefCountedPtr<ICertificateInfo> after(new tCertificateInfo());
    ASSERT_EQ(after->LoadFromStore(N(rewritten), "", ""), kStatusOk);
    list_.push_back(after);
    Store(ca("Rewritten after", 10), Id(10));
    pool_.assign({list_[0], list_[1]});
    pool_.insert(pool_.end(), list_.begin() + 3, list_.end());
    list_.clear();
    copy_ = dir_.Join("copy/");
    ASSERT_EQ(mkdir(copy_.c_str(), 0755), 0);
  }

  static std::string Id(int n) {
    char id[40];
    std::snprintf(id, sizeof id, "{00000000-0000-1000-8000-%012d}", n);
    return id;
  }

  std::vector<RefCountedPtr<ICertificateInfo>> List(const std::vector<int>& members) const {
    std::vector<RefCountedPtr<ICertificateInfo>> list;
    for (int member : members)
      list.push_back(member == kNull     ? nullptr
                     : member == kClient ? client_info_
                                         : pool_.at(static_cast<size_t>(member)));
    return list;
  }

  // Two rebuilds, the second over a settled directory, which it leaves as
  // it is: the keeper remembers what it read.
  void Settle(const std::vector<int>& members) {
    list_ = List(members);
    ASSERT_EQ(KeeperRebuild(), kStatusOk);
    WaitUntilSettled();
    ASSERT_EQ(KeeperRebuild(), kStatusOk);
  }

  // The copy holds every entry of the directory but the stored files: links
  // as links to the same targets, anything else as a file.
  void CopyDirectory() {
    for (const std::string& name : ListNames(copy_)) ASSERT_EQ(unlink((copy_ + name).c_str()), 0);
    for (const std::string& name : ListNames(directory_)) {
      if (name[0] == '{') continue;
      struct stat st {};
      ASSERT_EQ(lstat((directory_ + name).c_str(), &st), 0);
      if (S_ISLNK(st.st_mode))
        ASSERT_EQ(symlink(LinkTarget(directory_ + name).c_str(), (copy_ + name).c_str()), 0);
      else
        test::WriteFile(copy_ + name, "x");
    }
  }

  // The keeper's rebuild of the directory and a full one of its copy: the
  // same status, the same entries after, the same changes in the same
  // order.
  void ExpectLikeTheFullRebuild() {
    CopyDirectory();
    DirectoryChanges kept(directory_);
    DirectoryChanges full(copy_);
    ASSERT_TRUE(kept.Watching() && full.Watching());
    test::CaptureStdout capture;
    int32_t keeperStatus = KeeperRebuild();
    std::string keeperOutput = capture.Finish();
    test::CaptureStdout fullCapture;
    int32_t fullStatus = RebuildTrustedLinks(N(copy_), list_.data(), list_.data() + list_.size());
    EXPECT_EQ(keeperOutput, fullCapture.Finish());
    EXPECT_EQ(keeperStatus, fullStatus);
    EXPECT_EQ(Entries(directory_), Entries(copy_));
    EXPECT_EQ(kept.Take(), full.Take());
  }

  std::string HashLinkOf(int member, unsigned counter) const {
    return directory_ + HashLink(pool_.at(static_cast<size_t>(member))->GetSubjectNameHash(), counter);
  }

  RefCountedPtr<ICertificateInfo> client_info_;
  std::vector<RefCountedPtr<ICertificateInfo>> pool_;
  std::string copy_;
};

// A list that changes between two rebuilds, with or without a change of
// the directory by another process, is linked as the full rebuild links
// it, change for change.
TEST_F(TrustedLinkListTest, ListChangesAreLinkedLikeTheFullRebuild) {
  struct Case {
    const char* what;
    std::vector<int> before;
    std::vector<int> after;
    std::function<void()> change;  // of the directory, in between
  };
  const Case cases[] = {
      {"nothing", {0, 3, 1, kClient}, {0, 3, 1, kClient}, {}},
      {"an insertion in front", {3, 4, 5, kClient}, {0, 3, 4, 5, kClient}, {}},
      {"an insertion in front of a hash's members", {0, 1, 3}, {2, 0, 1, 3}, {}},
      {"an insertion in the middle", {0, 3, 5, kClient}, {0, 3, 4, 5, kClient}, {}},
      {"an insertion at the end", {0, 3, kClient}, {0, 3, kClient, 4}, {}},
      {"an insertion into an empty list", {}, {0, 3}, {}},
      {"the first of a hash removed", {0, 1, 2, 3, kClient}, {1, 2, 3, kClient}, {}},
      {"the middle of a hash removed", {0, 1, 2, 3, kClient}, {0, 2, 3, kClient}, {}},
      {"every entry removed", {0, 3, 1, kClient}, {}, {}},
      {"a member of a hash whose others stay put", {0, 3, 1, 4, kClient}, {0, 3, 2, 1, 4, kClient}, {}},
      {"members of two hashes interleaved", {0, 3, 1, 6}, {6, 0, 3, 1}, {}},
      {"two CAs of one hash swap places", {0, 3, 1, kClient}, {1, 3, 0, kClient}, {}},
      {"three CAs of one hash rotate", {0, 1, 2}, {1, 2, 0}, {}},
      {"two CAs of other hashes swap places", {0, 3, 4, kClient}, {0, 4, 3, kClient}, {}},
      {"a CA for the client", {0, 3, kClient}, {0, 4, 3}, {}},
      {"an insertion beside a null entry", {0, kNull, 3}, {0, kNull, 4, 3}, {}},
      {"an object listed twice", {0, 3}, {0, 0, 3}, {}},
      {"an object listed twice no longer", {0, 3, 0}, {0, 3}, {}},
      {"an object replaced by one of the same path and another hash", {0, 7, 4, kClient}, {0, 8, 4, kClient}, {}},
      {"two listed objects of one path and their own hashes", {7, 8, kClient}, {7, 9, 8, kClient}, {}},
      {"an occupied name shifts a hash's counters up", {0, 3, 1, kClient}, {0, 3, 1, kClient},
       [&] {
         ASSERT_EQ(unlink(HashLinkOf(0, 0).c_str()), 0);
         test::WriteFile(HashLinkOf(0, 0), "x");
       }},
      {"an occupied name and an insertion of the hash", {0, 3, 1}, {0, 3, 2, 1},
       [&] { test::WriteFile(HashLinkOf(0, 2), "x"); }},
      {"an occupied name of an untouched hash", {0, 3, kClient}, {0, 3, 1, kClient},
       [&] {
         ASSERT_EQ(unlink(HashLinkOf(3, 0).c_str()), 0);
         test::WriteFile(HashLinkOf(3, 0), "x");
       }},
      {"an untouched hash's link removed", {0, 3, 4}, {0, 3, 5, 4}, [&] { ASSERT_EQ(unlink(HashLinkOf(3, 0).c_str()), 0); }},
      {"an untouched hash's links swapped", {0, 1, 3}, {0, 1, 4, 3},
       [&] {
         ASSERT_EQ(rename(HashLinkOf(0, 0).c_str(), (directory_ + "swap").c_str()), 0);
         ASSERT_EQ(rename(HashLinkOf(0, 1).c_str(), HashLinkOf(0, 0).c_str()), 0);
         ASSERT_EQ(rename((directory_ + "swap").c_str(), HashLinkOf(0, 1).c_str()), 0);
       }},
      {"a pending leftover of an untouched hash", {0, 3}, {0, 4, 3},
       [&] {
         std::string pending = directory_ + "." + HashLink(pool_[0]->GetSubjectNameHash(), 0) + ".pending";
         ASSERT_EQ(symlink(first_.c_str(), pending.c_str()), 0);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ClearLinks();
    Settle(c.before);
    if (c.change) c.change();
    list_ = List(c.after);
    ExpectLikeTheFullRebuild();
    // And once more, with nothing changed.
    ExpectLikeTheFullRebuild();
  }
}

// A listed object loaded again holds another certificate under the same
// address.
TEST_F(TrustedLinkListTest, AListedObjectLoadedAgainIsLinkedAnew) {
  Settle({0, 3, 4, kClient});
  std::string elsewhere = dir_.Join(Id(20) + ".ca.pem");
  test::CertificateBuilder().CommonName("Loaded again").Ca().Build().Write(elsewhere);
  ASSERT_EQ(pool_[3]->LoadFromStore(N(elsewhere), "", ""), kStatusOk);
  ExpectLikeTheFullRebuild();
  EXPECT_EQ(LinkTarget(HashLinkOf(3, 0)), elsewhere);
}

// An object not loaded yet promises nothing: its first load is no reload.
TEST_F(TrustedLinkListTest, AnObjectLoadedForTheFirstTimeAfterTheRebuild) {
  RefCountedPtr<ICertificateInfo> unloaded(new tCertificateInfo());
  pool_.push_back(unloaded);
  Settle({0, static_cast<int>(pool_.size() - 1), kClient});
  std::string path = dir_.Join(Id(21) + ".ca.pem");
  test::CertificateBuilder().CommonName("Loaded late").Ca().Build().Write(path);
  ASSERT_EQ(unloaded->LoadFromStore(N(path), "", ""), kStatusOk);
  ExpectLikeTheFullRebuild();
  EXPECT_EQ(LinkTarget(HashLinkOf(static_cast<int>(pool_.size() - 1), 0)), path);
}

// The list's last object released by everyone but the keeper and a new one
// in its place: the new one is another object, however the allocator
// reuses memory, and is linked.
TEST_F(TrustedLinkListTest, TheLastObjectFreedAndReplaced) {
  Settle({0, 3, 4});
  pool_[4] = nullptr;
  list_.pop_back();
  std::string path = directory_ + Id(22) + ".ca.pem";
  test::CertificateBuilder().CommonName("Newcomer").Ca().Build().Write(path);
  RefCountedPtr<ICertificateInfo> newcomer(new tCertificateInfo());
  ASSERT_EQ(newcomer->LoadFromStore(N(path), "", ""), kStatusOk);
  list_.push_back(newcomer);
  ExpectLikeTheFullRebuild();
  EXPECT_EQ(LinkTarget(directory_ + HashLink(newcomer->GetSubjectNameHash(), 0)), path);
}

}  // namespace
}  // namespace ka::credbox
