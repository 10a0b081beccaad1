#include "store/private_key_check.h"

#include <cstdio>

#include <openssl/asn1.h>
#include <openssl/decoder.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "store/certificate_info.h"
#include "store/store_status.h"

namespace ka::credbox {

namespace {

struct DecoderCtxFree {
  void operator()(OSSL_DECODER_CTX* p) const { OSSL_DECODER_CTX_free(p); }
};
using ScopedDecoderCtx = std::unique_ptr<OSSL_DECODER_CTX, DecoderCtxFree>;

// --- The certificate slots of an SSL context ------------------------------
//
// A context holds one certificate and one key per slot, the slot chosen by
// the key type: RSA, RSA-PSS, DSA, EC, the three GOST types, Ed25519 and
// Ed448, in OpenSSL's order. A key type outside them is refused.

constexpr int kNoSlot = -1;
constexpr int kEcSlot = 3;

int SlotOf(const EVP_PKEY* key) {
  static constexpr int kSlotTypes[] = {EVP_PKEY_RSA,
                                   EVP_PKEY_RSA_PSS,
                                   EVP_PKEY_DSA,
                                   EVP_PKEY_EC,
                                   NID_id_GostR3410_2001,
                                   NID_id_GostR3410_2012_256,
                                   NID_id_GostR3410_2012_512,
                                   EVP_PKEY_ED25519,
                                   EVP_PKEY_ED448};
  static_assert(kSlotTypes[kEcSlot] == EVP_PKEY_EC, "EC slot");
  if (key == nullptr) return kNoSlot;
  for (int slot = 0; slot < static_cast<int>(sizeof kSlotTypes / sizeof kSlotTypes[0]); ++slot) {
    int type = kSlotTypes[slot];
    if (EVP_PKEY_is_a(key, OBJ_nid2sn(type)) || EVP_PKEY_is_a(key, OBJ_nid2ln(type))) return slot;
  }
  return kNoSlot;
}

// The slot a certificate takes, as SSL_CTX_use_certificate judges it at
// security level 0 (which passes every key size and signature): it needs a
// public key of a slot's type, and an EC key that can sign.
int CertificateSlot(X509* certificate) {
  EVP_PKEY* key = X509_get0_pubkey(certificate);
  int slot = SlotOf(key);
  if (slot == kEcSlot && EVP_PKEY_can_sign(key) != 1) return kNoSlot;
  return slot;
}

// --- Reading as the context reads -----------------------------------------

// SSL_CTX_use_certificate_file's reading: PEM without the trusted form and,
// as the context has no password callback yet, none for the certificate.
ScopedX509 ReadCertificateAs(const std::string& bytes, FileFormat format) {
  ScopedBio bio = MemoryBio(bytes);
  if (format == kFileFormatPem) return ScopedX509(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
  return ScopedX509(d2i_X509_bio(bio.get(), nullptr));
}

// SSL_CTX_use_PrivateKey_file's reading: every key type; the password
// callback for PEM only.
ScopedEvpPkey ReadKeyAs(const std::string& bytes, FileFormat format, const char* password) {
  ScopedBio bio = MemoryBio(bytes);
  if (format == kFileFormatPem)
    return ScopedEvpPkey(PEM_read_bio_PrivateKey_ex(bio.get(), nullptr, tCertificateInfo::PasswordCallback,
                                                    const_cast<char*>(password), nullptr, nullptr));
  return ScopedEvpPkey(d2i_PrivateKey_ex_bio(bio.get(), nullptr, nullptr, nullptr));
}

// The private key in `data`, decoded only as `type` (a key-management name
// such as "RSA" or "EC"); null when it is not such a key. Nothing here
// decides a failure: the caller then reads the key as the context does.
ScopedEvpPkey DecodeTypedKey(const unsigned char* data, size_t length, const char* inputType, const char* type,
                             const char* password) {
  EVP_PKEY* key = nullptr;
  ScopedDecoderCtx decoder(
      OSSL_DECODER_CTX_new_for_pkey(&key, inputType, nullptr, type, OSSL_KEYMGMT_SELECT_PRIVATE_KEY, nullptr, nullptr));
  if (!decoder) return nullptr;
  if (password != nullptr &&
      OSSL_DECODER_CTX_set_pem_password_cb(decoder.get(), tCertificateInfo::PasswordCallback,
                                           const_cast<char*>(password)) != 1)
    return nullptr;
  if (OSSL_DECODER_from_data(decoder.get(), &data, &length) != 1) {
    EVP_PKEY_free(key);
    return nullptr;
  }
  return ScopedEvpPkey(key);
}

// The first DER object of `bytes`, as far as the context's DER reading takes
// it; false for an indefinite length or an object longer than the bytes
// (that reading then decides).
bool FirstDerObject(const std::string& bytes, size_t& length) {
  const unsigned char* start = reinterpret_cast<const unsigned char*>(bytes.data());
  const unsigned char* content = start;
  long contentLength = 0;
  int tag = 0;
  int objectClass = 0;
  long available = bytes.size() > static_cast<size_t>(INT32_MAX) ? INT32_MAX : static_cast<long>(bytes.size());
  int info = ASN1_get_object(&content, &contentLength, &tag, &objectClass, available);
  if ((info & 0x80) != 0 || info == (V_ASN1_CONSTRUCTED | 1)) return false;
  length = static_cast<size_t>(content - start) + static_cast<size_t>(contentLength);
  return length <= bytes.size();
}

ScopedEvpPkey DecodeKeyOfType(const std::string& bytes, FileFormat format, const char* type,
                              const char* password) {
  if (type == nullptr) return nullptr;
  const unsigned char* data = reinterpret_cast<const unsigned char*>(bytes.data());
  if (format == kFileFormatPem) return DecodeTypedKey(data, bytes.size(), "PEM", type, password);
  size_t length = 0;
  if (!FirstDerObject(bytes, length)) return nullptr;
  return DecodeTypedKey(data, length, "DER", type, nullptr);
}

// --- The check --------------------------------------------------------------

struct LoadedCertificate {
  ScopedX509 owned;
  X509* certificate = nullptr;
  int slot = kNoSlot;
};

// The certificate the context would take, PEM first, then DER.
bool LoadCertificate(const CertificateSource& source, LoadedCertificate& loaded, FileFormat& format) {
  const DecodedCertificate& decoded = source.decoded;
  for (FileFormat attempt : {kFileFormatPem, kFileFormatDer}) {
    X509* certificate = nullptr;
    ScopedX509 owned;
    if (decoded.sharedWithKeyCheck && decoded.format == attempt) {
      certificate = decoded.certificate.get();
    } else if (decoded.sharedWithKeyCheck && decoded.format == kFileFormatDer) {
      continue;  // no PEM certificate block: the PEM reading finds nothing
    } else {
      owned = ReadCertificateAs(source.bytes, attempt);
      certificate = owned.get();
    }
    int slot = certificate ? CertificateSlot(certificate) : kNoSlot;
    if (slot == kNoSlot) continue;
    loaded.owned = std::move(owned);
    loaded.certificate = certificate;
    loaded.slot = slot;
    format = attempt;
    return true;
  }
  return false;
}

struct LoadedKey {
  ScopedEvpPkey key;
  int slot = kNoSlot;
};

// Whether the context would take `key`: its slot must exist, and when the
// certificate sits in that slot, the key must match it.
bool Accepts(const LoadedCertificate& certificate, EVP_PKEY* key, int slot) {
  if (slot == kNoSlot) return false;
  return certificate.slot != slot || X509_check_private_key(certificate.certificate, key) == 1;
}

// The key the context would take, PEM first, then DER. A key of the
// certificate's own type is decoded as that type; the context would decode
// the same key.
bool LoadKey(const std::string& bytes, const LoadedCertificate& certificate, const char* password,
             LoadedKey& loaded, FileFormat& format) {
  const char* type = certificate.certificate && certificate.slot != kNoSlot
                         ? EVP_PKEY_get0_type_name(X509_get0_pubkey(certificate.certificate))
                         : nullptr;
  for (FileFormat attempt : {kFileFormatPem, kFileFormatDer}) {
    ScopedEvpPkey key = DecodeKeyOfType(bytes, attempt, type, password);
    int slot = key ? certificate.slot : kNoSlot;
    if (!key) {
      key = ReadKeyAs(bytes, attempt, password);
      slot = SlotOf(key.get());
    }
    if (!key || !Accepts(certificate, key.get(), slot)) continue;
    loaded.key = std::move(key);
    loaded.slot = slot;
    format = attempt;
    return true;
  }
  return false;
}

void PrintLoadFailure(const char* certificatePath) {
  std::printf("Failed to open private key as PEM or DER. %s\n", certificatePath);
}

}  // namespace

int32_t CheckPrivateKey(CertificateSource& certificate, bool keyRead, const char* certificatePath,
                        const char* password, FileFormat& certificateFormat, FileFormat& keyFormat) {
  int32_t result = kStatusOk;
  LoadedCertificate loadedCertificate;
  if (!LoadCertificate(certificate, loadedCertificate, certificateFormat)) {
    PrintLoadFailure(certificatePath);
    result = kStatusBadKey;
  }

  std::string& keyBytes = certificate.keyBytes;
  LoadedKey loadedKey;
  if (!keyRead || !LoadKey(keyBytes, loadedCertificate, password, loadedKey, keyFormat)) {
    PrintLoadFailure(certificatePath);
    result = kStatusBadKey;
  }

  // The context checks the key of the slot it used last: the key's when one
  // loaded, else the certificate's. A key loaded into the certificate's
  // slot has matched it already.
  bool matches = loadedCertificate.certificate && loadedKey.key && loadedKey.slot == loadedCertificate.slot;
  if (!matches) result = kStatusKeyMismatch;
  return result;
}

}  // namespace ka::credbox
