#include "store/hash_links.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <map>
#include <set>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include "store/byte_text.h"
#include "tav/osdep/retry_on_eintr.h"

namespace ka::credbox {

using tav::osdep::RetryOnEintr;

namespace {

// "%08x" plus "." plus at most ten digits.
constexpr size_t kLinkNameCapacity = 19;
constexpr size_t kHashDigits = 8;
constexpr std::string_view kPendingSuffix = ".pending";

bool IsLowerHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }
bool IsDecimalDigit(char c) { return c >= '0' && c <= '9'; }

bool IsSymbolicLinkAt(const std::string& path) {
  struct stat st {};
  return RetryOnEintr([&] { return ::lstat(path.c_str(), &st); }) == 0 && S_ISLNK(st.st_mode);
}

// The link's target; empty when it cannot be read, which no wanted target
// equals, so that such a link is made anew.
std::string ReadLinkTarget(const std::string& path) {
  std::vector<char> buffer(256);
  for (;;) {
    ssize_t length = RetryOnEintr([&] { return ::readlink(path.c_str(), buffer.data(), buffer.size()); });
    if (length < 0) return std::string();
    if (static_cast<size_t>(length) < buffer.size()) return std::string(buffer.data(), static_cast<size_t>(length));
    buffer.resize(buffer.size() * 2);
  }
}

bool IsDotOrDotDot(const char* name) { return std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0; }

bool Unlink(const std::string& path) {
  return RetryOnEintr([&] { return ::unlink(path.c_str()); }) == 0 || errno == ENOENT;
}

// Moves the directory's links towards the wanted ones one step at a time,
// keeping the promise of hash_links.h: a name is overwritten, and a stale
// link removed, only while its present target, when wanted, has another
// name. A removal renumbers a hash downwards and an import upwards, which
// taking the changes whose old targets keep a name settles; a cycle (links
// whose targets go round) gets one extra name first.
class LinkChanger {
public:
  LinkChanger(LinkSteps& steps, const WantedLinks& wanted, TrustedLinkState& state)
      : steps_(steps), wanted_(wanted), occupied_(state.occupied), links_(state.links) {}

  // False when a link could not be made; the others are made all the same.
  bool Apply() {
    std::vector<std::pair<std::string, std::string>> pending;
    for (const auto& [name, target] : wanted_) {
      auto existing = links_.find(name);
      if (existing == links_.end() || existing->second != target) pending.emplace_back(name, target);
    }
    if (pending.empty()) return true;
    Count();
    bool complete = true;
    while (!pending.empty()) {
      bool progressed = false;
      for (auto it = pending.begin(); it != pending.end();) {
        auto existing = links_.find(it->first);
        if (existing != links_.end() && existing->second == it->second) {
          // Right since an exchange.
          it = pending.erase(it);
          progressed = true;
          continue;
        }
        if (!KeepsEveryTarget(it->first)) {
          ++it;
          continue;
        }
        complete &= Place(it->first, it->second);
        it = pending.erase(it);
        progressed = true;
      }
      // A cycle. Without room for an extra name it stays as it is: each of
      // its CAs keeps the link it has.
      if (!progressed && !ExchangeOne(pending) && !AddSpareName(pending.front().first)) return false;
    }
    return complete;
  }

  // Removes every link that is not wanted, except one that is the last
  // name of a wanted target (a change before failed); false when one
  // stays.
  bool RemoveAllBut() {
    bool complete = true;
    for (auto it = links_.begin(); it != links_.end();) {
      if (wanted_.count(it->first) != 0) {
        ++it;
        continue;
      }
      Count();
      if (!LastNameOfWanted(it->second) && steps_.Remove(it->first)) {
        --names_[it->second];
        it = links_.erase(it);
        continue;
      }
      complete = false;
      ++it;
    }
    return complete;
  }

private:
  // How many links name each target, and which targets are wanted: taken
  // only once something is to change.
  void Count() {
    if (counted_) return;
    counted_ = true;
    for (const auto& [name, target] : links_) ++names_[target];
    for (const auto& [name, target] : wanted_) wantedTargets_.insert(target);
  }

  bool LastNameOfWanted(const std::string& target) const {
    auto count = names_.find(target);
    return wantedTargets_.count(target) != 0 && (count == names_.end() || count->second <= 1);
  }

