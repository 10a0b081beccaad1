#include "store/certificate_cache.h"

#include <unistd.h>
#include <utility>

namespace ka::credbox {

namespace {

std::string Key(const tav::NarrowString& path) { return std::string(path.CStr(), path.Length()); }

}  // namespace

CertificateCache::CertificateCache() : user_(geteuid()), group_(getegid()) {}

bool CertificateCache::HasCurrentCredentials() const { return user_ == geteuid() && group_ == getegid(); }

tav::RefCountedPtr<ICertificateInfo> CertificateCache::Find(const tav::NarrowString& path, const Files& files) const {
  auto found = entries_.find(Key(path));
  if (found == entries_.end() || !(found->second.files == files)) return nullptr;
  return found->second.certificate;
}

tav::RefCountedPtr<ICertificateInfo> CertificateCache::TakeFrom(CertificateCache& from, const tav::NarrowString& path,
                                                                Files& files) {
  auto node = from.entries_.extract(Key(path));
  if (node.empty()) return nullptr;
  files = node.mapped().files;
  tav::RefCountedPtr<ICertificateInfo> certificate = node.mapped().certificate;
  entries_.insert(std::move(node));
  return certificate;
}

void CertificateCache::Add(const tav::NarrowString& path, const Files& files,
                           const tav::RefCountedPtr<ICertificateInfo>& certificate) {
  entries_[Key(path)] = Entry{files, certificate};
}

void CertificateCache::Swap(CertificateCache& other) noexcept {
  entries_.swap(other.entries_);
  std::swap(user_, other.user_);
  std::swap(group_, other.group_);
}

bool CertificateCache::LoadedSilently(const ICertificateInfo& certificate) {
  return !certificate.GetValidFrom().IsEmpty();
}

}  // namespace ka::credbox
