// credbox run as a user runs it: the built program (under the emulator in a
// cross build), with its arguments, standard input and environment, against
// a store in a temporary directory; its exit code, standard output and
// standard error are checked, JSON with Python's json module.

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <csignal>
#include <dirent.h>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/objects.h>
#include <poll.h>
#include <sched.h>
#include <grp.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "credbox_test_paths.h"
#include "store/store_lock.h"
#include "tools/credbox/store_library.h"
#include "tests/support/child_process.h"
#include "tests/support/mount_namespace.h"
#include "tests/support/network_namespace.h"
#include "tav/osdep/scoped_handles.h"
#include "tests/support/privileged_skip.h"
#include "tests/support/syscall_tracer.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_certificates.h"

namespace ka::credbox::cli {
namespace {

using test::CertificateBuilder;
using test::TestKey;

// ---------------------------------------------------------------------------
// Running programs

struct RunResult {
  int exitCode = -1;  // -1: killed or did not finish
  std::string out;
  std::string err;
};

struct RunOptions {
  std::string input;
  std::vector<std::pair<std::string, std::string>> environment;  // set in the child
  bool throughEmulator = false;
  std::string directory;     // working directory of the child, when set
  std::string outputPath;    // standard output goes to this file instead of the pipe
  bool closeOutput = false;  // standard output closed
  std::string killWhen;      // SIGKILL the child once its standard error shows this
  // Stops the child (SIGSTOP) for this long once it runs a thread more than
  // it started with (credbox's lock watcher, made by its first call into
  // the store), as a slow machine would hold it up; then goes on.
  int pauseMilliseconds = 0;
  int guardMilliseconds = 300000;  // a guard against a hanging child, not a speed requirement
};

// A guard against a hanging child, not a speed requirement.
constexpr int kGuardMilliseconds = 300000;

// Every regular file below `directory`, recursively.
std::vector<std::string> FilesBelow(const std::string& directory) {
  std::vector<std::string> files;
  if (DIR* listing = opendir(directory.c_str())) {
    while (dirent* entry = readdir(listing)) {
      std::string name = entry->d_name;
      if (name == "." || name == "..") continue;
      std::string path = directory + "/" + name;
      struct stat status;
      if (lstat(path.c_str(), &status) != 0) continue;
      if (S_ISDIR(status.st_mode)) {
        std::vector<std::string> inner = FilesBelow(path);
        files.insert(files.end(), inner.begin(), inner.end());
      } else if (S_ISREG(status.st_mode)) {
        files.push_back(path);
      }
    }
    closedir(listing);
  }
  return files;
}

void Drain(int fd, std::string& into, bool& open) {
  char buffer[4096];
  ssize_t got = read(fd, buffer, sizeof buffer);
  if (got > 0)
    into.append(buffer, static_cast<size_t>(got));
  else if (got == 0 || errno != EINTR)
    open = false;
}

std::vector<std::string> ListDirectory(const std::string& path);

RunResult RunProgram(const std::vector<std::string>& command, const RunOptions& options = {}) {
  std::vector<std::string> words;
  if (options.throughEmulator) {
    for (const char* const* word = test_paths::kEmulator; *word != nullptr; ++word) words.push_back(*word);
  }
  words.insert(words.end(), command.begin(), command.end());
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);

  int in[2], out[2], err[2];
  if (pipe(in) != 0 || pipe(out) != 0 || pipe(err) != 0) throw std::runtime_error("pipe");
  std::signal(SIGPIPE, SIG_IGN);
  std::fflush(nullptr);
  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork");
  if (pid == 0) {
    std::signal(SIGPIPE, SIG_DFL);
    dup2(in[0], 0);
    dup2(out[1], 1);
    dup2(err[1], 2);
    for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) close(fd);
    if (!options.outputPath.empty()) {
      int file = open(options.outputPath.c_str(), O_WRONLY);
      if (file < 0 || dup2(file, 1) < 0) _exit(126);
      close(file);
    }
    if (options.closeOutput) close(1);
    if (!options.directory.empty() && chdir(options.directory.c_str()) != 0) _exit(126);
    for (const auto& [name, value] : options.environment) setenv(name.c_str(), value.c_str(), 1);
    execv(argv[0], argv.data());
    _exit(127);
  }
  close(in[0]);
  close(out[1]);
  close(err[1]);
  if (!options.input.empty() &&
      write(in[1], options.input.data(), options.input.size()) != static_cast<ssize_t>(options.input.size()))
    ADD_FAILURE() << "could not write the input of " << words[0];
  close(in[1]);

