// The store as programs that our tests did not write see it: the openssl
// command-line tool verifies against the trusted directory and runs a TLS
// handshake with a stored client certificate, key and password.
//
// The tool is a program of the machine that runs the tests (under qemu too,
// where it runs natively); without it the tests are skipped.
#include <cerrno>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "store/certificate_repository.h"
#include "store/store_status.h"
#include "store/store_test_support.h"
#include "tests/support/capture_stdout.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_certificates.h"

namespace ka::credbox {
namespace {

using namespace test_support;
using tav::Guid;
using Clock = std::chrono::steady_clock;

constexpr auto kProgramTimeLimit = std::chrono::seconds(60);

// A program started with its output (both streams) into a file; killed when
// it is still running at the end. Its standard input is /dev/null, or with
// `openInput` a pipe that stays open (a server that sees the end of its
// input stops serving).
class Program {
public:
  Program(const std::vector<std::string>& argv, std::string outputPath, bool openInput = false)
      : outputPath_(std::move(outputPath)) {
    int input[2] = {-1, -1};
    if (openInput && pipe2(input, O_CLOEXEC) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      int in = openInput ? input[0] : open("/dev/null", O_RDONLY);
      int out = open(outputPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (in < 0 || out < 0 || dup2(in, 0) < 0 || dup2(out, 1) < 0 || dup2(out, 2) < 0) _exit(126);
      std::vector<char*> args;
      for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
      args.push_back(nullptr);
      execvp(args[0], args.data());
      _exit(127);
    }
    if (openInput) {
      close(input[0]);
      input_ = input[1];
    }
  }
  ~Program() {
    if (pid_ > 0 && !exited_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (input_ >= 0) close(input_);
  }
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  // Waits until the program exits, at most until the time limit; its exit
  // code, or -1 when it had to be killed or did not exit normally.
  int Wait() {
    auto deadline = Clock::now() + kProgramTimeLimit;
    while (!exited_) {
      int status = 0;
      pid_t done = waitpid(pid_, &status, WNOHANG);
      if (done == pid_) {
        exited_ = true;
        exitCode_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      } else if (Clock::now() > deadline) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        exited_ = true;
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
    return exitCode_;
  }

  std::string Output() const {
    try {
      return test::ReadFile(outputPath_);
    } catch (...) {
      return std::string();
    }
  }

  // Waits until the output holds `prefix` followed by digits; the digits,
  // or empty after the time limit or when the program exited first.
  std::string WaitForNumberAfter(const std::string& prefix) {
    auto deadline = Clock::now() + kProgramTimeLimit;
    while (Clock::now() < deadline) {
      std::string output = Output();
      size_t at = output.find(prefix);
      if (at != std::string::npos) {
        size_t first = at + prefix.size();
        size_t last = output.find_first_not_of("0123456789", first);
        if (last != std::string::npos && last > first) return output.substr(first, last - first);
      }
      if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
        exited_ = true;
        return std::string();
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return std::string();
  }

private:
  std::string outputPath_;
  int input_ = -1;
  pid_t pid_ = -1;
  bool exited_ = false;
  int exitCode_ = -1;
};

bool HaveOpensslTool() {
  test::TempDir dir;
  Program version({"openssl", "version"}, dir.Join("out"));
  return version.Wait() == 0;
}

class OpensslInteropTest : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    ProcessStore::Instance();
    sources_ = new test::TempDir();
    set_ = new test::TestCertificateSet(sources_->Path());
    tool_ = HaveOpensslTool();
  }
  static void TearDownTestSuite() {
    delete set_;
    delete sources_;
  }
  void SetUp() override {
    if (!tool_) GTEST_SKIP() << "the openssl command-line tool cannot be run here";
    ProcessStore::Instance().Clear();
  }

  static const test::TestCertificateSet& Set() { return *set_; }
  static std::string Source(const std::string& name) { return sources_->Join(name); }

  static int Verify(const std::string& certificate, std::string* output) {
    Program verify({"openssl", "verify", "-no-CAfile", "-no-CAstore", "-CApath", ProcessStore::Instance().Trusted(),
                    certificate},
                   Source("verify.out"));
    int code = verify.Wait();
    *output = verify.Output();
    return code;
  }

private:
  static test::TempDir* sources_;
  static test::TestCertificateSet* set_;
  static bool tool_;
};

test::TempDir* OpensslInteropTest::sources_ = nullptr;
test::TestCertificateSet* OpensslInteropTest::set_ = nullptr;
bool OpensslInteropTest::tool_ = false;

TEST_F(OpensslInteropTest, VerifyAcceptsALeafOfAnImportedCaUntilItIsRemoved) {
  Repository repository = OpenRepository();
  // Imported from DER: the store keeps it in OpenSSL's trusted-certificate
  // form, which the hash directory lookup reads too.
  for (const std::string* source : {&Set().rootCaDer, &Set().rootCaPem}) {
    Guid id;
    test::CaptureStdout capture;
    ASSERT_EQ(repository->AddTrustedCertificate(N(*source), id), kStatusOk);
    ASSERT_EQ(capture.Finish(), "");

    std::string output;
    EXPECT_EQ(Verify(Set().leafPem, &output), 0) << output;
    EXPECT_NE(output.find(Set().leafPem + ": OK"), std::string::npos) << output;

    ASSERT_EQ(repository->RemoveCertificate(id), kStatusOk);
    EXPECT_NE(Verify(Set().leafPem, &output), 0) << output;
    EXPECT_NE(output.find("unable to get local issuer certificate"), std::string::npos) << output;
  }
}

TEST_F(OpensslInteropTest, TlsHandshakeWithAStoredClientCertificate) {
  Repository repository = OpenRepository();
  Guid ca;
  Guid client;
  {
    test::CaptureStdout capture;
    ASSERT_EQ(repository->AddTrustedCertificate(N(Set().rootCaPem), ca), kStatusOk);
    const test::ClientFiles& files = Set().clientEncryptedFiles;
    ASSERT_EQ(repository->AddClientCertificate(N(files.certificate), N(files.key), N(files.password), client),
              kStatusOk);
    ASSERT_EQ(capture.Finish(), "");
  }
  const std::string& trusted = ProcessStore::Instance().Trusted();
  std::string stored = ProcessStore::Instance().Client() + IdText(client);

  Program server({"openssl", "s_server", "-accept", "127.0.0.1:0", "-naccept", "1", "-cert", Set().leafPem, "-key",
                  Set().leafKeyPem, "-Verify", "1", "-verify_return_error", "-no-CAfile", "-no-CAstore", "-CApath",
                  trusted},
                 Source("server.out"), true);
  std::string port = server.WaitForNumberAfter("ACCEPT 127.0.0.1:");
  ASSERT_FALSE(port.empty()) << server.Output();

  Program clientProgram({"openssl", "s_client", "-connect", "127.0.0.1:" + port, "-brief", "-cert",
                         stored + ".client.pem", "-key", stored + ".key.pem", "-pass", "file:" + stored + ".password",
                         "-verify_return_error", "-no-CAfile", "-no-CAstore", "-CApath", trusted},
                        Source("client.out"));
  EXPECT_EQ(clientProgram.Wait(), 0) << clientProgram.Output();
  EXPECT_NE(clientProgram.Output().find("CONNECTION ESTABLISHED"), std::string::npos) << clientProgram.Output();
  EXPECT_NE(clientProgram.Output().find("Verification: OK"), std::string::npos) << clientProgram.Output();
  EXPECT_EQ(server.Wait(), 0) << server.Output();
  // The server saw and accepted the client's certificate.
  EXPECT_NE(server.Output().find("KA Test Client Encrypted"), std::string::npos) << server.Output();
}

}  // namespace
}  // namespace ka::credbox
