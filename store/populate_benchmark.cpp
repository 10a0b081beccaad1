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
//                        file is examined and every certificate taken over
//                        from the last population
//   BareFstatat/full     the stat calls such a reload cannot avoid: one
//                        fstatat per stored file (certificates, keys and
//                        passwords) relative to its directory, the names known
//   Import/N             one client import into a store of N certificates
//                        (a third CAs), removed again untimed; the import's
//                        populations examine every file and load only the
//                        new certificate
//   ImportFloor/N        what any import that sees every change must read
//                        in that store: the fstatat calls of a reload for
//                        each of the import's two populations
//   ImportCa/N           the same with a CA import, which also rebuilds the
//                        trusted directory's links
//   ImportCaFloor/N      ImportFloor/N and what the rebuild must read of a
//                        directory that the import changed (so that no
//                        remembered link state can be trusted): one readdir
//                        of the trusted directory and a readlink of each link
//   List/full            what `credbox list` does over the full store: a new
//                        repository and the summary of every certificate,
//                        fingerprints included
//   Import/half, BareOpenSslLoop/half
//                        one client import into a store filled to half its
//                        budget, and the plain loop over that store
//
// Goals: Construct/full at most 0.55 times BareOpenSslLoop/full;
// Populate/full at most 1.2 times BareFstatat/full natively, 1.5 times
// under emulation (the ARM build); Import/300 at most Import/10 plus 1.2
// times (ImportFloor/300 - ImportFloor/10), the floor of the 290 further
// certificates, and the same for ImportCa; List/full at most 1.1 times
// Construct/full.
//
// Each ratio compares rows measured interleaved (bench/interleaved_groups.h):
// the rows of a group take turns batch by batch, each reference next to its
// subjects, so that other load on the machine falls on subject and reference
// alike. The groups: Construct/full,
// BareOpenSslLoop/full and List/full; Populate/full and BareFstatat/full;
// Import/10, ImportFloor/10, Import/300 and ImportFloor/300; the same for
// ImportCa; Import/half and BareOpenSslLoop/half. Each group runs seven
// repetitions; a ratio is the median of its seven per-repetition ratios,
// printed after the table with their range; the imports' also by CPU time,
// which leaves out the waits for the disk. Only "unchanged full store
// reloaded / bare OpenSSL loop" compares two groups (by the median times;
// it has no goal).
//
// Each store size lives in a worker process of its own (the store's
// directories are fixed per process), filled once and left to settle (its
// files older than the present clock tick) before it is loaded, as on a
// controller whose store was written earlier; every timed import, too, comes
// to a settled store. The rows that read a store share its filling, and the
// reloading and importing rows of a store share one repository, kept from
// one repetition to the next. Test keys are taken from the build's key files,
// as the tests' are (tests/support/key_file_cache.h).
#include <algorithm>
#include <benchmark/benchmark.h>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cctype>
#include <cstring>
#include <dirent.h>
#include <ctime>
#include <fcntl.h>
#include <glob.h>
#include <map>
#include <memory>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <stdexcept>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

#include "bench/interleaved_groups.h"
#include "store/certificate_repository.h"
#include "store/file_identity.h"
#include "store/settled_files.h"
#include "store/store_status.h"
#include "store/store_test_support.h"
#include "tav/osdep/guid_generator.h"
#include "tav/osdep/retry_on_eintr.h"
#include "tav/osdep/scoped_handles.h"
#include "tests/support/child_process.h"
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

// Repetitions of each group; the ratios are the medians of theirs.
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

bool IsHashLinkName(const char* name) {
  size_t length = std::strlen(name);
  if (length < 10 || name[8] != '.') return false;
  for (size_t i = 0; i < length; ++i)
    if (i != 8 && !(std::isdigit(static_cast<unsigned char>(name[i])) || (i < 8 && name[i] >= 'a' && name[i] <= 'f')))
      return false;
  return true;
}

