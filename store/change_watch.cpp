#include "store/change_watch.h"

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <sys/inotify.h>
#include <unistd.h>

#include "store/byte_text.h"
#include "store/store_files.h"
#include "tav/osdep/retry_on_eintr.h"
#include "tav/osdep/safe_open.h"

namespace ka::credbox {

namespace {

// Whether a population reads a file of this name. Hash links, their
// ".pending" names and the hidden ".partial" files of imports are none, so
// the link changes of every trusted import and removal need not make the
// next population examine every stored file.
bool NamesStoredFile(const char* name) {
  return EndsWithBytes(name, kTrustedSuffix) || EndsWithBytes(name, kClientSuffix) ||
         EndsWithBytes(name, kKeySuffix) || EndsWithBytes(name, kPasswordSuffix);
}

constexpr uint32_t kWatched = IN_ATTRIB | IN_MODIFY | IN_CLOSE_WRITE | IN_CREATE | IN_DELETE | IN_MOVED_FROM |
                              IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;

// Reports after which the watch no longer stands for what happened.
constexpr uint32_t kLost = IN_Q_OVERFLOW | IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT;

// Reports of other names kept per directory; a caller whose mark is older
// reads the whole directory.
constexpr size_t kLogCapacity = 256;

// Expected names up to this many are looked up by comparing each.
constexpr size_t kComparedInPlace = 8;

}  // namespace

void ChangeWatch::Expect(const tav::NarrowString& path) { expected_.insert(Bytes(path)); }

// Called for every listed file: a few expected names are compared in
// place, without making a string of the path.
bool ChangeWatch::WasExpected(const tav::NarrowString& path) const {
  if (wasExpected_.empty()) return false;
  if (wasExpected_.size() > kComparedInPlace) return wasExpected_.count(Bytes(path)) != 0;
  for (const std::string& expected : wasExpected_)
    if (expected.size() == path.Length() && std::memcmp(expected.data(), path.CStr(), expected.size()) == 0)
      return true;
  return false;
}

bool ChangeWatch::Watching() const { return descriptor_ && owner_ == getpid() && epoch_ != 0; }

bool ChangeWatch::Quiet(const tav::NarrowString& first, const tav::NarrowString& second) {
  wasExpected_.clear();
  wasExpected_.swap(expected_);
  bool watching = Watching() && !lost_ && first_ == Bytes(first) && second_ == Bytes(second);
  if (watching) {
    Drain(wasExpected_);
    if (!lost_) {
      bool quiet = !changed_;
      changed_ = false;
      return quiet;
    }
  }
  // Lost track, or never had it: a new watch, set up before this population
  // examines everything.
  if (!Start(first, second)) descriptor_.Reset();
  return false;
}

bool ChangeWatch::ChangedSince(const tav::NarrowString& directory, Mark& mark, std::vector<std::string>& names) {
  names.clear();
  std::string path = Bytes(directory);
  int index = path == first_ ? 0 : path == second_ ? 1 : -1;
  if (index >= 0 && Watching() && !lost_) Drain(expected_);
  if (index < 0 || !Watching() || lost_) {
    mark = Mark();
    return false;
  }
  const NameLog& log = logs_[index];
  uint64_t end = log.first + log.names.size();
  bool complete = mark.epoch == epoch_ && mark.serial >= log.first && mark.serial <= end;
  for (uint64_t serial = mark.serial; complete && serial < end; ++serial) {
    const std::string& name = log.names[static_cast<size_t>(serial - log.first)];
    complete = !name.empty();
    names.push_back(name);
  }
  mark = Mark{epoch_, end};
  if (!complete) {
    names.clear();
    return false;
  }
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return true;
}

bool ChangeWatch::Start(const tav::NarrowString& first, const tav::NarrowString& second) {
  // A descriptor inherited from a parent is left open for it; closing ours
  // only drops this process's reference.
  descriptor_.Reset(tav::osdep::MoveAboveStandardDescriptors(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)));
  ++epoch_;
  changed_ = false;
  lost_ = false;
  for (NameLog& log : logs_) log = NameLog();
  if (!descriptor_) return false;
  owner_ = getpid();
  first_ = Bytes(first);
  second_ = Bytes(second);
  firstWatch_ = inotify_add_watch(descriptor_.Get(), first.CStr(), kWatched);
  secondWatch_ = inotify_add_watch(descriptor_.Get(), second.CStr(), kWatched);
  return firstWatch_ >= 0 && secondWatch_ >= 0;
}

void ChangeWatch::Log(int directory, const char* name) {
  NameLog& log = logs_[directory];
  if (log.names.size() == kLogCapacity) {
    log.names.pop_front();
    ++log.first;
  }
  log.names.emplace_back(name);
}

void ChangeWatch::Drain(const std::unordered_set<std::string>& expected) {
  alignas(inotify_event) char buffer[8192];
  for (;;) {
    ssize_t count = tav::osdep::RetryOnEintr([&] { return ::read(descriptor_.Get(), buffer, sizeof buffer); });
    if (count < 0 && errno == EAGAIN) return;
    if (count <= 0) {
      lost_ = true;
      return;
    }
    for (ssize_t offset = 0; offset < count;) {
      const auto* event = reinterpret_cast<const inotify_event*>(buffer + offset);
      offset += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      if ((event->mask & kLost) != 0) {
        lost_ = true;
        return;
      }
      int index = event->wd == firstWatch_ ? 0 : event->wd == secondWatch_ ? 1 : -1;
      const std::string* directory = index == 0 ? &first_ : index == 1 ? &second_ : nullptr;
      if (directory == nullptr || event->len == 0) {
        changed_ = true;
        if (directory != nullptr) Log(index, "");
      } else if (!NamesStoredFile(event->name)) {
        Log(index, event->name);
      } else if (expected.count(*directory + event->name) == 0) {
        changed_ = true;
      }
    }
  }
}

}  // namespace ka::credbox
