#include "tools/credbox/commands.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <cxxabi.h>
#include <fcntl.h>
#include <exception>
#include <memory>
#include <optional>
#include <sys/stat.h>
#include <typeinfo>
#include <unistd.h>

#include "store/store_status.h"
#include "tav/osdep/os_exception.h"
#include "tav/osdep/retry_on_eintr.h"
#include "tav/osdep/scoped_handles.h"
#include "tools/credbox/certificate_details.h"
#include "tools/credbox/certificate_file.h"
#include "tools/credbox/certificate_summary.h"
#include "tools/credbox/command_support.h"
#include "tools/credbox/enrollment_commands.h"
#include "tools/credbox/entry_problem.h"
#include "tools/credbox/entry_selection.h"
#include "tools/credbox/guid_text.h"
#include "tools/credbox/input_file.h"
#include "tools/credbox/json_writer.h"
#include "tools/credbox/lock_wait.h"
#include "tools/credbox/output.h"
#include "tools/credbox/refused_store.h"
#include "tools/credbox/status_text.h"
#include "tools/credbox/store_check.h"
#include "tools/credbox/store_entries.h"
#include "tools/credbox/store_repair.h"
#include "tools/credbox/supplicant_config.h"
#include "tools/credbox/text_output.h"
#include "tools/credbox/tool_error.h"

