// renew: a stored client's certificate renewed over CMP with a new key.
//
// The request is signed with the current certificate and key: a key update
// (kur) by default, or cr. The new key is pending before anything is sent
// (enroll_command.cpp); the new client is imported first, and the old one is
// removed only once the new one is stored and loads, so that at every
// moment the store holds a usable client. --exec then runs a command with
// CREDBOX_OLD_ID and CREDBOX_NEW_ID in its environment.

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sys/wait.h>
#include <unistd.h>

#include "tools/credbox/certificate_file.h"
#include "tools/credbox/command_support.h"
#include "tools/credbox/enrollment_commands.h"
#include "tools/credbox/guid_text.h"
#include "tools/credbox/key_request.h"
#include "tools/credbox/output.h"
#include "tools/credbox/password_input.h"
#include "tools/credbox/store_entries.h"
#include "tools/credbox/text_output.h"
#include "tools/credbox/tool_error.h"
#include "tools/credbox/validity.h"

namespace ka::credbox::cli {
namespace {

// The stored clients whose certificate ends within `days` days (or has).
std::vector<std::string> ClientsDue(ICertificateRepository& repository, int64_t days) {
  int64_t limit = CurrentTime() + days * 86400;
  std::vector<std::string> due;
  RepositoryLock lock(repository);
  for (const StoredEntry& entry : ListEntries(repository)) {
    if (entry.type != kCertificateTypeClient || !entry.loaded) continue;
    ScopedX509 certificate = ReadCertificateFile(entry.certificatePath);
    std::optional<int64_t> notAfter = certificate ? NotAfter(certificate.get()) : std::nullopt;
    if (notAfter && *notAfter <= limit) due.push_back(entry.id);
  }
  return due;
}

// A new key of the current key's kind, and its request for the current
// certificate's subject and names.
PendingRequest PrepareRenewal(const Signer& current) {
  KeyType type = KeyType::kEcP256;
  ParseKeyType(KeyTypeName(current.key.get()), type);
  return PrepareRequest(X509_get_subject_name(current.certificate.get()), SubjectAltNames(current.certificate.get()),
                        type);
}

// Runs `command` with /bin/sh, the identifiers in its environment.
void RunAfterRenewal(const std::string& command, const std::string& oldId, const std::string& newId) {
  std::fflush(nullptr);
  pid_t child = ::fork();
  if (child < 0) throw ToolError(kExitEnrollment, std::string("cannot run --exec: ") + std::strerror(errno));
  if (child == 0) {
    ::setenv("CREDBOX_OLD_ID", oldId.c_str(), 1);
    ::setenv("CREDBOX_NEW_ID", newId.c_str(), 1);
    // The command's output is the user's, not a result of the tool.
    ::dup2(::fileno(Results()), 1);
    ::execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    throw ToolError(kExitEnrollment, "renewed " + oldId + " as " + newId + ", but --exec failed (" +
                                         (WIFEXITED(status) ? "exit status " + std::to_string(WEXITSTATUS(status))
                                                            : std::string("killed by a signal")) +
                                         ")");
}

// Removes the old client once the new one loads.
void RemoveRenewed(ICertificateRepository& repository, const std::string& oldId, const tav::Guid& newId) {
  tav::Guid old;
  ParseGuid(oldId, old);
  {
    RepositoryLock lock(repository);
    if (!repository.FindCertificate(newId))
      throw ToolError(kExitEnrollment, "the renewed client " + FormatGuid(newId) + " does not load; " + oldId +
                                           " stays");
  }
  int32_t status;
  {
    LockWaitWatch watch;
    status = repository.RemoveCertificate(old);
  }
  if (status != 0 && repository.FindCertificate(old))
    FailWithStatus(status, "renewed " + oldId + " as " + FormatGuid(newId) + ", but the old client stays: ");
}

std::string RenewOne(ICertificateRepository& repository, PendingRequests& pending, const std::string& text,
                     const EnrollmentOptions& wanted) {
  Signer current = LoadSigner(repository, text);
  PendingRequest request;
  if (wanted.requestId.empty()) {
    request = PrepareRenewal(current);
    request.id = pending.Create(request.keyPem, request.password, request.requestPem);
  } else {
    request = pending.Find(wanted.requestId);
  }
  CmpEnrollment settings = ExchangeSettings(wanted, repository);
  settings.type = RenewRequestType(wanted);
  settings.signerCertificate = current.certificate.get();
  settings.signerKey = current.key.get();
  ScopedX509 issued;
  try {
    issued = CertifyPendingKey(settings, request);
  } catch (const ToolError& error) {
    std::string why = error.what();
    // OpenSSL's own words for a key update answered with the old key.
    if (settings.type == CmpRequestType::kKur && why.find("does not match our enrollment key") != std::string::npos)
      why = "the server answered the key update with a certificate for another key than the new one (" + why + ")";
    throw ToolError(error.Code(), current.id + ": " + why);
  }
  tav::Guid renewed =
      ImportPendingRequest(repository, pending, request, CertificatePem(issued.get()), issued.get(), false);
  RemoveRenewed(repository, current.id, renewed);
  if (!wanted.exec.empty()) RunAfterRenewal(wanted.exec, current.id, FormatGuid(renewed));
  return FormatGuid(renewed);
}

}  // namespace

int Renew(const Options& options) {
  NotDumpable secrets;
  const EnrollmentOptions& wanted = options.enrollment;
  if (wanted.dueDays < 0) RequireIdentifierText(options.operands[0]);
  Repository repository = OpenStore(options);
  PendingRequests pending = PendingRequests::Open(FromNarrow(repository->GetClientDirectory()));
  if (wanted.dueDays < 0) {
    RenewOne(*repository, pending, options.operands[0], wanted);
    return kExitOk;
  }
  // Every client due, each on its own: one that fails does not stop the rest.
  int firstFailure = kExitOk;
  for (const std::string& id : ClientsDue(*repository, wanted.dueDays)) {
    try {
      RenewOne(*repository, pending, id, wanted);
    } catch (const ToolError& error) {
      PrintError(error.what());
      if (firstFailure == kExitOk) firstFailure = error.Code();
    }
  }
  return firstFailure;
}

}  // namespace ka::credbox::cli
