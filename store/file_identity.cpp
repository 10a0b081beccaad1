#include "store/file_identity.h"

#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tav/osdep/retry_on_eintr.h"
#include "tav/osdep/safe_open.h"

namespace ka::credbox {

namespace {

// Whole-second file systems (and FAT's two seconds): a change time in such
// a step is trusted once the step is over.
constexpr int64_t kCoarsestStepSeconds = 2;

void FromStatus(const struct stat& status, FileIdentity& identity) {
  identity.device = static_cast<uint64_t>(status.st_dev);
  identity.inode = static_cast<uint64_t>(status.st_ino);
  identity.size = static_cast<int64_t>(status.st_size);
  identity.modifiedSeconds = static_cast<int64_t>(status.st_mtim.tv_sec);
  identity.modifiedNanoseconds = static_cast<int64_t>(status.st_mtim.tv_nsec);
  identity.changedSeconds = static_cast<int64_t>(status.st_ctim.tv_sec);
  identity.changedNanoseconds = static_cast<int64_t>(status.st_ctim.tv_nsec);
}

}  // namespace

bool ReadFileIdentity(const tav::NarrowString& path, FileIdentity& identity) {
  struct stat status;
  if (tav::osdep::RetryOnEintr([&] { return ::stat(path.CStr(), &status); }) != 0) return false;
  FromStatus(status, identity);
  return true;
}

DirectoryExaminer::DirectoryExaminer(const tav::NarrowString& directory)
    : directory_(directory),
      descriptor_(tav::osdep::OpenDescriptor(directory.CStr(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {}

uint32_t NameOffset(const tav::NarrowString& directory, const tav::NarrowString& path) {
  uint32_t prefix = directory.Length();
  bool inside = prefix > 0 && path.Length() > prefix && std::memcmp(path.CStr(), directory.CStr(), prefix) == 0 &&
                std::strchr(path.CStr() + prefix, '/') == nullptr;
  return inside ? prefix : 0;
}

bool DirectoryExaminer::Read(const tav::NarrowString& path, FileIdentity& identity, uint32_t nameAt) const {
  if (nameAt == 0 || nameAt != directory_.Length() || path.Length() <= nameAt) nameAt = NameOffset(directory_, path);
  if (!descriptor_ || nameAt == 0) return ReadFileIdentity(path, identity);
  struct stat status;
  const char* name = path.CStr() + nameAt;
  if (tav::osdep::RetryOnEintr([&] { return ::fstatat(descriptor_.Get(), name, &status, 0); }) != 0) return false;
  FromStatus(status, identity);
  return true;
}

timespec StartOfIdentityTick() {
  // File times are set from the coarse real-time clock (or, with fine-grained
  // times, from a value no earlier than it). The precise clock would run
  // ahead of that tick and let a change within it pass; without the coarse
  // clock nothing counts as settled.
  timespec now{};
  if (clock_gettime(CLOCK_REALTIME_COARSE, &now) != 0) return timespec{};
  return now;
}

bool ChangedBefore(const FileIdentity& identity, const timespec& start) {
  auto startSeconds = static_cast<int64_t>(start.tv_sec);
  if (identity.changedNanoseconds == 0) return identity.changedSeconds + kCoarsestStepSeconds <= startSeconds;
  if (identity.changedSeconds != startSeconds) return identity.changedSeconds < startSeconds;
  return identity.changedNanoseconds < static_cast<int64_t>(start.tv_nsec);
}

}  // namespace ka::credbox
