#include "store/certificate_bytes.h"

#include <fcntl.h>
#include <new>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/pem.h>
#include <openssl/x509.h>

#include "store/pem_block.h"
#include "tav/osdep/file_system.h"
#include "tav/osdep/retry_on_eintr.h"
#include "tav/osdep/safe_open.h"
#include "tav/osdep/scoped_handles.h"

namespace ka::credbox {

using tav::osdep::RetryOnEintr;
using tav::osdep::ScopedFd;

ScopedFd OpenForReading(const char* path, int extraFlags) {
  // O_NONBLOCK: opening a FIFO or a device returns at once, so that fstat
  // can refuse it; a regular file reads as ever.
  return ScopedFd(
      tav::osdep::OpenDescriptor(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | extraFlags));
}

FileRead ReadAll(int descriptor, std::string& bytes, uint64_t limit) {
  bytes.clear();
  struct stat st {};
  if (::fstat(descriptor, &st) != 0) return FileRead::kCannotRead;
  if (!S_ISREG(st.st_mode)) return FileRead::kNotRegular;
  char chunk[4096];
  for (;;) {
    // Never more than one byte beyond the limit, which tells a file that
    // holds more. `bytes` holds at most `limit` bytes here.
    uint64_t left = limit - bytes.size();
    size_t wanted = left < sizeof chunk ? static_cast<size_t>(left) + 1 : sizeof chunk;
    ssize_t count = RetryOnEintr([&] { return ::read(descriptor, chunk, wanted); });
    if (count == 0) return FileRead::kRead;
    if (count < 0) return FileRead::kCannotRead;
    bytes.append(chunk, static_cast<size_t>(count));
    if (bytes.size() > limit) return FileRead::kTooLarge;
  }
}

FileRead ReadFileBytes(const char* path, std::string& bytes, int extraFlags) {
  bytes.clear();
  ScopedFd file = OpenForReading(path, extraFlags);
  if (!file) return FileRead::kCannotOpen;
  return ReadAll(file.Get(), bytes);
}

SourceFile::SourceFile(const tav::NarrowString& path) : path_(path), file_(OpenForReading(path.CStr())) {
  struct stat st {};
  if (file_ && ::fstat(file_.Get(), &st) == 0 && st.st_size > 0) size_ = static_cast<uint64_t>(st.st_size);
}

void SourceFile::RequireExisting() const {
  if (!file_) tav::osdep::GetFileSize(tav::WideString(path_));
}

FileRead SourceFile::Read(std::string& bytes) const {
  bytes.clear();
  if (!file_) return FileRead::kCannotOpen;
  return ReadAll(file_.Get(), bytes, size_);
}

ScopedBio MemoryBio(const std::string& bytes) {
  // BIO_new_mem_buf takes an int length; a longer buffer is read up to it,
  // which no certificate or key file comes near.
  int length = bytes.size() > static_cast<size_t>(INT32_MAX) ? INT32_MAX : static_cast<int>(bytes.size());
  ScopedBio bio(BIO_new_mem_buf(bytes.data(), length));
  if (!bio) throw std::bad_alloc();
  return bio;
}

namespace {

enum class Scan { kNoCertificateBlock, kShared, kNotShared };

// Walks the PEM blocks as both readings do, up to the first certificate
// block. Both readings give up at the first block that cannot be read, and
// skip blocks of other names; a plain block that decodes exactly, without
// headers (no encryption), gives both the same certificate.
Scan ScanPemBlocks(const std::string& bytes, DecodedCertificate& decoded) {
  ScopedBio bio = MemoryBio(bytes);
  PemBlock block;
  for (;;) {
    if (!block.Read(bio.get())) return Scan::kNoCertificateBlock;
    if (block.IsNamed(PEM_STRING_X509_TRUSTED)) return Scan::kNotShared;
    if (!IsPlainCertificateBlock(block)) continue;
    if (block.HasHeaders()) return Scan::kNotShared;
    const unsigned char* cursor = block.Data();
    ScopedX509 certificate(d2i_X509(nullptr, &cursor, block.Length()));
    if (!certificate || cursor != block.Data() + block.Length()) return Scan::kNotShared;
    decoded.certificate = std::move(certificate);
    decoded.format = kFileFormatPem;
    decoded.sharedWithKeyCheck = true;
    return Scan::kShared;
  }
}

}  // namespace

DecodedCertificate DecodePemCertificate(const std::string& bytes) {
  DecodedCertificate decoded;
  Scan scan = ScanPemBlocks(bytes, decoded);
  if (scan == Scan::kShared) return decoded;
  decoded.sharedWithKeyCheck = scan == Scan::kNoCertificateBlock;
  if (scan == Scan::kNotShared) {
    ScopedBio bio = MemoryBio(bytes);
    decoded.certificate.reset(PEM_read_bio_X509_AUX(bio.get(), nullptr, nullptr, nullptr));
    if (decoded.certificate) decoded.format = kFileFormatPem;
  }
  return decoded;
}

void DecodeDerCertificate(const std::string& bytes, DecodedCertificate& decoded) {
  ScopedBio bio = MemoryBio(bytes);
  decoded.certificate.reset(d2i_X509_bio(bio.get(), nullptr));
  decoded.format = decoded.certificate ? kFileFormatDer : kFileFormatNone;
}

}  // namespace ka::credbox
