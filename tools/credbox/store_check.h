// credbox check: a read-only examination of the store's directories as they
// are on disk, for the service technician who has to find out why a store
// misbehaves (a stray file can make the library refuse to load it).
//
// A store is consistent when
//   - the trusted and client directories exist and can be read;
//   - every "<id>.ca.pem" is a readable CA certificate with exactly one hash
//     link ("%08x.%u" of its subject-name hash), and every link points at a
//     stored CA, carries that CA's hash, and is reachable by OpenSSL (the
//     numbers of one hash have no gap: OpenSSL stops at the first missing);
//   - every "<id>.client.pem" has its "<id>.key.pem" and "<id>.password",
//     and no companion is left without its certificate;
//   - no other file is in the two directories (each is named as stray);
//   - when the library could be asked, it loads the store and every stored
//     certificate is in its list.
// Expired certificates are listed as well; they do not make a store
// inconsistent. Nothing is changed on disk.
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

// The directories as the library builds them from KAPUBAPPDATADIR (used
// only when absolute; else /var/local/vantree/): <dir>/credboxes/wireless/
// trusted/, client/ and pac/. For the case that the library refuses to load
// the store and so cannot be asked.
StoreDirectories DirectoriesFromEnvironment();

// What the library made of the store.
struct LibraryView {
  bool loaded = false;
  std::string refusal;       // its error when not loaded
  std::set<std::string> ids;  // identifiers in its list, in text form
};

struct CheckFinding {
  bool problem;      // false: listed for information only (expired)
  std::string text;  // one line, starting with a short kind: "missing link: ..."
};

struct StoreCheckReport {
  std::vector<CheckFinding> findings;
  int trustedCertificates = 0;
  int clientCertificates = 0;
  int Problems() const;
  bool Consistent() const { return Problems() == 0; }
};

StoreCheckReport CheckStore(const StoreDirectories& directories, const LibraryView& library, int64_t now);

}  // namespace ka::credbox::cli
