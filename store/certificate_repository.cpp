#include "store/certificate_repository.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <openssl/ssl.h>
#include <unistd.h>
#include <vector>

#include "store/certificate_info.h"
#include "store/directory_listing.h"
#include "store/file_identity.h"
#include "store/store_directories.h"
#include "store/store_files.h"
#include "store/store_status.h"
#include "store/trusted_links.h"
#include "tav/debug_check.h"
#include "tav/osdep/file_system.h"
#include "tav/osdep/guid_generator.h"
#include "tav/osdep/path.h"
#include "tav/osdep/retry_on_eintr.h"

namespace ka::credbox {

using tav::Guid;
using tav::NarrowString;
using tav::RefCountedPtr;
using tav::WideString;
using tav::osdep::GetFileSize;
using tav::osdep::MutexLock;

namespace {

// OpenSSL 3.0 initialises itself on first use; the check stays so that a
// library that cannot create a context is still initialised as before.
// SSLv23_method and SSL_library_init are macros for TLS_method and
// OPENSSL_init_ssl there.
void EnsureOpensslReady() {
  if (SSL_CTX* context = SSL_CTX_new(SSLv23_method())) {
    SSL_CTX_free(context);
    return;
  }
  std::printf("Initializing OpenSSL in cert repository");
  static_cast<void>(SSL_library_init());
}

NarrowString IdText(const Guid& id) { return NarrowString(id.ToString()); }

// The size of a stored file, taken by the stat that also gives its identity.
// When it cannot be examined, GetFileSize raises the PosixError that the
// population has always raised there; should it answer after all, its size
// counts and the certificate is loaded afresh (`examined` false). A listed
// file is sized under its listed name, `listed`.
uint32_t ExamineStoredFile(const DirectoryExaminer& directory, const NarrowString& path, FileIdentity& identity,
                           bool& examined, const ListedFile* listed = nullptr) {
  if (directory.Read(path, identity)) return static_cast<uint32_t>(identity.size);
  examined = false;
  return static_cast<uint32_t>(GetFileSize(listed ? Wide(*listed) : WideString(path)));
}

// The bytes a population counts, published when it ends (also by an
// exception, with what was counted so far), so that GetUsedBytes on another
// thread sees the total of one population, never a sum in progress.
class UsedBytesCount {
public:
  explicit UsedBytesCount(std::atomic<uint32_t>& published) : published_(published) {}
  ~UsedBytesCount() { published_.store(count_, std::memory_order_relaxed); }
  UsedBytesCount(const UsedBytesCount&) = delete;
  UsedBytesCount& operator=(const UsedBytesCount&) = delete;

