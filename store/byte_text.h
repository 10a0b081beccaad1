// Store names as plain bytes. NarrowString compares without letter case,
// but two stored names that differ only in case are two files: names that
// are looked up, compared or matched against a suffix are taken byte for
// byte.
#pragma once

#include <string>
#include <string_view>

#include "tav/string_base.h"

namespace ka::credbox {

inline std::string Bytes(const tav::NarrowString& text) { return std::string(text.CStr(), text.Length()); }

inline bool EndsWithBytes(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Whether `path` names an entry directly in `directory` (which ends with
// '/').
inline bool IsEntryOf(std::string_view path, std::string_view directory) {
  return path.size() > directory.size() && path.compare(0, directory.size(), directory) == 0 &&
         path.find('/', directory.size()) == std::string_view::npos;
}

}  // namespace ka::credbox
