#include "store/certificate_repository.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <openssl/ssl.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include "store/byte_text.h"
#include "store/certificate_bytes.h"
#include "store/certificate_info.h"
#include "store/directory_listing.h"
#include "store/file_identity.h"
#include "store/store_directories.h"
#include "store/store_files.h"
#include "store/store_lock.h"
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
uint32_t ExamineStoredFile(const DirectoryExaminer& directory, const NarrowString& path, uint32_t nameAt,
                           FileIdentity& identity, bool& examined, const ListedFile* listed = nullptr) {
  if (directory.Read(path, identity, nameAt)) return static_cast<uint32_t>(identity.size);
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
// printed something that a reload must print again. An object taken from
// the cache was silent when it went in and has not been loaded since.
void Remember(CertificateCache& cache, const NarrowString& path, const CertificateCache::Files& files,
              const CertificateCache::Loaded& certificate, size_t position) {
  if (!certificate.info->LastLoadPrinted()) cache.Add(path, files, certificate, position);
}

// False, with errno, when the name could not be removed.
bool Unlink(const NarrowString& path) {
  return tav::osdep::RetryOnEintr([&] { return ::unlink(path.CStr()); }) == 0;
}

// The store lock's directory, once the store's tree has passed its check:
// the lock is one of the store's directories, opened before anything else.
const NarrowString& CheckedStoreLockDirectory() {
  CheckStoreDirectories();
  return GetStoreLockDirectory();
}

}  // namespace

tCertificateRepository::tCertificateRepository()
    : mutex_(WideString(kStoreLockName, tav::AsciiEncoding()), CheckedStoreLockDirectory()) {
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
  // Before any file is examined (store/file_identity.h).
  const timespec start = StartOfIdentityTick();
  if (!cache_.HasCurrentCredentials()) cache_.Clear();
  UsedBytesCount used(usedBytes_);
  for (RefCountedPtr<ICertificateInfo>& certificate : certificates_) certificate = nullptr;
  certificates_.clear();

  struct Section {
    DirectoryListing& listing;
    const NarrowString& directory;
    const char* suffix;
    bool client;
  };
  const Section sections[] = {{trustedListing_, GetTrustedDirectory(), kTrustedSuffix, false},
                              {clientListing_, GetClientDirectory(), kClientSuffix, true}};
  // A certificate joins the list only once it has loaded, so that an
  // exception from a load never leaves a half-filled object in it. A trusted
  // certificate that fails to load is counted but not listed; a client one
  // neither.
  int32_t status = kStatusOk;
  size_t position = 0;
  for (const Section& section : sections) {
    const std::vector<ListedFile>& listed = section.listing.List(section.directory, section.suffix, start);
    certificates_.reserve(certificates_.size() + listed.size());
    // Of the listing's own directory, so that its entries' name offsets hold.
    DirectoryExaminer directory(section.directory);
    for (const ListedFile& entry : listed) {
      if (!EndsWithBytes(std::string_view(entry.path.CStr(), entry.path.Length()), section.suffix)) continue;
      EntryLoad load = LoadListed(entry, section.client, directory, start, position++);
      status = load.status;
      if (status == kStatusOk || !section.client) used.Add(load.bytes);
      if (status == kStatusOk) certificates_.push_back(std::move(load.certificate.object));
    }
  }
  // After an exception the entries not looked at yet stay for the next one.
  cache_.Sweep();
  return status;
}

// A trusted certificate's file is sized after its load, so that one that
// vanished since the listing raises after its load failed; a client's files
// are sized before, and one that cannot be examined raises at once.
tCertificateRepository::EntryLoad tCertificateRepository::LoadListed(const ListedFile& entry, bool client,
                                                                     const DirectoryExaminer& directory,
                                                                     const timespec& start, size_t position) {
  const NarrowString& name = entry.path;
  // A trusted certificate's companions stay default, as the cache keeps them.
  CertificateCache::Files files;
  bool examined = true;
  EntryLoad load;
  if (client) {
    load.bytes = ExamineStoredFile(directory, name, entry.nameAt, files.certificate, examined, &entry);
    load.bytes += ExamineStoredFile(directory, entry.keyPath, entry.nameAt, files.key, examined);
    load.bytes += ExamineStoredFile(directory, entry.passwordPath, entry.nameAt, files.password, examined);
  } else {
    examined = directory.Read(name, files.certificate, entry.nameAt);
    load.bytes = static_cast<uint32_t>(files.certificate.size);
  }
  if (examined) load.certificate = cache_.Find(name, files, position);
  if (load.certificate.object) return load;

  auto* fresh = new tCertificateInfo();
  load.certificate = CertificateCache::Loaded{RefCountedPtr<ICertificateInfo>(fresh), fresh};
  load.status = client ? fresh->LoadFromStore(name, entry.keyPath, entry.passwordPath)
                       : fresh->LoadFromStore(name, NarrowString(), NarrowString());
  if (!client && !examined) load.bytes = static_cast<uint32_t>(GetFileSize(Wide(entry)));
  if (load.status != kStatusOk) {
    if (client) std::printf("Fatal status %d populating %ls\n", load.status, Wide(entry).CStr());
    load.certificate = CertificateCache::Loaded();
    return load;
  }
  // Only files that had settled before they were examined vouch for the
  // object next time.
  if (examined && ChangedBefore(files.certificate, start) && ChangedBefore(files.key, start) &&
      ChangedBefore(files.password, start))
    Remember(cache_, name, files, load.certificate, position);
  return load;
}

void tCertificateRepository::RemoveLeftovers() {
  KA_DEBUG_CHECK(mutex_.IsHeldByCurrentThread());
  FinishCutShortOperations(GetTrustedDirectory());
  FinishCutShortOperations(GetClientDirectory());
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
  CertificateType type = certificate->GetType();

  // The listed file first, so that a process killed in between never
  // leaves a ".client.pem" without its key; a client's is moved aside to
  // the mark that its companions are to go (RemoveStoredClient). When it
  // cannot go, neither do they, and the caller hears it; a name that is
  // already gone is no failure.
  bool trusted = type == kCertificateTypeTrusted;
  // A CA's link first becomes the last of its hash's numbers, so that once
  // its file is gone it hides no other CA (LinkLastOfItsHash). Should that
  // fail, the removal goes ahead all the same: the rebuild after it mends
  // the links, and a directory that refuses changes refuses the unlink too.
  if (trusted) LinkLastOfItsHash(GetTrustedDirectory(), CertificatesBegin(), CertificatesEnd(), certificate);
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
