/*
 * Turns one stored client certificate into the text a supplicant reads, in either of two formats.
 * PrintSupplicantConfig gathers the paths and the key password into a SupplicantFiles under the
 * store lock, then hands them with the settings to WpaSupplicantNetwork or NetworkManagerKeyfile.
 * Each writer passes its variable values through its format's quoting, which throws a ToolError
 * for a value the format cannot hold. Because the whole text is built before output starts, a
 * refused value leaves nothing half written.
 */
#include "tools/credbox/supplicant_config.h"

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <openssl/evp.h>

#include "store/store_status.h"
#include "tools/credbox/guid_text.h"
#include "tools/credbox/output.h"
#include "tools/credbox/password_input.h"
#include "tools/credbox/private_file.h"
#include "tools/credbox/status_text.h"
#include "tools/credbox/store_library.h"
#include "tools/credbox/text_output.h"
#include "tools/credbox/tool_error.h"
#include "tools/credbox/validity.h"

namespace ka::credbox::cli {
namespace {

// wpa_supplicant reads its configuration with fgets into 2000 bytes and
// truncates a line that does not end within them: 1998 bytes and the
// newline fit, one more does not (checked against eapol_test 2.10).
constexpr size_t kWpaMaxLineBytes = 1998;
// More than any password the store takes; a larger file is not a password.
constexpr std::streamoff kMaxPasswordFileBytes = 65536;

// The message names the value but does not quote it, since the value may be the key password.
// Being noreturn, it lets callers go on as if the check had passed.
[[noreturn]] void CannotCarry(const std::string& format, const std::string& name, const std::string& why) {
  throw ToolError(kExitInput, "the " + format + " configuration cannot carry the " + name + ": " + why);
}

// Five bytes hold the backslash, the x, two digits and the terminator. The parameter is unsigned
// so that 0xE9 prints as \xe9 and is not sign-extended into more digits.
std::string HexByte(unsigned char byte) {
  char text[5];
  std::snprintf(text, sizeof text, "\\x%02x", byte);
  return text;
}

bool IsPlainAscii(unsigned char byte) { return byte >= 0x20 && byte <= 0x7E; }

// Strict UTF-8 as GLib validates it: shortest forms only, no surrogates,
// nothing above U+10FFFF.
bool IsValidUtf8(const std::string& text) {
  for (size_t i = 0; i < text.size();) {
    auto lead = static_cast<unsigned char>(text[i]);
    // The lead byte's high bits give the sequence length: 0xC3 >> 5 is 6, so two bytes. A lone
    // continuation byte such as 0x80, or a lead of 0xF8 and above, matches no pattern and gives 0.
    size_t length = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : (lead >> 3) == 0x1E ? 4 : 0;
    // Must come before the inner loop, which reads up to length - 1 bytes past the lead; a
    // sequence cut off by the end of the text is refused here.
    if (length == 0 || i + length > text.size()) return false;
    // Keeps the lead's payload bits only. For C3 A9 the mask is 0x1F, leaving 3; the loop then
    // shifts in 0x29, which gives 0xE9.
    uint32_t codePoint = length == 1 ? lead : lead & (0xFFu >> (length + 1));
    for (size_t k = 1; k < length; ++k) {
      auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80) return false;
      codePoint = (codePoint << 6) | (next & 0x3Fu);
    }
    // Indexed by sequence length: the smallest code point that needs that many bytes. C0 AF
    // decodes to 0x2F, below the 0x80 for two bytes, so it is refused as overlong.
    static const uint32_t kSmallest[] = {0, 0, 0x80, 0x800, 0x10000};
    if (codePoint < kSmallest[length] || codePoint > 0x10FFFF || (codePoint >= 0xD800 && codePoint <= 0xDFFF))
      return false;
    i += length;
  }
  return true;
}

// ---------------------------------------------------------------------------
// wpa_supplicant

// The block's lines; the text, which holds the password, is wiped at the end.
class WpaBlock {
public:
  WpaBlock() = default;
  // Not copyable, so that the gathered lines have one owner whose destructor wipes them.
  WpaBlock(const WpaBlock&) = delete;
  WpaBlock& operator=(const WpaBlock&) = delete;
  // Also runs when Line throws part-way through a block, so a refused value ends the same way as a
  // finished one.
  ~WpaBlock() { WipePassword(text_); }