namespace ka::credbox::cli {

using tav::osdep::RetryOnEintr;

namespace {

// ---------------------------------------------------------------------------
// Opening the store

// The library creates missing store directories when it is loaded and says
// nothing when it cannot; the tool names the directory instead.
void RequireDirectory(const std::string& path) {
  struct stat status;
  // stat follows symbolic links, so a link to a directory is accepted.
  if (::stat(path.c_str(), &status) != 0) {
    // Kept at once, because building the message may overwrite errno.
    int error = errno;
    if (error == ENOENT)
      throw ToolError(kExitStoreUnavailable,
                      "the store directory " + path + " does not exist and could not be created");
    throw ToolError(kExitStoreUnavailable, "the store directory " + path + " cannot be used: " + std::strerror(error));
  }
  if (!S_ISDIR(status.st_mode))
    throw ToolError(kExitStoreUnavailable, "the store directory " + path + " cannot be used: not a directory");
}

// Turns /data// into /data but leaves a lone / as it is, which would otherwise become the empty
// string.
std::string WithoutTrailingSlashes(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

// ---------------------------------------------------------------------------
// Listing

void WriteParty(JsonWriter& json, const PartySummary& party) {
  // The caller has already written the key; this object is its value.
  json.BeginObject();
  json.Field("common_name", party.commonName);
  json.Field("country", party.country);
  json.Field("state_or_province", party.stateOrProvince);
  json.Field("locality", party.locality);
  json.Field("organization", party.organization);
  json.Field("organizational_unit", party.organizationalUnit);
  json.EndObject();
}

// Adds two fields to an object that the caller has open. days_left is null and not 0 when the
// expiry is unknown, so that a reader does not take it for a real count.
void WriteExpiry(JsonWriter& json, const ExpiryMark& expiry) {
  json.Field("expiry", ExpiryName(expiry.state));
  json.Key("days_left");
  if (expiry.state == Expiry::kUnknown)
    json.Null();
  else
    json.Number(expiry.daysLeft);
}

// One row of list: a loaded certificate as the library has it, or an entry
// on disk that did not load, as the tool reads its file.
struct ListRow {
  std::string id;
  CertificateType type;
  std::string subjectCommonName;
  std::string subjectName;
  std::string issuerCommonName;
  std::string validFrom;
  std::string validTo;
  std::string fingerprint;
  ExpiryMark expiry;
  bool loaded;
  std::vector<std::string> missingFiles;  // companions that stop the store from loading
  std::string certificatePath, keyPath, passwordPath;
};

// Each certificate file is read once: the entries carry the library's
// fields of loaded certificates and the tool's own reading of the others.
std::vector<ListRow> ListRows(const std::vector<StoredEntry>& entries, int64_t now, int64_t expiringDays) {
  std::vector<ListRow> rows;
  for (const StoredEntry& e : entries)
    rows.push_back({e.id, e.type, e.subjectCommonName, e.subjectName, e.issuerCommonName, e.validFrom, e.validTo,
                    e.fingerprint, MarkValidity(e.validFrom, e.validTo, now, expiringDays), e.loaded,
                    e.missingCompanions, e.certificatePath, e.keyPath, e.passwordPath});
  return rows;
}

std::string StateLabel(const ListRow& row, bool refused) {
  if (!row.missingFiles.empty()) {
    std::string label = "BROKEN: no";
    for (const std::string& path : row.missingFiles) label += " " + path.substr(path.rfind('/') + 1);
    return label;
  }
  // In a store the library refuses, the other entries would load.
  return row.loaded || refused ? ExpiryLabel(row.expiry) : "NOT LOADED (see 'credbox check')";
}

constexpr size_t kTerminalColumns = 80;
constexpr size_t kShortIdDigits = 8;

// The identifiers' text without braces, each cut to the same length: the
// shortest that still tells every row apart, and at least kShortIdDigits.
std::vector<std::string> ShortIds(const std::vector<ListRow>& rows) {
  std::vector<std::string> ids;
  for (const ListRow& row : rows) ids.push_back(row.id.substr(1, row.id.size() - 2));
  std::vector<std::string> sorted = ids;
  std::sort(sorted.begin(), sorted.end());
  size_t length = kShortIdDigits;
  for (size_t i = 1; i < sorted.size(); ++i) {
    size_t common = 0;
    while (common < sorted[i].size() && common < sorted[i - 1].size() && sorted[i][common] == sorted[i - 1][common])
      ++common;
    length = std::max(length, common + 1);
  }
  for (std::string& id : ids) id = id.substr(0, length);
  return ids;
}

size_t Columns(const std::string& text) {
  return static_cast<size_t>(
      std::count_if(text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

// `text` cut at a character boundary, and marked with "...", so that it
// takes at most `columns` columns once made Printable (as the table does).
std::string CutTo(const std::string& text, size_t columns) {
  if (Columns(Printable(text)) <= columns) return text;
  size_t kept = 0;
  for (size_t at = 1; at <= text.size(); ++at) {
    if (at < text.size() && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) continue;
    if (Columns(Printable(text.substr(0, at))) + 3 > columns) break;
    kept = at;
  }
  return text.substr(0, kept) + "...";
}

// The default table: short identifiers, the subject cut to fit, the day of
// expiry, and a short state, in at most kTerminalColumns columns.
std::string CompactTable(const std::vector<ListRow>& rows, bool refused) {
  std::vector<std::string> ids = ShortIds(rows);
  std::vector<std::string> states;
  size_t fixed = 0;  // the widest row without its subject, gaps included
  for (size_t i = 0; i < rows.size(); ++i) {
    const ListRow& row = rows[i];
    std::string state = !row.missingFiles.empty() ? "BROKEN"
                        : row.loaded || refused    ? ExpiryLabel(row.expiry)
                                                   : "NOT LOADED";
    states.push_back(state);
    fixed = std::max(fixed, ids[i].size() + std::string(TypeName(row.type)).size() + 10 + state.size() + 8);
  }
  size_t subjectColumns = fixed + 10 < kTerminalColumns ? kTerminalColumns - fixed : 10;
  TextTable table({"ID", "TYPE", "SUBJECT", "EXPIRES", "STATE"});
  for (size_t i = 0; i < rows.size(); ++i) {
    const ListRow& row = rows[i];
    table.AddRow({ids[i], TypeName(row.type), CutTo(row.subjectName, subjectColumns),
                  row.validTo.substr(0, 10), states[i]});
  }
  return table.Render();
}

int List(const Options& options) {
  if (options.enrollment.pending) return ListPending(options);
  std::optional<StoreRefusal> refusal;
  Repository repository = OpenStoreOrRefusal(options, refusal);
  std::vector<StoredEntry> entries;
  if (repository) {
    RepositoryLock lock(*repository);
    entries = ListEntries(*repository);
  } else {
    entries = refusal->entries;
    PrintWarning(RefusalText(*refusal));
  }
  int64_t now = CurrentTime();
  std::vector<ListRow> rows = ListRows(entries, now, options.expiringDays);
  // --type and --expiring
  rows.erase(std::remove_if(rows.begin(), rows.end(),
                            [&](const ListRow& row) {
                              return !MatchesType(options.type, row.type) ||
                                     (options.expiringFilter >= 0 &&
                                      !ExpiresWithin(row.validTo, now, options.expiringFilter));
                            }),
             rows.end());
  if (options.json) {
    JsonWriter json;
    json.BeginArray();
    for (const ListRow& row : rows) {
      json.BeginObject();
      json.Field("id", row.id);
      json.Field("type", TypeName(row.type));
      json.Field("loaded", row.loaded);
      json.Field("subject_common_name", row.subjectCommonName);
      json.Field("subject_name", row.subjectName);
      json.Field("issuer_common_name", row.issuerCommonName);
      json.Field("valid_from", row.validFrom);
      json.Field("valid_to", row.validTo);
      json.Field("sha256_fingerprint", row.fingerprint);
      WriteExpiry(json, row.expiry);
      json.Key("missing_files");
      json.BeginArray();
      for (const std::string& path : row.missingFiles) json.String(path);
      json.EndArray();
      json.Field("certificate_path", row.certificatePath);
      json.Field("key_path", row.keyPath);
      json.Field("password_path", row.passwordPath);
      json.EndObject();
    }
    json.EndArray();
    std::fputs(json.Text().c_str(), Results());
    return kExitOk;
  }
  if (!options.wide) {
    std::fputs(CompactTable(rows, refusal.has_value()).c_str(), Results());
    return kExitOk;
  }
  TextTable table({"ID", "TYPE", "SUBJECT", "ISSUER CN", "VALID TO", "SHA-256", "EXPIRY"});
  for (const ListRow& row : rows)
    table.AddRow({row.id, TypeName(row.type), row.subjectName, row.issuerCommonName, row.validTo,
                  ShortFingerprint(row.fingerprint), StateLabel(row, refusal.has_value())});
  std::fputs(table.Render().c_str(), Results());
  return kExitOk;
}

void WriteShowJson(const CertificateSummary& summary, const CertificateDetails& details) {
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
  WriteDetailsJson(json, details);
  json.EndObject();
  std::fputs(json.Text().c_str(), Results());
}

void WriteShowText(const CertificateSummary& summary, const CertificateDetails& details) {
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
  AddDetailRows(table, details);
  std::fputs(table.Render().c_str(), Results());
}

[[noreturn]] void NotLoaded(const StoredEntry& entry) {
  if (entry.loaded)
    throw ToolError(DescribeStatus(kStatusNotFound).exitCode,
                    entry.id + " was stored by another process after this one opened the store; run the "
                               "command again");
  std::string problem = LoadProblem(entry);
  throw ToolError(DescribeStatus(kStatusNotFound).exitCode,
                  entry.id + " is on disk but the library does not load it: " +
                      (problem.empty() ? std::string("'credbox check' says why") : problem) + "; 'credbox remove " +
                      entry.id + "' deletes it");
}

int Show(const Options& options) {
  RequireIdentifierText(options.operands[0]);
  Repository repository = OpenStore(options);
  CertificateSummary summary;
  CertificateDetails details;
  {
    RepositoryLock lock(*repository);
    std::vector<StoredEntry> entries = ListEntries(*repository);
    const StoredEntry& entry = ResolveIdentifier(options.operands[0], entries);
    tav::Guid id;
    ParseGuid(entry.id, id);
    tav::RefCountedPtr<ICertificateInfo> certificate = repository->FindCertificate(id);
    if (!certificate || !entry.listed) NotLoaded(entry);
    summary = Summarize(*certificate, CurrentTime(), options.expiringDays);
    details = DetailsOf(summary.certificatePath,
                        summary.type == kCertificateTypeClient ? summary.keyPath : std::string());
  }
  if (options.json)
    WriteShowJson(summary, details);
  else
    WriteShowText(summary, details);
  return kExitOk;
}

// ---------------------------------------------------------------------------
// Changing the store

// An entry that the library does not load cannot be removed through it:
// the tool unlinks its files itself, under the store lock, the
// certificate first (as the library does), so that a kill in between leaves
// companions that nothing loads, never a certificate without its key.
void RemoveUnloaded(const StoredEntry& entry) {
  for (const std::string& path : {entry.certificatePath, entry.passwordPath, entry.keyPath}) {
    if (path.empty()) continue;
    // A file that is already gone counts as removed, so a missing companion does not keep the
    // others from being deleted.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT)
      throw ToolError(kExitStoreUnavailable, "cannot remove " + Printable(path) + ": " + std::strerror(errno));
  }
}

// The configuration a supplicant needs for one stored client certificate.
int SupplicantConfig(const Options& options) {
  RequireIdentifierText(options.operands[0]);
  Repository repository = OpenStore(options);
  tav::Guid id;
  {
    RepositoryLock lock(*repository);
    std::vector<StoredEntry> entries = ListEntries(*repository);
    const StoredEntry& entry = ResolveIdentifier(options.operands[0], entries);
    if (!entry.listed) NotLoaded(entry);
    ParseGuid(entry.id, id);
  }
  return PrintSupplicantConfig(*repository, id, options.supplicant, options.output);
}

// Adds `entry` to `chosen` unless it is there: an entry named twice goes
// once.
void ChooseOnce(std::vector<StoredEntry>& chosen, const StoredEntry& entry) {
  for (const StoredEntry& taken : chosen) {
    if (taken.id == entry.id) return;
  }
  chosen.push_back(entry);
}

// With the library refusing the store, only entries that stop it from
// loading are removed, by the tool under its own lock: any other removal
// would need the library to keep the links right. All are looked up first.
int RemoveFromRefusedStore(const Options& options, const StoreRefusal& refusal) {
  if (options.expired) throw ToolError(kExitException, "--expired removes nothing: " + RefusalText(refusal));
  std::vector<StoredEntry> chosen;
  {
    ToolStoreLock lock;
    std::vector<StoredEntry> entries =
        ListEntries(refusal.directories.trusted, refusal.directories.client, nullptr);
    for (const std::string& operand : options.operands) {
      const StoredEntry& entry = ResolveIdentifier(operand, entries);
      if (entry.missingCompanions.empty())
        throw ToolError(kExitException, entry.id + " is not removed: " + RefusalText(refusal));
      ChooseOnce(chosen, entry);
    }
    for (const StoredEntry& entry : chosen) RemoveUnloaded(entry);
  }
  for (const StoredEntry& entry : chosen) std::fprintf(Results(), "removed %s (it did not load)\n", entry.id.c_str());
  return kExitOk;
}

// One entry, under the store lock.
void RemoveEntry(ICertificateRepository& repository, const StoredEntry& entry) {
  tav::Guid id;
  ParseGuid(entry.id, id);
  if (entry.loaded && !entry.listed) NotLoaded(entry);
  if (!entry.loaded) {
    RemoveUnloaded(entry);
    std::fprintf(Results(), "removed %s (it did not load)\n", entry.id.c_str());
    // A link to it may be left from when it loaded; the others keep their
    // numbers without a gap.
    if (entry.type == kCertificateTypeTrusted) {
      RepairResult links = RepairLinks(repository);
      if (!links.failure.empty())
        throw ToolError(kExitStoreUnavailable, "removed " + entry.id + ", but " + links.failure);
    }
    return;
  }
  int32_t status;
  {
    LockWaitWatch watch;
    status = repository.RemoveCertificate(id);
  }
  if (status != 0) {
    // The status of reloading the store may belong to another certificate.
    if (status != kStatusNotFound && !repository.FindCertificate(id)) {
      std::fprintf(Results(), "removed %s\n", entry.id.c_str());
      FailWithStatus(status, "removed " + entry.id + ", but the store then reported ");
    }
    FailWithStatus(status, entry.id + ": ");
  }
  std::fprintf(Results(), "removed %s\n", entry.id.c_str());
}

// The entries whose validity has ended: as the library loaded them, or as
// the tool reads the file of one that does not load.
std::vector<StoredEntry> ExpiredEntries(ICertificateRepository& repository, const std::vector<StoredEntry>& entries,
                                        int64_t now) {
  std::vector<StoredEntry> expired;
  for (const StoredEntry& entry : entries) {
    std::string validTo = entry.validTo;
    tav::Guid id;
    if (entry.loaded && ParseGuid(entry.id, id)) {
      if (tav::RefCountedPtr<ICertificateInfo> certificate = repository.FindCertificate(id))
        validTo = FromNarrow(certificate->GetValidTo());
    }
    if (HasExpired(validTo, now)) expired.push_back(entry);
  }
  return expired;
}

// Every identifier is resolved before the first removal, so that a typo in
// the third removes nothing. Pending requests are removed on their own: they
// have a lock of their own, taken before the store's.
int Remove(const Options& options) {
  size_t requests = static_cast<size_t>(std::count_if(options.operands.begin(), options.operands.end(),
                                                      [](const std::string& operand) { return IsPendingRequestId(operand); }));
  if (requests > 0 && (requests < options.operands.size() || options.expired))
    throw ToolError(kExitUsage, "remove takes pending requests or stored certificates, not both at once");
  if (requests > 0) return RemovePending(options);
  for (const std::string& operand : options.operands) RequireIdentifierText(operand);
  std::optional<StoreRefusal> refusal;
  Repository repository = OpenStoreOrRefusal(options, refusal);
  if (!repository) return RemoveFromRefusedStore(options, *refusal);
  RepositoryLock lock(*repository);
  std::vector<StoredEntry> entries = ListEntries(*repository);
  std::vector<StoredEntry> chosen;
  for (const std::string& operand : options.operands) ChooseOnce(chosen, ResolveIdentifier(operand, entries));
  if (options.expired) {
    int64_t now = CurrentTime();
    for (const StoredEntry& entry : ExpiredEntries(*repository, entries, now)) ChooseOnce(chosen, entry);
    if (chosen.empty()) std::fputs("no certificate has expired\n", Results());
  }
  for (const StoredEntry& entry : chosen) RemoveEntry(*repository, entry);
  return kExitOk;
}

// ---------------------------------------------------------------------------
// Where the store is and what it takes

int Dirs(const Options& options) {
  Repository repository = OpenStore(options);
  std::string trusted = FromNarrow(repository->GetTrustedDirectory());
  std::string client = FromNarrow(repository->GetClientDirectory());
  // OpenStore has checked that the other two directories exist; this one is printed without such a
  // check.
  std::string pac = FromNarrow(repository->GetPacDirectory());
  if (options.json) {
    JsonWriter json;
    json.BeginObject();
    json.Field("trusted", trusted);
    json.Field("client", client);
    json.Field("pac", pac);
    json.EndObject();
    std::fputs(json.Text().c_str(), Results());
    return kExitOk;
  }
  // One path on each line, in fixed order and without labels, so that a script can read them by
  // position.
  std::fprintf(Results(), "%s\n%s\n%s\n", trusted.c_str(), client.c_str(), pac.c_str());
  return kExitOk;
}

// The bytes the library counts against its budget: every listed trusted
// certificate file (also one that does not load), and the three files of
// every client certificate that loads.
uint64_t UsedBytes(ICertificateRepository& repository) {
  RepositoryLock lock(repository);
  uint64_t used = 0;
  for (const StoredEntry& entry : ListEntries(repository)) {
    // With a trusted file of 2000 bytes and client files of 1500, 1700 and 100 bytes, the sum is
    // 5300 if the client certificate loads and 2000 if it does not. A file that cannot be examined
    // adds 0.
    if (entry.type == kCertificateTypeTrusted)
      used += FileSize(entry.certificatePath);
    else if (entry.loaded)
      used += FileSize(entry.certificatePath) + FileSize(entry.keyPath) + FileSize(entry.passwordPath);
  }
  return used;
}

int Usage(const Options& options) {
  Repository repository = OpenStore(options);
  uint64_t used = UsedBytes(*repository);
  // The subtraction is unsigned and would wrap to a huge number once the budget is exceeded:
  // 500000 used bytes leave 12000, 520000 leave 0.
  uint64_t left = used < kStoreBudgetBytes ? kStoreBudgetBytes - used : 0;
  if (options.json) {
    JsonWriter json;
    json.BeginObject();
    json.Field("used_bytes", static_cast<int64_t>(used));
    json.Field("budget_bytes", int64_t{kStoreBudgetBytes});
    json.Field("free_bytes", static_cast<int64_t>(left));
    json.EndObject();
    std::fputs(json.Text().c_str(), Results());
    return kExitOk;
  }
  std::fprintf(Results(), "used %llu of %lu bytes, %llu left\n", static_cast<unsigned long long>(used),
               static_cast<unsigned long>(kStoreBudgetBytes), static_cast<unsigned long long>(left));
  return kExitOk;
}

}  // namespace

// ---------------------------------------------------------------------------
// Shared with the other command files

void VerifyStoreSelection(ICertificateRepository& repository, const Options& options) {
  if (!options.storeGiven) return;
  // The library's own answer is compared with the directory the tool chose:
  // had it been loaded before the variable was set, or had it ignored the
  // variable, it would work on another store.
  std::string selected = WithoutTrailingSlashes(SelectedStoreDirectory());
  std::string actual = FromNarrow(repository.GetTrustedDirectory());
  if (selected.empty() || actual.compare(0, selected.size() + 1, selected + "/") != 0)
    throw ToolError(kExitStoreUnavailable, "the store library uses " + actual + ", which is not below " + selected +
                                               " as --store asks; nothing was done");
}

Repository OpenStore(const Options& options) {
  std::optional<StoreRefusal> refusal;
  Repository repository = OpenStoreOrRefusal(options, refusal);
  if (!repository) throw ToolError(kExitException, RefusalText(*refusal));
  return repository;
}

Repository OpenStoreOrRefusal(const Options& options, std::optional<StoreRefusal>& refusal) {
  Repository repository;
  try {
    repository = OpenRepository();
  } catch (const tav::exception::Exception& error) {
    // The store's lock is one of its directories: name the missing one.
    const auto* posix = dynamic_cast<const tav::osdep::PosixError*>(&error);
    if (posix && posix->OSErrorCode() == ENOENT) {
      StoreDirectories directories = DirectoriesFromEnvironment();
      RequireDirectory(directories.trusted);
      RequireDirectory(directories.client);
    }
    // The tool's own reading either names what stops the load or leaves
    // the library's error as it was.
    std::exception_ptr raised = std::current_exception();
    std::optional<StoreRefusal> read;
    try {
      read = ReadRefusedStore(DirectoriesFromEnvironment(), DescribeLibraryError(error));
    } catch (const tav::exception::Exception&) {
    }
    if (!read || read->Broken().empty()) std::rethrow_exception(raised);
    refusal = std::move(read);
    return Repository();
  }
  VerifyStoreSelection(*repository, options);
  RequireDirectory(FromNarrow(repository->GetTrustedDirectory()));
  RequireDirectory(FromNarrow(repository->GetClientDirectory()));
  return repository;
}

uint64_t FileSize(const std::string& path) {
  struct stat status;
  // The caller cannot tell a failed stat from an empty file.
  return ::stat(path.c_str(), &status) == 0 ? static_cast<uint64_t>(status.st_size) : 0;
}

[[noreturn]] void FailWithStatus(int32_t status, const std::string& context) {
  // The context is put directly before the message, so callers end it with their own separator,
  // such as ": ".
  throw ToolError(DescribeStatus(status).exitCode, context + StatusMessage(status));
}

std::string WriteProblem(const std::string& directory, uint64_t bytes) {
  // O_TMPFILE makes a file without a name, so nothing stays behind even if the process is killed
  // while writing.
  tav::osdep::ScopedFd fd(
      RetryOnEintr([&] { return ::open(directory.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600); }));
  if (!fd) {
    int error = errno;
    // These errors can mean that the kernel or the file system does not offer O_TMPFILE, so a
    // named file is tried instead. Any other error is already the answer.
    if (error != EOPNOTSUPP && error != EISDIR && error != EINVAL) return std::strerror(error);
    // The name is appended without a separator, so `directory` has to end in a slash for the file
    // to lie inside it.
    std::string name = directory + ".credbox-probe-XXXXXX";
    // mkostemp writes the chosen name over the X's, so the unlink below hits this very file. The
    // descriptor stays usable after that.
    fd = tav::osdep::ScopedFd(::mkostemp(&name[0], O_CLOEXEC));
    if (!fd) return std::strerror(errno);
    ::unlink(name.c_str());
  }
  std::string block(4096, '\0');
  // 10000 bytes are written as 4096, 4096 and 1808. A short write advances done only by what was
  // taken. With 0 bytes the loop is skipped, and just creating and syncing the file are tried.
  for (uint64_t done = 0; done < bytes;) {
    size_t chunk = static_cast<size_t>(std::min<uint64_t>(block.size(), bytes - done));
    ssize_t written = RetryOnEintr([&] { return ::write(fd.Get(), block.data(), chunk); }, ssize_t{-1});
    // A write that returns 0 sets no errno and would keep the loop running forever, so it is
    // reported as lack of space.
    if (written <= 0) return std::strerror(written < 0 ? errno : ENOSPC);
    done += static_cast<uint64_t>(written);
  }
  // Some file systems report lack of space only when the data is flushed. EINVAL means that the
  // file does not support syncing, which is not a problem with writing.
  if (::fsync(fd.Get()) != 0 && errno != EINVAL) return std::strerror(errno);
  return std::string();
}

std::string DescribeLibraryError(const tav::exception::Exception& error) {
  int status = 0;
  // __cxa_demangle returns memory from malloc, hence std::free as the deleter. On failure it
  // returns null, and the mangled name is printed instead.
  std::unique_ptr<char, decltype(&std::free)> name(
      abi::__cxa_demangle(typeid(error).name(), nullptr, nullptr, &status), &std::free);
  return std::string(error.what()) + " (" + (name ? name.get() : typeid(error).name()) + ")";
}

// The library creates a missing store when it is loaded; only the imports,
// request and enroll (which keep their key in the store) may have it do so,
// so that a mistyped --store does not become a new store.
void RequireExistingStore(const Options& options) {
  if (options.command == Command::kAddCa || options.command == Command::kAddClient ||
      options.command == Command::kRequest || options.command == Command::kEnroll)
    return;
  bool named = options.command == Command::kShow || options.command == Command::kExport ||
               options.command == Command::kSupplicantConfig || options.command == Command::kRemove;
  // A wrong operand is a usage error first (export --bundle and remove
  // --expired may have none).
  for (const std::string& operand : named ? options.operands : std::vector<std::string>()) {
    if (options.command != Command::kRemove || !IsPendingRequestId(operand)) RequireIdentifierText(operand);
  }
  StoreDirectories directories = DirectoriesFromEnvironment();
  for (const std::string& directory : {directories.trusted, directories.client}) {
    struct stat status;
    if (::stat(directory.c_str(), &status) != 0 && errno == ENOENT) {
      std::string root = directory.substr(0, directory.rfind("/wireless/"));
      throw ToolError(kExitNoStore, "no store at " + Printable(root) + " (" + Printable(directory) +
                                        " does not exist); only add-ca, add-client and request create one");
    }
  }
}

int RunCommand(const Options& options) {
  SetLockWaitLimit(options.waitSeconds, options.json);
  if (options.storeGiven) {
    RequireRepresentablePath(options.store, "the store directory");
    SelectStoreDirectory(options.store);
  }
  RequireExistingStore(options);
  switch (options.command) {
    case Command::kList: return List(options);
    case Command::kShow: return Show(options);
    case Command::kAddCa: return AddCa(options);
    case Command::kAddClient: return AddClient(options);
    case Command::kVerify: return Verify(options);
    case Command::kExport: return Export(options);
    case Command::kCheck: return Check(options);
    case Command::kRemove: return Remove(options);
    case Command::kDirs: return Dirs(options);
    case Command::kUsage: return Usage(options);
    case Command::kSupplicantConfig: return SupplicantConfig(options);
    case Command::kRequest: return Request(options);
    case Command::kEnroll: return Enroll(options);
    case Command::kRenew: return Renew(options);
    case Command::kHelp:
    case Command::kVersion: break;
  }
  return kExitOk;
}

}  // namespace ka::credbox::cli
