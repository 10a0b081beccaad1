/*
 * Examines one stored entry step by step and returns the first finding as text, or an empty
 * string. Missing companions come first, then the certificate, and last, for an entry that is not
 * a trusted one, the password and the key. Each step relies on the one before it, and a ToolError
 * from reading the password or key becomes part of the answer.
 */
#include "tools/credbox/entry_problem.h"

#include <openssl/err.h>
#include <openssl/x509v3.h>

#include "tools/credbox/certificate_file.h"
#include "tools/credbox/input_file.h"
#include "tools/credbox/key_file.h"
#include "tools/credbox/password_input.h"
#include "tools/credbox/refused_store.h"
#include "tools/credbox/text_output.h"
#include "tools/credbox/tool_error.h"

namespace ka::credbox::cli {
namespace {

std::string BaseName(const std::string& path) { return path.substr(path.rfind('/') + 1); }

bool Contains(const std::string& text, const char* part) { return text.find(part) != std::string::npos; }

// Wipes the stored password on every path.
struct StoredPassword {
  std::string text;
  ~StoredPassword() { WipePassword(text); }
};

// The key under the stored password, as the library reads it.
std::string KeyProblem(const StoredEntry& entry, X509* certificate) {
  StoredPassword password;
  // Has its own try block so that a failed read is blamed on the password file, not on the key.
  try {
    password.text = InputFile::Open(entry.passwordPath).Read();
  } catch (const ToolError& error) {
    return "the password file " + Printable(entry.passwordPath) + " cannot be read: " + error.what();
  }
  try {
    InputFile key = InputFile::Open(entry.keyPath);
    const std::string& data = key.Read();
    size_t begin = data.find("-----BEGIN ");
    // Looks for the END line after the BEGIN line and before Examine runs, so a truncated file
    // gets this precise message. Data with no BEGIN line goes straight to Examine.
    if (begin != std::string::npos && data.find("-----END ", begin) == std::string::npos)
      return "the key file " + Printable(entry.keyPath) + " is cut short (its PEM block has no END line)";
    KeyFile::Examine(key, password.text, certificate);
  } catch (const ToolError& error) {
    // The cases below match the wording of the error; if that wording changes, the plain reason is
    // returned instead.
    std::string reason = error.what();
    if (Contains(reason, "wrong password") || Contains(reason, "needs its password"))
      return "the stored password " + Printable(BaseName(entry.passwordPath)) + " does not decrypt the key " +
             Printable(entry.keyPath) + " (a wrong password was stored, or the key was replaced)";
    if (Contains(reason, "does not belong"))
      return "the key " + Printable(entry.keyPath) + " does not belong to the certificate " +
             Printable(BaseName(entry.certificatePath)) + " (a key of another certificate, swapped?)";
    return reason;
  }
  return std::string();
}

}  // namespace

std::string LoadProblem(const StoredEntry& entry) {
  if (!entry.missingCompanions.empty()) return MissingText(entry);
  ScopedX509 certificate = ReadCertificateFile(entry.certificatePath);
  ERR_clear_error();
  if (!certificate) return Printable(entry.certificatePath) + " is not a readable PEM or DER certificate";
  if (entry.type == kCertificateTypeTrusted) {
    // X509_check_ca returns different nonzero values for different kinds of CA, so the test is
    // against 0, not 1.
    bool ca = X509_check_ca(certificate.get()) != 0;
    ERR_clear_error();
    return ca ? std::string() : Printable(entry.certificatePath) + " is not a CA certificate";
  }
  return KeyProblem(entry, certificate.get());
}

}  // namespace ka::credbox::cli
