/*
 * Examines the trusted and client directories of a store on disk and compares them with what the
 * library loaded, giving a list of findings. Checker reads both directories into sorted lists,
 * sorts the names into certificates, companions, hash links and strays, and then tests the
 * contents and how the files belong together. Findings gather in one report, either as problems or
 * as plain notes on validity and newly stored entries. The code reads the store and changes
 * nothing in it. The text of a finding also carries its kind, and its path the identifier, which
 * CheckFinding takes back out of them.
 */
#include "tools/credbox/store_check.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include "store/hash_links.h"
#include "store/store_files.h"
#include "tav/osdep/retry_on_eintr.h"
#include "tav/osdep/scoped_handles.h"
#include "tools/credbox/certificate_file.h"
#include "tools/credbox/entry_problem.h"
#include "tools/credbox/guid_text.h"
#include "tools/credbox/store_library.h"
#include "tools/credbox/validity.h"

namespace ka::credbox::cli {

using tav::osdep::RetryOnEintr;

namespace {


// One directory entry: its bare name, to be appended to a directory path that ends in a slash, and
// its status.
struct Entry {
  std::string name;
  struct stat status;  // lstat: links are not followed
};

bool EndsWith(const std::string& text, const std::string& suffix) {
  // The size test comes first because the subtraction would wrap around for a text shorter than
  // the suffix.
  return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// The identifier text when `name` is exactly "<id><suffix>", as it stands
// in the name (the library pairs companions by their names' text).
bool SplitStoredName(const std::string& name, const std::string& suffix, std::string& id) {
  if (!EndsWith(name, suffix)) return false;
  std::string prefix = name.substr(0, name.size() - suffix.size());
  tav::Guid guid;
  if (!ParseGuid(prefix, guid)) return false;
  // Set only on a full match, so CheckClient can try one suffix after another with the same
  // variable.
  id = prefix;
  return true;
}

// The identifier in the library's form (upper-case digits).
std::string CanonicalId(const std::string& id) {
  tav::Guid guid;
  // Text that is not an identifier comes back unchanged. Findings use this form in commands and
  // for lookups in the library's list, but the original text in file names.
  return ParseGuid(id, guid) ? FormatGuid(guid) : id;
}

// The library reads the identifier of a listed certificate file from the
// text before the first '.', and refuses the whole store when that is not
// an identifier. Hidden names are not listed.
bool LibraryRefusesName(const std::string& name, const std::string& suffix) {
  // This is looser than SplitStoredName: in "<id>.old<suffix>" the text before the first dot is
  // still an identifier, so the file is stray but does not make the library refuse the store.
  if (!EndsWith(name, suffix) || name[0] == '.') return false;
  tav::Guid guid;
  return !ParseGuid(name.substr(0, name.find('.')), guid);
}

// A hash-link name as the library's (store/hash_links.h), with its hash
// text and number. A number past 32 bits is no name the library makes.
bool ParseLinkName(const std::string& name, std::string& hash, unsigned long& number) {
  // Nineteen characters are eight of hash, a dot and at most ten digits. For "1a2b3c4d.2" the hash
  // is "1a2b3c4d" and the number 2.
  if (!IsHashLinkName(name) || name.size() > 19) return false;
  hash = name.substr(0, 8);
  number = std::strtoul(name.c_str() + 9, nullptr, 10);
  return true;
}

// A regular file, or a symbolic link to one, which the library lists and
// keeps as well; `status` becomes that of the file.
bool IsStoredFile(const std::string& path, struct stat& status) {
  // The caller's status is overwritten when the entry is a link, so a caller that still needs to
  // know it was a link must pass a copy.
  if (S_ISLNK(status.st_mode) && RetryOnEintr([&] { return ::stat(path.c_str(), &status); }) != 0) return false;
  return S_ISREG(status.st_mode);
}

const char* FileKind(const struct stat& status) {
  if (S_ISDIR(status.st_mode)) return "directory";
  if (S_ISLNK(status.st_mode)) return "symbolic link";
  if (S_ISREG(status.st_mode)) return "file";
  return "special file";
}

// The status change time in nanoseconds, the unit in which it is compared with the library's load
// time. Unlike the modification time, it cannot be set to a chosen value with utimes.
int64_t ChangedAt(const struct stat& status) {
  return static_cast<int64_t>(status.st_ctim.tv_sec) * 1000000000 + status.st_ctim.tv_nsec;
}

// A client certificate without its key or password file makes the library
// refuse the whole store; the finding says so and what to do.
std::string MissingCompanionText(const std::string& id, const char* suffix) {
  // Compares the characters, not the pointers. The advice to repair is given for a missing key and
  // left out for a missing password file.
  bool key = std::strcmp(suffix, kKeySuffix) == 0;
  return "missing companion: " + id + kClientSuffix + " has no " + id + suffix +
         ", so the library loads nothing of the store; " +
         (key ? "'credbox check --repair' removes the certificate left without its key, " : "") +
         "'credbox remove " + CanonicalId(id) + "' removes the entry";
}

// Serves a single run: Run moves the report out at the end. The directories and the library view
// are held by reference and must outlive the object.
class Checker {
public:
  Checker(const StoreDirectories& directories, const LibraryView& library, int64_t now)
      : directories_(directories), library_(library), now_(now) {}

  StoreCheckReport Run() {
    // The checks go on after a refusal, since they may show its cause. CheckLoaded stays silent in
    // that case, so the refusal is not repeated for every entry.
    if (!library_.loaded) Problem("library refuses the store: " + library_.refusal);
    std::vector<Entry> trusted, client;
    bool haveTrusted = ReadDirectory(directories_.trusted, "trusted", trusted);
    bool haveClient = ReadDirectory(directories_.client, "client", client);
    // A directory that could not be read to its end is not checked, because a partial list would
    // make present keys or links look missing.
    if (haveTrusted) CheckTrusted(trusted);
    if (haveClient) CheckClient(client);
    return std::move(report_);
  }

private:
  // A certificate of the trusted directory. The status is that of the file itself, even if the
  // entry is a link to it, so that CheckLink can compare device and inode. CheckLink also fills
  // the list of links.
  struct StoredCa {
    std::string name;
    std::string id;
    struct stat status;
    std::string hash;  // empty when the file is not a readable certificate
    std::vector<std::string> links;
  };

  // `path`: the file or directory the finding is about, when there is one.
  void Problem(const std::string& text, const std::string& path = std::string()) {
    // The two flags are "problem" and "validity"; notes pushed elsewhere have the first one false.
    report_.findings.push_back({true, text, false, path});
  }

  bool ReadDirectory(const std::string& path, const char* which, std::vector<Entry>& entries) {
    // opendir reports failure with a null pointer, not -1, so the failure value is passed along
    // explicitly.
    tav::osdep::ScopedDir directory(
        RetryOnEintr([&] { return ::opendir(path.c_str()); }, static_cast<DIR*>(nullptr)));
    if (!directory) {
      // Saved at once, because building the message may change errno.
      int error = errno;
      if (error == ENOENT)
        Problem(std::string("missing directory: the ") + which + " directory " + path + " does not exist", path);
      else
        Problem(std::string("unreadable directory: the ") + which + " directory " + path + ": " +
                    std::strerror(error),
                path);
      return false;
    }
    for (;;) {
      // readdir returns null both at the end and on an error, and leaves errno alone at the end.
      // Without this reset, a value left by an earlier call would look like a read error.
      errno = 0;
      dirent* entry = ::readdir(directory.Get());
      if (entry == nullptr) {
        if (errno != 0) {
          Problem(std::string("unreadable directory: the ") + which + " directory " + path + ": " +
                      std::strerror(errno),
                  path);
          return false;
        }
        break;
      }
      std::string name = entry->d_name;
      if (name == "." || name == "..") continue;
      Entry item{name, {}};
      // An entry that cannot be examined, for example one removed since readdir returned it, is
      // passed over without a finding.
      if (RetryOnEintr([&] { return ::lstat((path + name).c_str(), &item.status); }) != 0) continue;
      entries.push_back(item);
    }
    // readdir gives no useful order; sorting makes the findings come out in the same order for the
    // same store.
    std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.name < b.name; });
    return true;
  }

