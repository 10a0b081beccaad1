/*
 * Examines a store the library will not load and explains or repairs it from the directories
 * alone. ReadRefusedStore takes a snapshot of the entries under the store lock, and the text
 * functions work from that snapshot without locking. RemoveKeylessCertificates takes only the
 * directories from it and lists the entries again under a lock of its own.
 */
#include "tools/credbox/refused_store.h"

#include <cerrno>
#include <cstring>
#include <unistd.h>

#include "tav/osdep/named_mutex.h"
#include "tools/credbox/lock_wait.h"
#include "tools/credbox/text_output.h"

namespace ka::credbox::cli {
namespace {

// The name under which the library's repository takes the store lock.
const wchar_t kStoreMutexName[] = L"CertificateRepositoryMutex";

// Without a slash, rfind gives npos, and adding 1 wraps to 0, so the whole path is returned.
std::string BaseName(const std::string& path) { return path.substr(path.rfind('/') + 1); }

bool LacksKey(const StoredEntry& entry) {
  for (const std::string& missing : entry.missingCompanions) {
    if (missing == entry.keyPath) return true;
  }
  return false;
}

}  // namespace

ToolStoreLock::ToolStoreLock() : mutex_(std::make_unique<tav::osdep::Mutex>(tav::WideString(kStoreMutexName))) {
  // Declared before the wait, so that it covers the time spent blocked in Lock and ends with the
  // constructor.
  LockWaitWatch watch;
  mutex_->Lock();
}

ToolStoreLock::~ToolStoreLock() { mutex_->Unlock(); }

std::vector<const StoredEntry*> StoreRefusal::Broken() const {
  std::vector<const StoredEntry*> broken;
  for (const StoredEntry& entry : entries) {
    // The pointers refer into entries, so they hold only while this StoreRefusal lives and its
    // entries are not changed.
    if (!entry.missingCompanions.empty()) broken.push_back(&entry);
  }
  return broken;
}

StoreRefusal ReadRefusedStore(const StoreDirectories& directories, const std::string& libraryError) {
  StoreRefusal refusal{libraryError, directories, {}};
  ToolStoreLock lock;
  refusal.entries = ListEntries(directories.trusted, directories.client, nullptr);
  return refusal;
}

std::string MissingText(const StoredEntry& entry) {
  std::string text = Printable(entry.certificatePath) + " has no ";
  for (size_t i = 0; i < entry.missingCompanions.size(); ++i)
    text += (i == 0 ? "" : " and no ") + Printable(BaseName(entry.missingCompanions[i]));
  return text;
}

std::string RefusalText(const StoreRefusal& refusal) {
  if (refusal.Broken().empty())
    return "the store library failed: " + refusal.libraryError + "; 'credbox check' examines the store on disk";
  return "the library does not load the store: " + RefusalReason(refusal);
}

std::string RefusalReason(const StoreRefusal& refusal) {
  std::vector<const StoredEntry*> broken = refusal.Broken();
  if (broken.empty()) return refusal.libraryError;
  std::string files, ids;
  bool keyMissing = false;
  for (const StoredEntry* entry : broken) {
    files += (files.empty() ? "" : "; ") + MissingText(*entry);
    // Every ID brings its own separator. One entry gives " 7", which fits directly after "remove";
    // two give " 7, 9", whose leading space is cut by substr(1) below.
    ids += (ids.empty() ? " " : ", ") + entry->id;
    keyMissing = keyMissing || LacksKey(*entry);
  }
  std::string removal = broken.size() == 1 ? "'credbox remove" + ids + "' removes that entry"
                                           : "'credbox remove ID' removes such an entry (" + ids.substr(1) + ")";
  return files + "; " + removal +
         (keyMissing ? ", 'credbox check --repair' removes a certificate left without its key" : "");
}

RepairResult RemoveKeylessCertificates(const StoreRefusal& refusal, bool dryRun) {
  RepairResult result;
  // Held across listing and removal, so that the decision rests on the store as it is now and not
  // on the older snapshot.
  ToolStoreLock lock;
  for (const StoredEntry& entry :
       ListEntries(refusal.directories.trusted, refusal.directories.client, nullptr)) {
    if (!LacksKey(entry)) continue;
    for (const std::string& path : {entry.certificatePath, entry.passwordPath}) {
      // Only the password file may be absent without notice; a certificate that cannot be unlinked
      // is reported as a failure.
      if (path == entry.passwordPath && ::access(path.c_str(), F_OK) != 0) continue;
      std::string what = (path == entry.certificatePath ? "certificate left without its key " : "its password file ") +
                         Printable(path);
      if (dryRun) {
        result.changes.push_back("would remove " + what);
      } else if (::unlink(path.c_str()) != 0) {
        // The first failure stops the repair, and changes still lists what was removed before it.
        result.failure = "cannot remove " + what + ": " + std::strerror(errno);
        return result;
      } else {
        result.changes.push_back("removed " + what);
      }
    }
  }
  return result;
}

}  // namespace ka::credbox::cli
