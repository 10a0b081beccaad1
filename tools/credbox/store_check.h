// credbox check: a read-only examination of the store's directories as they
// are on disk, for the service technician who has to find out why a store
// misbehaves (a stray file can make the library refuse to load it).
//
// A store is consistent when
//   - the trusted and client directories exist and can be read;
//   - every "<id>.ca.pem" (a file, or a symbolic link to one, which the
//     library lists as well) is a readable CA certificate with exactly one
//     hash link ("%08x.%u" of its subject-name hash), and every link points at a
//     stored CA, carries that CA's hash, and is reachable by OpenSSL (the
//     numbers of one hash have no gap: OpenSSL stops at the first missing);
//   - every "<id>.client.pem" has its "<id>.key.pem" and "<id>.password",
//     and no companion is left without its certificate;
//   - no key or password file may be read or written by others than its
//     owner (group and other bits clear);
//   - every client certificate that the library leaves out is explained:
//     its key under the stored password, and whether the key belongs to it
//     (entry_problem.h);
//   - no other file is in the two directories (each is named as stray);
//   - when the library could be asked, it loads the store and every stored
//     certificate is in its list.
// Expired certificates and those not valid yet are listed as well; they do
// not make a store inconsistent. Nothing is changed on disk.
//
// The scan is meant to run under the store lock, so that no import or
// removal is half done while it looks. The library's list may still be
// older than the lock: it was loaded when the store was opened. A stored
// certificate that is missing from the list but whose file changed after
// `loadedAt` is therefore listed as new, not as a problem.
//
// Errors: none; everything found is in the report. Not thread-safe.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <vector>

namespace ka::credbox::cli {

struct StoreDirectories {
  std::string trusted;
  std::string client;
  std::string pac;
};

// Where the library would look when it refuses to open the store and so
// cannot be asked: below the directory --store selected, or KAPUBAPPDATADIR
// when absolute, else /var/local/vantree/, as <dir>/credboxes/wireless/
// trusted/, client/ and pac/. Whenever the library opens the store, its own
// answer is used instead.
StoreDirectories DirectoriesFromEnvironment();
// The public application-data directory those are below.
std::string PublicAppDataDirectory();

// What the library made of the store.
struct LibraryView {
  bool loaded = false;
  std::string refusal;       // its error when not loaded
  std::set<std::string> ids;  // identifiers in its list, in text form
  // Nanoseconds since the epoch, taken before the library loaded its list.
  int64_t loadedAt = 0;
};

struct CheckFinding {
  bool problem;      // false: listed for information only (expired, new)
  std::string text;  // one line, starting with a short kind: "missing link: ..."
  bool validity = false;  // expired or not valid yet
  std::string path;  // the file or directory it is about; empty for the store as a whole
  // The short kind, for JSON: the text before its first ": ", its spaces
  // made '_' ("missing_link").
  std::string Kind() const;
  // The identifier the path's file name starts with, in the library's form;
  // empty when it names none (a link, a directory, a stray file).
  std::string Id() const;
};

struct StoreCheckReport {
  std::vector<CheckFinding> findings;
  int trustedCertificates = 0;
  int clientCertificates = 0;
  int Problems() const;
  bool Consistent() const { return Problems() == 0; }
  bool HasValidityNotes() const;
};

StoreCheckReport CheckStore(const StoreDirectories& directories, const LibraryView& library, int64_t now);

}  // namespace ka::credbox::cli
