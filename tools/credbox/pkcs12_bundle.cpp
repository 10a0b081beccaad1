#include "tools/credbox/pkcs12_bundle.h"

#include <cerrno>
#include <cstring>
#include <memory>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/provider.h>

#include "store/openssl_handles.h"
#include "tav/osdep/retry_on_eintr.h"
#include "tav/osdep/scoped_handles.h"
#include "tools/credbox/tool_error.h"

namespace ka::credbox::cli {

using tav::osdep::RetryOnEintr;
using tav::osdep::ScopedFile;

namespace {

struct Pkcs12Free {
  void operator()(PKCS12* p) const { PKCS12_free(p); }
};
struct CertificateStackFree {
  void operator()(STACK_OF(X509) * p) const { sk_X509_pop_free(p, X509_free); }
};
using ScopedPkcs12 = std::unique_ptr<PKCS12, Pkcs12Free>;
using ScopedCertificateStack = std::unique_ptr<STACK_OF(X509), CertificateStackFree>;

ScopedPkcs12 ReadBundle(const std::string& path) {
  ScopedFile file(RetryOnEintr([&] { return std::fopen(path.c_str(), "rbe"); }, static_cast<FILE*>(nullptr)));
  if (!file) throw ToolError(kExitInput, "cannot open the PKCS#12 bundle " + path + ": " + std::strerror(errno));
  ScopedPkcs12 bundle(d2i_PKCS12_fp(file.Get(), nullptr));
  ERR_clear_error();
  if (!bundle) throw ToolError(kExitInput, path + " is not a PKCS#12 bundle");
  return bundle;
}

// The MAC tells a wrong password apart from a bundle that cannot be
// decrypted. An empty password may have been applied as "" or as none.
bool PasswordIsRight(PKCS12* bundle, const std::string& password) {
  if (!PKCS12_mac_present(bundle)) return true;
  bool right = password.empty()
                   ? PKCS12_verify_mac(bundle, "", 0) == 1 || PKCS12_verify_mac(bundle, nullptr, 0) == 1
                   : PKCS12_verify_mac(bundle, password.c_str(), static_cast<int>(password.size())) == 1;
  ERR_clear_error();
  return right;
}

struct BundleContents {
  ScopedEvpPkey key;
  ScopedX509 certificate;
  ScopedCertificateStack extra;
};

bool Parse(PKCS12* bundle, const std::string& password, BundleContents& contents) {
  EVP_PKEY* key = nullptr;
  X509* certificate = nullptr;
  STACK_OF(X509)* extra = nullptr;
  bool parsed = PKCS12_parse(bundle, password.c_str(), &key, &certificate, &extra) == 1;
  ERR_clear_error();
  contents.key.reset(key);
  contents.certificate.reset(certificate);
  contents.extra.reset(extra);
  return parsed;
}

void LoadLegacyAlgorithms() {
  // retain_fallbacks keeps the default provider available next to it.
  OSSL_PROVIDER_try_load(nullptr, "legacy", 1);
  ERR_clear_error();
}

void WriteOrThrow(bool written, const TemporaryFile& file) {
  if (!written) {
    ERR_clear_error();
    throw ToolError(kExitInput, "cannot write the temporary file " + file.Path());
  }
}

}  // namespace

Pkcs12Files Pkcs12Files::Extract(const std::string& bundlePath, const std::string& password) {
  ScopedPkcs12 bundle = ReadBundle(bundlePath);
  if (!PasswordIsRight(bundle.get(), password))
    throw ToolError(kExitInput, "wrong password for the PKCS#12 bundle " + bundlePath);

  BundleContents contents;
  if (!Parse(bundle.get(), password, contents)) {
    LoadLegacyAlgorithms();
    if (!Parse(bundle.get(), password, contents))
      throw ToolError(kExitInput, "cannot decrypt the PKCS#12 bundle " + bundlePath +
                                      " (an algorithm OpenSSL does not offer?)");
  }
  if (!contents.certificate) throw ToolError(kExitInput, "the PKCS#12 bundle " + bundlePath + " holds no certificate");
  if (!contents.key) throw ToolError(kExitInput, "the PKCS#12 bundle " + bundlePath + " holds no private key");

  TemporaryFile certificateFile(".pem");
  WriteOrThrow(PEM_write_X509(certificateFile.Stream(), contents.certificate.get()) == 1, certificateFile);
  certificateFile.Close();

  TemporaryFile keyFile(".key.pem");
  const EVP_CIPHER* cipher = password.empty() ? nullptr : EVP_aes_256_cbc();
  WriteOrThrow(PEM_write_PKCS8PrivateKey(keyFile.Stream(), contents.key.get(), cipher, password.c_str(),
                                         static_cast<int>(password.size()), nullptr, nullptr) == 1,
               keyFile);
  keyFile.Close();

  int extra = contents.extra ? sk_X509_num(contents.extra.get()) : 0;
  return Pkcs12Files(std::move(certificateFile), std::move(keyFile), extra);
}

}  // namespace ka::credbox::cli
