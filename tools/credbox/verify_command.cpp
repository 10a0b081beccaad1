// verify CERT: does the store's trust reach a certificate, such as the one
// a RADIUS server presents? The first certificate of the file is checked;
// any after it are offered as intermediates, as a server sends its chain.
// The trust anchors are found as the supplicant finds them: through the
// hash links of the trusted directory (X509_LOOKUP_hash_dir), so that a
// missing, wrong or dangling link (a store moved elsewhere) fails here as
// it fails there. The library's list only names the stored identifiers.

#include <map>
#include <memory>
#include <optional>
#include <openssl/err.h>
#include <openssl/x509_vfy.h>

#include "tools/credbox/certificate_file.h"
#include "tools/credbox/certificate_summary.h"
#include "tools/credbox/command_support.h"
#include "tools/credbox/guid_text.h"
#include "tools/credbox/input_file.h"
#include "tools/credbox/output.h"
#include "tools/credbox/text_output.h"
#include "tools/credbox/tool_error.h"

namespace ka::credbox::cli {
namespace {

struct StoreFree {
  void operator()(X509_STORE* p) const { X509_STORE_free(p); }
};
struct ContextFree {
  void operator()(X509_STORE_CTX* p) const { X509_STORE_CTX_free(p); }
};
struct StackFree {
  void operator()(STACK_OF(X509) * p) const { sk_X509_pop_free(p, X509_free); }
};
using ScopedStore = std::unique_ptr<X509_STORE, StoreFree>;
using ScopedContext = std::unique_ptr<X509_STORE_CTX, ContextFree>;
using ScopedStack = std::unique_ptr<STACK_OF(X509), StackFree>;

[[noreturn]] void OutOfMemory() {
  ERR_clear_error();
  throw std::bad_alloc();
}

// The trusted directory's hash links as the store's lookup, and the
// identifiers of the loaded trusted certificates by fingerprint.
ScopedStore TrustedStore(ICertificateRepository& repository, std::map<std::string, std::string>& ids) {
  ScopedStore store(X509_STORE_new());
  if (!store) OutOfMemory();
  X509_LOOKUP* links = X509_STORE_add_lookup(store.get(), X509_LOOKUP_hash_dir());  // owned by the store
  std::string directory = FromNarrow(repository.GetTrustedDirectory());
  if (!links || X509_LOOKUP_add_dir(links, directory.c_str(), X509_FILETYPE_PEM) != 1) OutOfMemory();
  RepositoryLock lock(repository);
  for (const auto* entry = repository.CertificatesBegin(); entry != repository.CertificatesEnd(); ++entry) {
    if (!*entry || (*entry)->GetType() != kCertificateTypeTrusted) continue;
    std::optional<std::string> fingerprint = StoredFingerprint(FromNarrow((*entry)->GetCertificatePath()));
    if (fingerprint) ids[*fingerprint] = FormatGuid((*entry)->GetId());
  }
  ERR_clear_error();
  return store;
}

std::string Describe(X509* certificate, const std::map<std::string, std::string>& ids) {
  std::string text = "CN " + Printable(SubjectCommonName(certificate));
  auto stored = ids.find(Sha256Fingerprint(certificate));
  if (stored != ids.end()) text += ", stored as " + stored->second;
  return text;
}

}  // namespace

int Verify(const Options& options) {
  InputFile source = InputFile::Open(options.operands[0]);
  std::vector<ScopedX509> certificates = ReadCertificates(source.Read());
  if (certificates.empty())
    throw ToolError(kExitInput, Printable(source.Name()) + " holds no certificate (PEM or DER)");
  Repository repository = OpenStore(options);
  std::map<std::string, std::string> ids;
  ScopedStore store = TrustedStore(*repository, ids);

  ScopedStack intermediates(sk_X509_new_null());
  if (!intermediates) OutOfMemory();
  for (size_t i = 1; i < certificates.size(); ++i) {
    if (!sk_X509_push(intermediates.get(), certificates[i].get())) OutOfMemory();
    X509_up_ref(certificates[i].get());
  }
  ScopedContext context(X509_STORE_CTX_new());
  if (!context || X509_STORE_CTX_init(context.get(), store.get(), certificates[0].get(), intermediates.get()) != 1)
    OutOfMemory();
  bool verified = X509_verify_cert(context.get()) == 1;
  ERR_clear_error();

  FILE* out = Results();
  if (!verified) {
    int error = X509_STORE_CTX_get_error(context.get());
    int depth = X509_STORE_CTX_get_error_depth(context.get());
    X509* at = X509_STORE_CTX_get_current_cert(context.get());
    std::fprintf(out, "not verified: %s\n", X509_verify_cert_error_string(error));
    if (at) std::fprintf(out, "  at depth %d: %s\n", depth, Describe(at, ids).c_str());
    return kExitInconsistent;
  }
  std::fprintf(out, "verified: %s\n", Printable(source.Name()).c_str());
  STACK_OF(X509)* chain = X509_STORE_CTX_get0_chain(context.get());
  for (int i = 0; i < sk_X509_num(chain); ++i)
    std::fprintf(out, "  %d %s\n", i, Describe(sk_X509_value(chain, i), ids).c_str());
  return kExitOk;
}

}  // namespace ka::credbox::cli
