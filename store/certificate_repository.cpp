#include "store/certificate_repository.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <openssl/ssl.h>
#include <unistd.h>
#include <vector>

#include "store/byte_text.h"
#include "store/certificate_bytes.h"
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
  explicit UsedBytesCount(std::atomic<uint32_t>& published, uint32_t count = 0)
      : published_(published), count_(count) {}
  ~UsedBytesCount() { published_.store(count_, std::memory_order_relaxed); }
  UsedBytesCount(const UsedBytesCount&) = delete;
  UsedBytesCount& operator=(const UsedBytesCount&) = delete;

  // 32-bit sums, as the store has always counted.
  void Add(uint32_t bytes) { count_ += bytes; }
  void Subtract(uint32_t bytes) { count_ -= bytes; }
  void Reset(uint32_t bytes) { count_ = bytes; }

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

// At most this many certificates that a population could not cache (their
// files changed within its clock tick, or their load printed) leave the
// next population free to look only at the changed names.
constexpr size_t kMostRechecked = 16;

// Whether the watch vouches for a listed client certificate's files, none
// of which this process announced.
bool Vouched(const ChangeWatch& watch, const ListedFile& entry) {
  return !watch.WasExpected(entry.path) && !watch.WasExpected(entry.keyPath) &&
         !watch.WasExpected(entry.passwordPath);
}

// Whether `before` entries changed by `edits` become `after`.
bool EditsLeadTo(size_t before, const std::vector<ListingEdit>& edits, size_t after) {
  size_t count = before;
  for (const ListingEdit& edit : edits) {
    if (edit.index > count || (!edit.inserted && edit.index == count)) return false;
    count = edit.inserted ? count + 1 : count - 1;
  }
  return count == after;
}

// Applies a listing's edits to the part of the list (and of its parallel
// bytes) that begins at `offset`: an inserted entry gets an empty place,
// which the population then fills; a removed one gives up its bytes.
void ApplyEdits(const std::vector<ListingEdit>& edits, size_t offset,
                std::vector<RefCountedPtr<ICertificateInfo>>& list, std::vector<uint32_t>& bytes,
                UsedBytesCount& used) {
  for (const ListingEdit& edit : edits) {
    auto at = static_cast<ptrdiff_t>(offset + edit.index);
    if (edit.inserted) {
      list.insert(list.begin() + at, nullptr);
      bytes.insert(bytes.begin() + at, 0);
    } else {
      used.Subtract(bytes[static_cast<size_t>(at)]);
      list.erase(list.begin() + at);
      bytes.erase(bytes.begin() + at);
    }
  }
}

// False, with errno, when the name could not be removed.
bool Unlink(const NarrowString& path) {
  return tav::osdep::RetryOnEintr([&] { return ::unlink(path.CStr()); }) == 0;
}

}  // namespace

tCertificateRepository::tCertificateRepository()
    : mutex_(WideString(L"CertificateRepositoryMutex")) {
  CheckStoreDirectories();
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
  // Before any file is examined (store/file_identity.h, store/change_watch.h).
  const timespec start = StartOfIdentityTick();
  // Before any object is looked at: a reload from now on is seen next time.
  const uint64_t reloads = tCertificateInfo::ReloadCount();
  bool cacheKept = cache_.HasCurrentCredentials();
  if (!cacheKept) cache_.Clear();
  // Files the watch vouches for are taken as the last complete population
  // saw them; a population that did not complete vouches for nothing.
  bool quiet = watch_.Quiet(GetTrustedDirectory(), GetClientDirectory()) && lastPopulationCompleted_;
  if (quiet && cacheKept) {
    if (RepeatsLastPopulation(start)) return kStatusOk;
    int32_t status = kStatusOk;
    if (changesOnly_ && reloads == reloadsBeforeLastPopulation_ && PopulateChanged(start, reloads, status))
      return status;
  }
  return PopulateAll(start, quiet, reloads);
}

