#include "tools/credbox/store_repair.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <map>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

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

std::string LinkTarget(const std::string& path) {
  char target[4096];
  ssize_t length = RetryOnEintr([&] { return ::readlink(path.c_str(), target, sizeof target - 1); }, ssize_t{-1});
  return length > 0 ? std::string(target, static_cast<size_t>(length)) : std::string();
}

bool EndsWith(const std::string& text, const std::string& suffix) {
  return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

class Repairer {
public:
  Repairer(ICertificateRepository& repository, bool dryRun)
      : repository_(repository),
        dryRun_(dryRun),
        trusted_(FromNarrow(repository.GetTrustedDirectory())),
        client_(FromNarrow(repository.GetClientDirectory())) {}

  RepairResult Run() {
    if (Links() && Hidden(trusted_) && Hidden(client_)) Orphans();
    return std::move(result_);
  }

  RepairResult RunLinks() {
    Links();
    return std::move(result_);
  }

  RepairResult RunClientLeftovers() {
    if (Hidden(client_)) Orphans();
    return std::move(result_);
  }

private:
  // The links the library would make, by name.
  std::map<std::string, std::string> ExpectedLinks(const std::vector<DirectoryEntry>& entries) {
    std::set<std::string> taken;  // names readable non-links hold
    for (const DirectoryEntry& entry : entries) {
      if (!S_ISLNK(entry.status.st_mode) && ::access((trusted_ + entry.name).c_str(), R_OK) == 0)
        taken.insert(entry.name);
    }
    std::map<std::string, std::string> expected;
    for (const auto* entry = repository_.CertificatesBegin(); entry != repository_.CertificatesEnd(); ++entry) {
      if (!*entry || (*entry)->GetType() != kCertificateTypeTrusted) continue;
      uint32_t hash = (*entry)->GetSubjectNameHash();
      for (uint32_t number = 0;; ++number) {
        char name[24];
        std::snprintf(name, sizeof name, "%08lx.%lu", static_cast<unsigned long>(hash),
                      static_cast<unsigned long>(number));
        if (taken.count(name) != 0 || expected.count(name) != 0) continue;
        expected[name] = FromNarrow((*entry)->GetCertificatePath());
        break;
      }
    }
    return expected;
  }

  bool Links() {
    std::vector<DirectoryEntry> entries = ReadEntries(trusted_);
    std::map<std::string, std::string> expected = ExpectedLinks(entries);
    std::map<std::string, std::string> present;
    for (const DirectoryEntry& entry : entries) {
      if (S_ISLNK(entry.status.st_mode)) present[entry.name] = LinkTarget(trusted_ + entry.name);
    }
    // Plain references, not structured bindings: lambdas capture those only
    // from C++20 on.
    for (const auto& link : present) {
      const std::string& name = link.first;
      const std::string& target = link.second;
      auto wanted = expected.find(name);
      if (wanted != expected.end() && wanted->second == target) continue;
      if (!Change("remove link " + name + " -> " + target, [&] { return ::unlink((trusted_ + name).c_str()); }))
        return false;
    }
    for (const auto& link : expected) {
      const std::string& name = link.first;
      const std::string& target = link.second;
      auto found = present.find(name);
      if (found != present.end() && found->second == target) continue;
      if (!Change("create link " + name + " -> " + target,
                  [&] { return ::symlink(target.c_str(), (trusted_ + name).c_str()); }))
        return false;
    }
    return true;
  }

  bool Hidden(const std::string& directory) {
    for (const DirectoryEntry& entry : ReadEntries(directory)) {
      if (entry.name[0] != '.' || !S_ISREG(entry.status.st_mode)) continue;
      if (!Change("remove leftover file " + directory + entry.name,
                  [&] { return ::unlink((directory + entry.name).c_str()); }))
        return false;
    }
    return true;
  }

  bool Orphans() {
    std::vector<DirectoryEntry> entries = ReadEntries(client_);
    std::set<std::string> certificates;
    for (const DirectoryEntry& entry : entries) {
      if (EndsWith(entry.name, ".client.pem")) certificates.insert(entry.name.substr(0, entry.name.size() - 11));
    }
    for (const DirectoryEntry& entry : entries) {
      if (!S_ISREG(entry.status.st_mode) || entry.name[0] == '.') continue;
      for (const std::string suffix : {".key.pem", ".password"}) {
        if (!EndsWith(entry.name, suffix)) continue;
        std::string stem = entry.name.substr(0, entry.name.size() - suffix.size());
        tav::Guid id;
        if (!ParseGuid(stem, id) || certificates.count(stem) != 0) continue;
        if (!Change("remove orphaned companion " + client_ + entry.name,
                    [&] { return ::unlink((client_ + entry.name).c_str()); }))
          return false;
      }
    }
    return true;
  }

  template <typename Step>
  bool Change(const std::string& what, Step step) {
    if (dryRun_) {
      result_.changes.push_back("would " + Printable(what));
      return true;
    }
    if (RetryOnEintr(step) != 0) {
      result_.failure = "cannot " + Printable(what) + ": " + std::strerror(errno);
      return false;
    }
    std::string done = what;
    if (done.compare(0, 6, "remove") == 0)
      done.replace(0, 6, "removed");
    else if (done.compare(0, 6, "create") == 0)
      done.replace(0, 6, "created");
    result_.changes.push_back(Printable(done));
    return true;
  }

  ICertificateRepository& repository_;
  bool dryRun_;
  std::string trusted_;
  std::string client_;
  RepairResult result_;
};

}  // namespace

RepairResult RepairStore(ICertificateRepository& repository, bool dryRun) {
  return Repairer(repository, dryRun).Run();
}

RepairResult RepairLinks(ICertificateRepository& repository) { return Repairer(repository, false).RunLinks(); }

RepairResult RemoveClientLeftovers(ICertificateRepository& repository) {
  return Repairer(repository, false).RunClientLeftovers();
}

}  // namespace ka::credbox::cli
