// tCertificateInfo: what one certificate file says, and for a client
// certificate whether its private key and key password match it.
//
// The repository loads one object per stored certificate (LoadFromStore,
// which takes the identifier from the file name) and one per candidate
// before an import (LoadForImport, identifier the null Guid). Parsing goes
// through OpenSSL; no OpenSSL object is kept after a load. The repository
// loads each of its objects once; a caller may load a listed object again,
// which the counted loads below make visible.
//
// Files: each file is read once, into memory, and only a regular file is
// read (store/certificate_bytes.h): a FIFO or a device is refused at once.
// A stored certificate file may be a symbolic link; a stored key or
// password file may not (O_NOFOLLOW), so that a link cannot hand another
// file's secret to whoever reads the store.
//
// Errors: the loads return 0 or a store status and print a one-line
// diagnostic to standard output:
//   -375100     password or certificate file cannot be opened or read, or is
//               no regular file ("'%s' is not a regular file\n"), no '.' in
//               the stored file name, validity end cannot be converted;
//   -225785     neither PEM nor DER, or no signature algorithm text;
//   -225787     key check without certificate or key path;
//   -225788     key check failed (wrong key, wrong or missing password,
//               unreadable key or certificate).
// The key check reaches an SSL context's verdicts without making one
// (store/private_key_check.h), so 0x8ABC7010 (no SSL context) no longer
// comes from here.
// A stored file name whose text before the first '.' is not a Guid raises
// exception::BadGuidString; string exceptions and std::bad_alloc pass
// through. After a failed load the fields already filled keep their values.
// The password is never printed.
//
// Thread-safety: built and loaded on one thread; after publication the
// getters only read. Getters never fail and never touch a file.
//
// Every load is counted, and each records whether it printed a message, so
// that the repository takes over an object at a later population only
// while it still holds what the population's own load produced (a caller
// may load a listed object again; see store/certificate_cache.h).
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "store/kacredbox.h"

typedef struct asn1_string_st ASN1_TIME;