  // Takes the value already in its final form. The limit counts the tab, name, equals sign and
  // quoting but not the newline. Escaping uses it up faster: with four bytes for each non-ASCII
  // byte, an identity of 496 such bytes makes a line of 1997, and one of 497 is refused at 2001.
  void Line(const std::string& name, const std::string& rawValue) {
    std::string line = "\t" + name + "=" + rawValue;
    if (line.size() > kWpaMaxLineBytes)
      CannotCarry("wpa_supplicant", name,
                  "its line would be " + std::to_string(line.size()) + " bytes, more than the " +
                      std::to_string(kWpaMaxLineBytes) + " wpa_supplicant reads");
    text_ += line + "\n";
  }
  // For values that come from the user or the store. Fixed keywords such as TLS go through Line
  // directly, because they are written without quotes.
  void Value(const std::string& name, const std::string& value) { Line(name, WpaSupplicantValue(name, value)); }
  // A wired port is not scanned for (ap_scan=0, a global setting).
  std::string Text(bool wired) const { return std::string(wired ? "ap_scan=0\n" : "") + "network={\n" + text_ + "}\n"; }

private:
  // Holds the tabbed lines only; Text adds the surrounding braces and the global setting.
  std::string text_;
};

// ---------------------------------------------------------------------------
// NetworkManager

// The SSID is bytes: a string when NetworkManager would read it back as
// the same string, else the list of byte values it also reads. In the
// string form NetworkManager itself takes "\;" for ';'.
std::string KeyfileSsid(const std::string& ssid) {
  bool printable = true;
  for (char c : ssid) printable = printable && IsPlainAscii(static_cast<unsigned char>(c));
  if (printable) {
    std::string escaped;
    for (char c : ssid) {
      if (c == ';') escaped += '\\';
      escaped += c;
    }
    // Two layers of escaping meet here. The SSID a;b becomes a\;b above, and KeyfileString then
    // doubles the backslash, so the file holds a\\;b. Undoing the keyfile layer gives back the \;
    // form.
    return KeyfileString("SSID", escaped);
  }
  std::string list;
  // The cast keeps bytes above 0x7F positive: 0xE9 is written as 233; and not as a negative
  // number. Digits and semicolons need no keyfile escape, so this form skips KeyfileString.
  for (char c : ssid) list += std::to_string(static_cast<unsigned char>(c)) + ";";
  return list;
}

// A certificate or key given by its path: the "file://" prefix makes
// NetworkManager take the rest as a path whatever it looks like.
std::string KeyfileFileReference(const std::string& name, const std::string& path) {
  // The path is escaped and checked together with the prefix, so a path that is not UTF-8 is
  // refused here too.
  return KeyfileString(name, "file://" + path);
}

// A name-based UUID (SHA-1, version 5 layout) of what identifies the
// connection, so that the same command gives the same keyfile.
std::string ConnectionUuid(const SupplicantSettings& settings, const SupplicantFiles& files) {
  // The NUL bytes keep the parts apart: without them SSID "ab" with identity "c" would hash like
  // "a" with "bc". The password, paths and domain suffix are left out, so changing only those
  // keeps the UUID.
  std::string name = files.certificateId + '\0' + settings.ssid + '\0' + settings.identity;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  // SHA-1 gives 20 bytes and the UUID takes the first 16; the length check guards the reads below.
  if (EVP_Digest(name.data(), name.size(), digest, &length, EVP_sha1(), nullptr) != 1 || length < 16)
    throw ToolError(kExitStoreUnavailable, "OpenSSL cannot compute SHA-1 for the connection's UUID");
  // The high half of byte 6 becomes the version, 5, and the top two bits of byte 8 become the
  // variant, 10. For example 0xAB turns into 0x5B in byte 6, and 0xFF into 0xBF in byte 8.
  digest[6] = static_cast<unsigned char>((digest[6] & 0x0F) | 0x50);
  digest[8] = static_cast<unsigned char>((digest[8] & 0x3F) | 0x80);
  std::string uuid;
  for (int i = 0; i < 16; ++i) {
    char pair[3];
    std::snprintf(pair, sizeof pair, "%02x", digest[i]);
    // Hyphens before these bytes give the usual groups of 8, 4, 4, 4 and 12 digits, 36 characters
    // in all.
    if (i == 4 || i == 6 || i == 8 || i == 10) uuid += '-';
    uuid += pair;
  }
  return uuid;
}

// ---------------------------------------------------------------------------
// The store

std::string ReadPasswordFile(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) throw ToolError(kExitInput, "cannot read the password file " + Printable(path));
  file.seekg(0, std::ios::end);
  std::streamoff size = file.tellg();
  // Checked before the buffer is allocated. A failed seek or tell gives -1, which is refused here
  // as well.
  if (size < 0 || size > kMaxPasswordFileBytes)
    throw ToolError(kExitInput, "the password file " + Printable(path) + " is not a password");
  file.seekg(0);
  std::string password(static_cast<size_t>(size), '\0');
  // An empty file is valid and gives an empty password, for which both writers leave the password
  // line out. A file that yields fewer bytes than measured fails the read. Nothing is trimmed, so
  // a trailing newline counts as part of the password.
  if (size > 0 && !file.read(&password[0], size))
    throw ToolError(kExitInput, "cannot read the password file " + Printable(path));
  return password;
}

