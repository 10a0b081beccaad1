// The certificates that a population of this process loaded, remembered
// with the identities of their files, so that the next population can take
// the same objects for files that have not changed instead of parsing every
// certificate and checking every key again.
//
// An entry is found by the full path of the listed certificate file and
// only when the certificate file and, for a client certificate, its
// ".key.pem" and ".password" have exactly the identities recorded
// (store/file_identity.h), and only while the object has run no load since
// the one that the population made: LoadFromStore and LoadForImport are
// public, and a caller that loads a listed object again (another file, a
// null identifier) must not carry that change into later populations. One
// object may be in the list of two populations and in callers' hands at
// once. What goes in is decided by the population: only certificates that
// loaded with status 0, printed nothing while loading
// (tCertificateInfo::LastLoadPrinted) and whose files had settled before
// they were examined.
//
// A cache is also tied to the effective user and group of the process at
// its creation: after a change of credentials, files may open that did not
// before, or the other way round, and the population starts afresh.
//
// Errors: std::bad_alloc. Thread-safety: none of its own; the repository
// uses it under the store mutex only.
#pragma once

#include <cstdint>
#include <string>
#include <sys/types.h>
#include <unordered_map>

#include "store/certificate_info.h"
#include "store/file_identity.h"
#include "store/kacredbox.h"

namespace ka::credbox {

class CertificateCache {
public:
  // The files one stored certificate is loaded from; key and password stay
  // default for a trusted certificate.
  struct Files {
    FileIdentity certificate;
    FileIdentity key;
    FileIdentity password;

    bool operator==(const Files& other) const {
      return certificate == other.certificate && key == other.key && password == other.password;
    }
  };

  // Empty, for the process's present effective user and group.
  CertificateCache();

  // True while the process has the effective user and group that it had
  // when this cache was made. A cache without them must be cleared before
  // it is used.
  bool HasCurrentCredentials() const;

  // A loaded certificate: the object that the list holds and its
  // implementation, which that reference keeps alive. (Holding it as the
  // interface keeps the release a virtual call.)
  struct Loaded {
    tav::RefCountedPtr<ICertificateInfo> object;
    const tCertificateInfo* info = nullptr;
  };

  // The certificate remembered for `path` when its files still are `files`
  // and its object has not been loaded again since it was added; an empty
  // Loaded otherwise.
  Loaded Find(const tav::NarrowString& path, const Files& files) const;

  // Remembers `certificate` as it is now, after its load.
  void Add(const tav::NarrowString& path, const Files& files, const Loaded& certificate);

  // Moves the entry of `path` from `from` into this cache and gives its
  // certificate and the identities its files had, for a population that
  // knows the files unchanged without examining them (store/change_watch.h);
  // an empty Loaded when `from` remembers none, or when its object has been
  // loaded again since it was added.
  Loaded TakeFrom(CertificateCache& from, const tav::NarrowString& path, Files& files);

  // The same in place, for a population that replaces only what it loaded
  // afresh: the entry of `path` is kept by the next Sweep and its
  // certificate given, as TakeFrom would move it.
  Loaded Keep(const tav::NarrowString& path, Files& files);
  // True when no remembered object has been loaded again since it was
  // added.
  bool NoneLoadedAgain() const;
  // Drops every entry that no Keep has kept since the last Sweep.
  void Sweep();
  // Takes over every entry of `from`, replacing those of the same path.
  void Merge(CertificateCache& from);
  // Forgets the entry of `path`, if any.
  void Erase(const tav::NarrowString& path) { entries_.erase(KeyOf(path)); }
  void Clear() { entries_.clear(); }
  void Swap(CertificateCache& other) noexcept;

private:
  struct Entry {
    Files files;
    Loaded certificate;
    uint32_t loads;  // its LoadCount when it was added
    uint64_t kept = 0;  // the sweep it was last kept for
  };

  // The byte key of `path`, in a buffer that keeps its room between calls.
  const std::string& KeyOf(const tav::NarrowString& path) const;

  // Byte keys: NarrowString's own comparison ignores case, and two stored
  // names that differ only in case are two certificates.
  std::unordered_map<std::string, Entry> entries_;
  // Counts the sweeps; entries kept since the last one carry its number.
  uint64_t sweep_ = 1;
  mutable std::string key_;
  uid_t user_;
  gid_t group_;
};

}  // namespace ka::credbox
