// The bytes of a certificate file, read once into memory, and the
// certificate decoded from them, PEM first, then DER.
//
// The certificate is what PEM_read_X509_AUX on the file gives, or when that
// finds none, what d2i_X509_fp gives. The key check (store/private_key_check.h)
// reads a certificate the way an SSL context does, by plain PEM (no trusted
// form) or else DER; `sharedWithKeyCheck` says that this reading yields the
// very same certificate, so that the check need not decode the file again.
// That holds for a DER file and for the common PEM file whose first
// certificate block is a plain "CERTIFICATE" (or "X509 CERTIFICATE") without
// headers and without bytes after the certificate inside the block.
//
// Errors: the reads report; the decodings leave `certificate` null when
// the bytes hold no such certificate, and throw std::bad_alloc. The
// functions keep no state and are safe on any thread.
#pragma once

#include <string>

#include "store/kacredbox.h"
#include "store/openssl_handles.h"
#include "tav/osdep/scoped_handles.h"

namespace ka::credbox {

enum class FileRead { kRead, kCannotOpen, kCannotRead };

// `path` opened read-only and close-on-exec; not open when that fails.
tav::osdep::ScopedFd OpenForReading(const char* path);

// The rest of the open file `descriptor` into `bytes`. A file that cannot
// be read (a directory, an I/O error) is kCannotRead; `bytes` then holds
// what was read.
FileRead ReadAll(int descriptor, std::string& bytes);

// The whole content of `path` into `bytes`.
FileRead ReadFileBytes(const char* path, std::string& bytes);

// A read-only memory BIO over `bytes`, which must outlive it.
ScopedBio MemoryBio(const std::string& bytes);

struct DecodedCertificate {
  ScopedX509 certificate;
  FileFormat format = kFileFormatNone;
  bool sharedWithKeyCheck = false;
};

// The PEM certificate, as PEM_read_X509_AUX reads it. Without one,
// `sharedWithKeyCheck` tells whether the key check's PEM reading finds none
// either (no certificate block before the first block that cannot be read),
// so that both go on to the same DER reading.
DecodedCertificate DecodePemCertificate(const std::string& bytes);

// The DER certificate, as d2i_X509_fp reads it, into `decoded` left by
// DecodePemCertificate; `sharedWithKeyCheck` stays when one is found.
void DecodeDerCertificate(const std::string& bytes, DecodedCertificate& decoded);

}  // namespace ka::credbox
