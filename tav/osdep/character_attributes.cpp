#include "tav/osdep/character_attributes.h"

#include <exception>

#include "tav/exception.h"

namespace ka::tav::osdep {

const std::locale& ClassicLocale() {
  static const std::locale classic("C");
  return classic;
}

namespace {

// Creates the classic locale while the library loads, so that it exists
// before any caller's thread needs it.
[[maybe_unused]] const bool kClassicLocaleCreated = (ClassicLocale(), true);

std::locale MakeLocale(const char* name) {
  try {
    return std::locale(name);
  } catch (const std::exception& error) {
    KA_THROW(exception::InvalidArgument2(NarrowString(error.what())));
  }
}

}  // namespace

template <typename Char>
CharacterAttributes<Char>::CharacterAttributes()
    : locale_(ClassicLocale()), facet_(&std::use_facet<std::ctype<Char>>(locale_)) {}

template <typename Char>
CharacterAttributes<Char>::CharacterAttributes(const char* localeName)
    : locale_(MakeLocale(localeName)), facet_(&std::use_facet<std::ctype<Char>>(locale_)) {}

template class CharacterAttributes<char>;
template class CharacterAttributes<wchar_t>;

}  // namespace ka::tav::osdep
