#include "tools/credbox/store_library.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dlfcn.h>
#include <unistd.h>

#include "tav/osdep/retry_on_eintr.h"
#include "tools/credbox/tool_error.h"

#ifndef CREDBOX_LIBRARY_SONAME
#define CREDBOX_LIBRARY_SONAME "libkacredbox.so.1"
#endif
#ifndef CREDBOX_LIBRARY_FROM_TOOL
#define CREDBOX_LIBRARY_FROM_TOOL "../lib"
#endif
#ifndef CREDBOX_LIBRARY_FROM_BUILD_TREE_TOOL
#define CREDBOX_LIBRARY_FROM_BUILD_TREE_TOOL ".."
#endif

namespace ka::credbox::cli {
namespace {

using EntryPoint = Repository* (*)(Repository*);

EntryPoint entryPoint = nullptr;
std::string selectedStore;
int64_t loadedAt = 0;

// File times come from a coarser clock than CLOCK_REALTIME and may lag it
// by a clock tick; what changed that shortly before counts as changed after.
constexpr int64_t kFileClockSlackNanoseconds = 10 * 1000000;

int64_t NowNanoseconds() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

std::string CurrentDirectory() {
  char buffer[PATH_MAX];
  if (getcwd(buffer, sizeof buffer) == nullptr)
    throw ToolError(kExitUsage, std::string("cannot find the current directory: ") + std::strerror(errno));
  return buffer;
}

// The folder of the running tool, or empty.
std::string ToolDirectory() {
  char buffer[PATH_MAX];
  // readlink adds no terminating NUL, so the string below is built from the returned length.
  // "/opt/bin/credbox" gives "/opt/bin".
  ssize_t length = tav::osdep::RetryOnEintr([&] { return readlink("/proc/self/exe", buffer, sizeof buffer - 1); },
                                            ssize_t{-1});
  if (length <= 0) return std::string();
  std::string path(buffer, static_cast<size_t>(length));
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

void* OpenLibrary() {
  // Beside the tool first: dlopen's own search uses the RUNPATH of its
  // caller, which under the sanitizers is their runtime, not the tool.
  std::string toolDirectory = ToolDirectory();
  if (!toolDirectory.empty()) {
    for (const char* relative : {CREDBOX_LIBRARY_FROM_TOOL, CREDBOX_LIBRARY_FROM_BUILD_TREE_TOOL}) {
      std::string path = toolDirectory + "/" + relative + "/" CREDBOX_LIBRARY_SONAME;
      // Only a missing file moves on to the next place. One that exists but does not load ends the
      // search with the loader's reason, rather than quietly running some other copy found through
      // the loader's path.
      if (::access(path.c_str(), F_OK) != 0) continue;
      if (void* library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL)) return library;
      throw ToolError(kExitStoreUnavailable, std::string("cannot load the store library: ") + dlerror());
    }
  }
  if (void* library = dlopen(CREDBOX_LIBRARY_SONAME, RTLD_NOW | RTLD_LOCAL)) return library;
  throw ToolError(kExitStoreUnavailable, std::string("cannot load the store library: ") + dlerror());
}

}  // namespace

std::string SelectStoreDirectory(const std::string& directory) {
  // With "/srv" as the current directory, "box" becomes "/srv/box" and an empty argument "/srv/";
  // "/box" stays as it is.
  std::string absolute = !directory.empty() && directory[0] == '/' ? directory : CurrentDirectory() + "/" + directory;
  setenv("KAPUBAPPDATADIR", absolute.c_str(), 1);
  selectedStore = absolute;
  return absolute;
}

const std::string& SelectedStoreDirectory() { return selectedStore; }

void LoadStoreLibrary() {
  if (entryPoint != nullptr) return;
  void* library = OpenLibrary();
  void* symbol = dlsym(library, "GetCertificateRepo");
  if (symbol == nullptr)
    throw ToolError(kExitStoreUnavailable, "the store library has no entry point GetCertificateRepo");
  static_assert(sizeof entryPoint == sizeof symbol, "function and object pointers have one size");
  // dlsym returns an object pointer. Copying its bytes avoids a cast to a function pointer, which
  // C++ supports only conditionally; the assertion above guards the copy.
  std::memcpy(&entryPoint, &symbol, sizeof entryPoint);
}

bool StoreLibraryLoaded() { return entryPoint != nullptr; }

Repository OpenRepository() {
  LoadStoreLibrary();
  // The entry point constructs the pointer in storage it does not look at.
  alignas(Repository) unsigned char storage[sizeof(Repository)];
  Repository* constructed;
  int64_t before = NowNanoseconds() - kFileClockSlackNanoseconds;
  {
    LockWaitWatch watch;
    constructed = entryPoint(reinterpret_cast<Repository*>(storage));
  }
  Repository repository(std::move(*constructed));
  constructed->~Repository();
  if (!repository) throw ToolError(kExitStoreUnavailable, "out of memory while opening the store");
  // Only the first instance loads the store; later calls share it.
  if (loadedAt == 0) loadedAt = before;
  return repository;
}

int64_t RepositoryLoadedAt() { return loadedAt; }

}  // namespace ka::credbox::cli
