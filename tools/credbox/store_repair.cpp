/*
 * Brings the store's directories back in order: hash links in the trusted directory, then key and
 * password files without a certificate, then the modes of such files in the client directory.
 * Repairer decides what to do, and its steps report through one ChangeList into one RepairResult,
 * where a recorded failure keeps the later stages from running. A dry run takes the same decisions
 * but skips the system calls that change something, so its list is made by the same code as a real
 * repair.
 */
#include "tools/credbox/store_repair.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <map>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

#include "store/hash_links.h"
#include "store/store_files.h"
#include "tav/osdep/retry_on_eintr.h"
#include "tav/osdep/scoped_handles.h"
#include "tools/credbox/guid_text.h"
#include "tools/credbox/store_library.h"
#include "tools/credbox/text_output.h"

namespace ka::credbox::cli {

using tav::osdep::RetryOnEintr;

namespace {

struct DirectoryEntry {
  std::string name;
  struct stat status;  // lstat
};

// The whole directory is read before the caller gets anything, so removing files later cannot
// disturb a running readdir. Hidden names are included and left to the callers to skip; an entry
// whose lstat fails, for instance because it has just vanished, is left out.
std::vector<DirectoryEntry> ReadEntries(const std::string& directory) {
  std::vector<DirectoryEntry> entries;
  tav::osdep::ScopedDir listing(
      RetryOnEintr([&] { return ::opendir(directory.c_str()); }, static_cast<DIR*>(nullptr)));
  if (!listing) return entries;
  while (dirent* entry = ::readdir(listing.Get())) {
    std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    DirectoryEntry item{name, {}};
    if (::lstat((directory + name).c_str(), &item.status) == 0) entries.push_back(item);
  }
  std::sort(entries.begin(), entries.end(),
            [](const DirectoryEntry& a, const DirectoryEntry& b) { return a.name < b.name; });
  return entries;
}

bool EndsWith(const std::string& text, const std::string& suffix) {
  // The size is compared first because the unsigned subtraction would wrap for a text shorter than
  // the suffix.
  return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Lists each change with its verb ("create", "created"); `failure` names
// the first that failed. `dryRun` only lists.
class ChangeList {
public:
  ChangeList(RepairResult& result, bool dryRun) : result_(result), dryRun_(dryRun) {}

  bool DryRun() const { return dryRun_; }

  // `done`: whether the step succeeded (not called for a dry run).
  bool Record(const char* verb, const char* past, const std::string& what, bool done) {
    // A dry run reports success for each step, so the callers go on and the list covers all the
    // stages.
    if (dryRun_) {
      result_.changes.push_back("would " + std::string(verb) + " " + Printable(what));
      return true;
    }
    if (done) {
      result_.changes.push_back(std::string(past) + " " + Printable(what));
    } else if (result_.failure.empty()) {
      // This reads errno, so callers must record a step right after trying it, with no other
      // system call in between.
      result_.failure = "cannot " + std::string(verb) + " " + Printable(what) + ": " + std::strerror(errno);
    }
    return done;
  }

private:
  RepairResult& result_;
  bool dryRun_;
};

// The library's link changes (store/hash_links.h), each listed; for a dry
// run only listed.
class ListedLinkSteps : public LinkSteps {
public:
  // `links` is copied into a private map that follows each change. In a dry run the disk stays as
  // it was, and the map alone lets later steps name the right targets.
  ListedLinkSteps(const std::string& directory, const std::map<std::string, std::string>& links, ChangeList& list)
      : steps_(directory), links_(links), list_(list) {}

  bool Place(const std::string& name, const std::string& target, const std::string& sameTarget) override {
    // Must be looked up before the map is updated below, after which the name would be found in
    // either case.
    bool replaced = links_.count(name) != 0;
    // The short circuit keeps a dry run from reaching `steps_`; the other methods use the same
    // pattern.
    bool done = list_.DryRun() || steps_.Place(name, target, sameTarget);
    if (done) links_[name] = target;
    return list_.Record(replaced ? "replace" : "create", replaced ? "replaced" : "created",
                       "link " + name + " -> " + target, done);
  }

  bool Move(const std::string& from, const std::string& to) override {
    // The target is copied first because the message still needs it after `from` has been erased.
    std::string target = links_[from];
    bool done = list_.DryRun() || steps_.Move(from, to);
    if (done) {
      links_[to] = target;
      links_.erase(from);
    }
    return list_.Record("move", "moved", "link " + from + " to " + to + " -> " + target, done);
  }

  bool Exchange(const std::string& first, const std::string& second) override {
    // A file system that cannot exchange names makes the library take an
    // extra name instead: that is no failure of the repair.
    if (!list_.DryRun() && !steps_.Exchange(first, second)) return false;
    // The names stay and their targets change places: with x.0 -> A and x.1 -> B, x.0 now leads to
    // B. The early return above records nothing, so `failure` stays empty and Links can still
    // succeed.
    std::swap(links_[first], links_[second]);
    return list_.Record("swap", "swapped", "links " + first + " and " + second, true);
  }

  bool Remove(const std::string& name) override {
    auto link = links_.find(name);
    // The text is built before the removal, since erasing the map entry invalidates `link`. A name
    // the map does not know has no target to show.
    std::string what = link != links_.end() ? "link " + name + " -> " + link->second : "leftover link " + name;
    bool done = list_.DryRun() || steps_.Remove(name);
    if (done && link != links_.end()) links_.erase(link);
    return list_.Record("remove", "removed", what, done);
  }

private:
  DirectoryLinkSteps steps_;
  std::map<std::string, std::string> links_;  // as the changes have left them
  ChangeList& list_;
};

// One object serves one run: each Run method moves the result out and leaves the object spent.
class Repairer {
public:
  Repairer(ICertificateRepository& repository, bool dryRun)
      : repository_(repository),
        list_(result_, dryRun),
        trusted_(FromNarrow(repository.GetTrustedDirectory())),
        client_(FromNarrow(repository.GetClientDirectory())) {}

  RepairResult Run() {
    // Each stage runs only if the one before succeeded. In a real run orphans are gone before the
    // modes are looked at, so no mode is changed on a file about to be deleted.
    if (Links() && Orphans()) Modes();
    return std::move(result_);
  }

  RepairResult RunLinks() {
    // The return value can be ignored because a failure is already in `result_`.
    Links();
    return std::move(result_);
  }

  // The library took its own hidden leftovers away when the repository
  // was opened.
  RepairResult RunClientLeftovers() {
    Orphans();
    return std::move(result_);
  }

private:
  // The links the library makes, by the library's own code: the same names,
  // wanted links and order of changes.
  bool Links() {
    TrustedLinkState state;
    tav::osdep::ScopedDir directory(
        RetryOnEintr([&] { return ::opendir(trusted_.c_str()); }, static_cast<DIR*>(nullptr)));
    if (!directory || !ReadTrustedLinkState(directory.Get(), trusted_, state)) {
      // Set directly and not through ChangeList, so that a dry run reports an unreadable directory
      // too.
      result_.failure = "cannot read " + Printable(trusted_) + ": " + std::strerror(errno);
      return false;
    }
    WantedLinks wanted;
    // The wanted links come from the certificates in the library's list, not from the files on
    // disk. ChangeHashLinks then calls back into `steps`, which carries out and lists each change.
    WantedTrustedLinks(repository_.CertificatesBegin(), repository_.CertificatesEnd(), state.occupied, wanted);
    ListedLinkSteps steps(trusted_, state.links, list_);
    ChangeHashLinks(steps, wanted, state);
    return result_.failure.empty();
  }

  // The first pass collects the stems that have a certificate, the second removes companions whose
  // stem is not among them. The first does not look at the file type, so even a symbolic link with
  // a certificate's name keeps its companions from being deleted.
  bool Orphans() {
    std::vector<DirectoryEntry> entries = ReadEntries(client_);
    std::set<std::string> certificates;
    for (const DirectoryEntry& entry : entries) {
      if (EndsWith(entry.name, kClientSuffix))
        certificates.insert(entry.name.substr(0, entry.name.size() - std::strlen(kClientSuffix)));
    }
    for (const DirectoryEntry& entry : entries) {
      if (!S_ISREG(entry.status.st_mode) || entry.name[0] == '.') continue;
      for (const std::string suffix : {kKeySuffix, kPasswordSuffix}) {
        if (!EndsWith(entry.name, suffix)) continue;
        std::string stem = entry.name.substr(0, entry.name.size() - suffix.size());
        tav::Guid id;
        // The stem must be an identifier, so a file such as "notes.key.pem" is left alone.
        if (!ParseGuid(stem, id) || certificates.count(stem) != 0) continue;
        std::string path = client_ + entry.name;
        bool done = list_.DryRun() || RetryOnEintr([&] { return ::unlink(path.c_str()); }) == 0;
        if (!list_.Record("remove", "removed", "orphaned companion " + path, done)) return false;
      }
    }
    return true;
  }

  // Keys and passwords readable or writable by others than the owner are
  // made the owner's alone, as the library writes them.
  bool Modes() {
    // The directory is read afresh, because Orphans may have removed files since its own listing.
    for (const DirectoryEntry& entry : ReadEntries(client_)) {
      if (!S_ISREG(entry.status.st_mode) || entry.name[0] == '.' || (entry.status.st_mode & 077) == 0) continue;
      // Unlike in Orphans, the stem is not checked here: a file with either suffix is tightened,
      // whatever its name starts with.
      if (!EndsWith(entry.name, kKeySuffix) && !EndsWith(entry.name, kPasswordSuffix)) continue;
      // Keeps the owner's bits and clears all others, including set-user-ID and sticky: 0644
      // becomes 0600, and 0750 becomes 0700.
      mode_t mode = entry.status.st_mode & 0700;
      char modes[32];
      std::snprintf(modes, sizeof modes, " from %04o to %04o", static_cast<unsigned>(entry.status.st_mode & 07777),
                    static_cast<unsigned>(mode));
      std::string path = client_ + entry.name;
      bool done = list_.DryRun() || RetryOnEintr([&] { return ::chmod(path.c_str(), mode); }) == 0;
      if (!list_.Record("change the mode of", "changed the mode of", path + modes, done)) return false;
    }
    return true;
  }

  ICertificateRepository& repository_;
  RepairResult result_;
  // Holds a reference to `result_`, so a copied Repairer would go on writing into the original's
  // result.
  ChangeList list_;
  std::string trusted_;
  std::string client_;
};

}  // namespace

RepairResult RepairStore(ICertificateRepository& repository, bool dryRun) {
  return Repairer(repository, dryRun).Run();
}

RepairResult RepairLinks(ICertificateRepository& repository) { return Repairer(repository, false).RunLinks(); }

// Works on the client directory alone; links and file modes stay as they are.
RepairResult RemoveClientLeftovers(ICertificateRepository& repository) {
  return Repairer(repository, false).RunClientLeftovers();
}

}  // namespace ka::credbox::cli