  // 32-bit sums, as the store has always counted.
  void Add(uint32_t bytes) { count_ += bytes; }

private:
  std::atomic<uint32_t>& published_;
  uint32_t count_ = 0;
};

// Keeps a loaded certificate for the next population, unless its load
// printed something that a reload must print again (false then). An object
// taken over from the cache was silent when it went in and has not been
// loaded since.
bool Remember(CertificateCache& cache, const NarrowString& path, const CertificateCache::Files& files,
              const CertificateCache::Loaded& certificate) {
  if (certificate.info->LastLoadPrinted()) return false;
  cache.Add(path, files, certificate);
  return true;
}

// False, with errno, when the name could not be removed.
bool Unlink(const NarrowString& path) {
  return tav::osdep::RetryOnEintr([&] { return ::unlink(path.CStr()); }) == 0;
}

}  // namespace

tCertificateRepository::tCertificateRepository()
    : mutex_(WideString(L"CertificateRepositoryMutex")) {
  EnsureOpensslReady();
  MutexLock hold(mutex_);
  RemoveLeftovers();
  Populate();
}

tCertificateRepository::~tCertificateRepository() {
  // The cache lets go first, so that the objects go in list order, before
  // the mutex (declared first).
  cache_.Clear();
  for (RefCountedPtr<ICertificateInfo>& certificate : certificates_) certificate = nullptr;
}

void tCertificateRepository::Lock() { mutex_.Lock(); }

void tCertificateRepository::Unlock() { mutex_.Unlock(); }

const RefCountedPtr<ICertificateInfo>* tCertificateRepository::CertificatesBegin() const {
  return certificates_.data();
}

const RefCountedPtr<ICertificateInfo>* tCertificateRepository::CertificatesEnd() const {
  return certificates_.data() + certificates_.size();
}

RefCountedPtr<ICertificateInfo> tCertificateRepository::FindCertificate(const Guid& id) const {
  for (const RefCountedPtr<ICertificateInfo>& certificate : certificates_)
    if (certificate->GetId() == id) return certificate;
  return nullptr;
}

const NarrowString& tCertificateRepository::GetTrustedDirectory() const {
  return GetStoreTrustedDirectory();
}

const NarrowString& tCertificateRepository::GetClientDirectory() const {
  return GetStoreClientDirectory();
}

const NarrowString& tCertificateRepository::GetPacDirectory() const {
  return GetStorePacDirectory();
}

void* tCertificateRepository::GetInterfaceLibrary() { return nullptr; }

// A certificate whose files are unchanged since an earlier population is
// taken over from it (status 0, as its load gave then); every other one is
// loaded afresh. Sizes, statuses, messages and exceptions are those of a
// population that loads everything: the files are examined in the same
// order, and a file that cannot be examined raises through GetFileSize.
// Each file is examined before it is loaded, so that one changed during
// the load has another identity at the next population and is loaded again.
int32_t tCertificateRepository::Populate() {
  KA_DEBUG_CHECK(mutex_.IsHeldByCurrentThread());
  const NarrowString& trustedDirectory = GetTrustedDirectory();
  const NarrowString& clientDirectory = GetClientDirectory();
  // Before any file is examined (store/file_identity.h, store/change_watch.h).
  const timespec start = StartOfIdentityTick();
  bool cacheKept = cache_.HasCurrentCredentials();
  if (!cacheKept) cache_.Clear();
  // Files the watch vouches for are taken as the last complete population
  // saw them; a population that did not complete vouches for nothing.
  bool quiet = watch_.Quiet(trustedDirectory, clientDirectory) && lastPopulationCompleted_;
  if (quiet && cacheKept && RepeatsLastPopulation(start)) return kStatusOk;
  lastPopulationCompleted_ = false;
  lastPopulationCached_ = false;
  UsedBytesCount used(usedBytes_);
  for (RefCountedPtr<ICertificateInfo>& certificate : certificates_) certificate = nullptr;
  certificates_.clear();
  // Whether every listed certificate ends up in the cache, loaded without
  // a failure.
  bool everyOneCached = true;
  const ChangeWatch* vouching = quiet ? &watch_ : nullptr;
  // Replaces the cache once the whole population has run; after an
  // exception the cache of the last complete one stays. While the watch
  // vouches, the entries of unchanged files stay where they are and only
  // what was loaded afresh goes through `next`.
  bool inPlace = quiet && cache_.HasCurrentCredentials();
  CertificateCache next;

  // A certificate joins the list only once it has loaded, so that an
  // exception from a load never leaves a half-filled object in it.
  int32_t status = kStatusOk;
  DirectoryExaminer trusted(trustedDirectory);
  for (const ListedFile& entry : trustedListing_.List(trustedDirectory, kTrustedSuffix, start, vouching)) {
    const NarrowString& name = entry.path;
    if (!EndsWith(name, kTrustedSuffix)) continue;
    CertificateCache::Files files;
    bool examined = true;
    // Taken over into the next cache as it is.
    CertificateCache::Loaded certificate;
    if (quiet && !watch_.WasExpected(name)) certificate = TakeCached(next, inPlace, name, files);
    bool taken = static_cast<bool>(certificate.object);
    if (taken) {
      status = kStatusOk;
    } else {
      examined = trusted.Read(name, files.certificate);
      certificate = LoadStored(name, NarrowString(), NarrowString(), examined ? &files : nullptr, status);
    }
    // A file that vanished since the listing raises here, after its load
    // failed, as it always did.
    used.Add(examined ? static_cast<uint32_t>(files.certificate.size)
                      : static_cast<uint32_t>(GetFileSize(Wide(entry))));
    if (status != kStatusOk) {
      everyOneCached = false;
      continue;
    }
    certificates_.push_back(certificate.object);
    if (!taken && examined && ChangedBefore(files.certificate, start))
      everyOneCached &= Remember(next, name, files, certificate);
    else if (!taken)
      everyOneCached = false;
  }

  DirectoryExaminer client(clientDirectory);
  for (const ListedFile& entry : clientListing_.List(clientDirectory, kClientSuffix, start, vouching)) {
    const NarrowString& name = entry.path;
    if (!EndsWith(name, kClientSuffix)) continue;
    const NarrowString& keyPath = entry.keyPath;
    const NarrowString& passwordPath = entry.passwordPath;
    CertificateCache::Files files;
    bool examined = true;
    bool vouched = quiet && !watch_.WasExpected(name) && !watch_.WasExpected(keyPath) &&
                   !watch_.WasExpected(passwordPath);
    CertificateCache::Loaded certificate;
    if (vouched) certificate = TakeCached(next, inPlace, name, files);
    bool taken = static_cast<bool>(certificate.object);
    uint32_t certificateSize = static_cast<uint32_t>(files.certificate.size);
    uint32_t keySize = static_cast<uint32_t>(files.key.size);
    uint32_t passwordSize = static_cast<uint32_t>(files.password.size);
    if (taken) {
      status = kStatusOk;
    } else {
      certificateSize = ExamineStoredFile(client, name, files.certificate, examined, &entry);
      keySize = ExamineStoredFile(client, keyPath, files.key, examined);
      passwordSize = ExamineStoredFile(client, passwordPath, files.password, examined);
      certificate = LoadStored(name, keyPath, passwordPath, examined ? &files : nullptr, status);
    }
    if (status != kStatusOk) {
      std::printf("Fatal status %d populating %ls\n", status, Wide(entry).CStr());
      everyOneCached = false;
      continue;
    }
    used.Add(certificateSize + keySize + passwordSize);
    certificates_.push_back(certificate.object);
    if (!taken && examined && ChangedBefore(files.certificate, start) && ChangedBefore(files.key, start) &&
        ChangedBefore(files.password, start))
      everyOneCached &= Remember(next, name, files, certificate);
    else if (!taken)
      everyOneCached = false;
  }

  if (inPlace) {
    cache_.Sweep();
    cache_.Merge(next);
  } else {
    cache_.Swap(next);
  }
  lastPopulationCompleted_ = true;
  lastPopulationCached_ = everyOneCached;
  lastListings_[0] = trustedListing_.Version();
  lastListings_[1] = clientListing_.Version();
  return status;
}

// A population that the watch vouches for, with nothing expected, over the
// same listings as the last complete one, which took or cached every
// certificate without a failure, takes every one of them over again: the
// same objects in the same order, the same bytes, status 0. The listings
// are still asked for, since they also answer for the process's user and
// locale.
bool tCertificateRepository::RepeatsLastPopulation(const timespec& start) {
  if (!lastPopulationCached_ || !watch_.Expected().empty() || !cache_.NoneLoadedAgain()) return false;
  trustedListing_.List(GetTrustedDirectory(), kTrustedSuffix, start, &watch_);
  clientListing_.List(GetClientDirectory(), kClientSuffix, start, &watch_);
  return trustedListing_.Version() == lastListings_[0] && clientListing_.Version() == lastListings_[1];
}

// A certificate the watch vouches for, kept in the cache (`inPlace`) or
// moved into the next one.
CertificateCache::Loaded tCertificateRepository::TakeCached(CertificateCache& next, bool inPlace,
                                                            const NarrowString& path, CertificateCache::Files& files) {
  return inPlace ? cache_.Keep(path, files) : next.TakeFrom(cache_, path, files);
}

CertificateCache::Loaded tCertificateRepository::LoadStored(const NarrowString& certificatePath,
                                                            const NarrowString& keyPath,
                                                            const NarrowString& passwordPath,
                                                            const CertificateCache::Files* files,
                                                            int32_t& status) const {
  if (files) {
    if (CertificateCache::Loaded known = cache_.Find(certificatePath, *files); known.object) {
      status = kStatusOk;
      return known;
    }
  }
  auto* fresh = new tCertificateInfo();
  CertificateCache::Loaded certificate{RefCountedPtr<ICertificateInfo>(fresh), fresh};
  status = fresh->LoadFromStore(certificatePath, keyPath, passwordPath);
  return certificate;
}

// Every leftover that was there when a directory was last read went then;
// while the watch has seen every change since, a new one can only be among
// the names it reported. A look that left something behind is no mark.
void tCertificateRepository::RemoveLeftovers() {
  KA_DEBUG_CHECK(mutex_.IsHeldByCurrentThread());
  const NarrowString* directories[] = {&GetTrustedDirectory(), &GetClientDirectory()};
  std::vector<std::string> changed;
  for (size_t i = 0; i < 2; ++i) {
    ChangeWatch::Mark& mark = leftoverMarks_[i];
    bool complete = watch_.ChangedSince(*directories[i], mark, changed)
                        ? RemovePartialLeftovers(*directories[i], changed)
                        : RemovePartialLeftovers(*directories[i]);
    if (!complete) mark = ChangeWatch::Mark();
  }
}

int32_t tCertificateRepository::RebuildTrustedLinks() {
  KA_DEBUG_CHECK(mutex_.IsHeldByCurrentThread());
  return trustedLinks_.Rebuild(GetTrustedDirectory(), CertificatesBegin(), CertificatesEnd());
}

void tCertificateRepository::GenerateUniqueId(Guid& out) {
  MutexLock hold(mutex_);
  Guid id;
  do {
    id = tav::osdep::GenerateGuid();
  } while (FindCertificate(id));
  out = id;
}

bool tCertificateRepository::FitsBudget(uint64_t bytes) const {
  KA_DEBUG_CHECK(mutex_.IsHeldByCurrentThread());
  // In 64 bits: a source of 4 GiB or more must not wrap to a small size.
  uint64_t total = uint64_t{usedBytes_.load(std::memory_order_relaxed)} + bytes;
  if (total <= kStoreBudgetBytes) return true;
  std::printf("Can't fit certificate+key+password on disk!  We'd be at %llu / %llu bytes used!\n",
              static_cast<unsigned long long>(total),
              static_cast<unsigned long long>(kStoreBudgetBytes));
  return false;
}

// An import runs under the store mutex from its budget check on: the files
// are written under it, together with the reload and the link rebuild, so
// that no other process's population sees a half written certificate (and
// fails, or relinks the trusted directory without it), and no other
// process's import fills the room that the check found. The budget is
// judged after a population, because another process may have imported
// since this one last loaded the store; certificates whose files did not
// change are taken over, which keeps that cheap, and its status does not
// matter there. Guards are declared after the lock: a file they remove goes
// while the lock is still held.
int32_t tCertificateRepository::AddTrustedCertificate(const NarrowString& sourcePath, Guid& id) {
  auto size = static_cast<uint64_t>(GetFileSize(WideString(sourcePath)));
  MutexLock hold(mutex_);
  RemoveLeftovers();
  Populate();
  if (!FitsBudget(size)) return kStatusOverBudget;

  RefCountedPtr<tCertificateInfo> candidate(new tCertificateInfo());
  int32_t status = candidate->LoadForImport(sourcePath, NarrowString(), NarrowString());
  // A certificate that parsed but is no CA has also failed the key check
  // that a client certificate gets (there is no key here); what is wrong is
  // its type, so that is what the caller hears.
  if (candidate->GetType() == kCertificateTypeClient) {
    std::puts("Client certificate specified in Trusted certificate method!");
    return kStatusWrongCertificateType;
  }
  if (status != kStatusOk) return status;
  if (candidate->GetCertificateFormat() == kFileFormatPem) {
    status = CheckSingleCertificate(sourcePath);
    if (status != kStatusOk) return status;
  }

  GenerateUniqueId(id);
  FileRemovalGuard stored(GetTrustedDirectory() + IdText(id) + kTrustedSuffix);
  FileRemovalGuard partial(PartialPath(stored.Path()));
  // The file written here changes under the watch; the population examines
  // it afresh (its links are no file a population reads).
  watch_.Expect(stored.Path());
  watch_.Expect(PartialPath(stored.Path()));
  int32_t format = candidate->GetCertificateFormat();
  bool created = false;
  status = StorePartialFile(kStoredTrustedCertificate, format, sourcePath, stored.Path(), &created);
  if (created) partial.Arm();
  if (status != kStatusOk || !created) return status;
  // The CA is linked before it is listed, so that no moment leaves it
  // listed without a link (store/trusted_links.h).
  NarrowString link;
  status = LinkAhead(GetTrustedDirectory(), candidate->GetSubjectNameHash(), stored.Path(), link);
  if (status != kStatusOk) return status;
  FileRemovalGuard linkAhead(link);
  linkAhead.Arm();
  status = PublishPartialFile(format, stored.Path());
  if (status != kStatusOk) return status;
  stored.Arm();

  // The rebuild flushes the directory, with the new file's name in it;
  // without a rebuild that flush is made here.
  OfferImported(*candidate, id, stored.Path(), NarrowString(), NarrowString());
  status = Populate();
  if (status == kStatusOk)
    status = RebuildTrustedLinks();
  else
    SyncStoreDirectory(GetTrustedDirectory());
  stored.Disarm();
  linkAhead.Disarm();
  return status;
}

int32_t tCertificateRepository::AddClientCertificate(const NarrowString& certificatePath,
                                                     const NarrowString& keyPath,
                                                     const NarrowString& password, Guid& id) {
  auto size = static_cast<uint64_t>(GetFileSize(WideString(certificatePath)));
  if (!keyPath.IsEmpty()) size += static_cast<uint64_t>(GetFileSize(WideString(keyPath)));
  size += password.Length();
  MutexLock hold(mutex_);
  RemoveLeftovers();
  Populate();
  if (!FitsBudget(size)) return kStatusOverBudget;

  RefCountedPtr<tCertificateInfo> candidate(new tCertificateInfo());
  int32_t status = candidate->LoadForImport(certificatePath, keyPath, password);
  if (status != kStatusOk) return status;
  if (candidate->GetType() != kCertificateTypeClient) return kStatusWrongCertificateType;

  GenerateUniqueId(id);
  FileRemovalGuard storedCertificate(GetClientDirectory() + IdText(id) + kClientSuffix);
  NarrowString keyDestination;
  NarrowString passwordDestination;
  GetCompanionPaths(storedCertificate.Path(), keyDestination, passwordDestination);
  FileRemovalGuard storedKey(keyDestination);
  FileRemovalGuard storedPassword(passwordDestination);
  // The files written here change under the watch; the population
  // examines them afresh.
  watch_.Expect(storedCertificate.Path());
  watch_.Expect(PartialPath(storedCertificate.Path()));
  watch_.Expect(keyDestination);
  watch_.Expect(passwordDestination);

  // The certificate is written under a hidden name and takes its own name
  // only after its companions are complete: a killed import leaves nothing
  // that a population lists and trips over.
  FileRemovalGuard partialCertificate(PartialPath(storedCertificate.Path()));
  bool created = false;
  status = StorePartialFile(kStoredClientCertificate, candidate->GetCertificateFormat(), certificatePath,
                            storedCertificate.Path(), &created);
  if (created) partialCertificate.Arm();
  if (status == kStatusOk) {
    status = StoreCertificateFile(kStoredPrivateKey, candidate->GetKeyFormat(), keyPath, keyDestination,
                                  &created);
    if (created) storedKey.Arm();
  }
  if (status == kStatusOk) {
    status = WritePasswordFile(passwordDestination, password);
    if (status == kStatusOk) storedPassword.Arm();
  }
  if (status == kStatusOk) {
    status = PublishPartialFile(candidate->GetCertificateFormat(), storedCertificate.Path());
    if (status == kStatusOk) storedCertificate.Arm();
  }
  // One flush puts the three names on the disk; their data already is.
  if (status == kStatusOk) status = SyncStoreDirectory(GetClientDirectory());
  if (status != kStatusOk) return status;

  OfferImported(*candidate, id, storedCertificate.Path(), keyDestination, passwordDestination);
  status = Populate();
  storedCertificate.Disarm();
  storedKey.Disarm();
  storedPassword.Disarm();
  return status;
}

// The store mutex is held from the writing of the files through the
// population, so the files examined here are the ones the population finds
// (a writer that ignores the mutex is seen as ever: a changed identity).
void tCertificateRepository::OfferImported(const tCertificateInfo& candidate, const Guid& id,
                                           const NarrowString& certificatePath, const NarrowString& keyPath,
                                           const NarrowString& passwordPath) {
  if (!cache_.HasCurrentCredentials() || candidate.LastLoadPrinted()) return;
  CertificateCache::Files files;
  if (!ReadFileIdentity(certificatePath, files.certificate)) return;
  // A trusted certificate has no companions; their identities stay empty,
  // as a population records them.
  bool client = candidate.GetType() == kCertificateTypeClient;
  if (client && (!ReadFileIdentity(keyPath, files.key) || !ReadFileIdentity(passwordPath, files.password))) return;
  if (RefCountedPtr<tCertificateInfo> stored = candidate.StoredCopy(id, certificatePath, keyPath, passwordPath))
    cache_.Add(certificatePath, files, CertificateCache::Loaded{RefCountedPtr<ICertificateInfo>(stored.Get()), stored.Get()});
}

int32_t tCertificateRepository::RemoveCertificate(const Guid& id) {
  MutexLock hold(mutex_);
  RemoveLeftovers();
  RefCountedPtr<ICertificateInfo> certificate = FindCertificate(id);
  if (!certificate) {
    std::puts("Certificate not found");
    return kStatusNotFound;
  }
  NarrowString certificatePath = certificate->GetCertificatePath();
  NarrowString keyPath = certificate->GetKeyPath();
  NarrowString passwordPath = certificate->GetPasswordPath();
  CertificateType type = certificate->GetType();

  // The names removed here change under the watch; the population looks
  // at them afresh.
  watch_.Expect(certificatePath);
  if (!keyPath.IsEmpty()) watch_.Expect(keyPath);
  if (!passwordPath.IsEmpty()) watch_.Expect(passwordPath);

  // The listed file first, so that a process killed in between leaves
  // companions that no population looks for, never a ".client.pem" without
  // its key. When it cannot go, neither do they, and the caller hears it;
  // a name that is already gone is no failure.
  if (!Unlink(certificatePath) && errno != ENOENT) {
    std::printf("Failed to remove certificate file at '%s': %s\n", certificatePath.CStr(), std::strerror(errno));
    return kStatusGeneralFailure;
  }
  if (!passwordPath.IsEmpty()) Unlink(passwordPath);
  if (!keyPath.IsEmpty()) Unlink(keyPath);

  // One flush of the directory makes the removal durable: the link rebuild
  // flushes the trusted one.
  bool trusted = type == kCertificateTypeTrusted;
  int32_t flushed = trusted ? kStatusOk : SyncStoreDirectory(GetClientDirectory());
  int32_t status = Populate();
  if (trusted) status = RebuildTrustedLinks();
  return flushed != kStatusOk ? flushed : status;
}

}  // namespace ka::credbox
