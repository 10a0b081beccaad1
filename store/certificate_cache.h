// The certificates that the populations of this process loaded, remembered
// with the identities of their files, so that the next population can take
// the same objects for files that have not changed instead of parsing every
// certificate and checking every key again. Every population examines every
// listed file and looks its certificate up here; nothing is taken without
// that examination.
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

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <unordered_map>
#include <vector>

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

  // Where a population has its certificates: its ordinal of the listed
  // file, counted over the listings in the order they are examined. kNowhere
  // for a certificate outside a population.
  static constexpr size_t kNowhere = SIZE_MAX;

  // The certificate remembered for `path` when its files still are `files`
  // and its object has not been loaded again since it was added; an empty
  // Loaded otherwise. An entry found is kept by the next Sweep.
  //
  // `position` only speeds the search up: the entry that the last swept
  // population found or added at that position is taken when its path is
  // `path` byte for byte (a reused listing gives the same paths in the same
  // places), and only otherwise is the path hashed and looked up. Either way
  // the entry is the one of `path`, so the answer is the same.
  Loaded Find(const tav::NarrowString& path, const Files& files, size_t position = kNowhere);

  // Remembers `certificate` as it is now, after its load, in place of what
  // `path` had; kept by the next Sweep. `position` as for Find.
  void Add(const tav::NarrowString& path, const Files& files, const Loaded& certificate,
           size_t position = kNowhere);

  // Drops every entry that neither Find nor Add has kept since the last
  // Sweep: what the population that ends with it did not list.
  void Sweep();
  // Forgets every entry, and ties the cache to the process's present
  // effective user and group.
  void Clear();

private:
  struct Entry {
    Files files;
    Loaded certificate;
    uint32_t loads = 0;  // its LoadCount when it was added
    uint64_t kept = 0;  // the sweep it was last kept for
  };

  // The byte key of `path`, in a buffer that keeps its room between calls.
  const std::string& KeyOf(const tav::NarrowString& path) const;

  // Hashes the end of a key only: the paths of one directory differ in
  // their names, and a population looks up every listed one.
  struct KeyHash {
    size_t operator()(const std::string& key) const {
      constexpr size_t kHashed = 48;
      size_t from = key.size() > kHashed ? key.size() - kHashed : 0;
      return std::hash<std::string_view>()(std::string_view(key).substr(from));
    }
  };

  // Byte keys: NarrowString's own comparison ignores case, and two stored
  // names that differ only in case are two certificates.
  using Entries = std::unordered_map<std::string, Entry, KeyHash>;
  using Item = Entries::value_type;

  // The entry of `path`: the one placed at `position` when it has that
  // path, else the one the map holds; null when there is none.
  Item* Locate(const tav::NarrowString& path, size_t position);
  // Marks `item` kept for the next Sweep, and placed at `position`.
  void Keep(Item& item, size_t position);

  Entries entries_;
  // Counts the sweeps; entries kept since the last one carry its number.
  uint64_t sweep_ = 1;
  // Entries kept since the last Sweep; when that is every entry, the sweep
  // has nothing to drop.
  size_t keptCount_ = 0;
  // The entries by position: `placed_` as the last swept population left
  // them, `placing_` as the present one finds or adds them. Both point only
  // to entries kept at the time (map nodes stay where they are), and only
  // Sweep and Clear drop entries, which renew both.
  std::vector<Item*> placed_;
  std::vector<Item*> placing_;
  mutable std::string key_;
  uid_t user_;
  gid_t group_;
};

}  // namespace ka::credbox