tCertificateRepository::EntryLoad tCertificateRepository::TakeVouched(const ListedFile& entry, CertificateCache& next,
                                                                      bool inPlace, bool vouched,
                                                                      CertificateCache::Files& files) {
  EntryLoad load;
  if (vouched) load.certificate = TakeCached(next, inPlace, entry.path, files);
  load.taken = static_cast<bool>(load.certificate.object);
  return load;
}

tCertificateRepository::EntryLoad tCertificateRepository::LoadTrusted(const ListedFile& entry,
                                                                      const DirectoryExaminer& directory,
                                                                      CertificateCache& next, bool inPlace,
                                                                      bool vouched, const timespec& start) {
  const NarrowString& name = entry.path;
  CertificateCache::Files files;
  EntryLoad load = TakeVouched(entry, next, inPlace, vouched, files);
  bool examined = true;
  if (!load.taken) {
    examined = directory.Read(name, files.certificate);
    load.certificate = LoadStored(name, NarrowString(), NarrowString(), examined ? &files : nullptr, load.status);
  }
  // A file that vanished since the listing raises here, after its load
  // failed, as it always did.
  load.bytes = examined ? static_cast<uint32_t>(files.certificate.size)
                        : static_cast<uint32_t>(GetFileSize(Wide(entry)));
  if (load.status != kStatusOk) return load;
  load.cached = load.taken || (examined && ChangedBefore(files.certificate, start) &&
                               Remember(next, name, files, load.certificate));
  return load;
}

tCertificateRepository::EntryLoad tCertificateRepository::LoadClient(const ListedFile& entry,
                                                                     const DirectoryExaminer& directory,
                                                                     CertificateCache& next, bool inPlace,
                                                                     bool vouched, const timespec& start) {
  const NarrowString& name = entry.path;
  CertificateCache::Files files;
  EntryLoad load = TakeVouched(entry, next, inPlace, vouched, files);
  bool examined = true;
  uint32_t certificateSize = static_cast<uint32_t>(files.certificate.size);
  uint32_t keySize = static_cast<uint32_t>(files.key.size);
  uint32_t passwordSize = static_cast<uint32_t>(files.password.size);
  if (!load.taken) {
    certificateSize = ExamineStoredFile(directory, name, files.certificate, examined, &entry);
    keySize = ExamineStoredFile(directory, entry.keyPath, files.key, examined);
    passwordSize = ExamineStoredFile(directory, entry.passwordPath, files.password, examined);
    load.certificate = LoadStored(name, entry.keyPath, entry.passwordPath, examined ? &files : nullptr, load.status);
  }
  if (load.status != kStatusOk) {
    std::printf("Fatal status %d populating %ls\n", load.status, Wide(entry).CStr());
    return load;
  }
  load.bytes = certificateSize + keySize + passwordSize;
  load.cached = load.taken || (examined && ChangedBefore(files.certificate, start) &&
                               ChangedBefore(files.key, start) && ChangedBefore(files.password, start) &&
                               Remember(next, name, files, load.certificate));
  return load;
}

