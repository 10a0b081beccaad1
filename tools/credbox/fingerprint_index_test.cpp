#include "tools/credbox/fingerprint_index.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_certificates.h"
#include "tools/credbox/certificate_file.h"
#include "tools/credbox/guid_text.h"
#include "tools/credbox/lock_wait.h"
#include "tools/credbox/store_library.h"

namespace ka::credbox::cli {
namespace {

// The plain way: every loaded certificate's file read and parsed afresh.
std::vector<std::string> PlainFind(ICertificateRepository& repository, const std::string& fingerprint) {
  std::vector<std::string> found;
  RepositoryLock lock(repository);
  for (const auto* entry = repository.CertificatesBegin(); entry != repository.CertificatesEnd(); ++entry) {
    if (FileFingerprint(FromNarrow((*entry)->GetCertificatePath())) == fingerprint)
      found.push_back(FormatGuid((*entry)->GetId()));
  }
  return found;
}

// The index answers as the plain reading does, also after a stored file was
// replaced in place and after the store grew, and reads only what changed.
TEST(FingerprintIndexTest, AnswersAsThePlainReadingAndReadsOnlyWhatChanged) {
  test::IsolatedStoreEnv env;
  // The library loads the store once per process: a child of its own.
  int status = test::RunInChild([&] {
    // The child ends with no watcher thread left running (memcheck).
    struct WatcherStopper {
      ~WatcherStopper() { StopLockWaitWatcher(); }
    } stopper;
    std::vector<test::TestCertificate> cas;
    for (int i = 0; i < 4; ++i)
      cas.push_back(test::CertificateBuilder().CommonName("Index CA " + std::to_string(i)).Ca().Serial(i + 1).Build());
    Repository repository = OpenRepository();
    std::vector<std::string> paths;
    for (int i = 0; i < 3; ++i) {
      std::string source = env.Dir().Join("ca" + std::to_string(i) + ".pem");
      cas[i].Write(source);
      tav::Guid id;
      if (repository->AddTrustedCertificate(ToNarrow(source), id) != 0) return 1;
      paths.push_back(FromNarrow(repository->FindCertificate(id)->GetCertificatePath()));
    }
    FingerprintIndex index;
    auto agree = [&](const char* when) {
      for (const test::TestCertificate& ca : cas) {
        std::string fingerprint = Sha256Fingerprint(ca.Get());
        EXPECT_EQ(index.Find(*repository, fingerprint), PlainFind(*repository, fingerprint)) << when;
      }
    };
    agree("at first");
    EXPECT_EQ(index.FilesRead(), 3u);
    const CertificateType client = kCertificateTypeClient, trusted = kCertificateTypeTrusted;
    EXPECT_EQ(index.Find(*repository, Sha256Fingerprint(cas[0].Get()), &client), std::vector<std::string>());
    EXPECT_EQ(index.Find(*repository, Sha256Fingerprint(cas[0].Get()), &trusted).size(), 1u);
    EXPECT_EQ(index.Find(*repository, Sha256Fingerprint(cas[0].Get())).size(), 1u);
    EXPECT_EQ(index.FilesRead(), 3u) << "unchanged files were read again";

    // Another certificate written over a stored file, behind the library.
    cas[3].Write(paths[1], test::Encoding::kDer);
    agree("after a file was replaced");
    EXPECT_EQ(index.FilesRead(), 4u);

    std::string source = env.Dir().Join("again.pem");
    cas[0].Write(source);
    tav::Guid again;
    if (repository->AddTrustedCertificate(ToNarrow(source), again) != 0) return 2;
    agree("after an import");
    EXPECT_EQ(index.Find(*repository, Sha256Fingerprint(cas[0].Get())).size(), 2u);
    EXPECT_EQ(index.FilesRead(), 5u);
    return 0;
  });
  EXPECT_EQ(test::ExitCode(status), 0);
}

}  // namespace
}  // namespace ka::credbox::cli
