#include "store/repository_entry.h"

#include <algorithm>
#include <atomic>
#include <gtest/gtest.h>
#include <iterator>
#include <new>
#include <stdexcept>
#include <thread>
#include <vector>

#include "tav/osdep/os_exception.h"

namespace ka::credbox::internal {
namespace {

using RepositoryPtr = tav::RefCountedPtr<ICertificateRepository>;

// What the next FakeRepository construction does.
enum class Outcome { kSucceed, kOutOfMemory, kOsError };

std::atomic<int> g_created{0};
std::atomic<int> g_destroyed{0};
std::atomic<Outcome> g_next{Outcome::kSucceed};

// A repository that only counts how often it is built and destroyed. Its
// constructor fails as g_next says, after a member that needs destroying
// has been built, like a repository whose store cannot be opened.
class FakeRepository
    : public tav::RefCountedImplementation<ICertificateRepository, tav::RefCountedThreadSafePolicy> {
public:
  FakeRepository() : list_(4) {
    switch (g_next.load()) {
      case Outcome::kSucceed:
        break;
      case Outcome::kOutOfMemory:
        throw std::bad_alloc();
      case Outcome::kOsError:
        throw tav::osdep::PosixError(ENOENT);
    }
    ++g_created;
  }
  ~FakeRepository() override { ++g_destroyed; }

  void Lock() override {}
  void Unlock() override {}
  int32_t AddTrustedCertificate(const tav::NarrowString&, tav::Guid&) override { return -1; }
  int32_t AddClientCertificate(const tav::NarrowString&, const tav::NarrowString&,
                               const tav::NarrowString&, tav::Guid&) override {
    return -1;
  }
  int32_t RemoveCertificate(const tav::Guid&) override { return -1; }
  const tav::RefCountedPtr<ICertificateInfo>* CertificatesBegin() const override { return nullptr; }
  const tav::RefCountedPtr<ICertificateInfo>* CertificatesEnd() const override { return nullptr; }
  tav::RefCountedPtr<ICertificateInfo> FindCertificate(const tav::Guid&) const override { return nullptr; }
  const tav::NarrowString& GetTrustedDirectory() const override { return path_; }
  const tav::NarrowString& GetClientDirectory() const override { return path_; }
  const tav::NarrowString& GetPacDirectory() const override { return path_; }
  void* GetInterfaceLibrary() override { return nullptr; }

private:
  std::vector<int> list_;
  tav::NarrowString path_;
};

ICertificateRepository* CreateFake() { return new FakeRepository(); }

class RepositoryEntryTest : public ::testing::Test {
protected:
  RepositoryEntryTest() {
    g_created = 0;
    g_destroyed = 0;
    g_next = Outcome::kSucceed;
  }

  // Get into storage that holds garbage, as a caller's uninitialised
  // storage may; checks that Get returns the storage it was given.
  static RepositoryPtr Obtain(RepositoryEntry& entry) {
    alignas(RepositoryPtr) unsigned char storage[sizeof(RepositoryPtr)];
    std::fill(std::begin(storage), std::end(storage), 0xA5);
    auto* out = reinterpret_cast<RepositoryPtr*>(storage);
    RepositoryPtr* returned = entry.Get(out);
    EXPECT_EQ(returned, out);
    RepositoryPtr result(std::move(*returned));
    returned->~RepositoryPtr();
    return result;
  }

  // The current count of a repository that is held elsewhere.
  static int32_t CountOf(ICertificateRepository* repository) {
    repository->AddRef();
    return repository->Release();
  }
};

TEST_F(RepositoryEntryTest, EveryCallHandsOutOneMoreReferenceToTheSameObject) {
  RepositoryEntry entry(&CreateFake);
  RepositoryPtr first = Obtain(entry);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->AddRef(), 3);  // the caller's, the entry's, this one
  EXPECT_EQ(first->Release(), 2);

