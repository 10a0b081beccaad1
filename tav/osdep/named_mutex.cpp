#include "tav/osdep/named_mutex.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <map>
#include <pthread.h>
#include <sys/file.h>

#include "tav/osdep/close_descriptor.h"
#include "tav/osdep/os_exception.h"
#include "tav/osdep/path.h"
#include "tav/osdep/retry_on_eintr.h"
#include "tav/osdep/shared_unix_file.h"
#include "tav/osdep/thread_mutex.h"
#include "tav/ref_counted.h"

namespace ka::tav::osdep {
namespace {

// What this process knows about one name.
struct NameEntry {
  // Guarded by the registry lock.
  int32_t openCount = 0;                    // Mutex objects of this name
  std::unique_ptr<ThreadMutex> threadLock;  // set while openCount > 0
  // Guarded by threadLock: only the thread that holds it changes the count.
  int32_t lockCount = 0;                    // holds of the holding thread
};

// Names in use, matched without regard to letter case.
struct NameLess {
  bool operator()(const WideString& a, const WideString& b) const { return a.CompareNoCase(b) < 0; }
};
using NameMap = std::map<WideString, NameEntry, NameLess>;

// The per-process registry of names. One reference belongs to the
// process-static holder and one to each live Mutex, so that the registry
// outlives every Mutex, also one destroyed during static destruction.
//
// Lock order: a name's thread lock, then its file lock. The registry lock is
// held only inside Register and Unregister and never while waiting for
// either of the others.
class MutexGlobalStatics : public RefCountedThreadSafePolicy {
public:
  int32_t AddRef() { return AddReference(); }
  int32_t Release() { return ReleaseReference(); }

  // Counts one more Mutex of `name`. The entry stays where it is until the
  // matching Unregister of the last Mutex of the name.
  NameMap::iterator Register(const WideString& name) {
    ThreadMutexLock hold(*registryLock_);
    NameMap::iterator entry = names_.try_emplace(name).first;
    if (entry->second.openCount == 0) {
      try {
        entry->second.threadLock = std::make_unique<ThreadMutex>();
      } catch (...) {
        names_.erase(entry);
        throw;
      }
    }
    ++entry->second.openCount;
    return entry;
  }

  void Unregister(NameMap::iterator entry) noexcept {
    ThreadMutexLock hold(*registryLock_);
    if (--entry->second.openCount == 0) names_.erase(entry);
  }

private:
  std::unique_ptr<ThreadMutex> registryLock_ = std::make_unique<ThreadMutex>();
  NameMap names_;
};

pthread_once_t g_registrySetup = PTHREAD_ONCE_INIT;
// The process-static holder's reference; null once released at exit.
std::atomic<MutexGlobalStatics*> g_registry{nullptr};

void ReleaseRegistryAtExit() {
  if (MutexGlobalStatics* registry = g_registry.exchange(nullptr)) registry->Release();
}

void SetUpRegistry() {
  try {
    MutexGlobalStatics* registry = new MutexGlobalStatics;
    registry->AddRef();
    g_registry.store(registry);
    std::atexit(ReleaseRegistryAtExit);
  } catch (...) {
    // Left null: constructions fall back to a registry of their own.
  }
}

RefCountedPtr<MutexGlobalStatics> GetRegistry() {
  pthread_once(&g_registrySetup, SetUpRegistry);
  if (MutexGlobalStatics* registry = g_registry.load()) return RefCountedPtr<MutexGlobalStatics>(registry);
  // Only when the setup ran out of memory or the process is exiting. A
  // registry of this Mutex's own still excludes everyone through flock,
  // because two descriptions of one file conflict also within a process.
  return RefCountedPtr<MutexGlobalStatics>(new MutexGlobalStatics);
}

WideString MutexDirectory() {
  WideString directory = CombinePaths(GetSharedFileDir(), WideString(L"mutex"));
  EnsureTrailingSeparator(directory);
  return directory;
}

}  // namespace

class Mutex::Impl {
public:
  explicit Impl(const WideString& name) : name_(name), registry_(GetRegistry()) {
    WideString directory = MutexDirectory();
    CreateSharedUnixDir(directory);
    descriptor_ = CreateSharedUnixFile(ToSystemPath(CombinePaths(directory, name_)));
    entry_ = registry_->Register(name_);
  }

  ~Impl() { registry_->Unregister(entry_); }

  void Lock() {
    ThreadMutex& threadLock = *entry_->second.threadLock;
    threadLock.Lock();
    if (RetryOnEintr([this] { return ::flock(descriptor_.Get(), LOCK_EX); }) != 0) {
      int error = errno;
      threadLock.Unlock();
      KA_THROW(PosixError(error));
    }
    ++entry_->second.lockCount;
  }

  bool TryLock() noexcept {
    ThreadMutex& threadLock = *entry_->second.threadLock;
    if (!threadLock.TryLock()) return false;
    if (RetryOnEintr([this] { return ::flock(descriptor_.Get(), LOCK_EX | LOCK_NB); }) != 0) {
      threadLock.Unlock();
      return false;
    }
    ++entry_->second.lockCount;
    return true;
  }

  void Unlock() noexcept {
    ThreadMutex& threadLock = *entry_->second.threadLock;
    // Without this, a stray Unlock would drive the count below zero, and the
    // file lock would then never be given back.
    if (!threadLock.IsLockedByCurrentThread()) return;
    if (--entry_->second.lockCount == 0) {
      RetryOnEintr([this] { return ::flock(descriptor_.Get(), LOCK_UN); });
    }
    threadLock.Unlock();
  }

  bool IsHeldByCurrentThread() const {
    // The count is the holder's own; another thread never reads it here.
    return entry_->second.threadLock->IsLockedByCurrentThread() && entry_->second.lockCount > 0;
  }

  const WideString& Name() const { return name_; }

private:
  // Destroyed in reverse: the descriptor is closed before the registry
  // reference goes.
  WideString name_;
  RefCountedPtr<MutexGlobalStatics> registry_;
  ScopedDescriptor descriptor_;
  NameMap::iterator entry_;
};

Mutex::Mutex(const WideString& name) : impl_(std::make_unique<Impl>(name)) {}
Mutex::~Mutex() = default;

void Mutex::Lock() { impl_->Lock(); }
bool Mutex::TryLock() { return impl_->TryLock(); }
void Mutex::Unlock() { impl_->Unlock(); }
bool Mutex::IsHeldByCurrentThread() const { return impl_->IsHeldByCurrentThread(); }
const WideString& Mutex::Name() const { return impl_->Name(); }

}  // namespace ka::tav::osdep