  void Stray(const Entry& entry, const std::string& directory, const char* which, const char* suffix) {
    std::string text = std::string("stray: ") + FileKind(entry.status) + " " + entry.name + " in the " + which +
                       " directory";
    // The suffix is that of the directory's certificate files, the names the library takes an
    // identifier from.
    if (LibraryRefusesName(entry.name, suffix))
      text += " (its name is not an identifier: the library refuses to load the store)";
    Problem(text, directory + entry.name);
  }

  void NoteExpiry(X509* certificate, const std::string& name, const std::string& path) {
    std::string commonName = SubjectCommonName(certificate);
    std::string label = name + (commonName.empty() ? "" : " (CN " + commonName + ")");
    std::optional<int64_t> notAfter = NotAfter(certificate);
    std::optional<int64_t> notBefore = NotBefore(certificate);
    // Both comparisons are strict: a certificate is still valid in the very second of its end and
    // already valid in that of its start. A time that cannot be read gives no note.
    if (notAfter && *notAfter < now_)
      report_.findings.push_back({false, "expired: " + label + " expired on " + FormatUtc(*notAfter), true, path});
    else if (notBefore && now_ < *notBefore)
      report_.findings.push_back(
          {false, "not yet valid: " + label + " becomes valid on " + FormatUtc(*notBefore), true, path});
  }

