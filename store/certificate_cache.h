// The certificates that a population of this process loaded, remembered
// with the identities of their files, so that the next population can take
// the same objects for files that have not changed instead of parsing every
// certificate and checking every key again.
//
// An entry is found by the full path of the listed certificate file and
// only when the certificate file and, for a client certificate, its
// ".key.pem" and ".password" have exactly the identities recorded
// (store/file_identity.h). Objects are read-only once published, so one
// object may be in the list of two populations and in callers' hands at
// once. What goes in is decided by the population: only certificates that
// loaded with status 0, printed nothing while loading (LoadedSilently) and
// whose files had settled before they were examined.
//
// A cache is also tied to the effective user and group of the process at
// its creation: after a change of credentials, files may open that did not
// before, or the other way round, and the population starts afresh.
//
// Errors: std::bad_alloc. Thread-safety: none of its own; the repository
// uses it under the store mutex only.
#pragma once

#include <string>
#include <sys/types.h>
#include <unordered_map>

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

  // The object remembered for `path` when its files still are `files`; null
  // otherwise.
  tav::RefCountedPtr<ICertificateInfo> Find(const tav::NarrowString& path, const Files& files) const;

  // Moves the entry of `path` from `from` into this cache and gives its
  // object and the identities its files had, for a population that knows
  // the files unchanged without examining them (store/change_watch.h);
  // null when `from` remembers none.
  tav::RefCountedPtr<ICertificateInfo> TakeFrom(CertificateCache& from, const tav::NarrowString& path,
                                                Files& files);

  void Add(const tav::NarrowString& path, const Files& files,
           const tav::RefCountedPtr<ICertificateInfo>& certificate);
  void Clear() { entries_.clear(); }
  void Swap(CertificateCache& other) noexcept;

  // True when loading `certificate` printed nothing. A load succeeds and
  // still prints when the validity start cannot be converted (that field
  // then stays empty); such a certificate is loaded afresh by every
  // population, so that each prints the message as before.
  static bool LoadedSilently(const ICertificateInfo& certificate);

private:
  struct Entry {
    Files files;
    tav::RefCountedPtr<ICertificateInfo> certificate;
  };

  // Byte keys: NarrowString's own comparison ignores case, and two stored
  // names that differ only in case are two certificates.
  std::unordered_map<std::string, Entry> entries_;
  uid_t user_;
  gid_t group_;
};

}  // namespace ka::credbox