namespace ka::credbox {

struct CertificateSource;
class SourceFile;
enum class FileRead;

class KA_EXPORT tCertificateInfo
    : public tav::RefCountedImplementation<ICertificateInfo, tav::RefCountedThreadSafePolicy> {
public:
  // Empty, with new empty issuer and subject parties.
  tCertificateInfo();

  int32_t LoadFromStore(const tav::NarrowString& certificatePath, const tav::NarrowString& keyPath,
                        const tav::NarrowString& passwordPath) override;
  int32_t LoadForImport(const tav::NarrowString& certificatePath, const tav::NarrowString& keyPath,
                        const tav::NarrowString& password) override;

  tav::Guid GetId() const override { return id_; }
  CertificateType GetType() const override { return type_; }
  FileFormat GetCertificateFormat() const override { return certificateFormat_; }
  FileFormat GetKeyFormat() const override { return keyFormat_; }
  tav::NarrowString GetCertificatePath() const override { return certificatePath_; }
  tav::NarrowString GetKeyPath() const override { return keyPath_; }
  tav::NarrowString GetPasswordPath() const override { return passwordPath_; }
  tav::NarrowString GetPassword() const override { return password_; }
  tav::NarrowString GetValidFrom() const override { return validFrom_; }
  tav::NarrowString GetValidTo() const override { return validTo_; }
  int32_t GetVersion() const override { return version_; }
  std::vector<uint8_t> GetSerialNumber() const override { return serialNumber_; }
  tav::NarrowString GetSignatureType() const override { return signatureType_; }
  const tav::RefCountedPtr<ICertificateParty>& GetIssuer() const override { return issuer_; }
  const tav::RefCountedPtr<ICertificateParty>& GetSubject() const override { return subject_; }
  uint32_t GetSubjectNameHash() const override { return subjectNameHash_; }

  void* GetInterfaceLibrary() override { return nullptr; }

  // LoadForImport over sources that the caller opened once: `key` is null
  // for a trusted import. Each is read once, at most the size it had when it
  // was opened (a source grown since is refused: "Import source '%s'
  // changed while it was read\n", -375100); the bytes read are the ones
  // checked, and ImportedCertificate and ImportedKey hold them afterwards
  // for storing. An unreadable key source is what an unreadable key file
  // gives the key check; one that is no regular file is -225787.
  int32_t LoadForImport(const SourceFile& certificate, const SourceFile* key, const tav::NarrowString& password);
  // The bytes a successful LoadForImport checked; empty otherwise.
  const std::string& ImportedCertificate() const { return importedCertificate_; }
  const std::string& ImportedKey() const { return importedKey_; }

  // The loads this object has begun, LoadFromStore and LoadForImport alike.
  uint32_t LoadCount() const { return loads_.load(std::memory_order_acquire); }
  // True when the last load printed a diagnostic (a successful load does so
  // when the validity start cannot be converted).
  bool LastLoadPrinted() const { return printed_; }

  // What LoadFromStore would give for the stored files of this imported
  // candidate: the same object with the stored identifier and paths, when
  // the certificate and key files hold exactly the bytes this candidate was
  // loaded from and the password file its password; null otherwise (also
  // for an object not loaded by a successful LoadForImport).
  tav::RefCountedPtr<tCertificateInfo> StoredCopy(const tav::Guid& id, const tav::NarrowString& certificatePath,
                                                  const tav::NarrowString& keyPath,
                                                  const tav::NarrowString& passwordPath) const;

  // Renders an ASN.1 UTCTime or GeneralizedTime as RFC 3339 text into
  // `text`, keeping the fraction and zone offset that the time carries
  // ("20230101120000.5Z" gives "2023-01-01T12:00:00.5Z", "20230101120000+0530"
  // gives "2023-01-01T12:00:00+05:30", no zone gives "Z"). Returns 0, or
  // -375100 after printing why (`text` is then unchanged).
  static int32_t ToRfc3339(const ASN1_TIME* time, tav::NarrowString& text);

  // OpenSSL's password callback: copies the terminated text `userData` into
  // `buffer`, at most size - 1 bytes and a terminator; returns the count.
  static int PasswordCallback(char* buffer, int size, int flag, void* userData);

protected:
  ~tCertificateInfo() override = default;

private:
  // The start of every load: counts it and clears the printed mark.
  void BeginLoad();
  // printf and puts to standard output, marking the load as one that printed.
  void Print(const char* format, ...) __attribute__((format(printf, 2, 3)));
  void PrintLine(const char* text);

  // Prints why a file was not read, for every result but kRead and
  // kCannotRead (a file that opened but could not be read); true when it did.
  bool ReportUnread(FileRead read, const char* path);
  int32_t ReadPasswordFile();
  int32_t SetIdFromFileName();
  // The bytes of the certificate file are read once (`read` tells how that
  // went); the key check reuses them and, where it can, the decoded
  // certificate. The key check takes the key's bytes from `source` as its
  // caller read them (`keyRead`).
  int32_t ParseCertificate(FileRead read, CertificateSource& source);
  int32_t CheckPrivateKey(CertificateSource& source, FileRead keyRead);
  // The key check of a client, and the imported bytes kept on success.
  int32_t FinishImport(FileRead keyRead, CertificateSource& source);

  tav::Guid id_;
  CertificateType type_ = kCertificateTypeNone;
  FileFormat certificateFormat_ = kFileFormatNone;
  FileFormat keyFormat_ = kFileFormatNone;
  tav::NarrowString certificatePath_;
  tav::NarrowString keyPath_;
  tav::NarrowString passwordPath_;
  tav::NarrowString password_;
  tav::NarrowString validFrom_;
  tav::NarrowString validTo_;
  int32_t version_ = 0;
  std::vector<uint8_t> serialNumber_;
  tav::NarrowString signatureType_;
  tav::RefCountedPtr<ICertificateParty> issuer_;
  tav::RefCountedPtr<ICertificateParty> subject_;
  uint32_t subjectNameHash_ = 0;
  std::atomic<uint32_t> loads_{0};
  bool printed_ = false;
  // The files a successful LoadForImport read, for StoredCopy.
  std::string importedCertificate_;
  std::string importedKey_;
  bool imported_ = false;
};

}  // namespace ka::credbox