  // Whether replacing `name` leaves its present target, when a certificate
  // wants it, still linked under another name.
  bool KeepsEveryTarget(const std::string& name) const {
    auto existing = links_.find(name);
    return existing == links_.end() || !LastNameOfWanted(existing->second);
  }

  bool Place(const std::string& name, const std::string& target) {
    // A link to the target: one that no certificate wants under its name
    // (the last of a hash that a removal renumbers, for one) is renamed into
    // place; any other exchanges its target with this name's present one,
    // or is copied as a hard link. None of these needs room for an inode.
    const std::string* linked = nullptr;
    for (const auto& [other, otherTarget] : links_) {
      if (otherTarget != target) continue;
      if (wanted_.count(other) == 0) return Move(other, name);
      if (linked == nullptr) linked = &other;
    }
    std::string same = linked != nullptr ? *linked : std::string();
    if (!same.empty() && links_.count(name) != 0 && Exchange(name, same)) return true;
    return PlaceNew(name, target, same);
  }

  bool PlaceNew(const std::string& name, const std::string& target, const std::string& sameTarget) {
    if (!steps_.Place(name, target, sameTarget)) return false;
    auto existing = links_.find(name);
    if (existing != links_.end()) --names_[existing->second];
    links_[name] = target;
    ++names_[target];
    return true;
  }

  // Renames the link `from` over `to`: the target keeps a name throughout.
  bool Move(std::string from, const std::string& to) {
    if (!steps_.Move(from, to)) return false;
    auto existing = links_.find(to);
    if (existing != links_.end()) --names_[existing->second];
    links_[to] = links_[from];
    links_.erase(from);
    return true;
  }

  // Exchanges the targets of two links; false, and none tried again, when
  // the file system cannot.
  bool Exchange(const std::string& first, const std::string& second) {
    if (!exchanges_) return false;
    if (!steps_.Exchange(first, second)) {
      exchanges_ = false;
      return false;
    }
    std::swap(links_.at(first), links_.at(second));
    return true;
  }

  // Gives one name of a cycle its target by exchanging it with the name
  // that holds the target now; false when the file system cannot.
  bool ExchangeOne(const std::vector<std::pair<std::string, std::string>>& pending) {
    for (const auto& [name, target] : pending) {
      if (links_.count(name) == 0) continue;
      for (const auto& [other, otherTarget] : links_)
        if (otherTarget == target && other != name) return Exchange(name, other);
    }
    return false;
  }

  // A second name for the present target of `name`: the first free counter
  // of its hash, which the end of the changes removes again.
  bool AddSpareName(const std::string& name) {
    std::string prefix = name.substr(0, kHashDigits + 1);
    for (uint32_t counter = 0;; ++counter) {
      std::string spare = prefix + std::to_string(counter);
      if (links_.count(spare) == 0 && wanted_.count(spare) == 0 && occupied_.count(spare) == 0)
        return PlaceNew(spare, links_.at(name), name);
      if (counter == UINT32_MAX) return false;
    }
  }

  LinkSteps& steps_;
  const WantedLinks& wanted_;
  const std::set<std::string>& occupied_;
  std::map<std::string, std::string>& links_;  // name -> target, as the directory is now
  bool exchanges_ = true;  // until one fails
  bool counted_ = false;
  std::map<std::string, uint32_t> names_;  // target -> how many links name it
  std::set<std::string> wantedTargets_;
};

}  // namespace

bool IsHashLinkName(std::string_view name) {
  if (name.size() < kHashDigits + 2 || name[kHashDigits] != '.') return false;
  for (size_t i = 0; i < kHashDigits; ++i)
    if (!IsLowerHexDigit(name[i])) return false;
  for (size_t i = kHashDigits + 1; i < name.size(); ++i)
    if (!IsDecimalDigit(name[i])) return false;
  return true;
}

bool IsPendingLinkName(std::string_view name) {
  if (name.size() < 1 + kPendingSuffix.size() || name[0] != '.' || !EndsWithBytes(name, kPendingSuffix))
    return false;
  return IsHashLinkName(name.substr(1, name.size() - 1 - kPendingSuffix.size()));
}

bool IsLinkChangeName(std::string_view name) { return IsHashLinkName(name) || IsPendingLinkName(name); }

