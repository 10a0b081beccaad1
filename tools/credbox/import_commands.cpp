// add-ca and add-client: the imports.
//
// Before the store sees an import, the tool examines what it would import:
// each input is read once (input_file.h) and examined whole (every PEM
// block, certificate_input.h), the key and its password are right, the
// certificate is not stored already. The store is then handed exactly the
// examined bytes, in sealed memory files. After it, the identifier is
// printed (or gathered for --json), and a certificate that has expired or is
// not valid yet is named in a warning. A file of several PEM certificates is
// imported one certificate at a time, each from its own block, because the
// store takes one certificate per import.

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <set>
#include <unistd.h>
#include <vector>

#include "store/store_status.h"
#include "tav/osdep/retry_on_eintr.h"
#include "tav/osdep/scoped_handles.h"
#include "tools/credbox/certificate_file.h"
#include "tools/credbox/certificate_input.h"
#include "tools/credbox/command_support.h"
#include "tools/credbox/enrollment_commands.h"
#include "tools/credbox/fingerprint_index.h"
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
  // A certificate of a bundle that was not imported; `position` from 1.
  void NotImported(size_t position, const std::string& commonName, const std::string& reason, int exitCode) {
    failed_.push_back({position, commonName, reason, exitCode});
  }
  // The JSON form, once everything is done. A single import that ends in an
  // error reports only the error (its message names an identifier it
  // stored); a bundle reports what it imported, what not and why, and with
  // `errorCode` other than kExitOk the error that ends the run.
  void Finish(int errorCode = kExitOk, const std::string& error = std::string()) const {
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
    if (!failed_.empty()) {
      json.Key("not_imported");
      json.BeginArray();
      for (const Failure& failure : failed_) {
        json.BeginObject();
        json.Field("position", static_cast<int64_t>(failure.position));
        json.Field("subject_common_name", failure.commonName);
        json.Field("reason", failure.reason);
        json.Field("exit_code", int64_t{failure.exitCode});
        json.EndObject();
      }
      json.EndArray();
    }
    if (errorCode != kExitOk) {
      json.Key("error");
      json.BeginObject();
      json.Field("message", error);
      json.Field("exit_code", int64_t{errorCode});
      json.EndObject();
    }
    json.EndObject();
    std::fputs(json.Text().c_str(), Results());
  }

private:
  struct Skip {
    std::string commonName;
    std::vector<std::string> storedAs;
  };
  struct Failure {
    size_t position;
    std::string commonName;
    std::string reason;
    int exitCode;
  };
  bool json_;
  std::vector<std::string> ids_;
  std::vector<Skip> skipped_;
  std::vector<Failure> failed_;
};

}  // namespace

std::vector<std::string> StoredWithFingerprint(ICertificateRepository& repository, const std::string& fingerprint,
                                               const CertificateType* type) {
  return FingerprintIndex().Find(repository, fingerprint, type);
}