int32_t tCertificateRepository::PopulateAll(const timespec& start, bool quiet, uint64_t reloads) {
  const NarrowString& trustedDirectory = GetTrustedDirectory();
  const NarrowString& clientDirectory = GetClientDirectory();
  lastPopulationCompleted_ = false;
  lastPopulationCached_ = false;
  changesOnly_ = false;
  UsedBytesCount used(usedBytes_);
  for (RefCountedPtr<ICertificateInfo>& certificate : certificates_) certificate = nullptr;
  certificates_.clear();
  listedBytes_.clear();
  trustedListed_ = 0;
  for (std::vector<std::string>& rechecked : rechecked_) rechecked.clear();
  // Whether a listed certificate failed to load, or was left out.
  bool failed = false;
  bool skipped = false;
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
    if (!EndsWith(name, kTrustedSuffix)) {
      skipped = true;
      continue;
    }
    EntryLoad load = LoadTrusted(entry, trusted, next, inPlace, quiet && !watch_.WasExpected(name), start);
    status = load.status;
    used.Add(load.bytes);
    if (status != kStatusOk) {
      failed = true;
      continue;
    }
    certificates_.push_back(load.certificate.object);
    listedBytes_.push_back(load.bytes);
    ++trustedListed_;
    if (!load.cached) rechecked_[0].push_back(Bytes(name));
  }

  DirectoryExaminer client(clientDirectory);
  for (const ListedFile& entry : clientListing_.List(clientDirectory, kClientSuffix, start, vouching)) {
    if (!EndsWith(entry.path, kClientSuffix)) {
      skipped = true;
      continue;
    }
    EntryLoad load = LoadClient(entry, client, next, inPlace, quiet && Vouched(watch_, entry), start);
    status = load.status;
    if (status != kStatusOk) {
      failed = true;
      continue;
    }
    used.Add(load.bytes);
    certificates_.push_back(load.certificate.object);
    listedBytes_.push_back(load.bytes);
    if (!load.cached) rechecked_[1].push_back(Bytes(entry.path));
  }

  if (inPlace) {
    cache_.Sweep();
    cache_.Merge(next);
  } else {
    cache_.Swap(next);
  }
  size_t rechecked = rechecked_[0].size() + rechecked_[1].size();
  CompletePopulation(reloads, !failed && rechecked == 0, !failed && !skipped && rechecked <= kMostRechecked);
  return status;
}