// One readdir of the trusted directory and a readlink of each hash link in
// it, as a rebuild that cannot trust what it remembers reads them.
void BareLinkRead(const std::string& trusted) {
  DIR* dir = opendir(trusted.c_str());
  if (dir == nullptr) return;
  int descriptor = dirfd(dir);
  char target[512];
  while (const dirent* entry = readdir(dir))
    if (IsHashLinkName(entry->d_name))
      benchmark::DoNotOptimize(readlinkat(descriptor, entry->d_name, target, sizeof target));
  closedir(dir);
}

// --- What a store worker times, in the process that holds the store

enum class Operation : int32_t {
  kConstruct,
  kBareLoop,
  kList,
  kPopulate,
  kBareFstatat,
  kClientImport,
  kCaImport,
  kClientImportFloor,
  kCaImportFloor,
};

struct Request {
  Operation operation;
  int32_t count;
};

// Fixed-size, so that it crosses a pipe in one piece. A counter below zero
// is not shown.
struct Reply {
  double realSeconds = 0;
  double cpuSeconds = 0;
  double certificates = -1;
  double bytes = -1;
  int32_t operations = 0;
  int32_t failed = 0;
};

double CertificateCount(const tCertificateRepository& repository) {
  return static_cast<double>(repository.CertificatesEnd() - repository.CertificatesBegin());
}

// One store, filled once, and the repository of the rows that keep one.
class StoreWorkload {
public:
  StoreWorkload(size_t budget, size_t count) { Fill(budget, count); }

  Reply Run(const Request& request) {
    switch (request.operation) {
      case Operation::kConstruct: return Construct(request.count);
      case Operation::kBareLoop: return Timed(request.count, [] { BareLoop(); });
      case Operation::kList: return List(request.count);
      case Operation::kPopulate: return Populate(request.count);
      case Operation::kBareFstatat: return Fstatat(request.count);
      case Operation::kClientImport: return Import(request.count, false);
      case Operation::kCaImport: return Import(request.count, true);
      case Operation::kClientImportFloor: return ImportFloor(request.count, false);
      case Operation::kCaImportFloor: return ImportFloor(request.count, true);
    }
    Reply unknown;
    unknown.failed = 1;
    return unknown;
  }

private:
  static Reply Timings(const bench::Measured& measured, int count) {
    Reply reply;
    reply.realSeconds = measured.realSeconds;
    reply.cpuSeconds = measured.cpuSeconds;
    reply.operations = count;
    return reply;
  }

  // `count` times body, timed, after untimed(), which may change the store.
  template <typename Body, typename Untimed>
  static Reply Timed(int count, const Body& body, const Untimed& untimed) {
    bench::Measured measured;
    bench::Stopwatch stopwatch;
    for (int i = 0; i < count; ++i) {
      untimed();
      stopwatch.Start();
      body();
      stopwatch.Stop(measured);
    }
    return Timings(measured, count);
  }

  template <typename Body>
  static Reply Timed(int count, const Body& body) {
    return Timed(count, body, [] {});
  }

  static Reply Construct(int count) {
    double certificates = 0;
    Reply reply = Timed(count, [&] {
      Repository repository = OpenRepository();
      certificates = CertificateCount(*repository);
    });
    reply.certificates = certificates;
    return reply;
  }

  static Reply List(int count) {
    size_t summaries = 0;
    Reply reply = Timed(count, [&] {
      Repository repository = OpenRepository();
      summaries = cli::SummarizeStore(*repository, 0, 30).size();
    });
    reply.certificates = static_cast<double>(summaries);
    return reply;
  }

  static void Reload(tCertificateRepository& repository) {
    repository.Lock();
    benchmark::DoNotOptimize(repository.Populate());
    repository.Unlock();
  }

  // The repository that the reloads and imports keep: a reload or an
  // import (removed again) leaves it as it found it.
  tCertificateRepository& Kept() {
    if (!kept_) kept_ = OpenRepository();
    return *kept_;
  }

