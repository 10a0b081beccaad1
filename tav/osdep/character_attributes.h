// Character classification and case mapping through a std::locale.
//
// CharacterAttributes exists for char and for wchar_t. The char form looks
// a byte up in the std::ctype<char> classification table of its locale
// (std::ctype<char>::is, indexed by the unsigned byte value), the wchar_t
// form asks std::ctype<wchar_t>::is. By default the locale is the
// process-wide classic "C" locale, ClassicLocale(), which exists from the
// time the library is loaded (a call made earlier creates it on first use)
// until the process exits.
//
// Errors: constructing from a locale name that std::locale rejects throws
// exception::InvalidArgument2 with the standard library's text as detail.
// Thread-safety: ClassicLocale() is created once under the language's
// thread-safe initialisation of statics and never changes. A
// CharacterAttributes object is used by one thread at a time.
#pragma once

#include <locale>

namespace ka::tav::osdep {

// The process-wide std::locale("C").
const std::locale& ClassicLocale();

template <typename Char>
class CharacterAttributes {
public:
  // Holds a copy of ClassicLocale().
  CharacterAttributes();
  // Holds std::locale(localeName); throws InvalidArgument2 when that fails.
  explicit CharacterAttributes(const char* localeName);

  bool IsSpace(Char c) const { return Has(std::ctype_base::space, c); }
  bool IsDigit(Char c) const { return Has(std::ctype_base::digit, c); }
  bool IsXDigit(Char c) const { return Has(std::ctype_base::xdigit, c); }
  bool IsAlpha(Char c) const { return Has(std::ctype_base::alpha, c); }
  bool IsAlnum(Char c) const { return Has(std::ctype_base::alnum, c); }
  bool IsUpper(Char c) const { return Has(std::ctype_base::upper, c); }
  bool IsLower(Char c) const { return Has(std::ctype_base::lower, c); }
  bool IsPunct(Char c) const { return Has(std::ctype_base::punct, c); }
  bool IsPrint(Char c) const { return Has(std::ctype_base::print, c); }
  bool IsGraph(Char c) const { return Has(std::ctype_base::graph, c); }
  bool IsCntrl(Char c) const { return Has(std::ctype_base::cntrl, c); }

  Char ToUpper(Char c) const { return facet_->toupper(c); }
  Char ToLower(Char c) const { return facet_->tolower(c); }

  const std::locale& Locale() const { return locale_; }

private:
  bool Has(std::ctype_base::mask mask, Char c) const { return facet_->is(mask, c); }

  std::locale locale_;
  // Owned by locale_, so valid as long as this object (copies included).
  const std::ctype<Char>* facet_;
};

extern template class CharacterAttributes<char>;
extern template class CharacterAttributes<wchar_t>;

}  // namespace ka::tav::osdep
