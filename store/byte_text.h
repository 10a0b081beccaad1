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

}  // namespace ka::credbox
