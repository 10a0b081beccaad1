#include "store/directory_listing.h"

#include <algorithm>
#include <clocale>
#include <cstring>
#include <dirent.h>
#include <locale.h>
#include <unistd.h>

#include "store/byte_text.h"
#include "store/store_files.h"
#include "tav/osdep/find_files.h"
#include "tav/osdep/path.h"
#include "tav/osdep/safe_open.h"
#include "tav/osdep/scoped_handles.h"

namespace ka::credbox {

using tav::NarrowString;
using tav::WideString;

namespace {

bool IsAscii(const char* text) {
  for (; *text != '\0'; ++text)
    if (static_cast<unsigned char>(*text) >= 0x80) return false;
  return true;
}

// The wildcard listing itself, for a directory path that is not plain
// ASCII, whose conversions then decide. The directory's own wildcard
// characters are escaped, so that exactly that directory is listed.
std::vector<ListedFile> ListByPattern(const NarrowString& directory, const char* suffix) {
  WideString pattern = tav::osdep::EscapeFindPattern(WideString(directory));
  WideString files = tav::osdep::CombinePaths(pattern, WideString(L"*") + WideString(suffix));
  std::vector<ListedFile> listed;
  for (WideString& entry : tav::osdep::FindFiles(files))
    listed.push_back({NarrowString(entry), std::move(entry), {}, {}, 0});
  return listed;
}

void AddCompanions(std::vector<ListedFile>& listed, const char* suffix) {
  if (std::strcmp(suffix, kClientSuffix) != 0) return;
  for (ListedFile& file : listed) GetCompanionPaths(file.path, file.keyPath, file.passwordPath);
}

// Checked once for the listing rather than at each examination. A client's
// companions are its path with other suffixes; they are checked all the same.
void AddNameOffsets(std::vector<ListedFile>& listed, const NarrowString& directory) {
  for (ListedFile& file : listed) {
    uint32_t at = NameOffset(directory, file.path);
    bool client = !file.keyPath.IsEmpty() || !file.passwordPath.IsEmpty();
    if (client && (NameOffset(directory, file.keyPath) != at || NameOffset(directory, file.passwordPath) != at))
      at = 0;
    file.nameAt = at;
  }
}

// The locale that orders and converts the names; empty when a thread
// locale of its own is in use, which is not kept track of.
std::string LocaleKey() {
  // A null argument only asks for the current locale. The empty key makes List neither reuse nor
  // mend.
  if (uselocale(static_cast<locale_t>(nullptr)) != LC_GLOBAL_LOCALE) return std::string();
  const char* collate = std::setlocale(LC_COLLATE, nullptr);
  const char* characters = std::setlocale(LC_CTYPE, nullptr);
  // Copied into a string because a later setlocale may overwrite the text. With collation "C" and
  // characters "C.UTF-8" the key is "C;C.UTF-8"; the ';' keeps it from being empty.
  return std::string(collate ? collate : "?") + ";" + (characters ? characters : "?");
}

}  // namespace

WideString Wide(const ListedFile& file) { return file.wide.IsEmpty() ? WideString(file.path) : file.wide; }

std::vector<ListedFile> ListDirectory(const NarrowString& directory, const char* suffix) {
  std::vector<ListedFile> listed;
  if (!IsAscii(directory.CStr())) {
    listed = ListByPattern(directory, suffix);
  } else {
    // Sorted as read, then converted, as the wildcard listing does.
    std::vector<NarrowString> paths;
    tav::osdep::ScopedDir dir(tav::osdep::OpenDirectoryStream(directory.CStr()));
    while (dir) {
      const dirent* entry = ::readdir(dir.Get());
      if (entry == nullptr) break;
      const char* name = entry->d_name;
      if (name[0] != '.' && EndsWithBytes(name, suffix)) paths.push_back(directory + NarrowString(name));
    }
    std::sort(paths.begin(), paths.end(), [](const NarrowString& a, const NarrowString& b) {
      return std::strcoll(a.CStr(), b.CStr()) < 0;
    });
    listed.reserve(paths.size());
    for (NarrowString& path : paths) {
      if (IsAscii(path.CStr())) {
        listed.push_back({std::move(path), WideString(), {}, {}, 0});
      } else {
        WideString wide(path);
        listed.push_back({NarrowString(wide), std::move(wide), {}, {}, 0});
      }
    }
  }
  AddCompanions(listed, suffix);
  AddNameOffsets(listed, directory);
  return listed;
}

const std::vector<ListedFile>& DirectoryListing::List(const NarrowString& directory, const char* suffix,
                                                      const timespec& start) {
  FileIdentity identity;
  bool examined = ReadFileIdentity(directory, identity);
  std::string locale = LocaleKey();
  bool sameSetting = !locale.empty() && locale == locale_ && user_ == geteuid() && group_ == getegid() &&
                     directory.Compare(directory_) == 0 && suffix_ == suffix;
  if (valid_ && sameSetting && examined && identity == identity_) return files_;

  valid_ = false;
  files_ = ListDirectory(directory, suffix);
  directory_ = directory;
  suffix_ = suffix;
  locale_ = locale;
  user_ = geteuid();
  group_ = getegid();
  identity_ = identity;
  valid_ = examined && !locale.empty() && ChangedBefore(identity, start);
  return files_;
}

}  // namespace ka::credbox
