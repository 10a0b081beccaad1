// The certificate list of a hash-link rebuild, remembered for the next one
// (store/trusted_links.h): references to the objects and what was read from
// each (type, subject-name hash, a digest of the path), so that the next
// rebuild can tell, by pointer value, which entries left or came and read
// only those.
//
// Its references keep the objects alive, so that no other object can take
// the address of one. While tCertificateInfo::ReloadCount stands still, an
// object loaded before it was read still holds what was read from it; an
// entry that is no tCertificateInfo, or one not loaded yet, gives no such
// promise and keeps the list from being relied on.
//
// Errors: std::bad_alloc. Thread-safety: none of its own; the keeper uses
// it under the store mutex only.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "store/kacredbox.h"

namespace ka::credbox {

class ListedCertificates {
public:
  // What was read from one entry.
  struct Entry {
    uint32_t hash = 0;  // subject-name hash, of a trusted entry only
    uint8_t kind = 0;   // kTrusted, kUnvouched
    uint64_t pathDigest = 0;

    bool Trusted() const { return (kind & kTrusted) != 0; }
  };

  // `reloads`: tCertificateInfo::ReloadCount before the first entry is read.
  explicit ListedCertificates(uint64_t reloads) : reloads_(reloads) {}

  uint64_t Reloads() const { return reloads_; }

  // Reads `object` and appends it; `path` gets the path of a trusted one.
  Entry Append(const tav::RefCountedPtr<ICertificateInfo>& object, std::string& path);

  // Makes this the list [first, last): the entries between the common
  // beginning and the common end (by pointer value) are replaced by the new
  // ones, which alone are read. Adds the hashes of the trusted entries that
  // left or came to `touched`. False when an entry kept may have changed
  // since it was read; the list is to be discarded then.
  bool Splice(const tav::RefCountedPtr<ICertificateInfo>* first, const tav::RefCountedPtr<ICertificateInfo>* last,
              std::vector<uint32_t>& touched);

  // False when two trusted entries may have one path (or two paths one
  // digest).
  bool PathsUnique() const { return duplicatePaths_ == 0; }

  // visit(hash, object) for each trusted entry whose hash is one of the
  // sorted `hashes`, in list order: a scan of the hashes alone.
  template <typename Visit>
  void ForEachTrustedOf(const std::vector<uint32_t>& hashes, const Visit& visit) const {
    for (size_t i = 0; i < hashes_.size(); ++i)
      if (std::binary_search(hashes.begin(), hashes.end(), hashes_[i]) && (details_[i].kind & kTrusted) != 0)
        visit(hashes_[i], *objects_[i]);
  }

private:
  static constexpr uint8_t kTrusted = 1;
  // What it holds may change without a counted reload.
  static constexpr uint8_t kUnvouched = 2;

  struct Detail {
    uint64_t pathDigest;
    uint8_t kind;
  };

  static Entry Read(const tav::RefCountedPtr<ICertificateInfo>& object, std::string& path);
  void Count(const Entry& entry);
  void Uncount(const Entry& entry);

  uint64_t reloads_;
  std::vector<tav::RefCountedPtr<ICertificateInfo>> objects_;
  std::vector<uint32_t> hashes_;  // apart from the details: what a scan for a hash reads
  std::vector<Detail> details_;
  std::unordered_map<uint64_t, uint32_t> pathCounts_;  // trusted entries by path digest
  size_t duplicatePaths_ = 0;                          // digests counted twice or more
  size_t unvouched_ = 0;
};

}  // namespace ka::credbox