// The list of the last population holds every listed certificate in
// listing order, and every one that the last population cached is still
// cached, unloaded since: a population that loads everything would take
// each of those over again, at its place. So only the certificates whose
// files this process announced (store/change_watch.h) and those that could
// not be cached last time are loaded, in listing order, and the list is
// mended at their places: the same list, bytes, status, messages and cache
// as a population of everything, without a look at the others. An
// exception leaves the certificates listed before the one that raised, and
// their bytes, as that population would.
bool tCertificateRepository::PopulateChanged(const timespec& start, uint64_t reloads, int32_t& status) {
  const NarrowString& trustedDirectory = GetTrustedDirectory();
  const NarrowString& clientDirectory = GetClientDirectory();
  std::vector<ListingEdit> edits[2];
  const std::vector<ListedFile>& trustedFiles = trustedListing_.List(trustedDirectory, kTrustedSuffix, start, &watch_);
  bool trustedMended = trustedListing_.TakeEdits(edits[0]);
  const std::vector<ListedFile>& clientFiles = clientListing_.List(clientDirectory, kClientSuffix, start, &watch_);
  bool clientMended = clientListing_.TakeEdits(edits[1]);
  if (!trustedMended || !clientMended || listedBytes_.size() != certificates_.size() ||
      !EditsLeadTo(trustedListed_, edits[0], trustedFiles.size()) ||
      !EditsLeadTo(certificates_.size() - trustedListed_, edits[1], clientFiles.size()))
    return false;
  std::vector<size_t> toLoad[2] = {IndexesToLoad(trustedListing_, trustedDirectory, rechecked_[0], false),
                                   IndexesToLoad(clientListing_, clientDirectory, rechecked_[1], true)};

  // Room for every insertion first, so that no placeholder below is left
  // in the list by a failed allocation.
  size_t inserted = 0;
  for (const std::vector<ListingEdit>& section : edits)
    for (const ListingEdit& edit : section) inserted += edit.inserted ? 1 : 0;
  certificates_.reserve(certificates_.size() + inserted);
  listedBytes_.reserve(listedBytes_.size() + inserted);

  lastPopulationCompleted_ = false;
  lastPopulationCached_ = false;
  changesOnly_ = false;
  UsedBytesCount used(usedBytes_, usedBytes_.load(std::memory_order_relaxed));
  CertificateCache next;
  std::vector<std::string> rechecked[2];
  std::vector<const NarrowString*> loadedAfresh;
  bool failed = false;
  // The bytes of trusted certificates that failed to load: counted, not listed.
  uint32_t unlistedBytes = 0;
  status = kStatusOk;
  const std::vector<ListedFile>* files[2] = {&trustedFiles, &clientFiles};
  const NarrowString* directories[2] = {&trustedDirectory, &clientDirectory};
  for (size_t section = 0; section < 2; ++section) {
    bool client = section == 1;
    size_t offset = client ? trustedListed_ : 0;
    ApplyEdits(edits[section], offset, certificates_, listedBytes_, used);
    if (toLoad[section].empty()) {
      if (!client) trustedListed_ = files[0]->size();
      continue;
    }
    DirectoryExaminer directory(*directories[section]);
    size_t dropped = 0;
    for (size_t index : toLoad[section]) {
      const ListedFile& entry = (*files[section])[index];
      size_t at = offset + index - dropped;
      EntryLoad load;
      try {
        load = client ? LoadClient(entry, directory, next, true, Vouched(watch_, entry), start)
                      : LoadTrusted(entry, directory, next, true, !watch_.WasExpected(entry.path), start);
      } catch (...) {
        // Left as a population of everything leaves it: what was listed
        // before this certificate.
        certificates_.erase(certificates_.begin() + static_cast<ptrdiff_t>(at), certificates_.end());
        listedBytes_.erase(listedBytes_.begin() + static_cast<ptrdiff_t>(at), listedBytes_.end());
        uint32_t counted = unlistedBytes;
        for (uint32_t bytes : listedBytes_) counted += bytes;
        used.Reset(counted);
        throw;
      }
      if (!load.taken) loadedAfresh.push_back(&entry.path);
      used.Subtract(listedBytes_[at]);
      if (!client) used.Add(load.bytes);
      if (index + 1 == files[section]->size()) status = load.status;
      if (load.status != kStatusOk) {
        if (!client) unlistedBytes += load.bytes;
        certificates_.erase(certificates_.begin() + static_cast<ptrdiff_t>(at));
        listedBytes_.erase(listedBytes_.begin() + static_cast<ptrdiff_t>(at));
        ++dropped;
        failed = true;
        continue;
      }
      if (client) used.Add(load.bytes);
      certificates_[at] = load.certificate.object;
      listedBytes_[at] = load.bytes;
      if (!load.cached) rechecked[section].push_back(Bytes(entry.path));
    }
    if (!client) trustedListed_ = files[0]->size() - dropped;
  }
  // Every place an insertion made is filled or gone.
  KA_DEBUG_CHECK(std::find(certificates_.begin(), certificates_.end(), nullptr) == certificates_.end());
  // The status is that of the last listed certificate: 0 when it was taken over.
  if (!clientFiles.empty() && (toLoad[1].empty() || toLoad[1].back() + 1 != clientFiles.size())) status = kStatusOk;
  if (clientFiles.empty() && (toLoad[0].empty() || toLoad[0].back() + 1 != trustedFiles.size())) status = kStatusOk;

  SweepChanged(loadedAfresh, next);
  rechecked_[0].swap(rechecked[0]);
  rechecked_[1].swap(rechecked[1]);
  size_t count = rechecked_[0].size() + rechecked_[1].size();
  CompletePopulation(reloads, !failed && count == 0, !failed && count <= kMostRechecked);
  return true;
}

// The cache as a sweep after a population of everything would leave it:
// what was loaded afresh or is no longer listed goes, and what was
// remembered now comes in.
void tCertificateRepository::SweepChanged(const std::vector<const NarrowString*>& loadedAfresh,
                                          CertificateCache& next) {
  for (const NarrowString* path : loadedAfresh) cache_.Erase(*path);
  for (const std::string& path : watch_.Expected()) {
    size_t index = 0;
    if (!trustedListing_.IndexOf(path.c_str(), index) && !clientListing_.IndexOf(path.c_str(), index))
      cache_.Erase(NarrowString(path.c_str()));
  }
  cache_.Merge(next);
}

