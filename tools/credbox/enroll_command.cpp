// enroll: a key made on the controller, certified over CMP (cmp_exchange.h).
//
// The key is stored as a pending request before anything is sent, so that
// the key the server certifies is never only in this process's memory: a
// run that fails or is stopped after the request went out leaves the
// pending request, which enroll --request REQ-ID sends again or add-client
// --request imports once the certificate came another way. The issued
// certificate is imported like one add-client --request is given
// (ImportPendingRequest), which removes the request.

#include "tools/credbox/certificate_file.h"
#include "tools/credbox/cmp_exchange.h"
#include "tools/credbox/command_support.h"
#include "tools/credbox/enrollment_commands.h"
#include "tools/credbox/guid_text.h"
#include "tools/credbox/input_file.h"
#include "tools/credbox/key_request.h"
#include "tools/credbox/password_input.h"
#include "tools/credbox/store_entries.h"
#include "tools/credbox/text_output.h"
#include "tools/credbox/tool_error.h"

namespace ka::credbox::cli {

Signer LoadSigner(ICertificateRepository& repository, const std::string& text) {
  RepositoryLock lock(repository);
  std::vector<StoredEntry> entries = ListEntries(repository);
  const StoredEntry& entry = ResolveIdentifier(text, entries);
  tav::Guid id;
  ParseGuid(entry.id, id);
  tav::RefCountedPtr<ICertificateInfo> stored = repository.FindCertificate(id);
  if (entry.type != kCertificateTypeClient || !stored || !entry.loaded)
    throw ToolError(kExitInput, Printable(text) + " names no stored client certificate that loads");
  Signer signer;
  signer.id = entry.id;
  signer.certificate = ReadCertificateFile(entry.certificatePath);
  WipedText password{FromNarrow(stored->GetPassword())};
  InputFile keyFile = InputFile::Open(entry.keyPath);
  signer.key = ReadEncryptedKey(keyFile.Read(), password.text);
  if (!signer.certificate || !signer.key)
    throw ToolError(kExitInput, "the stored client " + entry.id + " or its key does not read; 'credbox check' says why");
  return signer;
}

CmpEnrollment ExchangeSettings(const EnrollmentOptions& options, ICertificateRepository& repository) {
  CmpEnrollment settings;
  settings.serverUrl = options.server;
  settings.timeoutSeconds = options.timeoutSeconds;
  settings.trustedFile = options.serverCa;
  settings.trustedDirectory = FromNarrow(repository.GetTrustedDirectory());
  return settings;
}

ScopedX509 CertifyPendingKey(CmpEnrollment& settings, const PendingRequest& request) {
  ScopedEvpPkey key = ReadEncryptedKey(request.keyPem, request.password);
  ScopedX509Req signingRequest = ReadRequest(request.requestPem);
  if (!key || !signingRequest)
    throw ToolError(kExitInput, "the pending request " + request.id + " does not read; 'credbox remove " +
                                    request.id + "' deletes it");
  settings.newKey = key.get();
  settings.request = signingRequest.get();
  try {
    return EnrollOverCmp(settings);
  } catch (const ToolError& error) {
    throw ToolError(error.Code(), std::string(error.what()) + "; the key waits as pending request " + request.id);
  }
}

int Enroll(const Options& options) {
  NotDumpable secrets;
  const EnrollmentOptions& wanted = options.enrollment;
  WipedText secret;
  if (!wanted.secretFile.empty()) secret.text = ReadPassword({PasswordSource::kFile, wanted.secretFile, ""});
  PendingRequest fresh;
  if (wanted.requestId.empty()) fresh = PrepareRequest(wanted.subject, wanted.sans, wanted.keyType);

  Repository repository = OpenStore(options);
  PendingRequests pending = PendingRequests::Open(FromNarrow(repository->GetClientDirectory()));
  Signer signer;
  if (!wanted.certId.empty()) signer = LoadSigner(*repository, wanted.certId);
  PendingRequest request;
  if (wanted.requestId.empty()) {
    fresh.id = pending.Create(fresh.keyPem, fresh.password, fresh.requestPem);
    request = std::move(fresh);
  } else {
    request = pending.Find(wanted.requestId);
  }
  CmpEnrollment settings = ExchangeSettings(wanted, *repository);
  settings.type = EnrollRequestType(wanted);
  settings.secret = secret.text;
  settings.reference = wanted.reference;
  settings.signerCertificate = signer.certificate.get();
  settings.signerKey = signer.key.get();
  ScopedX509 issued;
  try {
    issued = CertifyPendingKey(settings, request);
  } catch (const ToolError& error) {
    WipePassword(settings.secret);
    throw ToolError(error.Code(), std::string(error.what()) + " ('credbox enroll --request " + request.id +
                                      "' tries again)");
  }
  WipePassword(settings.secret);
  ImportPendingRequest(*repository, pending, request, CertificatePem(issued.get()), issued.get(), options.json);
  return kExitOk;
}

}  // namespace ka::credbox::cli
