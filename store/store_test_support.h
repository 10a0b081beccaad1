// Helpers shared by the store's tests and benchmarks (not part of the
// library).
//
// The store's directories are fixed for a process at the first use of their
// accessors, so a test program has one store: ProcessStore points
// KAPUBAPPDATADIR and KATAVTMPSHAREDFILEDIR below one temporary directory
// before anything touches the store, creates the three directories as the
// load-time bootstrap would, and empties the trusted and client directories
// for each test. The public directory's name holds the wildcard characters
// *, ?, [ and a backslash, and beside it lies a decoy directory that the
// same name would match as an unescaped pattern; the decoy holds a CA and a
// client certificate without its key, so a listing that is not escaped
// shows up as an extra certificate or as PosixError.
#pragma once

// readdir and lstat fail with EOVERFLOW on the 32-bit target for the host
// file system's large inode numbers unless the whole program uses the 64-bit
// interfaces (the build defines _FILE_OFFSET_BITS for every file).
#if !defined(_FILE_OFFSET_BITS) || _FILE_OFFSET_BITS != 64
#error "the store test support needs _FILE_OFFSET_BITS 64"
#endif

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <gtest/gtest.h>
#include <memory>
#include <stdexcept>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "store/certificate_repository.h"
#include "store/store_directories.h"
#include "store/store_files.h"
#include "store/store_lock.h"
#include "tav/osdep/file_system.h"
#include "tav/osdep/named_mutex.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_certificates.h"

namespace ka::credbox::test_support {

inline tav::NarrowString N(const std::string& text) { return tav::NarrowString(text.c_str()); }
inline std::string S(const tav::NarrowString& text) { return std::string(text.CStr(), text.Length()); }

// Names in a directory, sorted, hidden ones included, without "." and "..".
inline std::vector<std::string> ListNames(const std::string& directory) {
  std::vector<std::string> names;
  if (DIR* dir = opendir(directory.c_str())) {
    while (const dirent* entry = readdir(dir)) {
      std::string name = entry->d_name;
      if (name != "." && name != "..") names.push_back(name);
    }
    closedir(dir);
  }
  std::sort(names.begin(), names.end());
  return names;
}

inline bool PathExists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

// What a kill or a power cut may not leave behind once a construction has
// run over it: a key or password without its certificate (a secret that
// nothing lists and no removal reaches), or a hidden name in the client
// directory (the mark of a cut-short operation, which that construction
// completes). "" when there is none.
inline std::string SecretsLeftBehind(const std::string& client) {
  std::string found;
  for (const std::string& name : ListNames(client)) {
    if (name[0] == '.') {
      found += " " + name + " (a mark left)";
      continue;
    }
    for (const char* companion : {kKeySuffix, kPasswordSuffix}) {
      size_t length = std::strlen(companion);
      if (name.size() > length && name.compare(name.size() - length, length, companion) == 0 &&
          !PathExists(client + name.substr(0, name.size() - length) + kClientSuffix))
        found += " " + name + " (without its certificate)";
    }
  }
  return found;
}

inline std::string LinkTarget(const std::string& path) {
  char buffer[4096];
  ssize_t length = readlink(path.c_str(), buffer, sizeof buffer - 1);
  return length < 0 ? std::string() : std::string(buffer, static_cast<size_t>(length));
}

class ProcessStore {
public:
  static ProcessStore& Instance() {
    static ProcessStore store;
    return store;
  }

  const std::string& Trusted() const { return trusted_; }
  const std::string& Client() const { return client_; }
  const std::string& Pac() const { return pac_; }
  const std::string& Root() const { return root_.Path(); }

  // Empties the trusted and client directories.
  void Clear() const {
    for (const std::string* directory : {&trusted_, &client_})
      for (const std::string& name : ListNames(*directory))
        if (!test::RemoveTree(*directory + name)) throw std::runtime_error("cannot clear " + name);
  }

private:
  ProcessStore() {
    std::string appData = root_.Join("st*re[1]?\\x/");
    setenv("KAPUBAPPDATADIR", appData.c_str(), 1);
    setenv("KATAVTMPSHAREDFILEDIR", root_.Join("shared").c_str(), 1);
    trusted_ = S(GetStoreTrustedDirectory());
    client_ = S(GetStoreClientDirectory());
    pac_ = S(GetStorePacDirectory());
    if (trusted_ != appData + "credboxes/wireless/trusted/")
      throw std::runtime_error("the store was already fixed at " + trusted_);
    StoreBootstrap bootstrap;
    MakeDecoy(root_.Join("stoore1Zx/credboxes/wireless/"));
  }

  static void MakeDecoy(const std::string& wireless) {
    tav::osdep::CreateDirectory(tav::WideString(N(wireless + "trusted/")));
    tav::osdep::CreateDirectory(tav::WideString(N(wireless + "client/")));
    test::TestCertificate ca = test::CertificateBuilder().CommonName("KA Decoy CA").Ca().Build();
    ca.Write(wireless + "trusted/{11111111-2222-1333-8444-555555555555}.ca.pem");
    ca.Write(wireless + "client/{11111111-2222-1333-8444-555555555556}.client.pem");
  }

