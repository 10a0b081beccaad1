// renew: a stored client's certificate renewed over CMP with a new key.
//
// The request is signed with the current certificate and key: a key update
// (kur) by default, or cr. The new key is pending before anything is sent
// (enroll_command.cpp); the new client is imported first, and the old one is
// removed only once the new one is stored and loads, so that at every
// moment the store holds a usable client. --exec then runs a command with
// CREDBOX_OLD_ID and CREDBOX_NEW_ID in its environment. A mark written
// before the import (pending_requests.h) names the old client and the new
// certificate; every renew first finishes the renewals such marks name.

#include <algorithm>
#include <cerrno>
#include <optional>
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

// The steps of a renewal after its mark: imports the new client unless an
// earlier run did, removes the old one, runs --exec, deletes the mark. The
// run that wrote the mark and a later one that finishes it take the same
// steps; a kill after --exec and before the mark goes runs --exec again,
// so that it never misses the new identifier. Returns the new identifier,
// or nothing for a mark whose request is gone and whose client is not
// stored (removed since), which is deleted.
std::optional<std::string> FinishRenewal(ICertificateRepository& repository, PendingRequests& pending,
                                         const RenewalMark& mark, const std::string& exec) {
  std::vector<ScopedX509> issued = ReadCertificates(mark.certificatePem);
  tav::Guid renewed;
  if (!issued.empty() && pending.Exists(mark.requestId)) {
    PendingRequest request = pending.Find(mark.requestId);
    try {
      renewed = ImportPendingRequest(repository, pending, request, mark.certificatePem, issued[0].get(), false);
    } catch (const ToolError&) {
      // Not imported (the request stays): the old client renews anew later.
      if (pending.Exists(mark.requestId)) pending.ClearRenewal(mark.oldId);
      throw;
    }
  } else {
    std::vector<std::string> stored =
        issued.empty() ? std::vector<std::string>() : StoredClient(repository, issued[0].get());
    if (stored.empty()) {
      pending.ClearRenewal(mark.oldId);
      return std::nullopt;
    }
    ParseGuid(stored.front(), renewed);
    NoteStored(stored.front());
    std::fprintf(Results(), "%s\n", stored.front().c_str());
  }
  tav::Guid old;
  ParseGuid(mark.oldId, old);
  if (repository.FindCertificate(old)) RemoveRenewed(repository, mark.oldId, renewed);
  if (!exec.empty()) RunAfterRenewal(exec, mark.oldId, FormatGuid(renewed));
  pending.ClearRenewal(mark.oldId);
  return FormatGuid(renewed);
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
  // From here on the mark lets a later renew finish what a kill cuts short.
  RenewalMark mark{current.id, request.id, CertificatePem(issued.get())};
  pending.MarkRenewal(mark);
  return FinishRenewal(repository, pending, mark, wanted.exec).value_or(std::string());
}

// Finishes every renewal whose mark a cut-short run left; returns the old
// clients' identifiers. A failure is printed and kept in `failure`.
std::vector<std::string> FinishCutShortRenewals(ICertificateRepository& repository, PendingRequests& pending,
                                                const std::string& exec, int& failure) {
  std::vector<std::string> finished;
  for (const RenewalMark& mark : pending.Renewals()) {
    PrintWarning("finishing the renewal of " + mark.oldId + " that an earlier run did not end");
    try {
      if (FinishRenewal(repository, pending, mark, exec)) finished.push_back(mark.oldId);
    } catch (const ToolError& error) {
      PrintError(error.what());
      if (failure == kExitOk) failure = error.Code();
    }
  }
  return finished;
}

}  // namespace

int Renew(const Options& options) {
  NotDumpable secrets;
  const EnrollmentOptions& wanted = options.enrollment;
  if (wanted.dueDays < 0) RequireIdentifierText(options.operands[0]);
  Repository repository = OpenStore(options);
  PendingRequests pending = PendingRequests::Open(FromNarrow(repository->GetClientDirectory()));
  int firstFailure = kExitOk;
  std::vector<std::string> finished = FinishCutShortRenewals(*repository, pending, wanted.exec, firstFailure);
  if (wanted.dueDays < 0) {
    // An old client whose renewal was just finished is not renewed again.
    if (std::find(finished.begin(), finished.end(), options.operands[0]) == finished.end())
      RenewOne(*repository, pending, options.operands[0], wanted);
    return firstFailure;
  }
  // Every client due, each on its own: one that fails does not stop the rest.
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