  // `refused`: the tool found a reason why the library cannot load it, and
  // reported it already. An entry stored after the library loaded its list
  // is new, unless the tool finds what stops it from loading.
  void CheckLoaded(const std::string& id, const std::string& name, const struct stat& status, bool refused,
                   CertificateType type) {
    // The library's list holds identifiers in canonical form, so a lower-case file name has to be
    // converted before the lookup.
    if (!library_.loaded || library_.ids.count(CanonicalId(id)) != 0) return;
    StoredEntry entry = StoredAs(id, name, type);
    std::string problem = refused ? std::string() : LoadProblem(entry);
    // Without a known reason, the time decides: an entry changed at or after the load is a note,
    // while an older one that the library left out is a problem.
    if (!refused && problem.empty() && ChangedAt(status) >= library_.loadedAt) {
      report_.findings.push_back(
          {false, "new: " + name + " was stored after the library loaded the store", false, entry.certificatePath});
      return;
    }
    Problem("not loaded: the library leaves " + name + " out of the store" +
                (problem.empty() ? std::string(refused ? " (see above)" : "") : ": " + problem) +
                "; 'credbox remove " + CanonicalId(id) + "' removes it",
            entry.certificatePath);
  }

  // Describes the files of an entry for LoadProblem. The companion names use the identifier as
  // written in the certificate's name, since the file system may distinguish case.
  StoredEntry StoredAs(const std::string& id, const std::string& name, CertificateType type) const {
    StoredEntry entry;
    entry.type = type;
    const std::string& directory = type == kCertificateTypeTrusted ? directories_.trusted : directories_.client;
    entry.certificatePath = directory + name;
    if (type == kCertificateTypeClient) {
      entry.keyPath = directory + id + kKeySuffix;
      entry.passwordPath = directory + id + kPasswordSuffix;
    }
    return entry;
  }

  // Works in passes that depend on their order: sort the names, read the certificates and their
  // hashes, match the links against them, and finally count the links of each certificate.
  void CheckTrusted(const std::vector<Entry>& entries) {
    const std::string& directory = directories_.trusted;
    std::vector<StoredCa> cas;
    std::vector<const Entry*> links;
    std::map<std::string, std::set<unsigned long>> hashNames;  // every entry named like a link
    for (const Entry& entry : entries) {
      std::string id, hash;
      unsigned long number = 0;
      bool linkName = ParseLinkName(entry.name, hash, number);
      if (linkName) hashNames[hash].insert(number);
      // A copy, because IsStoredFile may replace it with the target's status while the branch
      // below still asks whether the entry itself is a link.
      struct stat file = entry.status;
      if (SplitStoredName(entry.name, kTrustedSuffix, id) && IsStoredFile(directory + entry.name, file)) {
        cas.push_back({entry.name, id, file, std::string(), {}});
      } else if (S_ISLNK(entry.status.st_mode) && linkName) {
        links.push_back(&entry);
      } else {
        Stray(entry, directory, "trusted", kTrustedSuffix);
      }
    }
    report_.trustedCertificates = static_cast<int>(cas.size());

    for (StoredCa& ca : cas) {
      std::string path = directory + ca.name;
      ScopedX509 certificate = ReadCertificateFile(path);
      bool refused = !certificate;
      if (!certificate) {
        Problem("unreadable certificate: " + ca.name + " is not a PEM or DER certificate", path);
      } else {
        ca.hash = HashOf(certificate.get());
        // Zero means not a CA. Other answers pass, among them 3 for a self-signed version 1
        // certificate without extensions.
        if (X509_check_ca(certificate.get()) == 0) {
          Problem("not a CA: " + ca.name + " is not a CA certificate; the library leaves it out", path);
          refused = true;
        }
        NoteExpiry(certificate.get(), ca.name, path);
        SeveralCertificates(path, ca.name);
      }
      CheckLoaded(ca.id, ca.name, ca.status, refused, kCertificateTypeTrusted);
    }

    for (const Entry* link : links) CheckLink(*link, cas, hashNames);

    // Counted last, when CheckLink has assigned the links. Exactly one link gives no finding.
    for (const StoredCa& ca : cas) {
      if (ca.links.empty()) {
        Problem("missing link: " + ca.name + " has no hash link", directory + ca.name);
      } else if (ca.links.size() > 1) {
        std::string names;
        for (const std::string& name : ca.links) names += (names.empty() ? "" : ", ") + name;
        Problem("extra link: " + ca.name + " has " + std::to_string(ca.links.size()) + " hash links (" + names + ")",
                directory + ca.name);
      }
    }
  }