  RepositoryPtr second = Obtain(entry);
  EXPECT_EQ(second, first);
  EXPECT_EQ(CountOf(first.Get()), 3);
  EXPECT_EQ(g_created, 1);
}

TEST_F(RepositoryEntryTest, RepositoryOutlivesTheCallersReferences) {
  RepositoryEntry entry(&CreateFake);
  ICertificateRepository* raw = Obtain(entry).Get();  // the caller's reference is gone again
  EXPECT_EQ(g_destroyed, 0);
  EXPECT_EQ(CountOf(raw), 1);  // the entry's own

  RepositoryPtr again = Obtain(entry);
  EXPECT_EQ(again.Get(), raw);
  EXPECT_EQ(g_created, 1);  // not built (nor the store read) again
}

TEST_F(RepositoryEntryTest, OutOfMemoryGivesNullAndTheNextCallTriesAgain) {
  RepositoryEntry entry(&CreateFake);
  g_next = Outcome::kOutOfMemory;
  EXPECT_FALSE(Obtain(entry));
  EXPECT_FALSE(Obtain(entry));
  EXPECT_EQ(g_created, 0);

  g_next = Outcome::kSucceed;
  RepositoryPtr repository = Obtain(entry);
  EXPECT_TRUE(repository);
  EXPECT_EQ(g_created, 1);
  EXPECT_EQ(CountOf(repository.Get()), 2);
}

TEST_F(RepositoryEntryTest, OtherFailuresPassAndLeaveNoInstanceAndNoLock) {
  RepositoryEntry entry(&CreateFake);
  g_next = Outcome::kOsError;
  try {
    Obtain(entry);
    ADD_FAILURE() << "no exception";
  } catch (const tav::osdep::PosixError& error) {
    EXPECT_EQ(error.OSErrorCode(), ENOENT);
  }
  EXPECT_EQ(g_created, 0);

  // The next call, from another thread, would wait forever if the failed
  // call had kept the lock; it builds the repository.
  g_next = Outcome::kSucceed;
  RepositoryPtr fromOtherThread;
  std::thread([&] { fromOtherThread = Obtain(entry); }).join();
  EXPECT_TRUE(fromOtherThread);
  EXPECT_EQ(g_created, 1);
}

TEST_F(RepositoryEntryTest, ConcurrentFirstCallsBuildOneRepository) {
  constexpr int kThreads = 8;
  RepositoryEntry entry(&CreateFake);
  std::vector<RepositoryPtr> results(kThreads);
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      ++ready;
      while (ready < kThreads) std::this_thread::yield();
      results[t] = Obtain(entry);
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(g_created, 1);
  for (const RepositoryPtr& result : results) EXPECT_EQ(result, results[0]);
  EXPECT_EQ(CountOf(results[0].Get()), kThreads + 1);

  // Releasing from many threads at once leaves exactly the entry's.
  threads.clear();
  for (int t = 0; t < kThreads; ++t) threads.emplace_back([&, t] { results[t] = nullptr; });
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(g_destroyed, 0);
}

// Unloading: the entry gives up its reference; the repository goes with it
// unless a caller still holds one, and then with the caller's last Release.
TEST_F(RepositoryEntryTest, DestroyingTheEntryReleasesItsReference) {
  {
    RepositoryEntry entry(&CreateFake);
    Obtain(entry);
  }
  EXPECT_EQ(g_destroyed, 1);

  RepositoryPtr kept;
  {
    RepositoryEntry entry(&CreateFake);
    kept = Obtain(entry);
  }
  EXPECT_EQ(g_destroyed, 1);
  EXPECT_EQ(CountOf(kept.Get()), 1);
  kept = nullptr;
  EXPECT_EQ(g_destroyed, 2);
}

TEST_F(RepositoryEntryTest, NoRepositoryIsBuiltBeforeTheFirstCall) {
  { RepositoryEntry entry(&CreateFake); }
  EXPECT_EQ(g_created, 0);
  EXPECT_EQ(g_destroyed, 0);
}

}  // namespace
}  // namespace ka::credbox::internal
