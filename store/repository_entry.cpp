#include "store/repository_entry.h"

#include <new>

namespace ka::credbox::internal {

RepositoryEntry::~RepositoryEntry() {
  // The repository goes (unless callers still hold it) while the lock still
  // exists; the lock itself is destroyed after this body.
  instance_ = nullptr;
}

tav::RefCountedPtr<ICertificateRepository>* RepositoryEntry::Get(
    tav::RefCountedPtr<ICertificateRepository>* out) {
  tav::osdep::ThreadMutexLock hold(lock_);
  if (!instance_) {
    try {
      instance_ = create_();
    } catch (const std::bad_alloc&) {
      // Out of memory: the caller gets null, and the next call tries again.
    }
  }
  return ::new (static_cast<void*>(out)) tav::RefCountedPtr<ICertificateRepository>(instance_);
}

}  // namespace ka::credbox::internal
