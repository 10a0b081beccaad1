// The certificates of an input file (add-ca, add-client), examined whole
// before anything is imported.
//
// A PEM file is read block by block, every block: one that cannot be
// decoded, that is not a certificate, or whose certificate does not parse
// refuses the whole file, naming the block by its number and the line of its
// BEGIN, so that a bundle is imported whole or not at all. A private-key
// block refuses it with words of its own: a key must not go where
// certificates belong (the trusted directory is the CA path other programs
// read; a client certificate file sits next to its encrypted key). Text
// outside the blocks is left out. A file without PEM blocks must be one DER
// certificate and nothing else.
//
// Each certificate keeps the bytes of its own block (a TRUSTED CERTIFICATE
// block is written again as a plain CERTIFICATE block, the only form every
// reader of the store takes), or the DER file's bytes, so that what the
// store is handed is exactly what was examined, and never a neighbour's
// bytes.
//
// Errors: ToolError(kExitInput), starting "not a certificate: " for input
// that is not one, naming `name`. Not thread-safe (OpenSSL's error queue of
// the calling thread is cleared).
#pragma once

#include <string>
#include <vector>

#include "store/openssl_handles.h"

namespace ka::credbox::cli {

struct InputCertificate {
  ScopedX509 certificate;
  std::string bytes;  // the PEM block through its END line, or the DER bytes
  bool pem = false;
  size_t line = 0;    // of its BEGIN line, from 1; 0 for DER
};

// At least one certificate, in the order of the file.
std::vector<InputCertificate> ReadInputCertificates(const std::string& data, const std::string& name);

// The blocks of `certificates` one after the other, each ending in a line
// break: the certificate file of a PEM chain.
std::string JoinedPem(const std::vector<InputCertificate>& certificates);

}  // namespace ka::credbox::cli
