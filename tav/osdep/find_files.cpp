/*
 * Expands a wildcard path through glob and converts the matches to wide strings. Both FindFiles
 * forms end in Find, which turns option bits into glob flags and then filters, resolves and
 * completes the matches in glob's order. EscapeFindPattern prepares literal text for use inside
 * such a pattern. No state outlives a call.
 */
#include "tav/osdep/find_files.h"

#include <cerrno>
#include <glob.h>
#include <new>

#include "tav/osdep/file_system.h"
#include "tav/osdep/os_exception.h"
#include "tav/osdep/path.h"

namespace ka::tav::osdep {
namespace {

// Owns the matches of one glob call.
class GlobMatches {
public:
  GlobMatches() = default;
  ~GlobMatches() { ::globfree(&matches_); }
  GlobMatches(const GlobMatches&) = delete;
  GlobMatches& operator=(const GlobMatches&) = delete;

  // Runs glob again while it aborts with EINTR; returns glob's result.
  int Run(const NarrowString& pattern, int flags) {
    int result;
    do {
      ::globfree(&matches_);
      matches_ = glob_t{};
      // Cleared so that a leftover EINTR from an earlier call cannot make an unrelated abort
      // repeat the loop.
      errno = 0;
      result = ::glob(pattern.CStr(), flags, nullptr, &matches_);
    } while (result == GLOB_ABORTED && errno == EINTR);
    return result;
  }

  size_t Count() const { return matches_.gl_pathc; }
  const char* operator[](size_t i) const { return matches_.gl_pathv[i]; }

private:
  glob_t matches_{};
};

WideString WithoutTrailingSeparators(const WideString& path) {
  // "/d/sub/" gives 5 and so "/d/sub"; a path of separators alone gives npos and stays whole.
  uint32_t last = path.FindLastNotOf(kPathSeparator);
  return last == WideString::npos ? path : path.Substring(0, last + 1);
}

bool IsDotEntry(const WideString& match) {
  WideString name = GetFileName(WithoutTrailingSeparators(match));
  return name.Compare(L".") == 0 || name.Compare(L"..") == 0;
}

std::vector<WideString> Find(const WideString& pattern, uint32_t options, bool failOnUnreadable) {
  int flags = failOnUnreadable ? GLOB_ERR : 0;
  if (options & FindIncludeHidden) flags |= GLOB_PERIOD;
  if (options & FindDirectoriesOnly) flags |= GLOB_ONLYDIR | GLOB_MARK;

  GlobMatches matches;
  int result = matches.Run(ToSystemPath(pattern), flags);
  if (result == GLOB_NOMATCH) return {};
  if (result == GLOB_NOSPACE) throw std::bad_alloc();
  if (result != 0) KA_THROW(PosixError(errno));

  std::vector<WideString> found;
  found.reserve(matches.Count());
  for (size_t i = 0; i < matches.Count(); ++i) {
    WideString match = FromSystemPath(matches[i]);
    // Tested on the matched name before links are resolved, so a link whose target is ".." is
    // kept.
    if (IsDotEntry(match)) continue;
    if ((options & FindResolveLinks) && IsSymbolicLink(match)) match = ReadSymbolicLink(match);
    if (options & FindDirectoriesOnly) {
      // GLOB_ONLYDIR is just a hint to glob, which may still return other entries.
      if (!IsDirectory(match)) continue;
      EnsureTrailingSeparator(match);
    }
    found.push_back(match);
  }

  // Counts glob's matches, not found: "." and ".." alone leave found empty but still identify the
  // directory.
  if ((options & FindAddDotEntries) && matches.Count() > 0) {
    // The listed directory is that of the first match, taken without the
    // separator that GLOB_MARK adds to a directory.
    WideString directory = GetDirectoryPart(WithoutTrailingSeparators(FromSystemPath(matches[0])));
    found.push_back(CombinePaths(directory, WideString(L".")));
    found.push_back(CombinePaths(directory, WideString(L"..")));
  }
  return found;
}

}  // namespace

std::vector<WideString> FindFiles(const WideString& pattern) { return Find(pattern, 0, false); }

std::vector<WideString> FindFiles(const WideString& pattern, uint32_t options) {
  return Find(pattern, options, true);
}

WideString EscapeFindPattern(const WideString& text) {
  WideString escaped;
  escaped.Reserve(text.Length());
  for (wchar_t c : text) {
    // "]" needs no escape, since it is literal without an open "[": "d[x]" becomes "d\[x]".
    if (c == L'*' || c == L'?' || c == L'[' || c == L'\\') escaped += L'\\';
    escaped += c;
  }
  return escaped;
}

}  // namespace ka::tav::osdep
