#include "store/trusted_links.h"

#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "store/certificate_info.h"
#include "store/store_status.h"
#include "store/store_test_support.h"
#include "tests/support/capture_stdout.h"
#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_certificates.h"

namespace ka::credbox {
namespace {

using test_support::LinkTarget;
using test_support::ListNames;
using test_support::N;
using tav::RefCountedPtr;

std::string HashLink(uint32_t hash, unsigned counter) {
  char name[20];
  std::snprintf(name, sizeof name, "%08x.%u", hash, counter);
  return name;
}

// A trusted directory holding two stored CAs with one subject, and a client
// certificate that is loaded but must never be linked.
class TrustedLinksTest : public ::testing::Test {
protected:
  void SetUp() override {
    directory_ = dir_.Join("trusted/");
    ASSERT_EQ(mkdir(directory_.c_str(), 0755), 0);
    first_ = Store(twinFirst_, "{00000000-0000-1000-8000-000000000001}");
    second_ = Store(twinSecond_, "{00000000-0000-1000-8000-000000000002}");

    std::string client = dir_.Join("client.pem");
    std::string key = dir_.Join("client.key.pem");
    client_.Write(client);
    client_.Key().Write(key);
    RefCountedPtr<ICertificateInfo> info(new tCertificateInfo());
    ASSERT_EQ(info->LoadForImport(N(client), N(key), ""), kStatusOk);
    list_.push_back(info);
  }

  std::string Store(const test::TestCertificate& ca, const std::string& id) {
    std::string path = directory_ + id + ".ca.pem";
    ca.Write(path);
    RefCountedPtr<ICertificateInfo> info(new tCertificateInfo());
    EXPECT_EQ(info->LoadFromStore(N(path), "", ""), kStatusOk);
    list_.push_back(info);
    return path;
  }

  int32_t Rebuild() { return RebuildTrustedLinks(N(directory_), list_.data(), list_.data() + list_.size()); }

  test::TempDir dir_;
  std::string directory_;
  test::TestCertificate twinFirst_ = test::CertificateBuilder().CommonName("Twin").Ca().Build();
  test::TestCertificate twinSecond_ =
      test::CertificateBuilder().CommonName("Twin").Key(test::TestKey::Rsa(2048, 1)).Ca().Build();
  test::TestCertificate client_ = test::CertificateBuilder().CommonName("Client").Build();
  std::string first_;
  std::string second_;
  std::vector<RefCountedPtr<ICertificateInfo>> list_;
};

TEST_F(TrustedLinksTest, LinksOnlyTrustedCertificatesInListOrder) {
  test::CaptureStdout capture;
  EXPECT_EQ(Rebuild(), kStatusOk);
  EXPECT_EQ(capture.Finish(), "");
  uint32_t hash = twinFirst_.SubjectHash();
  EXPECT_EQ(LinkTarget(directory_ + HashLink(hash, 0)), first_);
  EXPECT_EQ(LinkTarget(directory_ + HashLink(hash, 1)), second_);
  EXPECT_EQ(ListNames(directory_).size(), 4u);  // two files, two links

  // A second rebuild gives the same links, not h.2 and h.3.
  EXPECT_EQ(Rebuild(), kStatusOk);
  EXPECT_EQ(ListNames(directory_).size(), 4u);
}

TEST_F(TrustedLinksTest, DirectoryThatCannotBeOpened) {
  std::string missing = dir_.Join("missing/");
  test::CaptureStdout capture;
  EXPECT_EQ(RebuildTrustedLinks(N(missing), list_.data(), list_.data() + list_.size()), kStatusGeneralFailure);
  EXPECT_EQ(capture.Finish(), "Failed to open directory " + missing + "\n");
}

// Readable but not writable: old links cannot be removed (ignored) and no
// link can be made; every certificate is still tried.
TEST_F(TrustedLinksTest, LinksThatCannotBeCreated) {
  ASSERT_EQ(symlink(first_.c_str(), (directory_ + "stale").c_str()), 0);
  ASSERT_EQ(chmod(dir_.Path().c_str(), 0755), 0);
  int status = test::RunAsNobody([&] {
    test::CaptureStdout capture;
    if (Rebuild() != kStatusGeneralFailure) return 1;
    return capture.Finish().empty() ? 0 : 2;
  });
  EXPECT_EQ(test::ExitCode(status), 0);
  EXPECT_EQ(ListNames(directory_),
            (std::vector<std::string>{"stale", "{00000000-0000-1000-8000-000000000001}.ca.pem",
                                      "{00000000-0000-1000-8000-000000000002}.ca.pem"}));
}

}  // namespace
}  // namespace ka::credbox
