// verify CERT|ID: does the store's trust reach a certificate, such as the
// one a RADIUS server presents? The first certificate of the file (or of a
// stored entry's file) is checked; any after it are offered as
// intermediates, as a server sends its chain. The file is read as strictly
// as an import reads it (certificate_input.h): a broken intermediate, or a
// block that is no certificate, refuses the file, rather than being skipped
// and the answer given for another chain than the file holds.
// The trust anchors are found as the supplicant finds them: through the
// hash links of the trusted directory (X509_LOOKUP_hash_dir), so that a
// missing, wrong or dangling link (a store moved elsewhere) fails here as
// it fails there. The library's list only names the stored identifiers.

#include <cerrno>
#include <map>
#include <memory>
#include <optional>
#include <openssl/err.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include "tools/credbox/certificate_file.h"
#include "tools/credbox/certificate_input.h"
#include "tools/credbox/certificate_summary.h"
#include "tools/credbox/json_writer.h"
#include "tools/credbox/store_entries.h"
#include "tools/credbox/command_support.h"
#include "tools/credbox/guid_text.h"
#include "tools/credbox/input_file.h"
#include "tools/credbox/openssl_scoped.h"
#include "tools/credbox/output.h"
#include "tools/credbox/text_output.h"
#include "tools/credbox/tool_error.h"

namespace ka::credbox::cli {
namespace {

struct ContextFree {
  void operator()(X509_STORE_CTX* p) const { X509_STORE_CTX_free(p); }
};
using ScopedContext = std::unique_ptr<X509_STORE_CTX, ContextFree>;

[[noreturn]] void OutOfMemory() {
  ERR_clear_error();
  throw std::bad_alloc();
}

// The trusted directory's hash links as the store's lookup, and the
// identifiers of the loaded trusted certificates by fingerprint.
ScopedX509Store TrustedStore(ICertificateRepository& repository, std::map<std::string, std::string>& ids) {
  ScopedX509Store store(X509_STORE_new());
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

std::vector<ScopedX509> Certificates(std::vector<InputCertificate> input) {
  std::vector<ScopedX509> certificates;
  for (InputCertificate& certificate : input) certificates.push_back(std::move(certificate.certificate));
  return certificates;
}

// The certificates to verify: a file, standard input, or, when no such file
// exists, a stored certificate (its file with any chain it keeps).
bool NamesStoredCertificate(const std::string& operand) {
  struct stat status;
  if (operand == "-" || ::stat(operand.c_str(), &status) == 0 || errno != ENOENT) return false;
  try {
    RequireIdentifierText(operand);
    return true;
  } catch (const ToolError&) {
    return false;
  }
}

std::vector<ScopedX509> ReadInput(const std::string& operand, Repository& repository, const Options& options,
                                  std::string& name) {
  if (NamesStoredCertificate(operand)) {
    repository = OpenStore(options);
    std::string path;
    {
      RepositoryLock lock(*repository);
      std::vector<StoredEntry> entries = ListEntries(*repository);
      const StoredEntry& entry = ResolveIdentifier(operand, entries);
      path = entry.certificatePath;
      name = entry.id;
    }
    return Certificates(ReadInputCertificates(InputFile::Open(path).Read(), name));
  }
  InputFile source = InputFile::Open(operand);
  name = source.Name();
  return Certificates(ReadInputCertificates(source.Read(), name));
}

void WriteCertificateJson(JsonWriter& json, X509* certificate, const std::map<std::string, std::string>& ids) {
  json.Field("subject_common_name", SubjectCommonName(certificate));
  auto stored = ids.find(Sha256Fingerprint(certificate));
  json.Key("stored_as");
  if (stored != ids.end())
    json.String(stored->second);
  else
    json.Null();
}

}  // namespace

int Verify(const Options& options) {
  Repository repository;
  std::string name;
  std::vector<ScopedX509> certificates = ReadInput(options.operands[0], repository, options, name);
  if (!repository) repository = OpenStore(options);
  std::map<std::string, std::string> ids;
  ScopedX509Store store = TrustedStore(*repository, ids);

  ScopedX509Stack intermediates = StackFrom(certificates, 1);
  ScopedContext context(X509_STORE_CTX_new());
  if (!context || X509_STORE_CTX_init(context.get(), store.get(), certificates[0].get(), intermediates.get()) != 1)
    OutOfMemory();
  // As a TLS peer checks it: the purpose (extended key usage) and the name.
  X509_VERIFY_PARAM* parameters = X509_STORE_CTX_get0_param(context.get());
  if (options.purpose != VerifyPurpose::kAny &&
      X509_VERIFY_PARAM_set_purpose(parameters, options.purpose == VerifyPurpose::kClient
                                                    ? X509_PURPOSE_SSL_CLIENT
                                                    : X509_PURPOSE_SSL_SERVER) != 1)
    OutOfMemory();
  if (!options.hostname.empty() &&
      X509_VERIFY_PARAM_set1_host(parameters, options.hostname.data(), options.hostname.size()) != 1)
    throw ToolError(kExitUsage, "--hostname " + Printable(options.hostname) + " is not a host name");
  bool verified = X509_verify_cert(context.get()) == 1;
  ERR_clear_error();

  int error = X509_STORE_CTX_get_error(context.get());
  int depth = X509_STORE_CTX_get_error_depth(context.get());
  X509* at = X509_STORE_CTX_get_current_cert(context.get());
  STACK_OF(X509)* chain = X509_STORE_CTX_get0_chain(context.get());
  FILE* out = Results();
  if (options.json) {
    JsonWriter json;
    json.BeginObject();
    json.Field("input", name);
    json.Field("verified", verified);
    json.Key("chain");
    json.BeginArray();
    for (int i = 0; verified && i < sk_X509_num(chain); ++i) {
      json.BeginObject();
      WriteCertificateJson(json, sk_X509_value(chain, i), ids);
      json.EndObject();
    }
    json.EndArray();
    json.Key("failure");
    if (verified) {
      json.Null();
    } else {
      json.BeginObject();
      json.Field("reason", X509_verify_cert_error_string(error));
      json.Field("depth", int64_t{depth});
      if (at) WriteCertificateJson(json, at, ids);
      json.EndObject();
    }
    json.EndObject();
    std::fputs(json.Text().c_str(), out);
    return verified ? kExitOk : kExitInconsistent;
  }
  if (!verified) {
    std::fprintf(out, "not verified: %s\n", X509_verify_cert_error_string(error));
    if (at) std::fprintf(out, "  at depth %d: %s\n", depth, Describe(at, ids).c_str());
    return kExitInconsistent;
  }
  std::fprintf(out, "verified: %s\n", Printable(name).c_str());
  for (int i = 0; i < sk_X509_num(chain); ++i)
    std::fprintf(out, "  %d %s\n", i, Describe(sk_X509_value(chain, i), ids).c_str());
  return kExitOk;
}

}  // namespace ka::credbox::cli
