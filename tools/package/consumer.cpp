// A program built against the installed development files only, the way a
// user of the packages builds one: it opens the store named by
// KAPUBAPPDATADIR and checks that the library took that directory and that
// the fresh store is empty.

#include <cstdio>
#include <cstdlib>
#include <string>

#include "store/kacredbox.h"

int main() {
  const char* appData = std::getenv("KAPUBAPPDATADIR");
  if (appData == nullptr || appData[0] != '/') {
    std::fprintf(stderr, "consumer: KAPUBAPPDATADIR must name an absolute directory\n");
    return 2;
  }
  try {
    ka::tav::RefCountedPtr<ka::credbox::ICertificateRepository> repository = ka::credbox::AcquireCertificateRepo();
    if (!repository) {
      std::fprintf(stderr, "consumer: no repository\n");
      return 1;
    }
    std::string base = appData;
    if (base.back() != '/') base += '/';
    std::string expected = base + "credboxes/wireless/trusted/";
    std::string trusted = repository->GetTrustedDirectory().CStr();
    repository->Lock();
    long count = static_cast<long>(repository->CertificatesEnd() - repository->CertificatesBegin());
    repository->Unlock();
    std::printf("consumer: trusted directory %s, %ld certificate(s)\n", trusted.c_str(), count);
    return trusted == expected && count == 0 ? 0 : 1;
  } catch (const ka::tav::exception::Exception& error) {
    std::fprintf(stderr, "consumer: %s\n", error.what());
    return 1;
  }
}
