// tCertificateRepository: the implementation of ICertificateRepository, one
// instance per process, created by GetCertificateRepo.
//
// It owns the store mutex "CertificateRepositoryMutex" (a named Mutex that
// serialises the threads and processes using the store), the list of the
// certificates loaded from the trusted and client directories, and
// usedBytes, the disk space the stored files took at the last population.
// An import is judged against a fixed budget of 512000 bytes under the
// store mutex, after a population that gives the store's current total, so
// that processes importing at once never pass it together.
//
// A population loads only what changed since the last one of this process:
// the objects of unchanged certificates are taken over
// (store/certificate_cache.h), with the results a full reload would give.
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
#include "store/change_watch.h"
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
  // Files that another process added, removed or replaced are seen as they
  // always were; certificates that failed to load are loaded again.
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

  // The certificate stored at `certificatePath`: the cached object when
  // `files` (null when a file could not be examined) are unchanged, with
  // status 0; otherwise a new object and the status of its LoadFromStore.
  CertificateCache::Loaded LoadStored(const tav::NarrowString& certificatePath, const tav::NarrowString& keyPath,
                                      const tav::NarrowString& passwordPath, const CertificateCache::Files* files,
                                      int32_t& status) const;

  // Whether this population, which the watch vouches for, would give what
  // the last one gave; the caller holds the store mutex.
  bool RepeatsLastPopulation(const timespec& start) KA_REQUIRES(mutex_);

  // What a population made of one listed certificate.
  struct EntryLoad {
    CertificateCache::Loaded certificate;  // empty when its load failed
    int32_t status = 0;
    uint32_t bytes = 0;  // what the used bytes count for it
    bool taken = false;  // taken over from the cache, as the watch vouched
    bool cached = false;  // in the cache for the next population
  };
  // The population of one listed trusted or client certificate; `vouched`
  // when the watch vouches for its files. Raises what examining them raises.
  EntryLoad LoadTrusted(const ListedFile& entry, const DirectoryExaminer& directory, CertificateCache& next,
                        bool inPlace, bool vouched, const timespec& start) KA_REQUIRES(mutex_);
  EntryLoad LoadClient(const ListedFile& entry, const DirectoryExaminer& directory, CertificateCache& next,
                       bool inPlace, bool vouched, const timespec& start) KA_REQUIRES(mutex_);

  // The population that examines every listed certificate the watch does
  // not vouch for.
  int32_t PopulateAll(const timespec& start, bool quiet, uint64_t reloads) KA_REQUIRES(mutex_);
  // The population that, while the watch vouches for everything but the
  // expected names, looks only at those and at the certificates that the
  // last population could not cache; false, with nothing changed, when it
  // cannot be told so.
  bool PopulateChanged(const timespec& start, uint64_t reloads, int32_t& status) KA_REQUIRES(mutex_);
  // The listed indexes of `listing` (of `directory`) that PopulateChanged
  // loads afresh: the expected names and those in `rechecked`, ascending.
  std::vector<size_t> IndexesToLoad(const DirectoryListing& listing, const tav::NarrowString& directory,
                                    const std::vector<std::string>& rechecked, bool client) const;
  void SweepChanged(const std::vector<const tav::NarrowString*>& loadedAfresh, CertificateCache& next)
      KA_REQUIRES(mutex_);
  // Records what a complete population left.
  void CompletePopulation(uint64_t reloads, bool everyOneCached, bool changesOnly);

  CertificateCache::Loaded TakeCached(CertificateCache& next, bool inPlace, const tav::NarrowString& path,
                                      CertificateCache::Files& files) KA_REQUIRES(mutex_);
  // The entry's certificate taken over as TakeCached does when `vouched`
  // (`files` then its files); otherwise, or when the cache has none, an
  // EntryLoad whose certificate is empty.
  EntryLoad TakeVouched(const ListedFile& entry, CertificateCache& next, bool inPlace, bool vouched,
                        CertificateCache::Files& files) KA_REQUIRES(mutex_);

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
  // Whether the last complete population took or cached every certificate
  // it listed, none failing, and the versions of its listings.
  bool lastPopulationCached_ = false;
  uint64_t lastListings_[2] = {0, 0};
  // Parallel to certificates_: the bytes each counts. The first
  // trustedListed_ are the trusted directory's.
  std::vector<uint32_t> listedBytes_;
  size_t trustedListed_ = 0;
  // Whether the list of the last complete population holds every listed
  // certificate in listing order, so that PopulateChanged may mend it, and
  // the certificates of each directory that it listed without caching them.
  bool changesOnly_ = false;
  std::vector<std::string> rechecked_[2];
  // tCertificateInfo::ReloadCount when the last complete population began.
  uint64_t reloadsBeforeLastPopulation_ = 0;
  // Where the last look for leftovers in the trusted and the client
  // directory left the watch's logs; a later look needs to read only the
  // names reported since.
  ChangeWatch::Mark leftoverMarks_[2];
  // The trusted directory's links as the last rebuild left them.
  TrustedLinkKeeper trustedLinks_{watch_};
};

}  // namespace ka::credbox
