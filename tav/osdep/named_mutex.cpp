#include "tav/osdep/named_mutex.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <map>
#include <pthread.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tav/exception.h"
#include "tav/osdep/close_descriptor.h"
#include "tav/osdep/os_exception.h"
#include "tav/osdep/path.h"
#include "tav/osdep/retry_on_eintr.h"
#include "tav/osdep/safe_open.h"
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

// This process's id, so that Lock and Unlock need no getpid system call:
// set by the registry setup and, in a child of fork, by the fork handler
// before fork returns there. 0 when the handler could not be registered.
std::atomic<pid_t> g_processId{0};

void NoteForkedChild() { g_processId.store(::getpid(), std::memory_order_relaxed); }

// The calling process's id; only once the registry setup has run.
pid_t CurrentProcess() {
  pid_t id = g_processId.load(std::memory_order_relaxed);
  return id != 0 ? id : ::getpid();
}

// Names in use, matched without regard to letter case.
struct NameLess {
  bool operator()(const WideString& a, const WideString& b) const { return a.CompareNoCase(b) < 0; }
};
using NameMap = std::map<WideString, NameEntry, NameLess>;

// The per-process registry of names. One reference belongs to the
// process-static holder and one to each live Mutex, so that the registry
// outlives every Mutex, also one destroyed during static destruction.
//
// A registry belongs to the process that made it. A forked child inherits
// it with thread locks that threads of the parent may hold, which no thread
// of the child can ever take or give back, so the child never touches it:
// its first use of the registry makes one of its own (GetRegistry), and the
// inherited one stays unreleased, reachable through `inherited_`.
//
// Lock order: a name's thread lock, then its file lock. The registry lock is
// held only inside Register, Unregister and a Mutex's move to a child
// process (Mutex::Impl::OwnedHere), and never while waiting for either of
// the others.
class MutexGlobalStatics : public RefCountedThreadSafePolicy {
public:
  explicit MutexGlobalStatics(MutexGlobalStatics* inherited = nullptr) : inherited_(inherited) {}

  int32_t AddRef() { return AddReference(); }
  int32_t Release() { return ReleaseReference(); }

  pid_t Owner() const { return owner_; }
  MutexGlobalStatics* Inherited() const { return inherited_; }
  ThreadMutex& RegistryLock() { return *registryLock_; }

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
  const pid_t owner_ = CurrentProcess();
  MutexGlobalStatics* const inherited_;  // the parent's, never released here
  std::unique_ptr<ThreadMutex> registryLock_ = std::make_unique<ThreadMutex>();
  NameMap names_;
};

pthread_once_t g_registrySetup = PTHREAD_ONCE_INIT;
// The process-static holder's reference; null once released at exit.
std::atomic<MutexGlobalStatics*> g_registry{nullptr};
// The registry this process inherited and left alone, kept reachable.
std::atomic<MutexGlobalStatics*> g_inheritedRegistry{nullptr};

void ReleaseRegistryAtExit() {
  if (MutexGlobalStatics* registry = g_registry.exchange(nullptr)) registry->Release();
}

void SetUpRegistry() {
  // The handler first: a fork from another thread right after it still
  // gives the child its own id.
  if (pthread_atfork(nullptr, nullptr, NoteForkedChild) == 0) g_processId.store(::getpid());
  try {
    MutexGlobalStatics* registry = new MutexGlobalStatics;
    registry->AddRef();
    g_registry.store(registry);
    std::atexit(ReleaseRegistryAtExit);
  } catch (...) {
    // Left null: constructions fall back to a registry of their own.
  }
}

// The registry of the calling process.
RefCountedPtr<MutexGlobalStatics> GetRegistry() {
  pthread_once(&g_registrySetup, SetUpRegistry);
  const pid_t self = CurrentProcess();
  MutexGlobalStatics* registry = g_registry.load();
  while (registry != nullptr && registry->Owner() != self) {
    // Inherited through fork: the first thread here installs this process's
    // own registry, which takes over the holder's reference to the old one.
    auto* own = new MutexGlobalStatics(registry);
    own->AddRef();
    if (g_registry.compare_exchange_strong(registry, own)) {
      g_inheritedRegistry.store(own->Inherited());
      return RefCountedPtr<MutexGlobalStatics>(own);
    }
    own->Release();  // another thread was first; `registry` is now its one
  }
  if (registry != nullptr) return RefCountedPtr<MutexGlobalStatics>(registry);
  // Only when the setup ran out of memory or the process is exiting. A
  // registry of this Mutex's own still excludes everyone through flock,
  // because two descriptions of one file conflict also within a process.
  return RefCountedPtr<MutexGlobalStatics>(new MutexGlobalStatics);
}

WideString SharedMutexDirectory() {
  WideString directory = CombinePaths(GetSharedFileDir(), WideString(L"mutex"));
  EnsureTrailingSeparator(directory);
  return directory;
}

