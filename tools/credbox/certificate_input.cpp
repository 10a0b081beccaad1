/*
 * Turns the bytes of an input file into certificates, or throws a ToolError that says which block
 * and line is at fault. ReadInputCertificates sends data with a PEM marker to ReadPem, which finds
 * the blocks line by line and has DecodeBlock check each one; other data must be a single DER
 * certificate. One bad block refuses the whole input, so callers never get a partial list. Private
 * keys are looked for separately to give them their own message.
 */
#include "tools/credbox/certificate_input.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "store/pem_block.h"
#include "tools/credbox/certificate_file.h"
#include "tools/credbox/openssl_scoped.h"
#include "tools/credbox/text_output.h"
#include "tools/credbox/tool_error.h"

namespace ka::credbox::cli {
namespace {

constexpr char kBegin[] = "-----BEGIN ";
constexpr char kEnd[] = "-----END ";
constexpr char kDashes[] = "-----";

[[noreturn]] void NotACertificate(const std::string& reason) {
  // Failed parsing leaves entries on OpenSSL's error queue; they are removed here because the
  // exception skips the cleanup at the end of the callers.
  ERR_clear_error();
  throw ToolError(kExitInput, "not a certificate: " + reason);
}

[[noreturn]] void HoldsKey(const std::string& name, const std::string& where) {
  ERR_clear_error();
  throw ToolError(kExitInput, Printable(name) + " holds a private key" + where +
                                  "; a certificate file must hold certificates only: give the key as a file "
                                  "of its own, and keep it out of the trusted certificates");
}

// One line of the text, without its line break.
struct Line {
  size_t start;
  size_t end;   // of the text, before "\r\n" or "\n"
  size_t next;  // start of the following line
};

Line LineAt(const std::string& data, size_t start) {
  // For "AB \r\nCD" from 0, the newline is at 4, so next is 5, and trimming moves end back to 2.
  // Without a newline, next is the data size, which ends the callers' loops.
  size_t newline = data.find('\n', start);
  size_t next = newline == std::string::npos ? data.size() : newline + 1;
  size_t end = newline == std::string::npos ? data.size() : newline;
  while (end > start && (data[end - 1] == '\r' || data[end - 1] == ' ' || data[end - 1] == '\t')) --end;
  return {start, end, next};
}

// The label of a "-----BEGIN LABEL-----" or "-----END LABEL-----" line;
// false when the line is not one.
bool Label(const std::string& data, const Line& line, const char* head, std::string& label) {
  size_t headLength = std::char_traits<char>::length(head);
  size_t length = line.end - line.start;
  // The minimum length keeps the head and the closing dashes from overlapping. "-----BEGIN
  // CERTIFICATE-----" has 27 characters, which leaves 27 - 11 - 5 = 11 for the label.
  if (length < headLength + 5 || data.compare(line.start, headLength, head) != 0 ||
      data.compare(line.end - 5, 5, kDashes) != 0)
    return false;
  label = data.substr(line.start + headLength, length - headLength - 5);
  return true;
}

bool IsPrivateKeyLabel(const std::string& label) {
  const std::string tail = "PRIVATE KEY";
  // Comparing only the ending also catches "RSA PRIVATE KEY" and "ENCRYPTED PRIVATE KEY".
  return label.size() >= tail.size() && label.compare(label.size() - tail.size(), tail.size(), tail) == 0;
}

std::string BlockName(size_t number, const std::string& name, size_t line) {
  return "block " + std::to_string(number) + " of " + Printable(name) + " (line " + std::to_string(line) + ")";
}

// The certificate of one PEM block, or a refusal naming it.
InputCertificate DecodeBlock(std::string bytes, const std::string& label, size_t number, size_t line,
                             const std::string& name) {
  std::string where = BlockName(number, name, line);
  bool trusted = label == PEM_STRING_X509_TRUSTED;
  if (label != PEM_STRING_X509 && label != PEM_STRING_X509_OLD && !trusted)
    NotACertificate(where + " is a \"" + Printable(label) + "\" block");
  // The BIO reads from `bytes` without copying it, so all reading must be done before `bytes` is
  // replaced below.
  ScopedBio bio(BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size())));
  PemBlock block;
  if (!bio || !block.Read(bio.get())) NotACertificate(where + " cannot be decoded: its PEM text is broken");
  if (block.HasHeaders()) NotACertificate(where + " carries PEM headers, which a certificate has none of");
  const unsigned char* cursor = block.Data();
  ScopedX509 certificate(trusted ? d2i_X509_AUX(nullptr, &cursor, block.Length())
                                 : d2i_X509(nullptr, &cursor, block.Length()));
  // The cursor must stand exactly at the end of the block: bytes left over after the certificate
  // are refused too.
  if (!certificate || cursor != block.Data() + block.Length())
    NotACertificate(where + " does not hold a valid certificate");
  if (trusted) {
    // The returned text replaces the trusted block, so its trust settings are not carried over.
    bytes = CertificatePem(certificate.get());
    if (bytes.empty()) NotACertificate(where + " cannot be written as a plain CERTIFICATE block");
  }
  ERR_clear_error();
  return {std::move(certificate), std::move(bytes), true, line};
}