  // A trusted file of several certificates: the CA path trusts each of
  // them, the store and its listing only the first.
  void SeveralCertificates(const std::string& path, const std::string& name) {
    size_t count = CertificateBlocksInFile(path);
    if (count > 1)
      Problem("several certificates: " + name + " holds " + std::to_string(count) +
              " certificates; OpenSSL's CA path trusts every one, the store shows only the first; remove it and "
              "import its certificates one by one",
              path);
  }

  // The hash part of the certificate's link names.
  static std::string HashOf(X509* certificate) {
    // Uses the library's own name function with number 0 and cuts off the ".0", so the result can
    // be compared as text with the hash of a link name.
    return HashLinkName(static_cast<uint32_t>(X509_subject_name_hash(certificate) & 0xFFFFFFFFul), 0).substr(0, 8);
  }

  void CheckLink(const Entry& link, std::vector<StoredCa>& cas,
                 const std::map<std::string, std::set<unsigned long>>& hashNames) {
    std::string path = directories_.trusted + link.name;
    std::string hash;
    unsigned long number = 0;
    ParseLinkName(link.name, hash, number);
    // The lookup cannot throw, since CheckTrusted entered the hash of every link it queued. With
    // the numbers 0, 2 and 3 present, 2 is reported for lacking 1, but 3 is not, because 2 exists.
    if (number > 0 && hashNames.at(hash).count(number - 1) == 0)
      Problem("link gap: " + link.name + " has no " + hash + "." + std::to_string(number - 1) +
              " before it; OpenSSL stops at the first missing number",
              path);

    // readlink writes no terminating zero, so the string is built from the returned length. The
    // text serves the messages alone; the matching below uses the file's identity.
    char target[4096];
    ssize_t length = RetryOnEintr([&] { return ::readlink(path.c_str(), target, sizeof target - 1); }, ssize_t{-1});
    std::string targetText = length > 0 ? std::string(target, static_cast<size_t>(length)) : std::string("?");
    struct stat status;
    if (RetryOnEintr([&] { return ::stat(path.c_str(), &status); }) != 0) {
      Problem("dangling link: " + link.name + " points at " + targetText + ", which does not exist", path);
      return;
    }
    for (StoredCa& ca : cas) {
      // Device and inode identify the file however the link spells its target, relative or
      // absolute.
      if (ca.status.st_dev != status.st_dev || ca.status.st_ino != status.st_ino) continue;
      // Counted even if the hash turns out wrong, so a certificate whose one link is misnamed is
      // reported for a wrong link and not for a missing one as well.
      ca.links.push_back(link.name);
      if (!ca.hash.empty() && ca.hash != hash)
        Problem("wrong link: " + link.name + " points at " + ca.name + ", whose subject hash is " + ca.hash, path);
      return;
    }
    Problem("foreign link: " + link.name + " points at " + targetText + ", which is not a stored CA certificate",
            path);
  }

