#include "store/trusted_links.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <unistd.h>
#include <vector>

#include "store/store_status.h"
#include "tav/osdep/file_system.h"
#include "tav/osdep/retry_on_eintr.h"
#include "tav/osdep/scoped_handles.h"
#include "tav/osdep/safe_open.h"

namespace ka::credbox {

using tav::NarrowString;
using tav::osdep::RetryOnEintr;

namespace {

bool IsDotOrDotDot(const char* name) {
  return std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0;
}

// Every name in the directory but "." and "..". False when the directory
// cannot be read to its end.
bool ReadNames(DIR* directory, std::vector<NarrowString>& names) {
  for (;;) {
    // readdir reports its failure only through errno.
    errno = 0;
    const dirent* entry = ::readdir(directory);
    if (errno != 0) return false;
    if (entry == nullptr) return true;
    if (!IsDotOrDotDot(entry->d_name)) names.emplace_back(entry->d_name);
  }
}

NarrowString LinkName(uint32_t hash, uint32_t counter) {
  char buffer[20] = {};
  std::snprintf(buffer, sizeof buffer, "%08x.%u", hash, counter);
  return NarrowString(buffer);
}

bool IsReadable(const NarrowString& path) {
  return RetryOnEintr([&] { return ::access(path.CStr(), R_OK); }) == 0;
}

// Links one CA certificate under the first free name of its hash.
int32_t LinkCertificate(const NarrowString& directory, ICertificateInfo& certificate) {
  int32_t result = kStatusOk;
  uint32_t hash = certificate.GetSubjectNameHash();
  uint32_t counter = 0;
  NarrowString link = directory + "/" + LinkName(hash, counter);
  while (IsReadable(link)) {
    if (++counter == 0) {
      // Every counter is taken; the current name is used and fails.
      result = kStatusGeneralFailure;
      break;
    }
    link = directory + "/" + LinkName(hash, counter);
  }
  NarrowString target = certificate.GetCertificatePath();
  if (RetryOnEintr([&] { return ::symlink(target.CStr(), link.CStr()); }) != 0)
    result = kStatusGeneralFailure;
  return result;
}

}  // namespace

int32_t RebuildTrustedLinks(const NarrowString& directory,
                            const tav::RefCountedPtr<ICertificateInfo>* first,
                            const tav::RefCountedPtr<ICertificateInfo>* last) {
  std::vector<NarrowString> names;
  {
    tav::osdep::ScopedDir dir(tav::osdep::OpenDirectoryStream(directory.CStr()));
    if (!dir) {
      std::printf("Failed to open directory %s\n", directory.CStr());
      return kStatusGeneralFailure;
    }
    if (!ReadNames(dir.Get(), names)) return kStatusGeneralFailure;
  }

  for (const NarrowString& name : names) {
    NarrowString path = directory + "/" + name;
    if (tav::osdep::IsSymbolicLink(path)) RetryOnEintr([&] { return ::unlink(path.CStr()); });
  }

  int32_t result = kStatusOk;
  for (const tav::RefCountedPtr<ICertificateInfo>* it = first; it != last; ++it) {
    if (!*it || (*it)->GetType() != 1) continue;
    if (LinkCertificate(directory, **it) != kStatusOk) result = kStatusGeneralFailure;
  }
  return result;
}

}  // namespace ka::credbox
