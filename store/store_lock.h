// Where the store's lock lives, for the library and for the credbox tool.
//
// The store lock is the named Mutex kStoreLockName (tav/osdep/named_mutex.h)
// whose lock is flock on the directory that holds the store's directories,
// <KAPUBAPPDATADIR>/credboxes/wireless/ (0700, root's by default), itself.
// Only those who may list that directory can open it and so take or block
// the lock: the store's own users (a program that only reads the trusted
// directory as its CA path needs to pass through it, not to list it). A
// lock file in the shared directory, which every user may open, would let
// anyone keep root out; a lock file in the store's tree could not be made
// on a read-only store, and someone who can write the directory could
// rename a file of their own over it. The directory exists as long as the
// store does, also while one of the store directories is missing.
//
// Header-only: the tool names the lock with these definitions without
// linking the library.
#pragma once

#include <string>

namespace ka::credbox {

inline constexpr char kStoreLockName[] = "CertificateRepositoryMutex";
// The lock's directory below the public application-data directory.
inline constexpr char kStoreLockDirectory[] = "credboxes/wireless/";

// The lock's directory below the public application-data directory
// `appData` (system-call form), for the library and the tool alike.
inline std::string StoreLockDirectory(std::string appData) {
  if (!appData.empty() && appData.back() != '/') appData += '/';
  return appData + kStoreLockDirectory;
}

}  // namespace ka::credbox
