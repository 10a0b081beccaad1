// Owners of the OpenSSL objects the tool uses beyond those of the store
// (store/openssl_handles.h), and the text of a memory BIO.
#pragma once

#include <memory>
#include <new>
#include <openssl/bio.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <string>
#include <vector>

#include "store/openssl_handles.h"

namespace ka::credbox::cli {

namespace openssl_deleters {
struct BioFree {
  void operator()(BIO* p) const { BIO_free(p); }
};
struct Pkcs8Free {
  void operator()(PKCS8_PRIV_KEY_INFO* p) const { PKCS8_PRIV_KEY_INFO_free(p); }
};
struct X509ReqFree {
  void operator()(X509_REQ* p) const { X509_REQ_free(p); }
};
struct X509StoreFree {
  void operator()(X509_STORE* p) const { X509_STORE_free(p); }
};
struct Pkcs12Free {
  void operator()(PKCS12* p) const { PKCS12_free(p); }
};
struct X509StackFree {
  void operator()(STACK_OF(X509) * p) const { sk_X509_pop_free(p, X509_free); }
};
}  // namespace openssl_deleters

using ScopedBio = std::unique_ptr<BIO, openssl_deleters::BioFree>;
using ScopedPkcs8 = std::unique_ptr<PKCS8_PRIV_KEY_INFO, openssl_deleters::Pkcs8Free>;
using ScopedX509Req = std::unique_ptr<X509_REQ, openssl_deleters::X509ReqFree>;
using ScopedX509Store = std::unique_ptr<X509_STORE, openssl_deleters::X509StoreFree>;
using ScopedPkcs12 = std::unique_ptr<PKCS12, openssl_deleters::Pkcs12Free>;
using ScopedX509Stack = std::unique_ptr<STACK_OF(X509), openssl_deleters::X509StackFree>;

// A stack holding its own references to certificates[from..]: the
// intermediates of a chain whose first certificate is the leaf. Throws
// std::bad_alloc.
inline ScopedX509Stack StackFrom(const std::vector<ScopedX509>& certificates, size_t from) {
  ScopedX509Stack stack(sk_X509_new_null());
  if (!stack) throw std::bad_alloc();
  for (size_t i = from; i < certificates.size(); ++i) {
    if (!sk_X509_push(stack.get(), certificates[i].get())) throw std::bad_alloc();
    X509_up_ref(certificates[i].get());
  }
  return stack;
}

// What a memory BIO holds, as a string.
inline std::string MemoryBioText(BIO* bio) {
  char* data = nullptr;
  long length = BIO_get_mem_data(bio, &data);
  return length > 0 ? std::string(data, static_cast<size_t>(length)) : std::string();
}

}  // namespace ka::credbox::cli
