// The 38-character text form of a certificate identifier, the form in which
// the store names its files: {5DCB1616-8ADE-4496-8D70-895D84034A17}.
//
// The library keeps its own conversion internal, so a caller formats and
// parses the text from the Guid's public fields, in the same field order.
// Both functions are reentrant and never throw.
#pragma once

#include <string>

#include "tav/guid.h"

namespace ka::credbox::cli {

// Braces and upper-case hexadecimal digits.
std::string FormatGuid(const tav::Guid& guid);

// Exactly the 38-character form (lower-case digits accepted); false, with
// `guid` unchanged, for anything else.
bool ParseGuid(const std::string& text, tav::Guid& guid);

}  // namespace ka::credbox::cli
