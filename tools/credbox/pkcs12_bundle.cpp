/*
 * Opens a password-protected PKCS#12 bundle and hands out its private key and certificates as
 * memory files or as import-ready certificates. Both entry points that decrypt go through Decrypt,
 * which parses the bundle, settles the candidate passwords, then walks contents and bags into one
 * Contents. An unacceptable iteration count throws at once, while a failed decryption returns
 * false so that the next password form, and then the legacy provider, gets its turn.
 * OwnCertificate then separates the key's certificate from the others. OpenSSL's error queue is
 * cleared after the steps that may fill it, so stale errors do not leak into later calls.
 */
#include "tools/credbox/pkcs12_bundle.h"

#include <cstring>
#include <memory>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/pkcs7.h>
#include <openssl/provider.h>
#include <openssl/x509.h>
#include <vector>

#include "store/openssl_handles.h"
#include "tools/credbox/openssl_scoped.h"
#include "tools/credbox/text_output.h"
#include "tools/credbox/tool_error.h"

namespace ka::credbox::cli {
namespace {

struct SafesFree {
  void operator()(STACK_OF(PKCS7) * p) const { sk_PKCS7_pop_free(p, PKCS7_free); }
};
struct BagsFree {
  void operator()(STACK_OF(PKCS12_SAFEBAG) * p) const { sk_PKCS12_SAFEBAG_pop_free(p, PKCS12_SAFEBAG_free); }
};
using ScopedSafes = std::unique_ptr<STACK_OF(PKCS7), SafesFree>;
using ScopedBags = std::unique_ptr<STACK_OF(PKCS12_SAFEBAG), BagsFree>;

ScopedPkcs12 ReadBundle(const std::string& data, const std::string& name) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(data.data());
  ScopedPkcs12 bundle(d2i_PKCS12(nullptr, &p, static_cast<long>(data.size())));
  // A failed parse leaves entries in OpenSSL's per-thread error queue; they are dropped because
  // the ToolError carries the whole message.
  ERR_clear_error();
  if (!bundle) throw ToolError(kExitInput, Printable(name) + " is not a PKCS#12 bundle");
  return bundle;
}

// The rounds a key derivation of `algorithm` runs: PBES2 with PBKDF2, or
// the PKCS#5 v1 and PKCS#12 schemes; 1 for one without a count (scrypt is
// bounded by OpenSSL's own memory limit).
int64_t Iterations(const X509_ALGOR* algorithm) {
  const ASN1_OBJECT* object = nullptr;
  int type = 0;
  const void* value = nullptr;
  X509_ALGOR_get0(&object, &type, &value, algorithm);
  // Parameters that are absent or not a sequence hold no count to read, so the algorithm is taken
  // as one round.
  if (type != V_ASN1_SEQUENCE || value == nullptr) return 1;
  const auto* parameters = static_cast<const ASN1_STRING*>(value);
  // X509_ALGOR_get0 yields the bare string, while the unpack function wants an ASN1_TYPE. This
  // stack wrapper only borrows the string, which stays owned by the algorithm, so it must not be
  // freed.
  ASN1_TYPE wrapped;
  wrapped.type = V_ASN1_SEQUENCE;
  wrapped.value.sequence = const_cast<ASN1_STRING*>(parameters);
  // A negative result means the count could not be read, and CheckIterations refuses it. A count
  // too large for 64 bits ends up here too, because ASN1_INTEGER_get_int64 fails on it.
  int64_t count = -1;
  if (OBJ_obj2nid(object) == NID_pbes2) {
    std::unique_ptr<PBE2PARAM, decltype(&PBE2PARAM_free)> pbes2(
        static_cast<PBE2PARAM*>(ASN1_TYPE_unpack_sequence(ASN1_ITEM_rptr(PBE2PARAM), &wrapped)), PBE2PARAM_free);
    if (!pbes2 || !pbes2->keyfunc) return -1;
    // In PBES2 the count sits one level down, in the parameters of the key derivation function,
    // and only PBKDF2's layout is read here.
    if (OBJ_obj2nid(pbes2->keyfunc->algorithm) != NID_id_pbkdf2) return 1;
    std::unique_ptr<PBKDF2PARAM, decltype(&PBKDF2PARAM_free)> pbkdf2(
        static_cast<PBKDF2PARAM*>(ASN1_TYPE_unpack_sequence(ASN1_ITEM_rptr(PBKDF2PARAM), pbes2->keyfunc->parameter)),
        PBKDF2PARAM_free);
    if (!pbkdf2 || ASN1_INTEGER_get_int64(&count, pbkdf2->iter) != 1) return -1;
    return count;
  }
  // The older schemes share one layout, a salt followed by a count, so parameters that parse as
  // such are taken to be theirs.
  std::unique_ptr<PBEPARAM, decltype(&PBEPARAM_free)> pbe(
      static_cast<PBEPARAM*>(ASN1_TYPE_unpack_sequence(ASN1_ITEM_rptr(PBEPARAM), &wrapped)), PBEPARAM_free);
  if (!pbe) return 1;  // no password-based scheme: nothing is derived
  if (ASN1_INTEGER_get_int64(&count, pbe->iter) != 1) return -1;
  return count;
}

// Refuses work of more than `limit` rounds before it is done.
void CheckIterations(int64_t count, int64_t limit, const std::string& what, const std::string& name) {
  // Drops what the parsing in Iterations or of the MAC count may have queued, on the accepting
  // path as well. With a limit of 5000000, counts of 2048 and 5000000 return, 5000001 throws, and
  // -1 throws with "an unreadable number of" in the message.
  ERR_clear_error();
  if (count >= 0 && count <= limit) return;
  throw ToolError(kExitInput, "the PKCS#12 bundle " + Printable(name) + " asks for " +
                                  (count < 0 ? std::string("an unreadable number of") : std::to_string(count)) +
                                  " iterations for its " + what + ", more than the limit of " +
                                  std::to_string(limit) +
                                  "; --pkcs12-max-iterations N raises the limit for a bundle you trust");
}

// Must run before the decryption it guards, since the derivation happens inside that OpenSSL call.
// A missing algorithm counts as one round.
void CheckAlgorithm(const X509_ALGOR* algorithm, int64_t limit, const std::string& what, const std::string& name) {
  CheckIterations(algorithm ? Iterations(algorithm) : 1, limit, what, name);
}

// An empty password may have been applied as "" or as none; the MAC says
// which. Without a MAC both are tried on the contents.
std::vector<const char*> PasswordForms(PKCS12* bundle, const std::string& password, const std::string& name,
                                       int64_t limit) {
  if (!PKCS12_mac_present(bundle)) {
    if (password.empty()) return {"", nullptr};
    // The pointer refers to the caller's string, so the returned forms are usable only while that
    // password lives unchanged.
    return {password.c_str()};
  }
  const ASN1_INTEGER* macIterations = nullptr;
  PKCS12_get0_mac(nullptr, nullptr, nullptr, &macIterations, bundle);
  // The count stays 1 when the MAC states none, which is the default in PKCS#12.
  int64_t count = 1;
  if (macIterations && ASN1_INTEGER_get_int64(&count, macIterations) != 1) count = -1;
  // Verifying the MAC runs its key derivation, so the count has to be accepted first.
  CheckIterations(count, limit, "MAC", name);
  std::vector<const char*> forms;
  if (password.empty()) {
    // The PKCS#12 key derivation treats no password as zero bytes and "" as a two-byte terminator,
    // so the two give different keys and are verified separately.
    if (PKCS12_verify_mac(bundle, nullptr, 0) == 1) forms.push_back(nullptr);
    if (PKCS12_verify_mac(bundle, "", 0) == 1) forms.push_back("");
  } else if (PKCS12_verify_mac(bundle, password.c_str(), static_cast<int>(password.size())) == 1) {
    forms.push_back(password.c_str());
  }
  ERR_clear_error();
  if (forms.empty()) throw ToolError(kExitInput, "wrong password for the PKCS#12 bundle " + Printable(name));
  return forms;
}

// What one decoding attempt gathers: the first key found, or null, and the certificates in bundle
// order.
struct Contents {
  ScopedEvpPkey key;
  std::vector<ScopedX509> certificates;
};

// What every decoding needs to know of the bundle.
struct Limits {
  int64_t maxIterations;
  // A reference, so a Limits must not outlive the name it was built with.
  const std::string& name;
};

// Null and "" both have length 0; the pointer itself, passed alongside, is what keeps the two
// forms apart for OpenSSL.
int Length(const char* password) { return password ? static_cast<int>(std::strlen(password)) : 0; }

// False when something could not be decrypted with `password`.
bool ReadBags(const STACK_OF(PKCS12_SAFEBAG) * bags, const char* password, const Limits& limits,
              Contents& contents) {
  for (int i = 0; i < sk_PKCS12_SAFEBAG_num(bags); ++i) {
    const PKCS12_SAFEBAG* bag = sk_PKCS12_SAFEBAG_value(bags, i);
    switch (PKCS12_SAFEBAG_get_nid(bag)) {
      case NID_keyBag:
        // An unencrypted key needs no password and therefore no iteration check. The first key
        // wins, and a later one is not even converted.
        if (!contents.key) contents.key.reset(EVP_PKCS82PKEY(PKCS12_SAFEBAG_get0_p8inf(bag)));
        if (!contents.key) return false;
        break;
      case NID_pkcs8ShroudedKeyBag: {
        // Once a key is held, further encrypted keys are skipped before their count is checked or
        // any derivation is run.
        if (contents.key) break;
        const X509_ALGOR* algorithm = nullptr;
        X509_SIG_get0(PKCS12_SAFEBAG_get0_pkcs8(bag), &algorithm, nullptr);
        // Throws instead of returning false, so an excessive count ends the whole import and no
        // other password form is tried.
        CheckAlgorithm(algorithm, limits.maxIterations, "private key", limits.name);
        ScopedPkcs8 info(PKCS12_decrypt_skey(bag, password, Length(password)));
        if (!info) return false;
        contents.key.reset(EVP_PKCS82PKEY(info.get()));
        if (!contents.key) return false;
        break;
      }
      case NID_certBag:
        if (PKCS12_SAFEBAG_get_bag_nid(bag) == NID_x509Certificate) {
          ScopedX509 certificate(PKCS12_SAFEBAG_get1_cert(bag));
          // A certificate that cannot be decoded is left out without failing the bundle, unlike a
          // key, whose failure makes the attempt fail.
          if (certificate) contents.certificates.push_back(std::move(certificate));
        }
        break;
      default:
        break;  // CRLs, secrets and nested contents carry nothing the store keeps
    }
  }
  return true;
}

bool Decode(PKCS12* bundle, const char* password, const Limits& limits, Contents& contents) {
  // Drops what an earlier failed attempt gathered. If the form "" read two plain certificates and
  // then failed on the key, a second attempt with null would otherwise end up with four
  // certificates.
  contents = Contents();
  ScopedSafes safes(PKCS12_unpack_authsafes(bundle));
  if (!safes) return false;
  for (int i = 0; i < sk_PKCS7_num(safes.get()); ++i) {
    PKCS7* safe = sk_PKCS7_value(safes.get(), i);
    ScopedBags bags;
    int type = OBJ_obj2nid(safe->type);
    // Plain contents need no password, though a key bag inside them may still be encrypted.
    if (type == NID_pkcs7_data)
      bags.reset(PKCS12_unpack_p7data(safe));
    else if (type == NID_pkcs7_encrypted) {
      const X509_ALGOR* algorithm = safe->d.encrypted && safe->d.encrypted->enc_data
                                        ? safe->d.encrypted->enc_data->algorithm
                                        : nullptr;
      // As with keys, the count is checked before PKCS12_unpack_p7encdata derives anything.
      CheckAlgorithm(algorithm, limits.maxIterations, "encrypted contents", limits.name);
      bags.reset(PKCS12_unpack_p7encdata(safe, password, Length(password)));
    }
    else
      continue;
    // One unreadable part fails the attempt, so a true result means that the data and encrypted
    // parts were all read with the same password form. Parts of other types are skipped above.
    if (!bags || !ReadBags(bags.get(), password, limits, contents)) return false;
  }
  return true;
}

bool DecodeWithAnyForm(PKCS12* bundle, const std::vector<const char*>& forms, const Limits& limits,
                       Contents& contents) {
  // Stops at the first form that decodes everything. After a false result contents may hold a
  // partial reading and must not be used.
  for (const char* form : forms) {
    bool decoded = Decode(bundle, form, limits, contents);
    ERR_clear_error();
    if (decoded) return true;
  }
  return false;
}

struct ProviderUnload {
  void operator()(OSSL_PROVIDER* p) const { OSSL_PROVIDER_unload(p); }
};
using ScopedProvider = std::unique_ptr<OSSL_PROVIDER, ProviderUnload>;

// Unloaded again when the bundle is decoded: a provider left loaded is never
// freed by OpenSSL's cleanup at exit.
ScopedProvider LoadLegacyAlgorithms() {
  // retain_fallbacks keeps the default provider available next to it.
  ScopedProvider legacy(OSSL_PROVIDER_try_load(nullptr, "legacy", 1));
  // A legacy module that cannot be loaded is no error here: the result is null and the caller's
  // second round simply runs without it.
  ERR_clear_error();
  return legacy;
}

// Being noreturn, it can stand as the failure branch of a check, with the code after it relying on
// success.
[[noreturn]] void CannotEncode(const std::string& what) {
  ERR_clear_error();
  throw ToolError(kExitInput, "cannot encode the " + what + " of the PKCS#12 bundle");
}

// The bundle's key (null when it has none) and certificates, decrypted.
Contents Decrypt(const std::string& data, const std::string& name, const std::string& password,
                 int64_t maxIterations) {
  ScopedPkcs12 bundle = ReadBundle(data, name);
  std::vector<const char*> forms = PasswordForms(bundle.get(), password, name, maxIterations);
  Limits limits{maxIterations, name};
  bool hasMac = PKCS12_mac_present(bundle.get()) == 1;

  Contents contents;
  if (!DecodeWithAnyForm(bundle.get(), forms, limits, contents)) {
    // Held in this scope so that the provider stays loaded throughout the second round. With an
    // empty password and no MAC there are two forms, so at most four decodings are made.
    ScopedProvider legacy = LoadLegacyAlgorithms();
    if (!DecodeWithAnyForm(bundle.get(), forms, limits, contents)) {
      // With a MAC, PasswordForms has already proven the password, so a failure here must have
      // another cause. Without one, a wrong password is the likelier explanation.
      if (!hasMac) throw ToolError(kExitInput, "wrong password for the PKCS#12 bundle " + Printable(name));
      throw ToolError(kExitInput, "cannot decrypt the PKCS#12 bundle " + Printable(name) +
                                      " (an algorithm OpenSSL does not offer?)");
    }
  }
  return contents;
}

// The index of the certificate of the key, or the number of certificates.
size_t OwnCertificate(const Contents& contents) {
  // The size serves as "not found". With three certificates the result is 1 if the second matches
  // the key, and 3 if none matches or there is no key.
  size_t own = contents.certificates.size();
  for (size_t i = 0; contents.key && i < contents.certificates.size(); ++i) {
    if (X509_check_private_key(contents.certificates[i].get(), contents.key.get()) == 1) {
      own = i;
      break;
    }
  }
  // Each certificate that does not match queues an error, although a mismatch is expected in this
  // search.
  ERR_clear_error();
  return own;
}

// Writes at the end of the BIO, so repeated calls build a PEM chain in call order.
void AppendPem(BIO* pem, X509* certificate) {
  if (PEM_write_bio_X509(pem, certificate) != 1) CannotEncode("certificate");
}

// A certificate of the bundle as the imports take one: with its PEM block.
InputCertificate AsInput(ScopedX509 certificate) {
  ScopedBio pem(BIO_new(BIO_s_mem()));
  if (!pem) CannotEncode("certificate");
  AppendPem(pem.get(), certificate.get());
  InputCertificate input;
  // The text is taken from the BIO while it is alive; the certificate itself then moves into the
  // result, which owns it.
  input.bytes = MemoryBioText(pem.get());
  input.certificate = std::move(certificate);
  input.pem = true;
  return input;
}

}  // namespace

