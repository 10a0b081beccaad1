// Several processes import and remove certificates in one store at once;
// afterwards a new process must find exactly what was reported imported and
// not removed, with no stray file and exactly one hash link per CA.
#include <fstream>
#include <gtest/gtest.h>
#include <map>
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

constexpr int kProcesses = 6;
constexpr int kImportsPerProcess = 20;

// One worker: imports CAs and client certificates in turn and removes every
// third certificate it imported, writing "I <id>", "R <id>" for each
// successful step and "E <what>" for anything unexpected into its log.
int Work(int worker, const test::TestCertificateSet& set, const std::string& logPath, test::Signal& start) {
  std::ofstream log(logPath);
  if (!start.WaitFor(60000)) return 2;
  const std::string* cas[] = {&set.rootCaPem, &set.derCaDer, &set.twinCaFirstPem, &set.twinCaSecondPem};
  const test::ClientFiles* clients[] = {&set.clientEcFiles, &set.clientDerFiles, &set.clientEcFiles};
  int unexpected = 0;
  try {
    test::CaptureStdout quiet;  // the store prints nothing on success
    Repository repository = OpenRepository();
    std::vector<Guid> mine;
    for (int i = 0; i < kImportsPerProcess; ++i) {
      Guid id;
      int32_t status;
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
    test::Signal& start = *starts.back();
    std::string log = sources.Join("worker" + std::to_string(worker) + ".log");
    workers.push_back(std::make_unique<test::ChildProcess>([&, worker, log] { return Work(worker, set, log, start); }));
  }
  for (auto& start : starts) start->Notify();

  std::set<std::string> expected;
  for (int worker = 0; worker < kProcesses; ++worker) {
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
    fields >> id >> type >> path;
    listed.insert(id);
    if (type == kCertificateTypeTrusted) trustedPaths.insert(path);
    else clientIds.insert(id);
  }
  EXPECT_EQ(listed, expected);
  EXPECT_FALSE(expected.empty());

  // No file without its certificate, and exactly one link per CA, numbered
  // from 0 for each hash.
  std::map<std::string, std::set<unsigned>> countersByHash;
  std::multiset<std::string> linkTargets;
  for (const std::string& name : ListNames(store.Trusted())) {
    std::string path = store.Trusted() + name;
    std::string target = LinkTarget(path);
    if (!target.empty()) {
      linkTargets.insert(target);
      countersByHash[name.substr(0, 8)].insert(static_cast<unsigned>(std::stoul(name.substr(9))));
    } else {
      EXPECT_EQ(trustedPaths.count(path), 1u) << "stray file " << name;
    }
  }
  for (const std::string& path : trustedPaths) EXPECT_EQ(linkTargets.count(path), 1u) << path;
  EXPECT_EQ(linkTargets.size(), trustedPaths.size());
  for (const auto& [hash, counters] : countersByHash)
    EXPECT_EQ(*counters.rbegin() + 1, counters.size()) << "links of " << hash << " are not numbered from 0";

  std::multiset<std::string> clientFiles;
  for (const std::string& name : ListNames(store.Client())) {
    std::string id = name.substr(0, 38);
    EXPECT_EQ(clientIds.count(id), 1u) << "stray file " << name;
    clientFiles.insert(id);
  }
  for (const std::string& id : clientIds) EXPECT_EQ(clientFiles.count(id), 3u) << id;
}

}  // namespace
}  // namespace ka::credbox
