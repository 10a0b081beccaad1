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

// "%08x" plus "." plus at most ten digits and the terminator.
constexpr size_t kLinkNameCapacity = 20;
constexpr size_t kHashDigits = 8;

// A link is replaced through this hidden name: "." + link name + suffix.
constexpr char kPendingSuffix[] = ".pending";

bool IsLowerHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }
bool IsDecimalDigit(char c) { return c >= '0' && c <= '9'; }

// Eight lower-case hexadecimal digits, a dot, one or more decimal digits.
bool IsHashLinkName(const char* name, size_t length) {
  if (length < kHashDigits + 2 || name[kHashDigits] != '.') return false;
  for (size_t i = 0; i < kHashDigits; ++i)
    if (!IsLowerHexDigit(name[i])) return false;
  for (size_t i = kHashDigits + 1; i < length; ++i)
    if (!IsDecimalDigit(name[i])) return false;
  return true;
}

// "." + a hash-link name + ".pending": what a rebuild that was cut short
// may have left.
bool IsPendingLinkName(const char* name, size_t length) {
  size_t suffix = sizeof kPendingSuffix - 1;
  if (length < 1 + suffix || name[0] != '.') return false;
  if (std::memcmp(name + length - suffix, kPendingSuffix, suffix) != 0) return false;
  return IsHashLinkName(name + 1, length - 1 - suffix);
}

// "%08x.%u", written out by hand: a rebuild names every CA's link, and a
// formatted print costs more than the rest of that work.
std::string LinkNameText(uint32_t hash, uint32_t counter) {
  static const char kDigits[] = "0123456789abcdef";
  char buffer[kLinkNameCapacity];
  for (size_t i = 0; i < kHashDigits; ++i) buffer[i] = kDigits[(hash >> (4 * (kHashDigits - 1 - i))) & 0xf];
  buffer[kHashDigits] = '.';
  char decimal[kLinkNameCapacity];
  size_t length = 0;
  do {
    decimal[length++] = static_cast<char>('0' + counter % 10);
    counter /= 10;
  } while (counter != 0);
  for (size_t i = 0; i < length; ++i) buffer[kHashDigits + 1 + i] = decimal[length - 1 - i];
  return std::string(buffer, kHashDigits + 1 + length);
}

NarrowString LinkName(uint32_t hash, uint32_t counter) { return NarrowString(LinkNameText(hash, counter).c_str()); }

bool IsSymbolicLinkAt(const NarrowString& path) {
  struct stat st {};
  return RetryOnEintr([&] { return ::lstat(path.CStr(), &st); }) == 0 && S_ISLNK(st.st_mode);
}

// The link's target; empty when it cannot be read, which no wanted target
// equals, so that such a link is made anew.
std::string ReadLinkTarget(const NarrowString& path) {
  std::vector<char> buffer(256);
  for (;;) {
    ssize_t length = RetryOnEintr([&] { return ::readlink(path.CStr(), buffer.data(), buffer.size()); });
    if (length < 0) return std::string();
    if (static_cast<size_t>(length) < buffer.size()) return std::string(buffer.data(), static_cast<size_t>(length));
    buffer.resize(buffer.size() * 2);
  }
}

using DirectoryState = TrustedLinkState;

using WantedMap = std::map<std::string, std::string>;  // name -> target



bool IsDotOrDotDot(const char* name) {
  return std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0;
}

// Sorts one entry, `link` telling whether it is a symbolic link. Only
// names of the hash-link form can hold a link that the rebuild owns; a
// stored certificate that is itself a symbolic link stays untouched.
void Classify(const NarrowString& path, const std::string& name, bool link, DirectoryState& state) {
  if (!link) {
    state.occupied.insert(name);
  } else if (IsHashLinkName(name.c_str(), name.size())) {
    state.links[name] = ReadLinkTarget(path);
  } else {
    state.pending.push_back(name);
  }
}

bool BelongsToRebuild(const char* name, size_t length) {
  return IsHashLinkName(name, length) || IsPendingLinkName(name, length);
}

// A non-link under a pending name is no entry of the rebuild.
void Classify(const NarrowString& directory, const dirent& entry, DirectoryState& state) {
  size_t length = std::strlen(entry.d_name);
  if (!BelongsToRebuild(entry.d_name, length)) return;
  std::string name(entry.d_name, length);
  NarrowString path = directory + entry.d_name;
  bool link = entry.d_type == DT_LNK || (entry.d_type == DT_UNKNOWN && IsSymbolicLinkAt(path));
  if (link || IsHashLinkName(entry.d_name, length)) Classify(path, name, link, state);
}

// False when the directory cannot be read to its end.
bool ReadState(DIR* dir, const NarrowString& directory, DirectoryState& state) {
  for (;;) {
    // readdir reports its failure only through errno.
    errno = 0;
    const dirent* entry = ::readdir(dir);
    if (errno != 0) return false;
    if (entry == nullptr) return true;
    if (!IsDotOrDotDot(entry->d_name)) Classify(directory, *entry, state);
  }
}

