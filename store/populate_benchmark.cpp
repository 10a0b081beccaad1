// 64-bit file interfaces on the 32-bit target: directories of the host
// file system have inode numbers beyond 32 bits.
#define _FILE_OFFSET_BITS 64

// Loading the store, against the OpenSSL work it cannot avoid, and the cost
// of one import as the store grows.
//
//   Construct/full       a new repository over a store filled to its
//                        512000-byte budget with CA and client certificates
//                        (a quarter of the clients with an encrypted key):
//                        every certificate is loaded
//   BareOpenSslLoop/full the same OpenSSL calls on the same files in a plain
//                        loop: listing, PEM reading, the fields, and for a
//                        client the password file and the SSL-context key check
//   Populate/full        Populate of that store again, nothing changed: every
//                        certificate is taken over from the last population,
//                        and the directory watch vouches for every file
//   PopulateExamined/full
//                        the same after an unrelated file in the client
//                        directory had its times set (untimed), so that the
//                        watch vouches for nothing and every file is examined
//   BareFstatat/full     the stat calls such a reload cannot avoid: one
//                        fstatat per stored file (certificates, keys and
//                        passwords) relative to its directory, the names known
//   Import/N             one client import into a store of N certificates
//                        (a third CAs), removed again untimed; the import's
//                        population loads only the new certificate
//   ImportCa/N           the same with a CA import, which also rebuilds the
//                        trusted directory's links (every link removed and
//                        made again: two metadata writes per stored CA)
//   List/full            what `credbox list` does over the full store: a new
//                        repository and the summary of every certificate,
//                        fingerprints included
//   Import/half, BareOpenSslLoop/half
//                        one client import into a store filled to half its
//                        budget, and the plain loop over that store
//
// Goals: Construct/full at most 0.55 times BareOpenSslLoop/full;
// PopulateExamined/full (and Populate/full) at most 1.3 times
// BareFstatat/full; Import/300 and
// ImportCa/300 at most 1.2 times Import/10 and ImportCa/10; List/full at
// most 1.1 times Construct/full. Each runs seven
// times; the ratios of the best times are printed after the table. The stores are filled and left to
// settle (their files older than the present clock tick) before they are
// loaded, as on a controller whose store was written earlier.
#include <benchmark/benchmark.h>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <glob.h>
#include <map>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

#include "store/certificate_repository.h"
#include "store/file_identity.h"
#include "store/store_status.h"
#include "store/store_test_support.h"
#include "tav/osdep/guid_generator.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_certificates.h"
#include "tools/credbox/certificate_summary.h"

