#include "tools/credbox/commands.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <cxxabi.h>
#include <memory>
#include <sys/stat.h>
#include <typeinfo>

#include "tools/credbox/certificate_file.h"
#include "tools/credbox/certificate_summary.h"
#include "tools/credbox/guid_text.h"
#include "tools/credbox/json_writer.h"
#include "tools/credbox/output.h"
#include "tools/credbox/pkcs12_bundle.h"
#include "tools/credbox/status_text.h"
#include "tools/credbox/store_check.h"
#include "tools/credbox/store_library.h"
#include "tools/credbox/supplicant_config.h"
#include "tools/credbox/text_output.h"
#include "tools/credbox/tool_error.h"

namespace ka::credbox::cli {
namespace {

// ---------------------------------------------------------------------------
// Opening the store

// With --store, the library must have taken the directory given: had it been
// loaded before the variable was set, it would work on another store.
void VerifyStoreSelection(ICertificateRepository& repository, const Options& options) {
  if (!options.storeGiven) return;
  std::string expected = DirectoriesFromEnvironment().trusted;
  std::string actual = FromNarrow(repository.GetTrustedDirectory());
  if (actual != expected)
    throw ToolError(kExitStoreUnavailable, "the store library uses " + actual + ", not " + expected +
                                               " as --store asks; nothing was done");
}

// The library creates missing store directories when it is loaded and says
// nothing when it cannot; the tool names the directory instead.
void RequireDirectory(const std::string& path) {
  struct stat status;
  if (::stat(path.c_str(), &status) != 0) {
    int error = errno;
    if (error == ENOENT)
      throw ToolError(kExitStoreUnavailable,
                      "the store directory " + path + " does not exist and could not be created");
    throw ToolError(kExitStoreUnavailable, "the store directory " + path + " cannot be used: " + std::strerror(error));
  }
  if (!S_ISDIR(status.st_mode))
    throw ToolError(kExitStoreUnavailable, "the store directory " + path + " cannot be used: not a directory");
}

Repository OpenStore(const Options& options) {
  Repository repository = OpenRepository();
  VerifyStoreSelection(*repository, options);
  RequireDirectory(FromNarrow(repository->GetTrustedDirectory()));
  RequireDirectory(FromNarrow(repository->GetClientDirectory()));
  return repository;
}

// ---------------------------------------------------------------------------
// Arguments

tav::Guid ParseIdentifier(const std::string& text) {
  tav::Guid id;
  if (!ParseGuid(text, id))
    throw ToolError(kExitUsage, "'" + Printable(text) +
                                    "' is not a certificate identifier (38 characters such as "
                                    "{5DCB1616-8ADE-4496-8D70-895D84034A17})");
  return id;
}

// The store copies PEM sources only from absolute paths.
std::string ExistingFile(const std::string& path) {
  char resolved[PATH_MAX];
  if (realpath(path.c_str(), resolved) == nullptr)
    throw ToolError(kExitInput, "cannot use " + Printable(path) + ": " + std::strerror(errno));
  struct stat status;
  if (::stat(resolved, &status) != 0 || !S_ISREG(status.st_mode))
    throw ToolError(kExitInput, "cannot use " + Printable(path) + ": not a regular file");
  return resolved;
}

[[noreturn]] void FailWithStatus(int32_t status, const std::string& context) {
  throw ToolError(DescribeStatus(status).exitCode, context + StatusMessage(status));
}

// ---------------------------------------------------------------------------
// Imports

// Warns about a certificate that is already stored with the same
// fingerprint and refuses the import unless duplicates are allowed. A
// candidate the tool cannot read is left to the store, which reports why.
void RefuseDuplicate(ICertificateRepository& repository, const std::string& candidate, bool allowDuplicate) {
  std::optional<std::string> fingerprint = FileFingerprint(candidate);
  if (!fingerprint) return;
  std::vector<std::string> existing;
  {
    RepositoryLock lock(repository);
    for (const auto* entry = repository.CertificatesBegin(); entry != repository.CertificatesEnd(); ++entry) {
      if (*entry && FileFingerprint(FromNarrow((*entry)->GetCertificatePath())) == fingerprint)
        existing.push_back(FormatGuid((*entry)->GetId()));
    }
  }
  if (existing.empty()) return;
  std::string ids;
  for (const std::string& id : existing) ids += (ids.empty() ? "" : ", ") + id;
  PrintWarning("a certificate with the same SHA-256 fingerprint is already stored as " + ids);
  if (!allowDuplicate)
    throw ToolError(kExitDuplicate, "not imported; use --allow-duplicate to store it once more");
}

bool IsLoaded(ICertificateRepository& repository, const tav::Guid& id) {
  if (id.IsNull()) return false;
  RepositoryLock lock(repository);
  return static_cast<bool>(repository.FindCertificate(id));
}

// After an import: the new identifier, or the failing status. Once its files
// are written, an import reports the status of reloading the store, which
// can belong to another certificate; the new one is then stored all the
// same, and its identifier is printed before the error.
int ReportImport(ICertificateRepository& repository, int32_t status, const tav::Guid& id) {
  if (status == 0) {
    std::fprintf(Results(), "%s\n", FormatGuid(id).c_str());
    return kExitOk;
  }
  if (IsLoaded(repository, id)) {
    std::fprintf(Results(), "%s\n", FormatGuid(id).c_str());
    FailWithStatus(status, "imported as " + FormatGuid(id) + ", but the store then reported ");
  }
  FailWithStatus(status, "not imported: ");
}

int AddCa(const Options& options) {
  std::string source = ExistingFile(options.operands[0]);
  Repository repository = OpenStore(options);
  RefuseDuplicate(*repository, source, options.allowDuplicate);
  tav::Guid id;
  int32_t status = repository->AddTrustedCertificate(ToNarrow(source), id);
  return ReportImport(*repository, status, id);
}

// Wipes the password when the import is done, on every path.
struct PasswordHolder {
  std::string text;
  ~PasswordHolder() { WipePassword(text); }
};

int ImportClient(ICertificateRepository& repository, const std::string& certificate, const std::string& key,
                 const std::string& password) {
  tav::Guid id;
  int32_t status = repository.AddClientCertificate(ToNarrow(certificate), ToNarrow(key), ToNarrow(password), id);
  return ReportImport(repository, status, id);
}

int AddClient(const Options& options) {
  PasswordHolder password;
  PasswordRequest request = options.password;
  if (!options.pkcs12.empty()) {
    std::string bundle = ExistingFile(options.pkcs12);
    request.prompt = "Password of the PKCS#12 bundle " + Printable(options.pkcs12) + ": ";
    password.text = ReadPassword(request);
    Pkcs12Files files = Pkcs12Files::Extract(bundle, password.text);
    if (files.ExtraCertificates() > 0)
      PrintWarning("the bundle also holds " + std::to_string(files.ExtraCertificates()) +
                   " CA certificate(s), which are not imported (import a CA with add-ca)");
    Repository repository = OpenStore(options);
    RefuseDuplicate(*repository, files.CertificatePath(), options.allowDuplicate);
    return ImportClient(*repository, files.CertificatePath(), files.KeyPath(), password.text);
  }
  std::string certificate = ExistingFile(options.operands[0]);
  std::string key = ExistingFile(options.operands[1]);
  Repository repository = OpenStore(options);
  RefuseDuplicate(*repository, certificate, options.allowDuplicate);
  request.prompt = "Key password for " + Printable(options.operands[1]) + ": ";
  password.text = ReadPassword(request);
  return ImportClient(*repository, certificate, key, password.text);
}

// ---------------------------------------------------------------------------
// Listing

void WriteParty(JsonWriter& json, const PartySummary& party) {
  json.BeginObject();
  json.Field("common_name", party.commonName);
  json.Field("country", party.country);
  json.Field("state_or_province", party.stateOrProvince);
  json.Field("locality", party.locality);
  json.Field("organization", party.organization);
  json.Field("organizational_unit", party.organizationalUnit);
  json.EndObject();
}

void WriteExpiry(JsonWriter& json, const ExpiryMark& expiry) {
  json.Field("expiry", ExpiryName(expiry.state));
  json.Key("days_left");
  if (expiry.state == Expiry::kUnknown)
    json.Null();
  else
    json.Number(expiry.daysLeft);
}

void WriteListEntry(JsonWriter& json, const CertificateSummary& summary) {
  json.BeginObject();
  json.Field("id", summary.id);
  json.Field("type", TypeName(summary.type));
  json.Field("subject_common_name", summary.subject.commonName);
  json.Field("issuer_common_name", summary.issuer.commonName);
  json.Field("valid_from", summary.validFrom);
  json.Field("valid_to", summary.validTo);
  json.Field("sha256_fingerprint", summary.fingerprint);
  WriteExpiry(json, summary.expiry);
  json.EndObject();
}

int List(const Options& options) {
  Repository repository = OpenStore(options);
  std::vector<CertificateSummary> summaries = SummarizeStore(*repository, CurrentTime(), options.expiringDays);
  if (options.json) {
    JsonWriter json;
    json.BeginArray();
    for (const CertificateSummary& summary : summaries) WriteListEntry(json, summary);
    json.EndArray();
    std::fputs(json.Text().c_str(), Results());
    return kExitOk;
  }
  TextTable table({"ID", "TYPE", "SUBJECT CN", "ISSUER CN", "VALID TO", "SHA-256", "EXPIRY"});
  for (const CertificateSummary& summary : summaries)
    table.AddRow({summary.id, TypeName(summary.type), summary.subject.commonName, summary.issuer.commonName,
                  summary.validTo, ShortFingerprint(summary.fingerprint), ExpiryLabel(summary.expiry)});
  std::fputs(table.Render().c_str(), Results());
  return kExitOk;
}

void WriteShowJson(const CertificateSummary& summary) {
  JsonWriter json;
  json.BeginObject();
  json.Field("id", summary.id);
  json.Field("type", TypeName(summary.type));
  json.Key("subject");
  WriteParty(json, summary.subject);
  json.Key("issuer");
  WriteParty(json, summary.issuer);
  json.Field("valid_from", summary.validFrom);
  json.Field("valid_to", summary.validTo);
  WriteExpiry(json, summary.expiry);
  json.Field("version", int64_t{summary.version});
  json.Field("serial_number", SerialText(summary.serialNumber));
  json.Field("signature_algorithm", summary.signatureType);
  json.Field("subject_name_hash", HashText(summary.subjectNameHash));
  json.Field("sha256_fingerprint", summary.fingerprint);
  json.Field("certificate_format", FormatName(summary.certificateFormat));
  json.Field("key_format", FormatName(summary.keyFormat));
  json.Field("certificate_path", summary.certificatePath);
  json.Field("key_path", summary.keyPath);
  json.Field("password_path", summary.passwordPath);
  json.EndObject();
  std::fputs(json.Text().c_str(), Results());
}

void WriteShowText(const CertificateSummary& summary) {
  TextTable table({"Identifier:", summary.id});
  auto row = [&](const std::string& label, const std::string& value) { table.AddRow({label, value}); };
  auto party = [&](const std::string& label, const PartySummary& names) {
    row(label, "");
    row("  Common name:", names.commonName);
    row("  Country:", names.country);
    row("  State or province:", names.stateOrProvince);
    row("  Locality:", names.locality);
    row("  Organization:", names.organization);
    row("  Organizational unit:", names.organizationalUnit);
  };
  row("Type:", TypeName(summary.type));
  party("Subject:", summary.subject);
  party("Issuer:", summary.issuer);
  row("Valid from:", summary.validFrom);
  row("Valid to:", summary.validTo);
  row("Expiry:", ExpiryLabel(summary.expiry));
  row("Version:", std::to_string(summary.version));
  row("Serial number:", SerialText(summary.serialNumber));
  row("Signature algorithm:", summary.signatureType);
  row("Subject name hash:", HashText(summary.subjectNameHash));
  row("SHA-256 fingerprint:", summary.fingerprint);
  row("Certificate format:", FormatName(summary.certificateFormat));
  row("Key format:", FormatName(summary.keyFormat));
  row("Certificate file:", summary.certificatePath);
  row("Key file:", summary.keyPath);
  row("Password file:", summary.passwordPath);
  std::fputs(table.Render().c_str(), Results());
}

int Show(const Options& options) {
  tav::Guid id = ParseIdentifier(options.operands[0]);
  Repository repository = OpenStore(options);
  CertificateSummary summary;
  {
    RepositoryLock lock(*repository);
    tav::RefCountedPtr<ICertificateInfo> certificate = repository->FindCertificate(id);
    if (!certificate) FailWithStatus(-225792, FormatGuid(id) + ": ");
    summary = Summarize(*certificate, CurrentTime(), options.expiringDays);
  }
  if (options.json)
    WriteShowJson(summary);
  else
    WriteShowText(summary);
  return kExitOk;
}

// ---------------------------------------------------------------------------
// Changing and examining the store

int Remove(const Options& options) {
  tav::Guid id = ParseIdentifier(options.operands[0]);
  Repository repository = OpenStore(options);
  int32_t status = repository->RemoveCertificate(id);
  if (status != 0) {
    // The status of reloading the store may belong to another certificate.
    if (status != -225792 && !IsLoaded(*repository, id)) {
      std::fprintf(Results(), "removed %s\n", FormatGuid(id).c_str());
      FailWithStatus(status, "removed " + FormatGuid(id) + ", but the store then reported ");
    }
    FailWithStatus(status, FormatGuid(id) + ": ");
  }
  std::fprintf(Results(), "removed %s\n", FormatGuid(id).c_str());
  return kExitOk;
}

int Dirs(const Options& options) {
  Repository repository = OpenStore(options);
  std::fprintf(Results(), "%s\n%s\n%s\n", FromNarrow(repository->GetTrustedDirectory()).c_str(),
               FromNarrow(repository->GetClientDirectory()).c_str(),
               FromNarrow(repository->GetPacDirectory()).c_str());
  return kExitOk;
}

int Check(const Options& options) {
  LibraryView view;
  Repository repository;
  try {
    repository = OpenRepository();
    view.loaded = true;
  } catch (const tav::exception::Exception& error) {
    view.refusal = DescribeLibraryError(error);
  } catch (const ToolError& error) {
    if (error.Code() != kExitStoreUnavailable || !StoreLibraryLoaded()) throw;
    view.refusal = error.what();
  }

  StoreDirectories directories;
  StoreCheckReport report;
  if (repository) {
    VerifyStoreSelection(*repository, options);
    directories = {FromNarrow(repository->GetTrustedDirectory()), FromNarrow(repository->GetClientDirectory()),
                   FromNarrow(repository->GetPacDirectory())};
    RepositoryLock lock(*repository);
    for (const auto* entry = repository->CertificatesBegin(); entry != repository->CertificatesEnd(); ++entry) {
      if (*entry) view.ids.insert(FormatGuid((*entry)->GetId()));
    }
    report = CheckStore(directories, view, CurrentTime());
  } else {
    directories = DirectoriesFromEnvironment();
    report = CheckStore(directories, view, CurrentTime());
  }

  FILE* out = Results();
  std::fprintf(out, "trusted directory: %s\nclient directory: %s\n", Printable(directories.trusted).c_str(),
               Printable(directories.client).c_str());
  for (const CheckFinding& finding : report.findings) std::fprintf(out, "%s\n", Printable(finding.text).c_str());
  std::string counts = std::to_string(report.trustedCertificates) + " trusted and " +
                       std::to_string(report.clientCertificates) + " client certificate(s)";
  if (report.Consistent()) {
    std::fprintf(out, "consistent: %s\n", counts.c_str());
    return kExitOk;
  }
  std::fprintf(out, "inconsistent: %d problem(s) among %s\n", report.Problems(), counts.c_str());
  return kExitInconsistent;
}

}  // namespace

std::string DescribeLibraryError(const tav::exception::Exception& error) {
  int status = 0;
  std::unique_ptr<char, decltype(&std::free)> name(
      abi::__cxa_demangle(typeid(error).name(), nullptr, nullptr, &status), &std::free);
  return std::string(error.what()) + " (" + (name ? name.get() : typeid(error).name()) + ")";
}

int RunCommand(const Options& options) {
  if (options.storeGiven) SelectStoreDirectory(options.store);
  switch (options.command) {
    case Command::kList: return List(options);
    case Command::kShow: return Show(options);
    case Command::kAddCa: return AddCa(options);
    case Command::kAddClient: return AddClient(options);
    case Command::kCheck: return Check(options);
    case Command::kRemove: return Remove(options);
    case Command::kDirs: return Dirs(options);
    case Command::kSupplicantConfig: {
      tav::Guid id = ParseIdentifier(options.operands[0]);
      Repository repository = OpenStore(options);
      return PrintSupplicantConfig(*repository, id, options.supplicant);
    }
    case Command::kHelp:
    case Command::kVersion: break;
  }
  return kExitOk;
}

}  // namespace ka::credbox::cli