// Written out by hand: a rebuild names every CA's link, and a formatted
// print costs more than the rest of that work.
std::string HashLinkName(uint32_t hash, uint32_t counter) {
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

std::string PendingLinkName(std::string_view link) {
  std::string name(".");
  name.append(link);
  name.append(kPendingSuffix);
  return name;
}

// Only names of the hash-link form can hold a link that the changes own; a
// non-link under a pending name is no entry of theirs.
void ClassifyLinkEntry(const std::string& path, const std::string& name, bool link, TrustedLinkState& state) {
  bool hashLink = IsHashLinkName(name);
  if (!link) {
    if (hashLink) state.occupied.insert(name);
  } else if (hashLink) {
    state.links[name] = ReadLinkTarget(path);
  } else if (IsPendingLinkName(name)) {
    state.pending.push_back(name);
  }
}

bool ReadTrustedLinkState(DIR* dir, const std::string& directory, TrustedLinkState& state) {
  for (;;) {
    // readdir reports its failure only through errno.
    errno = 0;
    const dirent* entry = ::readdir(dir);
    if (errno != 0) return false;
    if (entry == nullptr) return true;
    if (IsDotOrDotDot(entry->d_name) || !IsLinkChangeName(entry->d_name)) continue;
    std::string name(entry->d_name);
    std::string path = directory + name;
    bool link = entry->d_type == DT_LNK || (entry->d_type == DT_UNKNOWN && IsSymbolicLinkAt(path));
    ClassifyLinkEntry(path, name, link, state);
  }
}

bool AddWantedLink(uint32_t hash, std::string target, const std::set<std::string>& occupied, WantedLinks& wanted) {
  uint32_t counter = 0;
  std::string name = HashLinkName(hash, counter);
  while (occupied.count(name) != 0 || wanted.count(name) != 0) {
    if (++counter == 0) return false;
    name = HashLinkName(hash, counter);
  }
  wanted[name] = std::move(target);
  return true;
}

bool WantedTrustedLinks(const tav::RefCountedPtr<ICertificateInfo>* first,
                        const tav::RefCountedPtr<ICertificateInfo>* last, const std::set<std::string>& occupied,
                        WantedLinks& wanted) {
  bool complete = true;
  for (const tav::RefCountedPtr<ICertificateInfo>* it = first; it != last; ++it) {
    if (!*it || (*it)->GetType() != kCertificateTypeTrusted) continue;
    complete &= AddWantedLink((*it)->GetSubjectNameHash(), Bytes((*it)->GetCertificatePath()), occupied, wanted);
  }
  return complete;
}

bool DirectoryLinkSteps::Place(const std::string& name, const std::string& target, const std::string& sameTarget) {
  std::string pending = directory_ + PendingLinkName(name);
  Unlink(pending);
  // A hard link of a link takes no inode and no block.
  std::string same = directory_ + sameTarget;
  bool made = !sameTarget.empty() &&
              RetryOnEintr([&] { return ::linkat(AT_FDCWD, same.c_str(), AT_FDCWD, pending.c_str(), 0); }) == 0;
  if (!made && RetryOnEintr([&] { return ::symlink(target.c_str(), pending.c_str()); }) != 0) return false;
  std::string path = directory_ + name;
  if (RetryOnEintr([&] { return ::rename(pending.c_str(), path.c_str()); }) == 0) return true;
  Unlink(pending);
  return false;
}

bool DirectoryLinkSteps::Move(const std::string& from, const std::string& to) {
  std::string fromPath = directory_ + from;
  std::string toPath = directory_ + to;
  return RetryOnEintr([&] { return ::rename(fromPath.c_str(), toPath.c_str()); }) == 0;
}

bool DirectoryLinkSteps::Exchange(const std::string& first, const std::string& second) {
  std::string firstPath = directory_ + first;
  std::string secondPath = directory_ + second;
  return RetryOnEintr([&] {
           return ::renameat2(AT_FDCWD, firstPath.c_str(), AT_FDCWD, secondPath.c_str(), RENAME_EXCHANGE);
         }) == 0;
}

bool DirectoryLinkSteps::Remove(const std::string& name) { return Unlink(directory_ + name); }

bool ChangeHashLinks(LinkSteps& steps, const WantedLinks& wanted, TrustedLinkState& state) {
  LinkChanger changer(steps, wanted, state);
  bool complete = changer.Apply();
  // Stale links go only at the end, so that a CA renumbered by these
  // changes keeps one of its names at every moment.
  complete &= changer.RemoveAllBut();
  std::vector<std::string> left;
  for (const std::string& name : state.pending)
    if (!steps.Remove(name)) left.push_back(name);
  state.pending.swap(left);
  return complete;
}

}  // namespace ka::credbox
