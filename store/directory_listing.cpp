/*
 * Lists the entries of a directory that end with a suffix, in collation order, and keeps the last
 * listing for reuse. List returns the kept vector when the directory's identity and the settings
 * still match; otherwise it lets Mend patch the vector for the names a watch expected, and failing
 * that has ListDirectory read everything again. Mend queues its inserts and removals for
 * TakeEdits, and version_ moves with each of them and with each fresh listing. Mend and IndexOf
 * search by halves, so files_ must stay sorted under the locale it was made in.
 */
#include "store/directory_listing.h"

#include <algorithm>
#include <cerrno>
#include <clocale>
#include <cstring>
#include <dirent.h>
#include <locale.h>
#include <sys/stat.h>
#include <unistd.h>

#include "store/byte_text.h"
#include "store/store_files.h"
#include "tav/osdep/find_files.h"
#include "tav/osdep/path.h"
#include "tav/osdep/retry_on_eintr.h"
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
  // Braces evaluate from left to right, so the narrow path is made before entry is moved from.
  for (WideString& entry : tav::osdep::FindFiles(files))
    listed.push_back({NarrowString(entry), std::move(entry), {}, {}});
  return listed;
}

void AddCompanions(std::vector<ListedFile>& listed, const char* suffix) {
  if (std::strcmp(suffix, kClientSuffix) != 0) return;
  for (ListedFile& file : listed) GetCompanionPaths(file.path, file.keyPath, file.passwordPath);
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

// The first entry of the sorted `files` that does not collate before `path`.
template <typename Files>
auto LowerBound(Files& files, const char* path) {
  return std::lower_bound(files.begin(), files.end(), path, [](const ListedFile& file, const char* name) {
    return std::strcoll(file.path.CStr(), name) < 0;
  });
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
      // A leading '.' is left out because the wildcard '*' does not match it: "b.client.pem" can
      // be listed, ".client.pem" cannot.
      if (name[0] != '.' && EndsWithBytes(name, suffix)) paths.push_back(directory + NarrowString(name));
    }
    // std::sort leaves names that collate alike in no promised order, which is why Mend refuses to
    // place a name among them.
    std::sort(paths.begin(), paths.end(), [](const NarrowString& a, const NarrowString& b) {
      return std::strcoll(a.CStr(), b.CStr()) < 0;
    });
    listed.reserve(paths.size());
    for (NarrowString& path : paths) {
      if (IsAscii(path.CStr())) {
        listed.push_back({std::move(path), WideString(), {}, {}});
      } else {
        WideString wide(path);
        listed.push_back({NarrowString(wide), std::move(wide), {}, {}});
      }
    }
  }
  AddCompanions(listed, suffix);
  return listed;
}

const std::vector<ListedFile>& DirectoryListing::List(const NarrowString& directory, const char* suffix,
                                                      const timespec& start, const ChangeWatch* watch) {
  FileIdentity identity;
  // Read before the directory is listed: an entry that appears during the listing changes the
  // directory's times, so the next call sees another identity.
  bool examined = ReadFileIdentity(directory, identity);
  std::string locale = LocaleKey();
  bool sameSetting = !locale.empty() && locale == locale_ && user_ == geteuid() && group_ == getegid() &&
                     directory.Compare(directory_) == 0 && suffix_ == suffix;
  if (valid_ && sameSetting && examined && identity == identity_) return files_;
  // Mend may fail after changing some entries. That does no harm, since the path below clears
  // edits_ and replaces files_.
  if (listed_ && sameSetting && watch != nullptr && Mend(*watch)) {
    identity_ = identity;
    // The mended listing is right now, but its identity may be reused only once settled. With a
    // last change at 100 s 400 ms and start also at 100 s 400 ms, valid_ is false and a next call
    // without a watch lists again.
    valid_ = examined && ChangedBefore(identity, start);
    return files_;
  }

  // Cleared before the work, so that if ListDirectory throws, the next call can neither reuse nor
  // mend what is left.
  listed_ = false;
  valid_ = false;
  ++version_;
  listedAfresh_ = true;
  edits_.clear();
  files_ = ListDirectory(directory, suffix);
  directory_ = directory;
  suffix_ = suffix;
  locale_ = locale;
  user_ = geteuid();
  group_ = getegid();
  identity_ = identity;
  listed_ = true;
  valid_ = examined && !locale.empty() && ChangedBefore(identity, start);
  return files_;
}

// listedAfresh_ starts true, so the first call answers false and the caller builds its vector from
// the whole listing.
bool DirectoryListing::TakeEdits(std::vector<ListingEdit>& edits) {
  edits.clear();
  edits.swap(edits_);
  bool kept = !listedAfresh_;
  listedAfresh_ = false;
  return kept;
}

bool DirectoryListing::IndexOf(const char* path, size_t& index) const {
  // Names that collate alike stand together, in the order the listing gave.
  for (auto at = LowerBound(files_, path); at != files_.end() && std::strcoll(at->path.CStr(), path) == 0; ++at) {
    if (std::strcmp(at->path.CStr(), path) != 0) continue;
    index = static_cast<size_t>(at - files_.begin());
    return true;
  }
  return false;
}

bool DirectoryListing::Mend(const ChangeWatch& watch) {
  std::string directory = Bytes(directory_);
  for (const std::string& path : watch.Expected()) {
    // Expected names may belong to the store's other directory; those do not concern this listing.
    if (!IsEntryOf(path, directory)) continue;
    const char* name = path.c_str() + directory.size();
    if (name[0] == '.' || !EndsWithBytes(name, suffix_)) continue;
    // A fresh listing takes such a name through wide text, which is not repeated here, so it has
    // to be listed again.
    if (!IsAscii(path.c_str())) return false;
    struct stat st;
    // Judged by what is on disk now, not by what was announced: an expected write that never
    // happened changes nothing. lstat also finds a link without a target, which a listing holds as
    // well.
    bool exists = ::lstat(path.c_str(), &st) == 0;
    if (!exists && errno != ENOENT) return false;
    auto at = LowerBound(files_, path.c_str());
    // `at` is the first of the names that collate alike. If the path stands later among them,
    // listed is false and the next check gives up.
    bool listed = at != files_.end() && std::strcmp(at->path.CStr(), path.c_str()) == 0;
    // Names that collate alike but differ keep the order the listing gave.
    if (!listed && at != files_.end() && std::strcoll(at->path.CStr(), path.c_str()) == 0) return false;
    if (exists && !listed) {
      ListedFile file{NarrowString(path.c_str()), WideString(), {}, {}};
      if (suffix_ == kClientSuffix) GetCompanionPaths(file.path, file.keyPath, file.passwordPath);
      // Taken before the insert, which makes `at` invalid. Putting b between a and c records index
      // 1 and moves c to index 2; later edits count from there.
      edits_.push_back({static_cast<size_t>(at - files_.begin()), true});
      files_.insert(at, std::move(file));
      ++version_;
    } else if (!exists && listed) {
      edits_.push_back({static_cast<size_t>(at - files_.begin()), false});
      files_.erase(at);
      ++version_;
    }
  }
  return true;
}

}  // namespace ka::credbox
