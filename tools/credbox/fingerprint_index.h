// The SHA-256 fingerprints of the stored certificates, for the duplicate
// check of the imports.
//
// A bundle of N certificates is checked N times against a store that grows
// with each of them. Every check looks at the library's list as it is then
// (another process may have imported meanwhile), but a certificate file
// whose identity (device, inode, size, modification and change times) is
// unchanged since an earlier check is not read again: its fingerprint is
// taken from that check. A new or changed file is read and hashed without
// being parsed (StoredFingerprint).
//
// Errors: none; a file that cannot be read has no fingerprint. Not
// thread-safe.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "store/kacredbox.h"

namespace ka::credbox::cli {

class FingerprintIndex {
public:
  // The identifiers of the loaded certificates (of `type` only, when given)
  // with `fingerprint` (text form, as FileFingerprint gives it), in the
  // library's order; takes the repository's lock.
  std::vector<std::string> Find(ICertificateRepository& repository, const std::string& fingerprint,
                                const CertificateType* type = nullptr);

  // How many files the index has read and hashed so far.
  uint64_t FilesRead() const { return filesRead_; }

private:
  struct Known {
    uint64_t device, inode, size;
    int64_t modified, changed;
    std::string fingerprint;
  };
  std::map<std::string, Known> byPath_;
  uint64_t filesRead_ = 0;
};

}  // namespace ka::credbox::cli
