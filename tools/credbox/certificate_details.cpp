/*
 * Collects what OpenSSL can read from a certificate into a CertificateDetails and renders that
 * struct as JSON or as table rows. DetailsOf opens the files and passes the certificate to
 * ReadDetails, which fills the key fields and then takes one extension after another; the writers
 * work from the struct alone. A part that cannot be read keeps its default, and the writers pick
 * their output for a missing value from that.
 */
#include "tools/credbox/certificate_details.h"

#include <arpa/inet.h>
#include <memory>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509v3.h>

#include "tools/credbox/certificate_file.h"
#include "tools/credbox/input_file.h"
#include "tools/credbox/key_file.h"
#include "tools/credbox/openssl_scoped.h"
#include "tools/credbox/tool_error.h"

namespace ka::credbox::cli {
namespace {

struct GeneralNamesFree {
  void operator()(GENERAL_NAMES* p) const { GENERAL_NAMES_free(p); }
};
struct KeyUsageFree {
  void operator()(EXTENDED_KEY_USAGE* p) const { EXTENDED_KEY_USAGE_free(p); }
};
struct ConstraintsFree {
  void operator()(BASIC_CONSTRAINTS* p) const { BASIC_CONSTRAINTS_free(p); }
};

// Takes the length from the ASN.1 string because its bytes may include NUL, where a C string copy
// would stop. The bytes are copied without conversion or escaping.
std::string StringOf(const ASN1_STRING* text) {
  return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(text)),
                     static_cast<size_t>(ASN1_STRING_length(text)));
}

std::string ObjectText(const ASN1_OBJECT* object) {
  int nid = OBJ_obj2nid(object);
  if (nid != NID_undef) return OBJ_nid2sn(nid);
  char text[128];
  // The last argument asks for the dotted OID. The result is the length the full text needs, so
  // 128 or more means it was cut, and "?" is returned rather than part of an OID.
  int length = OBJ_obj2txt(text, sizeof text, object, 1);
  return length > 0 && static_cast<size_t>(length) < sizeof text ? std::string(text) : std::string("?");
}

std::string AddressText(const ASN1_OCTET_STRING* address) {
  char text[INET6_ADDRSTRLEN];
  int length = ASN1_STRING_length(address);
  const unsigned char* bytes = ASN1_STRING_get0_data(address);
  int family = length == 4 ? AF_INET : length == 16 ? AF_INET6 : 0;
  if (family == 0 || !inet_ntop(family, bytes, text, sizeof text)) return "(" + std::to_string(length) + " bytes)";
  return text;
}

std::string NameText(const X509_NAME* name) {
  ScopedBio bio(BIO_new(BIO_s_mem()));
  // Without ASN1_STRFLGS_ESC_MSB, UTF-8 letters stay readable; the plain RFC 2253 flags would
  // write each of their bytes as a backslash and a hex pair.
  if (!bio || X509_NAME_print_ex(bio.get(), name, 0, XN_FLAG_RFC2253 & ~ASN1_STRFLGS_ESC_MSB) < 0) return "?";
  return MemoryBioText(bio.get());
}

std::string GeneralNameText(const GENERAL_NAME* name) {
  switch (name->type) {
    case GEN_DNS: return "DNS:" + StringOf(name->d.dNSName);
    case GEN_EMAIL: return "email:" + StringOf(name->d.rfc822Name);
    case GEN_URI: return "URI:" + StringOf(name->d.uniformResourceIdentifier);
    case GEN_IPADD: return "IP:" + AddressText(name->d.iPAddress);
    case GEN_DIRNAME: return "dirName:" + NameText(name->d.directoryName);
    case GEN_RID: return "RID:" + ObjectText(name->d.registeredID);
    case GEN_OTHERNAME: return "otherName:" + ObjectText(name->d.otherName->type_id);
    default: return "other:" + std::to_string(name->type);
  }
}

void ReadKey(X509* certificate, CertificateDetails& details) {
  // The certificate keeps ownership of this key, so it must not be freed here. Null means the
  // public key could not be decoded, and the key fields then keep their defaults.
  EVP_PKEY* key = X509_get0_pubkey(certificate);
  if (!key) return;
  if (const char* type = EVP_PKEY_get0_type_name(key)) details.keyType = type;
  details.keyBits = EVP_PKEY_get_bits(key);
  char group[80];
  size_t length = 0;
  // A key without a named group, such as RSA, fails this call and leaves keyCurve empty.
  // ReadDetails clears OpenSSL's error queue at its end, which covers errors left here.
  if (EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group, &length) == 1)
    details.keyCurve.assign(group, length);
}

}  // namespace

