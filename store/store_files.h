// The files of the store and the steps that write them.
//
// Naming: a stored certificate is "<id text><suffix>", where the id text is
// the 38-character form of its Guid. A client certificate's ".key.pem" and
// ".password" are its companions. Suffixes are matched exactly, with case.
//
// Writing: every writer here creates its destination exclusively (O_EXCL)
// and readable and writable by its owner only (0600 less the umask, never
// more), whatever it holds. When the destination already
// exists the step fails with its status and leaves the file untouched; when
// a step fails after it created its destination, it removes that file
// itself. So a step that returns 0 created its destination, and one that
// fails created nothing that is still there: an import guards exactly the
// files it made (FileRemovalGuard).
//
// Durability: every writer flushes its file to the disk (fsync) before it
// reports success, and a failing flush is a failing write, with that
// step's status. A new name is durable only once its directory is flushed
// too: SyncStoreDirectory, which the operation calls once after its last
// change to the directory. So after a power cut, a file that a published
// name shows is complete.
//
// Errors: statuses of store/store_status.h, with the one-line diagnostics on
// standard output that each function names. Nothing here prints a password.
// The string operations may throw their exceptions and std::bad_alloc.
//
// Thread-safety: stateless; callers serialise work on the same paths.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tav/string_base.h"

namespace ka::credbox {

inline constexpr char kTrustedSuffix[] = ".ca.pem";
inline constexpr char kClientSuffix[] = ".client.pem";
inline constexpr char kKeySuffix[] = ".key.pem";
inline constexpr char kPasswordSuffix[] = ".password";

// What StoreCertificateFile stores.
enum StoredFileKind : int32_t {
  kStoredTrustedCertificate = 0,
  kStoredClientCertificate = 1,
  kStoredPrivateKey = 2,
};

// Byte comparison of the last bytes of `text`; false when `suffix` is longer.
bool EndsWith(const tav::NarrowString& text, const tav::NarrowString& suffix);

// `result` = `text` with `oldSuffix` replaced by `newSuffix`, and 0; -375100
// with `result` unchanged when `text` does not end with `oldSuffix`.
int32_t ReplaceSuffix(const tav::NarrowString& text, const tav::NarrowString& oldSuffix,
                      const tav::NarrowString& newSuffix, tav::NarrowString& result);

// The ".key.pem" and ".password" paths of a ".client.pem" path; -375100 when
// the path lacks that suffix.
int32_t GetCompanionPaths(const tav::NarrowString& certificatePath, tav::NarrowString& keyPath,
                          tav::NarrowString& passwordPath);

// Removes its path when it goes out of scope while armed, ignoring failure:
// unlinks it, or for kStoredClient takes the published ".client.pem" of an
// import that fails after all with its companions, as RemoveStoredClient
// does (the certificate first). It starts disarmed: an import arms it once
// its step has created the file, so that a file it did not make is never
// removed.
class FileRemovalGuard {
public:
  enum Removal { kUnlink, kStoredClient };
  explicit FileRemovalGuard(const tav::NarrowString& path, Removal removal = kUnlink)
      : path_(path), removal_(removal) {}
  ~FileRemovalGuard();
  FileRemovalGuard(const FileRemovalGuard&) = delete;
  FileRemovalGuard& operator=(const FileRemovalGuard&) = delete;