namespace {

std::string JoinIds(const std::vector<std::string>& ids) {
  std::string text;
  for (const std::string& id : ids) text += (text.empty() ? "" : ", ") + id;
  return text;
}

// Warns about a certificate that is already stored with the same
// fingerprint and refuses the import unless duplicates are allowed.
void RefuseDuplicate(ICertificateRepository& repository, X509* candidate, bool allowDuplicate) {
  std::vector<std::string> existing = FingerprintIndex().Find(repository, Sha256Fingerprint(candidate));
  if (existing.empty()) return;
  PrintWarning("a certificate with the same SHA-256 fingerprint is already stored as " + JoinIds(existing));
  if (!allowDuplicate)
    throw ToolError(kExitDuplicate,
                    "not imported: already stored as " + JoinIds(existing) +
                        "; use --allow-duplicate to store it once more",
                    existing);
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

bool IsLoaded(ICertificateRepository& repository, const tav::Guid& id) {
  if (id.IsNull()) return false;
  RepositoryLock lock(repository);
  return static_cast<bool>(repository.FindCertificate(id));
}

// What an import writes into one store directory: its files' sizes, and
// whether a hash link goes with them.
struct ImportWrites {
  std::string directory;
  std::vector<uint64_t> files;
  bool link = false;
  uint64_t Bytes() const {
    uint64_t total = 0;
    for (uint64_t size : files) total += size;
    return total;
  }
};

// Why the writes of an import fail in its directory, found by making what
// the import makes there: a file of each size (each takes an inode and its
// blocks), held open together, and the link. The store's status names only
// the step, and by the time it returns the import's own files are gone
// again, so a probe of less than the whole would find the room they freed.
// Empty when it all works.
std::string ImportWriteProblem(const ImportWrites& writes) {
  std::vector<tav::osdep::ScopedFd> held;
  const std::string zeros(4096, '\0');
  for (uint64_t size : writes.files) {
    tav::osdep::ScopedFd fd(tav::osdep::RetryOnEintr(
        [&] { return ::open(writes.directory.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600); }));
    if (!fd) {
      int error = errno;
      // No unnamed files here: the plain probe of the whole size.
      if (error == EOPNOTSUPP || error == EISDIR || error == EINVAL) return WriteProblem(writes.directory, writes.Bytes());
      return std::strerror(error);
    }
    for (uint64_t done = 0; done < size;) {
      size_t chunk = static_cast<size_t>(std::min<uint64_t>(zeros.size(), size - done));
      ssize_t written = tav::osdep::RetryOnEintr([&] { return ::write(fd.Get(), zeros.data(), chunk); }, ssize_t{-1});
      if (written <= 0) return std::strerror(written < 0 ? errno : ENOSPC);
      done += static_cast<uint64_t>(written);
    }
    if (::fsync(fd.Get()) != 0 && errno != EINVAL) return std::strerror(errno);
    held.push_back(std::move(fd));
  }
  if (writes.link) {
    std::string link = writes.directory + ".credbox-probe-" + std::to_string(::getpid());
    if (::symlink("credbox-probe", link.c_str()) != 0) return std::strerror(errno);
    ::unlink(link.c_str());
  }
  return std::string();
}

// The system's reason for a failed write into the store, when it can be
// found: the store's status names only the step.
std::string WriteFailureReason(int32_t status, const ImportWrites& writes) {
  if (status != kStatusCopyFailed && status != kStatusGeneralFailure) return std::string();
  std::string problem = ImportWriteProblem(writes);
  return problem.empty() ? std::string() : "; writing to " + writes.directory + " fails: " + problem;
}

// After an import: the new identifier, or the failing status. Once its files
// are written, an import reports the status of reloading the store, which
// can belong to another certificate; the new one is then stored all the
// same, and its identifier is printed before the error. A failure that no
// later import can avoid (the budget, or the disk) is marked `final`.
void ReportImport(ICertificateRepository& repository, int32_t status, const tav::Guid& id,
                  const ImportWrites& writes, ImportReport& report, bool* final = nullptr) {
  if (status == 0) {
    report.Imported(FormatGuid(id));
    return;
  }
  if (IsLoaded(repository, id)) {
    report.Imported(FormatGuid(id));
    FailWithStatus(status, "imported as " + FormatGuid(id) + ", but the store then reported ");
  }
  std::string reason = WriteFailureReason(status, writes);
  if (final) *final = status == kStatusOverBudget || !reason.empty();
  throw ToolError(DescribeStatus(status).exitCode, "not imported: " + StatusMessage(status) + reason);
}

tav::Guid ImportTrusted(ICertificateRepository& repository, const InputCertificate& certificate,
                        ImportReport& report, bool* final = nullptr) {
  MemoryFile source = MemoryFile::Holding("credbox-certificate", certificate.bytes);
  tav::Guid id;
  int32_t status;
  {
    LockWaitWatch watch;
    status = repository.AddTrustedCertificate(ToNarrow(source.Path()), id);
  }
  ImportWrites writes{FromNarrow(repository.GetTrustedDirectory()), {certificate.bytes.size()}, true};
  ReportImport(repository, status, id, writes, report, final);
  return id;
}

// A PEM file of several certificates: each is imported on its own, a
// duplicate (stored already, or earlier in the same file) is skipped with a
// warning unless duplicates are allowed. A certificate the store refuses is
// reported and the others are imported all the same, unless the budget or
// the disk refused it: then the rest would fail alike, and the import stops
// there. The exit code is that of the first refusal, and a last error line
// says how many certificates went in and how many not.
int ImportEach(ICertificateRepository& repository, const std::vector<InputCertificate>& certificates,
               const InputFile& source, bool allowDuplicate, ImportReport& report) {
  std::set<std::string> seen;
  FingerprintIndex stored;
  int firstFailure = kExitOk;
  std::string firstReason;
  size_t imported = 0, notImported = 0;
  for (size_t i = 0; i < certificates.size(); ++i) {
    X509* certificate = certificates[i].certificate.get();
    std::string commonName = SubjectCommonName(certificate);
    std::string label = "certificate " + std::to_string(i + 1) + " of " + std::to_string(certificates.size()) +
                        " in " + Printable(source.Name()) +
                        (commonName.empty() ? std::string() : " (CN " + Printable(commonName) + ")");
    std::string fingerprint = Sha256Fingerprint(certificate);
    std::vector<std::string> existing = stored.Find(repository, fingerprint);
    bool repeated = !seen.insert(fingerprint).second;
    if (!allowDuplicate && (repeated || !existing.empty())) {
      PrintWarning(label + " skipped: " +
                   (existing.empty() ? std::string("it came earlier in the file")
                                     : "already stored as " + JoinIds(existing)));
      report.Skipped(commonName, existing);
      continue;
    }
    bool final = false;
    try {
      tav::Guid id = ImportTrusted(repository, certificates[i], report, &final);
      WarnAboutValidity(FormatGuid(id), certificate);
      ++imported;
    } catch (const ToolError& error) {
      PrintError(label + ": " + error.what());
      report.NotImported(i + 1, commonName, error.what(), error.Code());
      ++notImported;
      if (firstFailure == kExitOk) {
        firstFailure = error.Code();
        firstReason = error.what();
      }
      if (final) {
        for (size_t rest = i + 1; rest < certificates.size(); ++rest) {
          report.NotImported(rest + 1, SubjectCommonName(certificates[rest].certificate.get()),
                             "not tried after the failure of certificate " + std::to_string(i + 1),
                             error.Code());
          ++notImported;
        }
        break;
      }
    }
  }
  std::string summary;
  if (firstFailure != kExitOk) {
    summary = std::to_string(imported) + " imported, " + std::to_string(notImported) + " not imported: " +
              firstReason;
    PrintError(summary);
  }
  report.Finish(firstFailure, summary);
  return firstFailure;
}

}  // namespace

int AddCa(const Options& options) {
  InputFile source = InputFile::Open(options.operands[0]);
  std::vector<InputCertificate> certificates;
  bool bundle = IsPkcs12(source.Read());
  if (bundle) {
    // The CA certificates of a PKCS#12 bundle, each imported on its own.
    WipedText password;
    PasswordRequest request = options.password;
    request.prompt = "Password of the PKCS#12 bundle " + Printable(source.Name()) + ": ";
    password.text = ReadPassword(request);
    certificates = Pkcs12CaCertificates(source.Read(), source.Name(), password.text, options.pkcs12MaxIterations);
    if (certificates.empty())
      throw ToolError(kExitInput, "the PKCS#12 bundle " + Printable(source.Name()) + " holds no CA certificate");
  } else {
    // The whole file is examined before anything is imported.
    certificates = ReadInputCertificates(source.Read(), source.Name());
  }
  Repository repository = OpenStore(options);
  ImportReport report(options.json);
  if (certificates.size() > 1 || bundle)
    return ImportEach(*repository, certificates, source, options.allowDuplicate, report);
  X509* certificate = certificates.front().certificate.get();
  RefuseDuplicate(*repository, certificate, options.allowDuplicate);
  tav::Guid id = ImportTrusted(*repository, certificates.front(), report);
  WarnAboutValidity(FormatGuid(id), certificate);
  report.Finish();
  return kExitOk;
}

namespace {

// ImportClient, gathering its result into `report`.
tav::Guid ImportClientInto(ICertificateRepository& repository, const std::string& certificate, X509* parsed,
                           const std::string& keyPath, uint64_t keyBytes, const std::string& password,
                           ImportReport& report) {
  MemoryFile certificateFile = MemoryFile::Holding("credbox-client-certificate", certificate);
  tav::Guid id;
  int32_t status;
  {
    LockWaitWatch watch;
    status = repository.AddClientCertificate(ToNarrow(certificateFile.Path()), ToNarrow(keyPath), ToNarrow(password),
                                             id);
  }
  ImportWrites writes{FromNarrow(repository.GetClientDirectory()), {certificate.size(), keyBytes, password.size()},
                      false};
  ReportImport(repository, status, id, writes, report);
  WarnAboutValidity(FormatGuid(id), parsed);
  return id;
}

}  // namespace

tav::Guid ImportClient(ICertificateRepository& repository, const std::string& certificate, X509* parsed,
                       const std::string& keyPath, uint64_t keyBytes, const std::string& password, bool json) {
  ImportReport report(json);
  tav::Guid id = ImportClientInto(repository, certificate, parsed, keyPath, keyBytes, password, report);
  report.Finish();
  return id;
}

int AddClient(const Options& options) {
  if (!options.enrollment.requestId.empty()) return AddClientFromRequest(options);
  // Passwords and keys are in this process's memory from here on.
  NotDumpable secrets;
  WipedText password;
  PasswordRequest request = options.password;
  if (!options.pkcs12.empty()) {
    InputFile bundle = InputFile::Open(options.pkcs12);
    request.prompt = "Password of the PKCS#12 bundle " + Printable(bundle.Name()) + ": ";
    password.text = ReadPassword(request);
    Pkcs12Files files = Pkcs12Files::Extract(bundle.Read(), bundle.Name(), password.text, options.pkcs12MaxIterations);
    if (!files.Chain().empty() && !options.importCas)
      PrintWarning("the bundle also holds " + std::to_string(files.Chain().size()) +
                   " CA certificate(s): they are kept with the client certificate as its chain, but not "
                   "trusted (--import-cas imports them as trusted CAs)");
    InputFile certificate = InputFile::Open(files.CertificatePath());
    InputFile key = InputFile::Open(files.KeyPath());
    std::vector<InputCertificate> certificates = ReadInputCertificates(certificate.Read(), certificate.Name());
    Repository repository = OpenStore(options);
    RefuseDuplicate(*repository, certificates.front().certificate.get(), options.allowDuplicate);
    ImportReport report(options.json);
    ImportClientInto(*repository, certificate.Read(), certificates.front().certificate.get(), files.KeyPath(),
                     key.Read().size(), password.text, report);
    if (options.importCas && !files.Chain().empty())
      return ImportEach(*repository, files.Chain(), bundle, options.allowDuplicate, report);
    report.Finish();
    return kExitOk;
  }
  InputFile certificate = InputFile::Open(options.operands[0]);
  InputFile key = InputFile::Open(options.operands[1]);
  std::vector<InputCertificate> certificates = ReadInputCertificates(certificate.Read(), certificate.Name());
  X509* parsed = certificates.front().certificate.get();
  Repository repository = OpenStore(options);
  RefuseDuplicate(*repository, parsed, options.allowDuplicate);
  // A password only for an encrypted key; an unencrypted one is stored with
  // the empty password.
  if (IsEncryptedKey(key.Read())) {
    request.prompt = "Key password for " + Printable(key.Name()) + ": ";
    password.text = ReadPassword(request);
  } else if (request.source == PasswordSource::kFile || request.source == PasswordSource::kStandardInput) {
    PrintWarning("the key " + Printable(key.Name()) + " is not encrypted: the password given is not used, and "
                 "the empty password is stored");
  }
  KeyFile examined = KeyFile::Examine(key, password.text, parsed);
  std::string certificateBytes = certificates.front().pem ? JoinedPem(certificates) : certificate.Read();
  ImportClient(*repository, certificateBytes, parsed, examined.Path(), examined.Size(), password.text, options.json);
  return kExitOk;
}

}  // namespace ka::credbox::cli
