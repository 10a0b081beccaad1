// A caller that loads libkacredbox.so.1 at run time, finds the entry point
// by its plain name, uses the repository, gives every reference back and
// unloads the library again (which destroys the repository).
//   dlopen_test PATH-OF-THE-LIBRARY

#include <cstdio>
#include <dlfcn.h>

#include "store/kacredbox.h"
#include "tests/abi/interface_checks.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::printf("usage: %s LIBRARY\n", argv[0]);
    return 2;
  }
  void* library = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    std::printf("dlopen: %s\n", dlerror());
    return 1;
  }
  void* symbol = dlsym(library, "GetCertificateRepo");
  ABI_CHECK(symbol != nullptr);
  if (symbol != nullptr) {
    ka::abi_test::EntryPoint entry;
    static_assert(sizeof entry == sizeof symbol, "function and object pointers have one size");
    std::memcpy(&entry, &symbol, sizeof entry);
    ka::abi_test::CheckRepository(entry);
  }
  ABI_CHECK(dlclose(library) == 0);
  return ka::abi_test::Report("abi_dlopen_test");
}