  test::TempDir root_;
  std::string trusted_;
  std::string client_;
  std::string pac_;
};

// A fixture over the ProcessStore: the test certificate set, made once per
// test suite in a directory of its own, and empty trusted and client
// directories before each test.
class StoreTest : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    ProcessStore::Instance();
    sources_ = new test::TempDir();
    set_ = new test::TestCertificateSet(sources_->Path());
  }
  static void TearDownTestSuite() {
    delete set_;
    set_ = nullptr;
    delete sources_;
    sources_ = nullptr;
  }
  void SetUp() override { ProcessStore::Instance().Clear(); }

  static const ProcessStore& Store() { return ProcessStore::Instance(); }
  static const std::string& Trusted() { return Store().Trusted(); }
  static const std::string& Client() { return Store().Client(); }
  static const test::TestCertificateSet& Set() { return *set_; }
  // The directory of the certificate set, for further source files.
  static const test::TempDir& Sources() { return *sources_; }
  static std::string Source(const std::string& name) { return sources_->Join(name); }

private:
  inline static test::TempDir* sources_ = nullptr;
  inline static test::TestCertificateSet* set_ = nullptr;
};

// The directory above the trusted and client directories, where a test
// mounts a file system of its own for the store.
inline std::string WirelessDirectory() {
  const std::string& trusted = ProcessStore::Instance().Trusted();
  return trusted.substr(0, trusted.size() - std::string("trusted/").size());
}

// Gives the links "<hash>.0" and "<hash>.1" each other's targets and adds a
// dangling "<hash>.2": a directory whose rebuild must change two links that
// form a cycle and remove a third.
inline void SwapHashLinks(const std::string& trusted, unsigned long hash) {
  char prefix[16];
  std::snprintf(prefix, sizeof prefix, "%08lx", hash);
  std::string zero = trusted + prefix + ".0";
  std::string one = trusted + prefix + ".1";
  std::string targetZero = LinkTarget(zero);
  std::string targetOne = LinkTarget(one);
  EXPECT_EQ(0, unlink(zero.c_str()));
  EXPECT_EQ(0, unlink(one.c_str()));
  EXPECT_EQ(0, symlink(targetOne.c_str(), zero.c_str()));
  EXPECT_EQ(0, symlink(targetZero.c_str(), one.c_str()));
  EXPECT_EQ(0, symlink("/nonexistent", (trusted + prefix + ".2").c_str()));
}

// Writes `ca` at `path` as a PEM file of exactly `size` bytes: its block
// after lines that PEM readers skip, so that a test can fill the budget to
// the byte.
inline void WritePaddedCertificate(const test::TestCertificate& ca, size_t size, const std::string& path) {
  std::string padded = ca.Pem();
  while (padded.size() < size) {
    size_t line = std::min<size_t>(64, size - padded.size());
    padded.insert(0, std::string(line - 1, 'x') + "\n");
  }
  if (padded.size() != size) throw std::runtime_error("a certificate of " + std::to_string(size) + " bytes cannot be written");
  test::WriteFile(path, padded);
}

using Repository = tav::RefCountedPtr<tCertificateRepository>;

// A repository of this process over the ProcessStore.
inline Repository OpenRepository() {
  ProcessStore::Instance();
  return tav::RefCountedPtr<tCertificateRepository>(new tCertificateRepository());
}

// The loaded list.
inline std::vector<tav::RefCountedPtr<ICertificateInfo>> Certificates(const ICertificateRepository& repository) {
  return std::vector<tav::RefCountedPtr<ICertificateInfo>>(repository.CertificatesBegin(),
                                                           repository.CertificatesEnd());
}

// A link rebuild as the store runs it, under the store mutex after a
// population.
inline int32_t PopulateAndRebuildLinks(tCertificateRepository& repository) {
  repository.Lock();
  int32_t status = repository.Populate();
  if (status == 0) status = repository.RebuildTrustedLinks();
  repository.Unlock();
  return status;
}

// `pem` after junk lines (which PEM readers skip) to exactly `size` bytes.
inline std::string Padded(const std::string& pem, size_t size) {
  std::string padding;
  while (padding.size() + pem.size() < size) {
    size_t line = std::min<size_t>(64, size - pem.size() - padding.size());
    padding.append(line - 1, 'x');
    padding += '\n';
  }
  return padding + pem;
}

inline std::string IdText(const tav::Guid& id) { return S(tav::NarrowString(id.ToString())); }

// Of two stored CAs of subject hash `hash`, the one that "<hash>.0" links.
// The list, and with it the numbering, follows the identifiers, whose order
// is not that of the imports.
inline tav::Guid HolderOfFirstLink(const std::string& trusted, unsigned long hash, const tav::Guid& one,
                                   const tav::Guid& other) {
  char name[16];
  std::snprintf(name, sizeof name, "%08lx.0", hash);
  std::string target = LinkTarget(trusted + name);
  bool linksOne = target.find(IdText(one)) != std::string::npos;
  bool linksOther = target.find(IdText(other)) != std::string::npos;
  EXPECT_NE(linksOne, linksOther) << name << " links " << target;
  return linksOther ? other : one;
}

// True when another thread can take the store mutex at once, i.e. nothing
// in this process (and no other process) holds it.
inline bool StoreMutexIsFree() {
  bool free = false;
  std::thread([&free] {
    tav::osdep::Mutex mutex(tav::WideString(kStoreLockName, tav::AsciiEncoding()), GetStoreLockDirectory());
    free = mutex.TryLock();
    if (free) mutex.Unlock();
  }).join();
  return free;
}

}  // namespace ka::credbox::test_support
