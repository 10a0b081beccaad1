// tCertificateRepository: the implementation of ICertificateRepository, one
// instance per process, created by GetCertificateRepo.
//
// It owns the store mutex "CertificateRepositoryMutex" (a named Mutex that
// serialises the threads and processes using the store, through flock on
// the store's "wireless" directory: store/store_lock.h), the list of the
// certificates loaded from the trusted and client directories, and
// usedBytes, the disk space the stored files took at the last population.
// An import is judged against a fixed budget of 512000 bytes under the
// store mutex, after a population that gives the store's current total, so
// that processes importing at once never admit two imports into the same
// room. The check counts the source as given: a DER source at its DER size,
// while the store keeps it as PEM (base64, a header and footer line), so an
// import of a DER certificate can end a few kilobytes over 512000 bytes;
// the next import then finds the store full.
//
// Every population examines every listed file and its companions by
// identity (store/file_identity.h) and takes over the objects of
// certificates whose files are unchanged (store/certificate_cache.h), with
// the results a full reload would give; a directory's listing is reused
// only while the directory keeps its identity (store/directory_listing.h).
// What it lists is what a fresh process would list from the same
// directories, whoever changed them and however.
//
// Construction creates the mutex, makes sure OpenSSL is initialised
// (printing "Initializing OpenSSL in cert repository" when it was not) and
// loads the store under the mutex. It throws what the mutex or Populate
// throw (PosixError, BadGuidString, ...), and AccessDenied for a store that
// another user could change (CheckStoreDirectories, store/
// store_directories.h), before anything of the store is read; nothing is
// left behind then.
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
// ".<name>.partial" file may remain, with the ".key.pem" and ".password"
// that a client import wrote; they are not loaded and not counted). A
// removal takes the listed file before its companions; a client's is first
// renamed to the hidden mark ".<name>.removing", so that a kill between
// leaves the mark with what is left. The next construction, import or
// removal of any process completes these marks, companions included
// (store/store_files.h, FinishCutShortOperations); companions without a
// mark stay (they may be a certificate that a person is copying in by
// hand). A new CA is linked before its file takes its name, so it is never
// listed without a link. A removal reports a listed file that cannot be
// moved or deleted (-375100, companions untouched). A link rebuild keeps
// every CA reachable at every moment (store/trusted_links.h).
//
// Power cuts: every file is flushed before it gets its final name, and the
// directory once after the operation's last change to it (a failing flush
// is a failure status). An operation that returned 0 is on the disk; one
// cut short leaves what a kill at that moment would.
//
// Thread-safety and locks: every population, link rebuild, removal and
// identifier generation, and an import from its budget check to its last
// written file, run under the store mutex (recursive within a thread), so
// that no process ever loads another's half-written files and the budget
// holds for all processes together. Callers hold Lock around iteration
// with CertificatesBegin and CertificatesEnd and around use of a
// FindCertificate result; the pointers stay valid until the next population
// of this process.
#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

#include "store/certificate_cache.h"
#include "store/directory_listing.h"
#include "store/kacredbox.h"
#include "store/trusted_links.h"
#include "tav/export.h"
#include "tav/osdep/named_mutex.h"
#include "tav/thread_annotations.h"

namespace ka::credbox {

class tCertificateInfo;

// The disk budget of the store's certificate, key and password files.
inline constexpr uint32_t kStoreBudgetBytes = 512000;

class KA_EXPORT tCertificateRepository
    : public tav::RefCountedImplementation<ICertificateRepository, tav::RefCountedThreadSafePolicy> {
public:
  tCertificateRepository();

  void Lock() override KA_ACQUIRE(mutex_);
  void Unlock() override KA_RELEASE(mutex_);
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
  // the caller holds the store mutex (checked in the builds that check
  // invariants, tav/debug_check.h, and by clang's analysis). Returns the status of the last
  // certificate load, 0 when there was none. A client certificate that fails
  // to load prints "Fatal status %d populating %ls\n". Throws PosixError when
  // a listed file or a companion cannot be examined and BadGuidString for a
  // stored name that is not an identifier; the list then holds the
  // certificates loaded before.
  //
  // A certificate whose files have not changed since an earlier population
  // of this process is not loaded again: the list takes the same object
  // (store/certificate_cache.h), and the result is what its load gave, 0.
  // Every listed file is examined; certificates that failed to load are
  // loaded again.
  int32_t Populate() KA_REQUIRES(mutex_);

  // Rewrites the trusted directory's hash links for the loaded list
  // (store/trusted_links.h); the caller holds the store mutex.
  int32_t RebuildTrustedLinks() KA_REQUIRES(mutex_);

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
  // Removes what killed imports left in the trusted and client directories
  // (store/store_files.h); the caller holds the store mutex.
  void RemoveLeftovers() KA_REQUIRES(mutex_);

  // Judges an import of `bytes` against the total of the population that
  // the caller has just run; prints the refusal. The caller holds the store
  // mutex from that population until its files are written.
  bool FitsBudget(uint64_t bytes) const KA_REQUIRES(mutex_);

  // What a population made of one listed trusted or client certificate.
  struct EntryLoad {
    CertificateCache::Loaded certificate;  // empty when its load failed
    int32_t status = 0;
    uint32_t bytes = 0;  // what the used bytes count for it
  };
  // Examines the listed certificate's files (in `directory`) and takes its
  // object from the cache or loads it; `start` is the population's tick,
  // `position` the entry's place in it (CertificateCache::Find). Raises what
  // examining them raises.
  EntryLoad LoadListed(const ListedFile& entry, bool client, const DirectoryExaminer& directory,
                       const timespec& start, size_t position) KA_REQUIRES(mutex_);

  // Lets the population after an import take the checked candidate
  // for its stored files (tCertificateInfo::StoredCopy) instead of loading
  // them again; the caller holds the store mutex.
  void OfferImported(const tCertificateInfo& candidate, const tav::Guid& id, const tav::NarrowString& certificatePath,
                     const tav::NarrowString& keyPath, const tav::NarrowString& passwordPath);

  tav::osdep::Mutex mutex_;
  std::vector<tav::RefCountedPtr<ICertificateInfo>> certificates_;
  // Written by Populate under the store mutex; GetUsedBytes reads it
  // without the mutex.
  std::atomic<uint32_t> usedBytes_{0};
  // The certificates of the populations and their files; used and updated
  // by Populate, under the store mutex.
  CertificateCache cache_;
  // The last listings of the two directories, reused by Populate while the
  // directories keep their identities (store/directory_listing.h).
  DirectoryListing trustedListing_;
  DirectoryListing clientListing_;
  // The trusted directory's links as the last rebuild left them.
  TrustedLinkKeeper trustedLinks_;
};

}  // namespace ka::credbox
