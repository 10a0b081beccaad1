/*
 * Turns the file names in the two certificate directories into a list of entries, and finds the
 * one entry that a user's text names. ListEntries runs AddEntries on each directory. A file whose
 * name and type fit is looked up in the library by its identifier; its details come from the
 * library when that holds the same path, else from the tool's own parsing. ResolveIdentifier works
 * on the finished list without touching the disk and returns a reference into it, so the caller's
 * list must outlive the result.
 */
#include "tools/credbox/store_entries.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <dirent.h>
#include <sys/stat.h>

#include "store/store_files.h"
#include "store/store_status.h"
#include "tav/osdep/retry_on_eintr.h"
#include "tav/osdep/scoped_handles.h"
#include "tools/credbox/certificate_file.h"
#include "tools/credbox/certificate_summary.h"
#include "tools/credbox/entry_problem.h"
#include "tools/credbox/guid_text.h"
#include "tools/credbox/status_text.h"
#include "tools/credbox/store_library.h"
#include "tools/credbox/text_output.h"
#include "tools/credbox/tool_error.h"
#include "tools/credbox/validity.h"

namespace ka::credbox::cli {
namespace {

// readdir promises no order, so the sort is what makes listings repeatable. A directory that
// cannot be opened gives the same empty result as an empty one.
std::vector<std::string> SortedNames(const std::string& directory) {
  std::vector<std::string> names;
  tav::osdep::ScopedDir listing(
      tav::osdep::RetryOnEintr([&] { return ::opendir(directory.c_str()); }, static_cast<DIR*>(nullptr)));
  if (!listing) return names;
  while (dirent* entry = ::readdir(listing.Get())) {
    if (entry->d_name[0] != '.') names.push_back(entry->d_name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// lstat does not follow links, so a symbolic link named like a certificate is no entry.
bool IsRegularFile(const std::string& path) {
  struct stat status;
  return ::lstat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode);
}

// The identifier before `suffix`, when the name is exactly "<id><suffix>".
bool IdOfName(const std::string& name, const std::string& suffix, tav::Guid& id) {
  // With "<=", a name that is nothing but the suffix is refused and the identifier text is never
  // empty.
  if (name.size() <= suffix.size() || name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0)
    return false;
  return ParseGuid(name.substr(0, name.size() - suffix.size()), id);
}

// A certificate that cannot be read leaves every field empty, and the entry is still listed by its
// file name.
void ReadOwnView(StoredEntry& entry) {
  ScopedX509 certificate = ReadCertificateFile(entry.certificatePath);
  if (!certificate) return;
  entry.fingerprint = Sha256Fingerprint(certificate.get());
  entry.subjectCommonName = SubjectCommonName(certificate.get());
  entry.subjectName = SubjectDisplayName(certificate.get());
  entry.issuerCommonName = IssuerCommonName(certificate.get());
  if (std::optional<int64_t> from = NotBefore(certificate.get())) entry.validFrom = FormatUtc(*from);
  if (std::optional<int64_t> to = NotAfter(certificate.get())) entry.validTo = FormatUtc(*to);
}

// Whether one of the entry's files changed at or after `since`
// (nanoseconds since the epoch).
bool ChangedSince(const StoredEntry& entry, int64_t since) {
  // The change time (ctime) also moves on a rename or chmod and cannot be set back as the
  // modification time can, so a file put in place with an old date still counts as new. A tie
  // counts as changed. Trusted entries have empty companion paths, which are skipped.
  for (const std::string* path : {&entry.certificatePath, &entry.keyPath, &entry.passwordPath}) {
    struct stat status;
    if (path->empty() || ::lstat(path->c_str(), &status) != 0) continue;
    if (static_cast<int64_t>(status.st_ctim.tv_sec) * 1000000000 + status.st_ctim.tv_nsec >= since) return true;
  }
  return false;
}

// A loaded entry is not parsed again: a listing of the whole store would
// otherwise cost a second opening of it.
void ReadLoadedView(const ICertificateInfo& loaded, StoredEntry& entry) {
  // The fingerprint is taken from the file, not from `loaded`; it stays empty when the file cannot
  // be read, and then matches no prefix.
  entry.fingerprint = StoredFingerprint(entry.certificatePath).value_or(std::string());
  if (const tav::RefCountedPtr<ICertificateParty>& subject = loaded.GetSubject()) {
    entry.subjectCommonName = FromNarrow(subject->GetCommonName());
    entry.subjectName = DisplayName(entry.subjectCommonName, FromNarrow(subject->GetOrganization()),
                                    FromNarrow(subject->GetOrganizationalUnit()), FromNarrow(subject->GetLocality()),
                                    FromNarrow(subject->GetStateOrProvince()), FromNarrow(subject->GetCountry()));
  }
  if (loaded.GetIssuer()) entry.issuerCommonName = FromNarrow(loaded.GetIssuer()->GetCommonName());
  entry.validFrom = FromNarrow(loaded.GetValidFrom());
  entry.validTo = FromNarrow(loaded.GetValidTo());
}

// `directory` must end in '/', because names are appended to it directly.
void AddEntries(ICertificateRepository* repository, const std::string& directory, const std::string& suffix,
                CertificateType type, std::vector<StoredEntry>& entries) {
  for (const std::string& name : SortedNames(directory)) {
    tav::Guid id;
    if (!IdOfName(name, suffix, id) || !IsRegularFile(directory + name)) continue;
    StoredEntry entry;
    entry.id = FormatGuid(id);
    entry.type = type;
    entry.certificatePath = directory + name;
    if (type == kCertificateTypeClient) {
      // The stem is cut from the file name rather than rebuilt from `entry.id`, so the companions
      // are looked up with exactly the certificate's own spelling.
      std::string stem = directory + name.substr(0, name.size() - suffix.size());
      entry.keyPath = stem + kKeySuffix;
      entry.passwordPath = stem + kPasswordSuffix;
    }
    tav::RefCountedPtr<ICertificateInfo> loaded;
    if (repository != nullptr) loaded = repository->FindCertificate(id);
    // The same identifier may be stored in both directories, while the lookup gives one
    // certificate at most. Comparing paths keeps the other file from being shown with details that
    // are not its own.
    entry.listed = loaded && FromNarrow(loaded->GetCertificatePath()) == entry.certificatePath;
    entry.loaded = entry.listed;
    if (entry.listed) {
      ReadLoadedView(*loaded, entry);
    } else {
      ReadOwnView(entry);
      for (const std::string* companion : {&entry.keyPath, &entry.passwordPath}) {
        struct stat status;
        // Only ENOENT proves a file absent; after another error, such as a denied search
        // permission, it may well be there.
        if (!companion->empty() && ::lstat(companion->c_str(), &status) != 0 && errno == ENOENT)
          entry.missingCompanions.push_back(*companion);
      }
      // Stored after the library loaded its list (another process imported
      // it between the opening and the lock): the listing is what the
      // directory holds under the lock, so it counts as loaded unless the
      // tool's examination finds what stops the load.
      entry.loaded =
          repository != nullptr && ChangedSince(entry, RepositoryLoadedAt()) && LoadProblem(entry).empty();
    }
    entries.push_back(std::move(entry));
  }
}

std::string Upper(std::string text) {
  // The cast matters: toupper is undefined for negative values, which a plain char above 127 can
  // have.
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

bool IsHexDigit(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

// `text` as a prefix of the identifier's digits and dashes (no braces).
std::string IdPrefix(const std::string& text) {
  std::string prefix = text;
  // Each brace is dropped on its own, so "{5DCB" and "5DCB}" both give "5DCB". The emptiness is
  // tested again for the second brace because "{" alone has become empty by then. An empty result
  // means that the text is no identifier prefix.
  if (!prefix.empty() && prefix.front() == '{') prefix.erase(0, 1);
  if (!prefix.empty() && prefix.back() == '}') prefix.pop_back();
  for (char c : prefix) {
    if (!IsHexDigit(c) && c != '-') return std::string();
  }
  return Upper(prefix);
}

// `text` as a prefix of the fingerprint's digits (no colons).
std::string FingerprintPrefix(const std::string& text) {
  std::string digits;
  for (char c : text) {
    // Colons are skipped wherever they stand, so "BA:4F" and "ba4f" both give "BA4F". A dash or
    // brace gives the empty result, which rules the text out as a fingerprint.
    if (c == ':') continue;
    if (!IsHexDigit(c)) return std::string();
    digits += c;
  }
  return Upper(digits);
}

// An empty prefix would match everything, but here it stands for text that is not of this kind, so
// it matches nothing.
bool StartsWith(const std::string& text, const std::string& prefix) {
  return !prefix.empty() && text.compare(0, prefix.size(), prefix) == 0;
}

// Letter case is left alone, while FingerprintPrefix returns upper case: stored fingerprints must
// be in upper case to match.
std::string FingerprintDigits(const std::string& fingerprint) {
  std::string digits;
  for (char c : fingerprint) {
    if (c != ':') digits += c;
  }
  return digits;
}

}  // namespace

std::vector<StoredEntry> ListEntries(ICertificateRepository& repository) {
  return ListEntries(FromNarrow(repository.GetTrustedDirectory()), FromNarrow(repository.GetClientDirectory()),
                     &repository);
}

std::vector<StoredEntry> ListEntries(const std::string& trustedDirectory, const std::string& clientDirectory,
                                     ICertificateRepository* repository) {
  std::vector<StoredEntry> entries;
  AddEntries(repository, trustedDirectory, kTrustedSuffix, kCertificateTypeTrusted, entries);
  AddEntries(repository, clientDirectory, kClientSuffix, kCertificateTypeClient, entries);
  return entries;
}

void RequireIdentifierText(const std::string& text) {
  // One valid reading is enough. "BA:4F:3G" fails both: the colon rules out an identifier, the G a
  // fingerprint.
  if (IdPrefix(text).empty() && FingerprintPrefix(text).empty())
    throw ToolError(kExitUsage, "'" + Printable(text) +
                                    "' is not a certificate identifier (such as "
                                    "{5DCB1616-8ADE-4496-8D70-895D84034A17}), nor a prefix of one or of a "
                                    "SHA-256 fingerprint");
}

const StoredEntry& ResolveIdentifier(const std::string& text, const std::vector<StoredEntry>& entries) {
  RequireIdentifierText(text);
  std::string idPrefix = IdPrefix(text);
  std::string fingerprintPrefix = FingerprintPrefix(text);
  std::vector<const StoredEntry*> matches;
  for (const StoredEntry& entry : entries) {
    // Drops the braces to match the form IdPrefix returns; `entry.id` must therefore have them.
    std::string id = entry.id.substr(1, entry.id.size() - 2);
    bool exact = idPrefix == id;
    if (exact) return entry;
    // Plain hex digits are tried both ways, so "5DCB" may match one entry by identifier and
    // another by fingerprint, which makes it ambiguous. An entry that matches both ways is added
    // once.
    if (StartsWith(id, idPrefix) || StartsWith(FingerprintDigits(entry.fingerprint), fingerprintPrefix))
      matches.push_back(&entry);
  }
  tav::Guid full;
  // Text that parses as a whole identifier but equalled no entry is reported as not found even if
  // something was collected: a complete identifier is not treated as a prefix.
  if (matches.empty() || ParseGuid(text, full))
    throw ToolError(DescribeStatus(kStatusNotFound).exitCode,
                    Printable(text) + ": " + StatusMessage(kStatusNotFound));
  if (matches.size() == 1) return *matches.front();
  std::string names;
  for (const StoredEntry* match : matches) {
    names += "\n  " + match->id;
    if (!match->subjectCommonName.empty()) names += " (CN " + Printable(match->subjectCommonName) + ")";
  }
  throw ToolError(kExitUsage, "'" + Printable(text) + "' names " + std::to_string(matches.size()) +
                                  " certificates; give more of the identifier or fingerprint:" + names);
}

}  // namespace ka::credbox::cli