  void CheckClient(const std::vector<Entry>& entries) {
    std::map<std::string, int> kinds;  // id -> bit 1 certificate, 2 key, 4 password
    std::map<std::string, struct stat> certificates;
    for (const Entry& entry : entries) {
      std::string id;
      int kind = 0;
      // Only regular files count here. A symbolic link in this directory is reported as stray,
      // unlike in the trusted directory, where a link to a regular file can be a stored
      // certificate.
      if (S_ISREG(entry.status.st_mode)) {
        if (SplitStoredName(entry.name, kClientSuffix, id))
          kind = 1;
        else if (SplitStoredName(entry.name, kKeySuffix, id))
          kind = 2;
        else if (SplitStoredName(entry.name, kPasswordSuffix, id))
          kind = 4;
      }
      if (kind == 0) {
        Stray(entry, directories_.client, "client", kClientSuffix);
        continue;
      }
      // The bits gather per identifier text: a certificate and key without a password file give 1
      // | 2 = 3. Names that differ in case stay separate entries.
      kinds[id] |= kind;
      if (kind == 1) certificates[id] = entry.status;
    }
    // Runs over the raw entries, so keys and password files without a certificate have their modes
    // checked too.
    for (const Entry& entry : entries) OpenMode(entry);
    for (const auto& [id, present] : kinds) {
      std::string certificate = id + kClientSuffix;
      if (present & 1) {
        ++report_.clientCertificates;
        std::string path = directories_.client + certificate;
        if (!(present & 2)) Problem(MissingCompanionText(id, kKeySuffix), path);
        if (!(present & 4)) Problem(MissingCompanionText(id, kPasswordSuffix), path);
        ScopedX509 parsed = ReadCertificateFile(path);
        if (parsed)
          NoteExpiry(parsed.get(), certificate, path);
        else
          Problem("unreadable certificate: " + certificate + " is not a PEM or DER certificate", path);
        // Bit 1 is set together with the entry in the map, so this lookup succeeds. The mask 6
        // asks for key and password file both; a missing one was already reported above.
        CheckLoaded(id, certificate, certificates.at(id), !parsed || (present & 6) != 6, kCertificateTypeClient);
      } else {
        if (present & 2)
          Problem("orphan companion: " + id + kKeySuffix + " has no " + certificate, directories_.client + id + kKeySuffix);
        if (present & 4)
          Problem("orphan companion: " + id + kPasswordSuffix + " has no " + certificate,
                  directories_.client + id + kPasswordSuffix);
      }
    }
  }

  // A key or password file that others than its owner may read or write.
  void OpenMode(const Entry& entry) {
    std::string id;
    if (!S_ISREG(entry.status.st_mode) ||
        !(SplitStoredName(entry.name, kKeySuffix, id) || SplitStoredName(entry.name, kPasswordSuffix, id)))
      return;
    // The mask 077 covers the permissions of group and others. Mode 0600 passes; 0640 is reported
    // as readable and 0620 as writable.
    if ((entry.status.st_mode & 077) == 0) return;
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(entry.status.st_mode & 07777));
    Problem("open mode: " + entry.name + " has mode " + mode + ", so others than its owner may " +
            ((entry.status.st_mode & 044) != 0 ? "read" : "write") +
            " it; 'credbox check --repair' makes it 0600",
            directories_.client + entry.name);
  }

  const StoreDirectories& directories_;
  const LibraryView& library_;
  int64_t now_;
  StoreCheckReport report_;
};

}  // namespace

// A selected store directory takes precedence over the environment variable. If the value chosen
// is not an absolute path, the built-in default applies; a relative selection does not fall back
// to the variable.
std::string PublicAppDataDirectory() {
  const char* value = std::getenv("KAPUBAPPDATADIR");
  if (!SelectedStoreDirectory().empty()) value = SelectedStoreDirectory().c_str();
  return value && value[0] == '/' ? value : "/var/local/vantree/";
}

StoreDirectories DirectoriesFromEnvironment() {
  std::string base = PublicAppDataDirectory();
  // The base is never empty here, so back() is valid. Each result ends in a slash, which the
  // checks rely on when they append names: "/srv/box" gives "/srv/box/credboxes/wireless/trusted/"
  // for the first.
  if (base.back() != '/') base += '/';
  std::string root = base + "credboxes";
  return {root + "/wireless/trusted/", root + "/wireless/client/", root + "/wireless/pac/"};
}

std::string CheckFinding::Kind() const {
  // The words before the first ": " are the kind, so "missing link: ..." gives "missing_link".
  // Rewording the start of a finding therefore changes its kind.
  std::string kind = text.substr(0, text.find(": "));
  std::replace(kind.begin(), kind.end(), ' ', '_');
  return kind;
}

std::string CheckFinding::Id() const {
  // Without a slash rfind returns npos, and adding 1 wraps it to 0, so the whole path is taken.
  // Findings without a path, or about a directory or hash link, yield an empty identifier.
  std::string name = path.substr(path.rfind('/') + 1);
  tav::Guid id;
  return ParseGuid(name.substr(0, name.find('.')), id) ? FormatGuid(id) : std::string();
}

int StoreCheckReport::Problems() const {
  // Expiry notes and newly stored entries are not counted, so a report can hold findings and still
  // have zero problems.
  return static_cast<int>(std::count_if(findings.begin(), findings.end(),
                                        [](const CheckFinding& finding) { return finding.problem; }));
}

bool StoreCheckReport::HasValidityNotes() const {
  return std::any_of(findings.begin(), findings.end(), [](const CheckFinding& finding) { return finding.validity; });
}

StoreCheckReport CheckStore(const StoreDirectories& directories, const LibraryView& library, int64_t now) {
  return Checker(directories, library, now).Run();
}

}  // namespace ka::credbox::cli
