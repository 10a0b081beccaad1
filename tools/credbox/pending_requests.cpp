/*
 * Keeps each pending request as a directory of three files under pending/ and brings requests in
 * and out of sight by a rename. Open finds or makes that directory, takes the lock and clears
 * leftovers, so the other methods can work relative to fd_ without meeting another run. Create and
 * MarkRenewal build under a hidden name ending in .partial, Remove moves a request to one ending
 * in .removed, and RemoveLeftovers recognises both endings. A request identifier given by a caller
 * is checked by IsPendingRequestId before it becomes part of a path.
 */
#include "tools/credbox/pending_requests.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tav/osdep/retry_on_eintr.h"
#include "tools/credbox/text_output.h"
#include "tools/credbox/tool_error.h"

namespace ka::credbox::cli {

using tav::osdep::RetryOnEintr;
using tav::osdep::ScopedFd;

namespace {

// The order is shared: Create pairs it with its contents array, Read picks entries by index, and
// DeleteRequestDirectory deletes in this order, so the key and password go first.
const char* const kFiles[] = {"key.pem", "password", "request.pem"};
constexpr const char* kPartial = ".partial";
constexpr const char* kRemoved = ".removed";
constexpr const char* kRenewal = "renewal-";

[[noreturn]] void Fail(const std::string& what, int error) {
  throw ToolError(kExitStoreUnavailable, what + ": " + std::strerror(error));
}

// OPENSSL_cleanse is used because a compiler may drop an ordinary overwrite of memory that is
// about to be freed.
void Wipe(std::string& text) {
  if (!text.empty()) OPENSSL_cleanse(&text[0], text.size());
}

ScopedFd OpenDirectory(int at, const std::string& name) {
  return ScopedFd(RetryOnEintr(
      [&] { return ::openat(at, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC); }));
}

void Flush(int fd, const std::string& what) {
  if (::fsync(fd) != 0) Fail("cannot flush " + what, errno);
}

// A write may take fewer bytes than asked, so each round goes on from done. Empty data makes no
// call.
void WriteAll(int fd, const std::string& data, const std::string& what) {
  for (size_t done = 0; done < data.size();) {
    ssize_t written = RetryOnEintr([&] { return ::write(fd, data.data() + done, data.size() - done); }, ssize_t{-1});
    if (written < 0) Fail("cannot write " + what, errno);
    done += static_cast<size_t>(written);
  }
}

std::string ReadAll(int at, const std::string& name, const std::string& what) {
  ScopedFd fd(RetryOnEintr([&] { return ::openat(at, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC); }));
  if (!fd) Fail("cannot read " + what, errno);
  std::string data;
  char buffer[4096];
  for (;;) {
    ssize_t got = RetryOnEintr([&] { return ::read(fd.Get(), buffer, sizeof buffer); }, ssize_t{-1});
    if (got < 0) Fail("cannot read " + what, errno);
    if (got == 0) break;
    data.append(buffer, static_cast<size_t>(got));
  }
  // The key and password pass through this stack buffer, so it is cleared before the data is
  // returned.
  OPENSSL_cleanse(buffer, sizeof buffer);
  return data;
}

// Deletes the files of a request's directory `name`, then the directory.
void DeleteRequestDirectory(int pendingFd, const std::string& name, const std::string& path) {
  // A directory that does not open is no error yet: the removal at the end decides. That step
  // accepts a name that is already gone, and retries a plain file with an ordinary unlink.
  ScopedFd fd = OpenDirectory(pendingFd, name);
  if (fd) {
    // The secrets first, so that what a kill leaves holds less.
    for (const char* file : kFiles) {
      // A run killed while making or deleting the request can have left only some of the files, so
      // a missing one is accepted.
      if (::unlinkat(fd.Get(), file, 0) != 0 && errno != ENOENT) Fail("cannot remove " + path + file, errno);
    }
  }
  // A renewal mark's leftover is a plain file.
  if (::unlinkat(pendingFd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT &&
      (errno != ENOTDIR || ::unlinkat(pendingFd, name.c_str(), 0) != 0))
    Fail("cannot remove " + path, errno);
}

bool EndsWith(const std::string& text, const char* suffix) {
  // The length is compared first, since size() - length would wrap around for a text shorter than
  // the suffix.
  size_t length = std::strlen(suffix);
  return text.size() >= length && text.compare(text.size() - length, length, suffix) == 0;
}

// Eight random bytes give 16 hex digits, high half first: 0xaf becomes af. With the 4 characters
// of req- that makes the 20 that IsPendingRequestId demands.
std::string NewId() {
  unsigned char random[8];
  if (RAND_bytes(random, sizeof random) != 1) throw ToolError(kExitInput, "cannot draw a random identifier");
  static const char kHex[] = "0123456789abcdef";
  std::string id = "req-";
  for (unsigned char byte : random) {
    id += kHex[byte >> 4];
    id += kHex[byte & 15];
  }
  return id;
}

}  // namespace

PendingRequest::~PendingRequest() {
  Wipe(password);
  Wipe(keyPem);
}

// Only lower-case hex digits may follow req-, so accepted text holds no slash or dot and names one
// entry directly inside pending/. The methods rely on this when they hand an identifier to a
// system call.
bool IsPendingRequestId(const std::string& text) {
  if (text.size() != 20 || text.compare(0, 4, "req-") != 0) return false;
  for (size_t i = 4; i < text.size(); ++i) {
    char c = text[i];
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

PendingRequests PendingRequests::Open(const std::string& clientDirectory) {
  std::string parent = clientDirectory;
  while (parent.size() > 1 && parent.back() == '/') parent.pop_back();
  // The + 1 keeps the slash: /a/client/ is first cut to /a/client and then to /a/.
  parent = parent.substr(0, parent.rfind('/') + 1);
  std::string directory = parent + "pending/";
  ScopedFd parentFd = OpenDirectory(AT_FDCWD, parent);
  if (!parentFd) Fail("cannot open " + parent, errno);
  ScopedFd fd = OpenDirectory(parentFd.Get(), "pending");
  if (!fd && errno == ENOENT) {
    // Another run can make the directory between the failed open and this call, so EEXIST is
    // accepted and the second open picks it up.
    if (::mkdirat(parentFd.Get(), "pending", 0700) != 0 && errno != EEXIST) Fail("cannot make " + directory, errno);
    Flush(parentFd.Get(), parent);
    fd = OpenDirectory(parentFd.Get(), "pending");
  }
  if (!fd) Fail("cannot open " + directory, errno);
  struct stat status;
  if (::fstat(fd.Get(), &status) != 0) Fail("cannot examine " + directory, errno);
  // Root-only, like the store's own directories, whatever the umask made.
  if ((status.st_mode & 07777) != 0700 && ::fchmod(fd.Get(), 0700) != 0) Fail("cannot restrict " + directory, errno);
  // Waits until no other holder is left. The lock must come before RemoveLeftovers, or a .partial
  // directory that another run is still filling would be deleted. It lasts until fd_ is closed, so
  // a second Open of the same directory within one process waits for the first object to go.
  if (RetryOnEintr([&] { return ::flock(fd.Get(), LOCK_EX); }) != 0) Fail("cannot lock " + directory, errno);
  PendingRequests requests(directory, std::move(fd));
  requests.RemoveLeftovers();
  return requests;
}

std::vector<std::string> PendingRequests::Names() const {
  std::vector<std::string> names;
  // closedir closes the descriptor it was given, so the listing works on a duplicate, and Release
  // gives up ownership of it. The duplicate shares its read position with fd_, hence the rewind:
  // without it a second listing would start where the first ended. Closing the duplicate does not
  // drop the lock, since fd_ still refers to the same open file.
  ScopedFd listingFd(::dup(fd_.Get()));
  DIR* listing = listingFd ? ::fdopendir(listingFd.Get()) : nullptr;
  if (!listing) Fail("cannot list " + directory_, errno);
  listingFd.Release();
  ::rewinddir(listing);
  while (dirent* entry = ::readdir(listing)) {
    std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  ::closedir(listing);
  return names;
}

void PendingRequests::RemoveLeftovers() {
  std::vector<std::string> leftovers;
  for (const std::string& name : Names()) {
    if (name[0] == '.' && (EndsWith(name, kPartial) || EndsWith(name, kRemoved))) leftovers.push_back(name);
  }
  for (const std::string& name : leftovers) DeleteRequestDirectory(fd_.Get(), name, directory_ + name + "/");
  if (!leftovers.empty()) Flush(fd_.Get(), directory_);
}

std::string PendingRequests::Create(const std::string& keyPem, const std::string& password,
                                    const std::string& requestPem) {
  std::string id = NewId();
  std::string hidden = "." + id + kPartial;
  std::string hiddenPath = directory_ + hidden + "/";
  if (::mkdirat(fd_.Get(), hidden.c_str(), 0700) != 0) Fail("cannot make " + hiddenPath, errno);
  // Until the rename, a failure takes the hidden directory away again.
  struct Guard {
    int fd;
    const std::string& name;
    const std::string& path;
    bool armed = true;
    // The guard is declared before inner, so inner is closed by the time this runs. The catch is
    // needed because an exception leaving a destructor while another is in flight ends the
    // process.
    ~Guard() {
      if (!armed) return;
      try {
        DeleteRequestDirectory(fd, name, path);
      } catch (const ToolError&) {
        // The next Open deletes it.
      }
    }
  } guard{fd_.Get(), hidden, hiddenPath};
  ScopedFd inner = OpenDirectory(fd_.Get(), hidden);
  if (!inner) Fail("cannot open " + hiddenPath, errno);
  // The umask can take bits from the mode given to mkdirat, so the exact mode is set again, as for
  // each file below.
  if (::fchmod(inner.Get(), 0700) != 0) Fail("cannot restrict " + hiddenPath, errno);
  const std::string* contents[] = {&keyPem, &password, &requestPem};
  for (size_t i = 0; i < 3; ++i) {
    std::string path = hiddenPath + kFiles[i];
    ScopedFd file(RetryOnEintr([&] {
      return ::openat(inner.Get(), kFiles[i], O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    }));
    if (!file) Fail("cannot create " + path, errno);
    if (::fchmod(file.Get(), 0600) != 0) Fail("cannot restrict " + path, errno);
    WriteAll(file.Get(), *contents[i], path);
    Flush(file.Get(), path);
  }
  Flush(inner.Get(), hiddenPath);
  if (::renameat(fd_.Get(), hidden.c_str(), fd_.Get(), id.c_str()) != 0) Fail("cannot name " + directory_ + id, errno);
  // The hidden name no longer exists after the rename, so the guard has nothing left to delete.
  guard.armed = false;
  Flush(fd_.Get(), directory_);
  return id;
}

bool PendingRequests::Exists(const std::string& id) const {
  if (!IsPendingRequestId(id)) return false;
  struct stat status;
  // A symbolic link is examined as itself and so counts as no request, in line with OpenDirectory,
  // which does not follow one either.
  return ::fstatat(fd_.Get(), id.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(status.st_mode);
}

PendingRequest PendingRequests::Find(const std::string& id) const { return Read(id, true); }

PendingRequest PendingRequests::Read(const std::string& id, bool secrets) const {
  if (!IsPendingRequestId(id))
    throw ToolError(kExitUsage, "'" + Printable(id) + "' is no pending request identifier (req- and 16 hex digits)");
  ScopedFd fd = OpenDirectory(fd_.Get(), id);
  if (!fd) {
    if (errno == ENOENT) throw ToolError(kExitInput, "no pending request " + id + " ('credbox list --pending')");
    Fail("cannot open " + directory_ + id, errno);
  }
  std::string path = directory_ + id + "/";
  PendingRequest request;
  request.id = id;
  if (secrets) {
    request.keyPem = ReadAll(fd.Get(), kFiles[0], path + kFiles[0]);
    request.password = ReadAll(fd.Get(), kFiles[1], path + kFiles[1]);
  }
  request.requestPem = ReadAll(fd.Get(), kFiles[2], path + kFiles[2]);
  struct stat status;
  // Adding a file changes the directory's modification time, so it tells when Create filled it. If
  // it cannot be had, created stays 0.
  if (::fstat(fd.Get(), &status) == 0) request.created = static_cast<int64_t>(status.st_mtime);
  return request;
}

std::vector<PendingRequest> PendingRequests::List() const {
  std::vector<std::string> ids;
  for (const std::string& name : Names()) {
    if (IsPendingRequestId(name)) ids.push_back(name);
  }
  // readdir promises no order, so sorting makes the listing repeatable.
  std::sort(ids.begin(), ids.end());
  std::vector<PendingRequest> requests;
  for (const std::string& id : ids) requests.push_back(Read(id, false));
  return requests;
}

void PendingRequests::Remove(const std::string& id) {
  if (!Exists(id)) throw ToolError(kExitInput, "no pending request " + Printable(id));
  std::string hidden = "." + id + kRemoved;
  if (::renameat(fd_.Get(), id.c_str(), fd_.Get(), hidden.c_str()) != 0) Fail("cannot remove " + directory_ + id, errno);
  // Without this flush a power cut could bring back the visible name with some of its files
  // already deleted.
  Flush(fd_.Get(), directory_);
  DeleteRequestDirectory(fd_.Get(), hidden, directory_ + hidden + "/");
  Flush(fd_.Get(), directory_);
}

// The rename replaces an earlier mark for the same oldId in one step. If writing fails, the hidden
// file stays until RemoveLeftovers finds its .partial ending at the next Open.
void PendingRequests::MarkRenewal(const RenewalMark& mark) {
  std::string name = kRenewal + mark.oldId;
  std::string hidden = "." + name + kPartial;
  std::string path = directory_ + name;
  {
    ScopedFd file(RetryOnEintr([&] {
      return ::openat(fd_.Get(), hidden.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    }));
    if (!file) Fail("cannot create " + directory_ + hidden, errno);
    WriteAll(file.Get(), mark.requestId + "\n" + mark.certificatePem, path);
    Flush(file.Get(), path);
  }
  if (::renameat(fd_.Get(), hidden.c_str(), fd_.Get(), name.c_str()) != 0) {
    // The unlink below may change errno, so the rename's reason is saved first.
    int error = errno;
    ::unlinkat(fd_.Get(), hidden.c_str(), 0);
    Fail("cannot name " + path, error);
  }
  Flush(fd_.Get(), directory_);
}

std::vector<RenewalMark> PendingRequests::Renewals() const {
  std::vector<RenewalMark> marks;
  for (const std::string& name : Names()) {
    if (name.compare(0, std::strlen(kRenewal), kRenewal) != 0) continue;
    std::string text = ReadAll(fd_.Get(), name, directory_ + name);
    // The first line is the request's identifier and the rest is the certificate, as MarkRenewal
    // wrote them. A mark without a line break is passed over.
    size_t end = text.find('\n');
    if (end == std::string::npos) continue;
    marks.push_back({name.substr(std::strlen(kRenewal)), text.substr(0, end), text.substr(end + 1)});
  }
  std::sort(marks.begin(), marks.end(),
            [](const RenewalMark& a, const RenewalMark& b) { return a.oldId < b.oldId; });
  return marks;
}

void PendingRequests::ClearRenewal(const std::string& oldId) {
  std::string name = kRenewal + oldId;
  // A mark that is already gone counts as cleared, so the call can be repeated.
  if (::unlinkat(fd_.Get(), name.c_str(), 0) != 0 && errno != ENOENT) Fail("cannot remove " + directory_ + name, errno);
  Flush(fd_.Get(), directory_);
}

}  // namespace ka::credbox::cli