// Gives one CA of `hash` its link in `wanted`: the first name of its hash
// that neither another entry nor an earlier CA holds. False when every
// counter of the hash is taken.
bool AddWanted(uint32_t hash, std::string target, const std::set<std::string>& occupied, WantedMap& wanted) {
  uint32_t counter = 0;
  std::string name = LinkNameText(hash, counter);
  while (occupied.count(name) != 0 || wanted.count(name) != 0) {
    if (++counter == 0) return false;
    name = LinkNameText(hash, counter);
  }
  wanted[name] = std::move(target);
  return true;
}

// The links the certificates want, in list order. False when some hash had
// no free counter left.
bool WantedLinks(const tav::RefCountedPtr<ICertificateInfo>* first,
                 const tav::RefCountedPtr<ICertificateInfo>* last, const DirectoryState& state,
                 WantedMap& wanted) {
  bool complete = true;
  for (const tav::RefCountedPtr<ICertificateInfo>* it = first; it != last; ++it) {
    if (!*it || (*it)->GetType() != kCertificateTypeTrusted) continue;
    complete &= AddWanted((*it)->GetSubjectNameHash(), Bytes((*it)->GetCertificatePath()), state.occupied, wanted);
  }
  return complete;
}

bool Unlink(const NarrowString& path) {
  return RetryOnEintr([&] { return ::unlink(path.CStr()); }) == 0 || errno == ENOENT;
}

// Gives `name` the target in one step: a new link under a hidden name is
// renamed over it, so that the name never goes missing on the way.
bool PlaceLink(const NarrowString& directory, const std::string& name, const std::string& target) {
  NarrowString pending = directory + "." + name.c_str() + kPendingSuffix;
  Unlink(pending);
  if (RetryOnEintr([&] { return ::symlink(target.c_str(), pending.CStr()); }) != 0) return false;
  NarrowString path = directory + name.c_str();
  if (RetryOnEintr([&] { return ::rename(pending.CStr(), path.CStr()); }) == 0) return true;
  Unlink(pending);
  return false;
}

// Moves the directory's links towards the wanted ones one link at a time,
// so that every certificate linked before stays reachable through some
// name at every moment. A changed name's old target must keep another name
// first: a removal renumbers a hash downwards and an import upwards, which
// an order from the right end settles; a cycle (two links that swap
// targets) gets one extra name beside the links for its time.
class LinkChanger {
public:
  // Takes over the links of `state`; Links() gives them back.
  LinkChanger(const NarrowString& directory, DirectoryState& state)
      : directory_(directory), occupied_(state.occupied), links_(std::move(state.links)) {}

  // False when a link could not be made; the others are made all the same.
  bool Apply(const WantedMap& wanted) {
    bool complete = true;
    std::vector<std::pair<std::string, std::string>> pending;
    for (const auto& [name, target] : wanted) {
      auto existing = links_.find(name);
      if (existing == links_.end() || existing->second != target) pending.emplace_back(name, target);
    }
    // Counted only when something is to change.
    if (!pending.empty())
      for (const auto& [name, target] : links_) ++names_[target];
    while (!pending.empty()) {
      bool progressed = false;
      for (auto it = pending.begin(); it != pending.end();) {
        if (!KeepsEveryTarget(it->first, wanted)) {
          ++it;
          continue;
        }
        complete &= Place(it->first, it->second, wanted);
        it = pending.erase(it);
        progressed = true;
      }
      if (!progressed && !AddSpareName(pending.front().first, wanted)) {
        // No room for the extra name: the cycle is broken at a cost.
        complete &= Place(pending.front().first, pending.front().second, wanted);
        pending.erase(pending.begin());
      }
    }
    return complete;
  }

  // Removes every link that is not wanted; false when one cannot go.
  bool RemoveAllBut(const WantedMap& wanted) {
    bool complete = true;
    for (auto it = links_.begin(); it != links_.end();) {
      if (wanted.count(it->first) == 0) {
        if (Unlink(directory_ + it->first.c_str())) {
          it = links_.erase(it);
          continue;
        }
        complete = false;
      }
      ++it;
    }
    return complete;
  }

  // The links as the directory holds them now.
  std::map<std::string, std::string>& Links() { return links_; }

private:
  // Whether replacing `name` leaves its present target, when a certificate
  // wants it, still linked under another name.
  bool KeepsEveryTarget(const std::string& name, const WantedMap& wanted) const {
    auto existing = links_.find(name);
    if (existing == links_.end()) return true;
    bool wantedTarget = false;
    for (const auto& [otherName, target] : wanted) wantedTarget |= target == existing->second;
    return !wantedTarget || names_.at(existing->second) > 1;
  }

  bool Place(const std::string& name, const std::string& target, const WantedMap& wanted) {
    if (const std::string* stale = StaleNameOf(target, wanted)) return MoveLink(std::string(*stale), name);
    return PlaceNew(name, target);
  }

  bool PlaceNew(const std::string& name, const std::string& target) {
    if (!PlaceLink(directory_, name, target)) return false;
    auto existing = links_.find(name);
    if (existing != links_.end()) --names_[existing->second];
    links_[name] = target;
    ++names_[target];
    return true;
  }