// What would make the configuration fail at once: a client certificate
// that has expired or is not valid yet, and a CA path without a CA (the
// server's certificate cannot be verified then).
void WarnAboutUse(ICertificateRepository& repository, const ICertificateInfo& certificate) {
  // These are warnings only; the configuration is still written. The caller must hold the store
  // lock, as the loop below walks the repository's list.
  std::string id = FormatGuid(certificate.GetId());
  ExpiryMark mark =
      MarkValidity(FromNarrow(certificate.GetValidFrom()), FromNarrow(certificate.GetValidTo()), CurrentTime(), 0);
  if (mark.state == Expiry::kExpired)
    PrintWarning(id + " has expired (valid until " + FromNarrow(certificate.GetValidTo()) +
                 "): the server will refuse it");
  else if (mark.state == Expiry::kNotYetValid)
    PrintWarning(id + " is not valid yet (valid from " + FromNarrow(certificate.GetValidFrom()) +
                 "): the server will refuse it until then");
  bool anyCa = false;
  // Stops at the first trusted certificate and passes over null entries.
  for (const auto* entry = repository.CertificatesBegin(); entry != repository.CertificatesEnd() && !anyCa; ++entry)
    anyCa = *entry && (*entry)->GetType() == kCertificateTypeTrusted;
  if (!anyCa)
    PrintWarning("the CA path " + FromNarrow(repository.GetTrustedDirectory()) +
                 " holds no CA certificate, so the supplicant can verify no server; 'credbox add-ca' imports the "
                 "server's CA");
}

// Overwrites the password when the command is done, on every path.
struct WipedFiles {
  SupplicantFiles files;
  ~WipedFiles() { WipePassword(files.password); }
};

}  // namespace

// Matches exactly, case included, and leaves format untouched when it returns false.
bool ParseSupplicantFormat(const std::string& text, SupplicantFormat& format) {
  if (text == "wpa_supplicant") {
    format = SupplicantFormat::kWpaSupplicant;
    return true;
  }
  if (text == "networkmanager") {
    format = SupplicantFormat::kNetworkManager;
    return true;
  }
  return false;
}

std::string WpaSupplicantValue(const std::string& name, const std::string& value) {
  if (value.find('\0') != std::string::npos) CannotCarry("wpa_supplicant", name, "it holds a NUL byte");
  bool plain = true;
  // Only printable ASCII without a double quote stays in the simple form, where a backslash is
  // literal and must not be doubled.
  for (char c : value) plain = plain && IsPlainAscii(static_cast<unsigned char>(c)) && c != '"';
  if (plain) return "\"" + value + "\"";
  // In this form the backslash starts an escape, so it is doubled. The three bytes a\" come out as
  // P"a\\\x22".
  std::string escaped = "P\"";
  for (char c : value) {
    auto byte = static_cast<unsigned char>(c);
    if (c == '\\')
      escaped += "\\\\";
    else if (IsPlainAscii(byte) && c != '"')
      escaped += c;
    else
      escaped += HexByte(byte);
  }
  return escaped + "\"";
}

std::string KeyfileString(const std::string& name, const std::string& value) {
  if (value.find('\0') != std::string::npos) CannotCarry("NetworkManager", name, "it holds a NUL byte");
  // UTF-8 is checked on the raw value; the loop below can then escape single bytes, since no byte
  // of a multi-byte character equals an ASCII one.
  if (!IsValidUtf8(value)) CannotCarry("NetworkManager", name, "it is not UTF-8 text");
  std::string escaped;
  for (size_t i = 0; i < value.size(); ++i) {
    char c = value[i];
    if (c == '\\')
      escaped += "\\\\";
    else if (c == '\n')
      escaped += "\\n";
    else if (c == '\t')
      escaped += "\\t";
    else if (c == '\r')
      escaped += "\\r";
    else if (c == ' ' && i == 0)
      escaped += "\\s";  // a leading space would be taken for layout
    else
      escaped += c;
  }
  return escaped;
}

// The order of the calls is the order of the lines. Options that are empty get no line at all,
// rather than an empty value.
std::string WpaSupplicantNetwork(const SupplicantSettings& settings, const SupplicantFiles& files) {
  WpaBlock block;
  if (!settings.ssid.empty()) block.Value("ssid", settings.ssid);
  if (settings.wired) {
    // No WPA key handshake follows EAP on a wired port, and no EAPOL keys.
    block.Line("key_mgmt", "IEEE8021X");
    block.Line("eapol_flags", "0");
  } else {
    block.Line("key_mgmt", "WPA-EAP");
  }
  block.Line("eap", "TLS");
  block.Value("identity", settings.identity);
  block.Value("ca_path", files.caPath);
  if (!settings.domainSuffixMatch.empty()) block.Value("domain_suffix_match", settings.domainSuffixMatch);
  block.Value("client_cert", files.certificatePath);
  block.Value("private_key", files.keyPath);
  if (!files.password.empty()) block.Value("private_key_passwd", files.password);
  return block.Text(settings.wired);
}

