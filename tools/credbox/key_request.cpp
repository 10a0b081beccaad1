#include "tools/credbox/key_request.h"

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>

#include "tools/credbox/tool_error.h"

namespace ka::credbox::cli {
namespace {

// The reason OpenSSL gave last, for a message.
std::string OpensslReason() {
  unsigned long error = ERR_peek_last_error();
  const char* reason = error != 0 ? ERR_reason_error_string(error) : nullptr;
  ERR_clear_error();
  return reason ? reason : "unknown error";
}

[[noreturn]] void Fail(const std::string& what) { throw ToolError(kExitInput, what + ": " + OpensslReason()); }

struct ExtensionFree {
  void operator()(X509_EXTENSION* p) const { X509_EXTENSION_free(p); }
};
struct ExtensionsFree {
  void operator()(STACK_OF(X509_EXTENSION) * p) const { sk_X509_EXTENSION_pop_free(p, X509_EXTENSION_free); }
};

// The parts of a subject between unescaped separators, escapes resolved.
std::vector<std::string> SplitUnescaped(const std::string& text, char separator) {
  std::vector<std::string> parts(1);
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 1 < text.size()) {
      parts.back() += text[++i];
    } else if (text[i] == separator) {
      parts.emplace_back();
    } else {
      parts.back() += text[i];
    }
  }
  return parts;
}

std::string Trimmed(const std::string& text) {
  size_t first = text.find_first_not_of(' ');
  size_t last = text.find_last_not_of(' ');
  return first == std::string::npos ? std::string() : text.substr(first, last - first + 1);
}

}  // namespace

bool ParseKeyType(const std::string& text, KeyType& type) {
  if (text == "ec-p256") type = KeyType::kEcP256;
  else if (text == "rsa-2048") type = KeyType::kRsa2048;
  else if (text == "rsa-3072") type = KeyType::kRsa3072;
  else return false;
  return true;
}

ScopedEvpPkey GenerateKey(KeyType type) {
  EVP_PKEY* key = type == KeyType::kEcP256 ? EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256")
                                           : EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA",
                                                               static_cast<size_t>(type == KeyType::kRsa2048 ? 2048 : 3072));
  if (!key) Fail("cannot generate the key");
  return ScopedEvpPkey(key);
}

std::string KeyTypeName(EVP_PKEY* key) {
  int bits = EVP_PKEY_get_bits(key);
  if (EVP_PKEY_get_base_id(key) == EVP_PKEY_RSA) return "rsa-" + std::to_string(bits);
  char group[64] = "";
  if (EVP_PKEY_get_base_id(key) == EVP_PKEY_EC &&
      EVP_PKEY_get_utf8_string_param(key, "group", group, sizeof group, nullptr) == 1 &&
      std::string(group) == "prime256v1")
    return "ec-p256";
  ERR_clear_error();
  const char* name = EVP_PKEY_get0_type_name(key);
  return std::string(name ? name : "unknown") + "-" + std::to_string(bits);
}

std::string RandomKeyPassword() {
  unsigned char random[32];
  if (RAND_priv_bytes(random, sizeof random) != 1) Fail("cannot draw a random password");
  static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string text;
  uint32_t bits = 0;
  int held = 0;
  for (unsigned char byte : random) {
    bits = (bits << 8) | byte;
    held += 8;
    while (held >= 6) {
      held -= 6;
      text += kAlphabet[(bits >> held) & 0x3f];
    }
  }
  if (held > 0) text += kAlphabet[(bits << (6 - held)) & 0x3f];
  OPENSSL_cleanse(random, sizeof random);
  return text;
}

std::string EncryptedKeyPem(EVP_PKEY* key, const std::string& password) {
  ScopedBio bio(BIO_new(BIO_s_secmem()));
  if (!bio || PEM_write_bio_PKCS8PrivateKey(bio.get(), key, EVP_aes_256_cbc(), password.data(),
                                            static_cast<int>(password.size()), nullptr, nullptr) != 1)
    Fail("cannot encrypt the key");
  return MemoryBioText(bio.get());
}

ScopedEvpPkey ReadEncryptedKey(const std::string& pem, const std::string& password) {
  ScopedBio bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  EVP_PKEY* key =
      bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, const_cast<char*>(password.c_str())) : nullptr;
  ERR_clear_error();
  return ScopedEvpPkey(key);
}

