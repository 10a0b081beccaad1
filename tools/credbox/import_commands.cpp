// add-ca and add-client: the imports.
//
// Before the store sees an import, the tool examines what it would import:
// the files can be read, the key and its password are right, the
// certificate is not stored already. After it, the identifier is printed
// (or gathered for --json), and a certificate that has expired or is not
// valid yet is named in a warning. A file of several PEM certificates is
// imported one certificate at a time, each from a memory file, because the
// store takes one certificate per import.

#include <cerrno>
#include <cstring>
#include <optional>
#include <set>
#include <vector>

#include "tools/credbox/certificate_file.h"
#include "tools/credbox/command_support.h"
#include "tools/credbox/guid_text.h"
#include "tools/credbox/input_file.h"
#include "tools/credbox/json_writer.h"
#include "tools/credbox/key_file.h"
#include "tools/credbox/lock_wait.h"
#include "tools/credbox/memory_file.h"
#include "tools/credbox/output.h"
#include "tools/credbox/password_input.h"
#include "tools/credbox/pkcs12_bundle.h"
#include "tools/credbox/status_text.h"
#include "tools/credbox/text_output.h"
#include "tools/credbox/tool_error.h"
#include "tools/credbox/validity.h"

namespace ka::credbox::cli {
namespace {

constexpr int32_t kStatusGeneralFailure = -375100;
constexpr int32_t kStatusCopyFailed = -375109;

// What one run imported, for the results.
class ImportReport {
public:
  explicit ImportReport(bool json) : json_(json) {}

