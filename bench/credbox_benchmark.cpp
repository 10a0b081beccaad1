// 64-bit file interfaces on the 32-bit target: directories of the host
// file system have inode numbers beyond 32 bits.
#define _FILE_OFFSET_BITS 64

// The credbox tool against the manual way, each as the processes a
// technician runs, measured interleaved (bench/interleaved_groups.h).
//
//   AddCaBundle/100      credbox add-ca of a PEM bundle of 100 CAs into an
//                        empty store (made afresh, untimed, for each run)
//   ManualBundle/100     the manual way in one process of this program:
//                        the bundle split into a file per certificate (as
//                        csplit), each read again and linked by its subject
//                        hash (as openssl rehash), every file and the
//                        directory flushed (as sync)
//   LibraryBundle/100    the library's share: a process of this program that
//                        imports each certificate of the bundle through the
//                        library, as credbox does, and nothing else
//   CsplitRehash/100     the same with csplit, openssl rehash and sync
//                        themselves; native builds only (the host's
//                        programs do not run under the target's emulator)
//   List/full            credbox list of a full store: 100 CAs and 200
//                        client certificates, 50 of them with encrypted keys
//   Open/full            a process of this program that opens the store
//                        through the library, as credbox does
//   AddCa/full           credbox add-ca of one CA into the full store
//                        (removed again, untimed)
//   OpenImport/full      a process of this program that opens the store and
//                        imports the same CA through the library
//
// Goals: AddCaBundle/100 at most 3 times ManualBundle/100 (and, natively,
// CsplitRehash/100); AddCa/full at most 1.2 times OpenImport/full;
// List/full at most 1.1 times Open/full.
//
// A cross build runs every process of its own (credbox and this program's
// helpers) under the emulator it runs under itself, so both sides of a
// ratio pay the emulator alike. The store lock's directory is a temporary
// one of the run.
#include <benchmark/benchmark.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <stdexcept>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "bench/credbox_bench_paths.h"
#include "bench/interleaved_groups.h"
#include "tav/osdep/retry_on_eintr.h"
#include "tav/osdep/scoped_handles.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_certificates.h"
#include "tools/credbox/guid_text.h"
#include "tools/credbox/store_library.h"

