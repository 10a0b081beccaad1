// A caller linked against libkacredbox.so.1 and compiled with nothing but
// the public header: the slot order of the interfaces, the entry point and
// the repository's counting, identity and type information.

#include "store/kacredbox.h"
#include "tests/abi/interface_checks.h"

int main() {
  ka::abi_test::CheckSlotOrder();
  ka::abi_test::CheckRepository(&GetCertificateRepo);

  // The C++ form of the entry point hands out the same object.
  ka::tav::RefCountedPtr<ka::credbox::ICertificateRepository> repository =
      ka::credbox::AcquireCertificateRepo();
  ABI_CHECK(repository && repository->AddRef() == 3);
  if (repository) repository->Release();
  return ka::abi_test::Report("abi_interface_test");
}
