// ka::tav::StringBase and its four instantiations: NarrowString (bytes in
// the current locale's encoding), WideString (one UTF-32 code point per
// wchar_t), AsciiString and Utf8String.
//
// The class is declared, with its contract, in tav/string_core.h; this
// header brings the member definitions (tav/string_members.h) and the
// conversions between narrow and wide text (tav/string_conversions.h).
// Everything is a header template, so separately compiled callers need no
// exported symbol for it.
#pragma once

#include "tav/string_core.h"
#include "tav/exception.h"
#include "tav/string_members.h"
#include "tav/string_conversions.h"
