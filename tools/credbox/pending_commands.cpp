// request, add-client --request, list --pending and remove of a pending
// request (enrollment_commands.h).
//
// The pending requests are locked before the store (pending_requests.h). A
// request's key reaches the store only as AddClientCertificate reads it, from
// a sealed memory file holding the stored encrypted key, with the stored
// password: the key is never decrypted onto a disk.

#include <cstdio>
#include <openssl/x509.h>

#include "tools/credbox/certificate_file.h"
#include "tools/credbox/certificate_input.h"
#include "tools/credbox/command_support.h"
#include "tools/credbox/enrollment_commands.h"
#include "tools/credbox/guid_text.h"
#include "tools/credbox/input_file.h"
#include "tools/credbox/json_writer.h"
#include "tools/credbox/key_request.h"
#include "tools/credbox/memory_file.h"
#include "tools/credbox/output.h"
#include "tools/credbox/password_input.h"
#include "tools/credbox/private_file.h"
#include "tools/credbox/text_output.h"
#include "tools/credbox/tool_error.h"
#include "tools/credbox/validity.h"

namespace ka::credbox::cli {
namespace {

// The pending directory is derived from the store's client directory, so the repository has to be
// open first. The result holds the lock on pending/ until it is destroyed.
PendingRequests OpenPending(ICertificateRepository& repository) {
  return PendingRequests::Open(FromNarrow(repository.GetClientDirectory()));
}

// The subject and key kind of a stored request, for list --pending.
struct RequestDescription {
  std::string subject;
  std::string key;
};

// Text that does not parse as a request gives a placeholder subject and an empty key kind, so a
// damaged request.pem does not stop the listing of the others. The key and the subject name are
// borrowed from parsed and must not be freed here.
RequestDescription Describe(const PendingRequest& request) {
  ScopedX509Req parsed = ReadRequest(request.requestPem);
  if (!parsed) return {"(request.pem does not read)", ""};
  EVP_PKEY* key = X509_REQ_get0_pubkey(parsed.get());
  return {SubjectText(X509_REQ_get_subject_name(parsed.get())), key ? KeyTypeName(key) : ""};
}

// JSON carries the PEM even when it also went to the output file. Plain text adds the PEM only
// when there is no output file, so with one the identifier is the only line.
void PrintRequestCreated(const std::string& id, const std::string& requestPem, const Options& options) {
  bool toFile = !options.output.empty();
  if (options.json) {
    JsonWriter json;
    json.BeginObject();
    json.Field("id", id);
    json.Field("request_pem", requestPem);
    json.EndObject();
    std::fputs(json.Text().c_str(), Results());
    return;
  }
  std::fprintf(Results(), "%s\n", id.c_str());
  if (!toFile) std::fputs(requestPem.c_str(), Results());
}

// Tells the caller that nothing was imported: the JSON has an empty imported array beside the
// identifier in already_stored, plain text has just the identifier.
void PrintAlreadyStored(const std::string& id, bool json) {
  NoteStored(id);
  if (!json) {
    std::fprintf(Results(), "%s\n", id.c_str());
    return;
  }
  JsonWriter writer;
  writer.BeginObject();
  writer.Key("imported");
  writer.BeginArray();
  writer.EndArray();
  writer.Field("already_stored", id);
  writer.EndObject();
  std::fputs(writer.Text().c_str(), Results());
}

}  // namespace

// Looks the certificate up by its SHA-256 fingerprint, asking for client entries.
// ImportPendingRequest takes an empty result as not stored, both before the import and after a
// failed one.
std::vector<std::string> StoredClient(ICertificateRepository& repository, X509* certificate) {
  const CertificateType client = kCertificateTypeClient;
  return StoredWithFingerprint(repository, Sha256Fingerprint(certificate), &client);
}

// Works in memory only: a new key, a random password, the key encrypted under it and a request
// built from the same key. The id stays empty and created stays 0, since the identifier comes from
// PendingRequests::Create.
PendingRequest PrepareRequest(const X509_NAME* subject, const std::vector<std::string>& sans, KeyType keyType) {
  ScopedEvpPkey key = GenerateKey(keyType);
  PendingRequest request;
  request.password = RandomKeyPassword();
  request.keyPem = EncryptedKeyPem(key.get(), request.password);
  ScopedX509Req signedRequest = BuildRequest(key.get(), subject, sans);
  request.requestPem = RequestPem(signedRequest.get());
  return request;
}

PendingRequest PrepareRequest(const std::string& subjectText, const std::vector<std::string>& sans, KeyType keyType) {
  ScopedX509Name subject = ParseSubject(subjectText);
  return PrepareRequest(subject.get(), sans, keyType);
}

// The key has to decrypt with its password and match the certificate before the store is searched
// or changed, and either failure leaves the request in place. The request goes only once the
// certificate is known to be in the store. Returns the identifier of the stored client, whether
// new or found.
tav::Guid ImportPendingRequest(ICertificateRepository& repository, PendingRequests& pending,
                               const PendingRequest& request, const std::string& certificate, X509* parsed,
                               bool json) {
  ScopedEvpPkey key = ReadEncryptedKey(request.keyPem, request.password);
  if (!key)
    throw ToolError(kExitInput, "the key of pending request " + request.id +
                                    " does not read with its password; 'credbox remove " + request.id +
                                    "' deletes the request");
  if (!CertificateMatchesKey(parsed, key.get()))
    throw ToolError(kExitInput, "the certificate does not hold the public key of pending request " + request.id +
                                    ": nothing was imported, and the request stays");
  std::vector<std::string> stored = StoredClient(repository, parsed);
  tav::Guid id;
  // An import repeated after a run was killed between storing the client and removing the request
  // ends here: the certificate is found, the request is removed and nothing is stored twice.
  if (!stored.empty()) {
    PrintWarning("this certificate is stored already, with the request's key, as " + stored.front() +
                 "; the pending request " + request.id + " is removed");
    ParseGuid(stored.front(), id);
    pending.Remove(request.id);
    PrintAlreadyStored(stored.front(), json);
    return id;
  }
  // The memory file has to outlive ImportClient, which reaches the key through its path.
  MemoryFile keyFile = MemoryFile::Holding("credbox-pending-key", request.keyPem);
  try {
    id = ImportClient(repository, certificate, parsed, keyFile.Path(), request.keyPem.size(), request.password,
                      json);
  } catch (const ToolError&) {
    // A client stored although the store then reported a failure (of its
    // reload) holds the key: the request goes all the same.
    if (!StoredClient(repository, parsed).empty()) pending.Remove(request.id);
    throw;
  }
  pending.Remove(request.id);
  return id;
}

// The request is stored before its PEM is printed or written out, so nobody receives a request
// whose key is not on disk. NotDumpable comes first because the key and password are in memory
// from PrepareRequest on.
int Request(const Options& options) {
  NotDumpable secrets;
  const EnrollmentOptions& wanted = options.enrollment;
  // Everything that can be wrong with the subject is found before the store
  // is touched.
  PendingRequest request = PrepareRequest(wanted.subject, wanted.sans, wanted.keyType);
  Repository repository = OpenStore(options);
  PendingRequests pending = OpenPending(*repository);
  request.id = pending.Create(request.keyPem, request.password, request.requestPem);
  NoteStored(request.id);
  const std::string& output = options.output;
  if (!output.empty()) {
    try {
      ReplaceWithPrivateFile(output, request.requestPem);
    } catch (const ToolError&) {
      // Without its request the key is of no use to anybody.
      pending.Remove(request.id);
      throw;
    }
  }
  PrintRequestCreated(request.id, request.requestPem, options);
  return kExitOk;
}

// The identifier's form and the certificate file are checked before the store is opened. Find runs
// under the pending lock, which is held through the import, so no other run can remove the request
// in between.
int AddClientFromRequest(const Options& options) {
  NotDumpable secrets;
  const std::string& id = options.enrollment.requestId;
  if (!IsPendingRequestId(id))
    throw ToolError(kExitUsage, "'" + Printable(id) + "' is no pending request identifier (req- and 16 hex digits)");
  InputFile certificate = InputFile::Open(options.operands[0]);
  std::vector<InputCertificate> certificates = ReadInputCertificates(certificate.Read(), certificate.Name());
  // This pointer leads into certificates, which has to stay alive and unchanged until the import
  // is done. Only the first certificate is matched against the key.
  X509* parsed = certificates.front().certificate.get();
  std::string bytes = certificates.front().pem ? JoinedPem(certificates) : certificate.Read();
  Repository repository = OpenStore(options);
  PendingRequests pending = OpenPending(*repository);
  PendingRequest request = pending.Find(id);
  ImportPendingRequest(*repository, pending, request, bytes, parsed, options.json);
  return kExitOk;
}

// List leaves the key and password unread, so the rows come from request.pem and the directory's
// time. With no requests the JSON is an empty array.
int ListPending(const Options& options) {
  Repository repository = OpenStore(options);
  PendingRequests pending = OpenPending(*repository);
  std::vector<PendingRequest> requests = pending.List();
  if (options.json) {
    JsonWriter json;
    json.BeginArray();
    for (const PendingRequest& request : requests) {
      RequestDescription description = Describe(request);
      json.BeginObject();
      json.Field("id", request.id);
      json.Field("subject", description.subject);
      json.Field("key", description.key);
      json.Field("created", FormatUtc(request.created));
      json.EndObject();
    }
    json.EndArray();
    std::fputs(json.Text().c_str(), Results());
    return kExitOk;
  }
  TextTable table({"ID", "SUBJECT", "KEY", "CREATED"});
  for (const PendingRequest& request : requests) {
    RequestDescription description = Describe(request);
    table.AddRow({request.id, description.subject, description.key, FormatUtc(request.created)});
  }
  std::fputs(table.Render().c_str(), Results());
  return kExitOk;
}

// An unknown or malformed identifier stops the command before anything is removed, because Exists
// is false for both. With A given twice, the first loop passes both, and the second removes A once
// and skips the repeat. The lock held by pending keeps other runs from changing the set between
// the loops.
int RemovePending(const Options& options) {
  Repository repository = OpenStore(options);
  PendingRequests pending = OpenPending(*repository);
  // Every request is looked up before the first goes.
  for (const std::string& id : options.operands) {
    if (!pending.Exists(id)) throw ToolError(kExitInput, "no pending request " + id + " ('credbox list --pending')");
  }
  for (const std::string& id : options.operands) {
    if (!pending.Exists(id)) continue;  // named twice
    pending.Remove(id);
    std::fprintf(Results(), "removed %s\n", id.c_str());
  }
  return kExitOk;
}

}  // namespace ka::credbox::cli