bool IsPkcs12(const std::string& data) {
  // Parsing advances the pointer it is given, hence a local copy. Only the outer structure is
  // decoded, so no password is needed.
  const unsigned char* p = reinterpret_cast<const unsigned char*>(data.data());
  ScopedPkcs12 bundle(d2i_PKCS12(nullptr, &p, static_cast<long>(data.size())));
  ERR_clear_error();
  return static_cast<bool>(bundle);
}

std::vector<InputCertificate> Pkcs12CaCertificates(const std::string& data, const std::string& name,
                                                  const std::string& password, int64_t maxIterations) {
  Contents contents = Decrypt(data, name, password, maxIterations);
  size_t own = OwnCertificate(contents);
  std::vector<InputCertificate> others;
  for (size_t i = 0; i < contents.certificates.size(); ++i) {
    // Without a key, or without a match for it, own equals the size, so no index is left out.
    if (i != own) others.push_back(AsInput(std::move(contents.certificates[i])));
  }
  return others;
}

Pkcs12Files Pkcs12Files::Extract(const std::string& data, const std::string& name, const std::string& password,
                                 int64_t maxIterations) {
  Contents contents = Decrypt(data, name, password, maxIterations);
  // Tested before the search, because OwnCertificate gives the same result for a missing key as
  // for a missing certificate.
  if (!contents.key) throw ToolError(kExitInput, "the PKCS#12 bundle " + Printable(name) + " holds no private key");
  size_t own = OwnCertificate(contents);
  if (own == contents.certificates.size())
    throw ToolError(kExitInput, "the PKCS#12 bundle " + Printable(name) + " holds no certificate for its private key");

  // The certificate first, then the bundle's other certificates as its
  // chain, as a PEM chain file is kept.
  ScopedBio pem(BIO_new(BIO_s_mem()));
  if (!pem) CannotEncode("certificate");
  AppendPem(pem.get(), contents.certificates[own].get());
  std::vector<InputCertificate> chain;
  for (size_t i = 0; i < contents.certificates.size(); ++i) {
    if (i == own) continue;
    // Has to come before the move in the next statement, which leaves this slot null.
    AppendPem(pem.get(), contents.certificates[i].get());
    chain.push_back(AsInput(std::move(contents.certificates[i])));
  }
  MemoryFile certificateFile = MemoryFile::Holding("credbox-bundle-certificate", MemoryBioText(pem.get()));

  ScopedBio keyPem(BIO_new(BIO_s_mem()));
  const EVP_CIPHER* cipher = password.empty() ? nullptr : EVP_aes_256_cbc();
  // The password is passed explicitly, so OpenSSL does not fall back to its default callback,
  // which would prompt on the terminal.
  if (!keyPem || PEM_write_bio_PKCS8PrivateKey(keyPem.get(), contents.key.get(), cipher, password.c_str(),
                                               static_cast<int>(password.size()), nullptr, nullptr) != 1)
    CannotEncode("private key");
  std::string keyText = MemoryBioText(keyPem.get());
  MemoryFile keyFile = MemoryFile::Holding("credbox-bundle-key", keyText);
  // The string's destructor would release the key text without wiping it. The wipe has to follow
  // Holding, which reads the text.
  OPENSSL_cleanse(keyText.data(), keyText.size());

  return Pkcs12Files(std::move(certificateFile), std::move(keyFile), std::move(chain));
}

}  // namespace ka::credbox::cli
