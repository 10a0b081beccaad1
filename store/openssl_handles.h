// Scope-bound owners of OpenSSL objects.
//
// Each alias is a std::unique_ptr whose deleter calls the matching OpenSSL
// free function, so that an object is released exactly once on every path,
// also when an exception passes. A null pointer is never freed. Owners can be
// moved but not copied; get() lends the pointer, release() hands it to an
// OpenSSL call that takes ownership (the *_set0_* functions).
//
// Several ASN.1 types share one C type (ASN1_TIME, ASN1_GENERALIZEDTIME and
// ASN1_INTEGER are all ASN1_STRING), so the deleters are named after the
// free function rather than picked by type.
#pragma once

#include <memory>
#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

namespace ka::credbox {

namespace openssl_deleters {
struct X509Free {
  void operator()(X509* p) const { X509_free(p); }
};
struct X509NameFree {
  void operator()(X509_NAME* p) const { X509_NAME_free(p); }
};
struct EvpPkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct EvpPkeyCtxFree {
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
struct SslCtxFree {
  void operator()(SSL_CTX* p) const { SSL_CTX_free(p); }
};
struct Asn1GeneralizedTimeFree {
  void operator()(ASN1_GENERALIZEDTIME* p) const { ASN1_GENERALIZEDTIME_free(p); }
};
struct Asn1TimeFree {
  void operator()(ASN1_TIME* p) const { ASN1_TIME_free(p); }
};
struct Asn1IntegerFree {
  void operator()(ASN1_INTEGER* p) const { ASN1_INTEGER_free(p); }
};
struct BioFree {
  void operator()(BIO* p) const { BIO_free_all(p); }
};
struct BignumFree {
  void operator()(BIGNUM* p) const { BN_free(p); }
};
// Memory that OpenSSL allocated for the caller (i2d_* output, OBJ text).
struct OpensslFree {
  void operator()(void* p) const { OPENSSL_free(p); }
};
}  // namespace openssl_deleters

using ScopedX509 = std::unique_ptr<X509, openssl_deleters::X509Free>;
using ScopedX509Name = std::unique_ptr<X509_NAME, openssl_deleters::X509NameFree>;
using ScopedEvpPkey = std::unique_ptr<EVP_PKEY, openssl_deleters::EvpPkeyFree>;
using ScopedEvpPkeyCtx = std::unique_ptr<EVP_PKEY_CTX, openssl_deleters::EvpPkeyCtxFree>;
using ScopedSslCtx = std::unique_ptr<SSL_CTX, openssl_deleters::SslCtxFree>;
using ScopedAsn1GeneralizedTime =
    std::unique_ptr<ASN1_GENERALIZEDTIME, openssl_deleters::Asn1GeneralizedTimeFree>;
using ScopedAsn1Time = std::unique_ptr<ASN1_TIME, openssl_deleters::Asn1TimeFree>;
using ScopedAsn1Integer = std::unique_ptr<ASN1_INTEGER, openssl_deleters::Asn1IntegerFree>;
using ScopedBio = std::unique_ptr<BIO, openssl_deleters::BioFree>;
using ScopedBignum = std::unique_ptr<BIGNUM, openssl_deleters::BignumFree>;
using ScopedOpensslBytes = std::unique_ptr<unsigned char, openssl_deleters::OpensslFree>;

}  // namespace ka::credbox
