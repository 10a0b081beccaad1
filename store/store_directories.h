// The three directories of the store and their creation when the library is
// loaded.
//
// Each path is built once per process, on the first call of its accessor
// (thread-safe function-local initialisation), from the public
// application-data directory (KAPUBAPPDATADIR, read at that moment):
//   CombinePaths(GetPublicAppDataDir(), "credboxes") + "/wireless/trusted/"
// and likewise "/wireless/client/" and "/wireless/pac/". Their parent,
// "credboxes/wireless/", is the store lock (store/store_lock.h). The strings live
// until the library is unloaded; later changes of the environment do not
// move the store.
//
// StoreBootstrap creates the directories that are missing: mode 0700
// exactly (the umask cannot narrow it; parents made on the way get 0700 less
// the umask), in the order trusted, client, pac. Existing directories keep
// their modes. A failure is swallowed and ends the bootstrap, so that the
// directories after the failing one are not attempted; the operations that
// need a missing directory fail later. The library's one StoreBootstrap
// object is constructed when the shared object is loaded, before any other
// static state of the library (store/store_bootstrap.cpp).
//
// CheckStoreDirectories refuses a store that another user could change:
// before the repository uses the store, each directory of its tree that
// exists (the public application-data directory that holds "credboxes",
// "credboxes", "credboxes/wireless", "trusted" and "client") must be owned
// by root or by the process's effective user, and writable by its owner
// alone, as an SSH server's strict modes ask of the directories above a
// key file. Whoever may write to a directory can rename what lies in it and
// put a tree of their own in its place (a planted CA, a password file that
// is a link to another file), so a check of the leaf alone proves nothing.
// The application-data directory may also be a sticky directory (01777,
// like /tmp): there only the owner of "credboxes" may rename it. Links are
// followed, as the store follows them; what lies above the application-data
// directory is the system's (Debian's /var/local, for one, is group-
// writable by design). A directory that does not exist, or that the
// process may not examine, is left to the operations that need it.
//
// Errors: the accessors throw only what the string conversions and
// GetPublicAppDataDir throw (InvalidArgument2 for a KAPUBAPPDATADIR that the
// locale cannot represent, tried again at the next call) and std::bad_alloc;
// StoreBootstrap throws nothing of the file-system layer.
// CheckStoreDirectories throws exception::AccessDenied, whose text names
// the directory and what is wrong with it ("Access denied: <path>: owned
// by user 65534, who is neither root nor this process's user" or
// "Access denied: <path>: writable by group or others (mode 0777)").
#pragma once

#include "tav/string_base.h"

namespace ka::credbox {

const tav::NarrowString& GetStoreLockDirectory();
const tav::NarrowString& GetStoreTrustedDirectory();
const tav::NarrowString& GetStoreClientDirectory();
const tav::NarrowString& GetStorePacDirectory();

void CheckStoreDirectories();

class StoreBootstrap {
public:
  StoreBootstrap();
  StoreBootstrap(const StoreBootstrap&) = delete;
  StoreBootstrap& operator=(const StoreBootstrap&) = delete;
};

}  // namespace ka::credbox
