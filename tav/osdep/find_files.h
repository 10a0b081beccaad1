// Listing directories with shell wildcards (glob).
//
// The pattern is a path with the wildcards *, ? and [...] of the shell; a
// backslash makes the next character literal, so a directory whose name holds
// wildcard characters is listed through EscapeFindPattern. Matches come in
// glob's sorted order, as absolute paths when the pattern is absolute, and
// never include the "." and ".." entries themselves (unless asked for with
// FindAddDotEntries). Names beginning with '.' match a wildcard only with
// FindIncludeHidden.
//
// Errors: no match gives an empty vector. The one-argument form skips
// directories it cannot read; the form with option bits fails on them. A
// failure of glob raises PosixError with the current errno, std::bad_alloc
// when glob ran out of memory. Stateless and safe on any thread.
#pragma once

#include <cstdint>
#include <vector>

#include "tav/string_base.h"

namespace ka::tav::osdep {

enum FindOption : uint32_t {
  // Names beginning with '.' match wildcards too (GLOB_PERIOD).
  FindIncludeHidden = 1,
  // Only directories, each in directory form (GLOB_ONLYDIR, GLOB_MARK).
  FindDirectoriesOnly = 2,
  // A match that is a symbolic link is replaced by its target text, which
  // may be relative.
  FindResolveLinks = 4,
  // After at least one match, the listed directory's "." and ".." entries.
  FindAddDotEntries = 8,
};

std::vector<WideString> FindFiles(const WideString& pattern);
std::vector<WideString> FindFiles(const WideString& pattern, uint32_t options);

// `text` with a backslash before each character that glob would take as a
// wildcard (*, ?, [) and before each backslash, so that the result matches
// exactly `text`.
WideString EscapeFindPattern(const WideString& text);

}  // namespace ka::tav::osdep