namespace ka::credbox {
namespace {

using namespace test_support;

// The test set, and CAs enough that no two stored CAs share a subject (as
// in a real store; CAs of one subject would make the link rebuild probe
// every link name of that subject before it).
constexpr int kDistinctCas = 64;

// Runs of each benchmark; the best counts. Other load on the machine only
// ever makes a run slower.
constexpr int kRepetitions = 7;

struct Sources {
  Sources() : set(dir.Path()) {
    for (int i = 0; i < kDistinctCas; ++i) {
      std::string name = "KA Bench CA " + std::to_string(i);
      test::TestCertificate ca =
          test::CertificateBuilder().Subject({{"CN", name}, {"O", "KA Bench"}}).Key(test::TestKey::Ec(i)).Ca().Build();
      cas.push_back(dir.Join("bench-ca-" + std::to_string(i) + ".pem"));
      ca.Write(cas.back());
    }
  }
  test::TempDir dir;
  test::TestCertificateSet set;
  std::vector<std::string> cas;
};

Sources& GetSources() {
  static Sources sources;
  return sources;
}

size_t FileSize(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? static_cast<size_t>(st.st_size) : 0;
}

void Copy(const std::string& from, const std::string& to) { test::WriteFile(to, test::ReadFile(from)); }

// Waits until the clock that file times come from has passed every file
// written so far, so that a population takes them as settled.
void WaitUntilSettled() {
  timespec written{};
  clock_gettime(CLOCK_REALTIME, &written);
  for (;;) {
    timespec tick = StartOfIdentityTick();
    if (tick.tv_sec > written.tv_sec || (tick.tv_sec == written.tv_sec && tick.tv_nsec > written.tv_nsec)) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// Fills the empty store with files as imports would leave them (PEM copies
// under fresh identifiers) until `budget` bytes are used or `count`
// certificates are stored; links are not needed for loading.
void Fill(size_t budget, size_t count = SIZE_MAX) {
  const ProcessStore& store = ProcessStore::Instance();
  store.Clear();
  const test::TestCertificateSet& set = GetSources().set;
  const test::ClientFiles* clients[] = {&set.clientEcFiles, &set.clientRsa1024Files, &set.clientEcFiles,
                                        &set.clientEncryptedFiles};
  const std::vector<std::string>& cas = GetSources().cas;
  size_t used = 0;
  for (size_t i = 0; i < count; ++i) {
    std::string id = IdText(tav::osdep::GenerateGuid());
    if (i % 3 == 0) {
      const std::string& ca = cas[(i / 3) % cas.size()];
      if (used + FileSize(ca) > budget) break;
      Copy(ca, store.Trusted() + id + ".ca.pem");
      used += FileSize(ca);
    } else {
      const test::ClientFiles& client = *clients[(i / 3) % 4];
      size_t size = FileSize(client.certificate) + FileSize(client.key) + client.password.size();
      if (used + size > budget) break;
      std::string base = store.Client() + id;
      Copy(client.certificate, base + ".client.pem");
      Copy(client.key, base + ".key.pem");
      test::WriteFile(base + ".password", client.password);
      used += size;
    }
  }
  WaitUntilSettled();
}

// --- The plain loop: what loading must do, without the store around it.

int PasswordCallback(char* buffer, int size, int, void* userData) {
  const std::string& password = *static_cast<const std::string*>(userData);
  int length = static_cast<int>(std::min<size_t>(password.size(), static_cast<size_t>(size - 1)));
  std::memcpy(buffer, password.data(), static_cast<size_t>(length));
  buffer[length] = 0;
  return length;
}

// All names in `directory`, which may hold wildcard characters itself.
std::vector<std::string> Glob(const std::string& directory) {
  std::string pattern;
  for (char c : directory) {
    if (c == '*' || c == '?' || c == '[' || c == '\\') pattern += '\\';
    pattern += c;
  }
  pattern += '*';
  glob_t matches{};
  std::vector<std::string> found;
  if (glob(pattern.c_str(), 0, nullptr, &matches) == 0)
    for (size_t i = 0; i < matches.gl_pathc; ++i) found.push_back(matches.gl_pathv[i]);
  globfree(&matches);
  return found;
}

bool EndsWith(const std::string& text, const char* suffix) {
  size_t length = std::strlen(suffix);
  return text.size() >= length && text.compare(text.size() - length, length, suffix) == 0;
}

void ReadFields(X509* certificate) {
  for (const ASN1_TIME* time : {X509_get0_notBefore(certificate), X509_get0_notAfter(certificate)}) {
    ASN1_GENERALIZEDTIME* generalized = ASN1_TIME_to_generalizedtime(const_cast<ASN1_TIME*>(time), nullptr);
    benchmark::DoNotOptimize(generalized);
    ASN1_GENERALIZEDTIME_free(generalized);
  }
  unsigned char* serial = nullptr;
  int length = i2d_ASN1_INTEGER(X509_get_serialNumber(certificate), &serial);
  benchmark::DoNotOptimize(length);
  OPENSSL_free(serial);
  char text[128] = {};
  OBJ_obj2txt(text, 127, X509_get0_tbs_sigalg(certificate)->algorithm, 0);
  for (X509_NAME* name : {X509_get_subject_name(certificate), X509_get_issuer_name(certificate)}) {
    for (int nid : {13, 14, 16, 15, 17, 18}) {
      char buffer[1024] = {};
      X509_NAME_get_text_by_NID(name, nid, buffer, sizeof buffer);
      benchmark::DoNotOptimize(buffer);
    }
  }
  benchmark::DoNotOptimize(X509_subject_name_hash(certificate));
  benchmark::DoNotOptimize(X509_check_ca(certificate));
  benchmark::DoNotOptimize(X509_get_version(certificate));
}

void LoadCertificate(const std::string& path) {
  FILE* file = std::fopen(path.c_str(), "re");
  X509* certificate = PEM_read_X509_AUX(file, nullptr, nullptr, nullptr);
  ReadFields(certificate);
  X509_free(certificate);
  std::fclose(file);
}

void CheckKey(const std::string& certificate, const std::string& key, const std::string& password) {
  SSL_CTX* context = SSL_CTX_new(TLS_method());
  SSL_CTX_set_security_level(context, 0);
  SSL_CTX_use_certificate_file(context, certificate.c_str(), SSL_FILETYPE_PEM);
  std::string copy = password;
  if (!copy.empty()) {
    SSL_CTX_set_default_passwd_cb(context, PasswordCallback);
    SSL_CTX_set_default_passwd_cb_userdata(context, &copy);
  }
  SSL_CTX_use_PrivateKey_file(context, key.c_str(), SSL_FILETYPE_PEM);
  benchmark::DoNotOptimize(SSL_CTX_check_private_key(context));
  SSL_CTX_free(context);
}

std::string ReadPassword(const std::string& path) {
  FILE* file = std::fopen(path.c_str(), "re");
  std::string password;
  char buffer[128];
  size_t got;
  while ((got = std::fread(buffer, 1, sizeof buffer, file)) > 0) password.append(buffer, got);
  std::fclose(file);
  return password;
}

void BareLoop() {
  const ProcessStore& store = ProcessStore::Instance();
  size_t bytes = 0;
  for (const std::string& path : Glob(store.Trusted())) {
    if (!EndsWith(path, ".ca.pem")) continue;
    LoadCertificate(path);
    bytes += FileSize(path);
  }
  for (const std::string& path : Glob(store.Client())) {
    if (!EndsWith(path, ".client.pem")) continue;
    std::string base = path.substr(0, path.size() - std::strlen(".client.pem"));
    bytes += FileSize(path) + FileSize(base + ".key.pem") + FileSize(base + ".password");
    std::string password = ReadPassword(base + ".password");
    LoadCertificate(path);
    CheckKey(path, base + ".key.pem", password);
  }
  benchmark::DoNotOptimize(bytes);
}

// The names of the stored files, by directory, for the bare stat loop.
std::vector<std::pair<std::string, std::vector<std::string>>> StoredNames() {
  const ProcessStore& store = ProcessStore::Instance();
  std::vector<std::pair<std::string, std::vector<std::string>>> names;
  for (const std::string& directory : {store.Trusted(), store.Client()}) {
    names.push_back({directory, {}});
    for (const std::string& path : Glob(directory)) {
      bool listed = EndsWith(path, ".ca.pem") || EndsWith(path, ".client.pem") || EndsWith(path, ".key.pem") ||
                    EndsWith(path, ".password");
      if (listed) names.back().second.push_back(path.substr(directory.size()));
    }
  }
  return names;
}

void BareFstatat(const std::vector<std::pair<std::string, std::vector<std::string>>>& names) {
  for (const auto& [directory, files] : names) {
    int descriptor = open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    for (const std::string& name : files) {
      struct stat st;
      benchmark::DoNotOptimize(fstatat(descriptor, name.c_str(), &st, 0));
    }
    close(descriptor);
  }
}

// --- Benchmarks

void BM_Construct(benchmark::State& state, size_t budget) {
  Fill(budget);
  size_t certificates = 0;
  for (auto _ : state) {
    Repository repository = OpenRepository();
    certificates = static_cast<size_t>(repository->CertificatesEnd() - repository->CertificatesBegin());
  }
  state.counters["certificates"] = static_cast<double>(certificates);
}

void BM_List(benchmark::State& state, size_t budget) {
  Fill(budget);
  size_t summaries = 0;
  for (auto _ : state) {
    Repository repository = OpenRepository();
    summaries = cli::SummarizeStore(*repository, 0, 30).size();
  }
  state.counters["certificates"] = static_cast<double>(summaries);
}

void BM_Populate(benchmark::State& state, size_t budget) {
  Fill(budget);
  Repository repository = OpenRepository();
  for (auto _ : state) {
    repository->Lock();
    benchmark::DoNotOptimize(repository->Populate());
    repository->Unlock();
  }
  state.counters["certificates"] =
      static_cast<double>(repository->CertificatesEnd() - repository->CertificatesBegin());
  state.counters["bytes"] = repository->GetUsedBytes();
}

void BM_PopulateExamined(benchmark::State& state, size_t budget) {
  Fill(budget);
  // Named like a password file, so that the directory watch reports its
  // change and the population examines every file; hidden, so that no
  // population lists it.
  std::string unrelated = ProcessStore::Instance().Client() + ".unrelated.password";
  test::WriteFile(unrelated, "x");
  Repository repository = OpenRepository();
  for (auto _ : state) {
    state.PauseTiming();
    utimensat(AT_FDCWD, unrelated.c_str(), nullptr, 0);
    state.ResumeTiming();
    repository->Lock();
    benchmark::DoNotOptimize(repository->Populate());
    repository->Unlock();
  }
}

void BM_BareFstatat(benchmark::State& state, size_t budget) {
  Fill(budget);
  auto names = StoredNames();
  for (auto _ : state) BareFstatat(names);
}

void BM_BareLoop(benchmark::State& state, size_t budget) {
  Fill(budget);
  for (auto _ : state) BareLoop();
}

// One import and its (untimed) removal per iteration, into a store of
// `count` certificates, or as many as fit in `budget`.
void BM_Import(benchmark::State& state, size_t budget, size_t count, bool ca) {
  Fill(budget, count);
  Repository repository = OpenRepository();
  state.counters["certificates"] =
      static_cast<double>(repository->CertificatesEnd() - repository->CertificatesBegin());
  const test::TestCertificateSet& set = GetSources().set;
  const test::ClientFiles& client = set.clientEcFiles;
  for (auto _ : state) {
    tav::Guid id;
    int32_t status = ca ? repository->AddTrustedCertificate(N(set.rootCaPem), id)
                        : repository->AddClientCertificate(N(client.certificate), N(client.key),
                                                           N(client.password), id);
    state.PauseTiming();
    if (status != kStatusOk || repository->RemoveCertificate(id) != kStatusOk) state.SkipWithError("import failed");
    state.ResumeTiming();
  }
}

// Remembers the best time per iteration of each benchmark over its
// repetitions (the least disturbed by other load on the machine), for the
// ratios.
class RatioReporter : public benchmark::ConsoleReporter {
public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.run_type != Run::RT_Iteration || run.iterations <= 0) continue;
      double seconds = run.real_accumulated_time / static_cast<double>(run.iterations);
      const std::string& name = run.run_name.function_name;
      auto known = seconds_.find(name);
      if (known == seconds_.end() || seconds < known->second) seconds_[name] = seconds;
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void PrintRatio(const char* what, const std::string& a, const std::string& b, double goal) const {
    auto x = seconds_.find(a);
    auto y = seconds_.find(b);
    if (x == seconds_.end() || y == seconds_.end()) return;
    std::printf("%-48s %.3f (%.2f ms / %.2f ms)%s\n", what, x->second / y->second, x->second * 1e3,
                y->second * 1e3, goal > 0 ? (x->second / y->second <= goal ? "  goal met" : "  GOAL MISSED") : "");
  }

private:
  std::map<std::string, double> seconds_;
};

}  // namespace
}  // namespace ka::credbox

int main(int argc, char** argv) {
  using namespace ka::credbox;
  ka::credbox::test_support::ProcessStore::Instance();
  GetSources();
  const size_t all = kStoreBudgetBytes;
  for (auto* registered : {
           benchmark::RegisterBenchmark("Construct/full", BM_Construct, all),
           benchmark::RegisterBenchmark("BareOpenSslLoop/full", BM_BareLoop, all),
           benchmark::RegisterBenchmark("List/full", BM_List, all),
           benchmark::RegisterBenchmark("Populate/full", BM_Populate, all),
           benchmark::RegisterBenchmark("PopulateExamined/full", BM_PopulateExamined, all),
           benchmark::RegisterBenchmark("BareFstatat/full", BM_BareFstatat, all),
           benchmark::RegisterBenchmark("Import/10", BM_Import, all, size_t{10}, false),
           benchmark::RegisterBenchmark("Import/150", BM_Import, all, size_t{150}, false),
           benchmark::RegisterBenchmark("Import/300", BM_Import, all, size_t{300}, false),
           benchmark::RegisterBenchmark("ImportCa/10", BM_Import, all, size_t{10}, true),
           benchmark::RegisterBenchmark("ImportCa/150", BM_Import, all, size_t{150}, true),
           benchmark::RegisterBenchmark("ImportCa/300", BM_Import, all, size_t{300}, true),
           benchmark::RegisterBenchmark("Import/half", BM_Import, all / 2, SIZE_MAX, false),
           benchmark::RegisterBenchmark("BareOpenSslLoop/half", BM_BareLoop, all / 2),
       })
    registered->Unit(benchmark::kMillisecond)->Repetitions(kRepetitions)->ReportAggregatesOnly(false);
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::printf("\n");
  reporter.PrintRatio("construction over a full store / bare OpenSSL loop", "Construct/full",
                      "BareOpenSslLoop/full", 0.55);
  reporter.PrintRatio("credbox list of a full store / opening it", "List/full", "Construct/full", 1.1);
  reporter.PrintRatio("unchanged full store reloaded / bare OpenSSL loop", "Populate/full", "BareOpenSslLoop/full",
                      0);
  reporter.PrintRatio("unchanged full store reloaded / bare fstatat calls", "Populate/full", "BareFstatat/full",
                      1.3);
  reporter.PrintRatio("full store reloaded, every file examined / bare fstatat", "PopulateExamined/full",
                      "BareFstatat/full", 1.3);
  reporter.PrintRatio("client import, 150-store / 10-store", "Import/150", "Import/10", 0);
  reporter.PrintRatio("client import, 300-store / 10-store", "Import/300", "Import/10", 1.2);
  reporter.PrintRatio("CA import, 150-store / 10-store", "ImportCa/150", "ImportCa/10", 0);
  reporter.PrintRatio("CA import, 300-store / 10-store", "ImportCa/300", "ImportCa/10", 1.2);
  reporter.PrintRatio("one import into a half-full store / bare loop", "Import/half", "BareOpenSslLoop/half", 0);
  benchmark::Shutdown();
  return 0;
}
