// Client credentials delivered as a PKCS#12 bundle (.p12, .pfx).
//
// The store imports a certificate file and a key file, so the bundle is
// opened with its password and its certificate and private key are written
// to two private temporary files (temporary_file.h): the certificate as
// PEM, the key as PKCS#8 PEM encrypted with the bundle's own password
// (AES-256-CBC), so that the store keeps it encrypted under the password it
// records. An empty bundle password gives an unencrypted key. The files are
// removed when the object goes away, on every path.
//
// Bundles made with older tools use algorithms that OpenSSL 3 keeps in its
// legacy provider (RC2, 3DES); it is loaded when the default provider
// cannot decrypt a bundle whose password is right.
//
// Errors: ToolError(kExitInput) for a bundle that cannot be read, a wrong
// password (checked against the bundle's MAC), a bundle without a
// certificate or key, and temporary files that cannot be written.
#pragma once

#include <string>

#include "tools/credbox/temporary_file.h"

namespace ka::credbox::cli {

class Pkcs12Files {
public:
  static Pkcs12Files Extract(const std::string& bundlePath, const std::string& password);

  const std::string& CertificatePath() const { return certificate_.Path(); }
  const std::string& KeyPath() const { return key_.Path(); }
  // CA certificates that came along in the bundle; the tool does not import
  // them, it names their number.
  int ExtraCertificates() const { return extraCertificates_; }

private:
  Pkcs12Files(TemporaryFile certificate, TemporaryFile key, int extraCertificates)
      : certificate_(std::move(certificate)), key_(std::move(key)), extraCertificates_(extraCertificates) {}

  TemporaryFile certificate_;
  TemporaryFile key_;
  int extraCertificates_;
};

}  // namespace ka::credbox::cli
