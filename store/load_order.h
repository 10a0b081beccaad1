// The order in which the store's load-time objects are built.
//
// Objects in different source files have no defined construction order, so
// the store's load-time objects carry these GCC/Clang init_priority values
// (lower is built earlier, and all of them before objects without a
// priority; destruction at unload runs in the reverse order):
//
//   1. the directory bootstrap, which creates the store's directories;
//   2. the entry point's instance lock and empty instance.
//
// Use: `Type object __attribute__((init_priority(kInitPriorityStoreBootstrap)));`
#pragma once

namespace ka::credbox {

constexpr int kInitPriorityStoreBootstrap = 101;
constexpr int kInitPriorityRepositoryEntry = 102;

}  // namespace ka::credbox
