// The commands of keys made on the controller: request, and the pending
// forms of add-client, list and remove (pending_commands.cpp), enroll
// (enroll_command.cpp) and renew (renew_command.cpp).
//
// Every key enters the store only through AddClientCertificate, with its
// pending password, and its pending request is removed only after the store
// acknowledged the client (pending_requests.h).
//
// Errors: as commands.h says.
#pragma once

#include <string>
#include <vector>

#include <openssl/x509.h>

#include "store/openssl_handles.h"
#include "tools/credbox/cmp_exchange.h"
#include "tools/credbox/command_line.h"
#include "tools/credbox/pending_requests.h"
#include "tools/credbox/store_library.h"

namespace ka::credbox::cli {

int Request(const Options& options);
int AddClientFromRequest(const Options& options);
int ListPending(const Options& options);
int RemovePending(const Options& options);
int Enroll(const Options& options);
int Renew(const Options& options);

// A new key of `keyType` (key_request.h), encrypted under a new random
// password, and the request for `subjectText` and `sans` signed with it; the
// identifier stays empty until the request is stored.
PendingRequest PrepareRequest(const std::string& subjectText, const std::vector<std::string>& sans, KeyType keyType);
PendingRequest PrepareRequest(const X509_NAME* subject, const std::vector<std::string>& sans, KeyType keyType);

// A stored client certificate that signs a CMP request, with its key.
struct Signer {
  std::string id;  // canonical text
  ScopedX509 certificate;
  ScopedEvpPkey key;
};

// The stored client `text` names (a short identifier, store_entries.h).
// Throws ToolError(kExitInput) when it is no client or does not read.
Signer LoadSigner(ICertificateRepository& repository, const std::string& text);

// The exchange settings of the command line: server, timeout, and what the
// server must verify against (--server-ca, or the store's trusted CAs).
CmpEnrollment ExchangeSettings(const EnrollmentOptions& options, ICertificateRepository& repository);

// Has the key of the pending request `request` certified with `settings`
// (which then point at the key and request, for this call only); the
// message of a failure adds that the key stays pending.
ScopedX509 CertifyPendingKey(CmpEnrollment& settings, const PendingRequest& request);

// The stored clients with this very certificate (an import of an earlier
// run that ended before it removed the request, or before a renewal
// removed the old client).
std::vector<std::string> StoredClient(ICertificateRepository& repository, X509* certificate);

// Imports the certificate issued for the pending request `request` with its
// key and removes the request; returns the new identifier (printed, or
// gathered for --json). `certificate` holds the bytes to store and `parsed`
// their first certificate. A certificate that does not hold the request's
// public key is refused (ToolError kExitInput) and the request stays. When
// a client with this very certificate is stored already (a run ended after
// the import, before the request went), the request is removed and the
// stored identifier returned.
tav::Guid ImportPendingRequest(ICertificateRepository& repository, PendingRequests& pending,
                               const PendingRequest& request, const std::string& certificate, X509* parsed,
                               bool json);

}  // namespace ka::credbox::cli
