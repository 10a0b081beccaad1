// Path text: composing and taking apart file-system paths without touching
// the file system.
//
// A path is a WideString with '/' as separator. It is absolute when its first
// character is '/' (the empty path is not absolute) and in directory form
// when it ends with '/'. Nothing here normalises beyond what each function
// says: doubled separators stay where they are.
//
// Paths reach the C library in their system-call form, a NarrowString in the
// code set of the process locale; ToSystemPath and FromSystemPath are the one
// way across.
//
// Errors: only EnsureTrailingSeparator raises (InvalidArgument for the empty
// path); the conversions raise what the string conversions raise. All
// functions are stateless and safe on any thread.
#pragma once

#include "tav/string_base.h"

namespace ka::tav::osdep {

constexpr wchar_t kPathSeparator = L'/';

inline bool IsPathSeparator(wchar_t c) { return c == kPathSeparator; }
inline wchar_t GetPathSeparator() { return kPathSeparator; }
inline bool IsAbsolutePath(const WideString& path) {
  return !path.IsEmpty() && IsPathSeparator(path[0]);
}

// The tail when it is absolute or the base is empty; otherwise base and tail
// joined by exactly one '/' added only when the base does not end with one.
// An empty tail gives the base in directory form.
WideString CombinePaths(const WideString& base, const WideString& tail);
NarrowString CombinePaths(const NarrowString& base, const NarrowString& tail);

// What follows the last '/': the whole path without one, empty for a path in
// directory form.
WideString GetFileName(const WideString& path);

// The path without its final component and the separators before it:
// /a/b gives /a, /a//b gives /a, /a/b/ gives /a/b, /a gives /, a gives the
// empty path. An empty path and one made only of '/' come back unchanged.
WideString GetDirectoryPart(const WideString& path);

// Appends '/' unless the path already ends with one; InvalidArgument for the
// empty path.
void EnsureTrailingSeparator(WideString& path);

// Resolves "." and ".." by text alone. A relative path, ".." above the root
// and a component "..." give the empty path; a path without any '.' comes
// back as it is; the result keeps the input's directory form.
WideString NormalizePath(const WideString& path);

// The system-call form of a path, and a path from text the C library gave.
NarrowString ToSystemPath(const WideString& path);
WideString FromSystemPath(const char* text);

}  // namespace ka::tav::osdep
