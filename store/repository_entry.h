// The process-wide repository instance behind GetCertificateRepo, with its
// recursive instance lock.
//
// The first Get creates the repository through the factory and keeps one
// reference to it for as long as the entry exists (in the library: until it
// is unloaded); every Get hands out one more reference to that same object.
//
// Errors: std::bad_alloc from the factory is swallowed; Get then hands out
// null and a later Get tries again. Any other exception from the factory
// passes to the caller after the lock has been released; the instance stays
// null, so the next Get tries again. A factory that throws must not leak
// what it allocated (a throwing constructor under new frees its memory by
// itself).
//
// Thread-safety: Get may be called from any thread; the repository is
// created once. The entry is destroyed when nothing can call Get any more:
// it releases its reference first, then its lock.
#pragma once

#include "store/kacredbox.h"
#include "tav/osdep/thread_mutex.h"

namespace ka::credbox::internal {

class RepositoryEntry {
public:
  // Creates a repository object with count 0; may throw.
  using Factory = ICertificateRepository* (*)();

  explicit RepositoryEntry(Factory create) : create_(create) {}
  ~RepositoryEntry();
  RepositoryEntry(const RepositoryEntry&) = delete;
  RepositoryEntry& operator=(const RepositoryEntry&) = delete;

  // Constructs in `out`, without looking at what it held, a pointer with one
  // new reference to the instance, or null; returns `out`.
  tav::RefCountedPtr<ICertificateRepository>* Get(tav::RefCountedPtr<ICertificateRepository>* out);

private:
  Factory create_;
  tav::osdep::ThreadMutex lock_;
  tav::RefCountedPtr<ICertificateRepository> instance_;  // guarded by lock_
};

}  // namespace ka::credbox::internal
