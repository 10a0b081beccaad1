// One certificate enrollment over CMP (RFC 4210) with OpenSSL's CMP client
// (OSSL_CMP_*), over HTTP.
//
// The request is authenticated either by a shared secret (PBM, with the
// server's reference for it) or by a signature with an existing client
// certificate and its key. The server's protection is verified against
// `trusted` (a signature) or with the secret (PBM); the issued certificate
// must verify against `trusted` and hold the new key, before the exchange
// confirms it (certConf). Each message round trip and the whole exchange
// are bounded by `timeoutSeconds`.
//
// Errors: ToolError(kExitEnrollment) whose message starts with what failed:
// "network:" (no connection, no answer in time, not a CMP answer),
// "protection:" (the server's protection does not verify, or the server
// refused ours: a wrong secret), "rejected:" (the server's status and its
// text), "mismatch:" (the issued certificate does not hold the new key, or
// does not verify against the trusted CAs), then OpenSSL's reasons.
// Not thread-safe (OpenSSL's error queue of the calling thread is used).
#pragma once

#include <cstdint>
#include <string>

#include "store/openssl_handles.h"
#include "tools/credbox/openssl_scoped.h"

namespace ka::credbox::cli {

enum class CmpRequestType { kIr, kCr, kP10cr, kKur };

const char* CmpRequestTypeName(CmpRequestType type);

struct CmpEnrollment {
  std::string serverUrl;  // http://host[:port][/path]
  CmpRequestType type = CmpRequestType::kIr;
  int64_t timeoutSeconds = 60;
  // Shared secret (PBM) and the server's reference for it...
  std::string secret;
  std::string reference;
  // ...or the client certificate and key that sign the request (for kur,
  // also the certificate that is renewed).
  X509* signerCertificate = nullptr;
  EVP_PKEY* signerKey = nullptr;
  // The new key and its PKCS#10 request (subject and names come from it).
  EVP_PKEY* newKey = nullptr;
  X509_REQ* request = nullptr;
  // What the server's signature and the issued certificate must verify
  // against: a CA file, or else a directory of hashed CA names.
  std::string trustedFile;
  std::string trustedDirectory;
};

// Runs the exchange; returns the issued certificate.
ScopedX509 EnrollOverCmp(const CmpEnrollment& enrollment);

}  // namespace ka::credbox::cli