  Reply Populate(int count) {
    tCertificateRepository& repository = Kept();
    Reply reply = Timed(count, [&] { Reload(repository); });
    reply.certificates = CertificateCount(repository);
    reply.bytes = repository.GetUsedBytes();
    return reply;
  }

  // Read as the imports find the store: settled, its links made (by the
  // first CA import, in the untimed round).
  Reply ImportFloor(int count, bool ca) {
    std::vector<std::pair<std::string, std::vector<std::string>>> names = StoredNames();
    const std::string& trusted = ProcessStore::Instance().Trusted();
    return Timed(count, [&] {
      BareFstatat(names);
      BareFstatat(names);
      if (ca) BareLinkRead(trusted);
    });
  }

  Reply Fstatat(int count) {
    if (names_.empty()) names_ = StoredNames();
    return Timed(count, [&] { BareFstatat(names_); });
  }

  // Each import is removed again, untimed, and comes to a settled store, as
  // on a controller: an import within a clock tick of the last change to the
  // store costs less (about 2 ms natively) than one into a store that has
  // settled, so imports back to back, or taking turns with other rows at
  // whatever pace, would measure a mix of both.
  Reply Import(int count, bool ca) {
    tCertificateRepository& repository = Kept();
    const test::TestCertificateSet& set = GetSources().set;
    const test::ClientFiles& client = set.clientEcFiles;
    bench::Measured measured;
    bench::Stopwatch stopwatch;
    bool failed = false;
    double certificates = CertificateCount(repository);
    for (int i = 0; i < count && !failed; ++i) {
      tav::Guid id;
      WaitUntilSettled();
      stopwatch.Start();
      int32_t status = ca ? repository.AddTrustedCertificate(N(set.rootCaPem), id)
                          : repository.AddClientCertificate(N(client.certificate), N(client.key),
                                                            N(client.password), id);
      stopwatch.Stop(measured);
      failed = status != kStatusOk || repository.RemoveCertificate(id) != kStatusOk;
    }
    Reply reply = Timings(measured, count);
    reply.certificates = certificates;
    reply.failed = failed ? 1 : 0;
    return reply;
  }

  Repository kept_;
  std::vector<std::pair<std::string, std::vector<std::string>>> names_;
};

// --- Worker processes, one per store size

// Moves `size` bytes with `transfer(done)` (a read or a write of what is left
// after `done` bytes), however many calls that takes; false at an error or
// the end of the pipe.
template <typename Transfer>
bool TransferAll(size_t size, const Transfer& transfer) {
  size_t done = 0;
  while (done < size) {
    ssize_t moved = tav::osdep::RetryOnEintr([&] { return transfer(done); });
    if (moved <= 0) return false;
    done += static_cast<size_t>(moved);
  }
  return true;
}

bool ReadAll(int descriptor, void* data, size_t size) {
  auto* bytes = static_cast<char*>(data);
  return TransferAll(size, [&](size_t done) { return read(descriptor, bytes + done, size - done); });
}

bool WriteAll(int descriptor, const void* data, size_t size) {
  const auto* bytes = static_cast<const char*>(data);
  return TransferAll(size, [&](size_t done) { return write(descriptor, bytes + done, size - done); });
}

// The parent's ends of every worker's pipes, which a new worker closes: a
// worker must see the end of its requests when the parent closes its end.
std::vector<int>& ParentEnds() {
  static std::vector<int> ends;
  return ends;
}

// Serves requests until the parent closes its end, then removes its store.
int ServeRequests(int requests, int replies, size_t budget, size_t count) {
  {
    StoreWorkload workload(budget, count);
    Request request{};
    while (ReadAll(requests, &request, sizeof request)) {
      Reply reply;
      try {
        reply = workload.Run(request);
      } catch (const std::exception&) {
        reply.failed = 1;
      }
      if (!WriteAll(replies, &reply, sizeof reply)) break;
    }
  }
  return test::RemoveTree(ProcessStore::Instance().Root()) ? 0 : 1;
}

