#include "store/trusted_links.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include "store/byte_text.h"
#include "store/file_identity.h"
#include "store/store_status.h"
#include "tav/osdep/file_sync.h"
#include "tav/osdep/os_exception.h"
#include "tav/osdep/retry_on_eintr.h"
#include "tav/osdep/scoped_handles.h"
#include "tav/osdep/safe_open.h"

namespace ka::credbox {

using tav::NarrowString;
using tav::osdep::RetryOnEintr;

namespace {

using DirectoryState = TrustedLinkState;
using WantedMap = WantedLinks;

bool IsSymbolicLinkAt(const NarrowString& path) {
  struct stat st {};
  return RetryOnEintr([&] { return ::lstat(path.CStr(), &st); }) == 0 && S_ISLNK(st.st_mode);
}

bool IsDanglingLink(const NarrowString& path) {
  struct stat st {};
  return IsSymbolicLinkAt(path) && RetryOnEintr([&] { return ::stat(path.CStr(), &st); }) != 0 && errno == ENOENT;
}

NarrowString WithSlash(const NarrowString& directory) {
  if (!directory.IsEmpty() && directory[directory.Length() - 1] == '/') return directory;
  return directory + "/";
}

bool IsWritableDirectory(const NarrowString& directory) {
  return RetryOnEintr([&] { return ::faccessat(AT_FDCWD, directory.CStr(), W_OK | X_OK, AT_EACCESS); }) == 0;
}

// Reads the directory's state; prints when it cannot be opened, unless
// `quiet`.
int32_t ReadDirectoryState(const NarrowString& directoryPath, const NarrowString& directory, DirectoryState& state,
                           bool quiet = false) {
  tav::osdep::ScopedDir dir(tav::osdep::OpenDirectoryStream(directoryPath.CStr()));
  if (!dir) {
    if (!quiet) std::printf("Failed to open directory %s\n", directoryPath.CStr());
    return kStatusGeneralFailure;
  }
  return ReadTrustedLinkState(dir.Get(), Bytes(directory), state) ? kStatusOk : kStatusGeneralFailure;
}

// Moves the links of the directory's `state` to the `wanted` ones and
// leaves `state` as the directory is afterwards; `exact` tells whether it
// then holds every link as wanted and no pending one. `complete`: whether
// every CA has its name in `wanted`. The directory is flushed if `flush`.
int32_t ChangeLinks(const NarrowString& directoryPath, const NarrowString& directory, const WantedMap& wanted,
                    bool complete, DirectoryState& state, bool& exact, bool flush) {
  int32_t result = complete ? kStatusOk : kStatusGeneralFailure;
  DirectoryLinkSteps steps(Bytes(directory));
  if (!ChangeHashLinks(steps, wanted, state)) result = kStatusGeneralFailure;
  bool pendingGone = state.pending.empty();

  if (flush) {
    try {
      tav::osdep::SyncDirectory(directoryPath);
    } catch (const tav::osdep::PosixError& error) {
      std::printf("Failed to flush directory %s: %s\n", directoryPath.CStr(), error.what());
      result = kStatusGeneralFailure;
    }
  }
  exact = result == kStatusOk && pendingGone;
  return result;
}

// The rebuild over the directory's `state`, for every entry of the list.
int32_t RebuildFrom(const NarrowString& directoryPath, const NarrowString& directory,
                    const tav::RefCountedPtr<ICertificateInfo>* first,
                    const tav::RefCountedPtr<ICertificateInfo>* last, DirectoryState& state, bool& exact,
                    bool flush = true) {
  exact = false;
  // A directory that refuses changes fails the rebuild also when every link
  // is already right, as a rebuild that makes each link anew always did.
  if (!IsWritableDirectory(directoryPath)) return kStatusGeneralFailure;

  WantedMap wanted;
  bool complete = WantedTrustedLinks(first, last, state.occupied, wanted);
  return ChangeLinks(directoryPath, directory, wanted, complete, state, exact, flush);
}

}  // namespace

int32_t RebuildTrustedLinks(const NarrowString& directoryPath,
                            const tav::RefCountedPtr<ICertificateInfo>* first,
                            const tav::RefCountedPtr<ICertificateInfo>* last) {
  NarrowString directory = WithSlash(directoryPath);
  DirectoryState state;
  if (int32_t status = ReadDirectoryState(directoryPath, directory, state); status != kStatusOk) return status;
  bool exact = false;
  return RebuildFrom(directoryPath, directory, first, last, state, exact);
}

int32_t LinkLastOfItsHash(const NarrowString& directoryPath, const tav::RefCountedPtr<ICertificateInfo>* first,
                          const tav::RefCountedPtr<ICertificateInfo>* last,
                          const tav::RefCountedPtr<ICertificateInfo>& ca) {
  std::vector<tav::RefCountedPtr<ICertificateInfo>> list;
  list.reserve(static_cast<size_t>(last - first) + 1);
  for (const tav::RefCountedPtr<ICertificateInfo>* it = first; it != last; ++it)
    if (it->Get() != ca.Get()) list.push_back(*it);
  // Behind every other CA of the list, so behind every other of its hash.
  list.push_back(ca);
  NarrowString directory = WithSlash(directoryPath);
  DirectoryState state;
  if (int32_t status = ReadDirectoryState(directoryPath, directory, state, true); status != kStatusOk)
    return status;
  bool exact = false;
  return RebuildFrom(directoryPath, directory, list.data(), list.data() + list.size(), state, exact, false);
}

// The directory's identity is read by its path before its state is read
// (or taken as remembered) and again after the rebuild: equal, and settled
// before the tick read first, they show that nothing changed the directory
// in between, this rebuild included, so that the state it ends with is the
// directory's as long as the directory keeps that identity. A rebuild that
// changed a link moves the directory's times and is not remembered; nor is
// one that did not end with every link right.
int32_t TrustedLinkKeeper::Rebuild(const NarrowString& directoryPath,
                                   const tav::RefCountedPtr<ICertificateInfo>* first,
                                   const tav::RefCountedPtr<ICertificateInfo>* last) {
  NarrowString directory = WithSlash(directoryPath);
  const timespec start = StartOfIdentityTick();
  FileIdentity before;
  bool settled = ReadFileIdentity(directoryPath, before) && ChangedBefore(before, start);
  bool reuse = known_ && settled && before == identity_ && Bytes(directory) == directory_ && user_ == geteuid() &&
               group_ == getegid();
  known_ = false;
  DirectoryState state;
  if (reuse) {
    state = std::move(state_);
  } else {
    state_ = DirectoryState();
    if (int32_t status = ReadDirectoryState(directoryPath, directory, state); status != kStatusOk) return status;
  }
  bool exact = false;
  int32_t result = RebuildFrom(directoryPath, directory, first, last, state, exact);
  FileIdentity after;
  if (exact && settled && ReadFileIdentity(directoryPath, after) && after == before) {
    state_ = std::move(state);
    identity_ = before;
    directory_ = Bytes(directory);
    user_ = geteuid();
    group_ = getegid();
    known_ = true;
  }
  return result;
}

int32_t LinkAhead(const NarrowString& directoryPath, uint32_t hash, const NarrowString& target, NarrowString& link) {
  NarrowString directory = WithSlash(directoryPath);
  uint32_t counter = 0;
  do {
    std::string name = HashLinkName(hash, counter);
    NarrowString path = directory + name.c_str();
    if (RetryOnEintr([&] { return ::symlink(target.CStr(), path.CStr()); }) == 0) {
      link = path;
      return kStatusOk;
    }
    if (errno != EEXIST) return kStatusGeneralFailure;
    // A link whose target is gone (left by an import that was cut short)
    // serves no certificate but would hide the names above it: it is
    // replaced in place.
    if (IsDanglingLink(path)) {
      DirectoryLinkSteps steps(Bytes(directory));
      if (!steps.Place(name, Bytes(target), std::string())) return kStatusGeneralFailure;
      link = path;
      return kStatusOk;
    }
  } while (++counter != 0);
  return kStatusGeneralFailure;
}

}  // namespace ka::credbox
