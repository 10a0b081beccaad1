// One block of a PEM text as PEM_read_bio gives it (name, headers and the
// decoded bytes), owned until the end of its scope. Header-only, so that
// programs reading store files without the library can use it too.
//
// Errors: Read returns false at the end of the text and for a block that
// cannot be read (OpenSSL's error queue says which). Reentrant.
#pragma once

#include <cstring>

#include <openssl/crypto.h>
#include <openssl/pem.h>

namespace ka::credbox {

class PemBlock {
public:
  PemBlock() = default;
  ~PemBlock() { Free(); }
  PemBlock(const PemBlock&) = delete;
  PemBlock& operator=(const PemBlock&) = delete;

  // The next block of `bio`, replacing this one.
  bool Read(BIO* bio) {
    Free();
    return PEM_read_bio(bio, &name_, &header_, &data_, &length_) == 1;
  }

  bool IsNamed(const char* name) const { return name_ != nullptr && std::strcmp(name_, name) == 0; }
  // True when the block has headers (Proc-Type and DEK-Info of an
  // encrypted block, for one).
  bool HasHeaders() const { return header_ != nullptr && header_[0] != '\0'; }
  const unsigned char* Data() const { return data_; }
  long Length() const { return length_; }

private:
  void Free() {
    OPENSSL_free(name_);
    OPENSSL_free(header_);
    OPENSSL_free(data_);
    name_ = nullptr;
    header_ = nullptr;
    data_ = nullptr;
    length_ = 0;
  }

  char* name_ = nullptr;
  char* header_ = nullptr;
  unsigned char* data_ = nullptr;
  long length_ = 0;
};

// The names under which both PEM_read_X509 and PEM_read_X509_AUX take a
// certificate block; PEM_read_X509_AUX also takes the trusted form.
inline bool IsPlainCertificateBlock(const PemBlock& block) {
  return block.IsNamed(PEM_STRING_X509) || block.IsNamed(PEM_STRING_X509_OLD);
}

}  // namespace ka::credbox