std::vector<InputCertificate> ReadPem(const std::string& data, const std::string& name) {
  std::vector<InputCertificate> certificates;
  size_t number = 0;
  size_t lineNumber = 1;
  for (size_t at = 0; at < data.size(); ++lineNumber) {
    Line line = LineAt(data, at);
    at = line.next;
    std::string label;
    if (!Label(data, line, kBegin, label)) continue;
    ++number;
    size_t beginLine = lineNumber;
    // Checked before the END line is sought, so that even a damaged key block is reported as a
    // key.
    if (IsPrivateKeyLabel(label)) HoldsKey(name, " (" + BlockName(number, name, beginLine) + ")");
    // The block runs to the END line of the same label.
    bool ended = false;
    while (at < data.size() && !ended) {
      Line inner = LineAt(data, at);
      at = inner.next;
      ++lineNumber;
      std::string endLabel;
      if (Label(data, inner, kEnd, endLabel)) {
        if (endLabel != label)
          NotACertificate(BlockName(number, name, beginLine) + " ends with \"" + Printable(endLabel) +
                          "\" on line " + std::to_string(lineNumber));
        ended = true;
      } else if (Label(data, inner, kBegin, endLabel)) {
        // A new BEGIN inside a block means its END line is missing, which is refused below.
        break;
      }
    }
    if (!ended) NotACertificate(BlockName(number, name, beginLine) + " has no END line");
    certificates.push_back(DecodeBlock(data.substr(line.start, at - line.start), label, number, beginLine, name));
  }
  // Reached when the marker occurs in the data but no line is a complete BEGIN line, for example
  // when it stands in the middle of a sentence.
  if (certificates.empty()) NotACertificate(Printable(name) + " holds no PEM block");
  return certificates;
}

}  // namespace

std::vector<InputCertificate> ReadInputCertificates(const std::string& data, const std::string& name) {
  if (data.empty()) NotACertificate(Printable(name) + " is empty");
  if (data.find(kBegin) != std::string::npos) return ReadPem(data, name);
  const auto* begin = reinterpret_cast<const unsigned char*>(data.data());
  const unsigned char* cursor = begin;
  ScopedX509 certificate(d2i_X509(nullptr, &cursor, static_cast<long>(data.size())));
  if (certificate && cursor == begin + data.size()) {
    ERR_clear_error();
    std::vector<InputCertificate> one;
    one.push_back({std::move(certificate), data, false, 0});
    return one;
  }
  // The certificate attempt may have moved the cursor, so it is set back. The data is refused
  // either way; this attempt only decides which message is given.
  cursor = begin;
  ScopedEvpPkey key(d2i_AutoPrivateKey(nullptr, &cursor, static_cast<long>(data.size())));
  if (key) HoldsKey(name, " (DER)");
  NotACertificate(Printable(name) + " is neither PEM nor a DER certificate");
}

std::string JoinedPem(const std::vector<InputCertificate>& certificates) {
  std::string text;
  for (const InputCertificate& certificate : certificates) {
    text += certificate.bytes;
    // Keeps the next BEGIN on a line of its own when a block ended without a line break. The bytes
    // are joined as they stand, so the entries must already hold PEM text.
    if (!text.empty() && text.back() != '\n') text += '\n';
  }
  return text;
}

}  // namespace ka::credbox::cli
