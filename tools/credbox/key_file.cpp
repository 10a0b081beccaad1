#include "tools/credbox/key_file.h"

#include <cstring>
#include <memory>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>

#include "store/openssl_handles.h"
#include "tools/credbox/openssl_scoped.h"
#include "tools/credbox/text_output.h"
#include "tools/credbox/tool_error.h"

namespace ka::credbox::cli {
namespace {

struct SigFree {
  void operator()(X509_SIG* p) const { X509_SIG_free(p); }
};
using ScopedSig = std::unique_ptr<X509_SIG, SigFree>;

[[noreturn]] void Refuse(const std::string& name, const std::string& reason) {
  ERR_clear_error();
  throw ToolError(kExitInput, "cannot use the key " + Printable(name) + ": " + reason);
}

ScopedBio MemoryBio(const std::string& data) {
  return ScopedBio(BIO_new_mem_buf(data.data(), static_cast<int>(data.size())));
}

// OpenSSL's password callback; the password is handed over as it is.
int GivePassword(char* buffer, int size, int, void* user) {
  const std::string& password = *static_cast<const std::string*>(user);
  if (password.size() > static_cast<size_t>(size)) return -1;
  std::memcpy(buffer, password.data(), password.size());
  return static_cast<int>(password.size());
}

bool IsPem(const std::string& data) { return data.find("-----BEGIN ") != std::string::npos; }

bool IsEncryptedPem(const std::string& data) {
  return data.find("-----BEGIN ENCRYPTED PRIVATE KEY-----") != std::string::npos ||
         data.find("Proc-Type: 4,ENCRYPTED") != std::string::npos;
}

ScopedEvpPkey ReadPem(const std::string& data, const std::string& password) {
  ScopedBio bio = MemoryBio(data);
  std::string copy = password;
  ScopedEvpPkey key(PEM_read_bio_PrivateKey(bio.get(), nullptr, GivePassword, &copy));
  OPENSSL_cleanse(copy.data(), copy.size());
  return key;
}

ScopedSig ReadEncryptedDer(const std::string& data) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(data.data());
  ScopedSig sig(d2i_X509_SIG(nullptr, &p, static_cast<long>(data.size())));
  if (sig && p != reinterpret_cast<const unsigned char*>(data.data()) + data.size()) sig.reset();
  return sig;
}

ScopedEvpPkey ReadPlainDer(const std::string& data) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(data.data());
  return ScopedEvpPkey(d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(data.size())));
}

std::string PemOf(X509_SIG* sig) {
  ScopedBio bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_PKCS8(bio.get(), sig) != 1) return std::string();
  return MemoryBioText(bio.get());
}

}  // namespace

bool IsEncryptedKey(const std::string& data) {
  bool encrypted = IsPem(data) ? IsEncryptedPem(data) : ReadEncryptedDer(data) != nullptr;
  ERR_clear_error();
  return encrypted;
}

ScopedEvpPkey ReadPrivateKey(const std::string& data, const std::string& password) {
  ScopedEvpPkey key;
  if (IsPem(data)) {
    key = ReadPem(data, password);
  } else if (ScopedSig sig = ReadEncryptedDer(data)) {
    ScopedPkcs8 info(PKCS8_decrypt(sig.get(), password.c_str(), static_cast<int>(password.size())));
    if (info) key.reset(EVP_PKCS82PKEY(info.get()));
  } else {
    key = ReadPlainDer(data);
  }
  ERR_clear_error();
  return key;
}

KeyFile KeyFile::Examine(const InputFile& input, const std::string& password, X509* certificate) {
  const std::string& keyName = input.Name();
  const std::string& data = input.Read();
  if (data.empty()) Refuse(keyName, "the file is empty");

  ScopedEvpPkey key;
  std::string converted;
  if (IsPem(data)) {
    key = ReadPem(data, password);
    if (!key && IsEncryptedPem(data))
      Refuse(keyName, password.empty() ? "it is encrypted and needs its password" : "wrong password");
    if (!key) Refuse(keyName, "it holds no private key that OpenSSL can read");
  } else if (ScopedSig sig = ReadEncryptedDer(data)) {
    ScopedPkcs8 info(PKCS8_decrypt(sig.get(), password.c_str(), static_cast<int>(password.size())));
    if (!info) Refuse(keyName, password.empty() ? "it is encrypted and needs its password" : "wrong password");
    key.reset(EVP_PKCS82PKEY(info.get()));
    if (!key) Refuse(keyName, "it holds no private key that OpenSSL can read");
    converted = PemOf(sig.get());
    if (converted.empty()) Refuse(keyName, "it cannot be converted to PEM");
  } else {
    key = ReadPlainDer(data);
    if (!key) Refuse(keyName, "it holds no private key (neither PEM nor DER)");
  }

  if (certificate && X509_check_private_key(certificate, key.get()) != 1)
    Refuse(keyName, "it does not belong to the certificate (its public key differs)");
  ERR_clear_error();
  const std::string& bytes = converted.empty() ? data : converted;
  KeyFile file(MemoryFile::Holding("credbox-key", bytes), bytes.size());
  if (!converted.empty()) OPENSSL_cleanse(&converted[0], converted.size());
  return file;
}

}  // namespace ka::credbox::cli
