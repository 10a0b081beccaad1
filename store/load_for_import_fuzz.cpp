// Fuzz target for the import check: mutated certificate and key files go
// through tCertificateInfo::LoadForImport as a trusted import gives them
// (certificate only) and as a client import gives them (certificate, key file
// and password).
//
// Input: up to three sections separated by kSectionSeparator: the
// certificate file's bytes, the key file's bytes, the password text. With
// fewer sections the missing ones are empty; without a key section the
// client form runs with an empty key path.
//
// Every load must end in one of the load's statuses without a sanitizer
// report or leak, and a successful load must have filled what the getters
// promise; anything else aborts.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "store/certificate_info.h"
#include "store/store_status.h"

namespace {

using ka::credbox::ICertificateInfo;
using ka::credbox::tCertificateInfo;
using ka::tav::NarrowString;
using ka::tav::RefCountedPtr;

constexpr char kSectionSeparator[] = "\n#ka-fuzz-next#\n";

std::string g_directory;
std::string g_certificatePath;
std::string g_keyPath;

void RemoveFiles() {
  unlink(g_certificatePath.c_str());
  unlink(g_keyPath.c_str());
  rmdir(g_directory.c_str());
}

std::vector<std::string> SplitSections(const uint8_t* data, size_t size) {
  std::string input(reinterpret_cast<const char*>(data), size);
  const std::string separator(kSectionSeparator);
  std::vector<std::string> sections;
  size_t start = 0;
  while (sections.size() < 2) {
    size_t end = input.find(separator, start);
    if (end == std::string::npos) break;
    sections.push_back(input.substr(start, end - start));
    start = end + separator.size();
  }
  sections.push_back(input.substr(start));
  return sections;
}

void WriteWholeFile(const std::string& path, const std::string& bytes) {
  FILE* file = std::fopen(path.c_str(), "wbe");
  if (file == nullptr) std::abort();
  if (!bytes.empty() && std::fwrite(bytes.data(), 1, bytes.size(), file) != bytes.size()) std::abort();
  if (std::fclose(file) != 0) std::abort();
}

bool IsLoadStatus(int32_t status) {
  using namespace ka::credbox;
  switch (status) {
    case kStatusOk:
    case kStatusGeneralFailure:
    case kStatusBadCertificate:
    case kStatusBadKey:
    case kStatusKeyMismatch:
    case kStatusNoSslContext:
      return true;
    default:
      return false;
  }
}

// What a successful load guarantees to its callers.
bool IsCompletelyLoaded(const ICertificateInfo& info, bool withKey) {
  using namespace ka::credbox;
  if (info.GetType() != kCertificateTypeTrusted && info.GetType() != kCertificateTypeClient) return false;
  if (info.GetCertificateFormat() != kFileFormatPem && info.GetCertificateFormat() != kFileFormatDer) return false;
  if (withKey && info.GetType() == kCertificateTypeClient && info.GetKeyFormat() != kFileFormatPem &&
      info.GetKeyFormat() != kFileFormatDer)
    return false;
  // The version is whatever the certificate's field says, plus one: OpenSSL
  // takes any value there.
  if (info.GetValidTo().IsEmpty() || info.GetSignatureType().IsEmpty()) return false;
  if (!info.GetIssuer() || !info.GetSubject()) return false;
  return info.GetId() == ka::tav::Guid();
}

void CheckLoad(const NarrowString& keyPath, const NarrowString& password) {
  RefCountedPtr<ICertificateInfo> info(new tCertificateInfo());
  int32_t status = info->LoadForImport(NarrowString(g_certificatePath.c_str()), keyPath, password);
  if (!IsLoadStatus(status)) std::abort();
  if (status == ka::credbox::kStatusOk && !IsCompletelyLoaded(*info, !keyPath.IsEmpty())) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const char* base = std::getenv("TMPDIR");
  std::string pattern = std::string(base && *base == '/' ? base : "/tmp") + "/load_for_import_fuzz.XXXXXX";
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  if (mkdtemp(buffer.data()) == nullptr) std::abort();
  g_directory = buffer.data();
  g_certificatePath = g_directory + "/certificate";
  g_keyPath = g_directory + "/key";
  std::atexit(RemoveFiles);
  // The loads print a line for every refused file; libFuzzer reports on
  // standard error.
  int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (null >= 0) {
    dup2(null, STDOUT_FILENO);
    close(null);
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> sections = SplitSections(data, size);
  WriteWholeFile(g_certificatePath, sections[0]);
  // As a trusted import checks its source.
  CheckLoad(NarrowString(), NarrowString());
  if (sections.size() < 2) return 0;
  // As a client import checks its certificate, key and password. The
  // password is text up to its first NUL, as a caller's string holds it.
  WriteWholeFile(g_keyPath, sections[1]);
  std::string password = sections.size() > 2 ? sections[2].c_str() : "";
  CheckLoad(NarrowString(g_keyPath.c_str()), NarrowString(password.c_str()));
  return 0;
}
