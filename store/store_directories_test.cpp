// The directory paths are fixed once per process, so every case runs in a
// child of its own; this program never touches them itself.
#include "store/store_directories.h"

#include <cstdio>
#include <cstdlib>
#include <dlfcn.h>
#include <functional>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "store/certificate_repository.h"
#include "store/kacredbox.h"
#include "tests/support/capture_stdout.h"
#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_certificates.h"

namespace ka::credbox {
namespace {

// Built from pointer and length, so a NUL inside the text would show up in a comparison instead of
// cutting the string short.
std::string S(const tav::NarrowString& text) { return std::string(text.CStr(), text.Length()); }

// -1 when the path does not exist.
int ModeOf(const std::string& path) {
  struct stat st;
  // lstat describes a symbolic link itself, not its target. The mask 07777 keeps the setuid,
  // setgid and sticky bits, so a comparison with 0700 also fails when one of them is set.
  return lstat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
}

bool IsDirectory(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Runs `body` in a child and expects it to return 0; a non-zero result
// names the check that failed.
void ExpectInChild(const std::function<int()>& body) { EXPECT_EQ(test::ExitCode(test::RunInChild(body)), 0); }

TEST(StoreDirectories, DefaultsWithoutThePublicDirectoryVariable) {
  // The body reports through its return value, because a gtest failure recorded in the child
  // process would not reach the parent.
  ExpectInChild([] {
    // Has to come before the first accessor call, which fixes the path; the variable may be
    // inherited from the environment of the test run.
    unsetenv("KAPUBAPPDATADIR");
    if (S(GetStoreTrustedDirectory()) != "/var/local/vantree/credboxes/wireless/trusted/") return 1;
    if (S(GetStoreClientDirectory()) != "/var/local/vantree/credboxes/wireless/client/") return 2;
    if (S(GetStorePacDirectory()) != "/var/local/vantree/credboxes/wireless/pac/") return 3;
    return 0;
  });
}

TEST(StoreDirectories, ReadOncePerProcess) {
  ExpectInChild([] {
    setenv("KAPUBAPPDATADIR", "/data", 1);
    if (S(GetStoreTrustedDirectory()) != "/data/credboxes/wireless/trusted/") return 1;
    // Besides the changed value, the trailing slash tests the joining: "/elsewhere/" must give
    // "/elsewhere/credboxes" with a single slash.
    setenv("KAPUBAPPDATADIR", "/elsewhere/", 1);
    if (S(GetStoreTrustedDirectory()) != "/data/credboxes/wireless/trusted/") return 2;
    // Each accessor reads the variable at its own first use.
    if (S(GetStoreClientDirectory()) != "/elsewhere/credboxes/wireless/client/") return 3;
    // A relative value is not used: the pac accessor, called here for the first time, must fall
    // back to the default root.
    setenv("KAPUBAPPDATADIR", "relative/", 1);
    if (S(GetStorePacDirectory()) != "/var/local/vantree/credboxes/wireless/pac/") return 4;
    return 0;
  });
}

// gtest builds a new fixture for each test, so each starts with its own dir_. AppData() is only a
// path below it; a test creates that directory itself or leaves it to the bootstrap.
class StoreBootstrapTest : public ::testing::Test {
protected:
  std::string AppData() const { return dir_.Join("app"); }
  std::string Wireless() const { return AppData() + "/credboxes/wireless/"; }
  test::TempDir dir_;
};

TEST_F(StoreBootstrapTest, CreatesTheDirectoriesWithMode0700UnderAnyUmask) {
  // Umask 0277 is the telling case: the parents get 0700 & ~0277 = 0500, and without the chmod the
  // store directories would too. Creating entries below a 0500 directory needs root's bypass of
  // the permission checks. Under 022 and 0 everything comes out as 0700.
  for (mode_t mask : {mode_t{0277}, mode_t{022}, mode_t{0}}) {
    // Directories left from the previous umask would keep their modes and spoil this round.
    test::RemoveTree(AppData());
    ExpectInChild([&] {
      setenv("KAPUBAPPDATADIR", AppData().c_str(), 1);
      umask(mask);
      test::CaptureStdout capture;
      StoreBootstrap bootstrap;
      if (!capture.Finish().empty()) return 1;
      int parents = 0700 & ~static_cast<int>(mask);
      if (ModeOf(AppData()) != parents) return 2;
      if (ModeOf(AppData() + "/credboxes") != parents) return 3;
      if (ModeOf(Wireless()) != parents) return 4;
      // The names carry no trailing slash, since with one lstat would follow a symbolic link.
      for (const char* name : {"trusted", "client", "pac"})
        if (!IsDirectory(Wireless() + name) || ModeOf(Wireless() + name) != 0700) return 5;
      return 0;
    });
  }
}

TEST_F(StoreBootstrapTest, ExistingDirectoriesKeepTheirModes) {
  ASSERT_EQ(std::system(("mkdir -p " + Wireless() + "client").c_str()), 0);
  // Set explicitly, because the mode mkdir gives depends on the umask; 0755 differs from 0700, so
  // an unwanted chmod would show.
  ASSERT_EQ(chmod((Wireless() + "client").c_str(), 0755), 0);
  ExpectInChild([&] {
    setenv("KAPUBAPPDATADIR", (AppData() + "/").c_str(), 1);
    StoreBootstrap bootstrap;
    if (ModeOf(Wireless() + "client") != 0755) return 1;
    // In creation order trusted comes before client and pac after it, so finding both shows that
    // an existing directory is skipped without ending the loop.
    if (ModeOf(Wireless() + "trusted") != 0700 || ModeOf(Wireless() + "pac") != 0700) return 2;
    return 0;
  });
}

TEST_F(StoreBootstrapTest, StopsSilentlyAtAFileInTheWay) {
  ASSERT_EQ(std::system(("mkdir -p " + Wireless()).c_str()), 0);
  // The file takes the name that is created first, so neither of the other two directories may
  // appear.
  test::WriteFile(Wireless() + "trusted", "in the way");
  ExpectInChild([&] {
    setenv("KAPUBAPPDATADIR", AppData().c_str(), 1);
    test::CaptureStdout capture;
    StoreBootstrap bootstrap;
    if (!capture.Finish().empty()) return 1;
    if (ModeOf(Wireless() + "client") != -1 || ModeOf(Wireless() + "pac") != -1) return 2;
    return 0;
  });
  EXPECT_EQ(test::ReadFile(Wireless() + "trusted"), "in the way");
}

TEST_F(StoreBootstrapTest, StopsSilentlyWhereItMayNotCreate) {
  // The temporary directory belongs to root; nobody may not create in it.
  ASSERT_EQ(chmod(dir_.Path().c_str(), 0755), 0);
  // Root ignores permission bits and would succeed here, so the child has to run as another user.
  int status = test::RunAsNobody([&] {
    setenv("KAPUBAPPDATADIR", AppData().c_str(), 1);
    test::CaptureStdout capture;
    StoreBootstrap bootstrap;
    return capture.Finish().empty() ? 0 : 1;
  });
  EXPECT_EQ(test::ExitCode(status), 0);
  EXPECT_EQ(ModeOf(AppData()), -1);
}

// ---------------------------------------------------------------------------
// Directories that another user could change

constexpr uid_t kNobody = 65534;

// Each case makes the tree, changes one directory of it, and expects
// CheckStoreDirectories to name that directory, or to pass.
TEST_F(StoreBootstrapTest, DirectoriesAnotherUserCouldChangeAreRefused) {
  struct Case {
    const char* what;
    std::string directory;  // relative to the application-data directory
    uid_t owner;
    mode_t mode;
    bool refused;
    std::string reason;
  } cases[] = {
      {"all the owner's", "", 0, 0700, false, ""},
      {"readable by all", "credboxes/wireless", 0, 0755, false, ""},
      {"sticky application-data directory", "", 0, 01777, false, ""},
      {"application-data directory writable by all", "", 0, 0777, true,
       ": writable by group or others (mode 0777)"},
      {"credboxes of nobody", "credboxes", kNobody, 0700, true,
       ": owned by user 65534, who is neither root nor this process's user"},
      {"wireless writable by the group", "credboxes/wireless", 0, 0770, true,
       ": writable by group or others (mode 0770)"},
      {"sticky wireless", "credboxes/wireless", 0, 01777, true, ": writable by group or others (mode 1777)"},
      {"trusted of nobody", "credboxes/wireless/trusted/", kNobody, 0700, true,
       ": owned by user 65534, who is neither root nor this process's user"},
      {"client writable by others", "credboxes/wireless/client/", 0, 0702, true,
       ": writable by group or others (mode 0702)"},
      {"pac, which the store does not use", "credboxes/wireless/pac", kNobody, 0777, false, ""},
  };
  for (const Case& c : cases) {
    test::RemoveTree(AppData());
    ExpectInChild([&] {
      setenv("KAPUBAPPDATADIR", (AppData() + "/").c_str(), 1);
      StoreBootstrap bootstrap;
      std::string directory = AppData() + "/" + c.directory;
      if (chown(directory.c_str(), c.owner, c.owner) != 0 || chmod(directory.c_str(), c.mode) != 0) return 1;
      try {
        CheckStoreDirectories();
        EXPECT_FALSE(c.refused) << c.what;
      } catch (const tav::exception::AccessDenied& denied) {
        EXPECT_TRUE(c.refused) << c.what;
        EXPECT_EQ(denied.what(), "Access denied: " + (c.directory.empty() ? AppData() : directory) + c.reason)
            << c.what;
      }
      return 0;
    });
  }
}

// Another user's own directory may be used by that user: the effective user
// counts, not root alone.
TEST_F(StoreBootstrapTest, TheEffectiveUsersOwnTreeIsAccepted) {
  ASSERT_EQ(chmod(dir_.Path().c_str(), 0711), 0);
  ASSERT_EQ(mkdir(AppData().c_str(), 0700), 0);
  ASSERT_EQ(chown(AppData().c_str(), kNobody, kNobody), 0);
  int status = test::RunAsNobody([&] {
    setenv("KAPUBAPPDATADIR", AppData().c_str(), 1);
    StoreBootstrap bootstrap;
    CheckStoreDirectories();
    return 0;
  });
  EXPECT_EQ(test::ExitCode(status), 0);
}

// Root's store, made by the bootstrap, with `directory` (relative to the
// application-data directory) given to nobody; the directories above it
// are root's, and nobody may pass through them.
void MakeStoreWithADirectoryOfNobody(const test::TempDir& dir, const std::string& appData,
                                     const std::string& directory) {
  ASSERT_EQ(chmod(dir.Path().c_str(), 0755), 0);
  ExpectInChild([&] {
    setenv("KAPUBAPPDATADIR", appData.c_str(), 1);
    StoreBootstrap bootstrap;
    return 0;
  });
  for (const std::string& above : {appData, appData + "/credboxes", appData + "/credboxes/wireless"})
    ASSERT_EQ(chmod(above.c_str(), 0755), 0);
  std::string owned = appData + "/" + directory;
  ASSERT_EQ(chown(owned.c_str(), kNobody, kNobody), 0);
}

// Root opens its repository in a child and expects it refused, naming
// `directory` as one that nobody owns; a repository that opens is handed
// to `use` (what root would go on to do), and the child fails.
void ExpectRootRefusesTheStore(const test::TempDir& dir, const std::string& appData, const std::string& directory,
                               const std::function<void(tCertificateRepository&)>& use, int patienceMs) {
  int status = test::RunInChild(
      [&] {
        setenv("KAPUBAPPDATADIR", appData.c_str(), 1);
        setenv("KATAVTMPSHAREDFILEDIR", dir.Join("shared").c_str(), 1);
        try {
          test::CaptureStdout quiet;
          tav::RefCountedPtr<tCertificateRepository> repository(new tCertificateRepository());
          if (use) use(*repository);
          return 2;
        } catch (const tav::exception::AccessDenied& denied) {
          EXPECT_EQ(std::string(denied.what()),
                    "Access denied: " + directory + ": owned by user 65534, who is neither root nor this process's user");
          return 0;
        }
      },
      patienceMs);
  EXPECT_EQ(test::ExitCode(status), 0) << "root's repository over " << directory
                                       << " (-1: it hung and was killed)";
}

// The attack: nobody owns the trusted directory of root's store and plants
// a CA there. Root's repository refuses the store instead of listing it.
TEST_F(StoreBootstrapTest, CaPlantedInADirectoryOfNobodyIsNeverListed) {
  ASSERT_NO_FATAL_FAILURE(MakeStoreWithADirectoryOfNobody(dir_, AppData(), "credboxes/wireless/trusted/"));
  std::string trusted = Wireless() + "trusted/";
  test::TestCertificate planted = test::CertificateBuilder().CommonName("KA Planted CA").Ca().Build();
  std::string pem = planted.Pem();
  int plantedStatus = test::RunAsNobody([&] {
    test::WriteFile(trusted + "{0A1B2C3D-4E5F-1A2B-8C3D-4E5F6A7B8C9D}.ca.pem", pem);
    return 0;
  });
  ASSERT_EQ(test::ExitCode(plantedStatus), 0);
  ExpectInChild([&] {
    setenv("KAPUBAPPDATADIR", AppData().c_str(), 1);
    setenv("KATAVTMPSHAREDFILEDIR", dir_.Join("shared").c_str(), 1);
    try {
      tav::RefCountedPtr<tCertificateRepository> repository(new tCertificateRepository());
      return repository->CertificatesBegin() == repository->CertificatesEnd() ? 2 : 3;
    } catch (const tav::exception::AccessDenied& denied) {
      return std::string(denied.what()) == "Access denied: " + trusted +
                                               ": owned by user 65534, who is neither root nor this process's user"
                 ? 0
                 : 4;
    }
  });
}

// The attack: nobody owns the wireless directory, moves the trusted
// directory aside and points "trusted" at a copy of a system CA directory
// (certificates with their hash links). Root's next import would rebuild
// the links there and delete every link that no stored CA has; the store
// is refused instead and nobody's links stay.
TEST_F(StoreBootstrapTest, TrustedPointedAtAnotherDirectoryOfLinksLosesNone) {
  ASSERT_NO_FATAL_FAILURE(MakeStoreWithADirectoryOfNobody(dir_, AppData(), "credboxes/wireless"));
  std::string copy = Wireless() + "certs";
  std::vector<std::string> links;
  std::vector<std::string> pems;
  for (int i = 0; i < 3; ++i) {
    test::TestCertificate ca = test::CertificateBuilder()
                                   .CommonName("KA System CA " + std::to_string(i))
                                   .Key(test::TestKey::Ec(i + 1))
                                   .Ca()
                                   .Build();
    char link[16];
    std::snprintf(link, sizeof link, "%08lx.0", ca.SubjectHash());
    links.push_back(link);
    pems.push_back(ca.Pem());
  }
  int plantedStatus = test::RunAsNobody([&] {
    if (mkdir(copy.c_str(), 0755) != 0) return 1;
    for (size_t i = 0; i < links.size(); ++i) {
      std::string name = "system-ca-" + std::to_string(i) + ".pem";
      test::WriteFile(copy + "/" + name, pems[i]);
      if (symlink(name.c_str(), (copy + "/" + links[i]).c_str()) != 0) return 2;
    }
    std::string trusted = Wireless() + "trusted";
    if (rename(trusted.c_str(), (trusted + ".old").c_str()) != 0) return 3;
    return symlink("certs", trusted.c_str()) == 0 ? 0 : 4;
  });
  ASSERT_EQ(test::ExitCode(plantedStatus), 0);
  std::string source = dir_.Join("import-ca.pem");
  test::WriteFile(source, test::CertificateBuilder().CommonName("KA Imported CA").Ca().Build().Pem());
  ExpectRootRefusesTheStore(
      dir_, AppData(), AppData() + "/credboxes/wireless",
      [&](tCertificateRepository& repository) {
        tav::Guid id;
        repository.AddTrustedCertificate(tav::NarrowString(source.c_str()), id);
      },
      test::kChildPatienceMs);
  for (const std::string& link : links) {
    struct stat st;
    EXPECT_EQ(lstat((copy + "/" + link).c_str(), &st), 0) << link << " was deleted";
  }
}

// Nobody owns the client directory and plants a client certificate whose
// password file is either a link to a file that only root may read (its
// content would become the password that root's tools print) or a FIFO
// (which would hang root's listing). Root's repository is refused at once.
TEST_F(StoreBootstrapTest, PasswordFilePlantedInADirectoryOfNobodyIsNeverRead) {
  std::string secret = dir_.Join("root-only-secret");
  test::WriteFile(secret, "root's secret");
  ASSERT_EQ(chmod(secret.c_str(), 0600), 0);
  test::TestKey key = test::TestKey::Ec(1);
  std::string certificate = test::CertificateBuilder().CommonName("KA Planted Client").Key(key).Build().Pem();
  const std::string id = "{0A1B2C3D-4E5F-1A2B-8C3D-4E5F6A7B8C9D}";
  for (bool fifo : {false, true}) {
    test::RemoveTree(AppData());
    ASSERT_NO_FATAL_FAILURE(MakeStoreWithADirectoryOfNobody(dir_, AppData(), "credboxes/wireless/client/"));
    std::string client = Wireless() + "client/";
    std::string password = client + id + ".password";
    int plantedStatus = test::RunAsNobody([&] {
      test::WriteFile(client + id + ".client.pem", certificate);
      key.Write(client + id + ".key.pem");
      return (fifo ? mkfifo(password.c_str(), 0600) : symlink(secret.c_str(), password.c_str())) == 0 ? 0 : 1;
    });
    ASSERT_EQ(test::ExitCode(plantedStatus), 0) << fifo;
    ExpectRootRefusesTheStore(
        dir_, AppData(), client,
        [&](tCertificateRepository& repository) {
          for (auto it = repository.CertificatesBegin(); it != repository.CertificatesEnd(); ++it)
            EXPECT_NE(std::string((*it)->GetPassword().CStr()), "root's secret") << "the link was followed";
        },
        10000);
  }
}

// The bootstrap runs when the shared object is loaded, before anything of
// it is called, and the entry point finds the store it made.
TEST_F(StoreBootstrapTest, RunsWhenTheLibraryIsLoaded) {
  const char* binaryDir = std::getenv("KA_TEST_BINARY_DIR");
  std::string library = std::string(binaryDir ? binaryDir : ".") + "/libkacredbox.so.1";
  // The shared object is a separate build product; without it the test is skipped, not failed.
  if (access(library.c_str(), R_OK) != 0) GTEST_SKIP() << library << " is not built";
  ExpectInChild([&] {
    // The environment must be ready before dlopen, because the bootstrap runs inside that call and
    // fixes the paths.
    setenv("KAPUBAPPDATADIR", AppData().c_str(), 1);
    setenv("KATAVTMPSHAREDFILEDIR", dir_.Join("shared").c_str(), 1);
    umask(077);
    void* handle = dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) return 1;
    // Checked before any symbol is looked up, so the directories can only come from loading.
    for (const char* name : {"trusted", "client", "pac"})
      if (ModeOf(Wireless() + name) != 0700) return 2;
    using Entry = tav::RefCountedPtr<ICertificateRepository>* (*)(tav::RefCountedPtr<ICertificateRepository>*);
    auto entry = reinterpret_cast<Entry>(dlsym(handle, "GetCertificateRepo"));
    if (entry == nullptr) return 3;
    // Raw storage, so no RefCountedPtr destructor runs on it when the body ends; the reference is
    // given back by the explicit Release() below.
    alignas(tav::RefCountedPtr<ICertificateRepository>) unsigned char storage[sizeof(void*)];
    ICertificateRepository* repository = entry(reinterpret_cast<tav::RefCountedPtr<ICertificateRepository>*>(storage))->Get();
    if (repository == nullptr) return 4;
    if (S(repository->GetTrustedDirectory()) != Wireless() + "trusted/") return 5;
    // A store just created lists no certificates, so the range must be empty.
    if (repository->CertificatesBegin() != repository->CertificatesEnd()) return 6;
    repository->Release();
    return 0;
  });
}

// A failing bootstrap at load time leaves the library loadable.
TEST_F(StoreBootstrapTest, FailureAtLoadIsSwallowed) {
  const char* binaryDir = std::getenv("KA_TEST_BINARY_DIR");
  std::string library = std::string(binaryDir ? binaryDir : ".") + "/libkacredbox.so.1";
  if (access(library.c_str(), R_OK) != 0) GTEST_SKIP() << library << " is not built";
  ASSERT_EQ(std::system(("mkdir -p " + Wireless()).c_str()), 0);
  test::WriteFile(Wireless() + "trusted", "in the way");
  ExpectInChild([&] {
    setenv("KAPUBAPPDATADIR", AppData().c_str(), 1);
    setenv("KATAVTMPSHAREDFILEDIR", dir_.Join("shared").c_str(), 1);
    test::CaptureStdout capture;
    void* handle = dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
    // An exception escaping the bootstrap would keep the load from completing, so a valid handle
    // shows that it was caught.
    if (handle == nullptr) return 1;
    if (!capture.Finish().empty()) return 2;
    if (ModeOf(Wireless() + "client") != -1 || ModeOf(Wireless() + "pac") != -1) return 3;
    return 0;
  });
}

}  // namespace
}  // namespace ka::credbox
