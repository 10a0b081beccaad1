// Loading libkacredbox.so.1 and opening its repository.
//
// The library reads KAPUBAPPDATADIR once, while it is being loaded: a
// load-time initialiser builds the store's directory paths and creates the
// directories. A program linked against it in the usual way has it loaded
// before main runs, too early for a --store option. So credbox is not linked
// with the library at all but loads it with dlopen once the command line has
// been read and the variable set, then finds GetCertificateRepo with dlsym:
// the same library, entry point and interfaces as any other caller, only
// loaded a moment later. This works the same natively, under qemu-user and
// under the sanitizers, needs no re-execution of the tool, and lets --help,
// --version and usage errors run without touching any store. The library
// stays loaded until the process ends.
//
// Lookup: the library beside the tool, where the installation puts it
// (../lib/<arch> from bin) or where the build tree has it; otherwise the
// library's SONAME through the loader's search (LD_LIBRARY_PATH, the loader
// cache, the default directories). The places beside the tool come first
// because dlopen's own search uses the RUNPATH of the object that calls it,
// and under the sanitizers that is their runtime library, not the tool.
//
// Errors: ToolError(kExitStoreUnavailable) when the library or its entry
// point cannot be found, or when the repository cannot be allocated;
// foundation exceptions of GetCertificateRepo pass unchanged.
#pragma once

#include <cstdint>
#include <string>

#include "store/kacredbox.h"
#include "tools/credbox/lock_wait.h"

namespace ka::credbox::cli {

using Repository = tav::RefCountedPtr<ICertificateRepository>;

// Points the library at the store below `directory` (made absolute here:
// the library ignores a relative one); must be called before
// LoadStoreLibrary. Returns the absolute directory.
std::string SelectStoreDirectory(const std::string& directory);
// What SelectStoreDirectory set, or empty.
const std::string& SelectedStoreDirectory();

// Loads the library once; later calls do nothing.
void LoadStoreLibrary();
bool StoreLibraryLoaded();

// One reference to the process-wide repository; loads the library first.
// Opening the store takes its lock, so this is watched (lock_wait.h).
Repository OpenRepository();

// When the library loaded its list: nanoseconds since the epoch, taken
// before the first OpenRepository that succeeded, less a clock tick of
// slack (file times come from a coarser clock and may lag). The library
// keeps that list until this process changes the store, so a stored file
// changed at or after this time may be missing from it. 0 before the store
// is open.
int64_t RepositoryLoadedAt();

// Holds the repository's Lock for its lifetime.
class RepositoryLock {
public:
  explicit RepositoryLock(ICertificateRepository& repository) : repository_(repository) {
    LockWaitWatch watch;
    repository_.Lock();
  }
  ~RepositoryLock() { repository_.Unlock(); }
  RepositoryLock(const RepositoryLock&) = delete;
  RepositoryLock& operator=(const RepositoryLock&) = delete;

private:
  ICertificateRepository& repository_;
};

// std::string to and from the library's string type.
inline tav::NarrowString ToNarrow(const std::string& text) {
  return tav::NarrowString(text.c_str(), static_cast<uint32_t>(text.size()));
}
inline std::string FromNarrow(const tav::NarrowString& text) { return std::string(text.CStr(), text.Length()); }

}  // namespace ka::credbox::cli
