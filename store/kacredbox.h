// The public interface of libkacredbox.so.1, the controller's certificate
// store.
//
// A program obtains the process-wide repository with GetCertificateRepo and
// reaches every other service through the virtual operations of three
// interfaces. The order of those operations is the library's binary
// interface: new operations may only ever be added at the end.
//
// Ownership: every interface pointer handed out carries one reference that
// the receiver owns and gives back with Release (RefCountedPtr does that by
// itself). Nothing handed out is ever deleted by the caller; objects are
// created and destroyed inside the library. The repository stays alive as
// long as the library is loaded, also when every caller reference is gone.
//
// Errors: the store's operations return a 32-bit status, 0 for success and a
// negative value for a failure, and print a one-line diagnostic to standard
// output. They may also throw the foundation's exceptions: the imports raise
// ka::tav::osdep::PosixError when a source file cannot be examined at all
// (it does not exist, for one), before anything else happens, and an
// operation whose store cannot be loaded raises what the load raised.
// GetCertificateRepo may throw the foundation's exceptions
// (ka::tav::exception::Exception and below, ka::tav::osdep::PosixError) when
// the store cannot be opened; ka::tav::exception::AccessDenied, naming the
// directory, when a directory of the store is owned by another user than
// root and the process's own, or writable by group or others.
//
// Thread-safety: GetCertificateRepo, AddRef and Release may be called from
// any thread. Iteration with CertificatesBegin/CertificatesEnd, and keeping
// a FindCertificate result while comparing it with the list, must happen
// between Lock and Unlock.
#pragma once

#include <cstdint>
#include <new>
#include <utility>
#include <vector>

#include "tav/exception.h"
#include "tav/export.h"
#include "tav/guid.h"
#include "tav/osdep/os_exception.h"
#include "tav/ref_counted.h"
#include "tav/string_base.h"

// OpenSSL's distinguished-name type, declared as OpenSSL declares it, so that
// this header does not need OpenSSL's headers.
typedef struct X509_name_st X509_NAME;

