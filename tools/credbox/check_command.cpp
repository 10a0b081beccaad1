// check [--repair [--dry-run]]: the store on disk, examined under the store
// lock (store_check.h) and, when asked, repaired first (store_repair.h).
//
// Exit codes: 1 when problems remain, 7 when the store is consistent but
// holds a certificate that has expired or is not valid yet, 0 otherwise;
// a repair that fails ends with kExitStoreUnavailable after the report.

#include <optional>

#include "tools/credbox/command_support.h"
#include "tools/credbox/commands.h"
#include "tools/credbox/guid_text.h"
#include "tools/credbox/json_writer.h"
#include "tools/credbox/output.h"
#include "tools/credbox/refused_store.h"
#include "tools/credbox/store_check.h"
#include "tools/credbox/store_repair.h"
#include "tools/credbox/text_output.h"
#include "tools/credbox/tool_error.h"
#include "tools/credbox/validity.h"

namespace ka::credbox::cli {
namespace {

// The store as the tool reads it when the library refuses it; null when
// even the store lock cannot be had (the library's error then stands).
std::optional<StoreRefusal> ReadRefusal(const std::string& libraryError) {
  try {
    return ReadRefusedStore(DirectoriesFromEnvironment(), libraryError);
  } catch (const tav::exception::Exception&) {
    return std::nullopt;
  }
}

int CheckExitCode(const StoreCheckReport& report) {
  if (!report.Consistent()) return kExitInconsistent;
  return report.HasValidityNotes() ? kExitExpired : kExitOk;
}

void WriteText(const StoreDirectories& directories, const RepairResult& repair, const StoreCheckReport& report) {
  FILE* out = Results();
  for (const std::string& change : repair.changes) std::fprintf(out, "repair: %s\n", change.c_str());
  std::fprintf(out, "trusted directory: %s\nclient directory: %s\n", Printable(directories.trusted).c_str(),
               Printable(directories.client).c_str());
  for (const CheckFinding& finding : report.findings) std::fprintf(out, "%s\n", Printable(finding.text).c_str());
  std::string counts = std::to_string(report.trustedCertificates) + " trusted and " +
                       std::to_string(report.clientCertificates) + " client certificate(s)";
  if (report.Consistent())
    std::fprintf(out, "consistent: %s\n", counts.c_str());
  else
    std::fprintf(out, "inconsistent: %d problem(s) among %s\n", report.Problems(), counts.c_str());
}

void WriteJson(const StoreDirectories& directories, const RepairResult& repair, const StoreCheckReport& report,
               bool repairing) {
  JsonWriter json;
  json.BeginObject();
  json.Field("trusted_directory", directories.trusted);
  json.Field("client_directory", directories.client);
  json.Field("consistent", report.Consistent());
  json.Field("problems", int64_t{report.Problems()});
  json.Field("trusted_certificates", int64_t{report.trustedCertificates});
  json.Field("client_certificates", int64_t{report.clientCertificates});
  json.Key("findings");
  json.BeginArray();
  for (const CheckFinding& finding : report.findings) {
    json.BeginObject();
    json.Field("kind", finding.Kind());
    json.Field("problem", finding.problem);
    json.Key("id");
    std::string id = finding.Id();
    if (id.empty())
      json.Null();
    else
      json.String(id);
    json.Key("path");
    if (finding.path.empty())
      json.Null();
    else
      json.String(finding.path);
    json.Field("text", finding.text);
    json.EndObject();
  }
  json.EndArray();
  if (repairing) {
    json.Key("repairs");
    json.BeginArray();
    for (const std::string& change : repair.changes) json.String(change);
    json.EndArray();
  }
  json.EndObject();
  std::fputs(json.Text().c_str(), Results());
}

}  // namespace

int Check(const Options& options) {
  LibraryView view;
  Repository repository;
  RepairResult repair;
  try {
    repository = OpenRepository();
    view.loaded = true;
  } catch (const tav::exception::Exception& error) {
    view.refusal = DescribeLibraryError(error);
    std::optional<StoreRefusal> refusal = ReadRefusal(view.refusal);
    if (refusal) view.refusal = RefusalReason(*refusal);
    if (refusal && options.repair) repair = RemoveKeylessCertificates(*refusal, options.dryRun);
    if (!repair.changes.empty() && !options.dryRun && repair.failure.empty()) {
      // The store may load now; what else is wrong is repaired as usual.
      try {
        repository = OpenRepository();
        view.loaded = true;
      } catch (const tav::exception::Exception& again) {
        view.refusal = DescribeLibraryError(again);
        if (std::optional<StoreRefusal> still = ReadRefusal(view.refusal)) view.refusal = RefusalReason(*still);
      }
    }
  } catch (const ToolError& error) {
    if (error.Code() != kExitStoreUnavailable || !StoreLibraryLoaded()) throw;
    view.refusal = error.what();
  }
  if (options.repair && !repository && repair.changes.empty() && repair.failure.empty())
    throw ToolError(kExitStoreUnavailable, "cannot repair: the library refuses the store (" + view.refusal +
                                               "); run 'credbox check' to see why");

  StoreDirectories directories;
  StoreCheckReport report;
  if (repository) {
    VerifyStoreSelection(*repository, options);
    directories = {FromNarrow(repository->GetTrustedDirectory()), FromNarrow(repository->GetClientDirectory()),
                   FromNarrow(repository->GetPacDirectory())};
    // Under the lock no import or removal is half done while the files are
    // read, and none starts while they are repaired.
    view.loadedAt = RepositoryLoadedAt();
    RepositoryLock lock(*repository);
    for (const auto* entry = repository->CertificatesBegin(); entry != repository->CertificatesEnd(); ++entry) {
      if (*entry) view.ids.insert(FormatGuid((*entry)->GetId()));
    }
    if (options.repair && repair.failure.empty()) {
      RepairResult more = RepairStore(*repository, options.dryRun);
      repair.changes.insert(repair.changes.end(), more.changes.begin(), more.changes.end());
      repair.failure = more.failure;
    }
    report = CheckStore(directories, view, CurrentTime());
  } else {
    directories = DirectoriesFromEnvironment();
    report = CheckStore(directories, view, CurrentTime());
  }

  if (options.json)
    WriteJson(directories, repair, report, options.repair);
  else
    WriteText(directories, repair, report);
  if (!repair.failure.empty()) throw ToolError(kExitStoreUnavailable, "repair stopped: " + repair.failure);
  return CheckExitCode(report);
}

}  // namespace ka::credbox::cli
