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
// Reading: every file is opened without blocking and without becoming a
// controlling terminal, and only a regular file is read (a FIFO or a device
// is refused at once, never waited on or read without end). An import
// source is opened once (SourceFile): its size is known before a byte is
// read, and the bytes read are the ones that are checked and stored.
//
// Errors: the reads report; the decodings leave `certificate` null when
// the bytes hold no such certificate, and throw std::bad_alloc. The
// functions keep no state and are safe on any thread.
#pragma once

#include <cstdint>
#include <limits>
#include <string>

#include "store/kacredbox.h"
#include "store/openssl_handles.h"
#include "tav/osdep/scoped_handles.h"

namespace ka::credbox {

enum class FileRead { kRead, kCannotOpen, kNotRegular, kCannotRead, kTooLarge };

// `path` opened read-only, close-on-exec, non-blocking and without becoming
// the controlling terminal, with `extraFlags` (O_NOFOLLOW, for one); not
// open when that fails.
tav::osdep::ScopedFd OpenForReading(const char* path, int extraFlags = 0);

// The rest of the open file `descriptor` into `bytes`. Anything but a
// regular file is kNotRegular, with nothing read; a file that cannot be read
// (an I/O error) is kCannotRead; one that holds more than `limit` bytes is
// kTooLarge, after reading one byte more than that. `bytes` then holds what
// was read.
FileRead ReadAll(int descriptor, std::string& bytes,
                 uint64_t limit = std::numeric_limits<uint64_t>::max());

// The whole content of `path` into `bytes`, opened with `extraFlags`.
FileRead ReadFileBytes(const char* path, std::string& bytes, int extraFlags = 0);

// An import source, opened once and examined with fstat when constructed,
// so that its size can be judged before it is read, and read at most once
// into memory from that same open file.
class SourceFile {
public:
  explicit SourceFile(const tav::NarrowString& path);
  SourceFile(const SourceFile&) = delete;
  SourceFile& operator=(const SourceFile&) = delete;

  const tav::NarrowString& Path() const { return path_; }
  // The size fstat gave (0 for a source that did not open).
  uint64_t Size() const { return size_; }
  // Raises the PosixError of stat when the path cannot be examined at all
  // (it does not exist, for one), as the size check of an import always has.
  // A source that exists but cannot be opened is the load's to report.
  void RequireExisting() const;
  // The whole file into `bytes`; kCannotOpen when it did not open, and
  // kTooLarge when it has grown beyond Size() since it was examined.
  FileRead Read(std::string& bytes) const;

private:
  tav::NarrowString path_;
  tav::osdep::ScopedFd file_;
  uint64_t size_ = 0;
};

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