namespace ka::credbox {

// The kind of a stored certificate.
enum CertificateType : int32_t {
  kCertificateTypeNone = 0,     // not loaded
  kCertificateTypeTrusted = 1,  // a CA certificate
  kCertificateTypeClient = 2,   // a client certificate with key and password
};

// The encoding of a certificate or key file; the values are OpenSSL's file
// types (SSL_FILETYPE_PEM, SSL_FILETYPE_ASN1).
enum FileFormat : int32_t {
  kFileFormatNone = 0,
  kFileFormatPem = 1,
  kFileFormatDer = 2,
};

// The names of a certificate's issuer or subject.
class KA_EXPORT ICertificateParty : public tav::RefCountedInterface<ICertificateParty>,
                                    public tav::IInterfaceLibrary {
public:
  // Fills the six names from an OpenSSL name; always returns 0.
  virtual int32_t SetFromName(const X509_NAME* name) = 0;
  virtual tav::NarrowString GetCommonName() const = 0;
  virtual tav::NarrowString GetCountry() const = 0;
  virtual tav::NarrowString GetStateOrProvince() const = 0;
  virtual tav::NarrowString GetLocality() const = 0;
  virtual tav::NarrowString GetOrganization() const = 0;
  virtual tav::NarrowString GetOrganizationalUnit() const = 0;

protected:
  ~ICertificateParty() = default;
};

// One stored (or candidate) certificate. Read-only once it is in the
// repository's list; it stays valid as long as a reference to it is held,
// also after the certificate has been removed from the store.
class KA_EXPORT ICertificateInfo : public tav::RefCountedInterface<ICertificateInfo>,
                                   public tav::IInterfaceLibrary {
public:
  // Loads a stored certificate; its identifier comes from the file name.
  virtual int32_t LoadFromStore(const tav::NarrowString& certificatePath,
                                const tav::NarrowString& keyPath,
                                const tav::NarrowString& passwordPath) = 0;
  // Loads a candidate for import; its identifier is the null Guid.
  virtual int32_t LoadForImport(const tav::NarrowString& certificatePath,
                                const tav::NarrowString& keyPath,
                                const tav::NarrowString& password) = 0;
  virtual tav::Guid GetId() const = 0;
  virtual CertificateType GetType() const = 0;
  virtual FileFormat GetCertificateFormat() const = 0;
  virtual FileFormat GetKeyFormat() const = 0;
  virtual tav::NarrowString GetCertificatePath() const = 0;
  // Empty for trusted certificates.
  virtual tav::NarrowString GetKeyPath() const = 0;
  // Empty unless loaded from the store.
  virtual tav::NarrowString GetPasswordPath() const = 0;
  virtual tav::NarrowString GetPassword() const = 0;
  // Validity period as RFC 3339 text.
  virtual tav::NarrowString GetValidFrom() const = 0;
  virtual tav::NarrowString GetValidTo() const = 0;
  // X.509 version, 1-based.
  virtual int32_t GetVersion() const = 0;
  // Content octets of the serial number, most significant first.
  virtual std::vector<uint8_t> GetSerialNumber() const = 0;
  // Name of the signature algorithm, for example sha256WithRSAEncryption.
  virtual tav::NarrowString GetSignatureType() const = 0;
  // Valid as long as this object.
  virtual const tav::RefCountedPtr<ICertificateParty>& GetIssuer() const = 0;
  virtual const tav::RefCountedPtr<ICertificateParty>& GetSubject() const = 0;
  // OpenSSL's subject-name hash; 0 without a subject.
  virtual uint32_t GetSubjectNameHash() const = 0;

protected:
  ~ICertificateInfo() = default;
};

// The store: one object per process.
class KA_EXPORT ICertificateRepository : public tav::RefCountedInterface<ICertificateRepository>,
                                         public tav::IInterfaceLibrary {
public:
  // Takes the store's cross-process mutex; nests within one thread.
  virtual void Lock() = 0;
  // Gives back one hold of it.
  virtual void Unlock() = 0;
  // Imports a CA certificate (PEM or DER) into the trusted directory; `id`
  // receives the new certificate's identifier. Each source is opened once
  // and read once into memory, and the bytes checked are the bytes stored.
  // Refused with a status: a source that is no regular file (a FIFO or a
  // device is never waited on), one larger than the budget allows (before
  // it is read), and a PEM certificate file that holds a private key (or,
  // for a CA, more than one certificate).
  virtual int32_t AddTrustedCertificate(const tav::NarrowString& sourcePath, tav::Guid& id) = 0;
  // Imports a client certificate with its private key and key password,
  // reading its sources as AddTrustedCertificate does. A password holding a
  // NUL byte is refused before anything is written (-225788): the stored
  // password would end there.
  virtual int32_t AddClientCertificate(const tav::NarrowString& certificatePath,
                                       const tav::NarrowString& keyPath,
                                       const tav::NarrowString& password, tav::Guid& id) = 0;
  // Deletes a stored certificate and its companion files.
  virtual int32_t RemoveCertificate(const tav::Guid& id) = 0;
  // The loaded list, valid until the next operation that reloads it.
  virtual const tav::RefCountedPtr<ICertificateInfo>* CertificatesBegin() const = 0;
  virtual const tav::RefCountedPtr<ICertificateInfo>* CertificatesEnd() const = 0;
  // The loaded certificate with this identifier, or null.
  virtual tav::RefCountedPtr<ICertificateInfo> FindCertificate(const tav::Guid& id) const = 0;
  // The store's directories, each ending in '/'.
  virtual const tav::NarrowString& GetTrustedDirectory() const = 0;
  virtual const tav::NarrowString& GetClientDirectory() const = 0;
  virtual const tav::NarrowString& GetPacDirectory() const = 0;

protected:
  ~ICertificateRepository() = default;
};

}  // namespace ka::credbox

// The library's entry point, exported under this plain name. Constructs, in
// the storage that `out` points to (whatever it held is ignored and not
// released), a RefCountedPtr that holds one new reference to the
// process-wide repository, or null when memory for the repository ran out;
// returns `out`. The first successful call opens the store. Any other
// failure to open it throws the foundation exception that caused it; the
// next call tries again.
extern "C" KA_EXPORT ka::tav::RefCountedPtr<ka::credbox::ICertificateRepository>* GetCertificateRepo(
    ka::tav::RefCountedPtr<ka::credbox::ICertificateRepository>* out);

namespace ka::credbox {

// GetCertificateRepo for C++ callers: the repository as a value, or null
// when memory ran out.
inline tav::RefCountedPtr<ICertificateRepository> AcquireCertificateRepo() {
  using Pointer = tav::RefCountedPtr<ICertificateRepository>;
  alignas(Pointer) unsigned char storage[sizeof(Pointer)];
  Pointer* constructed = GetCertificateRepo(reinterpret_cast<Pointer*>(storage));
  Pointer result(std::move(*constructed));
  constructed->~Pointer();
  return result;
}

}  // namespace ka::credbox
