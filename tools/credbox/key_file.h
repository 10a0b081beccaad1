// The private key of add-client, examined before the store sees it.
//
// The store reports every key problem as a key mismatch, naming the
// certificate. The tool reads the key itself first and says what is wrong:
// the file cannot be read (with the system's reason), is empty, holds no
// key, the password is wrong, or the key does not belong to the
// certificate. PEM (plain, encrypted PKCS#8, or with the traditional
// encryption header) and DER (plain, or encrypted PKCS#8) are read.
//
// The key is examined in the bytes the tool read once (input_file.h), and
// the store is handed exactly those bytes in a sealed memory file
// (memory_file.h). It reads a DER key without a password only, so an
// encrypted DER PKCS#8 key is handed to it as the same encrypted PKCS#8
// structure in PEM, under the same password: the key is never written out
// decrypted.
//
// A password is asked for only when the key is encrypted (IsEncryptedKey);
// an unencrypted key is stored with the empty password.
//
// Errors: ToolError(kExitInput) with the reason. Not thread-safe (OpenSSL's
// error queue of the calling thread is cleared).
#pragma once

#include <string>

#include <openssl/x509.h>

#include "store/openssl_handles.h"
#include "tools/credbox/input_file.h"
#include "tools/credbox/memory_file.h"

namespace ka::credbox::cli {

// True for an encrypted PEM key (PKCS#8, or the traditional Proc-Type
// header) and an encrypted DER PKCS#8 key.
bool IsEncryptedKey(const std::string& data);

// The private key of a key file's bytes (any form Examine reads) under
// `password`; null when it cannot be read with it.
ScopedEvpPkey ReadPrivateKey(const std::string& data, const std::string& password);

class KeyFile {
public:
  // `key` as read; `certificate` the certificate the key has to match.
  static KeyFile Examine(const InputFile& key, const std::string& password, X509* certificate);

  // The path to import: a sealed memory file of the key as read, or of the
  // converted one.
  const std::string& Path() const { return file_.Path(); }
  size_t Size() const { return size_; }

private:
  KeyFile(MemoryFile file, size_t size) : file_(std::move(file)), size_(size) {}

  MemoryFile file_;
  size_t size_;
};

}  // namespace ka::credbox::cli
