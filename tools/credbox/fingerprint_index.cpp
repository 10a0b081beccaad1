/*
 * Finds certificates by fingerprint while walking the repository's current list under its lock.
 * The map only saves reading files again: a path's remembered fingerprint is used while its stat
 * data still matches, and is replaced otherwise.
 */
#include "tools/credbox/fingerprint_index.h"

#include <sys/stat.h>

#include "tools/credbox/certificate_summary.h"
#include "tools/credbox/guid_text.h"
#include "tools/credbox/store_library.h"

namespace ka::credbox::cli {
namespace {

int64_t Nanoseconds(const timespec& time) {
  return static_cast<int64_t>(time.tv_sec) * 1000000000 + time.tv_nsec;
}

}  // namespace

std::vector<std::string> FingerprintIndex::Find(ICertificateRepository& repository, const std::string& fingerprint,
                                                const CertificateType* type) {
  std::vector<std::string> found;
  // Needed because an unreadable file is remembered with an empty fingerprint, which an empty
  // query would match.
  if (fingerprint.empty()) return found;
  RepositoryLock lock(repository);
  for (const auto* entry = repository.CertificatesBegin(); entry != repository.CertificatesEnd(); ++entry) {
    if (!*entry || (type && (*entry)->GetType() != *type)) continue;
    std::string path = FromNarrow((*entry)->GetCertificatePath());
    struct stat status;
    if (::stat(path.c_str(), &status) != 0) continue;
    // The identity is taken before the file is read, so a change in between leaves the older
    // identity in the map and the next call normally reads the file again.
    Known now{static_cast<uint64_t>(status.st_dev), static_cast<uint64_t>(status.st_ino),
              static_cast<uint64_t>(status.st_size), Nanoseconds(status.st_mtim), Nanoseconds(status.st_ctim),
              std::string()};
    auto known = byPath_.find(path);
    bool same = known != byPath_.end() && known->second.device == now.device &&
                known->second.inode == now.inode && known->second.size == now.size &&
                known->second.modified == now.modified && known->second.changed == now.changed;
    if (!same) {
      now.fingerprint = StoredFingerprint(path).value_or(std::string());
      ++filesRead_;
      known = byPath_.insert_or_assign(path, std::move(now)).first;
    }
    if (known->second.fingerprint == fingerprint) found.push_back(FormatGuid((*entry)->GetId()));
  }
  return found;
}

}  // namespace ka::credbox::cli
