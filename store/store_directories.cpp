/*
 * Works out the three store paths and makes the directories behind them. Each accessor keeps its
 * path in a function-local static, so its first call fixes the value and later calls return the
 * same object. The StoreBootstrap constructor calls all three accessors before it creates
 * anything, so constructing one also fixes the paths for the rest of the process.
 */
#include "store/store_directories.h"

#include <sys/stat.h>

#include "tav/exception.h"
#include "tav/osdep/file_system.h"
#include "tav/osdep/os_exception.h"
#include "tav/osdep/path.h"
#include "tav/osdep/retry_on_eintr.h"
#include "tav/osdep/standard_dirs.h"

namespace ka::credbox {

using tav::NarrowString;
using tav::WideString;

namespace {

NarrowString BuildStoreDirectory(const wchar_t* suffix) {
  // CombinePaths handles only the "credboxes" part; the suffix is appended as plain text and must
  // bring its own leading slash.
  WideString path = tav::osdep::CombinePaths(tav::osdep::GetPublicAppDataDir(), WideString(L"credboxes"));
  path += suffix;
  return NarrowString(path);
}

// Creates one missing store directory and gives it exactly 0700.
void CreateStoreDirectory(const NarrowString& directory) {
  WideString path(directory);
  // Returning before the chmod is what leaves the mode of an existing directory alone.
  if (tav::osdep::IsDirectory(path)) return;
  tav::osdep::CreateDirectory(path);
  // The umask may have narrowed the mode; a failure here leaves it so.
  tav::osdep::RetryOnEintr([&] { return ::chmod(directory.CStr(), 0700); });
}

}  // namespace

const NarrowString& GetStoreTrustedDirectory() {
  static const NarrowString directory = BuildStoreDirectory(L"/wireless/trusted/");
  return directory;
}

const NarrowString& GetStoreClientDirectory() {
  static const NarrowString directory = BuildStoreDirectory(L"/wireless/client/");
  return directory;
}

const NarrowString& GetStorePacDirectory() {
  static const NarrowString directory = BuildStoreDirectory(L"/wireless/pac/");
  return directory;
}

StoreBootstrap::StoreBootstrap() {
  const NarrowString* directories[] = {&GetStoreTrustedDirectory(), &GetStoreClientDirectory(),
                                       &GetStorePacDirectory()};
  try {
    for (const NarrowString* directory : directories) CreateStoreDirectory(*directory);
  } catch (const tav::osdep::OSException&) {
  } catch (const tav::exception::InvalidArgument&) {
  } catch (const tav::exception::AccessDenied&) {
  } catch (const tav::exception::ObjectAlreadyExists&) {
  }
}

}  // namespace ka::credbox
