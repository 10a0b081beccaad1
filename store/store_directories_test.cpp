// The directory paths are fixed once per process, so every case runs in a
// child of its own; this program never touches them itself.
#include "store/store_directories.h"

#include <cstdlib>
#include <dlfcn.h>
#include <functional>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "store/kacredbox.h"
#include "tests/support/capture_stdout.h"
#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"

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