std::vector<size_t> tCertificateRepository::IndexesToLoad(const DirectoryListing& listing,
                                                          const NarrowString& directory,
                                                          const std::vector<std::string>& rechecked,
                                                          bool client) const {
  std::vector<size_t> indexes;
  auto add = [&](const std::string& path) {
    size_t index = 0;
    if (listing.IndexOf(path.c_str(), index)) indexes.push_back(index);
  };
  for (const std::string& path : watch_.Expected()) {
    if (!IsEntryOf(path, std::string_view(directory.CStr(), directory.Length()))) continue;
    if (!client) {
      if (EndsWithBytes(path, kTrustedSuffix)) add(path);
    } else if (EndsWithBytes(path, kClientSuffix)) {
      add(path);
    } else {
      // A changed companion: its certificate is loaded again.
      for (const char* companion : {kKeySuffix, kPasswordSuffix})
        if (EndsWithBytes(path, companion)) add(path.substr(0, path.size() - std::strlen(companion)) + kClientSuffix);
    }
  }
  for (const std::string& path : rechecked) add(path);
  std::sort(indexes.begin(), indexes.end());
  indexes.erase(std::unique(indexes.begin(), indexes.end()), indexes.end());
  return indexes;
}

void tCertificateRepository::CompletePopulation(uint64_t reloads, bool everyOneCached, bool changesOnly) {
  std::vector<ListingEdit> discarded;
  // Edits made up to here are in the list.
  trustedListing_.TakeEdits(discarded);
  clientListing_.TakeEdits(discarded);
  lastPopulationCompleted_ = true;
  lastPopulationCached_ = everyOneCached;
  changesOnly_ = changesOnly;
  reloadsBeforeLastPopulation_ = reloads;
  lastListings_[0] = trustedListing_.Version();
  lastListings_[1] = clientListing_.Version();
}

