// The certificates of the store as they are on disk, next to what the
// library loaded, and the short identifiers that name them.
//
// An entry is a "<id>.ca.pem" in the trusted directory or a "<id>.client.pem"
// in the client directory whose name starts with an identifier and is not
// hidden: the files the library tries to load. An entry it left out (a
// truncated key, a certificate that does not parse) is still an entry, so
// that list can show it and remove can delete it.
//
// Short identifiers: an identifier, or a prefix of its text (braces
// optional, any case), or a prefix of the SHA-256 fingerprint (colons
// optional, any case). A prefix that names more than one entry is refused
// with the list of the entries it names.
//
// Errors: ListEntries throws nothing (unreadable directories give no
// entries; check reports them). ResolveIdentifier throws ToolError:
// kExitUsage for text that is no identifier or prefix and for an ambiguous
// one, the not-found status for one that names nothing. Call both with the
// repository locked.
#pragma once

#include <string>
#include <vector>

#include "store/kacredbox.h"

namespace ka::credbox::cli {

struct StoredEntry {
  std::string id;  // as the file name has it, canonical form
  CertificateType type = kCertificateTypeNone;
  std::string certificatePath;
  std::string keyPath;       // client entries only
  std::string passwordPath;  // client entries only
  // In the library's list, or stored since the library loaded that list
  // (RepositoryLoadedAt) and loadable as far as the tool's own reading
  // tells: the list is taken under the lock, the library's list at opening.
  bool loaded = false;
  bool listed = false;  // in the library's list: the library can act on it
  // The fingerprint of the stored file's bytes, and the names as the
  // library loaded them; for an entry that does not load, from the tool's
  // own reading of the file. Empty when the file cannot be read.
  std::string fingerprint;
  std::string subjectCommonName;
  std::string subjectName;  // DisplayName of the subject (certificate_file.h)
  std::string issuerCommonName;
  // RFC 3339, UTC: the library's text for a loaded entry, the tool's own
  // for one that does not load.
  std::string validFrom;
  std::string validTo;
  // Of a client entry that does not load: the paths of its key and password
  // files that are not there. The library refuses the whole store for such
  // an entry (refused_store.h).
  std::vector<std::string> missingCompanions;
};

// Trusted entries first, then client entries, each in name order, as the
// library loads them.
std::vector<StoredEntry> ListEntries(ICertificateRepository& repository);
// The same below the given directories (ending in '/'); `repository` may be
// null when the library refuses the store, and no entry is loaded then.
std::vector<StoredEntry> ListEntries(const std::string& trustedDirectory, const std::string& clientDirectory,
                                     ICertificateRepository* repository);

// Throws ToolError(kExitUsage) when `text` cannot name an entry at all, so
// that a wrong operand is refused before the store is opened.
void RequireIdentifierText(const std::string& text);

// The entry `text` names; see above.
const StoredEntry& ResolveIdentifier(const std::string& text, const std::vector<StoredEntry>& entries);

}  // namespace ka::credbox::cli
