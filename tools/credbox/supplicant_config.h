// supplicant-config: the EAP-TLS configuration a supplicant needs for one
// stored client certificate, as a wpa_supplicant network block or as a
// NetworkManager keyfile, so that nobody copies paths and passwords by hand.
//
// The configuration names the trusted directory as the CA path (its hash
// links are what OpenSSL looks CAs up by), the stored certificate and key,
// and holds the key password itself, read byte for byte from the stored
// ".password" file. It is printed on the tool's results stream and nothing
// else, or with --output into a file of mode 0600 that replaces the old one
// at once (private_file.h). On standard output, a warning says so when it is
// a regular file that others can read.
//
// Values are written in each format's own quoting so that every byte the
// format can carry survives its parser:
//   wpa_supplicant  "..." when the value is printable ASCII without '"';
//                   otherwise P"..." with \\ and \xHH escapes (a raw '"'
//                   inside a value would make the parser's comment
//                   stripping cut the line at a later '#'). NUL bytes and
//                   lines longer than the parser's 1998 bytes cannot be
//                   carried.
//   NetworkManager  the keyfile's escapes (\\ \s \t \n \r); strings must
//                   be UTF-8 without NUL bytes, as NetworkManager reads
//                   them; the SSID as a string, or as a list of byte values
//                   when it is not such a string.
// A value a format cannot carry is refused with ToolError(kExitInput) naming
// the value; no partial configuration is printed.
//
// Reentrant, apart from the printing of PrintSupplicantConfig.
#pragma once

#include <string>

#include "store/kacredbox.h"

namespace ka::credbox::cli {

enum class SupplicantFormat { kWpaSupplicant, kNetworkManager };

// What the command line gives; empty optional values were not given.
struct SupplicantSettings {
  SupplicantFormat format = SupplicantFormat::kWpaSupplicant;
  std::string identity;
  std::string ssid;
  std::string domainSuffixMatch;
  bool wired = false;  // an 802.1X Ethernet port instead of a wireless network
};

// The files of one stored client certificate.
struct SupplicantFiles {
  std::string certificateId;  // text form, names a connection without a UTF-8 SSID
  std::string caPath;  // the trusted directory
  std::string certificatePath;
  std::string keyPath;
  std::string password;  // the bytes of the ".password" file
};

// "wpa_supplicant" or "networkmanager"; false for anything else.
bool ParseSupplicantFormat(const std::string& text, SupplicantFormat& format);

// One value in wpa_supplicant.conf's quoting; `name` is only for the error.
std::string WpaSupplicantValue(const std::string& name, const std::string& value);
// One string value in keyfile escaping; `name` is only for the error.
std::string KeyfileString(const std::string& name, const std::string& value);

// The whole configuration text.
std::string WpaSupplicantNetwork(const SupplicantSettings& settings, const SupplicantFiles& files);
std::string NetworkManagerKeyfile(const SupplicantSettings& settings, const SupplicantFiles& files);

// Looks the certificate up (it must be a client certificate), reads its
// password file, and prints the configuration to Results() or, when
// `outputPath` is not empty, writes it there; warns on standard error when no domain suffix is given.
// The process is not dumpable while it holds the password. Returns the exit
// code.
int PrintSupplicantConfig(ICertificateRepository& repository, const tav::Guid& id, const SupplicantSettings& settings,
                          const std::string& outputPath);

}  // namespace ka::credbox::cli