  void Imported(const std::string& id) {
    ids_.push_back(id);
    NoteStored(id);
    if (!json_) std::fprintf(Results(), "%s\n", id.c_str());
  }
  void Skipped(const std::string& commonName, const std::vector<std::string>& storedAs) {
    skipped_.push_back({commonName, storedAs});
  }
  // The JSON form, once everything is done. A run that ends in an error
  // reports only the error (its message names an identifier it stored).
  void Finish() const {
    if (!json_) return;
    JsonWriter json;
    json.BeginObject();
    json.Key("imported");
    json.BeginArray();
    for (const std::string& id : ids_) json.String(id);
    json.EndArray();
    json.Key("skipped_duplicates");
    json.BeginArray();
    for (const Skip& skip : skipped_) {
      json.BeginObject();
      json.Field("subject_common_name", skip.commonName);
      json.Key("stored_as");
      json.BeginArray();
      for (const std::string& id : skip.storedAs) json.String(id);
      json.EndArray();
      json.EndObject();
    }
    json.EndArray();
    json.EndObject();
    std::fputs(json.Text().c_str(), Results());
  }

private:
  struct Skip {
    std::string commonName;
    std::vector<std::string> storedAs;
  };
  bool json_;
  std::vector<std::string> ids_;
  std::vector<Skip> skipped_;
};

// The identifiers of stored certificates with the fingerprint of `certificate`.
std::vector<std::string> StoredWithFingerprint(ICertificateRepository& repository, const std::string& fingerprint) {
  std::vector<std::string> existing;
  if (fingerprint.empty()) return existing;
  RepositoryLock lock(repository);
  for (const auto* entry = repository.CertificatesBegin(); entry != repository.CertificatesEnd(); ++entry) {
    if (*entry && FileFingerprint(FromNarrow((*entry)->GetCertificatePath())) == fingerprint)
      existing.push_back(FormatGuid((*entry)->GetId()));
  }
  return existing;
}

std::string JoinIds(const std::vector<std::string>& ids) {
  std::string text;
  for (const std::string& id : ids) text += (text.empty() ? "" : ", ") + id;
  return text;
}

// Warns about a certificate that is already stored with the same
// fingerprint and refuses the import unless duplicates are allowed. A
// candidate the tool cannot read is left to the store, which reports why.
void RefuseDuplicate(ICertificateRepository& repository, const std::string& candidate, bool allowDuplicate) {
  std::optional<std::string> fingerprint = FileFingerprint(candidate);
  if (!fingerprint) return;
  std::vector<std::string> existing = StoredWithFingerprint(repository, *fingerprint);
  if (existing.empty()) return;
  PrintWarning("a certificate with the same SHA-256 fingerprint is already stored as " + JoinIds(existing));
  if (!allowDuplicate)
    throw ToolError(kExitDuplicate, "not imported; use --allow-duplicate to store it once more");
}

void WarnAboutValidity(const std::string& id, X509* certificate) {
  int64_t now = CurrentTime();
  std::optional<int64_t> notBefore = NotBefore(certificate);
  std::optional<int64_t> notAfter = NotAfter(certificate);
  if (notAfter && *notAfter < now)
    PrintWarning(id + " has expired: it was valid until " + FormatUtc(*notAfter));
  else if (notBefore && now < *notBefore)
    PrintWarning(id + " is not valid yet: it becomes valid on " + FormatUtc(*notBefore));
}

void WarnAboutValidity(const std::string& id, const std::string& certificatePath) {
  if (ScopedX509 certificate = ReadCertificateFile(certificatePath)) WarnAboutValidity(id, certificate.get());
}

bool IsLoaded(ICertificateRepository& repository, const tav::Guid& id) {
  if (id.IsNull()) return false;
  RepositoryLock lock(repository);
  return static_cast<bool>(repository.FindCertificate(id));
}

// The system's reason for a failed copy into `directory`, when it can be
// found: the store's status names only the step.
std::string CopyFailureReason(int32_t status, const std::string& directory, uint64_t bytes) {
  if (status != kStatusCopyFailed && status != kStatusGeneralFailure) return std::string();
  std::string problem = WriteProblem(directory, bytes);
  return problem.empty() ? std::string() : "; writing to " + directory + " fails: " + problem;
}

// After an import: the new identifier, or the failing status. Once its files
// are written, an import reports the status of reloading the store, which
// can belong to another certificate; the new one is then stored all the
// same, and its identifier is printed before the error.
void ReportImport(ICertificateRepository& repository, int32_t status, const tav::Guid& id,
                  const std::string& directory, uint64_t bytes, ImportReport& report) {
  if (status == 0) {
    report.Imported(FormatGuid(id));
    return;
  }
  if (IsLoaded(repository, id)) {
    report.Imported(FormatGuid(id));
    FailWithStatus(status, "imported as " + FormatGuid(id) + ", but the store then reported ");
  }
  throw ToolError(DescribeStatus(status).exitCode,
                  "not imported: " + StatusMessage(status) + CopyFailureReason(status, directory, bytes));
}

tav::Guid ImportTrusted(ICertificateRepository& repository, const std::string& path, ImportReport& report) {
  tav::Guid id;
  int32_t status;
  {
    LockWaitWatch watch;
    status = repository.AddTrustedCertificate(ToNarrow(path), id);
  }
  ReportImport(repository, status, id, FromNarrow(repository.GetTrustedDirectory()), FileSize(path), report);
  return id;
}

// A PEM file of several certificates: each is imported on its own, a
// duplicate (stored already, or earlier in the same file) is skipped with a
// warning unless duplicates are allowed. A certificate the store refuses is
// reported and the others are imported all the same; the exit code is that
// of the first refusal.
int ImportEach(ICertificateRepository& repository, const std::vector<ScopedX509>& certificates,
               const InputFile& source, bool allowDuplicate, ImportReport& report) {
  std::set<std::string> seen;
  int firstFailure = kExitOk;
  for (size_t i = 0; i < certificates.size(); ++i) {
    X509* certificate = certificates[i].get();
    std::string commonName = SubjectCommonName(certificate);
    std::string label = "certificate " + std::to_string(i + 1) + " of " + std::to_string(certificates.size()) +
                        " in " + Printable(source.Name()) +
                        (commonName.empty() ? std::string() : " (CN " + Printable(commonName) + ")");
    std::string fingerprint = Sha256Fingerprint(certificate);
    std::vector<std::string> existing = StoredWithFingerprint(repository, fingerprint);
    bool repeated = !seen.insert(fingerprint).second;
    if (!allowDuplicate && (repeated || !existing.empty())) {
      PrintWarning(label + " skipped: " +
                   (existing.empty() ? std::string("it came earlier in the file")
                                     : "already stored as " + JoinIds(existing)));
      report.Skipped(commonName, existing);
      continue;
    }
    MemoryFile single("credbox-certificate");
    single.Write(CertificatePem(certificate));
    try {
      tav::Guid id = ImportTrusted(repository, single.Path(), report);
      WarnAboutValidity(FormatGuid(id), certificate);
    } catch (const ToolError& error) {
      PrintError(label + ": " + error.what());
      if (firstFailure == kExitOk) firstFailure = error.Code();
    }
  }
  return firstFailure;
}

}  // namespace

int AddCa(const Options& options) {
  InputFile source = InputFile::Open(options.operands[0]);
  std::vector<ScopedX509> certificates = ReadCertificates(source.Read());
  Repository repository = OpenStore(options);
  ImportReport report(options.json);
  if (certificates.size() > 1) {
    int code = ImportEach(*repository, certificates, source, options.allowDuplicate, report);
    report.Finish();
    return code;
  }
  // One certificate (or none the tool can read: the store says why) is
  // imported from the file itself, which the store then keeps byte for byte.
  RefuseDuplicate(*repository, source.Path(), options.allowDuplicate);
  tav::Guid id = ImportTrusted(*repository, source.Path(), report);
  if (!certificates.empty()) WarnAboutValidity(FormatGuid(id), certificates.front().get());
  report.Finish();
  return kExitOk;
}

namespace {

// Wipes the password when the import is done, on every path.
struct PasswordHolder {
  std::string text;
  ~PasswordHolder() { WipePassword(text); }
};

int ImportClient(ICertificateRepository& repository, const std::string& certificate, const std::string& key,
                 const std::string& password, bool json) {
  ImportReport report(json);
  tav::Guid id;
  int32_t status;
  {
    LockWaitWatch watch;
    status = repository.AddClientCertificate(ToNarrow(certificate), ToNarrow(key), ToNarrow(password), id);
  }
  ReportImport(repository, status, id, FromNarrow(repository.GetClientDirectory()),
               FileSize(certificate) + FileSize(key) + password.size(), report);
  report.Finish();
  WarnAboutValidity(FormatGuid(id), certificate);
  return kExitOk;
}

}  // namespace

int AddClient(const Options& options) {
  PasswordHolder password;
  PasswordRequest request = options.password;
  if (!options.pkcs12.empty()) {
    InputFile bundle = InputFile::Open(options.pkcs12);
    request.prompt = "Password of the PKCS#12 bundle " + Printable(bundle.Name()) + ": ";
    password.text = ReadPassword(request);
    Pkcs12Files files = Pkcs12Files::Extract(bundle.Path(), bundle.Name(), password.text);
    if (files.ExtraCertificates() > 0)
      PrintWarning("the bundle also holds " + std::to_string(files.ExtraCertificates()) +
                   " CA certificate(s), which are not imported (import a CA with add-ca)");
    Repository repository = OpenStore(options);
    RefuseDuplicate(*repository, files.CertificatePath(), options.allowDuplicate);
    return ImportClient(*repository, files.CertificatePath(), files.KeyPath(), password.text, options.json);
  }
  InputFile certificate = InputFile::Open(options.operands[0]);
  InputFile key = InputFile::Open(options.operands[1]);
  Repository repository = OpenStore(options);
  RefuseDuplicate(*repository, certificate.Path(), options.allowDuplicate);
  request.prompt = "Key password for " + Printable(key.Name()) + ": ";
  password.text = ReadPassword(request);
  KeyFile examined = KeyFile::Examine(key.Path(), key.Name(), password.text, certificate.Path());
  return ImportClient(*repository, certificate.Path(), examined.Path(), password.text, options.json);
}

}  // namespace ka::credbox::cli
