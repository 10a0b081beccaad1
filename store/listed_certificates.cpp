/*
 * Keeps a certificate list as three parallel vectors, with running counts of repeated path digests
 * and of entries whose content may change unnoticed. Append fills it entry by entry; Splice later
 * turns it into another list by uncounting what left, then reading and counting only what came.
 * Count and Uncount undo each other, so the counts match the vectors again whenever Splice returns
 * true.
 */
#include "store/listed_certificates.h"

#include <algorithm>
#include <cstddef>

#include "store/byte_text.h"
#include "store/certificate_info.h"

namespace ka::credbox {

namespace {

// 64-bit FNV-1a: two paths with one digest only cost a full rebuild.
uint64_t PathDigest(const std::string& path) {
  uint64_t digest = 14695981039346656037u;
  // Without the cast, bytes above 127 would be sign-extended into the upper digest bits where char
  // is signed.
  for (char c : path) digest = (digest ^ static_cast<unsigned char>(c)) * 1099511628211u;
  return digest;
}

// Replaces items[begin, end) by [from, to), moving the rest once.
template <typename T, typename Source>
void ReplaceRange(std::vector<T>& items, size_t begin, size_t end, Source from, Source to) {
  const auto count = static_cast<size_t>(to - from);
  const size_t overwritten = std::min(end - begin, count);
  const auto at = items.begin() + static_cast<std::ptrdiff_t>(begin);
  const auto split = from + static_cast<std::ptrdiff_t>(overwritten);
  // Assigning in place keeps `at` and `rest` valid. Three items replaced by one: one assigned, two
  // erased; one replaced by three: one assigned, two inserted.
  std::copy(from, split, at);
  const auto rest = at + static_cast<std::ptrdiff_t>(overwritten);
  if (overwritten < end - begin)
    items.erase(rest, items.begin() + static_cast<std::ptrdiff_t>(end));
  else
    items.insert(rest, split, to);
}

}  // namespace

ListedCertificates::Entry ListedCertificates::Append(const tav::RefCountedPtr<ICertificateInfo>& object,
                                                     std::string& path) {
  Entry entry = Read(object, path);
  objects_.push_back(object);
  hashes_.push_back(entry.hash);
  details_.push_back({entry.pathDigest, entry.kind});
  Count(entry);
  return entry;
}

bool ListedCertificates::Splice(const tav::RefCountedPtr<ICertificateInfo>* first,
                                const tav::RefCountedPtr<ICertificateInfo>* last, std::vector<uint32_t>& touched) {
  const size_t oldSize = objects_.size();
  const auto newSize = static_cast<size_t>(last - first);
  const size_t shorter = std::min(oldSize, newSize);
  size_t begin = 0;
  while (begin < shorter && objects_[begin].Get() == first[begin].Get()) ++begin;
  size_t common = 0;  // entries of the common end
  // Counting `begin` in the bound keeps the two common parts from overlapping: from A, A to A,
  // begin is 1 and common stays 0, so one A leaves.
  while (begin + common < shorter && objects_[oldSize - 1 - common].Get() == first[newSize - 1 - common].Get())
    ++common;
  const size_t oldEnd = oldSize - common;
  const size_t newEnd = newSize - common;

  for (size_t i = begin; i < oldEnd; ++i) {
    Entry left{hashes_[i], details_[i].kind, details_[i].pathDigest};
    Uncount(left);
    if (left.Trusted()) touched.push_back(left.hash);
  }
  // Checked after the uncounting, so unvouched entries that left do no harm. On false the counts
  // are already lowered while the vectors are still old, hence the discard.
  if (unvouched_ != 0) return false;

  std::vector<uint32_t> hashes;
  std::vector<Detail> details;
  for (size_t i = begin; i < newEnd; ++i) {
    std::string path;
    Entry came = Read(first[i], path);
    Count(came);
    if (came.Trusted()) touched.push_back(came.hash);
    hashes.push_back(came.hash);
    details.push_back({came.pathDigest, came.kind});
  }
  ReplaceRange(objects_, begin, oldEnd, first + begin, first + newEnd);
  ReplaceRange(hashes_, begin, oldEnd, hashes.cbegin(), hashes.cend());
  ReplaceRange(details_, begin, oldEnd, details.cbegin(), details.cend());
  return true;
}

ListedCertificates::Entry ListedCertificates::Read(const tav::RefCountedPtr<ICertificateInfo>& object,
                                                   std::string& path) {
  Entry entry;
  if (!object) return entry;
  const auto* info = dynamic_cast<const tCertificateInfo*>(object.Get());
  // Set before the type is looked at, because an untrusted entry may also change later, even into
  // a trusted one.
  if (info == nullptr || info->LoadCount() == 0) entry.kind |= kUnvouched;
  if (object->GetType() != kCertificateTypeTrusted) return entry;
  entry.kind |= kTrusted;
  entry.hash = object->GetSubjectNameHash();
  path = Bytes(object->GetCertificatePath());
  entry.pathDigest = PathDigest(path);
  return entry;
}

void ListedCertificates::Count(const Entry& entry) {
  if ((entry.kind & kUnvouched) != 0) ++unvouched_;
  // Only the step from one to two counts, so three entries with one digest add a single duplicate.
  if (entry.Trusted() && ++pathCounts_[entry.pathDigest] == 2) ++duplicatePaths_;
}

void ListedCertificates::Uncount(const Entry& entry) {
  if ((entry.kind & kUnvouched) != 0) --unvouched_;
  if (!entry.Trusted()) return;
  // Always found, since Count entered the same digest when the entry came.
  auto counted = pathCounts_.find(entry.pathDigest);
  if (counted->second-- == 2) --duplicatePaths_;
  if (counted->second == 0) pathCounts_.erase(counted);
}

}  // namespace ka::credbox
