// Client credentials delivered as a PKCS#12 bundle (.p12, .pfx).
//
// The store imports a certificate file and a key file, so the bundle is
// opened with its password and its certificate and private key are written
// to two memory files (memory_file.h): nothing reaches the file system, so
// a kill leaves no extracted key behind. The certificate is written as PEM,
// the key as PKCS#8 PEM encrypted with the bundle's own password
// (AES-256-CBC), so that the store keeps it encrypted under the password it
// records. An empty bundle password gives an unencrypted key.
//
// The bundle is taken apart here rather than with PKCS12_parse, which
// refuses a bundle without a MAC (openssl pkcs12 -nomac) whatever its
// password. With a MAC, the MAC tells a wrong password apart; without one,
// a password that decrypts nothing is reported as wrong. The certificate is
// the one that belongs to the key; the bundle's other certificates follow it
// in the certificate file as its chain (the store keeps a PEM chain with the
// client certificate, and the supplicant sends it), and are at hand for an
// import as trusted CAs.
//
// Bundles made with older tools use algorithms that OpenSSL 3 keeps in its
// legacy provider (RC2, 3DES); it is loaded when the default provider
// cannot decrypt a bundle.
//
// Every key derivation of a bundle runs as many rounds as the bundle says,
// which an attacker's bundle sets to 2^31-1 (minutes of CPU before "wrong
// password"). So each iteration count (the MAC's, each encrypted part's,
// each encrypted key's) is checked against a limit before its work is done:
// kDefaultPkcs12MaxIterations, of the order other platforms allow (a few
// million; tools make bundles with 2048 to a few hundred thousand), unless
// the caller raises it.
//
// Errors: ToolError(kExitInput) for a bundle that cannot be read, an
// iteration count above the limit, a wrong
// password, a bundle without a private key or without its certificate, and
// memory files that cannot be written.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tools/credbox/certificate_input.h"
#include "tools/credbox/memory_file.h"

namespace ka::credbox::cli {

constexpr int64_t kDefaultPkcs12MaxIterations = 5000000;

class Pkcs12Files {
public:
  // `data` the bundle as read, `name` names it in messages.
  static Pkcs12Files Extract(const std::string& data, const std::string& name, const std::string& password,
                             int64_t maxIterations = kDefaultPkcs12MaxIterations);

  const std::string& CertificatePath() const { return certificate_.Path(); }
  const std::string& KeyPath() const { return key_.Path(); }
  // The other certificates of the bundle (its CA certificates), in its order.
  const std::vector<InputCertificate>& Chain() const { return chain_; }

private:
  Pkcs12Files(MemoryFile certificate, MemoryFile key, std::vector<InputCertificate> chain)
      : certificate_(std::move(certificate)), key_(std::move(key)), chain_(std::move(chain)) {}

  MemoryFile certificate_;
  MemoryFile key_;
  std::vector<InputCertificate> chain_;
};

// Whether `data` is a PKCS#12 bundle at all (nothing is decrypted).
bool IsPkcs12(const std::string& data);

// The certificates of a bundle other than its key's (all of them in a
// bundle without a key), for add-ca; errors as for Extract, except that a
// bundle without a key or its certificate is fine.
std::vector<InputCertificate> Pkcs12CaCertificates(const std::string& data, const std::string& name,
                                                  const std::string& password,
                                                  int64_t maxIterations = kDefaultPkcs12MaxIterations);

}  // namespace ka::credbox::cli