// A population that the watch vouches for, with nothing expected, over the
// same listings as the last complete one, which took or cached every
// certificate without a failure, takes every one of them over again: the
// same objects in the same order, the same bytes, status 0. The listings
// are still asked for, since they also answer for the process's user and
// locale. No object loaded again since that population began leaves every
// cached one as it was.
bool tCertificateRepository::RepeatsLastPopulation(const timespec& start) {
  if (!lastPopulationCached_ || !watch_.Expected().empty()) return false;
  if (tCertificateInfo::ReloadCount() != reloadsBeforeLastPopulation_ && !cache_.NoneLoadedAgain()) return false;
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
                        ? FinishCutShortOperations(*directories[i], changed)
                        : FinishCutShortOperations(*directories[i]);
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
  // The source is opened once: its size is judged before it is read, and
  // the bytes read are the ones checked and stored.
  SourceFile source(sourcePath);
  source.RequireExisting();
  MutexLock hold(mutex_);
  RemoveLeftovers();
  Populate();
  if (!FitsBudget(source.Size())) return kStatusOverBudget;

  RefCountedPtr<tCertificateInfo> candidate(new tCertificateInfo());
  int32_t status = candidate->LoadForImport(source, nullptr, NarrowString());
  // A certificate that parsed but is no CA has also failed the key check
  // that a client certificate gets (there is no key here); what is wrong is
  // its type, so that is what the caller hears.
  if (candidate->GetType() == kCertificateTypeClient) {
    std::puts("Client certificate specified in Trusted certificate method!");
    return kStatusWrongCertificateType;
  }
  if (status != kStatusOk) return status;
  status = CheckImportedCertificate(kStoredTrustedCertificate, candidate->GetCertificateFormat(),
                                    candidate->ImportedCertificate(), sourcePath);
  if (status != kStatusOk) return status;

  GenerateUniqueId(id);
  FileRemovalGuard stored(GetTrustedDirectory() + IdText(id) + kTrustedSuffix);
  FileRemovalGuard partial(PartialPath(stored.Path()));
  // The file written here changes under the watch; the population examines
  // it afresh (its links are no file a population reads).
  watch_.Expect(stored.Path());
  watch_.Expect(PartialPath(stored.Path()));
  int32_t format = candidate->GetCertificateFormat();
  bool created = false;
  status = StorePartialBytes(kStoredTrustedCertificate, format, candidate->ImportedCertificate(), sourcePath,
                             stored.Path(), &created);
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
  // A stored password is read back as text, which ends at a NUL byte: the
  // key would be checked with one password now and opened with another by
  // every later population.
  if (std::memchr(password.CStr(), '\0', password.Length()) != nullptr) {
    std::puts("Key password holds a NUL byte, which a stored password cannot keep");
    return kStatusKeyMismatch;
  }
  // Each source is opened once, as for a trusted import.
  SourceFile certificate(certificatePath);
  certificate.RequireExisting();
  SourceFile key(keyPath);
  if (!keyPath.IsEmpty()) key.RequireExisting();
  uint64_t size = certificate.Size() + key.Size() + password.Length();
  MutexLock hold(mutex_);
  RemoveLeftovers();
  Populate();
  if (!FitsBudget(size)) return kStatusOverBudget;

  RefCountedPtr<tCertificateInfo> candidate(new tCertificateInfo());
  int32_t status = candidate->LoadForImport(certificate, keyPath.IsEmpty() ? nullptr : &key, password);
  if (status != kStatusOk) return status;
  if (candidate->GetType() != kCertificateTypeClient) return kStatusWrongCertificateType;
  status = CheckImportedCertificate(kStoredClientCertificate, candidate->GetCertificateFormat(),
                                    candidate->ImportedCertificate(), certificatePath);
  if (status != kStatusOk) return status;

  GenerateUniqueId(id);
  NarrowString certificateDestination = GetClientDirectory() + IdText(id) + kClientSuffix;
  NarrowString keyDestination;
  NarrowString passwordDestination;
  GetCompanionPaths(certificateDestination, keyDestination, passwordDestination);
  // The files written here change under the watch; the population
  // examines them afresh.
  watch_.Expect(certificateDestination);
  watch_.Expect(PartialPath(certificateDestination));
  watch_.Expect(keyDestination);
  watch_.Expect(passwordDestination);

  // The certificate is written under a hidden name and takes its own name
  // only after its companions are complete: a killed import leaves nothing
  // that a population lists and trips over, and the hidden name marks the
  // companions for the next construction, import or removal to take away
  // (FinishCutShortOperations). The guards go in the opposite order: a
  // published certificate first, through the mark of a removal, its hidden
  // name last.
  FileRemovalGuard partialCertificate(PartialPath(certificateDestination));
  FileRemovalGuard storedKey(keyDestination);
  FileRemovalGuard storedPassword(passwordDestination);
  FileRemovalGuard storedCertificate(certificateDestination, FileRemovalGuard::kStoredClient);
  bool created = false;
  status = StorePartialBytes(kStoredClientCertificate, candidate->GetCertificateFormat(),
                             candidate->ImportedCertificate(), certificatePath, certificateDestination, &created);
  if (created) partialCertificate.Arm();
  if (status == kStatusOk) {
    status = StoreCertificateBytes(kStoredPrivateKey, candidate->GetKeyFormat(), candidate->ImportedKey(), keyPath,
                                   keyDestination, &created);
    if (created) storedKey.Arm();
  }
  if (status == kStatusOk) {
    status = WritePasswordFile(passwordDestination, password);
    if (status == kStatusOk) storedPassword.Arm();
  }
  if (status == kStatusOk) {
    status = PublishPartialFile(candidate->GetCertificateFormat(), certificateDestination);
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

  // The listed file first, so that a process killed in between never
  // leaves a ".client.pem" without its key; a client's is moved aside to
  // the mark that its companions are to go (RemoveStoredClient). When it
  // cannot go, neither do they, and the caller hears it; a name that is
  // already gone is no failure.
  bool trusted = type == kCertificateTypeTrusted;
  bool removed = trusted ? Unlink(certificatePath) || errno == ENOENT : RemoveStoredClient(certificatePath);
  if (!removed) {
    std::printf("Failed to remove certificate file at '%s': %s\n", certificatePath.CStr(), std::strerror(errno));
    return kStatusGeneralFailure;
  }

  // One flush of the directory makes the removal durable: the link rebuild
  // flushes the trusted one.
  int32_t flushed = trusted ? kStatusOk : SyncStoreDirectory(GetClientDirectory());
  int32_t status = Populate();
  if (trusted) status = RebuildTrustedLinks();
  return flushed != kStatusOk ? flushed : status;
}

}  // namespace ka::credbox