  void Arm() { armed_ = true; }
  void Disarm() { armed_ = false; }
  bool IsArmed() const { return armed_; }
  const tav::NarrowString& Path() const { return path_; }

private:
  tav::NarrowString path_;
  Removal removal_;
  bool armed_ = false;
};

// Stores `source` at `destination` as PEM. Format 1 (PEM): a byte copy
// (absolute paths only), any failure -375109. Format 2 (DER):
// ConvertCertificateToPem (kind 0 in the trusted form, kind 1 plain) or
// ConvertKeyToPem (kind 2); another kind returns 0. Any other format
// returns 0 and writes nothing. `created`, when given, tells whether the
// destination was written. The source is read once, without blocking and
// only when it is a regular file (store/certificate_bytes.h).
int32_t StoreCertificateFile(int32_t kind, int32_t format, const tav::NarrowString& source,
                             const tav::NarrowString& destination, bool* created = nullptr);

// The same for `bytes` that the caller read from `source` (and checked):
// exactly these bytes are copied or converted, and `source` only names the
// file in messages (and must be absolute for a PEM copy, as above).
int32_t StoreCertificateBytes(int32_t kind, int32_t format, const std::string& bytes,
                              const tav::NarrowString& source, const tav::NarrowString& destination,
                              bool* created = nullptr);

// The file that a population lists (".ca.pem", ".client.pem") must never
// be seen incomplete, also not after a killed import: it is written under a
// hidden name beside its destination (PartialPath: ".<name>.partial", which
// no listing shows) and then renamed into place without replacing anything
// (renameat2 RENAME_NOREPLACE; on a file system without it, a hard link).
// A killed import can leave the hidden file behind, nothing that is listed.
//
// StorePartialFile (StorePartialBytes) is StoreCertificateFile
// (StoreCertificateBytes) writing PartialPath(destination),
// with its messages naming `destination`. PublishPartialFile gives the
// written file its final name; when something already holds it, the result
// is what the writing step gives for an existing destination: -375109 for a
// PEM source, "Failed to open PEM file for write at '%s'\n" and -225785 for
// a DER one. The hidden file stays for the caller to remove (a hard link
// leaves it). StoreListedFile does both steps and removes the hidden file.
// The directory is not flushed here (SyncStoreDirectory).
tav::NarrowString PartialPath(const tav::NarrowString& destination);
int32_t StorePartialFile(int32_t kind, int32_t format, const tav::NarrowString& source,
                         const tav::NarrowString& destination, bool* created = nullptr);
int32_t StorePartialBytes(int32_t kind, int32_t format, const std::string& bytes, const tav::NarrowString& source,
                          const tav::NarrowString& destination, bool* created = nullptr);
int32_t PublishPartialFile(int32_t format, const tav::NarrowString& destination);
int32_t StoreListedFile(int32_t kind, int32_t format, const tav::NarrowString& source,
                        const tav::NarrowString& destination, bool* created = nullptr);

// A client certificate's files go so that a kill at any moment leaves the
// certificate whole or a mark that names what is left: the listed file is
// renamed to its hidden RemovalMarkPath (".<name>.removing"), then the
// password and the key are unlinked, then the mark, once both are gone (a
// companion that cannot go keeps the mark, and the next look tries again).
// False, with errno and nothing touched, when the listed file can be
// neither moved aside nor found (ENOENT: its companions go all the same).
// The directory is not flushed here. The caller holds the store mutex.
tav::NarrowString RemovalMarkPath(const tav::NarrowString& certificatePath);
bool RemoveStoredClient(const tav::NarrowString& certificatePath);

// Completes what cut-short operations left in `directory`; the caller holds
// the store mutex. Imports and removals write their hidden names under that
// mutex and always finish or remove them before they let go of it, so such
// a name can only be a kill's leftover:
//   ".<id text>.<anything>.partial"  an import's unpublished file: removed;
//   ".<id text>.client.pem.partial"  also the import's key and password,
//                                    "<id text>.key.pem" and ".password";
//   ".<id text>.client.pem.removing" a removal's mark: the same companions,
//                                    then the mark.
// A client mark whose "<id text>.client.pem" is there (an import killed
// after it published through a second name) takes no companion of it. The
// companions go before their mark, so a kill here leaves the mark for the
// next look. Anything else stays, companions without a mark included, since
// a person may be copying a certificate's files in by hand. A directory
// that cannot be read, and names that cannot be examined or removed, are
// left as they are; the result is false then (true when no mark stays).
bool FinishCutShortOperations(const tav::NarrowString& directory);

// The same for the entries `names` of `directory` alone: for a caller that
// knows that no other mark can be there.
bool FinishCutShortOperations(const tav::NarrowString& directory, const std::vector<std::string>& names);

// The checks of a certificate source's `bytes` (read from `source`) that
// an import makes before it writes anything, for a PEM source, which is
// stored byte for byte (a DER source is converted: only its certificate is
// stored, and 0 is the result):
//   - no private-key block, in either import: the trusted directory is read
//     by every program that takes CAs from it, and a client's key belongs
//     in its own file, encrypted as given:
//       "Certificate file '%s' holds a private key, which is never stored
//        with a certificate\n"                                   -225785
//   - a trusted source (kind 0) holds exactly one certificate: further
//     certificate blocks would be stored whole, yet only its first
//     certificate would be listed and linked (a client certificate file may
//     carry its chain, which supplicants read):
//       "Trusted certificate file '%s' holds more than one certificate\n"
//                                                                 -225785
// Otherwise 0.
int32_t CheckImportedCertificate(int32_t kind, int32_t format, const std::string& bytes,
                                 const tav::NarrowString& source);

// fsync on `directory`, so that the names created, renamed and removed in
// it are on the disk: 0, or "Failed to flush directory %s: %s\n" (the
// system's reason) and -375100.
int32_t SyncStoreDirectory(const tav::NarrowString& directory);

// A DER certificate file as PEM: OpenSSL's trusted-certificate form
// (PEM_write_X509_AUX) or the plain form (PEM_write_X509). The destination
// is new, mode 0600 less the umask, like every stored file: a certificate
// file writable by others would let them replace a trusted CA.
//   source cannot be opened   "Failed to open DER file at '%s'\n"         -225785
//   source is not DER         "Failed to parse pem file at '%s'\n"        -225785
//   destination not created   "Failed to open PEM file for write at '%s'\n" -225785
//   writing fails             "Failed to write trusted/ca pem file at '%s'\n" or
//                             "Failed to write client pem file at '%s'\n"  0x80004005
int32_t ConvertCertificateToPem(const tav::NarrowString& source,
                                const tav::NarrowString& destination, bool trustedForm);

// A DER private key file as an unencrypted PEM key. The destination is new,
// mode 0600 less the umask.
//   source cannot be opened   "Failed to open Private Key file for read at '%s'\n" -225787
//   source is not a DER key   "Failed to parse DER Private Key file at '%s'\n"    -225787
//   destination not created   "Failed to open PEM file for write at '%s'\n"       -225785
//   writing fails             "Failed to write PEM private key at '%s'\n"         -225785
int32_t ConvertKeyToPem(const tav::NarrowString& source, const tav::NarrowString& destination);

// A new file, mode 0600 less the umask, holding exactly the password's bytes
// (nothing for an empty password). -375100, silently, when the file cannot
// be created, written completely or flushed.
int32_t WritePasswordFile(const tav::NarrowString& path, const tav::NarrowString& password);

}  // namespace ka::credbox
