/*
 * Turns a store status number into the name, meaning and exit code the tool reports. Both
 * functions draw on one constant table: StatusMessage builds its line from what DescribeStatus
 * returns, so the two cannot disagree. A number the table lacks still yields a full entry.
 */
#include "tools/credbox/status_text.h"

#include <cstdio>

#include "store/store_status.h"

namespace ka::credbox::cli {
namespace {

// Exit codes 10 to 19 are used here and 20 stands for unknown statuses, so a new row needs a code
// outside that range.
const StatusDescription kStatuses[] = {
    {kStatusGeneralFailure, "general failure",
     "a file or directory cannot be opened or read, a link or the password file cannot be created, "
     "a validity time cannot be converted, or a stored file name has no identifier",
     10},
    {kStatusCopyFailed, "copy failed", "copying the PEM source into the store failed", 11},
    {kStatusBadCertificate, "bad certificate",
     "the certificate cannot be opened, parsed or written, its signature algorithm has no text, "
     "or a PEM key cannot be written",
     12},
    {kStatusWrongCertificateType, "wrong certificate type",
     "the certificate is of the wrong type for the operation (add-ca takes a CA certificate, "
     "add-client a certificate that is not a CA)",
     13},
    {kStatusBadKey, "bad key", "key material missing or unreadable", 14},
    {kStatusKeyMismatch, "key mismatch",
     "the private key does not match the certificate (a wrong key password gives this too)", 15},
    {kStatusOverBudget, "over budget", "the import would exceed the store's disk budget of 512000 bytes", 16},
    {kStatusNotFound, "not found", "no stored certificate has the identifier", 17},
    {kStatusPemWriteFailed, "PEM write failed", "writing a DER certificate as PEM failed", 18},
    {kStatusNoSslContext, "no SSL context", "no SSL context for the key check", 19},
};

}  // namespace

StatusDescription DescribeStatus(int32_t status) {
  for (const StatusDescription& entry : kStatuses) {
    if (entry.status == status) return entry;
  }
  // The number is carried through, so that a message still shows which status was not recognised.
  return {status, "unknown status", "the store returned a status this tool does not know",
          kUnknownStatusExitCode};
}

std::string StatusMessage(int32_t status) {
  StatusDescription entry = DescribeStatus(status);
  char head[64];
  // Going through uint32_t keeps the hex at eight digits; with a 64-bit long, -1 would otherwise
  // print as sixteen F digits.
  std::snprintf(head, sizeof head, "status %ld (0x%08lX, ", static_cast<long>(status),
                static_cast<unsigned long>(static_cast<uint32_t>(status)));
  return std::string(head) + entry.name + "): " + entry.meaning;
}

}  // namespace ka::credbox::cli
