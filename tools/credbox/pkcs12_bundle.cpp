/*
 * Takes a PKCS#12 bundle apart and writes its private key and the matching certificate as PEM into
 * two memory files. Extract first settles which forms of the password are possible, then decodes
 * with each of them, and repeats this with the legacy algorithms loaded if none worked. Decode
 * walks the safes and ReadBags the bags in them, both collecting into one Contents. OpenSSL's
 * error queue is cleared after the steps that may fail, so that no stale entry is left for later
 * callers.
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
#include <vector>

#include "store/openssl_handles.h"
#include "tools/credbox/input_file.h"
#include "tools/credbox/openssl_scoped.h"
#include "tools/credbox/text_output.h"
#include "tools/credbox/tool_error.h"

namespace ka::credbox::cli {
namespace {

struct Pkcs12Free {
  void operator()(PKCS12* p) const { PKCS12_free(p); }
};
// Frees the elements together with the stack; BagsFree does the same.
struct SafesFree {
  void operator()(STACK_OF(PKCS7) * p) const { sk_PKCS7_pop_free(p, PKCS7_free); }
};
struct BagsFree {
  void operator()(STACK_OF(PKCS12_SAFEBAG) * p) const { sk_PKCS12_SAFEBAG_pop_free(p, PKCS12_SAFEBAG_free); }
};
using ScopedPkcs12 = std::unique_ptr<PKCS12, Pkcs12Free>;
using ScopedSafes = std::unique_ptr<STACK_OF(PKCS7), SafesFree>;
using ScopedBags = std::unique_ptr<STACK_OF(PKCS12_SAFEBAG), BagsFree>;

ScopedPkcs12 ReadBundle(const std::string& data, const std::string& name) {
  // d2i_PKCS12 moves the pointer it is given, so it gets a separate variable.
  const unsigned char* p = reinterpret_cast<const unsigned char*>(data.data());
  ScopedPkcs12 bundle(d2i_PKCS12(nullptr, &p, static_cast<long>(data.size())));
  ERR_clear_error();
  if (!bundle) throw ToolError(kExitInput, Printable(name) + " is not a PKCS#12 bundle");
  return bundle;
}

// An empty password may have been applied as "" or as none; the MAC says
// which. Without a MAC both are tried on the contents.
std::vector<const char*> PasswordForms(PKCS12* bundle, const std::string& password, const std::string& name) {
  // Nothing can be verified here, so a wrong password only shows when decoding fails.
  if (!PKCS12_mac_present(bundle)) {
    if (password.empty()) return {"", nullptr};
    return {password.c_str()};
  }
  std::vector<const char*> forms;
  // The two are different passwords to PKCS#12: "" is encoded as two zero bytes, the terminator,
  // and a null pointer as no bytes at all, which gives different keys.
  if (password.empty()) {
    if (PKCS12_verify_mac(bundle, nullptr, 0) == 1) forms.push_back(nullptr);
    if (PKCS12_verify_mac(bundle, "", 0) == 1) forms.push_back("");
  } else if (PKCS12_verify_mac(bundle, password.c_str(), static_cast<int>(password.size())) == 1) {
    // Points into the caller's string, which must stay alive and unchanged as long as the forms
    // are used.
    forms.push_back(password.c_str());
  }
  ERR_clear_error();
  if (forms.empty()) throw ToolError(kExitInput, "wrong password for the PKCS#12 bundle " + Printable(name));
  return forms;
}

struct Contents {
  ScopedEvpPkey key;
  std::vector<ScopedX509> certificates;
};

// Both "" and null give 0; it is the pointer that tells them apart, so it has to be passed on with
// the length.
int Length(const char* password) { return password ? static_cast<int>(std::strlen(password)) : 0; }

// False when something could not be decrypted with `password`.
bool ReadBags(const STACK_OF(PKCS12_SAFEBAG) * bags, const char* password, Contents& contents) {
  for (int i = 0; i < sk_PKCS12_SAFEBAG_num(bags); ++i) {
    const PKCS12_SAFEBAG* bag = sk_PKCS12_SAFEBAG_value(bags, i);
    switch (PKCS12_SAFEBAG_get_nid(bag)) {
      case NID_keyBag:
        // The first key found is kept, and later key bags are passed over.
        if (!contents.key) contents.key.reset(EVP_PKCS82PKEY(PKCS12_SAFEBAG_get0_p8inf(bag)));
        if (!contents.key) return false;
        break;
      case NID_pkcs8ShroudedKeyBag: {
        // A further key is not even decrypted, so it cannot make the decoding fail.
        if (contents.key) break;
        ScopedPkcs8 info(PKCS12_decrypt_skey(bag, password, Length(password)));
        if (!info) return false;
        contents.key.reset(EVP_PKCS82PKEY(info.get()));
        if (!contents.key) return false;
        break;
      }
      case NID_certBag:
        if (PKCS12_SAFEBAG_get_bag_nid(bag) == NID_x509Certificate) {
          ScopedX509 certificate(PKCS12_SAFEBAG_get1_cert(bag));
          if (certificate) contents.certificates.push_back(std::move(certificate));
        }
        break;
      default:
        break;  // CRLs, secrets and nested contents carry nothing the store keeps
    }
  }
  return true;
}

bool Decode(PKCS12* bundle, const char* password, Contents& contents) {
  // Drops what an earlier attempt collected: certificates read before the key failed to decrypt
  // would otherwise appear twice.
  contents = Contents();
  ScopedSafes safes(PKCS12_unpack_authsafes(bundle));
  if (!safes) return false;
  for (int i = 0; i < sk_PKCS7_num(safes.get()); ++i) {
    PKCS7* safe = sk_PKCS7_value(safes.get(), i);
    ScopedBags bags;
    int type = OBJ_obj2nid(safe->type);
    // Plain safes need no password to unpack, though a key bag inside may still be encrypted;
    // safes of other types are skipped.
    if (type == NID_pkcs7_data)
      bags.reset(PKCS12_unpack_p7data(safe));
    else if (type == NID_pkcs7_encrypted)
      bags.reset(PKCS12_unpack_p7encdata(safe, password, Length(password)));
    else
      continue;
    if (!bags || !ReadBags(bags.get(), password, contents)) return false;
  }
  return true;
}

bool DecodeWithAnyForm(PKCS12* bundle, const std::vector<const char*>& forms, Contents& contents) {
  for (const char* form : forms) {
    bool decoded = Decode(bundle, form, contents);
    ERR_clear_error();
    if (decoded) return true;
  }
  return false;
}

// Older bundles use ciphers such as 40-bit RC2, which OpenSSL 3 has only in this provider. The
// result is not examined: without the provider the second decoding fails like the first.
void LoadLegacyAlgorithms() {
  // retain_fallbacks keeps the default provider available next to it.
  OSSL_PROVIDER_try_load(nullptr, "legacy", 1);
  ERR_clear_error();
}

[[noreturn]] void CannotEncode(const std::string& what) {
  ERR_clear_error();
  throw ToolError(kExitInput, "cannot encode the " + what + " of the PKCS#12 bundle");
}

}  // namespace

Pkcs12Files Pkcs12Files::Extract(const std::string& bundlePath, const std::string& name,
                                 const std::string& password) {
  ScopedPkcs12 bundle = ReadBundle(ReadWholeFile(bundlePath, name), name);
  std::vector<const char*> forms = PasswordForms(bundle.get(), password, name);
  // Decides how a failed decoding is reported: with a MAC the password has already been verified,
  // so the cause lies elsewhere.
  bool hasMac = PKCS12_mac_present(bundle.get()) == 1;

  Contents contents;
  if (!DecodeWithAnyForm(bundle.get(), forms, contents)) {
    LoadLegacyAlgorithms();
    if (!DecodeWithAnyForm(bundle.get(), forms, contents)) {
      if (!hasMac) throw ToolError(kExitInput, "wrong password for the PKCS#12 bundle " + Printable(name));
      throw ToolError(kExitInput, "cannot decrypt the PKCS#12 bundle " + Printable(name) +
                                      " (an algorithm OpenSSL does not offer?)");
    }
  }
  if (!contents.key) throw ToolError(kExitInput, "the PKCS#12 bundle " + Printable(name) + " holds no private key");
  // The number of certificates stands for "none matches". If the second of three belongs to the
  // key, `own` becomes 1.
  size_t own = contents.certificates.size();
  for (size_t i = 0; i < contents.certificates.size(); ++i) {
    if (X509_check_private_key(contents.certificates[i].get(), contents.key.get()) == 1) {
      own = i;
      break;
    }
  }
  // Each certificate that did not match the key may have left an error in the queue.
  ERR_clear_error();
  if (own == contents.certificates.size())
    throw ToolError(kExitInput, "the PKCS#12 bundle " + Printable(name) + " holds no certificate for its private key");

  ScopedBio pem(BIO_new(BIO_s_mem()));
  if (!pem || PEM_write_bio_X509(pem.get(), contents.certificates[own].get()) != 1) CannotEncode("certificate");
  MemoryFile certificateFile("credbox-bundle-certificate");
  certificateFile.Write(MemoryBioText(pem.get()));

  ScopedBio keyPem(BIO_new(BIO_s_mem()));
  // The same password protects the key in its new file; without one, a null cipher writes it
  // unencrypted, in memory only.
  const EVP_CIPHER* cipher = password.empty() ? nullptr : EVP_aes_256_cbc();
  if (!keyPem || PEM_write_bio_PKCS8PrivateKey(keyPem.get(), contents.key.get(), cipher, password.c_str(),
                                               static_cast<int>(password.size()), nullptr, nullptr) != 1)
    CannotEncode("private key");
  MemoryFile keyFile("credbox-bundle-key");
  std::string keyText = MemoryBioText(keyPem.get());
  keyFile.Write(keyText);
  // The string's destructor would free the key text without overwriting it.
  OPENSSL_cleanse(keyText.data(), keyText.size());

  // Certificates besides the key's own: 2 for a bundle of three. It cannot be negative, since a
  // match was found above.
  int extra = static_cast<int>(contents.certificates.size()) - 1;
  return Pkcs12Files(std::move(certificateFile), std::move(keyFile), extra);
}

}  // namespace ka::credbox::cli