// A child process that holds one store (its own ProcessStore) and times
// operations on it when asked.
class StoreWorker {
public:
  StoreWorker(size_t budget, size_t count) {
    int requests[2];
    int replies[2];
    if (pipe2(requests, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
    tav::osdep::ScopedFd requestRead(requests[0]);
    requests_.Reset(requests[1]);
    if (pipe2(replies, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
    tav::osdep::ScopedFd replyWrite(replies[1]);
    replies_.Reset(replies[0]);
    ParentEnds().push_back(requests_.Get());
    ParentEnds().push_back(replies_.Get());
    child_ = std::make_unique<test::ChildProcess>([&] {
      for (int end : ParentEnds()) close(end);
      return ServeRequests(requestRead.Get(), replyWrite.Get(), budget, count);
    });
  }

  ~StoreWorker() {
    ParentEnds().erase(std::remove(ParentEnds().begin(), ParentEnds().end(), requests_.Get()), ParentEnds().end());
    ParentEnds().erase(std::remove(ParentEnds().begin(), ParentEnds().end(), replies_.Get()), ParentEnds().end());
    requests_.Reset();
    replies_.Reset();
    child_->Wait();
  }

  StoreWorker(const StoreWorker&) = delete;
  StoreWorker& operator=(const StoreWorker&) = delete;

  bench::Measured Run(Operation operation, int count) {
    bench::Measured measured;
    Request request{operation, count};
    Reply reply;
    if (!WriteAll(requests_.Get(), &request, sizeof request) || !ReadAll(replies_.Get(), &reply, sizeof reply)) {
      measured.error = "the store worker ended";
      return measured;
    }
    if (reply.failed != 0) measured.error = "failed in the store worker";
    measured.realSeconds = reply.realSeconds;
    measured.cpuSeconds = reply.cpuSeconds;
    measured.operations = reply.operations;
    if (reply.certificates >= 0) measured.counters["certificates"] = reply.certificates;
    if (reply.bytes >= 0) measured.counters["bytes"] = reply.bytes;
    return measured;
  }

private:
  tav::osdep::ScopedFd requests_;
  tav::osdep::ScopedFd replies_;
  std::unique_ptr<test::ChildProcess> child_;
};

// The workers, started on first use, one per store shape.
std::map<std::pair<size_t, size_t>, std::unique_ptr<StoreWorker>>& Workers() {
  static std::map<std::pair<size_t, size_t>, std::unique_ptr<StoreWorker>> workers;
  return workers;
}

bench::Member Row(const char* name, size_t budget, size_t count, Operation operation) {
  return bench::Member{name, [budget, count, operation](int batch) {
                         std::unique_ptr<StoreWorker>& worker = Workers()[{budget, count}];
                         if (!worker) worker = std::make_unique<StoreWorker>(budget, count);
                         return worker->Run(operation, batch);
                       }};
}

}  // namespace
}  // namespace ka::credbox

int main(int argc, char** argv) {
  using namespace ka::credbox;
  using ka::bench::Group;
#ifdef KA_BENCH_BINARY_DIR
  // The test keys of this build, kept by its tests (or by an earlier run).
  setenv("KA_TEST_BINARY_DIR", KA_BENCH_BINARY_DIR, 0);
#endif
  // A worker that ended makes its pipe fail rather than kill the run.
  signal(SIGPIPE, SIG_IGN);
  // Made before any worker starts, which all read the same source files.
  GetSources();
  const size_t all = kStoreBudgetBytes;
  const size_t any = SIZE_MAX;
  using Members = std::vector<ka::bench::Member>;
  // Each reference takes its turn next to its subjects (bench/interleaved_groups.h).
  const std::vector<size_t> secondBetween{1, 0, 2};
  std::vector<Group> groups;
  groups.reserve(5);
  groups.emplace_back("FullStoreLoad",
                      Members{Row("Construct/full", all, any, Operation::kConstruct),
                              Row("BareOpenSslLoop/full", all, any, Operation::kBareLoop),
                              Row("List/full", all, any, Operation::kList)},
                      secondBetween);
  groups.emplace_back("FullStoreReload", Members{Row("Populate/full", all, any, Operation::kPopulate),
                                                 Row("BareFstatat/full", all, any, Operation::kBareFstatat)});
  groups.emplace_back("ClientImport",
                      Members{Row("Import/10", all, 10, Operation::kClientImport),
                              Row("ImportFloor/10", all, 10, Operation::kClientImportFloor),
                              Row("Import/300", all, 300, Operation::kClientImport),
                              Row("ImportFloor/300", all, 300, Operation::kClientImportFloor)});
  groups.emplace_back("CaImport", Members{Row("ImportCa/10", all, 10, Operation::kCaImport),
                                          Row("ImportCaFloor/10", all, 10, Operation::kCaImportFloor),
                                          Row("ImportCa/300", all, 300, Operation::kCaImport),
                                          Row("ImportCaFloor/300", all, 300, Operation::kCaImportFloor)});
  groups.emplace_back("HalfStore", Members{Row("Import/half", all / 2, any, Operation::kClientImport),
                                           Row("BareOpenSslLoop/half", all / 2, any, Operation::kBareLoop)});
  const double minTime = ka::bench::MinTimeFlag(argc, argv);
  std::vector<const Group*> reported;
  for (Group& group : groups) {
    benchmark::internal::Benchmark* registered = group.Register(minTime, kRepetitions)->Unit(benchmark::kMillisecond);
    // One untimed round first where first operations run cold (a first
    // import takes several times the next one under qemu) and batches are
    // sized: otherwise that round decides how many rounds every repetition
    // runs. The full-store loads need none: each is one operation a round,
    // longer than the minimum time.
    if (group.Name() != "FullStoreLoad") registered->MinWarmUpTime(1e-6);
    reported.push_back(&group);
  }
  benchmark::Initialize(&argc, argv);
  ka::bench::GroupReporter reporter(ka::bench::OutputOptionsFlag(argc, argv), reported);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  Workers().clear();
  std::printf("\n");
  reporter.PrintRatio("construction over a full store / bare OpenSSL loop", "Construct/full",
                      "BareOpenSslLoop/full", 0.55);
  reporter.PrintRatio("credbox list of a full store / opening it", "List/full", "Construct/full", 1.1);
  reporter.PrintRatio("unchanged full store reloaded / bare OpenSSL loop", "Populate/full", "BareOpenSslLoop/full",
                      0);
  // The ARM build runs under emulation, where the library's own instructions
  // cost more against the system calls that the host answers.
#if defined(__arm__)
  const double reloadGoal = 1.5;
#else
  const double reloadGoal = 1.2;
#endif
  reporter.PrintRatio("unchanged full store reloaded / bare fstatat calls", "Populate/full", "BareFstatat/full",
                      reloadGoal);
  reporter.PrintGrowthRatio("client import, 300 over 10 / floor of the 290", "Import/300", "Import/10",
                            "ImportFloor/300", "ImportFloor/10", 1.2);
  reporter.PrintGrowthRatio("CA import, 300 over 10 / floor of the 290", "ImportCa/300", "ImportCa/10",
                            "ImportCaFloor/300", "ImportCaFloor/10", 1.2);
  // Without the waits for the disk, which other load on the machine moves
  // most.
  const auto cpu = ka::bench::GroupReporter::Clock::kCpu;
  reporter.PrintGrowthRatio("client import, 300 over 10 / floor, CPU time", "Import/300", "Import/10",
                            "ImportFloor/300", "ImportFloor/10", 0, cpu);
  reporter.PrintGrowthRatio("CA import, 300 over 10 / floor, CPU time", "ImportCa/300", "ImportCa/10",
                            "ImportCaFloor/300", "ImportCaFloor/10", 0, cpu);
  reporter.PrintRatio("one import into a half-full store / bare loop", "Import/half", "BareOpenSslLoop/half", 0);
  benchmark::Shutdown();
  return 0;
}
