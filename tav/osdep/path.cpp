/*
 * Works on paths purely as text, so the file system is never consulted and symbolic links play no
 * part in a result. Both CombinePaths overloads share one template, while the splitting functions
 * search backwards for the separator that ends the parent. NormalizePath cuts a path into
 * components, resolves them from the end and joins the survivors again.
 */
#include "tav/osdep/path.h"

#include <vector>

#include "tav/exception.h"

namespace ka::tav::osdep {
namespace {

template <typename String>
String CombinePathsOf(const String& base, const String& tail) {
  using Element = typename String::ElementType;
  const Element separator = static_cast<Element>(kPathSeparator);
  // The empty base must be ruled out here, because the next step reads its last character.
  if ((!tail.IsEmpty() && tail[0] == separator) || base.IsEmpty()) return tail;
  String combined(base);
  if (combined[combined.Length() - 1] != separator) combined += separator;
  combined += tail;
  return combined;
}

bool EndsWithSeparator(const WideString& path) {
  return !path.IsEmpty() && IsPathSeparator(path[path.Length() - 1]);
}

}  // namespace

WideString CombinePaths(const WideString& base, const WideString& tail) {
  return CombinePathsOf(base, tail);
}

NarrowString CombinePaths(const NarrowString& base, const NarrowString& tail) {
  return CombinePathsOf(base, tail);
}

WideString GetFileName(const WideString& path) {
  uint32_t lastSeparator = path.ReverseFind(kPathSeparator);
  if (lastSeparator == WideString::npos) return path;
  return path.Substring(lastSeparator + 1);
}

WideString GetDirectoryPart(const WideString& path) {
  uint32_t lastNonSeparator = path.FindLastNotOf(kPathSeparator);
  if (lastNonSeparator == WideString::npos) return path;  // empty, or only '/'
  // In directory form only the closing separators go: /a/b/ has its last other character at 3,
  // giving /a/b.
  if (EndsWithSeparator(path)) return path.Substring(0, lastNonSeparator + 1);

  uint32_t lastSeparator = path.ReverseFind(kPathSeparator);
  if (lastSeparator == WideString::npos) return WideString();
  // Steps back over a run of separators: in /a//b the last one is at 3 and the parent ends at 1,
  // giving /a.
  uint32_t endOfParent = path.FindLastNotOf(kPathSeparator, lastSeparator);
  // Only separators precede the name, so they are the parent and must stay: /a gives /.
  if (endOfParent == WideString::npos) return path.Substring(0, lastSeparator + 1);
  return path.Substring(0, endOfParent + 1);
}

void EnsureTrailingSeparator(WideString& path) {
  if (path.IsEmpty()) KA_THROW(exception::InvalidArgument());
  if (!EndsWithSeparator(path)) path += kPathSeparator;
}

WideString NormalizePath(const WideString& path) {
  if (!IsAbsolutePath(path)) return WideString();
  if (path.Find(L'.') == WideString::npos) return path;

  const bool directoryForm = EndsWithSeparator(path);
  WideString work(path);
  // The loop below stores a component only on meeting a separator, so without this the last one
  // would be lost.
  if (!directoryForm) work += kPathSeparator;

  // Components between separators; the first is the empty root component
  // before the leading '/', and the final '/' closes the last one.
  std::vector<WideString> components;
  uint32_t start = 0;
  for (uint32_t i = 0; i < work.Length(); ++i) {
    if (IsPathSeparator(work[i])) {
      components.push_back(work.Substring(start, i - start));
      start = i + 1;
    }
  }

  // Walk from the last component back to the root, dropping one component
  // for every ".." seen after it.
  std::vector<const WideString*> kept;
  uint32_t skip = 0;
  for (size_t i = components.size() - 1; i > 0; --i) {
    const WideString& component = components[i];
    if (component.Compare(L"...") == 0) return WideString();
    if (component.Compare(L"..") == 0) {
      ++skip;
    } else if (component.Compare(L".") == 0) {
      // dropped
    } else if (skip > 0) {
      --skip;
    } else {
      kept.push_back(&component);
    }
  }
  if (skip > 0) return WideString();  // ".." above the root

  WideString result(L"/");
  // The survivors were collected last first, so they are read in reverse.
  for (size_t i = kept.size(); i > 0; --i) {
    result += *kept[i - 1];
    result += kPathSeparator;
  }
  // The length check keeps the root: /a/.. leaves just /.
  if (!directoryForm && result.Length() > 1) result.Erase(result.Length() - 1, 1);
  return result;
}

NarrowString ToSystemPath(const WideString& path) { return NarrowString(path); }

WideString FromSystemPath(const char* text) { return WideString(text); }

}  // namespace ka::tav::osdep