  RunResult result;
  bool outOpen = true, errOpen = true;
  bool finished = true, killed = false;
  // Under the emulator the child starts with a thread of the emulator's own.
  size_t startThreads = options.throughEmulator && test_paths::kEmulator[0] != nullptr ? 2 : 1;
  bool paused = options.pauseMilliseconds == 0;
  auto started = std::chrono::steady_clock::now();
  while (outOpen || errOpen) {
    pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    int ready = poll(fds, 2, paused ? options.guardMilliseconds : 1);
    if (!paused && ListDirectory("/proc/" + std::to_string(pid) + "/task").size() > startThreads) {
      paused = true;
      kill(pid, SIGSTOP);
      usleep(static_cast<useconds_t>(options.pauseMilliseconds) * 1000);
      kill(pid, SIGCONT);
      if (ready == 0) continue;
    }
    if (ready == 0 && !paused &&
        std::chrono::steady_clock::now() - started < std::chrono::milliseconds(options.guardMilliseconds))
      continue;
    if (ready == 0) {
      finished = false;
      kill(pid, SIGKILL);
      break;
    }
    if (ready < 0) continue;
    if (outOpen && (fds[0].revents & (POLLIN | POLLHUP))) Drain(out[0], result.out, outOpen);
    if (errOpen && (fds[1].revents & (POLLIN | POLLHUP))) Drain(err[0], result.err, errOpen);
    if (!killed && !options.killWhen.empty() && result.err.find(options.killWhen) != std::string::npos) {
      killed = true;
      kill(pid, SIGKILL);
    }
  }
  close(out[0]);
  close(err[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!finished) ADD_FAILURE() << words[0] << " did not finish";
  result.exitCode = finished && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

// Runs `command` with a terminal as standard input: once the prompt is on
// standard error, `typed` is typed on the terminal. `echoed` receives what
// the terminal showed.
RunResult RunOnTerminal(const std::vector<std::string>& command, const std::string& prompt,
                        const std::string& typed, std::string& echoed) {
  std::vector<std::string> words;
  for (const char* const* word = test_paths::kEmulator; *word != nullptr; ++word) words.push_back(*word);
  words.insert(words.end(), command.begin(), command.end());
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);

  int master = posix_openpt(O_RDWR | O_NOCTTY);
  if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) throw std::runtime_error("no pseudo terminal");
  std::string slaveName = ptsname(master);
  int out[2], err[2];
  if (pipe(out) != 0 || pipe(err) != 0) throw std::runtime_error("pipe");
  std::fflush(nullptr);
  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork");
  if (pid == 0) {
    int slave = open(slaveName.c_str(), O_RDWR | O_NOCTTY);
    if (slave < 0) _exit(126);
    dup2(slave, 0);
    dup2(out[1], 1);
    dup2(err[1], 2);
    for (int fd : {slave, master, out[0], out[1], err[0], err[1]}) close(fd);
    execv(argv[0], argv.data());
    _exit(127);
  }
  close(out[1]);
  close(err[1]);
  RunResult result;
  bool outOpen = true, errOpen = true, typedYet = false, finished = true;
  while (outOpen || errOpen) {
    pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    int ready = poll(fds, 2, kGuardMilliseconds);
    if (ready == 0) {
      finished = false;
      kill(pid, SIGKILL);
      break;
    }
    if (ready < 0) continue;
    if (outOpen && (fds[0].revents & (POLLIN | POLLHUP))) Drain(out[0], result.out, outOpen);
    if (errOpen && (fds[1].revents & (POLLIN | POLLHUP))) Drain(err[0], result.err, errOpen);
    if (!typedYet && result.err.find(prompt) != std::string::npos) {
      typedYet = true;
      if (write(master, typed.data(), typed.size()) != static_cast<ssize_t>(typed.size()))
        ADD_FAILURE() << "could not type on the terminal";
    }
  }
  close(out[0]);
  close(err[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!finished) ADD_FAILURE() << words[0] << " did not finish";
  EXPECT_TRUE(typedYet) << "no prompt seen:\n" << result.err;
  result.exitCode = finished && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  // Echo happens while typing, so whatever was echoed is waiting by now.
  fcntl(master, F_SETFL, O_NONBLOCK);
  char buffer[256];
  ssize_t got;
  while ((got = read(master, buffer, sizeof buffer)) > 0) echoed.append(buffer, static_cast<size_t>(got));
  close(master);
  return result;
}

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

std::string FirstLine(const std::string& text) { return text.substr(0, text.find('\n')); }

// Evaluates a Python expression over the parsed JSON text `d`; fails the
// test when the text does not parse.
std::string JsonQuery(const std::string& json, const std::string& expression) {
  if (test_paths::kPython[0] == '\0') {
    ADD_FAILURE() << "python3 was not found when the build was configured";
    return std::string();
  }
  RunOptions options;
  options.input = json;
  RunResult result = RunProgram(
      {test_paths::kPython, "-c", "import json,sys; d=json.load(sys.stdin); print(eval(sys.argv[1]))", expression},
      options);
  EXPECT_EQ(result.exitCode, 0) << "not valid JSON:\n" << json << result.err;
  std::string value = result.out;
  while (!value.empty() && value.back() == '\n') value.pop_back();
  return value;
}

bool Exists(const std::string& path) {
  struct stat status;
  return lstat(path.c_str(), &status) == 0;
}

std::vector<std::string> ListDirectory(const std::string& path) {
  std::vector<std::string> names;
  if (DIR* directory = opendir(path.c_str())) {
    while (dirent* entry = readdir(directory)) {
      std::string name = entry->d_name;
      if (name != "." && name != "..") names.push_back(name);
    }
    closedir(directory);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// ---------------------------------------------------------------------------
// Certificates, made once per process (EC keys, so that this stays quick
// under qemu as well)

constexpr char kKeyPassword[] = "Key pa55 word";
constexpr char kBundlePassword[] = "bundle secret";

// notAfter `days` days and one hour from now, as UTCTime.
test::AsnTime UtcFromNow(int days) {
  time_t when = time(nullptr) + days * 86400 + 3600;
  tm parts{};
  gmtime_r(&when, &parts);
  char text[32];
  strftime(text, sizeof text, "%y%m%d%H%M%SZ", &parts);
  return test::AsnTime::Utc(text);
}

struct Pki {
  test::TempDir dir;
  std::string ca, caKey, client, clientKey, passwordFile, wrongPasswordFile, leaf, notCertificate;
  std::string expiredCa, soonCa, oddCa, bundle, bundlePasswordFile, otherKey;
  std::string oddCommonName;
  // Key errors, validity, bundles of certificates, verification, export.
  std::string emptyKey, randomKey, derEncryptedKey, futureCa, caBundle, otherCa, strangerLeaf, caPem, caDer;
  std::string nomacBundle, keylessBundle;

  Pki() {
    auto root = CertificateBuilder().Subject({{"CN", "CLI Test CA"}, {"O", "KA Test"}}).Key(TestKey::Ec(20)).Ca().Build();
    auto client = CertificateBuilder()
                      .Subject({{"CN", "CLI Test Device"}, {"O", "KA Test"}, {"OU", "Wireless"}})
                      .Key(TestKey::Ec(21))
                      .IssuedBy(root)
                      .Serial(0x80)
                      .Build();
    auto bundled = CertificateBuilder().CommonName("CLI Test Bundled").Key(TestKey::Ec(22)).IssuedBy(root).Build();
    auto leaf = CertificateBuilder().CommonName("CLI Test Leaf").Key(TestKey::Ec(23)).IssuedBy(root).Build();
    auto expired = CertificateBuilder()
                       .CommonName("CLI Test Expired CA")
                       .Key(TestKey::Ec(24))
                       .Ca()
                       .Validity(test::AsnTime::Utc("200101000000Z"), test::AsnTime::Utc("210101000000Z"))
                       .Build();
    auto soon = CertificateBuilder()
                    .CommonName("CLI Test Soon CA")
                    .Key(TestKey::Ec(25))
                    .Ca()
                    .Validity(test::AsnTime::Utc("200101000000Z"), UtcFromNow(10))
                    .Build();
    oddCommonName = std::string("Odd \"quoted\" \\ \x1b[31mred Z\xC3\xBCrich");
    auto odd = CertificateBuilder().CommonName(oddCommonName).Key(TestKey::Ec(26)).Ca().Build();

    ca = dir.Join("ca.pem");
    root.Write(ca);
    caKey = dir.Join("ca.key.pem");
    root.Key().Write(caKey);
    this->client = dir.Join("client.der");
    client.Write(this->client, test::Encoding::kDer);
    clientKey = dir.Join("client.key.pem");
    client.Key().Write(clientKey, test::Encoding::kPem, kKeyPassword);
    passwordFile = dir.Join("client.password");
    test::WriteTextFile(passwordFile, std::string(kKeyPassword) + "\n");
    wrongPasswordFile = dir.Join("wrong.password");
    test::WriteTextFile(wrongPasswordFile, "not the password\n");
    otherKey = dir.Join("other.key.pem");
    leaf.Key().Write(otherKey);
    this->leaf = dir.Join("leaf.pem");
    leaf.Write(this->leaf);
    notCertificate = dir.Join("notes.txt");
    test::WriteTextFile(notCertificate, "this is not a certificate\n");
    expiredCa = dir.Join("expired-ca.pem");
    expired.Write(expiredCa);
    soonCa = dir.Join("soon-ca.pem");
    soon.Write(soonCa);
    oddCa = dir.Join("odd-ca.pem");
    odd.Write(oddCa);

    emptyKey = dir.Join("empty.key");
    test::WriteTextFile(emptyKey, "");
    randomKey = dir.Join("random.key");
    const char randomBytes[] = "\x8f\x01\xa3 not a key \xff\x00\x17";
    test::WriteFile(randomKey, std::string(randomBytes, sizeof randomBytes - 1));
    derEncryptedKey = dir.Join("client.key.p8");
    client.Key().Write(derEncryptedKey, test::Encoding::kDer, kKeyPassword);
    auto future = CertificateBuilder()
                      .CommonName("CLI Test Future CA")
                      .Key(TestKey::Ec(27))
                      .Ca()
                      .Validity(test::AsnTime::Generalized("20991231000000Z"),
                                test::AsnTime::Generalized("21001231000000Z"))
                      .Build();
    futureCa = dir.Join("future-ca.pem");
    future.Write(futureCa);
    auto stranger = CertificateBuilder().CommonName("CLI Test Stranger CA").Key(TestKey::Ec(28)).Ca().Build();
    otherCa = dir.Join("stranger-ca.pem");
    stranger.Write(otherCa);
    auto strangerLeafCertificate =
        CertificateBuilder().CommonName("CLI Test Stranger Leaf").Key(TestKey::Ec(29)).IssuedBy(stranger).Build();
    strangerLeaf = dir.Join("stranger-leaf.pem");
    strangerLeafCertificate.Write(strangerLeaf);
    caPem = root.Pem();
    caDer = root.Der();
    // The CA, the stranger, and the CA once more.
    caBundle = dir.Join("ca-bundle.pem");
    test::WriteFile(caBundle, root.Pem() + stranger.Pem() + root.Pem());

    std::string bundledCertificate = dir.Join("bundled.pem"), bundledKey = dir.Join("bundled.key.pem");
    bundled.Write(bundledCertificate);
    bundled.Key().Write(bundledKey);
    bundlePasswordFile = dir.Join("bundle.password");
    test::WriteTextFile(bundlePasswordFile, std::string(kBundlePassword) + "\n");
    bundle = dir.Join("bundle.p12");
    if (test_paths::kOpenssl[0] != '\0') {
      RunResult made = RunProgram({test_paths::kOpenssl, "pkcs12", "-export", "-in", bundledCertificate, "-inkey",
                                   bundledKey, "-certfile", ca, "-out", bundle, "-passout",
                                   "file:" + bundlePasswordFile});
      if (made.exitCode != 0) throw std::runtime_error("openssl pkcs12 -export failed: " + made.err);
      nomacBundle = dir.Join("nomac.p12");
      made = RunProgram({test_paths::kOpenssl, "pkcs12", "-export", "-nomac", "-in", bundledCertificate, "-inkey",
                         bundledKey, "-out", nomacBundle, "-passout", "file:" + bundlePasswordFile});
      if (made.exitCode != 0) throw std::runtime_error("openssl pkcs12 -export -nomac failed: " + made.err);
      keylessBundle = dir.Join("keyless.p12");
      made = RunProgram({test_paths::kOpenssl, "pkcs12", "-export", "-nokeys", "-in", bundledCertificate, "-out",
                         keylessBundle, "-passout", "file:" + bundlePasswordFile});
      if (made.exitCode != 0) throw std::runtime_error("openssl pkcs12 -export -nokeys failed: " + made.err);
    }
  }
};

const Pki& Certificates() {
  static const Pki pki;  // made once per process, its directory removed at exit
  return pki;
}

// ---------------------------------------------------------------------------
// The fixture: an empty store below a fresh directory, and the tool

class CliTest : public ::testing::Test {
protected:
  CliTest() : store_(env_.Dir().Join("store")) {}

  // An empty store, as after an import and its removal: only imports create one.
  void MakeStore() {
    for (const char* part : {"", "/credboxes", "/credboxes/wireless", "/credboxes/wireless/trusted",
                             "/credboxes/wireless/client", "/credboxes/wireless/pac"})
      mkdir((store_ + part).c_str(), 0700);
  }

  // credbox --store <store> ARGUMENTS...
  RunResult Credbox(const std::vector<std::string>& arguments, RunOptions options = {}) {
    std::vector<std::string> command = {test_paths::kTool, "--store", store_};
    command.insert(command.end(), arguments.begin(), arguments.end());
    return RunTool(command, std::move(options));
  }

  static RunResult RunTool(const std::vector<std::string>& command, RunOptions options = {}) {
    options.throughEmulator = true;
    return RunProgram(command, options);
  }

  // Imports and returns the identifier (the one line the tool prints).
  std::string AddCa(const std::string& file) {
    RunResult result = Credbox({"add-ca", file});
    EXPECT_EQ(result.exitCode, 0) << result.err;
    return FirstLine(result.out);
  }
  std::string AddClient() {
    const Pki& pki = Certificates();
    RunResult result = Credbox({"add-client", pki.client, pki.clientKey, "--password-file", pki.passwordFile});
    EXPECT_EQ(result.exitCode, 0) << result.err;
    return FirstLine(result.out);
  }

  std::string Trusted() const { return store_ + "/credboxes/wireless/trusted/"; }
  std::string Client() const { return store_ + "/credboxes/wireless/client/"; }

  test::IsolatedStoreEnv env_;
  std::string store_;
};

bool IsPendingRequestIdText(const std::string& text) {
  return text.size() == 20 && text.compare(0, 4, "req-") == 0 &&
         text.find_first_not_of("0123456789abcdef", 4) == std::string::npos;
}

bool LooksLikeId(const std::string& text) {
  return text.size() == 38 && text.front() == '{' && text.back() == '}';
}

// ---------------------------------------------------------------------------

struct UsageCase {
  std::vector<std::string> arguments;
  int exitCode;
  const char* inOut;  // expected in standard output, or null
  const char* inErr;  // expected in standard error, or null
};

TEST_F(CliTest, HelpVersionAndBadArgumentsTouchNoStore) {
  const UsageCase cases[] = {
      {{"--help"}, 0, "Usage: credbox", nullptr},
      {{"--version"}, 0, "credbox 1.", nullptr},
      {{}, 2, nullptr, "no command given"},
      {{"frobnicate"}, 2, nullptr, "unknown command 'frobnicate'\nTry 'credbox --help' for more information.\n"},
      {{"list", "--allow-duplicate"}, 2, nullptr, "does not apply to list"},
      {{"add-client", "c", "k", "--password", "secret"}, 2, nullptr, "no password on the command line"},
      {{"show", "not-an-id"}, 2, nullptr, "is not a certificate identifier"},
  };
  for (const UsageCase& c : cases) {
    RunResult result = Credbox(c.arguments);
    EXPECT_EQ(result.exitCode, c.exitCode) << result.err;
    if (c.inOut) {
      EXPECT_TRUE(Contains(result.out, c.inOut)) << result.out;
    }
    if (c.inErr) {
      EXPECT_TRUE(Contains(result.err, c.inErr)) << result.err;
    }
    if (c.exitCode != 0) {
      EXPECT_EQ(result.out, "");
      // One line and the hint, not the whole help.
      EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 2) << result.err;
    }
  }
  EXPECT_FALSE(Exists(store_)) << "a usage error loaded the library";
}

TEST_F(CliTest, ImportsListsShowsAndRemoves) {
  const Pki& pki = Certificates();
  std::string ca = AddCa(pki.ca);
  std::string client = AddClient();
  ASSERT_TRUE(LooksLikeId(ca)) << ca;
  ASSERT_TRUE(LooksLikeId(client)) << client;
  EXPECT_TRUE(Exists(Trusted() + ca + ".ca.pem"));
  EXPECT_TRUE(Exists(Client() + client + ".client.pem"));

  RunResult list = Credbox({"list", "--wide"});
  ASSERT_EQ(list.exitCode, 0) << list.err;
  EXPECT_TRUE(Contains(list.out, "ID ")) << list.out;
  EXPECT_TRUE(Contains(list.out, ca + "  trusted  CLI Test CA")) << list.out;
  EXPECT_TRUE(Contains(list.out, client + "  client   CLI Test Device  CLI Test CA")) << list.out;
  // The default rows: short identifiers, which name the entry as well.
  RunResult compact = Credbox({"list"});
  EXPECT_TRUE(Contains(compact.out, ca.substr(1, 8) + "  trusted  CLI Test CA")) << compact.out;
  EXPECT_TRUE(Contains(compact.out, client.substr(1, 8) + "  client   CLI Test Device  2049-12-31  valid\n"))
      << compact.out;
  EXPECT_EQ(Credbox({"show", client.substr(1, 8)}).exitCode, 0);

  RunResult show = Credbox({"show", client});
  ASSERT_EQ(show.exitCode, 0) << show.err;
  for (const char* field : {"Type:", "client", "Common name:", "CLI Test Device", "Organizational unit:",
                            "Wireless", "Serial number:", "00:80", "Signature algorithm:", "ecdsa-with-SHA256",
                            "Version:", "Subject name hash:", "SHA-256 fingerprint:", "Valid to:",
                            "Certificate format:", "PEM", "Key file:", ".key.pem", "Password file:"})
    EXPECT_TRUE(Contains(show.out, field)) << field << "\n" << show.out;
  EXPECT_FALSE(Contains(show.out + show.err, kKeyPassword)) << "the password was printed";

  RunResult dirs = Credbox({"dirs"});
  ASSERT_EQ(dirs.exitCode, 0) << dirs.err;
  EXPECT_EQ(dirs.out, Trusted() + "\n" + Client() + "\n" + store_ + "/credboxes/wireless/pac/\n");

  RunResult removed = Credbox({"remove", ca});
  ASSERT_EQ(removed.exitCode, 0) << removed.err;
  EXPECT_EQ(removed.out, "removed " + ca + "\n");
  EXPECT_EQ(ListDirectory(Trusted()), std::vector<std::string>()) << "certificate or link left";
  list = Credbox({"list"});
  EXPECT_FALSE(Contains(list.out, ca.substr(1, 8)));
  EXPECT_TRUE(Contains(list.out, client.substr(1, 8)));
}

TEST_F(CliTest, JsonParsesAndKeepsOddNamesExact) {
  const Pki& pki = Certificates();
  std::string odd = AddCa(pki.oddCa);
  std::string client = AddClient();

  RunResult list = Credbox({"list", "--json"});
  ASSERT_EQ(list.exitCode, 0) << list.err;
  EXPECT_EQ(JsonQuery(list.out, "len(d)"), "2");
  EXPECT_EQ(JsonQuery(list.out, "[e['id'] for e in d] == ['" + odd + "', '" + client + "']"), "True");
  EXPECT_EQ(JsonQuery(list.out, "json.dumps(d[0]['subject_common_name'])"),
            "\"Odd \\\"quoted\\\" \\\\ \\u001b[31mred Z\\u00fcrich\"");
  EXPECT_EQ(JsonQuery(list.out, "d[1]['type'], d[1]['issuer_common_name'], len(d[1]['sha256_fingerprint'])"),
            "('client', 'CLI Test CA', 95)");

  RunResult show = Credbox({"show", client, "--json"});
  ASSERT_EQ(show.exitCode, 0) << show.err;
  EXPECT_EQ(JsonQuery(show.out, "d['subject']['organizational_unit'], d['serial_number'], d['version']"),
            "('Wireless', '00:80', 3)");
  EXPECT_EQ(JsonQuery(show.out, "d['password_path'].endswith('.password') and 'password' not in d"), "True");
  EXPECT_FALSE(Contains(show.out, kKeyPassword));

  // In the table the escape sequence is shown, not sent to the terminal.
  RunResult table = Credbox({"list"});
  EXPECT_FALSE(Contains(table.out, "\x1b")) << table.out;
  EXPECT_TRUE(Contains(table.out, "\\x1B[31mred")) << table.out;
}

struct PasswordCase {
  const char* name;
  std::vector<std::string> options;
  std::string input;
  int exitCode;
  const char* inErr;
};

TEST_F(CliTest, TakesThePasswordFromFileOrStandardInputOnly) {
  const Pki& pki = Certificates();
  const PasswordCase cases[] = {
      {"file", {"--password-file", pki.passwordFile}, "", 0, nullptr},
      {"standard input", {"--password-stdin"}, std::string(kKeyPassword) + "\n", 0, nullptr},
      {"wrong password", {"--password-stdin"}, "guessed\n", 6, "client.key.pem: wrong password"},
      {"wrong password file", {"--password-file", pki.wrongPasswordFile}, "", 6, "wrong password"},
      {"no password for an encrypted key", {"--no-password"}, "", 6, "encrypted and needs its password"},
      {"password with a NUL byte", {"--password-stdin"}, std::string(kKeyPassword) + std::string(1, '\0') + "x\n",
       6, "holds a NUL byte"},
      {"missing password file", {"--password-file", pki.dir.Join("absent")}, "", 6, "cannot open the password file"},
      {"none and no terminal", {}, "", 2, "the key password is needed"},
  };
  for (const PasswordCase& c : cases) {
    std::vector<std::string> arguments = {"add-client", pki.client, pki.clientKey, "--allow-duplicate"};
    arguments.insert(arguments.end(), c.options.begin(), c.options.end());
    RunOptions options;
    options.input = c.input;
    RunResult result = Credbox(arguments, options);
    EXPECT_EQ(result.exitCode, c.exitCode) << c.name << "\n" << result.err;
    if (c.exitCode == 0) {
      EXPECT_TRUE(LooksLikeId(FirstLine(result.out))) << c.name << ": " << result.out;
    }
    if (c.inErr) {
      EXPECT_TRUE(Contains(result.err, c.inErr)) << c.name << "\n" << result.err;
    }
    EXPECT_FALSE(Contains(result.out + result.err, kKeyPassword)) << c.name;
  }
  EXPECT_EQ(ListDirectory(Client()).size(), 6u) << "two imports of three files each";
}

TEST_F(CliTest, PromptsForThePasswordOnATerminalWithoutEcho) {
  const Pki& pki = Certificates();
  std::string echoed;
  RunResult result = RunOnTerminal({test_paths::kTool, "--store", store_, "add-client", pki.client, pki.clientKey},
                                   "Key password for ", std::string(kKeyPassword) + "\n", echoed);
  EXPECT_EQ(result.exitCode, 0) << result.err;
  EXPECT_TRUE(LooksLikeId(FirstLine(result.out))) << result.out;
  EXPECT_FALSE(Contains(echoed, "pa55")) << "echoed: " << echoed;
  EXPECT_FALSE(Contains(result.out + result.err, kKeyPassword));
}

struct ImportErrorCase {
  const char* name;
  std::vector<std::string> arguments;
  int exitCode;
  const char* inErr;
};

TEST_F(CliTest, NamesTheStatusOfAFailedImport) {
  const Pki& pki = Certificates();
  const ImportErrorCase cases[] = {
      {"not a certificate", {"add-ca", pki.notCertificate}, 6, "not a certificate: "},
      {"not a CA", {"add-ca", pki.leaf}, 13, "status -225786 (0xFFFC8E06, wrong certificate type)"},
      {"CA as client", {"add-client", pki.ca, pki.caKey, "--no-password"}, 13, "wrong certificate type"},
      {"key of another certificate", {"add-client", pki.leaf, pki.clientKey, "--password-file", pki.passwordFile},
       6, "client.key.pem: it does not belong to the certificate"},
      {"missing file", {"add-ca", pki.dir.Join("absent.pem")}, 6, "No such file or directory"},
  };
  for (const ImportErrorCase& c : cases) {
    RunResult result = Credbox(c.arguments);
    EXPECT_EQ(result.exitCode, c.exitCode) << c.name << "\n" << result.err;
    EXPECT_TRUE(Contains(result.err, c.inErr)) << c.name << "\n" << result.err;
    EXPECT_EQ(result.out, "") << c.name;
  }
  EXPECT_EQ(ListDirectory(Trusted()), std::vector<std::string>());
  EXPECT_EQ(ListDirectory(Client()), std::vector<std::string>());
}

TEST_F(CliTest, UnknownIdentifierIsNotFound) {
  MakeStore();
  const std::string unknown = "{00000000-1111-2222-3333-444444444444}";
  RunResult show = Credbox({"show", unknown});
  EXPECT_EQ(show.exitCode, 17);
  EXPECT_TRUE(Contains(show.err, "status -225792 (0xFFFC8E00, not found)")) << show.err;

  RunResult remove = Credbox({"remove", unknown});
  EXPECT_EQ(remove.exitCode, 17);
  EXPECT_EQ(remove.out, "");
  EXPECT_TRUE(Contains(remove.err, "not found): no stored certificate has the identifier")) << remove.err;

  // The library's own lines are kept for --verbose, on standard error, never
  // in the results; otherwise the tool's one line says what is wrong.
  RunResult leaf = Credbox({"add-ca", Certificates().leaf});
  EXPECT_EQ(leaf.exitCode, 13);
  EXPECT_EQ(leaf.out, "");
  EXPECT_FALSE(Contains(leaf.err, "Client certificate specified in Trusted certificate method!")) << leaf.err;
  EXPECT_EQ(std::count(leaf.err.begin(), leaf.err.end(), '\n'), 1) << leaf.err;
  EXPECT_TRUE(Contains(leaf.err, "wrong certificate type): the certificate is of the wrong type")) << leaf.err;
  EXPECT_TRUE(Contains(leaf.err, "--verbose shows the store library's own messages")) << leaf.err;
  RunResult verbose = Credbox({"add-ca", Certificates().leaf, "--verbose"});
  EXPECT_EQ(verbose.exitCode, 13);
  EXPECT_EQ(verbose.out, "");
  EXPECT_TRUE(Contains(verbose.err, "Client certificate specified in Trusted certificate method!")) << verbose.err;
}

TEST_F(CliTest, WarnsAboutADuplicateAndImportsItOnlyWhenAllowed) {
  const Pki& pki = Certificates();
  std::string first = AddCa(pki.ca);

  RunResult refused = Credbox({"add-ca", pki.ca});
  EXPECT_EQ(refused.exitCode, 5);
  EXPECT_TRUE(Contains(refused.err, "same SHA-256 fingerprint is already stored as " + first)) << refused.err;
  EXPECT_EQ(refused.out, "");
  RunResult json = Credbox({"add-ca", pki.ca, "--json"});
  EXPECT_EQ(json.exitCode, 5);
  EXPECT_EQ(JsonQuery(json.out, "d['error']['exit_code'], d['error']['stored_as']"), "(5, ['" + first + "'])");
  // In a bundle, a duplicate is skipped and the exit status is 0.
  std::string bundle = env_.Dir().Join("again.pem");
  test::WriteFile(bundle, pki.caPem + test::ReadFile(pki.otherCa));
  RunResult skipped = Credbox({"add-ca", bundle, "--json"});
  EXPECT_EQ(skipped.exitCode, 0) << skipped.err;
  EXPECT_EQ(JsonQuery(skipped.out, "len(d['imported']), d['skipped_duplicates'][0]['stored_as']"),
            "(1, ['" + first + "'])");

  RunResult allowed = Credbox({"add-ca", pki.ca, "--allow-duplicate"});
  EXPECT_EQ(allowed.exitCode, 0) << allowed.err;
  EXPECT_TRUE(Contains(allowed.err, "already stored as " + first)) << allowed.err;
  std::string second = FirstLine(allowed.out);
  EXPECT_TRUE(LooksLikeId(second) && second != first) << allowed.out;
  EXPECT_EQ(JsonQuery(Credbox({"list", "--json"}).out, "len(d)"), "3");
}

// The default rows fit 80 columns, whatever the names: a long subject is
// cut, identifiers are as short as still tells them apart, and a CA
// without a common name is shown by another attribute.
TEST_F(CliTest, ListFitsEightyColumns) {
  auto nameless = CertificateBuilder().Subject({{"C", "DE"}, {"O", "Nameless Org"}}).Key(TestKey::Ec(26)).Ca().Build();
  auto talkative = CertificateBuilder().CommonName(std::string(150, 'x') + "\x1b[2J").Key(TestKey::Ec(27)).Ca().Build();
  std::string namelessFile = env_.Dir().Join("nameless.pem");
  std::string talkativeFile = env_.Dir().Join("talkative.pem");
  nameless.Write(namelessFile);
  talkative.Write(talkativeFile);
  std::string namelessId = AddCa(namelessFile);
  AddCa(talkativeFile);
  AddClient();
  // Two entries whose identifiers differ only in their last digit.
  test::WriteFile(Trusted() + "{0000ABCD-0000-1000-8000-000000000001}.ca.pem", Certificates().caPem);
  test::WriteFile(Trusted() + "{0000ABCD-0000-1000-8000-000000000002}.ca.pem", test::ReadFile(namelessFile));

  RunResult list = Credbox({"list"});
  ASSERT_EQ(list.exitCode, 0) << list.err;
  for (size_t at = 0, end; (end = list.out.find('\n', at)) != std::string::npos; at = end + 1)
    EXPECT_LE(end - at, 80u) << list.out.substr(at, end - at);
  EXPECT_TRUE(Contains(list.out, "0000ABCD-0000-1000-8000-000000000001  trusted  CLI Test CA")) << list.out;
  EXPECT_TRUE(Contains(list.out, namelessId.substr(1, 36) + "  trusted  O=Nameless Org")) << list.out;
  EXPECT_TRUE(Contains(list.out, "xxxxxxxx...  2049-12-31  valid")) << list.out;
  RunResult wide = Credbox({"list", "--wide"});
  EXPECT_TRUE(Contains(wide.out, namelessId + "  trusted  O=Nameless Org")) << wide.out;
  EXPECT_TRUE(Contains(wide.out, std::string(150, 'x') + "\\x1B[2J")) << wide.out;
  EXPECT_EQ(JsonQuery(Credbox({"list", "--json"}).out,
                      "[(e['subject_common_name'], e['subject_name']) for e in d if e['id'] == '" + namelessId + "']"),
            "[('', 'O=Nameless Org')]");
}

TEST_F(CliTest, MarksExpiredAndSoonExpiringCertificates) {
  const Pki& pki = Certificates();
  std::string expired = AddCa(pki.expiredCa);
  std::string soon = AddCa(pki.soonCa);
  std::string fine = AddCa(pki.ca);

  RunResult list = Credbox({"list", "--wide"});
  ASSERT_EQ(list.exitCode, 0) << list.err;
  auto row = [&](const std::string& id) {
    size_t at = list.out.find(id);
    return at == std::string::npos ? std::string() : list.out.substr(at, list.out.find('\n', at) - at);
  };
  EXPECT_TRUE(Contains(row(expired), "2021-01-01T00:00:00Z") && Contains(row(expired), "EXPIRED")) << list.out;
  EXPECT_TRUE(Contains(row(soon), "EXPIRES IN 10 DAYS")) << list.out;
  EXPECT_TRUE(Contains(row(fine), "  valid")) << list.out;

  RunResult narrow = Credbox({"list", "--json", "--expiring-within", "5"});
  EXPECT_EQ(JsonQuery(narrow.out, "[(e['expiry'], e['days_left']) for e in d if e['id'] == '" + soon + "']"),
            "[('valid', 10)]");
  EXPECT_EQ(JsonQuery(narrow.out, "[e['expiry'] for e in d if e['id'] == '" + expired + "']"), "['expired']");

  // Expired is listed by check and is no inconsistency, but has its own
  // exit code.
  RunResult check = Credbox({"check"});
  EXPECT_EQ(check.exitCode, 7) << check.out;
  EXPECT_TRUE(Contains(check.out, "expired: " + expired + ".ca.pem (CN CLI Test Expired CA) expired on "
                                                          "2021-01-01T00:00:00Z"))
      << check.out;
  EXPECT_FALSE(Contains(check.out, "expired: " + soon));
}

TEST_F(CliTest, ImportsAPkcs12BundleAndRefusesAWrongPassword) {
  const Pki& pki = Certificates();
  ASSERT_NE(test_paths::kOpenssl[0], '\0') << "openssl was not found when the build was configured";
  // The tool's temporary files go here; it must be empty after each run.
  std::string temporary = env_.Dir().Join("tmp");
  ASSERT_EQ(mkdir(temporary.c_str(), 0700), 0);
  RunOptions options;
  options.environment = {{"TMPDIR", temporary}};

  options.input = "wrong\n";
  RunResult wrong = Credbox({"add-client", "--pkcs12", pki.bundle, "--password-stdin"}, options);
  EXPECT_EQ(wrong.exitCode, 6);
  EXPECT_TRUE(Contains(wrong.err, "wrong password for the PKCS#12 bundle")) << wrong.err;
  EXPECT_EQ(ListDirectory(temporary), std::vector<std::string>());

  options.input = std::string(kBundlePassword) + "\n";
  RunResult right = Credbox({"add-client", "--pkcs12", pki.bundle, "--password-stdin"}, options);
  ASSERT_EQ(right.exitCode, 0) << right.err;
  EXPECT_TRUE(Contains(right.err, "also holds 1 CA certificate(s)")) << right.err;
  EXPECT_EQ(ListDirectory(temporary), std::vector<std::string>());
  std::string id = FirstLine(right.out);

  RunResult show = Credbox({"show", id, "--json"});
  EXPECT_EQ(JsonQuery(show.out, "d['type'], d['subject']['common_name'], d['issuer']['common_name']"),
            "('client', 'CLI Test Bundled', 'CLI Test CA')");
  // The stored key is encrypted with the bundle's password, which the store
  // keeps beside it.
  EXPECT_TRUE(Contains(test::ReadFile(Client() + id + ".key.pem"), "ENCRYPTED PRIVATE KEY"));
  EXPECT_EQ(test::ReadFile(Client() + id + ".password"), kBundlePassword);
}

// A bundle's CA certificates are kept as the client's chain, as a PEM chain
// file is; --import-cas and add-ca also trust them.
TEST_F(CliTest, KeepsAndImportsTheCaCertificatesOfAPkcs12Bundle) {
  const Pki& pki = Certificates();
  ASSERT_NE(test_paths::kOpenssl[0], '\0') << "openssl was not found when the build was configured";
  // add-ca takes every certificate of a bundle without a key; the store
  // refuses one that is no CA.
  RunResult keyless = Credbox({"add-ca", pki.keylessBundle, "--password-file", pki.bundlePasswordFile});
  EXPECT_EQ(keyless.exitCode, 13);
  EXPECT_TRUE(Contains(keyless.err, "certificate 1 of 1 in " + pki.keylessBundle +
                                        " (CN CLI Test Bundled): not imported: status -225786"))
      << keyless.err;
  RunResult kept = Credbox({"add-client", "--pkcs12", pki.bundle, "--password-file", pki.bundlePasswordFile});
  ASSERT_EQ(kept.exitCode, 0) << kept.err;
  EXPECT_TRUE(Contains(kept.err, "kept with the client certificate as its chain")) << kept.err;
  std::string client = FirstLine(kept.out);
  EXPECT_EQ(test::ReadFile(Client() + client + ".client.pem"),
            test::ReadFile(Certificates().dir.Join("bundled.pem")) + pki.caPem);
  EXPECT_EQ(ListDirectory(Trusted()), std::vector<std::string>());

  RunResult imported = Credbox({"add-client", "--pkcs12", pki.bundle, "--password-file", pki.bundlePasswordFile,
                                "--import-cas", "--allow-duplicate", "--json"});
  ASSERT_EQ(imported.exitCode, 0) << imported.err;
  RunResult list = Credbox({"list", "--json"});
  EXPECT_EQ(JsonQuery(list.out, "sorted((e['type'], e['subject_common_name']) for e in d)"),
            "[('client', 'CLI Test Bundled'), ('client', 'CLI Test Bundled'), ('trusted', 'CLI Test CA')]");
  EXPECT_EQ(JsonQuery(imported.out, "len(d['imported'])"), "2");

  // add-ca takes the CA certificates of a bundle with a key.
  RunResult again = Credbox({"add-ca", pki.bundle, "--password-file", pki.bundlePasswordFile});
  EXPECT_EQ(again.exitCode, 0) << again.err;
  EXPECT_TRUE(Contains(again.err, "(CN CLI Test CA) skipped: already stored")) << again.err;
  EXPECT_EQ(Credbox({"add-client", pki.client, pki.clientKey, "--import-cas"}).exitCode, 2);
}

mode_t ModeOf(const std::string& path) {
  struct stat status;
  return stat(path.c_str(), &status) == 0 ? status.st_mode & 07777 : 0;
}

struct CheckCase {
  const char* name;
  // Damages a consistent store of one CA and one client certificate.
  void (*damage)(const std::string& trusted, const std::string& client, const std::string& caId,
                 const std::string& clientId);
  std::vector<std::string> findings;
};

std::string OnlyLink(const std::string& trusted) {
  for (const std::string& name : ListDirectory(trusted)) {
    if (name.size() == 10 && name[8] == '.') return trusted + name;
  }
  return std::string();
}

TEST_F(CliTest, CheckFindsWhatIsWrongOnDisk) {
  const CheckCase cases[] = {
      {"consistent", [](const std::string&, const std::string&, const std::string&, const std::string&) {},
       {"consistent: 1 trusted and 1 client certificate(s)"}},
      {"missing link",
       [](const std::string& trusted, const std::string&, const std::string&, const std::string&) {
         unlink(OnlyLink(trusted).c_str());
       },
       {"missing link: {CA}.ca.pem has no hash link", "inconsistent: 1 problem(s)"}},
      {"dangling link",
       [](const std::string& trusted, const std::string&, const std::string&, const std::string&) {
         symlink("/nonexistent/x.ca.pem", (trusted + "0badcafe.0").c_str());
       },
       {"dangling link: 0badcafe.0 points at /nonexistent/x.ca.pem, which does not exist"}},
      {"missing companion",
       [](const std::string&, const std::string& client, const std::string&, const std::string& id) {
         unlink((client + id + ".key.pem").c_str());
       },
       {"library refuses the store:", "missing companion: {CLIENT}.client.pem has no {CLIENT}.key.pem"}},
      {"orphan companion",
       [](const std::string&, const std::string& client, const std::string&, const std::string& id) {
         unlink((client + id + ".client.pem").c_str());
       },
       {"orphan companion: {CLIENT}.key.pem has no {CLIENT}.client.pem",
        "orphan companion: {CLIENT}.password has no {CLIENT}.client.pem"}},
      // What a client removal killed after it moved the certificate aside
      // leaves, and a client import killed before the certificate got its
      // name: the library completes them when it opens the store.
      {"client removal cut short",
       [](const std::string&, const std::string& client, const std::string&, const std::string& id) {
         rename((client + id + ".client.pem").c_str(), (client + "." + id + ".client.pem.removing").c_str());
       },
       {"consistent: 1 trusted and 0 client certificate(s)"}},
      {"client import cut short",
       [](const std::string&, const std::string& client, const std::string&, const std::string& id) {
         rename((client + id + ".client.pem").c_str(), (client + "." + id + ".client.pem.partial").c_str());
       },
       {"consistent: 1 trusted and 0 client certificate(s)"}},
      {"certificate the library leaves out",
       [](const std::string& trusted, const std::string&, const std::string&, const std::string&) {
         test::WriteFile(trusted + "{0000ABCD-0000-1000-8000-000000000001}.ca.pem",
                         test::ReadFile(Certificates().leaf));
       },
       {"not a CA: {0000ABCD-0000-1000-8000-000000000001}.ca.pem is not a CA certificate",
        "not loaded: the library leaves {0000ABCD-0000-1000-8000-000000000001}.ca.pem out",
        "missing link: {0000ABCD-0000-1000-8000-000000000001}.ca.pem", "inconsistent: 3 problem(s)"}},
      {"key that others can read",
       [](const std::string&, const std::string& client, const std::string&, const std::string& id) {
         chmod((client + id + ".key.pem").c_str(), 0644);
       },
       {"open mode: {CLIENT}.key.pem has mode 0644, so others than its owner may read it; 'credbox check "
        "--repair' makes it 0600",
        "inconsistent: 1 problem(s)"}},
      {"password that the group can write",
       [](const std::string&, const std::string& client, const std::string&, const std::string& id) {
         chmod((client + id + ".password").c_str(), 0620);
       },
       {"open mode: {CLIENT}.password has mode 0620, so others than its owner may write it"}},
      {"wrong stored password",
       [](const std::string&, const std::string& client, const std::string&, const std::string& id) {
         test::WriteFile(client + id + ".password", "not the password");
       },
       {"not loaded: the library leaves {CLIENT}.client.pem out of the store: the stored password "
        "{CLIENT}.password does not decrypt the key ",
        "'credbox remove {CLIENT}' removes it", "inconsistent: 1 problem(s)"}},
      {"swapped key",
       [](const std::string&, const std::string& client, const std::string&, const std::string& id) {
         test::WriteFile(client + id + ".key.pem", test::ReadFile(Certificates().otherKey));
       },
       {"does not belong to the certificate {CLIENT}.client.pem (a key of another certificate, swapped?)",
        "inconsistent: 1 problem(s)"}},
      {"stray file",
       [](const std::string& trusted, const std::string&, const std::string&, const std::string&) {
         test::WriteFile(trusted + "notes.txt", "left behind");
       },
       {"stray: file notes.txt in the trusted directory", "inconsistent: 1 problem(s)"}},
      {"stray file the library trips over",
       [](const std::string& trusted, const std::string&, const std::string&, const std::string&) {
         test::WriteFile(trusted + "backup.ca.pem", "");
       },
       {"library refuses the store: Badly formatted Guid string.",
        "stray: file backup.ca.pem in the trusted directory (its name is not an identifier"}},
  };
  const Pki& pki = Certificates();
  const std::string base = store_;
  int number = 0;
  for (const CheckCase& c : cases) {
    store_ = base + std::to_string(++number);
    std::string caId = AddCa(pki.ca);
    std::string clientId = AddClient();
    c.damage(Trusted(), Client(), caId, clientId);
    RunResult check = Credbox({"check"});
    bool consistent = c.findings.front().rfind("consistent:", 0) == 0;
    EXPECT_EQ(check.exitCode, consistent ? 0 : 1) << c.name << "\n" << check.out;
    for (std::string finding : c.findings) {
      for (auto [marker, id] : {std::pair<std::string, std::string>{"{CA}", caId}, {"{CLIENT}", clientId}}) {
        for (size_t at; (at = finding.find(marker)) != std::string::npos;) finding.replace(at, marker.size(), id);
      }
      EXPECT_TRUE(Contains(check.out, finding)) << c.name << ": " << finding << "\n" << check.out;
    }
  }
}

// Each JSON finding names its kind without spaces, the identifier and the
// path it is about.
TEST_F(CliTest, CheckJsonNamesKindIdentifierAndPath) {
  std::string ca = AddCa(Certificates().ca);
  std::string client = AddClient();
  std::string link = OnlyLink(Trusted());
  ASSERT_EQ(unlink(link.c_str()), 0);
  ASSERT_EQ(chmod((Client() + client + ".key.pem").c_str(), 0640), 0);
  ASSERT_EQ(symlink("/nonexistent", (Trusted() + "0badcafe.0").c_str()), 0);
  RunResult check = Credbox({"check", "--json"});
  EXPECT_EQ(check.exitCode, 1) << check.out;
  EXPECT_EQ(JsonQuery(check.out, "sorted((f['kind'], f['id'], f['path']) for f in d['findings'])"),
            "[('dangling_link', None, '" + Trusted() + "0badcafe.0'), ('missing_link', '" + ca + "', '" + Trusted() +
                ca + ".ca.pem'), ('open_mode', '" + client + "', '" + Client() + client + ".key.pem')]");
}

TEST_F(CliTest, StoreDirectoryThatCannotBeCreated) {
  // Everything nobody needs is reachable; the store's parent is not writable.
  ASSERT_EQ(chmod(env_.Dir().Path().c_str(), 0755), 0);
  std::string shared = env_.Dir().Join("shared-nobody");
  std::string locked = env_.Dir().Join("locked");
  ASSERT_EQ(mkdir(shared.c_str(), 0777), 0);
  ASSERT_EQ(chmod(shared.c_str(), 0777), 0);
  ASSERT_EQ(mkdir(locked.c_str(), 0755), 0);
  std::string store = locked + "/store";
  int status = test::RunAsNobody([&] {
    RunOptions options;
    options.environment = {{"KATAVTMPSHAREDFILEDIR", shared}};
    options.input = Certificates().caPem;
    RunResult result = RunTool({test_paths::kTool, "--store", store, "add-ca", "-"}, options);
    bool named = Contains(result.err, "the store directory " + store + "/credboxes/wireless/trusted/ does not exist "
                                      "and could not be created");
    if (result.exitCode == 3 && named && result.out.empty()) return 0;
    std::fprintf(stderr, "exit %d\n%s%s", result.exitCode, result.out.c_str(), result.err.c_str());
    return 1;
  });
  EXPECT_EQ(test::ExitCode(status), 0);
  EXPECT_FALSE(Exists(store));
}

// A mistyped --store must not become a new store: only imports create one.
TEST_F(CliTest, OnlyImportsCreateAStore) {
  std::string missing = env_.Dir().Join("nonexistent/deep/x");
  const std::vector<std::vector<std::string>> commands = {
      {"list"}, {"list", "--json"}, {"check"}, {"check", "--repair"}, {"dirs"}, {"usage"},
      {"remove", "5DCB"}, {"show", "5DCB"}, {"verify", Certificates().leaf}};
  for (const std::vector<std::string>& arguments : commands) {
    std::vector<std::string> command = {test_paths::kTool, "--store", missing};
    command.insert(command.end(), arguments.begin(), arguments.end());
    RunResult result = RunTool(command);
    EXPECT_EQ(result.exitCode, 21) << arguments[0] << result.err;
    EXPECT_TRUE(Contains(result.err, "no store at " + missing + "/credboxes")) << result.err;
  }
  EXPECT_FALSE(Exists(env_.Dir().Join("nonexistent")));
  RunResult added = RunTool({test_paths::kTool, "--store", missing, "add-ca", Certificates().ca});
  EXPECT_EQ(added.exitCode, 0) << added.err;
  EXPECT_TRUE(Exists(missing + "/credboxes/wireless/client"));
}

TEST_F(CliTest, WithoutStoreOptionTheEnvironmentChoosesTheStore) {
  ASSERT_EQ(RunTool({test_paths::kTool, "add-ca", Certificates().ca}).exitCode, 0);
  RunResult dirs = RunTool({test_paths::kTool, "dirs"});
  ASSERT_EQ(dirs.exitCode, 0) << dirs.err;
  EXPECT_EQ(FirstLine(dirs.out), env_.AppDataDir() + "credboxes/wireless/trusted/");
}

// ---------------------------------------------------------------------------
// Faults a technician ran into

TEST_F(CliTest, ResultsThatCannotBeWrittenFailTheRun) {
  const Pki& pki = Certificates();
  RunOptions full;
  full.outputPath = "/dev/full";
  RunResult added = Credbox({"add-ca", pki.ca}, full);
  EXPECT_EQ(added.exitCode, 9) << added.err;
  EXPECT_TRUE(Contains(added.err, "cannot write the results: No space left on device; this run stored {")) << added.err;
  EXPECT_EQ(ListDirectory(Trusted()).size(), 2u) << "the certificate and its link";
  RunResult list = Credbox({"list"}, full);
  EXPECT_EQ(list.exitCode, 9) << list.err;
  RunResult help = Credbox({"--help"}, full);
  EXPECT_EQ(help.exitCode, 9) << help.err;

  // With standard output closed, the results have nowhere to go, but nothing
  // the tool or the library opens may take descriptor 1 either.
  RunOptions closed;
  closed.closeOutput = true;
  std::vector<std::string> before = ListDirectory(Trusted());
  RunResult quiet = Credbox({"add-ca", pki.soonCa}, closed);
  EXPECT_EQ(quiet.exitCode, 0) << quiet.err;
  // The new identifier must not have landed in a file of the store or its lock.
  std::vector<std::string> ids;
  for (const std::string& name : ListDirectory(Trusted())) {
    if (LooksLikeId(name.substr(0, 38)) && std::find(before.begin(), before.end(), name) == before.end())
      ids.push_back(name.substr(0, 38));
  }
  ASSERT_EQ(ids.size(), 1u);
  std::vector<std::string> files = FilesBelow(store_);
  std::vector<std::string> shared = FilesBelow(env_.SharedDir());
  files.insert(files.end(), shared.begin(), shared.end());
  for (const std::string& file : files)
    EXPECT_FALSE(Contains(test::ReadFile(file), ids[0])) << file << " received the results";
}

struct KeyCase {
  const char* name;
  std::string key;
  std::vector<std::string> password;
  int exitCode;
  const char* inErr;
};

TEST_F(CliTest, SaysWhatIsWrongWithAKey) {
  const Pki& pki = Certificates();
  std::vector<std::string> right = {"--password-file", pki.passwordFile};
  const KeyCase cases[] = {
      {"missing", pki.dir.Join("absent.key"), right, 6, "absent.key: No such file or directory"},
      {"a directory", pki.dir.Path(), right, 6, "not a regular file"},
      {"empty", pki.emptyKey, right, 6, "empty.key: the file is empty"},
      {"random bytes", pki.randomKey, right, 6, "random.key: it holds no private key"},
      {"not a key but a certificate", pki.ca, right, 6, "holds no private key that OpenSSL can read"},
      {"encrypted DER, wrong password", pki.derEncryptedKey, {"--password-file", pki.wrongPasswordFile}, 6,
       "client.key.p8: wrong password"},
      {"another certificate's key", pki.otherKey, {"--no-password"}, 6, "does not belong to the certificate"},
  };
  for (const KeyCase& c : cases) {
    std::vector<std::string> arguments = {"add-client", pki.client, c.key};
    arguments.insert(arguments.end(), c.password.begin(), c.password.end());
    RunResult result = Credbox(arguments);
    EXPECT_EQ(result.exitCode, c.exitCode) << c.name << "\n" << result.err;
    EXPECT_TRUE(Contains(result.err, c.inErr)) << c.name << "\n" << result.err;
    EXPECT_FALSE(Contains(result.err, "key mismatch")) << c.name << "\n" << result.err;
  }
  EXPECT_EQ(ListDirectory(Client()), std::vector<std::string>());

  // An encrypted DER PKCS#8 key with its right password is stored as
  // encrypted PEM under the same password.
  RunResult der = Credbox({"add-client", pki.client, pki.derEncryptedKey, "--password-file", pki.passwordFile});
  ASSERT_EQ(der.exitCode, 0) << der.err;
  std::string id = FirstLine(der.out);
  std::string stored = test::ReadFile(Client() + id + ".key.pem");
  EXPECT_TRUE(Contains(stored, "-----BEGIN ENCRYPTED PRIVATE KEY-----")) << stored;
  EXPECT_EQ(test::ReadFile(Client() + id + ".password"), kKeyPassword);
}

TEST_F(CliTest, UnreadableFilesAndStoresNameTheSystemsReason) {
  const Pki& pki = Certificates();
  ASSERT_EQ(chmod(env_.Dir().Path().c_str(), 0755), 0);
  std::string shared = env_.Dir().Join("shared-nobody");
  ASSERT_EQ(mkdir(shared.c_str(), 0777), 0);
  ASSERT_EQ(chmod(shared.c_str(), 0777), 0);
  AddCa(pki.ca);  // the store exists, owned by root
  ASSERT_EQ(chmod(store_.c_str(), 0755), 0);
  for (const char* part : {"/credboxes", "/credboxes/wireless", "/credboxes/wireless/trusted",
                           "/credboxes/wireless/client"})
    ASSERT_EQ(chmod((store_ + part).c_str(), 0755), 0);
  std::string secret = env_.Dir().Join("secret.pem");
  test::WriteFile(secret, test::ReadFile(pki.soonCa));
  ASSERT_EQ(chmod(secret.c_str(), 0600), 0);
  std::string readable = env_.Dir().Join("readable.pem");
  test::WriteFile(readable, test::ReadFile(pki.soonCa));
  ASSERT_EQ(chmod(readable.c_str(), 0644), 0);

  int status = test::RunAsNobody([&] {
    RunOptions options;
    options.environment = {{"KATAVTMPSHAREDFILEDIR", shared}};
    int failures = 0;
    RunResult unreadable = RunTool({test_paths::kTool, "--store", store_, "add-ca", secret}, options);
    if (unreadable.exitCode != 6 || !Contains(unreadable.err, "secret.pem: Permission denied")) {
      std::fprintf(stderr, "unreadable source: exit %d\n%s", unreadable.exitCode, unreadable.err.c_str());
      ++failures;
    }
    RunResult denied = RunTool({test_paths::kTool, "--store", store_, "add-ca", readable}, options);
    if (denied.exitCode == 0 || !Contains(denied.err, "fails: Permission denied")) {
      std::fprintf(stderr, "store not writable: exit %d\n%s", denied.exitCode, denied.err.c_str());
      ++failures;
    }
    return failures;
  });
  EXPECT_EQ(test::ExitCode(status), 0);
}

// A store on a small file system of its own, in a mount namespace: a full
// disk and a read-only file system are named as such.
TEST_F(CliTest, AFullOrReadOnlyStoreIsNamed) {
  const Pki& pki = Certificates();
  ASSERT_EQ(mkdir(store_.c_str(), 0700), 0);
  int status = test::RunInChild([&] {
    if (unshare(CLONE_NEWNS) != 0 || mount("none", "/", "none", MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("credbox-test", store_.c_str(), "tmpfs", 0, "size=256k") != 0)
      return 77;
    int failures = 0;
    auto expect = [&](const RunResult& result, const char* reason) {
      if (result.exitCode == 11 && Contains(result.err, reason)) return;
      std::fprintf(stderr, "expected exit 11 naming %s, got %d:\n%s", reason, result.exitCode, result.err.c_str());
      ++failures;
    };
    if (Credbox({"add-ca", pki.ca}).exitCode != 0) return 1;
    {
      tav::osdep::ScopedFd filler(open((store_ + "/filler").c_str(), O_WRONLY | O_CREAT, 0600));
      std::string block(4096, 'x');
      while (write(filler.Get(), block.data(), block.size()) > 0) {
      }
    }
    expect(Credbox({"add-ca", pki.soonCa}), "No space left on device");
    unlink((store_ + "/filler").c_str());
    if (mount("none", store_.c_str(), "none", MS_REMOUNT | MS_RDONLY, nullptr) != 0) return 78;
    expect(Credbox({"add-ca", pki.soonCa}), "Read-only file system");
    return failures;
  });
  if (test::ExitCode(status) == 77) KA_SKIP_WITHOUT_PRIVILEGE("no mount namespace with a tmpfs here");
  EXPECT_EQ(test::ExitCode(status), 0);
}

// Another process imports while check runs: check sees each import either
// whole or not at all, and never reports a problem for it.
TEST_F(CliTest, CheckDuringImportsSeesNoFalseProblems) {
  const Pki& pki = Certificates();
  AddClient();
  constexpr int kRounds = 6;
  std::fflush(nullptr);
  pid_t importer = fork();
  ASSERT_GE(importer, 0);
  if (importer == 0) {
    for (int i = 0; i < kRounds; ++i) {
      Credbox({"add-ca", pki.ca, "--allow-duplicate"});
      Credbox({"add-client", pki.client, pki.clientKey, "--password-file", pki.passwordFile, "--allow-duplicate"});
    }
    _exit(0);
  }
  std::vector<std::string> problems;
  for (int i = 0; i < kRounds * 2; ++i) {
    RunResult check = Credbox({"check"});
    if (check.exitCode != 0) problems.push_back(check.out + check.err);
  }
  int status = 0;
  waitpid(importer, &status, 0);
  EXPECT_EQ(problems, std::vector<std::string>());
  EXPECT_EQ(Credbox({"check"}).exitCode, 0);
}

// The tool reads its inputs itself and hands the store memory files, so a
// file name that the locale cannot represent is taken all the same.
TEST_F(CliTest, NonAsciiFileNamesAreTakenInAnyLocale) {
  const Pki& pki = Certificates();
  std::string name = env_.Dir().Join("Z\xC3\xBCrich CA.pem");
  test::WriteFile(name, test::ReadFile(pki.ca));
  for (const char* locale : {"C", "C.UTF-8"}) {
    RunOptions options;
    options.environment = {{"LC_ALL", locale}};
    RunResult added = Credbox({"add-ca", name, "--allow-duplicate"}, options);
    EXPECT_EQ(added.exitCode, 0) << locale << "\n" << added.err;
    EXPECT_TRUE(LooksLikeId(FirstLine(added.out))) << added.out;
  }
  // The C and POSIX locales (systemd, cron, a serial console) take names as
  // UTF-8, also the store's own path, which the library converts.
  std::string store = env_.Dir().Join("St\xC3\xB6re");
  for (const char* locale : {"C", "POSIX"}) {
    RunOptions options;
    options.environment = {{"LC_ALL", locale}};
    RunResult added = RunTool({test_paths::kTool, "--store", store, "add-ca", name, "--allow-duplicate"}, options);
    EXPECT_EQ(added.exitCode, 0) << locale << "\n" << added.err;
    RunResult dirs = RunTool({test_paths::kTool, "--store", store, "dirs"}, options);
    EXPECT_EQ(FirstLine(dirs.out), store + "/credboxes/wireless/trusted/") << locale << "\n" << dirs.err;
  }
  EXPECT_EQ(ListDirectory(store + "/credboxes/wireless/trusted").size(), 4u);
}

TEST_F(CliTest, AStoreGivenRelativelyIsFoundBelowTheWorkingDirectory) {
  RunOptions options;
  options.directory = env_.Dir().Path();
  ASSERT_EQ(RunTool({test_paths::kTool, "--store", "relative/store", "add-ca", Certificates().ca}, options).exitCode, 0);
  RunResult dirs = RunTool({test_paths::kTool, "--store", "relative/store", "dirs"}, options);
  ASSERT_EQ(dirs.exitCode, 0) << dirs.err;
  EXPECT_EQ(FirstLine(dirs.out), env_.Dir().Join("relative/store/credboxes/wireless/trusted/"));
  EXPECT_TRUE(Exists(env_.Dir().Join("relative/store/credboxes/wireless/trusted")));
}

TEST_F(CliTest, ListsAndRemovesAnEntryThatDoesNotLoad) {
  const Pki& pki = Certificates();
  std::string ca = AddCa(pki.ca);
  std::string client = AddClient();
  std::string key = Client() + client + ".key.pem";
  std::string text = test::ReadFile(key);
  test::WriteFile(key, text.substr(0, text.size() / 2));

  RunResult list = Credbox({"list", "--wide"});
  ASSERT_EQ(list.exitCode, 0) << list.err;
  EXPECT_TRUE(Contains(list.out, client + "  client   CLI Test Device")) << list.out;
  EXPECT_TRUE(Contains(list.out, "NOT LOADED (see 'credbox check')")) << list.out;
  EXPECT_TRUE(Contains(Credbox({"list"}).out, "  NOT LOADED\n"));
  RunResult json = Credbox({"list", "--json"});
  EXPECT_EQ(JsonQuery(json.out, "[(e['id'], e['loaded']) for e in d]"),
            "[('" + ca + "', True), ('" + client + "', False)]");

  // What does not load is named with its reason, also by supplicant-config.
  const std::vector<std::vector<std::string>> commands = {{"show", client},
                                                          {"supplicant-config", client, "--identity", "host01"}};
  for (const std::vector<std::string>& command : commands) {
    RunResult shown = Credbox(command);
    EXPECT_EQ(shown.exitCode, 17) << command[0];
    EXPECT_TRUE(Contains(shown.err, client + " is on disk but the library does not load it: the key file " + key +
                                        " is cut short (its PEM block has no END line); 'credbox remove " + client +
                                        "' deletes it"))
        << command[0] << ": " << shown.err;
  }

  RunResult removed = Credbox({"remove", client});
  EXPECT_EQ(removed.exitCode, 0) << removed.err;
  EXPECT_EQ(removed.out, "removed " + client + " (it did not load)\n");
  EXPECT_EQ(ListDirectory(Client()), std::vector<std::string>());

  // A CA that no longer loads still has the link made when it did; its
  // removal takes the link along.
  std::string certificate = Trusted() + ca + ".ca.pem";
  test::WriteFile(certificate, test::ReadFile(certificate).substr(0, 100));
  RunResult gone = Credbox({"remove", ca.substr(0, 9)});
  EXPECT_EQ(gone.exitCode, 0) << gone.err;
  EXPECT_EQ(ListDirectory(Trusted()), std::vector<std::string>());
  EXPECT_EQ(Credbox({"check"}).exitCode, 0);
}

// A client certificate without its key or password file makes the library
// refuse the whole store; the tool names the file, lists the rest, and
// removes or repairs the broken entry.
TEST_F(CliTest, AMissingCompanionDisablesNoCommand) {
  const Pki& pki = Certificates();
  for (const char* suffix : {".key.pem", ".password"}) {
    SCOPED_TRACE(suffix);
    std::string ca = AddCa(pki.ca);
    std::string client = AddClient();
    std::string missing = Client() + client + suffix;
    ASSERT_EQ(unlink(missing.c_str()), 0);
    std::string named = Client() + client + ".client.pem has no " + client + suffix;

    RunResult list = Credbox({"list", "--wide"});
    EXPECT_EQ(list.exitCode, 0) << list.err;
    EXPECT_TRUE(Contains(list.out, ca + "  trusted  CLI Test CA")) << list.out;
    EXPECT_TRUE(Contains(list.out, "BROKEN: no " + client + suffix)) << list.out;
    EXPECT_TRUE(Contains(Credbox({"list"}).out, "  BROKEN\n"));
    EXPECT_TRUE(Contains(list.err, named + "; 'credbox remove " + client + "' removes that entry")) << list.err;
    RunResult json = Credbox({"list", "--json"});
    EXPECT_EQ(JsonQuery(json.out, "[(e['id'], e['missing_files']) for e in d]"),
              "[('" + ca + "', []), ('" + client + "', ['" + missing + "'])]");

    RunResult add = Credbox({"add-ca", pki.otherCa});
    EXPECT_EQ(add.exitCode, 4);
    EXPECT_TRUE(Contains(add.err, "the library does not load the store: " + named)) << add.err;
    RunResult check = Credbox({"check"});
    EXPECT_EQ(check.exitCode, 1);
    EXPECT_TRUE(Contains(check.out, "missing companion: " + client + ".client.pem has no " + client + suffix))
        << check.out;
    // Only the broken entry goes without the library.
    RunResult other = Credbox({"remove", ca});
    EXPECT_EQ(other.exitCode, 4);
    EXPECT_TRUE(Contains(other.err, ca + " is not removed: the library does not load the store: " + named))
        << other.err;

    std::string key = std::string(suffix) == ".key.pem" ? "yes" : "no";
    if (key == "yes") {
      RunResult dry = Credbox({"check", "--repair", "--dry-run"});
      EXPECT_EQ(dry.exitCode, 1);
      EXPECT_TRUE(Contains(dry.out, "repair: would remove certificate left without its key " + Client() + client +
                                        ".client.pem\n"))
          << dry.out;
      RunResult repaired = Credbox({"check", "--repair"});
      EXPECT_EQ(repaired.exitCode, 0) << repaired.out << repaired.err;
      EXPECT_TRUE(Contains(repaired.out, "repair: removed its password file " + Client() + client + ".password"))
          << repaired.out;
    } else {
      RunResult removed = Credbox({"remove", client.substr(0, 9)});
      EXPECT_EQ(removed.exitCode, 0) << removed.err;
      EXPECT_EQ(removed.out, "removed " + client + " (it did not load)\n");
    }
    EXPECT_EQ(ListDirectory(Client()), std::vector<std::string>());
    EXPECT_EQ(Credbox({"check"}).exitCode, 0);
    EXPECT_EQ(Credbox({"remove", ca}).exitCode, 0);
  }
}

TEST_F(CliTest, Pkcs12WithoutMacAndWithoutKey) {
  const Pki& pki = Certificates();
  ASSERT_NE(test_paths::kOpenssl[0], '\0') << "openssl was not found when the build was configured";
  RunResult nomac = Credbox({"add-client", "--pkcs12", pki.nomacBundle, "--password-file", pki.bundlePasswordFile});
  ASSERT_EQ(nomac.exitCode, 0) << nomac.err;
  EXPECT_TRUE(LooksLikeId(FirstLine(nomac.out))) << nomac.out;

  RunResult wrong = Credbox({"add-client", "--pkcs12", pki.nomacBundle, "--password-file", pki.wrongPasswordFile,
                             "--allow-duplicate"});
  EXPECT_EQ(wrong.exitCode, 6);
  EXPECT_TRUE(Contains(wrong.err, "wrong password for the PKCS#12 bundle")) << wrong.err;

  RunResult keyless = Credbox({"add-client", "--pkcs12", pki.keylessBundle, "--password-file", pki.bundlePasswordFile});
  EXPECT_EQ(keyless.exitCode, 6);
  EXPECT_TRUE(Contains(keyless.err, "holds no private key")) << keyless.err;
}

TEST_F(CliTest, NamesCertificatesOutsideTheirValidity) {
  const Pki& pki = Certificates();
  RunResult future = Credbox({"add-ca", pki.futureCa});
  ASSERT_EQ(future.exitCode, 0) << future.err;
  std::string futureId = FirstLine(future.out);
  EXPECT_TRUE(Contains(future.err, "warning: " + futureId + " is not valid yet: it becomes valid on 2099-12-31"))
      << future.err;
  RunResult expired = Credbox({"add-ca", pki.expiredCa});
  ASSERT_EQ(expired.exitCode, 0) << expired.err;
  EXPECT_TRUE(Contains(expired.err, " has expired: it was valid until 2021-01-01T00:00:00Z")) << expired.err;
  RunResult fine = Credbox({"add-ca", pki.ca});
  EXPECT_FALSE(Contains(fine.err, "warning:")) << "no warning for a certificate that is valid:\n" << fine.err;

  RunResult list = Credbox({"list", "--wide"});
  size_t at = list.out.find(futureId);
  ASSERT_NE(at, std::string::npos) << list.out;
  EXPECT_TRUE(Contains(list.out.substr(at, list.out.find('\n', at) - at), "NOT YET VALID")) << list.out;
  RunResult check = Credbox({"check"});
  EXPECT_EQ(check.exitCode, 7) << check.out;
  EXPECT_TRUE(Contains(check.out, "not yet valid: " + futureId + ".ca.pem (CN CLI Test Future CA)")) << check.out;
}

// Holds the lock of the store below `store` in a child process, as the
// library takes it (store/store_lock.h), until the object goes away.
class LockHolder {
public:
  explicit LockHolder(const std::string& store) {
    int ready[2];
    if (pipe(ready) != 0) throw std::runtime_error("pipe");
    std::fflush(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
      close(ready[0]);
      int lock = open(StoreLockDirectory(store).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (lock >= 0 && flock(lock, LOCK_EX) == 0 && write(ready[1], "L", 1) == 1) pause();
      _exit(1);
    }
    close(ready[1]);
    char c = 0;
    held_ = read(ready[0], &c, 1) == 1;
    close(ready[0]);
  }
  ~LockHolder() {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  bool Held() const { return held_; }

private:
  pid_t pid_ = -1;
  bool held_ = false;
};

TEST_F(CliTest, SaysItWaitsForTheLockAndGivesUpWhenAsked) {
  const Pki& pki = Certificates();
  std::string temporary = env_.Dir().Join("tmp");
  ASSERT_EQ(mkdir(temporary.c_str(), 0700), 0);
  MakeStore();
  LockHolder holder(store_);
  ASSERT_TRUE(holder.Held());

  RunOptions guarded;
  guarded.guardMilliseconds = 60000;  // --wait 2 must not hang for the default guard
  RunResult gaveUp = Credbox({"--wait", "2", "list", "--json"}, guarded);
  EXPECT_EQ(gaveUp.exitCode, 8) << gaveUp.err;
  EXPECT_TRUE(Contains(gaveUp.err, "waiting for the store lock")) << gaveUp.err;
  EXPECT_TRUE(Contains(gaveUp.err, "gave up waiting for the store lock after 2 second(s)")) << gaveUp.err;
  EXPECT_EQ(JsonQuery(gaveUp.out, "d['error']['exit_code']"), "8");

  // A bundle's key is extracted before the store is opened: a kill while
  // the import waits leaves nothing on the file system.
  RunOptions options;
  options.environment = {{"TMPDIR", temporary}};
  options.killWhen = "waiting for the store lock";
  options.guardMilliseconds = 60000;
  RunResult killed = Credbox({"add-client", "--pkcs12", pki.bundle, "--password-file", pki.bundlePasswordFile},
                             options);
  EXPECT_EQ(killed.exitCode, -1) << killed.err;
  EXPECT_EQ(ListDirectory(temporary), std::vector<std::string>());
}

// Only the wait for the lock counts, not a slow opening: here credbox is
// held up for 1.5 seconds as it opens the store (a store of encrypted keys,
// so that the opening lasts), with no process holding the lock.
TEST_F(CliTest, ASlowOpeningIsNoWaitForTheLock) {
  const Pki& pki = Certificates();
  for (int i = 0; i < 10; ++i)
    ASSERT_EQ(Credbox({"add-client", pki.client, pki.clientKey, "--password-file", pki.passwordFile,
                       "--allow-duplicate"})
                  .exitCode,
              0);
  RunOptions held;
  held.pauseMilliseconds = 1500;
  held.guardMilliseconds = 60000;
  RunResult list = Credbox({"--wait", "1", "list"}, held);
  EXPECT_EQ(list.exitCode, 0) << list.err;
  EXPECT_FALSE(Contains(list.err, "waiting for the store lock")) << list.err;
  EXPECT_EQ(std::count(list.out.begin(), list.out.end(), '\n'), 11) << list.out;
}

TEST_F(CliTest, HelpSaysWhereTheLockLives) {
  RunResult help = Credbox({"--help"});
  EXPECT_TRUE(Contains(help.out, "credboxes/wireless")) << help.out;
  EXPECT_TRUE(Contains(help.out, "--wait SECONDS")) << help.out;
}

// ---------------------------------------------------------------------------
// Features a technician expects

TEST_F(CliTest, ImportsEachCertificateOfABundleFile) {
  const Pki& pki = Certificates();
  std::string stored = AddCa(pki.soonCa);
  std::string bundle = env_.Dir().Join("with-stored.pem");
  test::WriteFile(bundle, test::ReadFile(pki.caBundle) + test::ReadFile(pki.soonCa));

  RunResult result = Credbox({"add-ca", bundle, "--json"});
  ASSERT_EQ(result.exitCode, 0) << result.err;
  // The third is the first once more, stored by then.
  EXPECT_EQ(JsonQuery(result.out, "len(d['imported']), [s['stored_as'] for s in d['skipped_duplicates']] == "
                                  "[[d['imported'][0]], ['" + stored + "']]"),
            "(2, True)");
  EXPECT_TRUE(Contains(result.err, "certificate 3 of 4 in " + bundle + " (CN CLI Test CA) skipped: already stored"))
      << result.err;
  EXPECT_TRUE(Contains(result.err, "certificate 4 of 4 in " + bundle + " (CN CLI Test Soon CA) skipped: already "
                                   "stored as " + stored))
      << result.err;
  RunResult list = Credbox({"list", "--json"});
  EXPECT_EQ(JsonQuery(list.out, "sorted(e['subject_common_name'] for e in d)"),
            "['CLI Test CA', 'CLI Test Soon CA', 'CLI Test Stranger CA']");

  // In text, one identifier a line.
  RunResult again = Credbox({"add-ca", pki.caBundle, "--allow-duplicate"});
  ASSERT_EQ(again.exitCode, 0) << again.err;
  EXPECT_EQ(std::count(again.out.begin(), again.out.end(), '\n'), 3) << again.out;
}

TEST_F(CliTest, VerifiesACertificateAgainstTheTrustedStore) {
  const Pki& pki = Certificates();
  std::string ca = AddCa(pki.ca);
  RunResult verified = Credbox({"verify", pki.leaf});
  EXPECT_EQ(verified.exitCode, 0) << verified.out << verified.err;
  EXPECT_TRUE(Contains(verified.out, "  0 CN CLI Test Leaf\n  1 CN CLI Test CA, stored as " + ca + "\n"))
      << verified.out;

  RunResult stranger = Credbox({"verify", pki.strangerLeaf});
  EXPECT_EQ(stranger.exitCode, 1);
  EXPECT_TRUE(Contains(stranger.out, "not verified: unable to get local issuer certificate")) << stranger.out;

  RunResult none = Credbox({"verify", pki.notCertificate});
  EXPECT_EQ(none.exitCode, 6);
  EXPECT_TRUE(Contains(none.err, "not a certificate: ")) << none.err;
}

// The supplicant finds its CAs through the hash links; so does verify.
TEST_F(CliTest, VerifiesThroughTheHashLinksAsTheSupplicantDoes) {
  const Pki& pki = Certificates();
  std::string ca = AddCa(pki.ca);
  std::vector<std::string> names = ListDirectory(Trusted());
  ASSERT_EQ(names.size(), 2u);
  std::string link = Trusted() + names[0];  // "%08x.0" sorts before "{"
  std::string moved = store_ + "-moved";
  ASSERT_EQ(rename(store_.c_str(), moved.c_str()), 0);
  RunResult elsewhere = RunTool({test_paths::kTool, "--store", moved, "verify", pki.leaf});
  EXPECT_EQ(elsewhere.exitCode, 1) << elsewhere.out << elsewhere.err;
  EXPECT_TRUE(Contains(elsewhere.out, "not verified: unable to get local issuer certificate")) << elsewhere.out;
  ASSERT_EQ(rename(moved.c_str(), store_.c_str()), 0);
  EXPECT_EQ(Credbox({"verify", pki.leaf}).exitCode, 0);
  ASSERT_EQ(unlink(link.c_str()), 0);
  RunResult unlinked = Credbox({"verify", pki.leaf});
  EXPECT_EQ(unlinked.exitCode, 1) << unlinked.out << unlinked.err;
}

TEST_F(CliTest, ExportsByShortIdentifier) {
  const Pki& pki = Certificates();
  std::string ca = AddCa(pki.ca);
  RunResult pem = Credbox({"export", ca.substr(1, 8)});
  ASSERT_EQ(pem.exitCode, 0) << pem.err;
  EXPECT_EQ(pem.out, pki.caPem);

  std::string lower = ca.substr(0, 12);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  RunResult der = Credbox({"export", lower, "--der"});
  ASSERT_EQ(der.exitCode, 0) << der.err;
  EXPECT_EQ(der.out, pki.caDer);

  // The fingerprint's first digits name it too, with or without colons.
  std::string fingerprint = JsonQuery(Credbox({"show", ca, "--json"}).out, "d['sha256_fingerprint']");
  std::string withoutColons = fingerprint.substr(0, 2) + fingerprint.substr(3, 2) + fingerprint.substr(6, 2);
  for (const std::string& prefix : {fingerprint.substr(0, 8), withoutColons}) {
    RunResult byFingerprint = Credbox({"show", prefix, "--json"});
    EXPECT_EQ(JsonQuery(byFingerprint.out, "d['id']"), ca) << prefix << byFingerprint.err;
  }
}

TEST_F(CliTest, AnAmbiguousPrefixListsTheMatches) {
  const Pki& pki = Certificates();
  std::string first = AddCa(pki.ca);
  std::string second = FirstLine(Credbox({"add-ca", pki.ca, "--allow-duplicate"}).out);
  std::string fingerprint = JsonQuery(Credbox({"show", first, "--json"}).out, "d['sha256_fingerprint']");
  RunResult result = Credbox({"remove", fingerprint.substr(0, 5)});
  EXPECT_EQ(result.exitCode, 2);
  EXPECT_TRUE(Contains(result.err, "names 2 certificates")) << result.err;
  EXPECT_TRUE(Contains(result.err, "  " + first + " (CN CLI Test CA)")) << result.err;
  EXPECT_TRUE(Contains(result.err, "  " + second + " (CN CLI Test CA)")) << result.err;
  EXPECT_EQ(JsonQuery(Credbox({"list", "--json"}).out, "len(d)"), "2") << "nothing may be removed";

  RunResult junk = Credbox({"show", "not-hex"});
  EXPECT_EQ(junk.exitCode, 2);
  RunResult unknown = Credbox({"show", "FFFFFFFF-"});
  EXPECT_EQ(unknown.exitCode, 17) << unknown.err;
}

TEST_F(CliTest, RepairListsAndMakesItsChanges) {
  const Pki& pki = Certificates();
  std::string ca = AddCa(pki.ca);
  std::string client = AddClient();
  std::string link = OnlyLink(Trusted());
  ASSERT_FALSE(link.empty());
  ASSERT_EQ(unlink(link.c_str()), 0);
  ASSERT_EQ(symlink("/nonexistent", (Trusted() + "0badcafe.0").c_str()), 0);
  std::string orphan = "{0000ABCD-0000-1000-8000-000000000002}.password";
  test::WriteFile(Client() + orphan, "left");
  std::string key = Client() + client + ".key.pem";
  ASSERT_EQ(chmod(key.c_str(), 0644), 0);
  std::vector<std::string> damaged = ListDirectory(Trusted());
  // A killed import's leftover goes when the library opens the store, before
  // any scan of the tool's, dry run or not.
  std::string leftover = Trusted() + "." + ca + ".ca.pem.partial";
  test::WriteFile(leftover, "half");

  RunResult dry = Credbox({"check", "--repair", "--dry-run"});
  EXPECT_EQ(dry.exitCode, 1) << dry.out;
  for (const std::string& change :
       {std::string("repair: would remove link 0badcafe.0 -> /nonexistent\n"),
        "repair: would create link " + link.substr(Trusted().size()),
        "repair: would remove orphaned companion " + Client() + orphan + "\n",
        "repair: would change the mode of " + key + " from 0644 to 0600\n"})
    EXPECT_TRUE(Contains(dry.out, change)) << change << "\n" << dry.out;
  EXPECT_EQ(ListDirectory(Trusted()), damaged) << "a dry run changed the store";
  EXPECT_EQ(ModeOf(key), 0644u);
  EXPECT_FALSE(Contains(dry.out, "leftover")) << dry.out;
  EXPECT_FALSE(Exists(leftover));

  RunResult repaired = Credbox({"check", "--repair", "--json"});
  EXPECT_EQ(repaired.exitCode, 0) << repaired.out;
  EXPECT_EQ(JsonQuery(repaired.out, "d['consistent'], len(d['repairs'])"), "(True, 4)");
  EXPECT_EQ(ModeOf(key), 0600u);
  RunResult check = Credbox({"check"});
  EXPECT_EQ(check.exitCode, 0) << check.out;
  EXPECT_TRUE(Exists(link));
  EXPECT_EQ(ListDirectory(Client()).size(), 3u);
  EXPECT_TRUE(Exists(Client() + client + ".client.pem"));
}

// The repair names links as the library does: after the library made them,
// a repair finds nothing to change, also with two CAs of one subject and a
// regular file in the way of the first name.
TEST_F(CliTest, RepairAgreesWithTheLibrarysLinks) {
  auto first = CertificateBuilder().CommonName("CLI Test Twin CA").Key(TestKey::Ec(30)).Ca().Build();
  auto second = CertificateBuilder().CommonName("CLI Test Twin CA").Key(TestKey::Ec(31)).Ca().Build();
  std::string firstPath = env_.Dir().Join("twin1.pem"), secondPath = env_.Dir().Join("twin2.pem");
  first.Write(firstPath);
  second.Write(secondPath);
  char hash[16];
  std::snprintf(hash, sizeof hash, "%08lx", first.SubjectHash() & 0xFFFFFFFFul);

  AddCa(firstPath);
  ASSERT_EQ(unlink((Trusted() + hash + ".0").c_str()), 0);  // the link the import made
  test::WriteFile(Trusted() + hash + ".0", "in the way");
  AddCa(secondPath);  // the library rebuilds every link
  EXPECT_TRUE(Exists(Trusted() + hash + ".1") && Exists(Trusted() + hash + ".2")) << hash;

  RunResult dry = Credbox({"check", "--repair", "--dry-run"});
  EXPECT_FALSE(Contains(dry.out, "repair:")) << dry.out;
  ASSERT_EQ(unlink((Trusted() + hash + ".2").c_str()), 0);
  RunResult repaired = Credbox({"check", "--repair"});
  EXPECT_TRUE(Contains(repaired.out, "repair: created link " + std::string(hash) + ".2 -> ")) << repaired.out;
  EXPECT_FALSE(Contains(repaired.out, "repair: removed link")) << repaired.out;
}

std::string ReadLink(const std::string& path) {
  char target[4096];
  ssize_t length = readlink(path.c_str(), target, sizeof target);
  return length > 0 ? std::string(target, static_cast<size_t>(length)) : std::string();
}

// The hash links of a trusted directory, name -> target.
std::map<std::string, std::string> HashLinks(const std::string& trusted) {
  std::map<std::string, std::string> links;
  for (const std::string& name : ListDirectory(trusted)) {
    struct stat status;
    if (name.size() >= 10 && name[8] == '.' && lstat((trusted + name).c_str(), &status) == 0 &&
        S_ISLNK(status.st_mode))
      links[name] = ReadLink(trusted + name);
  }
  return links;
}

// Replays the link changes that a repair listed on `links`, and names the
// first change after which one of `cas` has no link; "" when none.
std::string FirstChangeThatUnlinks(const std::string& output, std::map<std::string, std::string> links,
                                   const std::set<std::string>& cas) {
  std::istringstream lines(output);
  for (std::string line; std::getline(lines, line);) {
    // "repair: <verb> link(s) <name> <joiner> ..."
    std::istringstream words(line);
    std::string repair, verb, noun, name, joiner, other;
    words >> repair >> verb >> noun >> name >> joiner;
    bool linkNoun = noun == "link" || noun == "links";
    if (repair != "repair:" || !linkNoun) continue;
    if ((verb == "created" || verb == "replaced") && joiner == "->") {
      std::getline(words >> std::ws, links[name]);
    } else if (verb == "moved" && joiner == "to" && words >> other) {
      links[other] = links[name];
      links.erase(name);
    } else if (verb == "swapped" && joiner == "and" && words >> other) {
      std::swap(links[name], links[other]);
    } else if (verb == "removed" && joiner == "->") {
      links.erase(name);
    } else {
      continue;
    }
    for (const std::string& ca : cas) {
      bool linked = false;
      for (const auto& link : links) linked |= link.second == ca;
      if (!linked) return line + " leaves " + ca + " without a link";
    }
  }
  return std::string();
}

// The repair keeps what the library keeps: a stored CA that is a symbolic
// link, and hidden files that are not the library's leftovers (a person's
// ".keep"). It renumbers a hash whose first CA was deleted by hand so that
// the others keep a link at every change it lists.
TEST_F(CliTest, RepairKeepsWhatTheLibraryKeepsAndEveryCaLinked) {
  std::vector<std::string> twins;
  for (int slot : {40, 41, 42}) {
    auto twin = CertificateBuilder().CommonName("CLI Test Twin CA").Key(TestKey::Ec(slot)).Ca().Build();
    std::string path = env_.Dir().Join("twin" + std::to_string(slot) + ".pem");
    twin.Write(path);
    AddCa(path);
  }
  auto linkedCa = CertificateBuilder().CommonName("CLI Test Linked CA").Key(TestKey::Ec(43)).Ca().Build();
  std::string outside = env_.Dir().Join("linked.pem");
  linkedCa.Write(outside);
  std::string storedLink = Trusted() + "{0000ABCD-0000-1000-8000-00000000000D}.ca.pem";
  ASSERT_EQ(symlink(outside.c_str(), storedLink.c_str()), 0);
  test::WriteFile(Trusted() + ".keep", "");
  test::WriteFile(Client() + ".keep", "");

  std::map<std::string, std::string> before = HashLinks(Trusted());
  ASSERT_EQ(before.size(), 3u);
  std::string deleted = before.begin()->second;  // the first of the hash
  ASSERT_EQ(unlink(deleted.c_str()), 0);
  std::set<std::string> kept;
  for (const auto& link : before)
    if (link.second != deleted) kept.insert(link.second);

  std::vector<std::string> damaged = ListDirectory(Trusted());
  RunResult dry = Credbox({"check", "--repair", "--dry-run"});
  EXPECT_EQ(ListDirectory(Trusted()), damaged) << "a dry run changed the store";
  RunResult repaired = Credbox({"check", "--repair"});
  EXPECT_EQ(repaired.err, "");
  EXPECT_EQ(FirstChangeThatUnlinks(repaired.out, before, kept), "") << repaired.out;
  EXPECT_EQ(ReadLink(storedLink), outside) << repaired.out;
  EXPECT_TRUE(Exists(Trusted() + ".keep")) << repaired.out;
  EXPECT_TRUE(Exists(Client() + ".keep")) << repaired.out;
  EXPECT_TRUE(Contains(dry.out, "repair: would create link ")) << dry.out;

  // What is left for the check is the two files of a person's.
  RunResult check = Credbox({"check", "--json"});
  EXPECT_EQ(JsonQuery(check.out, "sorted(f['text'] for f in d['findings'] if f['problem'])"),
            "['stray: file .keep in the client directory', 'stray: file .keep in the trusted directory']");
  std::map<std::string, std::string> after = HashLinks(Trusted());
  EXPECT_EQ(after.size(), 3u);
  for (const auto& link : after) EXPECT_TRUE(kept.count(link.second) != 0 || link.second == storedLink) << link.first;
}

TEST_F(CliTest, UsageDirsAndErrorsInJson) {
  const Pki& pki = Certificates();
  MakeStore();
  RunResult empty = Credbox({"usage"});
  EXPECT_EQ(empty.out, "used 0 of 512000 bytes, 512000 left\n");
  AddCa(pki.ca);
  std::string client = AddClient();
  size_t used = test::ReadFile(pki.ca).size() + test::ReadFile(Client() + client + ".client.pem").size() +
                test::ReadFile(pki.clientKey).size() + std::string(kKeyPassword).size();
  RunResult usage = Credbox({"usage", "--json"});
  EXPECT_EQ(JsonQuery(usage.out, "d['used_bytes'], d['budget_bytes'], d['free_bytes']"),
            "(" + std::to_string(used) + ", 512000, " + std::to_string(512000 - used) + ")");

  RunResult dirs = Credbox({"dirs", "--json"});
  EXPECT_EQ(JsonQuery(dirs.out, "d['trusted'], d['client'], d['pac']"),
            "('" + Trusted() + "', '" + Client() + "', '" + store_ + "/credboxes/wireless/pac/')");

  RunResult check = Credbox({"check", "--json"});
  EXPECT_EQ(JsonQuery(check.out, "d['consistent'], d['problems'], d['client_certificates']"), "(True, 0, 1)");

  RunResult notFound = Credbox({"show", "{00000000-1111-2222-3333-444444444444}", "--json"});
  EXPECT_EQ(notFound.exitCode, 17);
  EXPECT_EQ(JsonQuery(notFound.out, "d['error']['exit_code'], 'not found' in d['error']['message']"), "(17, True)");
  // A failed import is one JSON document: the error.
  RunResult refused = Credbox({"add-ca", pki.notCertificate, "--json"});
  EXPECT_EQ(JsonQuery(refused.out, "d['error']['exit_code']"), "6");
  RunResult badUsage = Credbox({"list", "--json", "--bogus"});
  EXPECT_EQ(JsonQuery(badUsage.out, "d['error']['exit_code']"), "2");
}

TEST_F(CliTest, ReadsAFileFromStandardInput) {
  const Pki& pki = Certificates();
  RunOptions input;
  input.input = test::ReadFile(pki.ca);
  RunResult ca = Credbox({"add-ca", "-"}, input);
  ASSERT_EQ(ca.exitCode, 0) << ca.err;
  EXPECT_EQ(test::ReadFile(Trusted() + FirstLine(ca.out) + ".ca.pem"), input.input);

  input.input = test::ReadFile(pki.clientKey);
  RunResult client = Credbox({"add-client", pki.client, "-", "--password-file", pki.passwordFile}, input);
  ASSERT_EQ(client.exitCode, 0) << client.err;
  EXPECT_EQ(test::ReadFile(Client() + FirstLine(client.out) + ".key.pem"), input.input);

  input.input = std::string(kKeyPassword) + "\n";
  RunResult password = Credbox({"add-client", pki.client, pki.clientKey, "--password-file", "-", "--allow-duplicate"},
                               input);
  EXPECT_EQ(password.exitCode, 0) << password.err;

  input.input = test::ReadFile(pki.leaf);
  RunResult verify = Credbox({"verify", "-"}, input);
  EXPECT_EQ(verify.exitCode, 0) << verify.out << verify.err;
  EXPECT_TRUE(Contains(verify.out, "verified: standard input")) << verify.out;
}

// ---------------------------------------------------------------------------
// Inputs examined whole, read once

size_t LineCount(const std::string& text) { return static_cast<size_t>(std::count(text.begin(), text.end(), '\n')); }

struct RefusedInputCase {
  const char* name;
  std::string content;
  std::string inErr;
};

// A bundle with a broken block, a certificate file with a private key, and
// what is no certificate at all are refused whole, in words, with the exit
// code of an unusable input, before anything is imported.
TEST_F(CliTest, RefusesABrokenBundleOrAKeyBeforeImportingAnything) {
  const Pki& pki = Certificates();
  std::string ca = test::ReadFile(pki.ca), stranger = test::ReadFile(pki.otherCa);
  std::string broken = stranger;
  broken[broken.size() / 2] = '*';
  std::string second = "block 2 of " + env_.Dir().Join("input.pem") + " (line " + std::to_string(LineCount(ca) + 1) + ")";
  const RefusedInputCase cases[] = {
      {"broken second block", ca + broken + test::ReadFile(pki.soonCa), "not a certificate: " + second + " cannot be decoded"},
      {"no certificate in the second block",
       ca + "-----BEGIN CERTIFICATE-----\nam9rZSBibG9jaw==\n-----END CERTIFICATE-----\n" + stranger,
       "not a certificate: " + second + " does not hold a valid certificate"},
      {"a CA with its key", ca + test::ReadFile(pki.caKey), "holds a private key (" + second + ")"},
      {"empty", "", "not a certificate: " + env_.Dir().Join("input.pem") + " is empty"},
      {"a key", test::ReadFile(pki.caKey), "holds a private key"},
      {"text", "this is not a certificate\n", "not a certificate: "},
  };
  for (const RefusedInputCase& c : cases) {
    test::WriteFile(env_.Dir().Join("input.pem"), c.content);
    RunResult result = Credbox({"add-ca", env_.Dir().Join("input.pem")});
    EXPECT_EQ(result.exitCode, 6) << c.name << "\n" << result.err;
    EXPECT_TRUE(Contains(result.err, c.inErr)) << c.name << "\n" << result.err;
    EXPECT_EQ(ListDirectory(Trusted()), std::vector<std::string>()) << c.name;
  }
  // A client certificate file that also holds the key.
  std::string certificateWithKey = env_.Dir().Join("client-and-key.pem");
  test::WriteFile(certificateWithKey, test::ReadFile(pki.leaf) + test::ReadFile(pki.otherKey));
  RunResult client = Credbox({"add-client", certificateWithKey, pki.otherKey, "--no-password"});
  EXPECT_EQ(client.exitCode, 6) << client.err;
  EXPECT_TRUE(Contains(client.err, "client-and-key.pem holds a private key")) << client.err;
  EXPECT_EQ(ListDirectory(Client()), std::vector<std::string>());
}

// Each certificate of a bundle is stored as its own block, without the text
// around it; `check` names a trusted file that holds more than one.
TEST_F(CliTest, StoresEachCertificateAsItsOwnBlockAndCheckFindsAFileOfSeveral) {
  const Pki& pki = Certificates();
  std::string ca = test::ReadFile(pki.ca), stranger = test::ReadFile(pki.otherCa);
  std::string bundle = env_.Dir().Join("annotated.pem");
  test::WriteFile(bundle, "subject=CLI Test CA\n" + ca + "\nsubject=CLI Test Stranger CA\n" + stranger);
  RunResult result = Credbox({"add-ca", bundle});
  ASSERT_EQ(result.exitCode, 0) << result.err;
  std::string first = FirstLine(result.out), last = result.out.substr(first.size() + 1, 38);
  EXPECT_EQ(test::ReadFile(Trusted() + first + ".ca.pem"), ca);
  EXPECT_EQ(test::ReadFile(Trusted() + last + ".ca.pem"), stranger);
  EXPECT_EQ(Credbox({"check"}).exitCode, 0);

  // A twin planted behind the CA in its file: OpenSSL's CA path trusts it.
  test::WriteFile(Trusted() + first + ".ca.pem", ca + stranger);
  RunResult check = Credbox({"check"});
  EXPECT_EQ(check.exitCode, 1);
  EXPECT_TRUE(Contains(check.out, "several certificates: " + first + ".ca.pem holds 2 certificates")) << check.out;
}

// An attacker who owns the source's directory replaces the file as soon as
// the tool has read it (woken by inotify): what is stored is what the tool
// examined, never the twin put in its place.
TEST_F(CliTest, AFileReplacedAfterItWasReadIsNotWhatIsStored) {
  const Pki& pki = Certificates();
  std::string shared = env_.Dir().Join("attacker");
  ASSERT_EQ(chmod(env_.Dir().Path().c_str(), 0755), 0);
  ASSERT_EQ(mkdir(shared.c_str(), 0755), 0);
  ASSERT_EQ(chown(shared.c_str(), 65534, 65534), 0);
  std::string source = shared + "/ca.pem", twin = shared + "/twin.pem";
  test::WriteFile(source, test::ReadFile(pki.ca));
  test::WriteFile(twin, test::ReadFile(pki.otherCa));
  ASSERT_EQ(chown(source.c_str(), 65534, 65534), 0);
  ASSERT_EQ(chown(twin.c_str(), 65534, 65534), 0);

  test::Signal watching;
  test::ChildProcess attacker([&] {
    if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0) return 251;
    int watch = inotify_init1(IN_CLOEXEC);
    if (watch < 0 || inotify_add_watch(watch, source.c_str(), IN_CLOSE_NOWRITE) < 0) return 1;
    watching.Notify();
    char events[4096];
    if (read(watch, events, sizeof events) <= 0) return 2;
    return rename(twin.c_str(), source.c_str()) == 0 ? 0 : 3;
  });
  ASSERT_TRUE(watching.WaitFor(10000));
  RunResult result = Credbox({"add-ca", source});
  ASSERT_EQ(result.exitCode, 0) << result.err;
  EXPECT_EQ(test::ExitCode(attacker.Wait()), 0);
  EXPECT_EQ(test::ReadFile(Trusted() + FirstLine(result.out) + ".ca.pem"), test::ReadFile(pki.ca));
  EXPECT_EQ(JsonQuery(Credbox({"list", "--json"}).out, "[e['subject_common_name'] for e in d]"), "['CLI Test CA']");
}

// A bundle that partly fails says in JSON what failed and why, and how many
// went in.
TEST_F(CliTest, APartlyFailedBundleReportsWhatWasNotImported) {
  const Pki& pki = Certificates();
  std::string bundle = env_.Dir().Join("with-leaf.pem");
  test::WriteFile(bundle, test::ReadFile(pki.ca) + test::ReadFile(pki.leaf) + test::ReadFile(pki.otherCa));
  RunResult result = Credbox({"add-ca", bundle, "--json"});
  EXPECT_EQ(result.exitCode, 13) << result.err;
  EXPECT_EQ(JsonQuery(result.out, "len(d['imported']), [(f['position'], f['subject_common_name'], f['exit_code']) "
                                  "for f in d['not_imported']], d['error']['exit_code'], "
                                  "d['error']['message'].startswith('2 imported, 1 not imported: not imported: status')"),
            "(2, [(2, 'CLI Test Leaf', 13)], 13, True)");
  EXPECT_TRUE(Contains(result.err, "2 imported, 1 not imported: ")) << result.err;
}

// A store on a small file system whose inodes run out: a bundle stops at
// the first certificate that does not fit, and a failed link or password
// file names the system's reason.
TEST_F(CliTest, AFullDiskStopsABundleAndIsNamedAtEveryStep) {
  const Pki& pki = Certificates();
  ASSERT_EQ(mkdir(store_.c_str(), 0700), 0);
  int status = test::RunInChild([&] {
    if (!test::EnterPrivateMountNamespace() ||
        mount("credbox-test", store_.c_str(), "tmpfs", 0, "size=1m,nr_inodes=64") != 0)
      return 77;
    if (Credbox({"add-ca", pki.ca}).exitCode != 0) return 1;
    // Every inode taken, then `free` given back.
    std::vector<std::string> fillers;
    auto fill = [&](size_t free) {
      for (;;) {
        std::string name = store_ + "/filler" + std::to_string(fillers.size());
        int fd = open(name.c_str(), O_WRONLY | O_CREAT, 0600);
        if (fd < 0) break;
        close(fd);
        fillers.push_back(name);
      }
      for (size_t i = 0; i < free && !fillers.empty(); ++i) {
        unlink(fillers.back().c_str());
        fillers.pop_back();
      }
    };
    int failures = 0;
    auto expect = [&](const char* what, const RunResult& result, int exitCode, const std::string& inErr) {
      if (result.exitCode == exitCode && Contains(result.err, inErr)) return;
      std::fprintf(stderr, "%s: expected exit %d with '%s', got %d:\n%s", what, exitCode, inErr.c_str(),
                   result.exitCode, result.err.c_str());
      ++failures;
    };
    fill(1);  // the copy takes the last inode, the hash link finds none
    expect("link", Credbox({"add-ca", pki.soonCa}), 10, "fails: No space left on device");
    fill(2);  // certificate and key take them, the password file finds none
    expect("password", Credbox({"add-client", pki.leaf, pki.otherKey, "--no-password"}), 10,
           "fails: No space left on device");
    fill(0);
    RunResult bundle = Credbox({"add-ca", pki.caBundle, "--allow-duplicate", "--json"});
    expect("bundle", bundle, 11, "0 imported, 3 not imported: not imported: status -375109");
    if (JsonQuery(bundle.out, "len(d['imported']), len(d['not_imported']), d['error']['exit_code']") != "(0, 3, 11)") {
      std::fprintf(stderr, "bundle JSON: %s\n", bundle.out.c_str());
      ++failures;
    }
    return failures;
  });
  if (test::ExitCode(status) == 77) KA_SKIP_WITHOUT_PRIVILEGE("no mount namespace with a tmpfs here");
  EXPECT_EQ(test::ExitCode(status), 0);
}

// A key that is not encrypted needs no password: none is asked for, and the
// empty one is stored.
TEST_F(CliTest, AsksForAPasswordOnlyForAnEncryptedKey) {
  const Pki& pki = Certificates();
  RunResult asked = Credbox({"add-client", pki.leaf, pki.otherKey});
  ASSERT_EQ(asked.exitCode, 0) << asked.err;
  EXPECT_EQ(test::ReadFile(Client() + FirstLine(asked.out) + ".password"), "");
  RunResult given = Credbox({"add-client", pki.leaf, pki.otherKey, "--password-file", pki.passwordFile,
                             "--allow-duplicate"});
  ASSERT_EQ(given.exitCode, 0) << given.err;
  EXPECT_TRUE(Contains(given.err, "is not encrypted: the password given is not used")) << given.err;
  EXPECT_EQ(test::ReadFile(Client() + FirstLine(given.out) + ".password"), "");
  // An encrypted key still needs its password.
  RunResult needed = Credbox({"add-client", pki.client, pki.clientKey});
  EXPECT_EQ(needed.exitCode, 2) << needed.err;
  EXPECT_TRUE(Contains(needed.err, "the key password is needed")) << needed.err;
}

TEST_F(CliTest, RefusesAPkcs12BundleThatAsksForTooManyIterations) {
  const Pki& pki = Certificates();
  ASSERT_NE(test_paths::kOpenssl[0], '\0') << "openssl was not found when the build was configured";
  // openssl makes bundles with 2048 iterations.
  RunResult refused = Credbox({"add-client", "--pkcs12", pki.bundle, "--password-file", pki.bundlePasswordFile,
                               "--pkcs12-max-iterations", "2047"});
  EXPECT_EQ(refused.exitCode, 6) << refused.err;
  EXPECT_TRUE(Contains(refused.err, "asks for 2048 iterations for its MAC, more than the limit of 2047; "
                                    "--pkcs12-max-iterations N raises the limit"))
      << refused.err;
  EXPECT_EQ(ListDirectory(Client()), std::vector<std::string>());
  // add-ca reads a bundle under the same limit.
  RunResult cas = Credbox({"add-ca", pki.bundle, "--password-file", pki.bundlePasswordFile,
                           "--pkcs12-max-iterations", "2047"});
  EXPECT_EQ(cas.exitCode, 6) << cas.err;
  EXPECT_TRUE(Contains(cas.err, "asks for 2048 iterations for its MAC")) << cas.err;
  EXPECT_EQ(ListDirectory(Trusted()), std::vector<std::string>());
  RunResult taken = Credbox({"add-client", "--pkcs12", pki.bundle, "--password-file", pki.bundlePasswordFile,
                             "--pkcs12-max-iterations", "2048"});
  EXPECT_EQ(taken.exitCode, 0) << taken.err;
}

// The configuration holds the key password: --output makes a file only its
// owner reads, replacing the old one at once, and standard output that
// others can read is named in a warning.
TEST_F(CliTest, SupplicantConfigGoesIntoAFileOnlyItsOwnerReads) {
  std::string id = AddClient();
  RunResult printed = Credbox({"supplicant-config", id, "--identity", "host01", "--domain-suffix-match", "example.org"});
  ASSERT_EQ(printed.exitCode, 0) << printed.err;
  EXPECT_FALSE(Contains(printed.err, "others can read")) << printed.err;

  std::string file = env_.Dir().Join("eap.conf");
  test::WriteFile(file, "old");
  ASSERT_EQ(chmod(file.c_str(), 0644), 0);
  RunResult written = Credbox({"supplicant-config", id, "--identity", "host01", "--domain-suffix-match",
                               "example.org", "--output", file});
  ASSERT_EQ(written.exitCode, 0) << written.err;
  EXPECT_EQ(written.out, "");
  EXPECT_EQ(test::ReadFile(file), printed.out);
  EXPECT_EQ(ModeOf(file), 0600u);

  std::string redirected = env_.Dir().Join("redirected.conf");
  test::WriteFile(redirected, "");
  ASSERT_EQ(chmod(redirected.c_str(), 0644), 0);
  RunOptions options;
  options.outputPath = redirected;
  RunResult warned = Credbox({"supplicant-config", id, "--identity", "host01", "--domain-suffix-match",
                              "example.org"}, options);
  EXPECT_EQ(warned.exitCode, 0) << warned.err;
  EXPECT_TRUE(Contains(warned.err, "standard output is a file that others can read; use --output FILE")) << warned.err;
}

// supplicant-config warns of what makes the exchange fail at once: a client
// certificate outside its validity, and a CA path without a CA.
TEST_F(CliTest, SupplicantConfigWarnsOfWhatWillFail) {
  struct ValidityCase {
    const char* name;
    test::AsnTime from, to;
    const char* warning;  // null: none
  };
  const ValidityCase cases[] = {
      {"valid", test::AsnTime::Utc("200101000000Z"), test::AsnTime::Utc("491231235959Z"), nullptr},
      {"expired", test::AsnTime::Utc("200101000000Z"), test::AsnTime::Utc("210101000000Z"),
       " has expired (valid until 2021-01-01T00:00:00Z): the server will refuse it"},
      {"future", test::AsnTime::Generalized("20991231000000Z"), test::AsnTime::Generalized("21001231000000Z"),
       " is not valid yet (valid from 2099-12-31T00:00:00Z)"},
  };
  const std::string noCa = "holds no CA certificate, so the supplicant can verify no server";
  int slot = 60;
  for (const ValidityCase& c : cases) {
    auto device = CertificateBuilder().CommonName(std::string("Validity ") + c.name).Key(TestKey::Ec(++slot))
                      .Validity(c.from, c.to).Build();
    std::string certificate = env_.Dir().Join(std::string(c.name) + ".pem");
    std::string key = env_.Dir().Join(std::string(c.name) + ".key");
    device.Write(certificate);
    device.Key().Write(key);
    RunResult added = Credbox({"add-client", certificate, key});
    ASSERT_EQ(added.exitCode, 0) << added.err;
    RunResult config = Credbox({"supplicant-config", FirstLine(added.out), "--identity", "host01",
                                "--domain-suffix-match", "example.org"});
    EXPECT_EQ(config.exitCode, 0) << config.err;
    if (c.warning)
      EXPECT_TRUE(Contains(config.err, FirstLine(added.out) + c.warning)) << c.name << "\n" << config.err;
    else
      EXPECT_EQ(config.err, "credbox: warning: the CA path " + Trusted() + " " + noCa +
                                "; 'credbox add-ca' imports the server's CA\n")
          << c.name;
  }
  AddCa(Certificates().ca);
  RunResult config = Credbox({"supplicant-config", AddClient(), "--identity", "host01", "--domain-suffix-match",
                              "example.org"});
  EXPECT_EQ(config.exitCode, 0) << config.err;
  EXPECT_EQ(config.err, "");
}

// Names with C1 controls or bidirectional overrides are shown escaped.
TEST_F(CliTest, ListShowsTerminalControlsInNamesEscaped) {
  auto tricky = CertificateBuilder()
                    .CommonName("evil\xE2\x80\xAEgpj.exe\xC2\x9B" "2J")
                    .Key(TestKey::Ec(30))
                    .Ca()
                    .Build();
  std::string path = env_.Dir().Join("tricky.pem");
  tricky.Write(path);
  std::string id = AddCa(path);
  RunResult list = Credbox({"list"});
  EXPECT_TRUE(Contains(list.out, "evil\\u202Egpj.exe\\u009B2J")) << list.out;
  RunResult show = Credbox({"show", id});
  EXPECT_TRUE(Contains(show.out, "evil\\u202Egpj.exe\\u009B2J")) << show.out;
}

// ---------------------------------------------------------------------------
// Keys made on the controller: pending requests

// The words of a line separated by single spaces.
std::vector<std::string> Words(const std::string& line) {
  std::vector<std::string> words;
  for (size_t start = 0; start < line.size();) {
    size_t end = std::min(line.find(' ', start), line.size());
    words.push_back(line.substr(start, end - start));
    start = end + 1;
  }
  return words;
}

class PendingTest : public CliTest {
protected:
  std::string Pending() const { return store_ + "/credboxes/wireless/pending/"; }

  // credbox request; returns the identifier it printed.
  std::string Request(const std::string& requestPath, const std::vector<std::string>& more = {}) {
    std::vector<std::string> arguments = {"request", "--subject", "/CN=CLI Pending Device/O=KA Test", "-o",
                                          requestPath};
    arguments.insert(arguments.end(), more.begin(), more.end());
    RunResult result = Credbox(arguments);
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(std::count(result.out.begin(), result.out.end(), '\n'), 1) << result.out;
    return FirstLine(result.out);
  }

  // The certificate the test CA issues for the request at `requestPath`.
  std::string Issue(const std::string& requestPath, const std::string& name = "issued.pem") {
    const Pki& pki = Certificates();
    std::string certificate = env_.Dir().Join(name);
    RunResult issued = RunProgram({test_paths::kOpenssl, "x509", "-req", "-in", requestPath, "-CA", pki.ca, "-CAkey",
                                   pki.caKey, "-set_serial", "77", "-days", "30", "-copy_extensions", "copy", "-out",
                                   certificate});
    EXPECT_EQ(issued.exitCode, 0) << issued.err;
    return certificate;
  }

  std::vector<std::string> PendingIds() {
    RunResult list = Credbox({"list", "--pending", "--json"});
    EXPECT_EQ(list.exitCode, 0) << list.err;
    return Words(JsonQuery(list.out, "' '.join(r['id'] for r in d)"));
  }

  // Whether the key of a pending request reads with the password beside it.
  bool KeyReadsWithItsPassword(const std::string& id) {
    RunResult key = RunProgram({test_paths::kOpenssl, "pkey", "-in", Pending() + id + "/key.pem", "-passin",
                                "file:" + Pending() + id + "/password", "-noout"});
    return key.exitCode == 0;
  }

  std::vector<std::string> StoredClients() {
    RunResult list = Credbox({"list", "--json"});
    EXPECT_EQ(list.exitCode, 0) << list.err;
    return Words(JsonQuery(list.out, "' '.join(r['id'] for r in d if r['type'] == 'client' and r['loaded'])"));
  }

  // Runs credbox ARGUMENTS on a copy of the store as it is now (when there
  // is one), killed at its first change, then on a fresh copy killed at its
  // second, and so on, until a run makes fewer changes and finishes; calls
  // `check(at, killed)` after each run, with the copy as the fixture's
  // store. Returns the number of changes of the finished run, or -1 when
  // the runs cannot be traced here.
  long KillAtEachChange(const std::vector<std::string>& arguments, const std::function<void(long, bool)>& check) {
    std::string pristine = store_ + "-pristine";
    bool copy = Exists(store_);
    if (copy) CopyStore(store_, pristine);
    for (long at = 0;; ++at) {
      store_ = pristine + "-" + std::to_string(at);
      if (copy) CopyStore(pristine, store_);
      std::vector<std::string> command = {test_paths::kTool, "--store", store_};
      command.insert(command.end(), arguments.begin(), arguments.end());
      test::TraceResult result = test::KillProgramAtFileChange(command, {}, at);
      if (!result.traced) return -1;
      if (!result.killed) {
        EXPECT_TRUE(WIFEXITED(result.waitStatus) && WEXITSTATUS(result.waitStatus) == 0)
            << "the untouched run failed: " << result.waitStatus;
      }
      check(at, result.killed);
      if (!result.killed) return at;
    }
  }

  // A copy of the store at `from`, its hash links pointing into the copy
  // (the library makes them absolute).
  void CopyStore(const std::string& from, const std::string& to) {
    RunResult copied = RunProgram({"/bin/cp", "-a", from, to});
    ASSERT_EQ(copied.exitCode, 0) << copied.err;
    std::string trusted = to + "/credboxes/wireless/trusted/";
    for (const std::string& name : ListDirectory(trusted)) {
      char target[4096];
      ssize_t length = readlink((trusted + name).c_str(), target, sizeof target - 1);
      if (length <= 0) continue;
      std::string text(target, static_cast<size_t>(length));
      if (text.compare(0, from.size() + 1, from + "/") != 0) continue;
      ASSERT_EQ(unlink((trusted + name).c_str()), 0);
      ASSERT_EQ(symlink((to + text.substr(from.size())).c_str(), (trusted + name).c_str()), 0);
    }
  }

  // Each pending request whole, nothing hidden left: a secret that no
  // listed request holds would be orphaned. Renewal marks hold no secret.
  void ExpectWholeRequestsOnly(const std::vector<std::string>& ids, long at) {
    std::vector<std::string> names = ListDirectory(Pending());
    names.erase(std::remove_if(names.begin(), names.end(),
                               [](const std::string& name) { return name.compare(0, 8, "renewal-") == 0; }),
                names.end());
    EXPECT_EQ(names, ids) << "after a kill at change " << at;
    for (const std::string& id : ids) {
      EXPECT_EQ(ListDirectory(Pending() + id), (std::vector<std::string>{"key.pem", "password", "request.pem"}))
          << id << ", kill at change " << at;
      EXPECT_TRUE(KeyReadsWithItsPassword(id)) << id << ", kill at change " << at;
    }
  }
};

TEST_F(PendingTest, RequestKeepsTheKeyEncryptedAndImportsOnlyItsCertificate) {
  const Pki& pki = Certificates();
  std::string requestPath = env_.Dir().Join("device.csr");
  std::string id = Request(requestPath, {"--san", "DNS:device.example", "--san", "IP:192.0.2.7"});
  ASSERT_TRUE(Contains(id, "req-")) << id;
  RunResult verified = RunProgram({test_paths::kOpenssl, "req", "-in", requestPath, "-verify", "-noout", "-text"});
  EXPECT_EQ(verified.exitCode, 0) << verified.err;
  EXPECT_TRUE(Contains(verified.out, "CN = CLI Pending Device, O = KA Test")) << verified.out;
  EXPECT_TRUE(Contains(verified.out, "DNS:device.example, IP Address:192.0.2.7")) << verified.out;
  EXPECT_TRUE(Contains(verified.out, "prime256v1")) << verified.out;

  // Root-only, the key encrypted, and the password beside it.
  EXPECT_EQ(ModeOf(Pending()), 0700u);
  EXPECT_EQ(ModeOf(Pending() + id), 0700u);
  EXPECT_EQ(ListDirectory(Pending() + id), (std::vector<std::string>{"key.pem", "password", "request.pem"}));
  for (const char* file : {"key.pem", "password", "request.pem"}) EXPECT_EQ(ModeOf(Pending() + id + "/" + file), 0600u);
  std::string pendingKey = test::ReadFile(Pending() + id + "/key.pem");
  EXPECT_EQ(pendingKey.rfind("-----BEGIN ENCRYPTED PRIVATE KEY-----", 0), 0u) << pendingKey;
  EXPECT_TRUE(KeyReadsWithItsPassword(id));

  RunResult list = Credbox({"list", "--pending"});
  ASSERT_EQ(list.exitCode, 0) << list.err;
  EXPECT_TRUE(Contains(list.out, id + "  CN = CLI Pending Device, O = KA Test  ec-p256")) << list.out;

  // Another certificate, for another key: refused, the request stays.
  RunResult wrong = Credbox({"add-client", "--request", id, pki.leaf});
  EXPECT_EQ(wrong.exitCode, 6) << wrong.err;
  EXPECT_TRUE(Contains(wrong.err, "does not hold the public key of pending request " + id)) << wrong.err;
  EXPECT_EQ(PendingIds(), std::vector<std::string>{id});
  EXPECT_EQ(StoredClients(), std::vector<std::string>());

  // What a stopped import leaves goes first; a person's hidden file is
  // none of that.
  test::WriteFile(Client() + ".keep", "");
  RunResult imported = Credbox({"add-client", "--request", id, Issue(requestPath)});
  ASSERT_EQ(imported.exitCode, 0) << imported.err;
  EXPECT_TRUE(Exists(Client() + ".keep")) << imported.err;
  ASSERT_EQ(unlink((Client() + ".keep").c_str()), 0);
  std::string client = FirstLine(imported.out);
  EXPECT_TRUE(LooksLikeId(client)) << imported.out;
  EXPECT_EQ(StoredClients(), std::vector<std::string>{client});
  // The store keeps the encrypted key as it was, with its password.
  EXPECT_EQ(test::ReadFile(Client() + client + ".key.pem"), pendingKey);
  EXPECT_EQ(ListDirectory(Pending()), std::vector<std::string>()) << "the request's files stayed";
  EXPECT_EQ(Credbox({"check"}).exitCode, 0);
  RunResult again = Credbox({"add-client", "--request", id, Issue(requestPath, "again.pem")});
  EXPECT_EQ(again.exitCode, 6) << again.err;
  EXPECT_TRUE(Contains(again.err, "no pending request " + id)) << again.err;
}

TEST_F(PendingTest, RequestOnStandardOutputInJsonAndRsaAndRemoval) {
  RunResult printed = Credbox({"request", "--subject", "CN=Printed,O=KA Test", "--key", "rsa-2048"});
  ASSERT_EQ(printed.exitCode, 0) << printed.err;
  std::string id = FirstLine(printed.out);
  ASSERT_TRUE(IsPendingRequestIdText(id)) << printed.out;
  std::string pem = printed.out.substr(id.size() + 1);
  EXPECT_EQ(pem, test::ReadFile(Pending() + id + "/request.pem"));
  EXPECT_EQ(pem.rfind("-----BEGIN CERTIFICATE REQUEST-----", 0), 0u) << pem;

  RunResult json = Credbox({"request", "--subject", "/CN=As JSON", "--json"});
  ASSERT_EQ(json.exitCode, 0) << json.err;
  std::string jsonId = JsonQuery(json.out, "d['id']");
  EXPECT_EQ(JsonQuery(json.out, "d['request_pem'] == open('" + Pending() + jsonId + "/request.pem').read()"), "True");

  RunResult list = Credbox({"list", "--pending", "--json"});
  ASSERT_EQ(list.exitCode, 0) << list.err;
  EXPECT_EQ(JsonQuery(list.out, "sorted((r['subject'], r['key']) for r in d)"),
            "[('CN = As JSON', 'ec-p256'), ('CN = Printed, O = KA Test', 'rsa-2048')]");
  EXPECT_EQ(JsonQuery(list.out, "all(r['created'].endswith('Z') for r in d)"), "True");

  RunResult removed = Credbox({"remove", id});
  ASSERT_EQ(removed.exitCode, 0) << removed.err;
  EXPECT_EQ(removed.out, "removed " + id + "\n");
  EXPECT_EQ(PendingIds(), std::vector<std::string>{jsonId});
  EXPECT_FALSE(Exists(Pending() + id));
  RunResult gone = Credbox({"remove", id});
  EXPECT_EQ(gone.exitCode, 6) << gone.err;
  EXPECT_TRUE(Contains(gone.err, "no pending request " + id)) << gone.err;
}

TEST_F(PendingTest, WrongRequestArgumentsTouchNoStore) {
  const UsageCase cases[] = {
      {{"request"}, 2, nullptr, "request needs --subject DN"},
      {{"request", "--subject", "/CN=x", "--key", "dsa"}, 2, nullptr, "--key takes ec-p256, rsa-2048 or rsa-3072"},
      {{"request", "--subject", "CN"}, 2, nullptr, "--subject takes TYPE=VALUE parts"},
      {{"request", "--subject", "/XYZ=1"}, 2, nullptr, "unknown attribute type 'XYZ'"},
      {{"request", "--subject", "/CN=x", "--san", "host.example"}, 2, nullptr, "--san takes DNS:name"},
      {{"request", "--subject", "/CN=x", "extra"}, 2, nullptr, "request takes no operands"},
      {{"request", "--subject", "/CN=x", "--request", "req-0123456789abcdef"}, 2, nullptr, "does not apply to request"},
      {{"add-client", "--request", "req-0123456789abcdef", "c.pem", "k.pem"}, 2, nullptr, "--request ID CERT"},
      {{"add-client", "--request", "req-0123456789abcdef", "c.pem", "--no-password"}, 2, nullptr,
       "no --pkcs12 or password with it"},
      {{"add-client", "--request", "nonsense", "c.pem"}, 2, nullptr, "no pending request identifier"},
      {{"show", "x", "--pending"}, 2, nullptr, "--pending does not apply to show"},
      {{"add-client", "c.pem", "k.pem", "--subject", "/CN=x"}, 2, nullptr, "--subject does not apply to add-client"},
  };
  for (const UsageCase& c : cases) {
    RunResult result = Credbox(c.arguments);
    EXPECT_EQ(result.exitCode, c.exitCode) << c.arguments[0] << "\n" << result.err;
    EXPECT_TRUE(Contains(result.err, c.inErr)) << result.err;
    EXPECT_EQ(result.out, "");
  }
  EXPECT_FALSE(Exists(store_)) << "a usage error loaded the library";
}

// The client was stored, but the run ended before the request went: the
// next add-client --request finds the client and removes the request.
TEST_F(PendingTest, AnImportWhoseRequestStayedIsFinishedByTheNextOne) {
  std::string requestPath = env_.Dir().Join("device.csr");
  std::string id = Request(requestPath);
  std::string certificate = Issue(requestPath);
  RunResult stored = Credbox({"add-client", certificate, Pending() + id + "/key.pem", "--password-file",
                              Pending() + id + "/password"});
  ASSERT_EQ(stored.exitCode, 0) << stored.err;
  RunResult finished = Credbox({"add-client", "--request", id, certificate});
  ASSERT_EQ(finished.exitCode, 0) << finished.err;
  EXPECT_EQ(finished.out, stored.out) << "the stored client's identifier";
  EXPECT_TRUE(Contains(finished.err, "stored already")) << finished.err;
  EXPECT_EQ(StoredClients(), std::vector<std::string>{FirstLine(stored.out)});
  EXPECT_EQ(ListDirectory(Pending()), std::vector<std::string>());
}

// A failed -o leaves no request behind: nobody could get its certificate.
TEST_F(PendingTest, ARequestThatCannotBeWrittenIsNotKept) {
  RunResult failed = Credbox({"request", "--subject", "/CN=x", "-o", env_.Dir().Join("missing/device.csr")});
  EXPECT_EQ(failed.exitCode, 9) << failed.err;
  EXPECT_EQ(failed.out, "");
  EXPECT_EQ(ListDirectory(Pending()), std::vector<std::string>());
}
// A kill at any change a run makes to files: before and after each write,
// flush, rename and removal. Each case starts from a copy of the same store
// and checks what the kill left once the next run opened the requests.
// A kill at any change a run makes to files (PendingTest::KillAtEachChange).
class PendingKillTest : public PendingTest {};

constexpr char kNoTracing[] = "ptrace(PTRACE_TRACEME) is not available here (qemu-user does not offer it)";

TEST_F(PendingKillTest, RequestLeavesAWholeRequestOrNothing) {
  bool sawRequest = false;
  std::string requestPath = env_.Dir().Join("device.csr");
  long changes = KillAtEachChange({"request", "--subject", "/CN=Killed", "-o", requestPath}, [&](long at, bool killed) {
    std::vector<std::string> ids = Exists(Pending()) ? PendingIds() : std::vector<std::string>();
    ExpectWholeRequestsOnly(ids, at);
    EXPECT_LE(ids.size(), 1u);
    sawRequest = sawRequest || !ids.empty();
    if (!killed) {
      ASSERT_EQ(ids.size(), 1u);
      EXPECT_EQ(test::ReadFile(requestPath), test::ReadFile(Pending() + ids.front() + "/request.pem"));
    }
  });
  if (changes < 0) GTEST_SKIP() << kNoTracing;
  EXPECT_GT(changes, 10) << "too few changes seen to have killed it in the middle";
  EXPECT_TRUE(sawRequest);
}

// The request or the stored client, or both until the next import finishes;
// never neither. The next run always ends with the client stored once.
TEST_F(PendingKillTest, ImportFromARequestLosesNoKey) {
  std::string requestPath = env_.Dir().Join("device.csr");
  std::string id = Request(requestPath);
  std::string certificate = Issue(requestPath);
  long changes = KillAtEachChange({"add-client", "--request", id, certificate}, [&](long at, bool) {
    std::vector<std::string> ids = PendingIds();
    std::vector<std::string> clients = StoredClients();
    ExpectWholeRequestsOnly(ids, at);
    EXPECT_FALSE(ids.empty() && clients.empty()) << "key lost at change " << at;
    if (!ids.empty()) {
      RunResult next = Credbox({"add-client", "--request", id, certificate});
      EXPECT_EQ(next.exitCode, 0) << "after a kill at change " << at << ": " << next.err;
    }
    EXPECT_EQ(StoredClients().size(), 1u) << "after a kill at change " << at;
    EXPECT_EQ(ListDirectory(Pending()), std::vector<std::string>()) << "after a kill at change " << at;
    RunResult check = Credbox({"check"});
    EXPECT_EQ(check.exitCode, 0) << "after a kill at change " << at << ":\n" << check.out << check.err;
  });
  if (changes < 0) GTEST_SKIP() << kNoTracing;
  EXPECT_GT(changes, 10) << "too few changes seen to have killed it in the middle";
}

TEST_F(PendingKillTest, RemovalLeavesTheWholeRequestOrNothing) {
  std::string id = Request(env_.Dir().Join("device.csr"));
  long changes = KillAtEachChange({"remove", id}, [&](long at, bool killed) {
    std::vector<std::string> ids = PendingIds();
    ExpectWholeRequestsOnly(ids, at);
    if (!killed) {
      EXPECT_EQ(ids, std::vector<std::string>());
    }
  });
  if (changes < 0) GTEST_SKIP() << kNoTracing;
  EXPECT_GT(changes, 3) << "too few changes seen to have killed it in the middle";
}

// ---------------------------------------------------------------------------
// Views and choices a technician reaches for

TEST_F(CliTest, ListsByTypeAndExpiryWithTheFilesInJson) {
  const Pki& pki = Certificates();
  std::string ca = AddCa(pki.ca), soon = AddCa(pki.soonCa), expired = AddCa(pki.expiredCa);
  std::string client = AddClient();
  struct Case {
    std::vector<std::string> options;
    std::string ids;  // as Python prints the sorted list
  };
  auto sorted = [](std::vector<std::string> ids) {
    std::sort(ids.begin(), ids.end());
    std::string text;
    for (const std::string& id : ids) text += (text.empty() ? "'" : ", '") + id + "'";
    return "[" + text + "]";
  };
  const Case cases[] = {
      {{}, sorted({ca, soon, expired, client})},
      {{"--type", "ca"}, sorted({ca, soon, expired})},
      {{"--type=client"}, sorted({client})},
      {{"--expiring", "20"}, sorted({soon, expired})},
      {{"--expiring", "0"}, sorted({expired})},
      {{"--expiring", "20", "--type", "client"}, "[]"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> arguments = {"list", "--json"};
    arguments.insert(arguments.end(), c.options.begin(), c.options.end());
    RunResult list = Credbox(arguments);
    EXPECT_EQ(JsonQuery(list.out, "sorted(e['id'] for e in d)"), c.ids) << arguments.back() << list.err;
  }
  RunResult text = Credbox({"list", "--wide", "--expiring", "20"});
  EXPECT_TRUE(Contains(text.out, soon) && Contains(text.out, expired) && !Contains(text.out, ca)) << text.out;

  RunResult json = Credbox({"list", "--json", "--type", "client"});
  EXPECT_EQ(JsonQuery(json.out, "[d[0]['certificate_path'], d[0]['key_path'], d[0]['password_path']]"),
            "['" + Client() + client + ".client.pem', '" + Client() + client + ".key.pem', '" + Client() + client +
                ".password']");
  EXPECT_EQ(JsonQuery(Credbox({"list", "--json", "--type", "ca"}).out, "set(e['key_path'] for e in d)"), "{''}");
}

TEST_F(CliTest, ShowsTheKeyNamesUsagesAndConstraints) {
  auto root = CertificateBuilder().CommonName("CLI Show CA").Key(TestKey::Rsa(2048)).Ca()
                  .Extension(NID_basic_constraints, "critical,CA:TRUE,pathlen:0").Build();
  auto server = CertificateBuilder()
                    .CommonName("CLI Show Server")
                    .Key(TestKey::Ec(40))
                    .IssuedBy(root)
                    .Extension(NID_subject_alt_name, "DNS:radius.example.org,IP:192.0.2.7,email:ops@example.org")
                    .Extension(NID_ext_key_usage, "serverAuth,1.3.6.1.4.1.99999.1")
                    .Build();
  std::string rootPath = env_.Dir().Join("show-ca.pem"), serverPath = env_.Dir().Join("show-server.pem");
  std::string serverKey = env_.Dir().Join("show-server.key");
  root.Write(rootPath);
  server.Write(serverPath);
  server.Key().Write(serverKey);
  std::string ca = AddCa(rootPath);
  RunResult added = Credbox({"add-client", serverPath, serverKey, "--no-password"});
  ASSERT_EQ(added.exitCode, 0) << added.err;
  std::string plain = FirstLine(added.out), encrypted = AddClient();

  RunResult shown = Credbox({"show", plain});
  for (const char* row : {"Public key:             EC prime256v1 256 bits\n",
                          "Subject alt names:      DNS:radius.example.org, IP:192.0.2.7, email:ops@example.org\n",
                          "Extended key usage:     serverAuth, 1.3.6.1.4.1.99999.1\n",
                          "Basic constraints:      not a CA\n", "Key encrypted:          no\n"})
    EXPECT_TRUE(Contains(shown.out, row)) << row << shown.out;
  EXPECT_TRUE(Contains(Credbox({"show", encrypted}).out, "Key encrypted:          yes\n"));
  RunResult caShown = Credbox({"show", ca});
  EXPECT_TRUE(Contains(caShown.out, "Public key:             RSA 2048 bits\n")) << caShown.out;
  EXPECT_TRUE(Contains(caShown.out, "Basic constraints:      CA, path length 0\n")) << caShown.out;
  EXPECT_FALSE(Contains(caShown.out, "Key encrypted:")) << caShown.out;

  EXPECT_EQ(JsonQuery(Credbox({"show", plain, "--json"}).out,
                      "d['public_key'], d['subject_alt_names'], d['extended_key_usage'], d['basic_constraints'], "
                      "d['key_encrypted']"),
            "({'type': 'EC', 'curve': 'prime256v1', 'bits': 256}, ['DNS:radius.example.org', 'IP:192.0.2.7', "
            "'email:ops@example.org'], ['serverAuth', '1.3.6.1.4.1.99999.1'], {'ca': False, 'path_length': None}, "
            "False)");
  EXPECT_EQ(JsonQuery(Credbox({"show", ca, "--json"}).out, "d['basic_constraints'], d['key_encrypted']"),
            "({'ca': True, 'path_length': 0}, None)");
}

TEST_F(CliTest, HelpOfOneCommand) {
  struct Case {
    std::vector<std::string> arguments;
    const char* shows;
    const char* notShows;
  };
  const Case cases[] = {
      {{"help", "remove"}, "  remove ID... [--expired]\n", "  list "},
      {{"remove", "--help"}, "  remove ID... [--expired]\n", "  show "},
      {{"export", "ID", "--help"}, "  export --bundle [-o FILE]\n", "  remove "},
      {{"add-client", "--help"}, "  add-client --pkcs12 FILE", "  verify "},
      {{"help"}, "Exit status:", nullptr},
      {{"help", "help"}, "Exit status:", nullptr},
  };
  for (const Case& c : cases) {
    RunResult help = Credbox(c.arguments);
    EXPECT_EQ(help.exitCode, 0) << help.err;
    EXPECT_TRUE(Contains(help.out, c.shows)) << c.arguments[0] << "\n" << help.out;
    if (c.notShows) {
      EXPECT_FALSE(Contains(help.out, c.notShows)) << c.arguments[0] << "\n" << help.out;
    }
  }
  RunResult unknown = Credbox({"help", "frobnicate"});
  EXPECT_EQ(unknown.exitCode, 2);
  EXPECT_FALSE(Exists(store_)) << "help loaded the library";
}

TEST_F(CliTest, WaitZeroGivesUpAtOnceOnlyWhenTheLockIsHeld) {
  AddCa(Certificates().ca);
  EXPECT_EQ(Credbox({"--wait", "0", "list"}).exitCode, 0);
  LockHolder holder(store_);
  ASSERT_TRUE(holder.Held());
  RunOptions guarded;
  guarded.guardMilliseconds = 60000;
  RunResult gaveUp = Credbox({"--wait", "0", "list", "--json"}, guarded);
  EXPECT_EQ(gaveUp.exitCode, 8) << gaveUp.err;
  EXPECT_TRUE(Contains(gaveUp.err, "another process holds the store lock (--wait 0)")) << gaveUp.err;
  EXPECT_FALSE(Contains(gaveUp.err, "waiting for the store lock")) << "it waited a second first:\n" << gaveUp.err;
  EXPECT_EQ(JsonQuery(gaveUp.out, "d['error']['exit_code']"), "8");
}

// The bash completion file, run as bash runs it on TAB, with a credbox that
// the emulator runs in a cross build.
class CompletionTest : public CliTest {
protected:
  // COMPREPLY for the words, the last one being completed.
  std::vector<std::string> Complete(std::vector<std::string> words) {
    std::string program = env_.Dir().Join("credbox");
    if (!Exists(program)) {
      std::string script = "#!/bin/sh\nexec";
      for (const char* const* word = test_paths::kEmulator; *word != nullptr; ++word)
        script += std::string(" '") + *word + "'";
      test::WriteFile(program, script + " '" + test_paths::kTool + "' \"$@\"\n");
      chmod(program.c_str(), 0755);
    }
    words.insert(words.begin(), program);
    std::vector<std::string> command = {"/bin/bash", "-c",
                                        "source \"$1\"; shift; COMP_WORDS=(\"$@\"); COMP_CWORD=$(($# - 1)); "
                                        "_credbox; printf '%s\\n' \"${COMPREPLY[@]}\"",
                                        "_", test_paths::kCompletion};
    command.insert(command.end(), words.begin(), words.end());
    RunOptions options;
    options.guardMilliseconds = 60000;
    RunResult result = RunProgram(command, options);
    EXPECT_EQ(result.exitCode, 0) << result.err;
    std::vector<std::string> reply;
    for (size_t at = 0; at < result.out.size();) {
      size_t end = result.out.find('\n', at);
      if (end > at) reply.push_back(result.out.substr(at, end - at));
      at = end + 1;
    }
    std::sort(reply.begin(), reply.end());
    return reply;
  }
};

TEST_F(CompletionTest, CompletesIdentifiersAsTypedForTheStoreGiven) {
  store_ = env_.Dir().Join("odd \"store\" #1");
  std::string ca = AddCa(Certificates().ca), client = AddClient();
  auto bare = [](const std::string& id) { return id.substr(1, id.size() - 2); };
  std::vector<std::string> both = {bare(ca), bare(client)};
  std::sort(both.begin(), both.end());
  std::string quoted = "\"" + env_.Dir().Join("odd \\\"store\\\" #1") + "\"";
  std::string escaped = env_.Dir().Join("odd\\ \\\"store\\\"\\ \\#1");
  struct Case {
    std::vector<std::string> words;
    std::vector<std::string> reply;
  };
  const Case cases[] = {
      {{"--store", quoted, "show", ""}, both},
      {{"--store", escaped, "remove", bare(ca).substr(0, 12)}, {bare(ca)}},
      {{"--store", "'" + store_ + "'", "export", "{"}, {"{" + bare(std::min(ca, client)) + "}",
                                                         "{" + bare(std::max(ca, client)) + "}"}},
      {{"--store", "=", quoted, "supplicant-config", ""}, {bare(client)}},
      {{"--store=" + quoted, "show", "{" + bare(client).substr(0, 8)}, {client}},
      {{"--store", quoted, "list", "--type", ""}, {"ca", "client"}},
      {{"help", "supplicant-"}, {"supplicant-config"}},
  };
  for (const Case& c : cases) EXPECT_EQ(Complete(c.words), c.reply) << c.words[c.words.size() - 2];

  // Pending requests where remove and --request take them.
  RunResult requested = Credbox({"request", "--subject", "/CN=completion"});
  ASSERT_EQ(requested.exitCode, 0) << requested.err;
  std::string request = FirstLine(requested.out);
  EXPECT_EQ(Complete({"--store", quoted, "remove", "req-"}), std::vector<std::string>{request});
  EXPECT_EQ(Complete({"--store", quoted, "add-client", "--request", ""}), std::vector<std::string>{request});
  EXPECT_EQ(Complete({"--store", quoted, "remove", bare(client).substr(0, 12)}), std::vector<std::string>{bare(client)});

  // Nothing is made where a store was misspelt.
  std::string missing = env_.Dir().Join("missing");
  EXPECT_EQ(Complete({"--store", missing, "show", ""}), std::vector<std::string>());
  EXPECT_FALSE(Exists(missing));

  // A held lock gives no identifiers, at once (the guard is the test's).
  LockHolder holder(store_);
  ASSERT_TRUE(holder.Held());
  EXPECT_EQ(Complete({"--store", quoted, "show", ""}), std::vector<std::string>());
}

TEST_F(CliTest, VerifiesForAPurposeAndAName) {
  auto root = CertificateBuilder().CommonName("CLI Verify CA").Key(TestKey::Ec(41)).Ca().Build();
  auto intermediate =
      CertificateBuilder().CommonName("CLI Verify Intermediate").Key(TestKey::Ec(42)).IssuedBy(root).Ca().Build();
  auto server = CertificateBuilder()
                    .CommonName("CLI Verify Server")
                    .Key(TestKey::Ec(43))
                    .IssuedBy(intermediate)
                    .Extension(NID_subject_alt_name, "DNS:radius.example.org")
                    .Extension(NID_ext_key_usage, "serverAuth")
                    .Build();
  auto client = CertificateBuilder()
                    .CommonName("CLI Verify Client")
                    .Key(TestKey::Ec(44))
                    .IssuedBy(root)
                    .Extension(NID_ext_key_usage, "clientAuth")
                    .Build();
  std::string rootPath = env_.Dir().Join("v-root.pem"), chain = env_.Dir().Join("v-chain.pem");
  std::string clientPath = env_.Dir().Join("v-client.pem"), clientKey = env_.Dir().Join("v-client.key");
  root.Write(rootPath);
  test::WriteFile(chain, server.Pem() + intermediate.Pem());
  client.Write(clientPath);
  client.Key().Write(clientKey);
  AddCa(rootPath);
  RunResult added = Credbox({"add-client", clientPath, clientKey, "--no-password"});
  ASSERT_EQ(added.exitCode, 0) << added.err;
  std::string stored = FirstLine(added.out);

  struct Case {
    std::vector<std::string> arguments;
    int exitCode;
    const char* says;
  };
  const Case cases[] = {
      {{"verify", chain, "--purpose", "server", "--hostname", "radius.example.org"}, 0, "verified: "},
      {{"verify", chain, "--purpose", "client"}, 1, "not verified: unsuitable certificate purpose"},
      {{"verify", chain, "--hostname", "other.example.org"}, 1, "not verified: hostname mismatch"},
      {{"verify", stored.substr(1, 8), "--purpose", "client"}, 0, "verified: " },
      {{"verify", stored, "--purpose", "server"}, 1, "unsuitable certificate purpose"},
  };
  for (const Case& c : cases) {
    RunResult result = Credbox(c.arguments);
    EXPECT_EQ(result.exitCode, c.exitCode) << c.arguments[1] << result.out << result.err;
    EXPECT_TRUE(Contains(result.out, c.says)) << result.out << result.err;
  }
  RunResult json = Credbox({"verify", chain, "--json", "--purpose", "server"});
  EXPECT_EQ(json.exitCode, 0) << json.err;
  EXPECT_EQ(JsonQuery(json.out, "d['verified'], [e['subject_common_name'] for e in d['chain']], d['failure']"),
            "(True, ['CLI Verify Server', 'CLI Verify Intermediate', 'CLI Verify CA'], None)");
  RunResult refused = Credbox({"verify", chain, "--json", "--hostname", "x.example.org"});
  EXPECT_EQ(refused.exitCode, 1);
  EXPECT_EQ(JsonQuery(refused.out, "d['verified'], d['chain'], d['failure']['reason'], d['failure']['depth']"),
            "(False, [], 'hostname mismatch', 0)");

  // A broken intermediate is named, not skipped (which would leave the
  // leaf to verify on its own against the store).
  std::string intermediatePem = intermediate.Pem();
  intermediatePem[40] = '#';
  std::string broken = env_.Dir().Join("v-broken.pem");
  test::WriteFile(broken, server.Pem() + intermediatePem + root.Pem());
  RunResult brokenResult = Credbox({"verify", broken});
  EXPECT_EQ(brokenResult.exitCode, 6) << brokenResult.out;
  EXPECT_TRUE(Contains(brokenResult.err, "block 2 of " + broken + " (line ")) << brokenResult.err;
  EXPECT_EQ(brokenResult.out, "");
}

TEST_F(CliTest, RemovesSeveralOrTheExpiredAfterLookingAllUp) {
  const Pki& pki = Certificates();
  std::string ca = AddCa(pki.ca), soon = AddCa(pki.soonCa), expired = AddCa(pki.expiredCa);
  std::string other = AddCa(pki.otherCa);
  std::string client = AddClient();
  auto listed = [&] { return JsonQuery(Credbox({"list", "--json"}).out, "sorted(e['id'] for e in d)"); };
  std::string all = listed();

  RunResult typo = Credbox({"remove", ca, "{00000000-1111-2222-3333-444444444444}"});
  EXPECT_EQ(typo.exitCode, 17) << typo.err;
  EXPECT_EQ(typo.out, "");
  EXPECT_EQ(listed(), all) << "a later unknown identifier let an earlier one go";

  // An entry named twice is removed once.
  RunResult two = Credbox({"remove", other.substr(1, 8), client, other});
  EXPECT_EQ(two.exitCode, 0) << two.err;
  EXPECT_EQ(two.out, "removed " + other + "\nremoved " + client + "\n");
  EXPECT_FALSE(Exists(Client() + client + ".key.pem"));

  // Only what has expired, not what expires soon.
  RunResult old = Credbox({"remove", "--expired"});
  EXPECT_EQ(old.exitCode, 0) << old.err;
  EXPECT_EQ(old.out, "removed " + expired + "\n");
  EXPECT_EQ(listed(), JsonQuery("[\"" + ca + "\", \"" + soon + "\"]", "sorted(d)"));
  EXPECT_EQ(Credbox({"remove", "--expired"}).out, "no certificate has expired\n");

  // Pending requests: several at once, all looked up first; never mixed with
  // certificates.
  std::string first = FirstLine(Credbox({"request", "--subject", "/CN=first"}).out);
  std::string second = FirstLine(Credbox({"request", "--subject", "/CN=second"}).out);
  auto pending = [&] { return JsonQuery(Credbox({"list", "--pending", "--json"}).out, "sorted(e['id'] for e in d)"); };
  std::string both = pending();
  RunResult mixed = Credbox({"remove", first, ca});
  EXPECT_EQ(mixed.exitCode, 2) << mixed.err;
  EXPECT_TRUE(Contains(mixed.err, "not both at once")) << mixed.err;
  RunResult unknown = Credbox({"remove", first, "req-0000000000000000"});
  EXPECT_EQ(unknown.exitCode, 6) << unknown.err;
  EXPECT_EQ(pending(), both);
  EXPECT_EQ(listed(), JsonQuery("[\"" + ca + "\", \"" + soon + "\"]", "sorted(d)"));
  RunResult requests = Credbox({"remove", second, first, second});
  EXPECT_EQ(requests.exitCode, 0) << requests.err;
  EXPECT_EQ(requests.out, "removed " + second + "\nremoved " + first + "\n");
  EXPECT_EQ(pending(), "[]");
}

TEST_F(CliTest, ExportsTheTrustBundleAndAClientAsPkcs12IntoAFile) {
  const Pki& pki = Certificates();
  ASSERT_NE(test_paths::kOpenssl[0], '\0');
  std::string ca = AddCa(pki.ca);
  AddCa(pki.otherCa);
  std::string client = AddClient();

  RunResult bundle = Credbox({"export", "--bundle"});
  ASSERT_EQ(bundle.exitCode, 0) << bundle.err;
  EXPECT_EQ(bundle.out.size(), pki.caPem.size() + test::ReadFile(pki.otherCa).size());
  EXPECT_TRUE(Contains(bundle.out, pki.caPem)) << bundle.out;

  // -o replaces the file whole; a bundle with a key is 0600 whatever the
  // umask, a certificate follows the umask as a redirect would.
  std::string target = env_.Dir().Join("out.p12");
  test::WriteFile(target, "old contents");
  ASSERT_EQ(chmod(target.c_str(), 0644), 0);
  std::string exportPassword = env_.Dir().Join("export.password");
  test::WriteTextFile(exportPassword, "export secret\n");
  RunResult exported = Credbox({"export", client.substr(1, 8), "--pkcs12", "--password-file", exportPassword,
                                "-o", target});
  ASSERT_EQ(exported.exitCode, 0) << exported.err;
  EXPECT_EQ(exported.out, "");
  struct stat status;
  ASSERT_EQ(stat(target.c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0600u);
  RunResult read = RunProgram({test_paths::kOpenssl, "pkcs12", "-in", target, "-passin", "file:" + exportPassword,
                               "-nodes"});
  EXPECT_EQ(read.exitCode, 0) << read.err;
  EXPECT_TRUE(Contains(read.out, "subject=CN = CLI Test Device")) << read.out;
  EXPECT_TRUE(Contains(read.out, "-----BEGIN PRIVATE KEY-----")) << read.out;
  RunResult wrong = RunProgram({test_paths::kOpenssl, "pkcs12", "-in", target, "-passin", "pass:" +
                                std::string(kKeyPassword), "-nodes"});
  EXPECT_NE(wrong.exitCode, 0) << "the bundle is under the key's stored password";
  // Made as OpenSSL 1.0 made bundles, which its readers take.
  RunResult info = RunProgram({test_paths::kOpenssl, "pkcs12", "-info", "-noout", "-in", target, "-passin",
                               "file:" + exportPassword});
  EXPECT_TRUE(Contains(info.err, "MAC: sha1, Iteration 2048")) << info.err;
  EXPECT_TRUE(Contains(info.err, "PKCS7 Encrypted data: pbeWithSHA1And3-KeyTripleDES-CBC")) << info.err;
  EXPECT_TRUE(Contains(info.err, "Shrouded Keybag: pbeWithSHA1And3-KeyTripleDES-CBC, Iteration 2048")) << info.err;

  // A client stored with its chain takes the chain into the bundle.
  auto root = CertificateBuilder().CommonName("CLI Export Root").Key(TestKey::Ec(47)).Ca().Build();
  auto chained = CertificateBuilder().CommonName("CLI Export Chained").Key(TestKey::Ec(48)).IssuedBy(root).Build();
  std::string chainPath = env_.Dir().Join("chained.pem"), chainKey = env_.Dir().Join("chained.key");
  test::WriteFile(chainPath, chained.Pem() + root.Pem());
  chained.Key().Write(chainKey);
  RunResult addedChain = Credbox({"add-client", chainPath, chainKey, "--no-password"});
  ASSERT_EQ(addedChain.exitCode, 0) << addedChain.err;
  std::string withChain = env_.Dir().Join("chained.p12");
  ASSERT_EQ(Credbox({"export", FirstLine(addedChain.out), "--pkcs12", "--password-file", exportPassword, "-o",
                     withChain}).exitCode, 0);
  RunResult cas = RunProgram({test_paths::kOpenssl, "pkcs12", "-in", withChain, "-passin", "file:" + exportPassword,
                              "-nokeys", "-cacerts"});
  EXPECT_EQ(cas.exitCode, 0) << cas.err;
  EXPECT_TRUE(Contains(cas.out, "subject=CN = CLI Export Root")) << cas.out;
  EXPECT_FALSE(Contains(cas.out, "CLI Export Chained")) << cas.out;

  std::string pem = env_.Dir().Join("ca-out.pem");
  RunResult certificate = Credbox({"export", client, "-o", pem});
  ASSERT_EQ(certificate.exitCode, 0) << certificate.err;
  ASSERT_EQ(stat(pem.c_str(), &status), 0);
  mode_t mask = umask(0);
  umask(mask);
  EXPECT_EQ(status.st_mode & 0777, 0666u & ~static_cast<unsigned>(mask));

  struct Refusal {
    std::vector<std::string> arguments;
    int exitCode;
    std::string says;
  };
  std::string missingDirectory = env_.Dir().Join("no/such/dir/out.p12");
  const Refusal refusals[] = {
      {{"export", client, "--pkcs12", "--no-password", "-o", target}, 2, "needs a password"},
      {{"export", ca, "--pkcs12", "--password-file", exportPassword, "-o", target}, 2, "is a CA certificate"},
      {{"export", client, "--pkcs12", "--password-file", exportPassword, "-o", missingDirectory}, 9,
       "cannot write " + missingDirectory + ": No such file or directory"},
  };
  for (const Refusal& c : refusals) {
    RunResult result = Credbox(c.arguments);
    EXPECT_EQ(result.exitCode, c.exitCode) << result.err;
    EXPECT_TRUE(Contains(result.err, c.says)) << result.err;
  }
  RunResult still = RunProgram({test_paths::kOpenssl, "pkcs12", "-in", target, "-passin", "file:" + exportPassword,
                                "-nodes"});
  EXPECT_EQ(still.exitCode, 0) << "a refused export touched the file";
  std::vector<std::string> left = ListDirectory(env_.Dir().Path());
  EXPECT_EQ(std::count_if(left.begin(), left.end(),
                          [](const std::string& name) { return Contains(name, ".credbox-"); }),
            0);
}

// Enrollment over CMP, with openssl cmp's mock server as the peer

// A program beside the test, its output in a file, ended with SIGKILL and
// waited for when the object goes.
class BackgroundProgram {
public:
  // Starts `command` and waits (a guard, not a speed requirement) until its
  // output shows `ready`.
  BackgroundProgram(const std::vector<std::string>& command, const std::string& logPath, const std::string& ready)
      : log_(logPath) {
    std::vector<std::string> words = command;
    std::vector<char*> argv;
    for (std::string& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    std::fflush(nullptr);
    pid_ = fork();
    if (pid_ < 0) throw std::runtime_error("fork");
    if (pid_ == 0) {
      int file = open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      int null = open("/dev/null", O_RDONLY);
      if (file < 0 || null < 0 || dup2(null, 0) < 0 || dup2(file, 1) < 0 || dup2(file, 2) < 0) _exit(126);
      execv(argv[0], argv.data());
      _exit(127);
    }
    for (int waited = 0; waited < kGuardMilliseconds && !ready_; waited += 10) {
      ready_ = Contains(Exists(log_) ? test::ReadFile(log_) : std::string(), ready);
      int status = 0;
      if (!ready_ && waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        break;
      }
      if (!ready_) usleep(10000);
    }
  }
  ~BackgroundProgram() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    while (waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
  BackgroundProgram(const BackgroundProgram&) = delete;
  BackgroundProgram& operator=(const BackgroundProgram&) = delete;

  bool Ready() const { return ready_; }
  std::string Output() const { return Exists(log_) ? test::ReadFile(log_) : std::string(); }

private:
  std::string log_;
  pid_t pid_ = -1;
  bool ready_ = false;
};

constexpr char kCmpPort[] = "18080";
constexpr char kCmpServer[] = "http://127.0.0.1:18080/";
constexpr char kCmpReference[] = "device-7";
constexpr char kCmpSecret[] = "Enrollment s3cret";

// The mock server's identities: one the store's CA issued, one a stranger's.
struct CmpPki {
  test::TempDir dir;
  std::string serverCertificate, serverKey, strangerCertificate, strangerKey, strangerCa, strangerCaKey;
  CmpPki() {
    const Pki& pki = Certificates();
    serverCertificate = pki.leaf;
    serverKey = pki.otherKey;
    auto strangerRoot = CertificateBuilder().CommonName("CMP Stranger CA").Key(TestKey::Ec(31)).Ca().Build();
    auto stranger = CertificateBuilder().CommonName("CMP Stranger Server").Key(TestKey::Ec(32)).IssuedBy(strangerRoot).Build();
    strangerCa = dir.Join("stranger-ca.pem");
    strangerRoot.Write(strangerCa);
    strangerCaKey = dir.Join("stranger-ca.key.pem");
    strangerRoot.Key().Write(strangerCaKey);
    strangerCertificate = dir.Join("stranger-server.pem");
    stranger.Write(strangerCertificate);
    strangerKey = dir.Join("stranger-server.key.pem");
    stranger.Key().Write(strangerKey);
  }
};

const CmpPki& CmpCertificates() {
  static const CmpPki pki;
  return pki;
}

class EnrollTest : public PendingTest {
protected:
  void SetUp() override {
    if (!test::EnterPrivateNetworkNamespace()) GTEST_SKIP() << "no network namespace of the test's own here";
    secretFile_ = env_.Dir().Join("cmp.secret");
    test::WriteTextFile(secretFile_, std::string(kCmpSecret) + "\n");
  }

  // How the mock server protects its answers: PBM with the secret, or a
  // signature with the certificate the store's CA issued it, or with a
  // stranger's; signing, it trusts the store's CA for signed requests.
  enum class Protection { kSecret, kSigned, kSignedByStranger };

  // The mock server, answering every request with `response`.
  std::unique_ptr<BackgroundProgram> StartServer(const std::string& response, Protection protection,
                                                 const std::vector<std::string>& more = {}) {
    const CmpPki& cmp = CmpCertificates();
    std::vector<std::string> command = {test_paths::kOpenssl, "cmp", "-port", kCmpPort, "-rsp_cert", response};
    if (protection == Protection::kSecret) {
      command.insert(command.end(), {"-srv_ref", kCmpReference, "-srv_secret", std::string("pass:") + kCmpSecret});
    } else {
      bool stranger = protection == Protection::kSignedByStranger;
      command.insert(command.end(), {"-srv_cert", stranger ? cmp.strangerCertificate : cmp.serverCertificate,
                                     "-srv_key", stranger ? cmp.strangerKey : cmp.serverKey, "-srv_trusted",
                                     Certificates().ca});
    }
    command.insert(command.end(), more.begin(), more.end());
    auto server = std::make_unique<BackgroundProgram>(command, env_.Dir().Join("cmp-server.log"), "ACCEPT");
    EXPECT_TRUE(server->Ready()) << server->Output();
    return server;
  }

  std::vector<std::string> WithSecret(std::vector<std::string> arguments) const {
    arguments.insert(arguments.end(), {"--server", kCmpServer, "--secret", secretFile_, "--reference", kCmpReference});
    return arguments;
  }

  // A stored client of the store's CA, and a pending request with the
  // certificate that CA issued for it.
  struct Renewal {
    std::string old, id, issued;
  };
  // One `renew --due` on a copy of the store as a kill left it: a renewal
  // that got as far as its mark is finished (the old client removed, --exec
  // run once), none is renewed twice, and one client stays, the new one
  // when it was stored or marked, else the old one. No client is due within
  // 0 days, so nothing but the finishing needs a server.
  void ExpectOneDueRunFinishes(const std::string& old, const std::vector<std::string>& clients, long at) {
    bool marked = Exists(Pending() + "renewal-" + old);
    std::string fresh;
    for (const std::string& client : clients) {
      if (client != old) fresh = client;
    }
    std::string killed = store_;
    store_ = killed + "-due";
    CopyStore(killed, store_);
    std::string hook = env_.Dir().Join("hook-" + std::to_string(at) + ".txt");
    RunResult due = Credbox({"renew", "--due", "0", "--server", "http://127.0.0.1:18081/", "--request-type", "cr",
                             "--timeout", "1", "--exec", "echo \"$CREDBOX_OLD_ID $CREDBOX_NEW_ID\" >> '" + hook + "'"});
    EXPECT_EQ(due.exitCode, 0) << "after a kill at change " << at << ": " << due.err;
    std::vector<std::string> after = StoredClients();
    if (after.size() == 1u) {
      // Marked but not imported: the next run imports it, under an id not known here.
      std::string expected = !fresh.empty() ? fresh : marked ? after[0] : old;
      EXPECT_EQ(after[0], expected) << "after a kill at change " << at;
      if (marked) {
        EXPECT_NE(after[0], old) << "after a kill at change " << at;
        EXPECT_EQ(test::ReadFile(hook), old + " " + after[0] + "\n") << "after a kill at change " << at;
      } else {
        EXPECT_FALSE(Exists(hook)) << "after a kill at change " << at;
      }
    } else {
      ADD_FAILURE() << "after a kill at change " << at << " and renew --due: " << after.size() << " clients\n"
                    << due.out << due.err;
    }
    EXPECT_FALSE(Exists(Pending() + "renewal-" + old)) << "after a kill at change " << at;
    ExpectWholeRequestsOnly(PendingIds(), at);
    EXPECT_EQ(Credbox({"check"}).exitCode, 0) << "after a kill at change " << at;
    store_ = killed;
  }

  Renewal PrepareRenewal() {
    AddCa(Certificates().ca);
    Renewal renewal;
    renewal.old = AddClient();
    std::string requestPath = env_.Dir().Join("renewal.csr");
    renewal.id = Request(requestPath);
    renewal.issued = Issue(requestPath);
    return renewal;
  }

  std::string secretFile_;
};

struct EnrollCase {
  const char* name;
  bool signedByClient;   // --cert with the stored client, else --secret
  const char* type;      // --request-type, or null for the default
  bool storeCa;          // the store trusts the CA, else --server-ca gives it
};

TEST_F(EnrollTest, EnrollsAPendingKeyWithASecretOrSignedByAStoredClient) {
  const Pki& pki = Certificates();
  const EnrollCase cases[] = {
      {"ir with a secret", false, nullptr, true},
      {"p10cr with a secret", false, "p10cr", true},
      {"cr signed by a stored client", true, nullptr, true},
      {"p10cr signed by a stored client", true, "p10cr", true},
      {"ir with a secret, the CA from --server-ca", false, "ir", false},
  };
  for (const EnrollCase& c : cases) {
    SCOPED_TRACE(c.name);
    store_ = env_.Dir().Join(std::string("store-") + std::to_string(&c - cases));
    if (c.storeCa) AddCa(pki.ca);
    std::string signer = c.signedByClient ? AddClient() : std::string();
    std::string requestPath = env_.Dir().Join("enroll.csr");
    std::string id = Request(requestPath);
    std::string issued = Issue(requestPath);
    auto server = StartServer(issued, c.signedByClient ? Protection::kSigned : Protection::kSecret);
    std::vector<std::string> arguments = {"enroll", "--request", id};
    if (c.signedByClient)
      arguments.insert(arguments.end(), {"--server", kCmpServer, "--cert", signer});
    else
      arguments = WithSecret(arguments);
    if (c.type) arguments.insert(arguments.end(), {"--request-type", c.type});
    if (!c.storeCa) arguments.insert(arguments.end(), {"--server-ca", pki.ca});
    RunResult enrolled = Credbox(arguments);
    ASSERT_EQ(enrolled.exitCode, 0) << enrolled.err << server->Output();
    std::string client = FirstLine(enrolled.out);
    EXPECT_TRUE(LooksLikeId(client)) << enrolled.out;
    EXPECT_EQ(test::ReadFile(Client() + client + ".client.pem"), test::ReadFile(issued));
    EXPECT_EQ(PendingIds(), std::vector<std::string>());
    EXPECT_EQ(Credbox({"check"}).exitCode, 0);
  }
}

// Each failure names what failed, and the key stays pending with nothing
// stored; a new key (--subject) is pending as well after a failure.
TEST_F(EnrollTest, SaysWhatFailedAndKeepsTheKeyPending) {
  const Pki& pki = Certificates();
  const CmpPki& cmp = CmpCertificates();
  (void)cmp;
  AddCa(pki.ca);
  std::string storedClient = AddClient();
  std::string requestPath = env_.Dir().Join("enroll.csr");
  std::string id = Request(requestPath);
  std::string issued = Issue(requestPath);
  // The request's key, certified by a CA the store does not trust.
  std::string strangerIssued = env_.Dir().Join("stranger-issued.pem");
  ASSERT_EQ(RunProgram({test_paths::kOpenssl, "x509", "-req", "-in", requestPath, "-CA", cmp.strangerCa, "-CAkey",
                        cmp.strangerCaKey, "-set_serial", "78", "-days", "30", "-out", strangerIssued})
                .exitCode,
            0);
  std::string wrongSecret = env_.Dir().Join("wrong.secret");
  test::WriteTextFile(wrongSecret, "not the secret\n");

  struct Case {
    const char* name;
    std::string response;
    Protection protection;
    std::vector<std::string> serverOptions;
    std::vector<std::string> enrollOptions;
    const char* inErr;
  };
  const std::vector<Case> cases = {
      {"a wrong secret", issued, Protection::kSecret, {},
       {"--server", kCmpServer, "--secret", wrongSecret, "--reference", kCmpReference}, "protection: "},
      {"a rejection", issued, Protection::kSecret, {"-pkistatus", "2", "-failure", "2", "-statusstring", "not on the list"},
       WithSecret({}), "rejected: the server rejected the request: PKIStatus: rejection"},
      {"a server the store does not trust", issued, Protection::kSignedByStranger, {},
       {"--server", kCmpServer, "--cert", storedClient}, "protection: "},
      {"a certificate for another key", pki.leaf, Protection::kSecret, {}, WithSecret({}),
       "mismatch: the issued certificate is not acceptable"},
      {"a certificate the store's CAs do not issue", strangerIssued, Protection::kSecret, {}, WithSecret({}),
       "mismatch: the issued certificate is not acceptable"},
      // A key update is answered with the certificate given, which holds
      // the old key: OpenSSL's client refuses it.
      {"a key update answered with the old key", pki.client, Protection::kSigned, {},
       {"--server", kCmpServer, "--cert", storedClient, "--request-type", "kur"},
       "public key in new certificate does not match our enrollment key"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<BackgroundProgram> server = StartServer(c.response, c.protection, c.serverOptions);
    std::vector<std::string> arguments = {"enroll", "--request", id};
    arguments.insert(arguments.end(), c.enrollOptions.begin(), c.enrollOptions.end());
    RunResult failed = Credbox(arguments);
    EXPECT_EQ(failed.exitCode, 22) << failed.err;
    EXPECT_TRUE(Contains(failed.err, c.inErr)) << failed.err << server->Output();
    EXPECT_TRUE(Contains(failed.err, "the key waits as pending request " + id)) << failed.err;
    EXPECT_EQ(PendingIds(), std::vector<std::string>{id});
    EXPECT_TRUE(KeyReadsWithItsPassword(id));
    EXPECT_EQ(StoredClients(), std::vector<std::string>{storedClient});
  }

  // A server that takes the connection and never answers; and a new key
  // made for the run, which stays pending after the failure.
  int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  int reuse = 1;  // the mock server's port, in TIME_WAIT after its last answer
  ASSERT_EQ(setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse), 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(std::atoi(kCmpPort)));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << std::strerror(errno);
  ASSERT_EQ(listen(listener, 4), 0);
  RunResult silent = Credbox(WithSecret({"enroll", "--subject", "/CN=Silent Server", "--timeout", "1"}));
  close(listener);
  EXPECT_EQ(silent.exitCode, 22) << silent.err;
  EXPECT_TRUE(Contains(silent.err, "network: no answer from the server")) << silent.err;
  std::vector<std::string> ids = PendingIds();
  ASSERT_EQ(ids.size(), 2u);
  std::string fresh = ids[0] == id ? ids[1] : ids[0];
  EXPECT_TRUE(Contains(silent.err, "the key waits as pending request " + fresh)) << silent.err;
  EXPECT_TRUE(KeyReadsWithItsPassword(fresh));
}

// A renewal signed with the current client: the new client is stored, the
// old one removed, and --exec learns both identifiers.
TEST_F(EnrollTest, RenewsAClientWithANewKeyAndRemovesTheOldOne) {
  auto [old, id, issued] = PrepareRenewal();
  auto server = StartServer(issued, Protection::kSigned);
  std::string hookOutput = env_.Dir().Join("hook.txt");
  RunResult renewed = Credbox({"renew", old, "--server", kCmpServer, "--request-type", "cr", "--request", id,
                               "--exec", "echo \"$CREDBOX_OLD_ID $CREDBOX_NEW_ID\" > '" + hookOutput + "'"});
  ASSERT_EQ(renewed.exitCode, 0) << renewed.err << server->Output();
  std::string fresh = FirstLine(renewed.out);
  EXPECT_TRUE(LooksLikeId(fresh)) << renewed.out;
  EXPECT_EQ(StoredClients(), std::vector<std::string>{fresh});
  EXPECT_EQ(test::ReadFile(Client() + fresh + ".client.pem"), test::ReadFile(issued));
  EXPECT_FALSE(Exists(Client() + old + ".client.pem"));
  EXPECT_EQ(test::ReadFile(hookOutput), old + " " + fresh + "\n");
  EXPECT_EQ(PendingIds(), std::vector<std::string>());
  EXPECT_EQ(Credbox({"check"}).exitCode, 0);
}

// A key update is answered with the certificate the mock server was given,
// which holds the old key; OpenSSL refuses it, and the tool says so.
TEST_F(EnrollTest, AKeyUpdateAnsweredWithTheOldKeyKeepsTheOldClient) {
  const Pki& pki = Certificates();
  AddCa(pki.ca);
  std::string old = AddClient();
  auto server = StartServer(pki.client, Protection::kSigned);
  RunResult refused = Credbox({"renew", old, "--server", kCmpServer});
  EXPECT_EQ(refused.exitCode, 22) << refused.err;
  EXPECT_TRUE(Contains(refused.err, old + ": the server answered the key update with a certificate for another key"))
      << refused.err;
  EXPECT_EQ(StoredClients(), std::vector<std::string>{old});
  std::vector<std::string> ids = PendingIds();
  ASSERT_EQ(ids.size(), 1u) << "the new key is kept";
  EXPECT_TRUE(Contains(refused.err, "the key waits as pending request " + ids[0])) << refused.err;
}

// --due picks the clients that end within DAYS: none within 0 days (the
// server is not even asked), the stored one within 100000; that renewal
// fails here without a server, and the client stays.
TEST_F(EnrollTest, RenewsOnlyTheClientsThatAreDue) {
  const Pki& pki = Certificates();
  AddCa(pki.ca);
  std::string old = AddClient();
  RunResult none = Credbox({"renew", "--due", "0", "--server", kCmpServer, "--timeout", "1"});
  EXPECT_EQ(none.exitCode, 0) << none.err;
  EXPECT_EQ(none.out + none.err, "");
  EXPECT_FALSE(Exists(Pending()) && !ListDirectory(Pending()).empty());
  RunResult due = Credbox({"renew", "--due", "100000", "--server", kCmpServer, "--timeout", "1"});
  EXPECT_EQ(due.exitCode, 22) << due.err;
  EXPECT_TRUE(Contains(due.err, old + ": network: ")) << due.err;
  EXPECT_EQ(StoredClients(), std::vector<std::string>{old});
}

// A renewal killed at any change: the old client or the new one is stored
// at every moment, the pending key is whole while it is needed, a renew
// --due after the kill finishes a marked renewal instead of renewing the
// old client again, and a run after the kill finishes the renewal.
TEST_F(EnrollTest, ARenewalKilledAtAnyChangeLeavesAClient) {
  // Plain names, not structured bindings: lambdas capture those only from
  // C++20 on.
  Renewal renewal = PrepareRenewal();
  const std::string& old = renewal.old;
  const std::string& id = renewal.id;
  const std::string& issued = renewal.issued;
  auto server = StartServer(issued, Protection::kSigned);
  std::vector<std::string> renew = {"renew", old, "--server", kCmpServer, "--request-type", "cr", "--request", id};
  long changes = KillAtEachChange(renew, [&](long at, bool killed) {
    std::vector<std::string> clients = StoredClients();
    std::vector<std::string> ids = PendingIds();
    ExpectWholeRequestsOnly(ids, at);
    bool oldStored = std::find(clients.begin(), clients.end(), old) != clients.end();
    EXPECT_TRUE(oldStored || clients.size() == 1) << "after a kill at change " << at;
    EXPECT_TRUE(!ids.empty() || clients.size() == (oldStored ? 2u : 1u)) << "new key lost at change " << at;
    ExpectOneDueRunFinishes(old, clients, at);
    if (!ids.empty() && oldStored) {
      RunResult again = Credbox(renew);
      EXPECT_EQ(again.exitCode, 0) << "after a kill at change " << at << ": " << again.err;
    }
    if (!killed) {
      EXPECT_EQ(clients.size(), 1u);
      EXPECT_FALSE(oldStored);
    }
    // What a stopped import or removal left, the store finished.
    RunResult check = Credbox({"check"});
    EXPECT_EQ(check.exitCode, 0) << "after a kill at change " << at << ":\n" << check.out << check.err;
    EXPECT_EQ(PendingIds(), std::vector<std::string>()) << "after a kill at change " << at;
  });
  if (changes < 0) GTEST_SKIP() << kNoTracing;
  EXPECT_GT(changes, 10) << "too few changes seen to have killed it in the middle";
}
}  // namespace
}  // namespace ka::credbox::cli
