#include "store/change_watch.h"

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <sys/inotify.h>
#include <unistd.h>

#include "store/store_files.h"
#include "tav/osdep/retry_on_eintr.h"
#include "tav/osdep/safe_open.h"

namespace ka::credbox {

namespace {

bool EndsWith(const char* name, const char* suffix) {
  size_t length = std::strlen(name);
  size_t suffixLength = std::strlen(suffix);
  return length >= suffixLength && std::memcmp(name + length - suffixLength, suffix, suffixLength) == 0;
}

// Whether a population reads a file of this name. Hash links, their
// ".pending" names and the hidden ".partial" files of imports are none, so
// the link changes of every trusted import and removal need not make the
// next population examine every stored file.
bool NamesStoredFile(const char* name) {
  return EndsWith(name, kTrustedSuffix) || EndsWith(name, kClientSuffix) || EndsWith(name, kKeySuffix) ||
         EndsWith(name, kPasswordSuffix);
}

constexpr uint32_t kWatched = IN_ATTRIB | IN_MODIFY | IN_CLOSE_WRITE | IN_CREATE | IN_DELETE | IN_MOVED_FROM |
                              IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;

// Reports after which the watch no longer stands for what happened.
constexpr uint32_t kLost = IN_Q_OVERFLOW | IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT;

std::string Text(const tav::NarrowString& text) { return std::string(text.CStr(), text.Length()); }

}  // namespace

void ChangeWatch::Expect(const tav::NarrowString& path) { expected_.insert(Text(path)); }

bool ChangeWatch::WasExpected(const tav::NarrowString& path) const {
  return !wasExpected_.empty() && wasExpected_.count(Text(path)) != 0;
}

bool ChangeWatch::Quiet(const tav::NarrowString& first, const tav::NarrowString& second) {
  wasExpected_.clear();
  wasExpected_.swap(expected_);
  bool watching = descriptor_ && owner_ == getpid() && first_ == Text(first) && second_ == Text(second);
  if (watching) {
    Drained drained = Drain();
    if (drained != Drained::kLost) return drained == Drained::kQuiet;
  }
  // Lost track, or never had it: a new watch, set up before this population
  // examines everything.
  if (!Start(first, second)) descriptor_.Reset();
  return false;
}

bool ChangeWatch::Start(const tav::NarrowString& first, const tav::NarrowString& second) {
  // A descriptor inherited from a parent is left open for it; closing ours
  // only drops this process's reference.
  descriptor_.Reset(tav::osdep::MoveAboveStandardDescriptors(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)));
  if (!descriptor_) return false;
  owner_ = getpid();
  first_ = Text(first);
  second_ = Text(second);
  firstWatch_ = inotify_add_watch(descriptor_.Get(), first.CStr(), kWatched);
  secondWatch_ = inotify_add_watch(descriptor_.Get(), second.CStr(), kWatched);
  return firstWatch_ >= 0 && secondWatch_ >= 0;
}

// Reads every pending report.
ChangeWatch::Drained ChangeWatch::Drain() {
  alignas(inotify_event) char buffer[8192];
  bool quiet = true;
  for (;;) {
    ssize_t count = tav::osdep::RetryOnEintr([&] { return ::read(descriptor_.Get(), buffer, sizeof buffer); });
    if (count < 0 && errno == EAGAIN) return quiet ? Drained::kQuiet : Drained::kChanged;
    if (count <= 0) return Drained::kLost;
    for (ssize_t offset = 0; offset < count;) {
      const auto* event = reinterpret_cast<const inotify_event*>(buffer + offset);
      offset += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      if ((event->mask & kLost) != 0) return Drained::kLost;
      const std::string* directory =
          event->wd == firstWatch_ ? &first_ : event->wd == secondWatch_ ? &second_ : nullptr;
      if (directory == nullptr || event->len == 0) {
        quiet = false;
      } else if (NamesStoredFile(event->name) && wasExpected_.count(*directory + event->name) == 0) {
        quiet = false;
      }
    }
  }
}

}  // namespace ka::credbox