namespace ka::credbox {
namespace {

using tav::osdep::RetryOnEintr;
using tav::osdep::ScopedFd;
using cli::Repository;

constexpr int kRepetitions = 5;
constexpr int kBundleCas = 100;
constexpr int kStoredCas = 100;
constexpr int kClients = 200;
constexpr int kEncryptedClients = 50;
constexpr char kKeyPassword[] = "bench secret";

std::string SelfPath() {
  char buffer[4096];
  ssize_t length = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
  if (length <= 0) throw std::runtime_error("cannot find this program");
  return std::string(buffer, static_cast<size_t>(length));
}

// Runs `arguments` (under the emulator of a cross build when `emulated`) and
// returns its standard output; throws when it does not exit with 0.
std::string Run(const std::vector<std::string>& arguments, bool emulated = true) {
  std::vector<std::string> words;
  if (emulated) {
    for (const char* const* word = bench_paths::kEmulator; *word; ++word) words.push_back(*word);
  }
  words.insert(words.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(&word[0]);
  argv.push_back(nullptr);
  int pipeEnds[2];
  if (pipe2(pipeEnds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  ScopedFd reading(pipeEnds[0]);
  ScopedFd writing(pipeEnds[1]);
  pid_t child = fork();
  if (child < 0) throw std::runtime_error("fork failed");
  if (child == 0) {
    dup2(writing.Get(), STDOUT_FILENO);
    int null = open("/dev/null", O_WRONLY);
    if (null >= 0) dup2(null, STDERR_FILENO);
    execvp(argv[0], argv.data());
    _exit(127);
  }
  writing = ScopedFd();
  std::string output;
  char chunk[4096];
  for (ssize_t got; (got = RetryOnEintr([&] { return read(reading.Get(), chunk, sizeof chunk); }, ssize_t{-1})) > 0;)
    output.append(chunk, static_cast<size_t>(got));
  int status = 0;
  RetryOnEintr([&] { return waitpid(child, &status, 0); }, pid_t{-1});
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    throw std::runtime_error(arguments[0] + (arguments.size() > 2 ? " " + arguments[2] : "") + " failed");
  return output;
}

void Flush(const std::string& path) {
  ScopedFd fd(RetryOnEintr([&] { return open(path.c_str(), O_RDONLY | O_CLOEXEC); }));
  if (!fd || fsync(fd.Get()) != 0) throw std::runtime_error("cannot flush " + path);
}

// ---------------------------------------------------------------------------
// The helpers, run as processes of their own

// The bundle's certificate blocks, each written to a file of its own in
// `directory`; the files' paths.
std::vector<std::string> SplitBundle(const std::string& bundle, const std::string& directory) {
  std::string text = test::ReadFile(bundle);
  const std::string begin = "-----BEGIN CERTIFICATE-----";
  const std::string end = "-----END CERTIFICATE-----\n";
  std::vector<std::string> files;
  for (size_t at = text.find(begin); at != std::string::npos; at = text.find(begin, at)) {
    size_t stop = text.find(end, at);
    if (stop == std::string::npos) throw std::runtime_error("a block without its end");
    stop += end.size();
    std::string name = directory + "/cert-" + std::to_string(files.size()) + ".pem";
    test::WriteFile(name, text.substr(at, stop - at));
    files.push_back(name);
    at = stop;
  }
  return files;
}

// csplit + openssl rehash + sync, done by hand.
int ManualBundle(const std::string& bundle, const std::string& directory) {
  std::vector<std::string> files = SplitBundle(bundle, directory);
  for (const std::string& file : files) {
    std::FILE* in = std::fopen(file.c_str(), "r");
    if (!in) return 2;
    X509* certificate = PEM_read_X509(in, nullptr, nullptr, nullptr);
    std::fclose(in);
    if (!certificate) return 3;
    unsigned long hash = X509_subject_name_hash(certificate) & 0xFFFFFFFFul;
    X509_free(certificate);
    for (int number = 0;; ++number) {
      char link[32];
      std::snprintf(link, sizeof link, "/%08lx.%d", hash, number);
      if (symlink(file.substr(file.rfind('/') + 1).c_str(), (directory + link).c_str()) == 0) break;
      if (errno != EEXIST) return 4;
    }
  }
  // As sync does it: once everything is written.
  for (const std::string& file : files) Flush(file);
  Flush(directory);
  return 0;
}

Repository OpenStoreBelow(const std::string& directory) {
  cli::SelectStoreDirectory(directory);
  return cli::OpenRepository();
}

int OpenStore(const std::string& directory) {
  Repository repository = OpenStoreBelow(directory);
  return repository->CertificatesBegin() == repository->CertificatesEnd() ? 1 : 0;
}

// Every certificate of the bundle imported through the library on its own,
// as credbox does, without the rest of the tool's work: the library's share.
int LibraryBundle(const std::string& bundle, const std::string& directory) {
  std::string sources = directory + "/sources";
  if (mkdir(sources.c_str(), 0700) != 0) return 1;
  std::vector<std::string> files = SplitBundle(bundle, sources);
  Repository repository = OpenStoreBelow(directory + "/store");
  for (const std::string& file : files) {
    tav::Guid id;
    if (repository->AddTrustedCertificate(cli::ToNarrow(file), id) != 0) return 2;
  }
  return 0;
}

int OpenAndImport(const std::string& directory, const std::string& certificate) {
  Repository repository = OpenStoreBelow(directory);
  tav::Guid id;
  if (repository->AddTrustedCertificate(cli::ToNarrow(certificate), id) != 0) return 1;
  std::printf("%s\n", cli::FormatGuid(id).c_str());
  return 0;
}

// 100 CAs and 200 client certificates, 50 of them with encrypted keys.
int FillStore(const std::string& directory, const std::string& sources) {
  Repository repository = OpenStoreBelow(directory);
  auto root = test::CertificateBuilder().CommonName("KA Bench Root").Key(test::TestKey::Ec(40)).Ca().Build();
  for (int i = 0; i < kStoredCas; ++i) {
    auto ca = test::CertificateBuilder()
                  .CommonName("KA Bench Stored CA " + std::to_string(i))
                  .Key(test::TestKey::Ec(41))
                  .Ca()
                  .Serial(i + 1)
                  .Build();
    std::string path = sources + "/stored-ca.pem";
    ca.Write(path);
    tav::Guid id;
    if (repository->AddTrustedCertificate(cli::ToNarrow(path), id) != 0) return 1;
  }
  for (int i = 0; i < kClients; ++i) {
    test::TestKey key = test::TestKey::Ec(50 + i % 20);
    auto client = test::CertificateBuilder()
                      .CommonName("KA Bench Device " + std::to_string(i))
                      .Key(key)
                      .IssuedBy(root)
                      .Serial(1000 + i)
                      .Build();
    std::string certificate = sources + "/client.pem";
    std::string keyPath = sources + "/client.key";
    std::string password = i < kEncryptedClients ? kKeyPassword : "";
    client.Write(certificate);
    key.Write(keyPath, test::Encoding::kPem, password);
    tav::Guid id;
    if (repository->AddClientCertificate(cli::ToNarrow(certificate), cli::ToNarrow(keyPath), cli::ToNarrow(password),
                                         id) != 0)
      return 2;
  }
  return 0;
}

int RunHelper(int argc, char** argv) {
  std::string what = argv[2];
  if (what == "manual-bundle" && argc == 5) return ManualBundle(argv[3], argv[4]);
  if (what == "open" && argc == 4) return OpenStore(argv[3]);
  if (what == "library-bundle" && argc == 5) return LibraryBundle(argv[3], argv[4]);
  if (what == "open-import" && argc == 5) return OpenAndImport(argv[3], argv[4]);
  if (what == "fill" && argc == 5) return FillStore(argv[3], argv[4]);
  return 64;
}

// ---------------------------------------------------------------------------
// The measurements

struct Setup {
  test::TempDir dir;
  std::string self = SelfPath();
  std::string bundle = dir.Join("bundle.pem");
  std::string oneCa = dir.Join("one-ca.pem");
  std::string fullStore = dir.Join("full");
  int runs = 0;

  Setup() {
    std::string text;
    for (int i = 0; i < kBundleCas; ++i)
      text += test::CertificateBuilder()
                  .CommonName("KA Bench Bundle CA " + std::to_string(i))
                  .Key(test::TestKey::Ec(42))
                  .Ca()
                  .Serial(i + 1)
                  .Build()
                  .Pem();
    test::WriteFile(bundle, text);
    test::CertificateBuilder().CommonName("KA Bench New CA").Key(test::TestKey::Ec(43)).Ca().Build().Write(oneCa);
    Run({self, "--helper", "fill", fullStore, dir.Path()});
  }

  std::string FreshDirectory() {
    std::string path = dir.Join("run" + std::to_string(++runs));
    if (mkdir(path.c_str(), 0700) != 0) throw std::runtime_error("cannot make " + path);
    return path;
  }
};

std::unique_ptr<Setup> theSetup;

Setup& TheSetup() {
  if (!theSetup) theSetup = std::make_unique<Setup>();
  return *theSetup;
}

// `timed` runs once per operation; `before` and `after` around it, untimed.
template <typename Before, typename Timed, typename After>
bench::Member Row(const std::string& name, Before before, Timed timed, After after) {
  return bench::Member{name, [before, timed, after](int count) {
                         bench::Measured measured;
                         bench::Stopwatch stopwatch;
                         try {
                           for (int i = 0; i < count; ++i) {
                             std::string state = before();
                             stopwatch.Start();
                             std::string output = timed(state);
                             stopwatch.Stop(measured);
                             after(state, output);
                             ++measured.operations;
                           }
                         } catch (const std::exception& error) {
                           measured.error = error.what();
                         }
                         return measured;
                       }};
}

std::string Nothing() { return std::string(); }
void Untouched(const std::string&, const std::string&) {}
void RemoveTree(const std::string& path, const std::string&) { test::RemoveTree(path); }

std::string FreshDirectory() { return TheSetup().FreshDirectory(); }

std::string Credbox(std::vector<std::string> arguments) {
  arguments.insert(arguments.begin(), {bench_paths::kTool, "--store", TheSetup().fullStore});
  return Run(arguments);
}

void RemoveImported(const std::string&, const std::string& output) {
  Credbox({"remove", output.substr(0, output.find('\n'))});
}

}  // namespace
}  // namespace ka::credbox

int main(int argc, char** argv) {
  using namespace ka::credbox;
  if (argc >= 3 && std::strcmp(argv[1], "--helper") == 0) {
    try {
      return RunHelper(argc, argv);
    } catch (const std::exception& error) {
      std::fprintf(stderr, "%s\n", error.what());
      return 70;
    }
  }
#ifdef KA_BENCH_BINARY_DIR
  setenv("KA_TEST_BINARY_DIR", KA_BENCH_BINARY_DIR, 0);
#endif
  Setup& setup = TheSetup();
  setenv("KATAVTMPSHAREDFILEDIR", setup.dir.Join("shared").c_str(), 1);
  mkdir(setup.dir.Join("shared").c_str(), 0700);

  using Members = std::vector<ka::bench::Member>;
  Members bundle{
      Row("AddCaBundle/100", FreshDirectory,
          [&](const std::string& store) { return Run({bench_paths::kTool, "--store", store, "add-ca", setup.bundle}); },
          RemoveTree),
      Row("ManualBundle/100", FreshDirectory,
          [&](const std::string& store) { return Run({setup.self, "--helper", "manual-bundle", setup.bundle, store}); },
          RemoveTree)};
  bundle.push_back(Row(
      "LibraryBundle/100", FreshDirectory,
      [&](const std::string& store) { return Run({setup.self, "--helper", "library-bundle", setup.bundle, store}); },
      RemoveTree));
  if (ka::credbox::bench_paths::kEmulator[0] == nullptr)
    bundle.push_back(Row(
        "CsplitRehash/100", FreshDirectory,
        [&](const std::string& store) {
          return Run({"/bin/sh", "-c",
                      "csplit -s -z -f \"$1/cert-\" \"$2\" '/-----BEGIN CERTIFICATE-----/' '{*}' && "
                      "openssl rehash \"$1\" && sync \"$1\" \"$1\"/cert-*",
                      "sh", store, setup.bundle},
                     false);
        },
        RemoveTree));
  std::vector<ka::bench::Group> groups;
  groups.reserve(2);
  groups.emplace_back("Bundle", bundle);
  groups.emplace_back(
      "FullStore",
      Members{Row("List/full", Nothing, [](const std::string&) { return Credbox({"list"}); }, Untouched),
              Row("Open/full", Nothing,
                  [&](const std::string&) { return Run({setup.self, "--helper", "open", setup.fullStore}); },
                  Untouched),
              Row("AddCa/full", Nothing, [&](const std::string&) { return Credbox({"add-ca", setup.oneCa}); },
                  RemoveImported),
              Row("OpenImport/full", Nothing,
                  [&](const std::string&) {
                    return Run({setup.self, "--helper", "open-import", setup.fullStore, setup.oneCa});
                  },
                  RemoveImported)},
      std::vector<size_t>{0, 1, 3, 2});

  const double minTime = ka::bench::MinTimeFlag(argc, argv);
  std::vector<const ka::bench::Group*> reported;
  for (ka::bench::Group& group : groups) {
    group.Register(minTime, kRepetitions)->Unit(benchmark::kMillisecond);
    reported.push_back(&group);
  }
  benchmark::Initialize(&argc, argv);
  ka::bench::GroupReporter reporter(ka::bench::OutputOptionsFlag(argc, argv), reported);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::printf("\n");
  reporter.PrintRatio("credbox add-ca of a 100-CA bundle / the manual way", "AddCaBundle/100", "ManualBundle/100",
                      3);
  reporter.PrintRatio("credbox add-ca of a 100-CA bundle / csplit + openssl rehash + sync", "AddCaBundle/100",
                      "CsplitRehash/100", 3);
  reporter.PrintRatio("the library's 100 imports alone / the manual way", "LibraryBundle/100", "ManualBundle/100", 0);
  reporter.PrintRatio("credbox add-ca of a 100-CA bundle / the library's imports alone", "AddCaBundle/100",
                      "LibraryBundle/100", 0);
  reporter.PrintRatio("credbox add-ca into a full store / opening it and one library import", "AddCa/full",
                      "OpenImport/full", 1.2);
  reporter.PrintRatio("credbox list of a full store / opening it", "List/full", "Open/full", 1.1);
  theSetup.reset();
  return 0;
}
