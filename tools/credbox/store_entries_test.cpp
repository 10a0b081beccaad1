#include "tools/credbox/store_entries.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_certificates.h"
#include "tools/credbox/lock_wait.h"
#include "tools/credbox/store_library.h"
#include "tools/credbox/tool_error.h"

namespace ka::credbox::cli {
namespace {

struct TextCase {
  const char* text;
  bool accepted;
};

// What may name an entry before the store is even opened: a prefix of an
// identifier (braces optional, dashes kept) or of a fingerprint (colons
// optional); nothing else.
TEST(StoreEntriesTest, TellsIdentifierTextFromOtherText) {
  const TextCase cases[] = {
      {"{5DCB1616-8ADE-4496-8D70-895D84034A17}", true},
      {"5dcb1616-8a", true},
      {"{5DCB", true},
      {"5DCB}", true},
      {"BA:4F:34", true},
      {"ba4f34e6", true},
      {"", false},
      {"{", false},
      {"{}", false},
      {"5DCB-G", false},
      {"BA:4F:3G", false},
      {"5D CB", false},
      {"{5D:CB}", false},
  };
  for (const TextCase& c : cases) {
    // Stays true unless a ToolError arrives, so a row that should be refused but passes is caught
    // by the comparison after the try block.
    bool accepted = true;
    try {
      RequireIdentifierText(c.text);
    } catch (const ToolError& error) {
      accepted = false;
      EXPECT_EQ(error.Code(), kExitUsage) << c.text;
    }
    EXPECT_EQ(accepted, c.accepted) << "'" << c.text << "'";
  }
}

// The two entries agree in the first four digits of both identifier (5DCB) and fingerprint (BA4F).
// Four digits are therefore ambiguous and the fifth decides: "5dcb1" names the first, "{5DCB2" the
// second. Changing these values changes what the table below proves.
std::vector<StoredEntry> TwoEntries() {
  StoredEntry first;
  first.id = "{5DCB1616-8ADE-4496-8D70-895D84034A17}";
  first.fingerprint = "BA:4F:34:E6";
  first.subjectCommonName = "First";
  StoredEntry second;
  second.id = "{5DCB2222-8ADE-4496-8D70-895D84034A17}";
  second.fingerprint = "BA:4F:99:00";
  second.subjectCommonName = "Second";
  return {first, second};
}

struct ResolveCase {
  const char* text;
  const char* id;  // null: refused
  int exitCode;    // when refused
};

TEST(StoreEntriesTest, ResolvesUniquePrefixesOnly) {
  const std::vector<StoredEntry> entries = TwoEntries();
  const ResolveCase cases[] = {
      {"{5DCB1616-8ADE-4496-8D70-895D84034A17}", "{5DCB1616-8ADE-4496-8D70-895D84034A17}", 0},
      {"5dcb1", "{5DCB1616-8ADE-4496-8D70-895D84034A17}", 0},
      {"{5DCB2", "{5DCB2222-8ADE-4496-8D70-895D84034A17}", 0},
      {"ba4f34", "{5DCB1616-8ADE-4496-8D70-895D84034A17}", 0},
      {"BA:4F:99", "{5DCB2222-8ADE-4496-8D70-895D84034A17}", 0},
      {"5DCB", nullptr, kExitUsage},  // both
      {"BA4F", nullptr, kExitUsage},  // both
      {"{00000000-1111-2222-3333-444444444444}", nullptr, 17},
      {"FFFF", nullptr, 17},
  };
  for (const ResolveCase& c : cases) {
    try {
      const StoredEntry& entry = ResolveIdentifier(c.text, entries);
      EXPECT_NE(c.id, nullptr) << c.text << " resolved to " << entry.id;
      // Comparing a std::string with a null char pointer is undefined, so a wrongly resolved row
      // stops at the failure reported above.
      if (c.id) {
        EXPECT_EQ(entry.id, c.id) << c.text;
      }
    } catch (const ToolError& error) {
      EXPECT_EQ(c.id, nullptr) << c.text << ": " << error.what();
      EXPECT_EQ(error.Code(), c.exitCode) << c.text << ": " << error.what();
    }
  }
}


struct StoredCase {
  const char* id;
  bool beforeOpening;  // stored before the library loaded its list
  bool rightPassword;
  bool loaded;
};

// A listing is what the directories hold under the lock: what another
// process stored after this one opened the store counts as loaded, unless
// it cannot load (here: a password that does not decrypt its key); an entry
// that was there when the library loaded its list and is not in it does not
// load. Only the library's own list is acted on through it (listed).
TEST(ListEntriesTest, TakesWhatWasStoredAfterTheOpening) {
  test::IsolatedStoreEnv env;
  // The library loads the store once per process: a child of its own.
  int status = test::RunInChild([&] {
    // The child ends with no watcher thread left running (memcheck).
    struct WatcherStopper {
      ~WatcherStopper() { StopLockWaitWatcher(); }
    } stopper;
    auto ca = test::CertificateBuilder().CommonName("Entries CA").Key(test::TestKey::Ec(30)).Ca().Build();
    auto device =
        test::CertificateBuilder().CommonName("Entries Device").Key(test::TestKey::Ec(31)).IssuedBy(ca).Build();
    const StoredCase cases[] = {
        {"{0000ABCD-0000-1000-8000-000000000001}", true, true, true},
        {"{0000ABCD-0000-1000-8000-000000000002}", true, false, false},
        {"{0000ABCD-0000-1000-8000-000000000003}", false, true, true},
        {"{0000ABCD-0000-1000-8000-000000000004}", false, false, false},
    };
    const std::string client = env.AppDataDir() + "credboxes/wireless/client/";
    auto store = [&](const StoredCase& c) {
      device.Write(client + c.id + ".client.pem");
      device.Key().Write(client + c.id + ".key.pem", test::Encoding::kPem, "secret");
      test::WriteFile(client + c.id + ".password", c.rightPassword ? "secret" : "wrong");
    };
    for (const char* part : {"", "credboxes/", "credboxes/wireless/", "credboxes/wireless/client/"})
      if (mkdir((env.AppDataDir() + part).c_str(), 0700) != 0) return 1;
    for (const StoredCase& c : cases) {
      if (c.beforeOpening) store(c);
    }
    Repository repository = OpenRepository();
    if (FromNarrow(repository->GetClientDirectory()) != client) return 2;
    const std::string caId = "{0000ABCD-0000-1000-8000-0000000000CA}";
    ca.Write(FromNarrow(repository->GetTrustedDirectory()) + caId + ".ca.pem");
    for (const StoredCase& c : cases) {
      if (!c.beforeOpening) store(c);
    }

    std::vector<StoredEntry> entries;
    {
      RepositoryLock lock(*repository);
      entries = ListEntries(*repository);
    }
    if (entries.size() != 5) return 3;
    EXPECT_EQ(entries[0].id, caId);
    EXPECT_TRUE(entries[0].loaded);
    EXPECT_FALSE(entries[0].listed);
    EXPECT_EQ(entries[0].subjectCommonName, "Entries CA");
    for (size_t i = 0; i < 4; ++i) {
      const StoredCase& c = cases[i];
      const StoredEntry& entry = entries[i + 1];
      EXPECT_EQ(entry.id, c.id);
      EXPECT_EQ(entry.loaded, c.loaded) << c.id;
      EXPECT_EQ(entry.listed, c.beforeOpening && c.loaded) << c.id;
      EXPECT_EQ(entry.subjectCommonName, "Entries Device") << c.id;
    }
    return 0;
  });
  EXPECT_EQ(test::ExitCode(status), 0);
}

}  // namespace
}  // namespace ka::credbox::cli
