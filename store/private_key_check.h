// Whether a client certificate's private key and key password match it.
//
// The verdicts, formats and messages are those of the SSL-context sequence
// that the store has always used (a context at security level 0;
// SSL_CTX_use_certificate_file as PEM, else DER; the password callback;
// SSL_CTX_use_PrivateKey_file as PEM, else DER; SSL_CTX_check_private_key),
// reached without a context and without reading a file twice:
//   - the certificate is the one already decoded from the file's bytes when
//     the context would read the same one (store/certificate_bytes.h);
//   - the key is decoded as the type of the certificate's public key, and
//     compared with X509_check_private_key. Only when that decoding fails is
//     the key decoded as the context does, trying every type, so that a key
//     of another type, a wrong password or a file that is not a key end as
//     they always did;
//   - the context's certificate slots are followed: a key whose slot holds
//     the certificate must match it to load at all, a key of another slot
//     loads and then fails the final check.
//
// Result: 0, or kStatusKeyMismatch (-225788) when the final check fails.
// A certificate or key that did not load prints "Failed to open private key
// as PEM or DER. <certificate path>\n" (once each); the check then always
// fails, so the sequence's kStatusBadKey for it never remains the result.
// `certificateFormat` and `keyFormat` are set to the format that loaded and
// left unchanged otherwise.
//
// Errors: std::bad_alloc. Thread-safety: none needed; keeps no state.
#pragma once

#include <cstdint>
#include <string>

#include "store/certificate_bytes.h"
#include "store/kacredbox.h"

namespace ka::credbox {

// The certificate file as the certificate's load left it, and the key
// file's bytes as the check read them.
struct CertificateSource {
  std::string bytes;
  DecodedCertificate decoded;
  std::string keyBytes;
};

// `password` is a terminated text handed to the password callback; the key
// file's bytes are `certificate.keyBytes`, which the caller read once
// (`keyRead` false: the key file could not be read, a key that did not load).
int32_t CheckPrivateKey(CertificateSource& certificate, bool keyRead, const char* certificatePath,
                        const char* password, FileFormat& certificateFormat, FileFormat& keyFormat);

}  // namespace ka::credbox
