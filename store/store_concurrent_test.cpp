// Several processes import and remove certificates in one store at once;
// afterwards a new process must find exactly what was reported imported and
// not removed, with no stray file and exactly one hash link per CA.
#include <algorithm>
#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "store/certificate_repository.h"
#include "store/store_status.h"
#include "store/store_test_support.h"
#include "tests/support/capture_stdout.h"
#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_certificates.h"

namespace ka::credbox {
namespace {

using namespace test_support;
using tav::Guid;

// Six workers with 20 imports each make 120 imports. Each worker also removes one certificate at i
// = 2, 5, 8, 11, 14 and 17, so a run without failures leaves 6 * 14 = 84 certificates.
constexpr int kProcesses = 6;
constexpr int kImportsPerProcess = 20;

// One worker: imports CAs and client certificates in turn and removes every
// third certificate it imported, writing "I <id>", "R <id>" for each
// successful step and "E <what>" for anything unexpected into its log.
int Work(int worker, const test::TestCertificateSet& set, const std::string& logPath, test::Signal& start) {
  std::ofstream log(logPath);
  // The exit codes tell the outcomes apart: 2 for a start signal that never came, 3 for an
  // exception, 1 for unexpected steps that the log describes, 0 for a clean run.
  if (!start.WaitFor(60000)) return 2;
  const std::string* cas[] = {&set.rootCaPem, &set.derCaDer, &set.twinCaFirstPem, &set.twinCaSecondPem};
  // The EC files stand in the list twice, so they are imported about twice as often as the DER
  // files.
  const test::ClientFiles* clients[] = {&set.clientEcFiles, &set.clientDerFiles, &set.clientEcFiles};
  int unexpected = 0;
  try {
    test::CaptureStdout quiet;  // the store prints nothing on success
    Repository repository = OpenRepository();
    std::vector<Guid> mine;
    for (int i = 0; i < kImportsPerProcess; ++i) {
      Guid id;
      int32_t status;
      // Adding the worker number makes neighbouring workers start with different kinds and
      // different files. Worker 1 at i = 3 has an even sum, so it imports a CA, with index (3 / 2
      // + 1) % 4 = 2. The same sources come round repeatedly, and each repeat must succeed as
      // well.
      if ((i + worker) % 2 == 0) {
        status = repository->AddTrustedCertificate(N(*cas[(i / 2 + worker) % 4]), id);
      } else {
        const test::ClientFiles& files = *clients[(i / 2 + worker) % 3];
        status = repository->AddClientCertificate(N(files.certificate), N(files.key), N(files.password), id);
      }
      if (status == kStatusOk) {
        log << "I " << IdText(id) << "\n";
        mine.push_back(id);
      } else {
        log << "E import " << status << "\n";
        ++unexpected;
      }
      if (i % 3 == 2 && !mine.empty()) {
        // A worker removes only what it imported itself, so no two workers compete for one id. The
        // middle entry is taken: after i = 2 the list holds three ids and index 1 goes. The id
        // leaves the list before the removal is tried, so a failed removal is logged once and not
        // repeated.
        Guid gone = mine[mine.size() / 2];
        mine.erase(mine.begin() + static_cast<long>(mine.size() / 2));
        status = repository->RemoveCertificate(gone);
        if (status == kStatusOk) {
          log << "R " << IdText(gone) << "\n";
        } else {
          log << "E remove " << status << "\n";
          ++unexpected;
        }
      }
      // Flushing after each round keeps the steps done so far in the file even if the process dies
      // later.
      log.flush();
    }
    std::string printed = quiet.Finish();
    if (!printed.empty()) {
      log << "E printed " << printed << "\n";
      ++unexpected;
    }
  } catch (const std::exception& e) {
    log << "E exception " << e.what() << "\n";
    return 3;
  }
  return unexpected == 0 ? 0 : 1;
}

// A file that cannot be opened gives an empty list, not an error; for a worker that died early, it
// is the exit code that shows the failure.
std::vector<std::string> ReadLines(const std::string& path) {
  std::vector<std::string> lines;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST(StoreConcurrent, ProcessesImportingAndRemovingAtOnceLoseNothing) {
  const ProcessStore& store = ProcessStore::Instance();
  store.Clear();
  test::TempDir sources;
  test::TestCertificateSet set(sources.Path());

  std::vector<std::unique_ptr<test::Signal>> starts;
  std::vector<std::unique_ptr<test::ChildProcess>> workers;
  for (int worker = 0; worker < kProcesses; ++worker) {
    starts.push_back(std::make_unique<test::Signal>());
    // The signals live on the heap, so this reference stays valid when the vector grows.
    test::Signal& start = *starts.back();
    std::string log = sources.Join("worker" + std::to_string(worker) + ".log");
    workers.push_back(std::make_unique<test::ChildProcess>([&, worker, log] { return Work(worker, set, log, start); }));
  }
  // The workers are released only once all of them exist, so that their imports overlap.
  for (auto& start : starts) start->Notify();

  std::set<std::string> expected;
  for (int worker = 0; worker < kProcesses; ++worker) {
    // Waiting comes before reading, so the log is complete. The logs can be replayed one after the
    // other because an "R" line always follows the "I" line of the same id in the same log.
    EXPECT_EQ(test::ExitCode(workers[worker]->Wait()), 0) << "worker " << worker;
    for (const std::string& line : ReadLines(sources.Join("worker" + std::to_string(worker) + ".log"))) {
      if (line.rfind("I ", 0) == 0) expected.insert(line.substr(2));
      else if (line.rfind("R ", 0) == 0) expected.erase(line.substr(2));
      else ADD_FAILURE() << "worker " << worker << ": " << line;
    }
  }

  // A new process lists the store: "<id> <type> <certificate path>" lines.
  std::string listing = sources.Join("listing");
  int status = test::RunInChild([&] {
    test::CaptureStdout quiet;
    Repository repository = OpenRepository();
    std::ofstream out(listing);
    for (const auto& certificate : Certificates(*repository))
      out << IdText(certificate->GetId()) << " " << certificate->GetType() << " "
          << S(certificate->GetCertificatePath()) << "\n";
    return quiet.Finish().empty() ? 0 : 1;
  });
  ASSERT_EQ(test::ExitCode(status), 0);

  std::set<std::string> listed;
  std::set<std::string> trustedPaths;
  std::set<std::string> clientIds;
  for (const std::string& line : ReadLines(listing)) {
    std::istringstream fields(line);
    std::string id, path;
    int type = 0;
    // Extraction stops at white space, so the store's path must not contain any.
    fields >> id >> type >> path;
    listed.insert(id);
    if (type == kCertificateTypeTrusted) trustedPaths.insert(path);
    else clientIds.insert(id);
  }
  // Equality catches both directions: a lost import is missing from the listing, a removed
  // certificate that came back is extra.
  EXPECT_EQ(listed, expected);
  // Without this, a run in which nothing was imported would pass.
  EXPECT_FALSE(expected.empty());

  // No file without its certificate, and exactly one link per CA, numbered
  // from 0 for each hash.
  std::map<std::string, std::set<unsigned>> countersByHash;
  // A multiset, so that two links to one CA count as two and fail the check below.
  std::multiset<std::string> linkTargets;
  for (const std::string& name : ListNames(store.Trusted())) {
    std::string path = store.Trusted() + name;
    std::string target = LinkTarget(path);
    if (!target.empty()) {
      linkTargets.insert(target);
      // The first eight characters are the hash, the ninth is a separator and the rest is the
      // counter: "0a1b2c3d.1" gives hash "0a1b2c3d" and counter 1.
      countersByHash[name.substr(0, 8)].insert(static_cast<unsigned>(std::stoul(name.substr(9))));
    } else {
      EXPECT_EQ(trustedPaths.count(path), 1u) << "stray file " << name;
    }
  }
  for (const std::string& path : trustedPaths) EXPECT_EQ(linkTargets.count(path), 1u) << path;
  EXPECT_EQ(linkTargets.size(), trustedPaths.size());
  // Distinct counters run from 0 without a gap exactly when the largest plus one equals their
  // number: {0, 1, 2} gives 3 and 3, while {0, 2} gives 3 and 2.
  for (const auto& [hash, counters] : countersByHash)
    EXPECT_EQ(*counters.rbegin() + 1, counters.size()) << "links of " << hash << " are not numbered from 0";

  std::multiset<std::string> clientFiles;
  for (const std::string& name : ListNames(store.Client())) {
    // An id's text is 38 characters long: 32 hex digits, four hyphens and two braces.
    std::string id = name.substr(0, 38);
    EXPECT_EQ(clientIds.count(id), 1u) << "stray file " << name;
    clientFiles.insert(id);
  }
  for (const std::string& id : clientIds) EXPECT_EQ(clientFiles.count(id), 3u) << id;
}

// Processes that each populated before any of them imported: a store with
// room for one more client certificate takes exactly one of them, and the
// others are refused as always, with the total the store would reach.
TEST(StoreConcurrent, ProcessesImportingAtOnceStayWithinTheBudget) {
  constexpr int kImporters = 6;
  const ProcessStore& store = ProcessStore::Instance();
  store.Clear();
  test::TempDir sources;
  test::TestCertificateSet set(sources.Path());
  const test::ClientFiles& client = set.clientEcFiles;
  const uint32_t importSize = static_cast<uint32_t>(test::ReadFile(client.certificate).size() +
                                                    test::ReadFile(client.key).size() + client.password.size());
  // A padded CA leaves room for one import.
  const size_t fillerSize = kStoreBudgetBytes - importSize;
  WritePaddedCertificate(set.rootCa, fillerSize, store.Trusted() + "{11111111-2222-1333-8444-555555555501}.ca.pem");
  const std::string refusal = "Can't fit certificate+key+password on disk!  We'd be at " +
                              std::to_string(kStoreBudgetBytes + importSize) + " / 512000 bytes used!\n";

  std::vector<std::unique_ptr<test::Signal>> ready;
  std::vector<std::unique_ptr<test::Signal>> starts;
  std::vector<std::unique_ptr<test::ChildProcess>> importers;
  for (int i = 0; i < kImporters; ++i) {
    ready.push_back(std::make_unique<test::Signal>());
    starts.push_back(std::make_unique<test::Signal>());
    test::Signal& populated = *ready.back();
    test::Signal& start = *starts.back();
    // Exit 0: imported; 1: refused by the budget with its message.
    importers.push_back(std::make_unique<test::ChildProcess>([&] {
      test::CaptureStdout capture;
      Repository repository = OpenRepository();
      // This proves that the filler was counted and that no importer has started yet. On a
      // mismatch the child never signals, so the parent's wait for it fails.
      if (repository->GetUsedBytes() != fillerSize) return 2;
      populated.Notify();
      if (!start.WaitFor(60000)) return 3;
      Guid id;
      int32_t status = repository->AddClientCertificate(N(client.certificate), N(client.key), N(client.password), id);
      std::string printed = capture.Finish();
      // Status and output must agree; a refusal without its message, or a success that prints
      // something, ends as 4.
      if (status == kStatusOk && printed.empty()) return 0;
      if (status == kStatusOverBudget && printed == refusal) return 1;
      return 4;
    }));
  }
  // All importers have opened the store before any may import, so each one's opening total still
  // shows room. Only a check that takes the others' imports into account can refuse five of them.
  for (auto& signal : ready) ASSERT_TRUE(signal->WaitFor(60000));
  for (auto& start : starts) start->Notify();

  int imported = 0;
  for (int i = 0; i < kImporters; ++i) {
    int code = test::ExitCode(importers[i]->Wait());
    EXPECT_TRUE(code == 0 || code == 1) << "importer " << i << " exit " << code;
    if (code == 0) ++imported;
  }
  EXPECT_EQ(imported, 1);

  int status = test::RunInChild([&] {
    Repository repository = OpenRepository();
    // Two certificates are the filler and the one import; a used size of exactly the budget shows
    // that the refused imports left nothing that counts.
    return repository->GetUsedBytes() == kStoreBudgetBytes && Certificates(*repository).size() == 2 ? 0 : 1;
  });
  EXPECT_EQ(test::ExitCode(status), 0);
}

}  // namespace
}  // namespace ka::credbox
