#include "store/certificate_cache.h"

#include "store/byte_text.h"
#include <iterator>
#include <unistd.h>

namespace ka::credbox {

CertificateCache::CertificateCache() : user_(geteuid()), group_(getegid()) {}

bool CertificateCache::HasCurrentCredentials() const { return user_ == geteuid() && group_ == getegid(); }

const std::string& CertificateCache::KeyOf(const tav::NarrowString& path) const {
  key_.assign(path.CStr(), path.Length());
  return key_;
}

CertificateCache::Loaded CertificateCache::Find(const tav::NarrowString& path, const Files& files) {
  auto found = entries_.find(KeyOf(path));
  if (found == entries_.end()) return Loaded();
  Entry& entry = found->second;
  if (!(entry.files == files) || entry.certificate.info->LoadCount() != entry.loads) return Loaded();
  entry.kept = sweep_;
  return entry.certificate;
}

void CertificateCache::Clear() {
  entries_.clear();
  user_ = geteuid();
  group_ = getegid();
}

void CertificateCache::Sweep() {
  for (auto it = entries_.begin(); it != entries_.end();)
    it = it->second.kept == sweep_ ? std::next(it) : entries_.erase(it);
  ++sweep_;
}

void CertificateCache::Add(const tav::NarrowString& path, const Files& files, const Loaded& certificate) {
  entries_[KeyOf(path)] = Entry{files, certificate, certificate.info->LoadCount(), sweep_};
}

}  // namespace ka::credbox
