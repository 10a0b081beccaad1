/*
 * Keeps loaded certificates in a map keyed by path bytes, each with its files' identities and the
 * object's load count when added. Every lookup that hands out a certificate compares that count
 * first, so an object loaded again since is treated as absent. A population either moves entries
 * into another cache with TakeFrom, or marks them in place with Keep and then calls Sweep.
 */
#include "store/certificate_cache.h"

#include "store/byte_text.h"
#include <iterator>
#include <unistd.h>
#include <utility>

namespace ka::credbox {

CertificateCache::CertificateCache() : user_(geteuid()), group_(getegid()) {}

bool CertificateCache::HasCurrentCredentials() const { return user_ == geteuid() && group_ == getegid(); }

const std::string& CertificateCache::KeyOf(const tav::NarrowString& path) const {
  // The returned reference is overwritten by the next KeyOf on the same cache.
  key_.assign(path.CStr(), path.Length());
  return key_;
}

CertificateCache::Loaded CertificateCache::Find(const tav::NarrowString& path, const Files& files) const {
  auto found = entries_.find(KeyOf(path));
  if (found == entries_.end()) return Loaded();
  const Entry& entry = found->second;
  if (!(entry.files == files) || entry.certificate.info->LoadCount() != entry.loads) return Loaded();
  return entry.certificate;
}

CertificateCache::Loaded CertificateCache::TakeFrom(CertificateCache& from, const tav::NarrowString& path,
                                                    Files& files) {
  auto found = from.entries_.find(from.KeyOf(path));
  if (found == from.entries_.end()) return Loaded();
  if (found->second.certificate.info->LoadCount() != found->second.loads) return Loaded();
  auto node = from.entries_.extract(found);
  // The identities and certificate are copied out before the insert, which empties the node.
  files = node.mapped().files;
  Loaded certificate = node.mapped().certificate;
  entries_.insert(std::move(node));
  return certificate;
}

CertificateCache::Loaded CertificateCache::Keep(const tav::NarrowString& path, Files& files) {
  auto found = entries_.find(KeyOf(path));
  if (found == entries_.end()) return Loaded();
  Entry& entry = found->second;
  if (entry.certificate.info->LoadCount() != entry.loads) return Loaded();
  // With sweep_ at 1, this marks the entry 1; Sweep retains it and moves on to 2, so the mark
  // lapses unless Keep renews it.
  entry.kept = sweep_;
  files = entry.files;
  return entry.certificate;
}

bool CertificateCache::NoneLoadedAgain() const {
  for (const auto& [path, entry] : entries_)
    if (entry.certificate.info->LoadCount() != entry.loads) return false;
  return true;
}

void CertificateCache::Sweep() {
  for (auto it = entries_.begin(); it != entries_.end();)
    it = it->second.kept == sweep_ ? std::next(it) : entries_.erase(it);
  ++sweep_;
}

void CertificateCache::Merge(CertificateCache& from) {
  // Entries fresh from Add carry mark 0, which no sweep number matches, so merging them before
  // Sweep would lose them.
  for (auto& [path, entry] : from.entries_) entries_[path] = std::move(entry);
  from.entries_.clear();
}

void CertificateCache::Add(const tav::NarrowString& path, const Files& files, const Loaded& certificate) {
  entries_[KeyOf(path)] = Entry{files, certificate, certificate.info->LoadCount()};
}

void CertificateCache::Swap(CertificateCache& other) noexcept {
  entries_.swap(other.entries_);
  // The credentials go with the entries, since they tell under which user and group those were
  // loaded.
  std::swap(user_, other.user_);
  std::swap(group_, other.group_);
}

}  // namespace ka::credbox
