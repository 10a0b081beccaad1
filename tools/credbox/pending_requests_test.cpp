/*
 * Exercises PendingRequests on a real tree in a temporary directory, checking both what the
 * methods return and what is on disk. StoreTree makes the client directory but not pending/, so
 * Open has to make it. An open PendingRequests holds its lock until it is destroyed, so tests that
 * open the same tree twice close the first one in an inner scope; otherwise the second Open would
 * wait forever.
 */
#include "tools/credbox/pending_requests.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>

#include "tests/support/temp_dir.h"
#include "tools/credbox/tool_error.h"

namespace ka::credbox::cli {
namespace {

// Gives 0 for a path that cannot be examined, so a missing file fails the mode comparison.
mode_t ModeOf(const std::string& path) {
  struct stat status;
  return lstat(path.c_str(), &status) == 0 ? status.st_mode & 07777 : 0;
}

// Hidden entries are included, so leftovers of a request show up. The names are sorted because
// readdir promises no order.
std::vector<std::string> Names(const std::string& directory) {
  std::vector<std::string> names;
  if (DIR* listing = opendir(directory.c_str())) {
    while (dirent* entry = readdir(listing)) {
      std::string name = entry->d_name;
      if (name != "." && name != "..") names.push_back(name);
    }
    closedir(listing);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Exceptions other than ToolError pass through and fail the test.
int CodeOf(const std::function<void()>& body) {
  try {
    body();
  } catch (const ToolError& error) {
    return error.Code();
  }
  return kExitOk;
}

// A store's client directory below a fresh directory, as the library has it.
struct StoreTree {
  // The directory has to be declared first: members are initialised in order, and the two paths
  // below are built from it.
  test::TempDir dir;
  std::string client = dir.Join("wireless/client/");
  std::string pending = dir.Join("wireless/pending/");
  StoreTree() {
    mkdir(dir.Join("wireless").c_str(), 0700);
    mkdir(client.c_str(), 0700);
  }
};

TEST(PendingRequestsTest, StoresListsFindsAndRemovesWholeRequestsWithTheStoresModes) {
  StoreTree tree;
  mode_t old = umask(0);  // the modes are the store's, whatever the umask lets through
  std::string first, second;
  {
    PendingRequests pending = PendingRequests::Open(tree.client);
    EXPECT_EQ(pending.Directory(), tree.pending);
    first = pending.Create("key one", "password one", "request one");
    second = pending.Create("key two", "password two", "request two");
  }
  // The umask belongs to the whole process, so it is put back before the checks below can end the
  // test.
  umask(old);
  EXPECT_TRUE(IsPendingRequestId(first)) << first;
  EXPECT_NE(first, second);
  EXPECT_EQ(ModeOf(tree.pending), 0700u);
  EXPECT_EQ(ModeOf(tree.pending + first), 0700u);
  for (const char* file : {"key.pem", "password", "request.pem"}) EXPECT_EQ(ModeOf(tree.pending + first + "/" + file), 0600u);

  PendingRequests pending = PendingRequests::Open(tree.client);
  PendingRequest found = pending.Find(second);
  EXPECT_EQ(found.id, second);
  EXPECT_EQ(found.keyPem, "key two");
  EXPECT_EQ(found.password, "password two");
  EXPECT_EQ(found.requestPem, "request two");
  EXPECT_GT(found.created, 0);

  std::vector<PendingRequest> listed = pending.List();
  ASSERT_EQ(listed.size(), 2u);
  // Identifiers are random, so either request can come first: the listing is ordered by
  // identifier, not by creation.
  EXPECT_EQ(listed[0].id, std::min(first, second));
  EXPECT_EQ(listed[1].id, std::max(first, second));
  for (const PendingRequest& request : listed) {
    EXPECT_EQ(request.keyPem, "") << "a listing reads no key";
    EXPECT_EQ(request.password, "") << "a listing reads no password";
    EXPECT_FALSE(request.requestPem.empty());
  }

  pending.Remove(first);
  EXPECT_FALSE(pending.Exists(first));
  EXPECT_TRUE(pending.Exists(second));
  EXPECT_EQ(Names(tree.pending), std::vector<std::string>{second}) << "nothing of the removed request stays";
  EXPECT_EQ(CodeOf([&] { pending.Find(first); }), kExitInput);
  EXPECT_EQ(CodeOf([&] { pending.Remove(first); }), kExitInput);
}

// The refused texts include 15 and 17 digits, upper case, a letter past f and a path. The one
// ending in a slash has the right 20 characters and fails only on the last.
TEST(PendingRequestsTest, RefusesTextThatIsNoIdentifier) {
  for (const char* text : {"", "req-", "req-0123456789abcde", "req-0123456789abcdef0", "req-0123456789ABCDEF",
                           "REQ-0123456789abcdef", "req-0123456789abcdeg", "../client", "req-0123456789abcde/"})
    EXPECT_FALSE(IsPendingRequestId(text)) << text;
  EXPECT_TRUE(IsPendingRequestId("req-0123456789abcdef"));
  StoreTree tree;
  PendingRequests pending = PendingRequests::Open(tree.client);
  // Find reports malformed text with a different exit code than an unknown identifier, while
  // Exists just answers false.
  EXPECT_EQ(CodeOf([&] { pending.Find("../client"); }), kExitUsage);
  EXPECT_FALSE(pending.Exists("../client"));
}

// What a killed run leaves, a hidden request being made or being removed,
// goes at the next Open; everything else stays.
TEST(PendingRequestsTest, OpenDeletesWhatAKilledRunLeft) {
  StoreTree tree;
  std::string kept;
  {
    PendingRequests pending = PendingRequests::Open(tree.client);
    kept = pending.Create("key", "password", "request");
  }
  // Neither directory gets a request.pem, so the deletion also has to cope with a missing file.
  for (const char* leftover : {".req-00000000000000aa.partial", ".req-00000000000000bb.removed"}) {
    std::string path = tree.pending + leftover;
    ASSERT_EQ(mkdir(path.c_str(), 0700), 0);
    test::WriteFile(path + "/key.pem", "secret key");
    test::WriteFile(path + "/password", "secret");
  }
  // Half made: the directory without all of its files.
  ASSERT_EQ(mkdir((tree.pending + ".req-00000000000000cc.partial").c_str(), 0700), 0);
  test::WriteFile(tree.pending + "unrelated", "kept");
  PendingRequests pending = PendingRequests::Open(tree.client);
  // The file unrelated has no leading dot and neither ending, so it stays. It sorts after the
  // request because r comes before u.
  EXPECT_EQ(Names(tree.pending), (std::vector<std::string>{kept, "unrelated"}));
  EXPECT_EQ(pending.Find(kept).password, "password");
}

TEST(PendingRequestsTest, NamesAStoreTreeThatIsMissing) {
  test::TempDir dir;
  // Open makes only pending/ itself, so a missing parent directory is an error and is not created.
  EXPECT_EQ(CodeOf([&] { PendingRequests::Open(dir.Join("missing/client/")); }), kExitStoreUnavailable);
}

}  // namespace
}  // namespace ka::credbox::cli