ScopedX509Name ParseSubject(const std::string& text) {
  bool slashes = !text.empty() && text[0] == '/';
  std::vector<std::string> parts = SplitUnescaped(slashes ? text.substr(1) : text, slashes ? '/' : ',');
  ScopedX509Name name(X509_NAME_new());
  if (!name) Fail("cannot make the subject");
  for (const std::string& raw : parts) {
    std::string part = Trimmed(raw);
    size_t equals = part.find('=');
    if (equals == std::string::npos || equals == 0 || equals + 1 == part.size())
      throw ToolError(kExitUsage, "--subject takes TYPE=VALUE parts such as /CN=name/O=org, not '" + text + "'");
    std::string type = Trimmed(part.substr(0, equals));
    std::string value = Trimmed(part.substr(equals + 1));
    if (OBJ_txt2nid(type.c_str()) == NID_undef)
      throw ToolError(kExitUsage, "--subject: unknown attribute type '" + type + "'");
    if (X509_NAME_add_entry_by_txt(name.get(), type.c_str(), MBSTRING_UTF8,
                                   reinterpret_cast<const unsigned char*>(value.data()),
                                   static_cast<int>(value.size()), -1, 0) != 1) {
      ERR_clear_error();
      throw ToolError(kExitUsage, "--subject: '" + type + "' cannot take the value '" + value + "'");
    }
  }
  return name;
}

ScopedX509Req BuildRequest(EVP_PKEY* key, const X509_NAME* subject, const std::vector<std::string>& sans) {
  ScopedX509Req request(X509_REQ_new());
  if (!request || X509_REQ_set_version(request.get(), 0) != 1 || X509_REQ_set_subject_name(request.get(), subject) != 1 ||
      X509_REQ_set_pubkey(request.get(), key) != 1)
    Fail("cannot make the request");
  if (!sans.empty()) {
    std::string joined;
    for (const std::string& san : sans) joined += (joined.empty() ? "" : ",") + san;
    std::unique_ptr<X509_EXTENSION, ExtensionFree> extension(
        X509V3_EXT_nconf_nid(nullptr, nullptr, NID_subject_alt_name, joined.c_str()));
    if (!extension) {
      ERR_clear_error();
      throw ToolError(kExitUsage, "--san takes DNS:name, IP:address, email:address or URI:uri, not '" + joined + "'");
    }
    std::unique_ptr<STACK_OF(X509_EXTENSION), ExtensionsFree> extensions(sk_X509_EXTENSION_new_null());
    if (!extensions || !sk_X509_EXTENSION_push(extensions.get(), extension.get())) Fail("cannot make the request");
    extension.release();
    if (X509_REQ_add_extensions(request.get(), extensions.get()) != 1) Fail("cannot make the request");
  }
  if (X509_REQ_sign(request.get(), key, EVP_sha256()) <= 0) Fail("cannot sign the request");
  return request;
}

std::string RequestPem(X509_REQ* request) {
  ScopedBio bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_X509_REQ(bio.get(), request) != 1) Fail("cannot encode the request");
  return MemoryBioText(bio.get());
}

ScopedX509Req ReadRequest(const std::string& pem) {
  ScopedBio bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  X509_REQ* request = bio ? PEM_read_bio_X509_REQ(bio.get(), nullptr, nullptr, nullptr) : nullptr;
  ERR_clear_error();
  return ScopedX509Req(request);
}

std::string SubjectText(const X509_NAME* subject) {
  ScopedBio bio(BIO_new(BIO_s_mem()));
  if (!bio || X509_NAME_print_ex(bio.get(), subject, 0, XN_FLAG_ONELINE & ~ASN1_STRFLGS_ESC_MSB) < 0) return "";
  return MemoryBioText(bio.get());
}

std::vector<std::string> SubjectAltNames(X509* certificate) {
  std::vector<std::string> texts;
  auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(certificate, NID_subject_alt_name, nullptr, nullptr));
  if (!names) {
    ERR_clear_error();
    return texts;
  }
  for (int i = 0; i < sk_GENERAL_NAME_num(names); ++i) {
    const GENERAL_NAME* name = sk_GENERAL_NAME_value(names, i);
    auto text = [](const ASN1_STRING* value) {
      return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(value)),
                         static_cast<size_t>(ASN1_STRING_length(value)));
    };
    if (name->type == GEN_DNS) {
      texts.push_back("DNS:" + text(name->d.dNSName));
    } else if (name->type == GEN_EMAIL) {
      texts.push_back("email:" + text(name->d.rfc822Name));
    } else if (name->type == GEN_URI) {
      texts.push_back("URI:" + text(name->d.uniformResourceIdentifier));
    } else if (name->type == GEN_IPADD) {
      const ASN1_OCTET_STRING* address = name->d.iPAddress;
      int length = ASN1_STRING_length(address);
      char buffer[INET6_ADDRSTRLEN] = "";
      if ((length == 4 || length == 16) &&
          inet_ntop(length == 4 ? AF_INET : AF_INET6, ASN1_STRING_get0_data(address), buffer, sizeof buffer))
        texts.push_back(std::string("IP:") + buffer);
    }
  }
  GENERAL_NAMES_free(names);
  return texts;
}

bool CertificateMatchesKey(X509* certificate, EVP_PKEY* key) {
  EVP_PKEY* inCertificate = X509_get0_pubkey(certificate);
  bool same = inCertificate && EVP_PKEY_eq(inCertificate, key) == 1;
  ERR_clear_error();
  return same;
}

}  // namespace ka::credbox::cli
