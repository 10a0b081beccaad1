// What show adds to the store's fields of a certificate: its public key,
// subject alternative names, extended key usage and basic constraints, read
// from the certificate with OpenSSL, and whether the stored key file holds
// an encrypted key.
//
// Errors: none; a field that cannot be read is left empty. Reentrant.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "store/openssl_handles.h"
#include "tools/credbox/json_writer.h"
#include "tools/credbox/text_output.h"

namespace ka::credbox::cli {

struct CertificateDetails {
  std::string keyType;  // "RSA", "EC", "ED25519", ...; the curve in keyCurve
  std::string keyCurve;  // for EC keys: "prime256v1", ...
  int keyBits = 0;
  // "DNS:radius.example.org", "IP:192.0.2.1", "email:a@example.org",
  // "URI:...", "dirName:CN=...", "otherName:OID"
  std::vector<std::string> subjectAltNames;
  // Short names ("serverAuth", "clientAuth") or the dotted OID.
  std::vector<std::string> extendedKeyUsage;
  bool hasBasicConstraints = false;
  bool ca = false;
  std::optional<long> pathLength;  // only with ca and a limit
  // For a client certificate: whether its stored key is encrypted; empty
  // for a CA, or when the key file cannot be read.
  std::optional<bool> keyEncrypted;
};

CertificateDetails ReadDetails(X509* certificate);

// Whether the key file at `path` holds an encrypted key; empty when it
// cannot be read.
std::optional<bool> KeyFileEncrypted(const std::string& path);

// The details of a stored certificate file, with the encryption of its key
// file when `keyPath` is not empty.
CertificateDetails DetailsOf(const std::string& certificatePath, const std::string& keyPath);

// show's output of the details: JSON fields in an open object, and rows of
// "Label:" and value.
void WriteDetailsJson(JsonWriter& json, const CertificateDetails& details);
void AddDetailRows(TextTable& table, const CertificateDetails& details);

// "RSA 2048 bits", "EC prime256v1 256 bits"; empty without a key type.
std::string KeyText(const CertificateDetails& details);
// "CA, path length 0", "CA", "not a CA", or "absent".
std::string BasicConstraintsText(const CertificateDetails& details);

}  // namespace ka::credbox::cli