std::string NetworkManagerKeyfile(const SupplicantSettings& settings, const SupplicantFiles& files) {
  if (settings.ssid.empty() && !settings.wired)
    throw ToolError(kExitUsage, "a NetworkManager wireless connection needs --ssid");
  // An SSID that is UTF-8 but not ASCII still names the connection as text, while KeyfileSsid
  // writes it as bytes: for café, the id is café and the ssid is 99;97;102;195;169;.
  std::string connectionId = settings.wired                  ? "802.1X " + files.certificateId
                             : IsValidUtf8(settings.ssid) ? settings.ssid
                                                          : files.certificateId;
  std::string text;
  text += "[connection]\n";
  text += "id=" + KeyfileString("connection name", connectionId) + "\n";
  text += "uuid=" + ConnectionUuid(settings, files) + "\n";
  if (settings.wired) {
    text += "type=ethernet\n";
    text += "\n[ethernet]\n";
  } else {
    text += "type=wifi\n";
    text += "\n[wifi]\n";
    text += "mode=infrastructure\n";
    text += "ssid=" + KeyfileSsid(settings.ssid) + "\n";
    text += "\n[wifi-security]\n";
    text += "key-mgmt=wpa-eap\n";
  }
  text += "\n[802-1x]\n";
  // This key is a list, hence the semicolon after its single entry.
  text += "eap=tls;\n";
  text += "identity=" + KeyfileString("identity", settings.identity) + "\n";
  text += "ca-path=" + KeyfileString("CA path", files.caPath) + "\n";
  if (!settings.domainSuffixMatch.empty())
    text += "domain-suffix-match=" + KeyfileString("domain suffix", settings.domainSuffixMatch) + "\n";
  text += "client-cert=" + KeyfileFileReference("certificate path", files.certificatePath) + "\n";
  text += "private-key=" + KeyfileFileReference("key path", files.keyPath) + "\n";
  if (!files.password.empty())
    text += "private-key-password=" + KeyfileString("key password", files.password) + "\n";
  return text;
}

int PrintSupplicantConfig(ICertificateRepository& repository, const tav::Guid& id, const SupplicantSettings& settings,
                          const std::string& outputPath) {
  // Declared first, so it is in force before the password is read and is destroyed last, after the
  // holders of the secret below it.
  NotDumpable secrets;
  WipedFiles wiped;
  SupplicantFiles& files = wiped.files;
  {
    // Held for this block only: the lookup, the paths and the password file must belong to the
    // same state of the store, while formatting and output need no lock.
    RepositoryLock lock(repository);
    tav::RefCountedPtr<ICertificateInfo> certificate = repository.FindCertificate(id);
    if (!certificate) {
      throw ToolError(DescribeStatus(kStatusNotFound).exitCode, FormatGuid(id) + ": " + StatusMessage(kStatusNotFound));
    }
    if (certificate->GetType() != kCertificateTypeClient) {
      throw ToolError(DescribeStatus(kStatusWrongCertificateType).exitCode,
                      FormatGuid(id) + " is a CA certificate; a supplicant needs a client certificate with its key");
    }
    files.certificateId = FormatGuid(id);
    files.caPath = FromNarrow(repository.GetTrustedDirectory());
    files.certificatePath = FromNarrow(certificate->GetCertificatePath());
    files.keyPath = FromNarrow(certificate->GetKeyPath());
    files.password = ReadPasswordFile(FromNarrow(certificate->GetPasswordPath()));
    WarnAboutUse(repository, *certificate);
  }
  // Both writers may throw; at this point neither the output file nor the results stream has been
  // given any text.
  WipedText output;
  output.text = settings.format == SupplicantFormat::kWpaSupplicant ? WpaSupplicantNetwork(settings, files)
                                                                     : NetworkManagerKeyfile(settings, files);
  if (settings.domainSuffixMatch.empty())
    PrintWarning("no --domain-suffix-match: the supplicant will accept any server certificate that the CA path "
                 "trusts, whatever server name it carries");
  if (!outputPath.empty()) {
    ReplaceWithPrivateFile(outputPath, output.text);
    return kExitOk;
  }
  std::fflush(Results());
  if (IsFileOthersCanRead(fileno(Results())))
    PrintWarning("the configuration holds the key password, and standard output is a file that others can read; "
                 "use --output FILE, which makes a file of mode 0600");
  // fputs stops at a NUL byte; the text has none, because both quoting functions refuse it and an
  // SSID written as a list is only digits and semicolons.
  std::fputs(output.text.c_str(), Results());
  return kExitOk;
}

}  // namespace ka::credbox::cli
