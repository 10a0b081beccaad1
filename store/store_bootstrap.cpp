// The library's one StoreBootstrap (store/store_directories.h), which
// creates the store's directories when the shared object is loaded.
//
// It must run before every other static initialiser of the library, the
// entry point's instance lock and instance first among them. Initialisers
// with a priority run before all those without one, lowest number first,
// whatever order the objects were linked in; its priority is the lowest of
// store/load_order.h (the lowest a program may use), so nothing else of the
// library comes before it. It needs no static state of the foundation: the
// path, string and file-system functions it calls keep none. Its
// destruction does nothing, so it is harmless that it is destroyed last.
//
// Nothing refers to this object, so it is linked only where the whole store
// archive goes in, the shared object: test programs that link the archive
// build no bootstrap and create no directories at start-up.

#include "store/load_order.h"
#include "store/store_directories.h"

namespace ka::credbox {
namespace {

__attribute__((init_priority(kInitPriorityStoreBootstrap))) const StoreBootstrap gStoreBootstrap;

}  // namespace
}  // namespace ka::credbox
