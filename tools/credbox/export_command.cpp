// export: a stored certificate as PEM or DER, every trusted CA as one PEM
// bundle (--bundle), or a client certificate with its key and chain as a
// PKCS#12 bundle (--pkcs12), on the results stream or into -o FILE
// (private_file.h).
//
// The PKCS#12 bundle takes the key as the store keeps it, decrypted with
// the stored password only in memory, and encrypts it again under the
// password the user gives. An empty password is refused: the bundle would
// carry the key in the clear.
//
// The bundle is made as OpenSSL 1.0 makes one, so that the readers of that
// time (supplicants, older systems' certificate stores) take it: the key
// under pbeWithSHA1And3-KeyTripleDES-CBC, a SHA-1 MAC, 2048 iterations.
// OpenSSL 3.0's PKCS12_create defaults to AES-256-CBC with PBKDF2 and an
// HMAC-SHA-256 MAC instead, so the algorithms are named here. The
// certificates go under the same 3DES rather than 1.0's RC2-40, which
// OpenSSL 3.0 keeps in its legacy provider (and which hides nothing).

#include <openssl/err.h>
#include <openssl/pkcs12.h>

#include "tools/credbox/certificate_file.h"
#include "tools/credbox/command_support.h"
#include "tools/credbox/guid_text.h"
#include "tools/credbox/input_file.h"
#include "tools/credbox/key_file.h"
#include "tools/credbox/openssl_scoped.h"
#include "tools/credbox/output.h"
#include "tools/credbox/password_input.h"
#include "tools/credbox/private_file.h"
#include "tools/credbox/store_entries.h"
#include "tools/credbox/text_output.h"
#include "tools/credbox/tool_error.h"

namespace ka::credbox::cli {
namespace {

constexpr int kPbe3Des = NID_pbe_WithSHA1And3_Key_TripleDES_CBC;
constexpr int kNoMac = -1;  // PKCS12_create adds none; PKCS12_set_mac adds the SHA-1 one

std::string StoredCertificate(const std::string& path, bool der) {
  ScopedX509 certificate = ReadCertificateFile(path);
  if (!certificate)
    throw ToolError(kExitInput, "the stored file " + Printable(path) + " holds no readable certificate");
  std::string data = der ? CertificateDer(certificate.get()) : CertificatePem(certificate.get());
  if (data.empty()) throw ToolError(kExitInput, "cannot encode the certificate of " + Printable(path));
  return data;
}

// Every trusted certificate that loads, in the store's order.
std::string TrustedBundle(ICertificateRepository& repository) {
  std::string bundle;
  RepositoryLock lock(repository);
  for (const StoredEntry& entry : ListEntries(repository)) {
    if (entry.type == kCertificateTypeTrusted && entry.loaded) bundle += StoredCertificate(entry.certificatePath, false);
  }
  return bundle;
}

std::string Pkcs12Of(ICertificateRepository& repository, const StoredEntry& entry, const std::string& password) {
  tav::Guid id;
  ParseGuid(entry.id, id);
  tav::RefCountedPtr<ICertificateInfo> certificate = repository.FindCertificate(id);
  if (!certificate || !entry.loaded)
    throw ToolError(kExitInput, entry.id + " does not load; 'credbox check' says why");
  if (certificate->GetType() != kCertificateTypeClient)
    throw ToolError(kExitUsage, entry.id + " is a CA certificate; --pkcs12 takes a client certificate with its key");
  std::string certificatePath = FromNarrow(certificate->GetCertificatePath());
  std::string keyPath = FromNarrow(certificate->GetKeyPath());
  std::string passwordPath = FromNarrow(certificate->GetPasswordPath());
  std::vector<ScopedX509> chain = ReadCertificates(InputFile::Open(certificatePath).Read());
  if (chain.empty()) throw ToolError(kExitInput, "the stored file " + Printable(certificatePath) + " holds no certificate");
  // The stored password and key are wiped with their InputFile.
  ScopedEvpPkey key = ReadPrivateKey(InputFile::Open(keyPath).Read(), InputFile::Open(passwordPath).Read());
  if (!key) throw ToolError(kExitInput, "the stored key " + Printable(keyPath) + " cannot be read with its password");

  ScopedX509Stack cas = StackFrom(chain, 1);
  ScopedPkcs12 bundle(
      PKCS12_create(password.c_str(), nullptr, key.get(), chain[0].get(), cas.get(), kPbe3Des, kPbe3Des,
                    PKCS12_DEFAULT_ITER, kNoMac, 0));
  ScopedBio bio(BIO_new(BIO_s_mem()));
  if (!bundle ||
      PKCS12_set_mac(bundle.get(), password.c_str(), -1, nullptr, 0, PKCS12_DEFAULT_ITER, EVP_sha1()) != 1 ||
      !bio || i2d_PKCS12_bio(bio.get(), bundle.get()) != 1) {
    ERR_clear_error();
    throw ToolError(kExitInput, "OpenSSL cannot make the PKCS#12 bundle of " + entry.id);
  }
  return MemoryBioText(bio.get());
}

}  // namespace

int Export(const Options& options) {
  WipedText password;
  if (options.exportPkcs12) {
    PasswordRequest request = options.password;
    request.prompt = "PKCS#12 bundle password: ";
    password.text = ReadPassword(request);
    if (password.text.empty())
      throw ToolError(kExitUsage, "the PKCS#12 bundle needs a password: it would carry the key in the clear");
  }
  if (!options.bundle) RequireIdentifierText(options.operands[0]);
  Repository repository = OpenStore(options);
  WipedText data;
  if (options.bundle) {
    data.text = TrustedBundle(*repository);
  } else {
    RepositoryLock lock(*repository);
    std::vector<StoredEntry> entries = ListEntries(*repository);
    const StoredEntry& entry = ResolveIdentifier(options.operands[0], entries);
    data.text = options.exportPkcs12 ? Pkcs12Of(*repository, entry, password.text)
                                     : StoredCertificate(entry.certificatePath, options.der);
  }
  if (options.output.empty()) {
    std::fwrite(data.text.data(), 1, data.text.size(), Results());
    return kExitOk;
  }
  ReplaceWithFile(options.output, data.text, options.exportPkcs12 ? 0600 : RedirectMode());
  return kExitOk;
}

}  // namespace ka::credbox::cli
