// The library's one exported function and its process-wide state.

#include "store/certificate_repository.h"
#include "store/kacredbox.h"
#include "store/load_order.h"
#include "store/repository_entry.h"

namespace ka::credbox {
namespace {

ICertificateRepository* CreateRepository() { return new tCertificateRepository(); }

// Built at load after the directory bootstrap; at unload it releases the
// library's reference to the repository, then destroys the instance lock.
internal::RepositoryEntry g_entry __attribute__((init_priority(kInitPriorityRepositoryEntry)))(
    &CreateRepository);

}  // namespace
}  // namespace ka::credbox

extern "C" KA_EXPORT ka::tav::RefCountedPtr<ka::credbox::ICertificateRepository>* GetCertificateRepo(
    ka::tav::RefCountedPtr<ka::credbox::ICertificateRepository>* out) {
  return ka::credbox::g_entry.Get(out);
}