  // A link to `target` that no certificate wants under its name: the last
  // of a hash that a removal renumbers, for one.
  const std::string* StaleNameOf(const std::string& target, const WantedMap& wanted) const {
    for (const auto& [name, linked] : links_)
      if (linked == target && wanted.count(name) == 0) return &name;
    return nullptr;
  }

  // Renames the link `from` over `to`: the target keeps a name throughout,
  // and no new inode is needed, also on a full file system.
  bool MoveLink(const std::string& from, const std::string& to) {
    NarrowString fromPath = directory_ + from.c_str();
    NarrowString toPath = directory_ + to.c_str();
    if (RetryOnEintr([&] { return ::rename(fromPath.CStr(), toPath.CStr()); }) != 0) return false;
    auto existing = links_.find(to);
    if (existing != links_.end()) --names_[existing->second];
    links_[to] = links_[from];
    links_.erase(from);
    return true;
  }

  // A second name for the present target of `name`: the first free counter
  // of its hash, which the end of the rebuild removes again.
  bool AddSpareName(const std::string& name, const WantedMap& wanted) {
    std::string prefix = name.substr(0, kHashDigits + 1);
    for (uint32_t counter = 0;; ++counter) {
      std::string spare = prefix + std::to_string(counter);
      if (links_.count(spare) == 0 && wanted.count(spare) == 0 && occupied_.count(spare) == 0)
        return PlaceNew(spare, links_.at(name));
      if (counter == UINT32_MAX) return false;
    }
  }

  const NarrowString& directory_;
  const std::set<std::string>& occupied_;
  std::map<std::string, std::string> links_;  // name -> target, as the directory is now
  std::map<std::string, uint32_t> names_;     // target -> how many links name it
};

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

}  // namespace


namespace {

// Reads the directory's state; prints when it cannot be opened.
int32_t ReadDirectoryState(const NarrowString& directoryPath, const NarrowString& directory, DirectoryState& state) {
  tav::osdep::ScopedDir dir(tav::osdep::OpenDirectoryStream(directoryPath.CStr()));
  if (!dir) {
    std::printf("Failed to open directory %s\n", directoryPath.CStr());
    return kStatusGeneralFailure;
  }
  return ReadState(dir.Get(), directory, state) ? kStatusOk : kStatusGeneralFailure;
}

// Moves the links of the directory's `state` to the `wanted` ones and
// leaves `state` as the directory is afterwards; `exact` tells whether it
// then holds every link as wanted and no pending one. `complete`: whether
// every CA has its name in `wanted`.
int32_t ChangeLinks(const NarrowString& directoryPath, const NarrowString& directory, const WantedMap& wanted,
                    bool complete, DirectoryState& state, bool& exact) {
  int32_t result = complete ? kStatusOk : kStatusGeneralFailure;
  // Stale links go only at the end, so that a CA renumbered by this
  // rebuild keeps one of its names at every moment.
  LinkChanger changer(directory, state);
  if (!changer.Apply(wanted)) result = kStatusGeneralFailure;
  if (!changer.RemoveAllBut(wanted)) result = kStatusGeneralFailure;
  bool pendingGone = true;
  for (const std::string& name : state.pending) pendingGone &= Unlink(directory + name.c_str());
  state.links.swap(changer.Links());
  state.pending.clear();

  try {
    tav::osdep::SyncDirectory(directoryPath);
  } catch (const tav::osdep::PosixError& error) {
    std::printf("Failed to flush directory %s: %s\n", directoryPath.CStr(), error.what());
    result = kStatusGeneralFailure;
  }
  exact = result == kStatusOk && pendingGone;
  return result;
}

// The rebuild over the directory's `state`, for every entry of the list.
int32_t RebuildFrom(const NarrowString& directoryPath, const NarrowString& directory,
                    const tav::RefCountedPtr<ICertificateInfo>* first,
                    const tav::RefCountedPtr<ICertificateInfo>* last, DirectoryState& state, bool& exact) {
  exact = false;
  // A directory that refuses changes fails the rebuild also when every link
  // is already right, as a rebuild that makes each link anew always did.
  if (!IsWritableDirectory(directoryPath)) return kStatusGeneralFailure;

  WantedMap wanted;
  bool complete = WantedLinks(first, last, state, wanted);
  return ChangeLinks(directoryPath, directory, wanted, complete, state, exact);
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
    NarrowString path = directory + LinkName(hash, counter);
    if (RetryOnEintr([&] { return ::symlink(target.CStr(), path.CStr()); }) == 0) {
      link = path;
      return kStatusOk;
    }
    if (errno != EEXIST) return kStatusGeneralFailure;
    // A link whose target is gone (left by an import that was cut short)
    // serves no certificate but would hide the names above it: it is
    // replaced in place.
    if (IsDanglingLink(path)) {
      if (!PlaceLink(directory, Bytes(LinkName(hash, counter)), Bytes(target))) return kStatusGeneralFailure;
      link = path;
      return kStatusOk;
    }
  } while (++counter != 0);
  return kStatusGeneralFailure;
}

}  // namespace ka::credbox