CertificateDetails ReadDetails(X509* certificate) {
  CertificateDetails details;
  ReadKey(certificate, details);
  // X509_get_ext_d2i returns a new object that the caller must free, hence the owning pointers. It
  // returns null when the extension is absent, malformed or present twice, and the list then stays
  // empty.
  std::unique_ptr<GENERAL_NAMES, GeneralNamesFree> names(static_cast<GENERAL_NAMES*>(
      X509_get_ext_d2i(certificate, NID_subject_alt_name, nullptr, nullptr)));
  for (int i = 0; names && i < sk_GENERAL_NAME_num(names.get()); ++i)
    details.subjectAltNames.push_back(GeneralNameText(sk_GENERAL_NAME_value(names.get(), i)));
  std::unique_ptr<EXTENDED_KEY_USAGE, KeyUsageFree> usage(static_cast<EXTENDED_KEY_USAGE*>(
      X509_get_ext_d2i(certificate, NID_ext_key_usage, nullptr, nullptr)));
  for (int i = 0; usage && i < sk_ASN1_OBJECT_num(usage.get()); ++i)
    details.extendedKeyUsage.push_back(ObjectText(sk_ASN1_OBJECT_value(usage.get(), i)));
  std::unique_ptr<BASIC_CONSTRAINTS, ConstraintsFree> constraints(static_cast<BASIC_CONSTRAINTS*>(
      X509_get_ext_d2i(certificate, NID_basic_constraints, nullptr, nullptr)));
  if (constraints) {
    details.hasBasicConstraints = true;
    details.ca = constraints->ca != 0;
    // An absent pathlen means no limit and stays empty, while a limit of 0 is stored as 0:
    // BasicConstraintsText gives "CA" for the first and "CA, path length 0" for the second.
    if (details.ca && constraints->pathlen) details.pathLength = ASN1_INTEGER_get(constraints->pathlen);
  }
  ERR_clear_error();
  return details;
}

std::optional<bool> KeyFileEncrypted(const std::string& path) {
  try {
    return IsEncryptedKey(InputFile::Open(path).Read());  // the bytes are wiped with the InputFile
  } catch (const ToolError&) {
    return std::nullopt;
  }
}

CertificateDetails DetailsOf(const std::string& certificatePath, const std::string& keyPath) {
  CertificateDetails details;
  // This assignment replaces the whole struct, so keyEncrypted has to be set after it. When the
  // certificate cannot be read, the key file is still examined.
  if (ScopedX509 certificate = ReadCertificateFile(certificatePath)) details = ReadDetails(certificate.get());
  if (!keyPath.empty()) details.keyEncrypted = KeyFileEncrypted(keyPath);
  return details;
}

// The caller must have opened the object. The same five keys are written for every certificate,
// with null where constraints or the encryption state are missing, so a consumer need not test for
// absent keys.
void WriteDetailsJson(JsonWriter& json, const CertificateDetails& details) {
  json.Key("public_key");
  json.BeginObject();
  json.Field("type", details.keyType);
  json.Key("curve");
  if (details.keyCurve.empty())
    json.Null();
  else
    json.String(details.keyCurve);
  json.Field("bits", int64_t{details.keyBits});
  json.EndObject();
  json.Key("subject_alt_names");
  json.BeginArray();
  for (const std::string& name : details.subjectAltNames) json.String(name);
  json.EndArray();
  json.Key("extended_key_usage");
  json.BeginArray();
  for (const std::string& usage : details.extendedKeyUsage) json.String(usage);
  json.EndArray();
  json.Key("basic_constraints");
  if (!details.hasBasicConstraints) {
    json.Null();
  } else {
    json.BeginObject();
    json.Field("ca", details.ca);
    json.Key("path_length");
    if (details.pathLength)
      json.Number(*details.pathLength);
    else
      json.Null();
    json.EndObject();
  }
  json.Key("key_encrypted");
  if (details.keyEncrypted)
    json.Bool(*details.keyEncrypted);
  else
    json.Null();
}

void AddDetailRows(TextTable& table, const CertificateDetails& details) {
  auto list = [](const std::vector<std::string>& items) {
    std::string text;
    for (const std::string& item : items) text += (text.empty() ? "" : ", ") + item;  // made Printable by the table
    return text.empty() ? std::string("none") : text;
  };
  table.AddRow({"Public key:", KeyText(details)});
  table.AddRow({"Subject alt names:", list(details.subjectAltNames)});
  table.AddRow({"Extended key usage:", list(details.extendedKeyUsage)});
  table.AddRow({"Basic constraints:", BasicConstraintsText(details)});
  // Unlike the JSON output, which writes null, the table leaves this row out when there is no
  // answer.
  if (details.keyEncrypted) table.AddRow({"Key encrypted:", *details.keyEncrypted ? "yes" : "no"});
}

std::string KeyText(const CertificateDetails& details) {
  if (details.keyType.empty()) return std::string();
  std::string text = details.keyType;
  if (!details.keyCurve.empty()) text += " " + details.keyCurve;
  if (details.keyBits > 0) text += " " + std::to_string(details.keyBits) + " bits";
  return text;
}

std::string BasicConstraintsText(const CertificateDetails& details) {
  if (!details.hasBasicConstraints) return "absent";
  if (!details.ca) return "not a CA";
  return details.pathLength ? "CA, path length " + std::to_string(*details.pathLength) : std::string("CA");
}

}  // namespace ka::credbox::cli
