/*
 * Obtains a certificate from a CMP server over plain HTTP with OpenSSL's CMP client. EnrollOverCmp
 * fills one context with the server, trust, credentials, new key and request, runs the exchange on
 * it and returns the issued certificate. Failures found here leave as ToolError: an unusable URL
 * with kExitUsage, trust that does not load with kExitInput, others through Fail with
 * kExitEnrollment. The messages draw on OpenSSL's per-thread error queue, which is emptied before
 * the work starts and drained when a failure is described.
 */
#include "tools/credbox/cmp_exchange.h"

#include <openssl/cmp.h>
#include <openssl/cmperr.h>
#include <openssl/err.h>
#include <openssl/http.h>
#include <openssl/x509_vfy.h>

#include <memory>
#include <vector>

#include "tools/credbox/key_request.h"
#include "tools/credbox/tool_error.h"

namespace ka::credbox::cli {
namespace {

// Freeing the context also releases what was handed to it by set0 calls: the trusted store and one
// reference to the new key.
struct CmpContextFree {
  void operator()(OSSL_CMP_CTX* p) const { OSSL_CMP_CTX_free(p); }
};
using ScopedCmpContext = std::unique_ptr<OSSL_CMP_CTX, CmpContextFree>;

// OPENSSL_free is a macro, so it cannot be passed as a deleter itself and needs this wrapper.
struct OpensslStringFree {
  void operator()(char* p) const { OPENSSL_free(p); }
};
using ScopedOpensslString = std::unique_ptr<char, OpensslStringFree>;

[[noreturn]] void Fail(const std::string& what) { throw ToolError(kExitEnrollment, what); }

// One entry of OpenSSL's error queue.
struct QueuedError {
  int library;
  int reason;
  std::string text;  // the reason's text and its added data
};

// Drains the queue, oldest entry first, until the code is 0. A second call finds nothing, so a
// caller that needs the entries twice must keep the vector.
std::vector<QueuedError> TakeErrors() {
  std::vector<QueuedError> errors;
  const char* data = nullptr;
  int flags = 0;
  while (unsigned long code = ERR_get_error_all(nullptr, nullptr, nullptr, &data, &flags)) {
    const char* reason = ERR_reason_error_string(code);
    std::string text = reason ? reason : "error " + std::to_string(ERR_GET_REASON(code));
    // The data is text only when ERR_TXT_STRING is set. It is copied at once because the pointer
    // belongs to the queue. Reason "bad value" with data "x" becomes "bad value (x)".
    if (data && *data && (flags & ERR_TXT_STRING)) text += " (" + std::string(data) + ")";
    errors.push_back({ERR_GET_LIB(code), ERR_GET_REASON(code), text});
  }
  return errors;
}

// Both numbers must match, since different OpenSSL libraries reuse the same reason numbers.
bool Has(const std::vector<QueuedError>& errors, int library, int reason) {
  for (const QueuedError& error : errors) {
    if (error.library == library && error.reason == reason) return true;
  }
  return false;
}

std::string Joined(const std::vector<QueuedError>& errors) {
  std::string text;
  for (const QueuedError& error : errors) {
    // Skips text already contained in the result, so repeats appear once. "a (x)" followed by "a"
    // gives "a (x)", while "a" followed by "a (x)" keeps both.
    if (text.find(error.text) != std::string::npos) continue;
    text += (text.empty() ? "" : "; ") + error.text;
  }
  return text.empty() ? "no reason given" : text;
}

// The server's status, "rejection" and its text, as OpenSSL prints it.
std::string ServerStatus(OSSL_CMP_CTX* context) {
  char buffer[512];
  const char* text = OSSL_CMP_CTX_snprint_PKIStatus(context, buffer, sizeof buffer);
  return text ? std::string(text) : std::string("no status");
}

// What failed, in the words of cmp_exchange.h, from the status and the
// errors OpenSSL queued.
[[noreturn]] void FailExchange(OSSL_CMP_CTX* context) {
  // The queue is drained once into a list, because the tests below and the joined text all need
  // the same entries.
  std::vector<QueuedError> errors = TakeErrors();
  int status = OSSL_CMP_CTX_get_status(context);
  std::string reasons = Joined(errors);
  // Tested before the server's status: here the client turned down a certificate that the server
  // had issued, so the status may well be accepted.
  if (Has(errors, ERR_LIB_CMP, CMP_R_CERTIFICATE_NOT_ACCEPTED))
    Fail("mismatch: the issued certificate is not acceptable: " + reasons);
  if (status == OSSL_CMP_PKISTATUS_rejection || Has(errors, ERR_LIB_CMP, CMP_R_REQUEST_REJECTED_BY_SERVER))
    Fail("rejected: the server rejected the request: " + ServerStatus(context));
  // Reached only when no rejection was found, so an answer that is both a rejection and badly
  // protected is reported as rejected.
  bool protection = Has(errors, ERR_LIB_CMP, CMP_R_ERROR_VALIDATING_PROTECTION) ||
                    Has(errors, ERR_LIB_CMP, CMP_R_WRONG_PBM_VALUE) ||
                    Has(errors, ERR_LIB_CMP, CMP_R_MISSING_PROTECTION) ||
                    Has(errors, ERR_LIB_CMP, CMP_R_NO_SUITABLE_SENDER_CERT) ||
                    Has(errors, ERR_LIB_CMP, CMP_R_MISSING_TRUST_ANCHOR);
  if (protection) Fail("protection: the server's answer does not verify, or it refused ours: " + reasons);
  // The status is negative when no server status was received, which skips this test and ends as
  // "network". A status of waiting, by contrast, ends here as "rejected".
  if (status >= 0 && status != OSSL_CMP_PKISTATUS_accepted && status != OSSL_CMP_PKISTATUS_grantedWithMods)
    Fail("rejected: the server answered " + ServerStatus(context));
  Fail("network: no answer from the server: " + reasons);
}

// The trusted certificates of `enrollment` as a new store.
X509_STORE* TrustedStore(const CmpEnrollment& enrollment) {
  X509_STORE* store = X509_STORE_new();
  if (!store) Fail("cannot make a certificate store");
  // A non-empty trustedFile wins over trustedDirectory. The caller owns the returned store and
  // must free it or hand it on.
  bool loaded = enrollment.trustedFile.empty() ? X509_STORE_load_path(store, enrollment.trustedDirectory.c_str()) == 1
                                               : X509_STORE_load_file(store, enrollment.trustedFile.c_str()) == 1;
  if (!loaded) {
    X509_STORE_free(store);
    throw ToolError(kExitInput, "cannot read the trusted CA certificates from " +
                                    (enrollment.trustedFile.empty() ? enrollment.trustedDirectory
                                                                    : enrollment.trustedFile) +
                                    ": " + Joined(TakeErrors()));
  }
  return store;
}

void SetServer(OSSL_CMP_CTX* context, const std::string& url) {
  char* host = nullptr;
  char* path = nullptr;
  int tls = 0;
  int port = 0;
  if (OSSL_HTTP_parse_url(url.c_str(), &tls, nullptr, &host, nullptr, &port, &path, nullptr, nullptr) != 1) {
    ERR_clear_error();
    throw ToolError(kExitUsage, "--server takes http://host[:port][/path], not '" + url + "'");
  }
  // Owned before the next check so that its throw frees both strings. The set1 calls below copy
  // them, so freeing them on return is fine.
  ScopedOpensslString ownedHost(host), ownedPath(path);
  if (tls) throw ToolError(kExitUsage, "--server: only http:// is supported (CMP protects its messages itself)");
  if (OSSL_CMP_CTX_set1_server(context, host) != 1 || OSSL_CMP_CTX_set_serverPort(context, port) != 1 ||
      OSSL_CMP_CTX_set1_serverPath(context, path) != 1)
    Fail("cannot set the server: " + Joined(TakeErrors()));
}

// OpenSSL's CMP client logs its progress to standard error; the tool says
// in its own words what failed, from the error queue.
int DropLogLine(const char*, const char*, int, OSSL_CMP_severity, const char*) { return 1; }

int RequestBody(CmpRequestType type) {
  switch (type) {
    case CmpRequestType::kIr: return OSSL_CMP_IR;
    case CmpRequestType::kCr: return OSSL_CMP_CR;
    case CmpRequestType::kP10cr: return OSSL_CMP_P10CR;
    case CmpRequestType::kKur: return OSSL_CMP_KUR;
  }
  // Reached only for a value outside the enumerators, which is then treated as ir.
  return OSSL_CMP_IR;
}

}  // namespace

// Returns string literals, so the caller must not free them.
const char* CmpRequestTypeName(CmpRequestType type) {
  switch (type) {
    case CmpRequestType::kIr: return "ir";
    case CmpRequestType::kCr: return "cr";
    case CmpRequestType::kP10cr: return "p10cr";
    case CmpRequestType::kKur: return "kur";
  }
  return "ir";
}

ScopedX509 EnrollOverCmp(const CmpEnrollment& enrollment) {
  // Entries left by earlier OpenSSL calls on this thread would otherwise show up as reasons for a
  // failure of this exchange.
  ERR_clear_error();
  ScopedCmpContext context(OSSL_CMP_CTX_new(nullptr, nullptr));
  if (!context) Fail("cannot make a CMP context");
  OSSL_CMP_CTX* ctx = context.get();
  OSSL_CMP_CTX_set_log_cb(ctx, DropLogLine);
  SetServer(ctx, enrollment.serverUrl);
  int timeout = static_cast<int>(enrollment.timeoutSeconds);
  // The same number of seconds bounds each message transfer and the whole transaction, so a slow
  // first answer leaves less time for the confirmation.
  OSSL_CMP_CTX_set_option(ctx, OSSL_CMP_OPT_MSG_TIMEOUT, timeout);
  OSSL_CMP_CTX_set_option(ctx, OSSL_CMP_OPT_TOTAL_TIMEOUT, timeout);

  // The server's signature verifies against one store; the issued
  // certificate, in the confirmation callback, against another, which must
  // live as long as the context.
  OSSL_CMP_CTX_set0_trustedStore(ctx, TrustedStore(enrollment));
  // A second store is needed because the context took ownership of the first; this one stays owned
  // here and the callback argument merely borrows it.
  ScopedX509Store issuedTrust(TrustedStore(enrollment));
  // The callback checks the issued certificate against that store before confirming it. A refusal
  // makes the exchange fail and is reported by FailExchange as "mismatch".
  OSSL_CMP_CTX_set_certConf_cb(ctx, OSSL_CMP_certConf_cb);
  OSSL_CMP_CTX_set_certConf_cb_arg(ctx, issuedTrust.get());

  bool configured = true;
  // With a signer certificate the requests are signed with its key; otherwise they are protected
  // by a MAC from the shared secret, and the reference tells the server which secret.
  if (enrollment.signerCertificate) {
    configured = OSSL_CMP_CTX_set1_cert(ctx, enrollment.signerCertificate) == 1 &&
                 OSSL_CMP_CTX_set1_pkey(ctx, enrollment.signerKey) == 1;
  } else {
    const auto* reference = reinterpret_cast<const unsigned char*>(enrollment.reference.data());
    const auto* secret = reinterpret_cast<const unsigned char*>(enrollment.secret.data());
    configured = OSSL_CMP_CTX_set1_referenceValue(ctx, reference, static_cast<int>(enrollment.reference.size())) == 1 &&
                 OSSL_CMP_CTX_set1_secretValue(ctx, secret, static_cast<int>(enrollment.secret.size())) == 1;
  }
  // The request's subject and names serve every form; the new key signs
  // the proof of possession of ir, cr and kur.
  if (configured && EVP_PKEY_up_ref(enrollment.newKey) == 1) {
    // set0 takes over one reference on success, which is why one was added first: the caller's own
    // stays valid. On failure nothing was taken, so the added reference is dropped here.
    if (OSSL_CMP_CTX_set0_newPkey(ctx, 1, enrollment.newKey) != 1) {
      EVP_PKEY_free(enrollment.newKey);
      configured = false;
    }
  } else {
    configured = false;
  }
  configured = configured && OSSL_CMP_CTX_set1_p10CSR(ctx, enrollment.request) == 1;
  if (!configured) Fail("cannot set up the CMP exchange: " + Joined(TakeErrors()));

  // Runs the whole transaction, from request to confirmation. The result still belongs to the
  // context.
  X509* issued = OSSL_CMP_exec_certreq(ctx, RequestBody(enrollment.type), nullptr);
  if (!issued) FailExchange(ctx);
  ERR_clear_error();
  // OpenSSL checks the key before it confirms; checked here once more, for
  // every form of request.
  if (!CertificateMatchesKey(issued, enrollment.newKey))
    Fail("mismatch: the issued certificate does not hold the new key");
  // The extra reference keeps the certificate alive when the context is freed on return;
  // ScopedX509 takes it over.
  X509_up_ref(issued);
  return ScopedX509(issued);
}

}  // namespace ka::credbox::cli
