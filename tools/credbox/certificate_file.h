// The tool's own look at certificate files, with OpenSSL: what the store's
// interfaces do not give (the SHA-256 fingerprint), and what `check` needs
// when the library cannot load the store at all.
//
// Errors: ReadCertificateFile returns null for a file that cannot be read
// or is neither PEM nor DER; the other functions take a certificate that was
// read. Reentrant.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "store/openssl_handles.h"

namespace ka::credbox::cli {

// PEM first, then DER, as the store itself reads certificates.
ScopedX509 ReadCertificateFile(const std::string& path);

// SHA-256 of the certificate's DER encoding, as colon-separated upper-case
// hexadecimal pairs (95 characters), like openssl x509 -fingerprint.
std::string Sha256Fingerprint(X509* certificate);

// Bytes as upper-case hex pairs joined by ':', the form of the fingerprints.
std::string HexPairs(const unsigned char* bytes, unsigned int length);
// The fingerprint of a certificate file; empty when it cannot be read.
std::optional<std::string> FileFingerprint(const std::string& path);
// The first 16 digits of a fingerprint, without colons, for tables.
std::string ShortFingerprint(const std::string& fingerprint);

// End of validity as seconds since the epoch; empty when OpenSSL cannot
// convert it.
std::optional<int64_t> NotAfter(X509* certificate);
// Start of validity, the same way.
std::optional<int64_t> NotBefore(X509* certificate);

// Every certificate of a file: the PEM blocks of a PEM file in order, or
// the one certificate of a DER file; empty when none can be read.
std::vector<ScopedX509> ReadCertificates(const std::string& data);
// The number of certificate blocks in the PEM file `path`, up to the first
// block that cannot be read (0 for DER or an unreadable file). OpenSSL's CA
// path trusts every one of them, while the store shows only the first.
size_t CertificateBlocksInFile(const std::string& path);
// The CN of the subject, empty when it has none.
std::string SubjectCommonName(X509* certificate);
// A name to show for a subject: its common name, or, when it has none, the
// first of its organization, organizational unit, locality, state or
// province and country that it has, as "O=...", "OU=..." and so on.
std::string DisplayName(const std::string& commonName, const std::string& organization, const std::string& unit,
                        const std::string& locality, const std::string& state, const std::string& country);
std::string SubjectDisplayName(X509* certificate);
std::string IssuerCommonName(X509* certificate);
// A certificate as PEM text (PEM_write_X509) or DER bytes; empty on failure.
std::string CertificatePem(X509* certificate);
std::string CertificateDer(X509* certificate);

}  // namespace ka::credbox::cli
