// A key made on the controller and the PKCS#10 request for its certificate.
//
// The key comes from OpenSSL's random generator (EC P-256 by default, or
// RSA 2048/3072). It is only ever written out encrypted: PKCS#8 with
// AES-256-CBC under a random password (RandomKeyPassword), which is what
// the store keeps for a client (a key file and its password beside it).
//
// The subject is given as openssl's "/CN=name/O=org" or as "CN=name,O=org";
// a backslash escapes the separator. Subject alternative names are openssl's
// "DNS:name", "IP:192.0.2.1", "email:a@b", "URI:..." forms.
//
// Errors: ToolError(kExitUsage) for a subject or name that cannot be
// understood, ToolError(kExitInput) when OpenSSL fails (with its reason).
// Not thread-safe (OpenSSL's error queue of the calling thread is used).
#pragma once

#include <string>
#include <vector>

#include "store/openssl_handles.h"
#include "tools/credbox/openssl_scoped.h"

namespace ka::credbox::cli {

enum class KeyType { kEcP256, kRsa2048, kRsa3072 };

// "ec-p256", "rsa-2048" or "rsa-3072"; false for anything else.
bool ParseKeyType(const std::string& text, KeyType& type);

ScopedEvpPkey GenerateKey(KeyType type);

// "ec-p256", "rsa-2048", ... for a key of these kinds; otherwise OpenSSL's
// name of the algorithm and its size in bits, such as "EC-384".
std::string KeyTypeName(EVP_PKEY* key);

// 43 characters of base64url text carrying 256 random bits.
std::string RandomKeyPassword();

// The key as encrypted PKCS#8 PEM under `password`.
std::string EncryptedKeyPem(EVP_PKEY* key, const std::string& password);
// The key of EncryptedKeyPem, or null when the text or password is wrong.
ScopedEvpPkey ReadEncryptedKey(const std::string& pem, const std::string& password);

ScopedX509Name ParseSubject(const std::string& text);

// A request for `key` signed with it (SHA-256), for `subject` and `sans`.
ScopedX509Req BuildRequest(EVP_PKEY* key, const X509_NAME* subject, const std::vector<std::string>& sans);
std::string RequestPem(X509_REQ* request);
ScopedX509Req ReadRequest(const std::string& pem);

// The request's subject as "CN=name, O=org" text.
std::string SubjectText(const X509_NAME* subject);

// The subject alternative names of a certificate in the forms --san takes
// ("DNS:name", "IP:192.0.2.1", "email:a@b", "URI:..."); other kinds of
// names are left out.
std::vector<std::string> SubjectAltNames(X509* certificate);

// Whether the certificate holds the public key of `key`.
bool CertificateMatchesKey(X509* certificate, EVP_PKEY* key);

}  // namespace ka::credbox::cli
