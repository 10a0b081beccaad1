/*
 * Remembers loaded certificates by path and hands them back while their recorded files and load
 * count still match. A population calls Find for a path and Add after loading one that missed;
 * both go through Keep, which marks the entry with the current sweep number. Sweep then erases
 * unmarked entries and turns this population's positions into the next one's shortcut.
 */
#include "store/certificate_cache.h"

#include "store/byte_text.h"
#include <algorithm>
#include <cstring>
#include <iterator>
#include <unistd.h>

namespace ka::credbox {

CertificateCache::CertificateCache() : user_(geteuid()), group_(getegid()) {}

bool CertificateCache::HasCurrentCredentials() const { return user_ == geteuid() && group_ == getegid(); }

const std::string& CertificateCache::KeyOf(const tav::NarrowString& path) const {
  key_.assign(path.CStr(), path.Length());
  return key_;
}

CertificateCache::Item* CertificateCache::Locate(const tav::NarrowString& path, size_t position) {
  // kNowhere is SIZE_MAX, so it fails this test and goes to the map.
  if (position < placed_.size()) {
    Item* placed = placed_[position];
    if (placed != nullptr && placed->first.size() == path.Length() &&
        std::memcmp(placed->first.data(), path.CStr(), path.Length()) == 0)
      return placed;
  }
  auto found = entries_.find(KeyOf(path));
  return found == entries_.end() ? nullptr : &*found;
}

void CertificateCache::Keep(Item& item, size_t position) {
  // Counts an entry once per sweep, however often it is found or added, because Sweep compares the
  // count with the map's size.
  if (item.second.kept != sweep_) {
    item.second.kept = sweep_;
    ++keptCount_;
  }
  if (position == kNowhere) return;
  // Grown once a population to the last one's size, not entry by entry.
  if (position >= placing_.size()) placing_.resize(std::max(position + 1, placed_.size()), nullptr);
  placing_[position] = &item;
}

CertificateCache::Loaded CertificateCache::Find(const tav::NarrowString& path, const Files& files, size_t position) {
  Item* item = Locate(path, position);
  if (item == nullptr) return Loaded();
  Entry& entry = item->second;
  // A stale entry is not marked here; Add overwrites it, or Sweep erases it if nothing else kept
  // it.
  if (!(entry.files == files) || entry.certificate.info->LoadCount() != entry.loads) return Loaded();
  Keep(*item, position);
  return entry.certificate;
}

void CertificateCache::Clear() {
  placed_.clear();
  placing_.clear();
  entries_.clear();
  keptCount_ = 0;
  user_ = geteuid();
  group_ = getegid();
}

void CertificateCache::Sweep() {
  if (keptCount_ != entries_.size()) {
    for (auto it = entries_.begin(); it != entries_.end();)
      it = it->second.kept == sweep_ ? std::next(it) : entries_.erase(it);
  }
  placed_.swap(placing_);
  placing_.clear();
  keptCount_ = 0;
  // Outdates the marks without visiting the entries: one kept at 1 no longer equals a sweep_ of 2.
  ++sweep_;
}

void CertificateCache::Add(const tav::NarrowString& path, const Files& files, const Loaded& certificate,
                           size_t position) {
  Item& item = *entries_.try_emplace(KeyOf(path)).first;
  // A new entry has kept 0, before every sweep.
  uint64_t kept = item.second.kept;
  item.second = Entry{files, certificate, certificate.info->LoadCount(), kept};
  Keep(item, position);
}

}  // namespace ka::credbox