// A private lock: flock on the directory itself, which only users who may
// list it can open. No file to create, replace or narrow, and it works on a
// read-only file system too.
ScopedDescriptor OpenPrivateLockDirectory(const NarrowString& directory) {
  // The directory is the caller's; links on the way to it are its affair.
  // What matters is that nobody else owns it.
  ScopedDescriptor opened(OpenDescriptor(directory.CStr(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!opened) KA_THROW(PosixError(errno));
  struct stat status;
  if (RetryOnEintr([&] { return ::fstat(opened.Get(), &status); }) != 0) KA_THROW(PosixError(errno));
  if (!IsTrustedOwner(status.st_uid)) KA_THROW(PosixError(EPERM));
  return opened;
}

}  // namespace

class Mutex::Impl {
public:
  // A null `privateDirectory`: the backing file is in the shared directory.
  // Otherwise the lock is that directory's.
  Impl(const WideString& name, const NarrowString* privateDirectory)
      : name_(name),
        privateDirectory_(privateDirectory != nullptr ? *privateDirectory : NarrowString()),
        shared_(privateDirectory == nullptr) {
    // One component: openat would follow links inside a longer name.
    if (name_.IsEmpty() || name_.Find(kPathSeparator) != WideString::npos)
      KA_THROW(exception::InvalidArgument());
    registry_ = GetRegistry();
    descriptor_ = OpenBackingFile();
    entry_ = registry_->Register(name_);
    owner_.store(registry_->Owner(), std::memory_order_release);
  }

  ~Impl() {
    if (IsOwnedHere()) {
      registry_->Unregister(entry_);
    } else {
      // Inherited and never used here: the parent's registry is not ours to
      // change. Closing the copy of the descriptor leaves the parent's lock.
      registry_.Detach();
    }
  }

  void Lock() {
    OwnedHere();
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
    try {
      OwnedHere();
    } catch (...) {
      return false;
    }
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
    // A process that has not taken the name through this object holds
    // nothing of it; above all, a child must not unlock its parent's hold.
    if (!IsOwnedHere()) return;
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
    if (!IsOwnedHere()) return false;
    // The count is the holder's own; another thread never reads it here.
    return entry_->second.threadLock->IsLockedByCurrentThread() && entry_->second.lockCount > 0;
  }

  const WideString& Name() const { return name_; }

private:
  bool IsOwnedHere() const { return owner_.load(std::memory_order_acquire) == CurrentProcess(); }

  // After fork the object still has the parent's open file description,
  // whose lock is the parent's, and the parent's registry entry. The first
  // use in the child gives it a descriptor and an entry of the child's own.
  // Raises what opening the backing file raises; nothing changes then.
  void OwnedHere() {
    if (IsOwnedHere()) return;
    RefCountedPtr<MutexGlobalStatics> registry = GetRegistry();
    // Serialises the child's threads that move this object.
    ThreadMutexLock hold(registry->RegistryLock());
    if (IsOwnedHere()) return;
    ScopedDescriptor descriptor = OpenBackingFile();
    NameMap::iterator entry = registry->Register(name_);
    registry_.Detach();  // the parent's registry: see MutexGlobalStatics
    registry_ = std::move(registry);
    descriptor_ = std::move(descriptor);  // closes the inherited copy
    entry_ = entry;
    owner_.store(registry_->Owner(), std::memory_order_release);
  }

  ScopedDescriptor OpenBackingFile() const {
    if (!shared_) return OpenPrivateLockDirectory(privateDirectory_);
    ScopedDescriptor directory = CreateSharedUnixDir(SharedMutexDirectory());
    return CreateSharedUnixFileAt(directory.Get(), ToSystemPath(name_));
  }

  // Destroyed in reverse: the descriptor is closed before the registry
  // reference goes.
  const WideString name_;
  const NarrowString privateDirectory_;
  const bool shared_;
  // The process whose registry entry and descriptor the fields below are;
  // they change (once per process, in OwnedHere) before it does.
  std::atomic<pid_t> owner_{0};
  RefCountedPtr<MutexGlobalStatics> registry_;
  ScopedDescriptor descriptor_;
  NameMap::iterator entry_;
};

Mutex::Mutex(const WideString& name) : impl_(std::make_unique<Impl>(name, nullptr)) {}
Mutex::Mutex(const WideString& name, const NarrowString& privateDirectory)
    : impl_(std::make_unique<Impl>(name, &privateDirectory)) {}
Mutex::~Mutex() = default;

void Mutex::Lock() { impl_->Lock(); }
bool Mutex::TryLock() { return impl_->TryLock(); }
void Mutex::Unlock() { impl_->Unlock(); }
bool Mutex::IsHeldByCurrentThread() const { return impl_->IsHeldByCurrentThread(); }
const WideString& Mutex::Name() const { return impl_->Name(); }

}  // namespace ka::tav::osdep
