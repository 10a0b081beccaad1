/*
 * Works out where the store's directories lie, creates the missing ones and refuses a tree that
 * someone else controls. The accessors each cache one path, and both the bootstrap and the check
 * go through them, so the two agree on the location for the life of the process. Creation swallows
 * the listed file-system failures, while the check reports the first bad directory by exception
 * and changes nothing on disk.
 */
#include "store/store_directories.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "store/store_lock.h"
#include "tav/exception.h"
#include "tav/osdep/file_system.h"
#include "tav/osdep/os_exception.h"
#include "tav/osdep/path.h"
#include "tav/osdep/retry_on_eintr.h"
#include "tav/osdep/standard_dirs.h"

namespace ka::credbox {

using tav::NarrowString;
using tav::WideString;

namespace {

NarrowString BuildStoreDirectory(const wchar_t* suffix) {
  WideString path = tav::osdep::CombinePaths(tav::osdep::GetPublicAppDataDir(), WideString(L"credboxes"));
  // The suffix must start and end with a slash: it is appended as it stands, and file names are
  // later added straight after it.
  path += suffix;
  return NarrowString(path);
}

// Creates one missing store directory and gives it exactly 0700.
void CreateStoreDirectory(const NarrowString& directory) {
  WideString path(directory);
  // Returning here keeps the chmod below away from directories that were already there.
  if (tav::osdep::IsDirectory(path)) return;
  tav::osdep::CreateDirectory(path);
  // The umask may have narrowed the mode; a failure here leaves it so.
  tav::osdep::RetryOnEintr([&] { return ::chmod(directory.CStr(), 0700); });
}

}  // namespace

const NarrowString& GetStoreLockDirectory() {
  // The tool finds the lock with the same function.
  static const NarrowString directory(
      StoreLockDirectory(NarrowString(tav::osdep::GetPublicAppDataDir()).CStr()).c_str());
  return directory;
}

const NarrowString& GetStoreTrustedDirectory() {
  static const NarrowString directory = BuildStoreDirectory(L"/wireless/trusted/");
  return directory;
}

const NarrowString& GetStoreClientDirectory() {
  static const NarrowString directory = BuildStoreDirectory(L"/wireless/client/");
  return directory;
}

const NarrowString& GetStorePacDirectory() {
  static const NarrowString directory = BuildStoreDirectory(L"/wireless/pac/");
  return directory;
}

namespace {

// The directories of the store's tree from the top down: the one above
// "credboxes", "credboxes", "wireless", then the trusted and client ones.
std::vector<std::string> StoreTree() {
  const NarrowString& trusted = GetStoreTrustedDirectory();
  const NarrowString& client = GetStoreClientDirectory();
  static constexpr char kTrustedTail[] = "/wireless/trusted/";
  // Cuts the 18 characters of the tail, so "/data/credboxes/wireless/trusted/" gives
  // "/data/credboxes" and then "/data" above it. The tail must match the suffix in
  // GetStoreTrustedDirectory, or the cut falls in the wrong place.
  std::string credboxes(trusted.CStr(), trusted.Length() - (sizeof kTrustedTail - 1));
  size_t slash = credboxes.rfind('/');
  // For "/credboxes" the last slash is at 0 and substr would give an empty name, so the root is
  // used.
  std::string above = slash == 0 || slash == std::string::npos ? "/" : credboxes.substr(0, slash);
  return {above, credboxes, credboxes + "/wireless", std::string(trusted.CStr(), trusted.Length()),
          std::string(client.CStr(), client.Length())};
}

[[noreturn]] void Refuse(const std::string& directory, const char* format, unsigned value) {
  char reason[96];
  // The format must take exactly one unsigned value; a reason over 95 characters would be cut.
  std::snprintf(reason, sizeof reason, format, value);
  KA_THROW(tav::exception::AccessDenied(NarrowString(("Access denied: " + directory + ": " + reason).c_str())));
}

}  // namespace

void CheckStoreDirectories() {
  const uid_t self = ::geteuid();
  std::vector<std::string> tree = StoreTree();
  // Runs from the top down, so with several bad directories the message names the highest.
  for (size_t i = 0; i < tree.size(); ++i) {
    struct stat st {};
    if (tav::osdep::RetryOnEintr([&] { return ::stat(tree[i].c_str(), &st); }) != 0) continue;
    if (!S_ISDIR(st.st_mode)) continue;  // the operations report it
    if (st.st_uid != 0 && st.st_uid != self)
      Refuse(tree[i], "owned by user %u, who is neither root nor this process's user",
             static_cast<unsigned>(st.st_uid));
    // Index 0 is the directory above "credboxes", so StoreTree's order matters: mode 01777 passes
    // there but is refused at index 2, "wireless".
    bool sticky = i == 0 && (st.st_mode & S_ISVTX) != 0;
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && !sticky)
      Refuse(tree[i], "writable by group or others (mode %04o)", static_cast<unsigned>(st.st_mode & 07777));
  }
}

StoreBootstrap::StoreBootstrap() {
  // The paths are resolved outside the try block, so only failures of the creation itself are
  // swallowed.
  const NarrowString* directories[] = {&GetStoreTrustedDirectory(), &GetStoreClientDirectory(),
                                       &GetStorePacDirectory()};
  try {
    for (const NarrowString* directory : directories) CreateStoreDirectory(*directory);
  } catch (const tav::osdep::OSException&) {
  } catch (const tav::exception::InvalidArgument&) {
  } catch (const tav::exception::AccessDenied&) {
  } catch (const tav::exception::ObjectAlreadyExists&) {
  }
}

}  // namespace ka::credbox
