// tCertificateRepository: the implementation of ICertificateRepository, one
// instance per process, created by GetCertificateRepo.
//
// It owns the store mutex "CertificateRepositoryMutex" (a named Mutex that
// serialises the threads and processes using the store), the list of the
// certificates loaded from the trusted and client directories, and
// usedBytes, the disk space the stored files took at the last population,
// against which imports are judged (a fixed budget of 512000 bytes).
//
// A population loads only what changed since the last one of this process:
// the objects of unchanged certificates are taken over
// (store/certificate_cache.h), with the results a full reload would give.
//
// Construction creates the mutex, makes sure OpenSSL is initialised
// (printing "Initializing OpenSSL in cert repository" when it was not) and
// loads the store under the mutex. It throws what the mutex or Populate
// throw (PosixError, BadGuidString, ...); nothing is left behind then.
// Destruction releases the list in list order, then the mutex (its backing
// file stays on disk).
//
// Operations return the statuses of store/store_status.h and print the
// one-line diagnostics named with each; foundation exceptions that they do
// not catch pass to the caller, after every lock taken has been released and
// every file the operation created has been removed.
//
// Crash safety: a process killed in the middle of an import leaves the
// complete certificate or nothing that a population lists (a hidden
// ".<name>.partial" file, or a ".key.pem"/".password" without its
// ".client.pem", may remain; they are not loaded and not counted). A removal
// deletes the listed file before its companions, for the same reason. A
// kill during a link rebuild can leave CAs without links until the next
// trusted import or removal.
//
// Thread-safety and locks: every population, link rebuild, removal and
// identifier generation, and the writing of an import's files, run under
// the store mutex (recursive within a thread), so that no process ever
// loads another's half-written files. Callers hold Lock around iteration
// with CertificatesBegin and CertificatesEnd and around use of a
// FindCertificate result; the pointers stay valid until the next population
// of this process.
#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

#include "store/certificate_cache.h"
#include "store/change_watch.h"
#include "store/directory_listing.h"
#include "store/kacredbox.h"
#include "tav/export.h"
#include "tav/osdep/named_mutex.h"

namespace ka::credbox {

class tCertificateInfo;

// The disk budget of the store's certificate, key and password files.
inline constexpr uint32_t kStoreBudgetBytes = 512000;

class KA_EXPORT tCertificateRepository
    : public tav::RefCountedImplementation<ICertificateRepository, tav::RefCountedThreadSafePolicy> {
public:
  tCertificateRepository();

  void Lock() override;
  void Unlock() override;
  int32_t AddTrustedCertificate(const tav::NarrowString& sourcePath, tav::Guid& id) override;
  int32_t AddClientCertificate(const tav::NarrowString& certificatePath, const tav::NarrowString& keyPath,
                               const tav::NarrowString& password, tav::Guid& id) override;
  int32_t RemoveCertificate(const tav::Guid& id) override;
  const tav::RefCountedPtr<ICertificateInfo>* CertificatesBegin() const override;
  const tav::RefCountedPtr<ICertificateInfo>* CertificatesEnd() const override;
  tav::RefCountedPtr<ICertificateInfo> FindCertificate(const tav::Guid& id) const override;
  const tav::NarrowString& GetTrustedDirectory() const override;
  const tav::NarrowString& GetClientDirectory() const override;
  const tav::NarrowString& GetPacDirectory() const override;
  void* GetInterfaceLibrary() override;

  // Reloads the list and usedBytes from the trusted and client directories;
  // the caller holds the store mutex. Returns the status of the last
  // certificate load, 0 when there was none. A client certificate that fails
  // to load prints "Fatal status %d populating %ls\n". Throws PosixError when
  // a listed file or a companion cannot be examined and BadGuidString for a
  // stored name that is not an identifier; the list then holds the
  // certificates loaded before.
  //
  // A certificate whose files have not changed since an earlier population
  // of this process is not loaded again: the list takes the same object
  // (store/certificate_cache.h), and the result is what its load gave, 0.
  // Files that another process added, removed or replaced are seen as they
  // always were; certificates that failed to load are loaded again.
  int32_t Populate();

  // Rewrites the trusted directory's hash links for the loaded list
  // (store/trusted_links.h); the caller holds the store mutex.
  int32_t RebuildTrustedLinks();

  // A new identifier that no loaded certificate has, generated under the
  // store mutex. Virtual only so that tests can force a collision with files
  // already on disk.
  virtual void GenerateUniqueId(tav::Guid& out);

  // Bytes counted by the last population.
  uint32_t GetUsedBytes() const { return usedBytes_.load(std::memory_order_relaxed); }

protected:
  // Destroyed by the last Release only.
  ~tCertificateRepository() override;

private:
  // Judges an import of `bytes` against the budget; prints the refusal.
  bool FitsBudget(uint64_t bytes) const;

  // The certificate stored at `certificatePath`: the cached object when
  // `files` (null when a file could not be examined) are unchanged, with
  // status 0; otherwise a new object and the status of its LoadFromStore.
  tav::RefCountedPtr<ICertificateInfo> LoadStored(const tav::NarrowString& certificatePath,
                                                  const tav::NarrowString& keyPath,
                                                  const tav::NarrowString& passwordPath,
                                                  const CertificateCache::Files* files, int32_t& status,
                                                  bool& reused) const;

  // Lets the population after a client import take the checked candidate
  // for its stored files (tCertificateInfo::StoredCopy) instead of loading
  // them again; the caller holds the store mutex.
  void OfferImported(const tCertificateInfo& candidate, const tav::Guid& id, const tav::NarrowString& certificatePath,
                     const tav::NarrowString& keyPath, const tav::NarrowString& passwordPath);

  tav::osdep::Mutex mutex_;
  std::vector<tav::RefCountedPtr<ICertificateInfo>> certificates_;
  // Written by Populate under the store mutex; read without it by the
  // budget check of an import, which comes before the mutex is taken.
  std::atomic<uint32_t> usedBytes_{0};
  // The certificates of the last complete population and their files; used
  // and replaced by Populate, under the store mutex.
  CertificateCache cache_;
  // The last listings of the two directories, reused by Populate while the
  // directories are unchanged (store/directory_listing.h).
  DirectoryListing trustedListing_;
  DirectoryListing clientListing_;
  // What changed in the directories since the last population, and whether
  // that population completed; files the watch vouches for are taken from
  // the cache without being examined (store/change_watch.h).
  ChangeWatch watch_;
  bool lastPopulationCompleted_ = false;
};

}  // namespace ka::credbox
