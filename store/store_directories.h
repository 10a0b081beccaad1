// The three directories of the store and their creation when the library is
// loaded.
//
// Each path is built once per process, on the first call of its accessor
// (thread-safe function-local initialisation), from the public
// application-data directory (KAPUBAPPDATADIR, read at that moment):
//   CombinePaths(GetPublicAppDataDir(), "credboxes") + "/wireless/trusted/"
// and likewise "/wireless/client/" and "/wireless/pac/". The strings live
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
// Errors: the accessors throw only what the string conversions throw and
// std::bad_alloc; StoreBootstrap throws nothing of the file-system layer.
#pragma once

#include "tav/string_base.h"

namespace ka::credbox {

const tav::NarrowString& GetStoreTrustedDirectory();
const tav::NarrowString& GetStoreClientDirectory();
const tav::NarrowString& GetStorePacDirectory();

class StoreBootstrap {
public:
  StoreBootstrap();
  StoreBootstrap(const StoreBootstrap&) = delete;
  StoreBootstrap& operator=(const StoreBootstrap&) = delete;
};

}  // namespace ka::credbox
